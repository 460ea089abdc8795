#pragma once

// Client sessions discover classic devices through discovery agents: an agent holds what its
// client looks for (a service mask or filter keys), the devices it reported and the client's
// callbacks, and turns what scans find into found, lost and changed events. The manager owns the
// agents, queues the scans agents and other managers ask for, runs one scan object at a time,
// pauses while a classic connection is set up and tells the local device when discovery starts
// and stops.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/Callbacks.h"
#include "Server/core/Locks.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DiscoveryScan.h"
#include "Server/managers/StackEventListener.h"

// Results of the agents and the manager.
constexpr int kDiscoveryBadKey = 3;
constexpr int kDiscoveryTooManyKeys = 4;
constexpr int kDiscoveryUnknownAgent = 7;
constexpr int kDiscoveryStackNotStarted = 111;
constexpr int kDiscoveryDeviceUnderTest = 211;
constexpr int kDiscoveryScanStopped = 400;
constexpr int kDiscoveryQueueFull = 411;
constexpr int kDiscoveryKindNotAvailable = 412;

// Status events (with no device and value 0) and device events (value: the device's known
// property mask) of an agent.
enum DiscoveryStatusEvent : uint32_t {
    kDiscoveryScanStartedEvent = 0,
    kDiscoveryScanStoppedEvent = 1,
    kDiscoveryQueryStartedEvent = 2,
    kDiscoveryQueryStoppedEvent = 3,
};
enum DiscoveryDeviceEvent : uint32_t {
    kDiscoveryDeviceFoundEvent = 0,
    kDiscoveryDeviceLostEvent = 1,
    kDiscoveryDeviceChangedEvent = 2,
};
constexpr uint32_t kDiscoveryMaskAny = 0xFFFFFFFFu;
constexpr uint32_t kDiscoveryMaskKeys = 0x800;
constexpr size_t kDiscoveryMaxKeys = 32;
constexpr size_t kDiscoveryMaxKeyLength = 2048;
constexpr uint32_t kDiscoveryNoDeviceHandle = 0xFFFF0001u;

class DiscoveryAgent : public std::enable_shared_from_this<DiscoveryAgent> {
  public:
    // The session whose name the logs show.
    explicit DiscoveryAgent(uint32_t session);
    virtual ~DiscoveryAgent();
    DiscoveryAgent(const DiscoveryAgent&) = delete;
    DiscoveryAgent& operator=(const DiscoveryAgent&) = delete;

    virtual void scanStarted();
    virtual void scanStopped();
    virtual void deviceFound(Device* device);
    virtual void deviceChanged(Device* device);
    virtual void deviceLost(Device* device);

    int addCallbacks(uint32_t handle, BTCallback statusCallback, BTCallback deviceCallback,
                     BTContext context);
    int startScan(uint32_t kind, uint32_t mask);
    int stopScan();
    int addKey(const uint8_t* bytes, size_t length);
    int removeKey(const uint8_t* bytes, size_t length);
    std::vector<Device*> foundDevices();
    size_t keyCount();

    bool evaluateDevice(Device* device, uint32_t* needs, bool eirFresh);
    uint32_t mask();
    bool firstScan();
    std::string sessionName();

    void sendStatusEvent(uint32_t event, Device* device, uint32_t value);
    void sendDeviceEvent(uint32_t event, Device* device, uint32_t value);

  private:
    struct Registration {
        uint32_t handle;
        BTCallback statusCallback;
        BTCallback deviceCallback;
        int32_t reserved;
        BTContext context;
    };
    void send(bool status, uint32_t event, Device* device, uint32_t value);
    bool eirMatchesKeys(Device* device);
    bool sdpMatchesKeys(Device* device);
    bool sdpKeyMatch(Device* device);
    void removeFound(Device* device);

    uint32_t session_;
    RecursiveMutex registrationLock_;
    std::vector<Registration> registrations_;
    RecursiveMutex keyLock_;
    std::vector<std::vector<uint8_t>> keys_;
    std::atomic<uint32_t> mask_{0};
    RecursiveMutex deviceLock_;
    std::vector<Device*> found_;
    std::map<Device*, uint32_t> sweeps_;
    std::atomic<bool> firstScan_{true};
};

class DiscoveryManager : public DiscoveryScanListener,
                         public SessionEventListener,
                         public SdpQueryListener,
                         public ConnectionEventListener,
                         public StackEventListener {
  public:
    static DiscoveryManager* instance();
    // Tests install their own (null: back to the daemon's).
    static void install(DiscoveryManager* manager);
    DiscoveryManager();
    ~DiscoveryManager() override;

    void init();
    void shutdown();

    std::shared_ptr<DiscoveryAgent> createAgent(uint32_t session, uint32_t* outHandle);
    std::shared_ptr<DiscoveryAgent> getAgent(uint32_t handle);
    uint32_t handleForAgent(const DiscoveryAgent* agent);
    void destroyAgent(uint32_t handle);
    int startNameRequest(Device* device);
    bool isScanning() const { return scanning_.load(); }
    void pause();
    void resume();
    int pauseCount();

    int queueClassicScan(const std::shared_ptr<DiscoveryAgent>& agent);
    int queueD2DScan(const std::shared_ptr<DiscoveryAgent>& agent, bool firstScan);
    int queueInRangeScan(const std::shared_ptr<DiscoveryAgent>& agent, uint32_t mask);
    int stopScanForAgent(const DiscoveryAgent* agent);
    size_t queuedScans();
    // No scan runs, waits or is still ending after a stack stop.
    bool isIdle();

    // Listeners.
    void stackDidStart() override;
    void stackWillStop() override;
    void stackDidStop() override;
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override;
    void connectionInProgressChanged(bool inProgress) override;
    void sdpQueryComplete(Device* device, int result) override;

    // The scan objects' reports.
    void scanStarted(BaseScanObj* scan) override;
    void deviceChanged(Device* device) override;
    void nameChanged(Device* device) override;
    void deviceFound(Device* device) override;
    void deviceLost(Device* device) override;
    void scanCompleted(BaseScanObj* scan, int result) override;
    bool evaluateDevice(Device* device, uint32_t* needs, bool eirFresh) override;

  private:
    struct Entry {
        std::shared_ptr<BaseScanObj> scan;
        std::shared_ptr<DiscoveryAgent> agent;
    };
    int queueAgentScan(std::shared_ptr<BaseScanObj> scan, const std::shared_ptr<DiscoveryAgent>& agent);
    bool isStarted();
    bool runNextScan();
    std::shared_ptr<DiscoveryAgent> currentAgent();
    void unmapAgentsOf(uint32_t session);

    RecursiveMutex stateLock_;
    bool started_ = false;
    RecursiveMutex pauseLock_;
    uint8_t pauseCount_ = 0;
    std::atomic<bool> scanning_{false};
    RecursiveMutex agentLock_;
    std::map<uint32_t, std::shared_ptr<DiscoveryAgent>> agents_;
    RecursiveMutex scanLock_;
    std::vector<Entry> queue_;
    std::shared_ptr<BaseScanObj> current_;
    std::shared_ptr<DiscoveryAgent> currentAgent_;
    // Scans let go at a stack stop, until they end.
    std::vector<std::shared_ptr<BaseScanObj>> retired_;
    bool listening_ = false;
};
