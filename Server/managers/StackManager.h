#pragma once

#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "Server/core/ListenerList.h"
#include "Server/core/Locks.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "stack/classic/secmgr.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum StackState : uint32_t {
    STACK_OFF = 0,
    STACK_READY = 1,
    STACK_BUSY = 2,
};

// "STACK_OFF", "STACK_READY", "STACK_BUSY"; "Unknown State" for any other value.
const char* stackStateText(uint32_t state);

// Coexistence (MWS) command parameters, as their HCI commands order them.
struct MwsFrameConfig {
    uint16_t frameDuration = 0;
    uint16_t frameSyncAssertOffset = 0;
    uint16_t frameSyncAssertJitter = 0;
    uint8_t periodCount = 0;  // at most 32
    uint16_t periodDuration[32] = {};
    uint8_t periodType[32] = {};
};
struct MwsChannelParameters {
    uint8_t channelEnable = 0;
    uint16_t rxCenterFrequency = 0;
    uint16_t txCenterFrequency = 0;
    uint16_t rxChannelBandwidth = 0;
    uint16_t txChannelBandwidth = 0;
    uint8_t channelType = 0;
};
struct MwsSignaling {
    uint16_t values[15] = {};
};
struct MwsScanFrequencyTable {
    uint8_t count = 0;  // low 6 bits; at most 16
    uint16_t low[16] = {};
    uint16_t high[16] = {};
};

// Client result codes of start and stop.
constexpr int kStackResultCoreStackFailed = 110;
constexpr int kStackResultNotReady = 111;

