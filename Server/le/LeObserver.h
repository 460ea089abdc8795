#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/PeerSlots.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/platform/Chipset.h"
#include "stack/le/le_roles.h"

class Device;

// ---- Received advertising data -----------------------------------------------------------

// Folds `other` into `into`: flags are ORed, a non-empty name and a Tx power replace, the
// maker data is appended (one company identifier when both start with the same one), UUIDs
// are appended and service data replaced by UUID. Address, RSSI and channel are left alone.
void mergeAdvertisingData(AdvertisingData& into, const AdvertisingData& other);
// A controller RSSI: 27 is the saturated "not available", 20 to 126 the saturated form of
// -106 to 0 dB, anything else a plain value.
void setAdvertisingRssi(AdvertisingData& data, int raw);
// Equal contents: address, RSSI, proximity, channel and interval are not compared; UUIDs
// compare at any width.
bool sameAdvertisingData(const AdvertisingData& a, const AdvertisingData& b);
std::string advertisingDataText(const AdvertisingData& data);
// The record of one parsed advertising report (names, UUIDs, Tx power, maker and service data,
// RSSI and channel).
AdvertisingData advertisingDataFromReport(const LE_ADV_REPORT& report);

// ---- The observer ------------------------------------------------------------------------

// The stack's scan parameters as the observer chooses them.
struct ScanParameters {
    uint8_t passive = 0;
    uint8_t useWhiteList = 0;
    uint8_t filterDuplicates = 0;
    uint16_t interval = 0;  // 0.625 ms
    uint16_t window = 0;
    bool operator==(const ScanParameters&) const = default;
};

// One scanning session's request and standing.
struct ScanAgent {
    LeScanOptions options;
    bool backgrounding = false;
    int appState = kAppStateUnknown;
    int level = 1;              // 1 to 3: the scan slows down the longer the session scans
    uint64_t levelTimer = 0;    // the generation of the pending level timer, 0 none
    std::map<LeDeviceId, std::shared_ptr<const AdvertisingData>> seenDevices;
    struct Proximity {
        std::deque<std::pair<int64_t, int8_t>> samples;  // (ms, RSSI), newest first
        int32_t rssiSum = 0;
        uint8_t level = 0;
    };
    std::map<LeDeviceId, Proximity> proximity;
    // Every advertiser nearby gets an entry in both maps: each keeps at most this many
    // devices, the first met going first (rotating private addresses would grow them forever).
    static constexpr size_t kMaxSeenDevices = 1024;
    static constexpr size_t kMaxProximityDevices = 256;
    std::deque<LeDeviceId> seenOrder, proximityOrder;

    // The session's filters, in order: eligibility, services and maker data, peers, proximity,
    // duplicates. True when the report is for the session; `matched` gets the UUIDs that
    // matched only through the maker's hashed bitmap. `data` may get its proximity level.
    bool matches(const LeDeviceId& device, AdvertisingData& data, std::vector<BluetoothUUID>& matched,
                 int64_t nowMs);
};

// Whether the maker elements of `data` (maker's company identifier first) match the agent's
// options; the UUIDs found in a hashed bitmap are appended to `matched`.
bool makerDataMatches(const LeScanOptions& options, const std::vector<uint8_t>& data,
                      std::vector<BluetoothUUID>& matched);

