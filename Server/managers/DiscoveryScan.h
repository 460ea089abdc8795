#pragma once

// Classic discovery runs as scan objects, one at a time: each is a small state machine over the
// host stack (inquiry, remote names, the page timeout) and the SDP manager, and tells its owner
// what it learns. The owner decides what a found device means.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/ServiceManager.h"
#include "stack/hci/hci_recv.h"

class BaseScanObj;

enum ScanKind : uint32_t {
    kScanClassic = 0,
    kScanDeviceToDevice = 1,
    kScanNameRequest = 2,
    kScanInRange = 3,
};
// "Bluetooth", "DeviceToDevice", "Name Request", "In range"; "Unknown" otherwise.
const char* scanKindName(uint32_t kind);

enum ScanMode : uint32_t {
    kScanModeCreated = 0,
    kScanModeInquiry = 1,
    kScanModeNameRequest = 4,
    kScanModeSdp = 16,
    kScanModeFinished = 128,
};

// What evaluateDevice asks for besides a match.
constexpr uint32_t kScanNeedsName = 0x04;
constexpr uint32_t kScanNeedsSdp = 0x10;

class DiscoveryScanListener {
  public:
    virtual ~DiscoveryScanListener() = default;
    virtual void scanStarted(BaseScanObj* scan) = 0;
    virtual void deviceChanged(Device* device) = 0;
    virtual void nameChanged(Device* device) = 0;
    virtual void deviceFound(Device* device) = 0;
    virtual void deviceLost(Device* device) = 0;
    // 0 or the stack's status; the scan says which it is, so a scan the owner let go of can
    // end late without being taken for the current one.
    virtual void scanCompleted(BaseScanObj* scan, int result) = 0;
    virtual bool evaluateDevice(Device* device, uint32_t* needs, bool eirFresh) = 0;
};

// The timings of the scans; tests shorten the sleeps.
struct ScanTimings {
    uint64_t classicEndDelayMs = 250;
    uint64_t d2dFirstDelayMs = 1000;
    uint64_t d2dEndDelayMs = 1000;
    uint64_t d2dCancelDelayMs = 500;
};
void setScanTimings(const ScanTimings& timings);
ScanTimings scanTimings();

// Owned through shared pointers: work on the own queue and the stack's callbacks hold the object
// only while they run.
class BaseScanObj : public std::enable_shared_from_this<BaseScanObj> {
  public:
    BaseScanObj(uint32_t kind, DiscoveryScanListener* owner);
    virtual ~BaseScanObj();
    BaseScanObj(const BaseScanObj&) = delete;
    BaseScanObj& operator=(const BaseScanObj&) = delete;

    virtual void start();
    virtual void stop() = 0;
    // Ends a stopped object that can no longer hear from the stack (it went): on its own queue,
    // after whatever work is still there.
    void abandon();
    uint32_t kind() const { return kind_; }
    bool isRunning();
    uint32_t mode();

    // The stack's callbacks carry a number, not a pointer: a callback for an object that is gone
    // finds nothing.
    uint32_t id() const { return id_; }
    static std::shared_ptr<BaseScanObj> find(uint32_t id);

  protected:
    virtual void step() = 0;
    void stepLogged();
    void logStop();
    void end(int result);
    void setMode(uint32_t mode);
    // Runs `work` on the object's own queue while the object exists (the destructor waits out
    // the running one); false without a queue.
    bool postOwn(std::function<void(BaseScanObj*)> work, uint64_t delayMs = 0);
    static bool postTo(uint32_t id, std::function<void(BaseScanObj*)> work);
    void startOwnQueue(const char* label);
    // Shared by the inquiry scans: a result's device as the device manager records it, and what
    // the owner says of it (null when the result names no device).
    Device* evaluateResult(const InquiryResult& result, uint32_t& needs, bool& match, bool& nameComplete);
    // The first device of `sdpList` in SDP mode, or null and the mode finished.
    Device* nextSdpDevice(const std::vector<Device*>& sdpList);
    // Waits `delayMs`, then ends with success.
    void endAfter(uint64_t delayMs);
    // Runs `start` under the stack lock: once it is under way the scan is in `nextMode`; when it
    // fails, `failureFormat` (of its status, when given) is logged and the scan ends with the status.
    void startStep(const std::function<OI_STATUS()>& start, uint32_t nextMode,
                   const char* failureFormat = nullptr);
    // The inquiry scans' stack callbacks: a result is copied on the stack thread and handed to
    // `handle` of the scan `context` names on that scan's queue; an SDP query's end goes to
    // `handle` on the own queue.
    template <class Scan>
    static void postResult(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context,
                           void (Scan::*handle)(const InquiryResult&));
    template <class Scan>
    void postSdp(Device* device, void (Scan::*handle)(Device*));
    // A remote name request's end, copied likewise for `handle` of the scan `context` names.
    template <class Scan>
    static void postName(OI_STATUS status, const BD_ADDR* address, const OI_CHAR* name, OI_UINT32 context,
                         void (Scan::*handle)(OI_STATUS, const BD_ADDR&, const std::string&, bool));