// Brings the host stack up and down (only the power manager starts and stops it), owns the
// stack's state, its listeners and the local controller's identity, and installs the daemon's
// hooks into the lower layers while the stack starts.
//
// Locks: stateLock may be held while the stack lock is taken; identityLock is taken while the
// stack lock is held. Getters that take stateLock must not be called from stack callbacks.
class StackManager : public HostnameListener,
                     public PowerManagementListener,
                     public MicrophoneListener,
                     public TelephonyEventListener {
  public:
    static StackManager* instance();
    // A manager of its own (tests); the daemon's is instance().
    StackManager();
    ~StackManager() override;
    StackManager(const StackManager&) = delete;
    StackManager& operator=(const StackManager&) = delete;

    // The session manager's calls: the stack's lifetime follows start and stop alone.
    void init() {}
    void shutdown() {}

    // 0; 110 when the core stack could not be brought up or it already runs; 111 while busy.
    virtual int start();
    // 0 (also when already stopped); 111 while busy.
    virtual int stop();

    void addListener(StackEventListener* listener) { stackListeners_.addListener(listener); }
    void removeListener(StackEventListener* listener) { stackListeners_.removeListener(listener); }
    bool hasListener(StackEventListener* listener) const { return stackListeners_.contains(listener); }

    uint32_t state();
    // 0, or 111 (logged) while not STACK_READY. The address is most significant byte first.
    int getLocalAddress(BD_ADDR& out);
    int getLocalName(std::string& out);
    bool isBlacklistModeEnabled();

    // A stack status as a client result code: the fixed code of a known status, 0 for 0,
    // else status + offset.
    static int resultFromStatus(OI_STATUS status, int offset);

    // Host name and tethering changes; applied at the next start while the stack is not ready.
    void hostnameChanged(std::string name) override;
    void tetheringChanged(bool active, int hostCount, int maxHosts);
    // The in-car projection state changed: the EIR is rebuilt.
    void drivloStateChanged();
    bool canSystemSleep() override;
    void systemWillSleep() override;
    void systemHasPoweredOn() override;

    // Scan modes: the wanted value follows the local device's votes (and blacklist mode, and
    // paired devices); apply tasks on the root queue write it and raise the local-device
    // events 2 and 3. 0, or 111 while not STACK_READY.
    int updateDiscoverable();
    int updateConnectable();
    int getDiscoverable(bool& out);
    int getConnectable(bool& out);
    // The name is written to the controller without waiting for it here: its completion
    // rebuilds the EIR and makes it the local name.
    int setLocalName(const std::string& name);
    int postEirUpdate();
    void setBlacklistMode(bool on);
    // 05:00 local time of the day after the one `t` falls on.
    static time_t nextBlacklistExpiry(time_t t);
    // Whether the classic devices pairing has stored count as a reason to be connectable
    // (the pairing manager answers once it exists; until then none).
    static void setPairedDevicesQuery(std::function<bool()> query);
    // The security tables registered at every stack start: the daemon's security manager's once
    // it is installed, the stack's own defaults until then (null brings them back).
    static void setSecurityTables(const OI_SECMGR_ESE_CALLBACKS* ese, const OI_SECMGR_SECURITY_DB* db);
    // How often a scan-mode apply task waits 100 ms for a busy stack or write before it gives
    // up and reports 1.
    void setApplyRoundsForTests(int rounds) { maxApplyRounds_ = rounds; }

    // Controller trouble and synchronous commands.
    // The daemon restarts with `status` (after an optional controller core dump).
    void requestControllerReset(OI_STATUS status, const char* reason);
    // Plain HCI commands waited for synchronously: 0, a command failure, or 112 when the
    // controller did not answer within the wait (then the controller is reset).
    int readRssi(uint16_t handle, int8_t* out);
    // Vendor commands: the chipset's sender marks its command pending (Chipset::beginVsc),
    // sends it with vscCommandComplete as its completion and then waits here for it: the
    // command's own status, or 112 when the controller did not answer within the wait (then
    // the controller is reset, unless a core dump is on its way).
    int waitForVscCompletion(uint32_t index);
    static void vscCommandComplete(OI_STATUS status, uint32_t index);
    // A vendor event reported a firmware error (recorded on the root queue).
    void reportFirmwareError(uint32_t value);
    // The link policy of a device's quirks and kind, once SDP with it starts or completes.
    void applyLinkPolicy(const BD_ADDR& address);
    // The microphone state keeps the controller's regulator on through sleep.
    void microphoneChanged(bool active) override;
    // The cellular transmit state, for the controller's coexistence: kept as the daemon's LTE
    // coexistence state and sent to the controller. The other telephony events are not ours.
    void transmitStateChanged(bool started) override;
    void callStatusChanged(const UUID&) override {}
    void operatorStatusChanged() override {}
    void wirelessTechnologyChanged() override {}
    void registrationStatusChanged() override {}
    void signalStrengthChanged(uint8_t) override {}
    // How the manager reaches the telephony manager, which lives above it (the daemon's
    // composition sets it): join or leave its listeners, and read the transmit state (0 read).
    struct TelephonyLink {
        std::function<void(TelephonyEventListener*, bool add)> listen;
        std::function<int32_t(bool* started)> getTransmitState;
    };
    static void setTelephonyLink(TelephonyLink link);
    // The link as set (the composition's check follows it to where it leads).
    static TelephonyLink getTelephonyLink();
    int enableDeviceUnderTestMode();
    int isInDeviceUnderTestMode(bool& out);
    // Frequencies in MHz, 2402 to 2480 (anything else is refused with 3).
    int startLeTransmitterTest(uint32_t frequencyMHz, uint32_t length, uint32_t payload);
    int startLeReceiverTest(uint32_t frequencyMHz);
    int stopLeTest();
    void leTestEnded(OI_STATUS status, uint16_t packets);
    // Coexistence commands, sent without waiting for their completion: 0 sent, 1 not sent (or
    // not for this controller, or more periods or entries than the record holds), 111 not ready;
    // the channel parameters answer 0 on a controller they are not for.
    int setMwsExternalFrameConfig(const MwsFrameConfig& config);
    int setMwsChannelParameters(const MwsChannelParameters& parameters);
    int setMwsSignaling(const MwsSignaling& signaling);
    int setMwsScanFrequencyTable(const MwsScanFrequencyTable& table);
    void handleHardwareError(uint8_t code);
    void handleCommandTimeout(OI_STATUS status, uint16_t opcode, uint8_t subOpcode);
    // How long a synchronous wait lasts (15000 ms).
    void setCommandWaitForTests(uint64_t ms) { commandWaitMs_ = ms; }

    // The device-configuration step the stack runs while it starts (on the stack thread).
    static OI_STATUS configureDevice(void (*completion)(OI_STATUS), void* context);

  private:
    // STACK_READY, else logs "Stack is not ready"; takes and releases stateLock.
    bool isReady();
    static void discoverabilityDone(OI_STATUS status);
    static void connectabilityDone(OI_STATUS status, OI_UINT8 value);
    static void nameDone(OI_STATUS status);
    static void leTestDone(OI_STATUS status, OI_UINT16 packets);
    // Root-queue work of this manager, counted so that the manager outlives it.
    void postRoot(uint64_t delayMs, std::function<void()> work);
    void runDiscoverableApply(int round);
    void runConnectableApply(int round);
    struct ScanModeApply;
    void runScanModeApply(const ScanModeApply& mode, int round);
    void discoverabilityWritten(OI_STATUS status);
    void connectabilityWritten(OI_STATUS status, bool value);
    void localNameChanged(OI_STATUS status);
    void updateEir();
    void restoreBlacklistMode();
    void scheduleBlacklistExpiry(bool on, time_t expiry);
    void blacklistExpired();
    int runSynchronousCommand(const char* what, const std::function<OI_STATUS(void (*)(OI_STATUS))>& send,
                              const char* startFailure, const char* completionFailure);
    int startLeTest(const char* startMessage, const char* failureFormat,
                    const std::function<OI_STATUS()>& start, uint32_t frequencyMHz);
    void setState(uint32_t newState);
    int initCoreStack();
    void stopHostnameListening();
    void terminateCoreStack();
    void applyControllerDebugOptions();
    void applyPendingSettings();

    // The configuration chain's stages, each the completion of the one before.
    static void staticSettingsWritten(OI_STATUS status, const void* settings);
    static void localNameWritten(OI_STATUS status);
    static void eirWritten(OI_STATUS status);
    static void completeConfiguration(OI_STATUS status);

    uint32_t state_ = STACK_OFF;
    ListenerList<StackEventListener> stackListeners_;
    RecursiveMutex stateLock_;
    bool scanChangeInProgress_ = false;
    bool settingsPending_ = false;
    bool dutMode_ = false;
    bool leTestMode_ = false;
    // The scan-mode votes and pending writes join these with the scan-mode machinery.
    bool discoverable_ = false;
    bool wantDiscoverable_ = false;
    bool pendingDiscoverable_ = false;
    bool connectable_ = false;
    bool wantConnectable_ = false;
    int maxApplyRounds_ = 300;
    uint64_t commandWaitMs_ = 15000;
    bool lmpRouting_ = true;
    bool blacklistMode_ = false;
    RecursiveMutex identityLock_;
    BD_ADDR localAddress_{};
    std::string localName_;
    uint32_t deviceIdHandle_ = 0;
    bool hostnameListening_ = false;
    bool blacklistActivity_ = false;
    std::mutex workMutex_;
    std::condition_variable workDone_;
    int workPending_ = 0;
};

// The class-of-device code of the platform as the link layer's (major, minor) pair; false for
// a code whose class is left untouched.
bool classOfDeviceForCode(int code, uint32_t& major, uint32_t& minor);

// The process-wide name sent to the controller (at most 248 bytes), "Korvel" at first.
std::string stackLocalNameBuffer();

// What the local extended inquiry response carries.
struct EirContent {
    std::string name;
    bool handsfree = false;  // the services this system supports
    bool a2dp = false;
    bool avrcp = false;
    std::vector<uint8_t> localRecord;  // the local device's service record, when it has one
    std::vector<uint8_t> serviceData;  // the services' own bytes
};
constexpr size_t kEirSize = 240;
// The EIR structures in their fixed order, never more than 240 bytes: a name that does not fit
// is shortened (type 0x08) first; only when even a short name does not fit is the manufacturer
// block's content left out. The rest of the 240 bytes is zero. Returns the length used.
size_t buildEir(const EirContent& content, uint8_t (&out)[kEirSize]);