// The daemon's LE scanner. Every session that scans has one agent; from the agents the observer
// decides whether the stack scans, actively or passively, with which interval and window and
// whether the controller filters duplicates, and starts, restarts or stops the scan through LE
// GAP. Reports are merged per device (advertisement and scan response), named by the LE device
// manager and offered to every agent; each agent that accepts one has it delivered to the
// application manager on the LE work queue. Calls into the stack hold the stack lock; the
// stack's callbacks only post work to the LE queue.
class LeObserver : public LeObserverApi,
                   public StackEventListener,
                   public ScreenStateListener,
                   public ChipsetEventListener {
  public:
    static LeObserver* instance();

    using PayloadKey = std::array<uint8_t, 16>;
    // One paired device's payload key as the key store read it (result 0: the key is valid).
    struct PayloadKeyRead {
        LeDeviceAddress address;  // public: type 0 and the device's six bytes
        PayloadKey key{};
        int result = 0;
    };
    // Where the payload keys come from at stack start (the key store, installed by the daemon).
    void setPayloadKeySource(std::function<std::vector<PayloadKeyRead>()> source);
    void forEachHookSlot(const SlotVisitor& visit);

    // Joins the stack manager's and the system monitor's listeners.
    void init();
    void shutdown();

    // 0, or 105 while the stack is down.
    int startScan(Session* session, const LeScanOptions& options) override;
    void stopScan(Session* session) override;
    // 0, 105 while the stack is down, 401 when the session does not scan.
    int stopScanForSession(Session* session);
    void appStateChanged(Session* session, int state) override;
    bool isScanning() override;
    std::optional<LeScanOptions> scanRequestForSession(Session* session) override;
    // The session's duplicates setting and UUID lists only; nothing when it does not scan.
    std::optional<LeScanOptions> getScanOptions(Session* session);

    // Payload keys by all seven address bytes, at most one per address; on the LE queue.
    void setDeviceEncryptionKey(const LeDeviceAddress& address, const PayloadKey& key);
    void removeDeviceEncryptionKey(const LeDeviceAddress& address);
    bool getDeviceEncryptionKey(const LeDeviceAddress& address, PayloadKey& key);

    // The controller's zone monitor lost a zone (any thread; handled on the LE queue).
    void zoneLost(const uint8_t* zone, size_t zoneLength, const uint8_t* mask, size_t maskLength) override;
    void handleZoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask);
    // The high-priority pipe flag or the radio's activity changed.
    void reassessScanParameters();
    void statedump();

    void stackDidStart() override;
    void stackWillStop() override;
    void screenStateChanged(bool on) override;

    enum State { StackDown = 0, Idle = 1, Starting = 2, Scanning = 3, Stopping = 4 };
    State state();
    ScanParameters currentParameters();
    // What the current agents ask for.
    ScanParameters computeScanParameters();
    bool shouldScan();
    int agentLevel(Session* session);

    // ---- for tests ----
    // The backgrounding flag and app state of a session (the application manager's by default).
    void setSessionStandingSource(std::function<std::pair<bool, int>(Session*)> source);
    // Where accepted reports go (AppManager::advertisementReceived by default).
    using Delivery = std::function<void(Session*, const LeDeviceId&, std::shared_ptr<const AdvertisingData>,
                                        const std::vector<BluetoothUUID>&)>;
    void setDeliveryForTesting(Delivery delivery);
    // The delays of scan levels 1 and 2 (21 s and 90 s).
    void setLevelDelaysForTesting(uint64_t level1Ms, uint64_t level2Ms);
    // The report path, as the stack's found callback posts it.
    void handleAdvertisingReport(const LeDeviceAddress& address, uint8_t eventType,
                                 std::shared_ptr<AdvertisingData> data, int rawRssi);
    // The stack's scan started (or stopped) with this status, on the LE queue.
    void handleScanStatus(bool started, int status);
    // Where zone-lost events go (AppManager::zoneLost by default).
    using ZoneDelivery = std::function<void(const std::vector<uint8_t>&, const std::vector<uint8_t>&)>;
    void setZoneDeliveryForTesting(ZoneDelivery delivery);
    // How long after a scan stop zone-lost events are held back (3 s) and for how long (30 s).
    void setZoneTimingForTesting(int64_t deadlineMs, int64_t holdMs);
    size_t pendingZoneCount();
    // The scan state as a stack start leaves it, without a stack (fuzzing the report path).
    void setIdleForTesting();
    size_t reportCacheSize();
    // The report cache and the pending zones are bounded: the oldest entry goes first.
    static constexpr size_t kMaxReportCache = 2048;
    static constexpr size_t kMaxPendingZones = 64;
    static constexpr size_t kMaxZoneLength = 21;
    static constexpr size_t kMaxFilterAddresses = 31;
    static constexpr size_t kMaxBackgroundUuids = 16;

  private:
    LeObserver() = default;
    void requestScanUpdate(bool force);
    void updateScan(bool force);
    void scanStarted(int status);
    void scanStopped(int status);
    void stopStackScan();
    void startLevelTimer(Session* session, ScanAgent& agent);
    void levelTimerFired(Session* session, uint64_t generation);
    bool wantsActive(const ScanAgent& agent) const;
    std::pair<bool, int> standing(Session* session);
    void configureFilters();
    void resetFilters();
    void loadZones(const ScanAgent& agent);
    // Decrypts the accessory block in place; the classic device whose colour it changed, if any.
    Device* decryptPayload(const LeDeviceAddress& address, AdvertisingData& merged, const LeDeviceId& device);
    void clearPendingZonesFor(const std::vector<uint8_t>& beacon);
    void armZoneTimer();
    void zoneTimerFired(uint64_t generation);

    std::recursive_mutex lock_;
    bool screenOn_ = true;
    bool reconfigurePending_ = true;
    bool zonesChanged_ = false;
    bool serviceFilterLoaded_ = false;
    bool zoneMonitorUsed_ = false;
    bool matchingRulesLoaded_ = false;
    // (zone, mask) -> the time (steady ms) it is delivered unless the device shows up again.
    std::map<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, int64_t> pendingZones_;
    int64_t zoneLostDeadline_ = 0;
    uint64_t zoneTimer_ = 0;  // the generation of the armed zone timer, 0 none
    int64_t zoneDeadlineDelay_ = 3000, zoneHoldDelay_ = 30000;
    struct PayloadKeyEntry {
        LeDeviceAddress address;
        PayloadKey key;
    };
    std::vector<PayloadKeyEntry> payloadKeys_;
    std::function<std::vector<PayloadKeyRead>()> payloadKeySource_;
    ZoneDelivery zoneDelivery_;
    State state_ = StackDown;
    ScanParameters current_;
    std::map<Session*, std::unique_ptr<ScanAgent>> agents_;
    struct CachedReports {
        std::shared_ptr<const AdvertisingData> advertising, directed, scanResponse;
        uint64_t order = 0;  // when the device was first cached
    };
    uint64_t cacheOrder_ = 0;
    std::map<LeDeviceId, CachedReports> reportCache_;
    uint64_t advertisingEventCount_ = 0;
    uint64_t timerGeneration_ = 0;
    uint64_t levelDelays_[3] = {0, 21000, 90000};
    std::function<std::pair<bool, int>(Session*)> standingSource_;
    Delivery delivery_;
};

// Installs the observer's manager hooks and its LE-services slot.
void installLeObserverComponent();