    RecursiveMutex lock_;
    bool running_ = false;
    uint32_t kind_;
    DiscoveryScanListener* owner_;
    RecursiveMutex modeLock_;
    uint32_t mode_ = kScanModeCreated;

  private:
    uint32_t id_;
    WorkQueue* queue_ = nullptr;
};

// The classic inquiry with the names and SDP queries the owner asks for.
class ScanObj : public BaseScanObj, public SdpQueryListener {
  public:
    explicit ScanObj(DiscoveryScanListener* owner);
    ~ScanObj() override;
    void stop() override;
    void sdpQueryComplete(Device* device, int result) override;

    // The stack's callbacks, on the stack thread; copied and handled on the own queue.
    static void inquiryResult(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context);
    static void inquiryComplete(OI_STATUS status, OI_UINT32 context);
    static void nameComplete(OI_STATUS status, const BD_ADDR* address, const OI_CHAR* name,
                             OI_UINT32 context);

  protected:
    void step() override;

  private:
    void handleResult(const InquiryResult& result);
    void handleInquiryComplete(OI_STATUS status);
    void handleName(OI_STATUS status, const BD_ADDR& address, const std::string& name, bool haveName);
    void handleSdp(Device* device);
    void stepSdp();

    std::vector<Device*> nameRequests_;
    std::vector<Device*> sdpList_;
};

// The device-to-device scan: a short inquiry cut 500 ms after the first device that needs an
// SDP query, then the queries.
class D2DScanObj : public BaseScanObj, public SdpQueryListener {
  public:
    D2DScanObj(DiscoveryScanListener* owner, bool firstScan);
    ~D2DScanObj() override;
    void stop() override;
    void sdpQueryComplete(Device* device, int result) override;

    static void inquiryResult(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context);
    static void inquiryComplete(OI_STATUS status, OI_UINT32 context);
    static void cancelComplete(OI_STATUS status, OI_UINT32 context);

  protected:
    void step() override;

  private:
    void handleResult(const InquiryResult& result);
    void cancelTimerFired();
    void handleCancelComplete();
    void handleSdp(Device* device);
    void nothingLeft();

    bool firstScan_;
    bool restartPending_ = false;
    bool timerPosted_ = false;
    std::vector<Device*> sdpList_;
};

// One remote name request.
class NameRequestScanObj : public BaseScanObj {
  public:
    NameRequestScanObj(DiscoveryScanListener* owner, Device* device);
    ~NameRequestScanObj() override;
    void stop() override;
    Device* device() const { return device_; }

    static void nameComplete(OI_STATUS status, const BD_ADDR* address, const OI_CHAR* name,
                             OI_UINT32 context);

  protected:
    void step() override;

  private:
    void handleName(OI_STATUS status, const BD_ADDR& address, const std::string& name, bool haveName);
    Device* device_;
};

// Which paired devices are near: each is paged with an SDP query under a short page timeout.
class InRangeScanObj : public BaseScanObj, public SdpQueryListener {
  public:
    InRangeScanObj(DiscoveryScanListener* owner, uint32_t mask);
    ~InRangeScanObj() override;
    void stop() override;
    void sdpQueryComplete(Device* device, int result) override;

    // Paired classic devices (tests and the pairing side may set where they come from; the
    // default is every paired device the device manager knows).
    static void setPairedDevicesSource(std::function<bool(std::vector<Device*>&)> source);

  protected:
    void step() override;

  private:
    void next(bool first);
    void writePageTimeout(uint16_t slots, const char* failure);

    uint32_t mask_;
    std::vector<Device*> checkList_;
    bool collected_ = false;
};
