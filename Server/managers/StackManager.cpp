#include "Server/managers/StackManager.h"

#include <atomic>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Server/core/DaemonCore.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceIdRecord.h"
#include "Server/managers/StackChipsetHost.h"
#include "Server/managers/StackManagerInternal.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/IdleSleepAssertion.h"
#include "Server/platform/LogCategories.h"
#include "platform/launch/Launch.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/classic/secmgr.h"
#include "stack/core/oem.h"
#include "stack/core/stack_init.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_flow.h"
#include "stack/runtime/fatal.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

constexpr size_t kMaxLocalName = 248;
constexpr OI_UINT8 kLmpVersionWithEir = 4;

// The process-wide part of the manager: the name sent to the controller, the configuration
// chain's completion while it runs, and the static settings the link layer keeps by pointer.
struct ConfigRecord {
    std::mutex nameMutex;
    char localNameBuffer[kMaxLocalName + 1] = "Korvel";
    void (*pendingCompletion)(OI_STATUS) = nullptr;
    OI_DEVMGR_STATIC_SETTINGS staticSettings{};
};
ConfigRecord& config() {
    static ConfigRecord* r = new ConfigRecord();
    return *r;
}

const OI_DEVMGR_STATIC_SETTINGS kStaticSettings = {
    0x1FA0,  // connection accept timeout (slots)
    0x2000,  // page timeout (slots)
    0x0800,  // page scan interval
    0x0012,  // page scan window
    0x0800,  // inquiry scan interval
    0x0012,  // inquiry scan window
    0x0060,  // voice setting
    0,       // broadcast retransmissions
    0,       // hold mode activity
    0,       // SCO flow control off
    0,       // page scan period mode
    1,       // interlaced inquiry scan
    2,       // inquiry results with extended inquiry response
    1,       // interlaced page scan
    1,       // AFH channel assessment on
};

void copyLocalName(const std::string& name) {
    ConfigRecord& c = config();
    std::lock_guard<std::mutex> lock(c.nameMutex);
    std::snprintf(c.localNameBuffer, sizeof c.localNameBuffer, "%.*s", static_cast<int>(kMaxLocalName),
                  name.c_str());
}

bool isHciError(OI_STATUS status) {
    return status >= 701 && status <= 769;
}

std::string addressText(const BD_ADDR& a) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[0], a.addr[1], a.addr[2], a.addr[3],
                  a.addr[4], a.addr[5]);
    return text;
}

void ensureInstance() {
    StackManager::instance();
}

std::mutex telephonyLinkLock;
StackManager::TelephonyLink& telephonyLink() {
    static StackManager::TelephonyLink link;
    return link;
}

StackManager::TelephonyLink currentTelephonyLink() {
    std::lock_guard<std::mutex> g(telephonyLinkLock);
    return telephonyLink();
}

}  // namespace

void StackManager::setTelephonyLink(TelephonyLink link) {
    std::lock_guard<std::mutex> g(telephonyLinkLock);
    telephonyLink() = std::move(link);
}

StackManager::TelephonyLink StackManager::getTelephonyLink() {
    return currentTelephonyLink();
}

std::atomic<StackManager*> g_activeStackManager{nullptr};

void copyStackLocalName(const std::string& name) {
    copyLocalName(name);
}

const char* stackStateText(uint32_t state) {
    switch (state) {
        case STACK_OFF:
            return "STACK_OFF";
        case STACK_READY:
            return "STACK_READY";
        case STACK_BUSY:
            return "STACK_BUSY";
        default:
            return "Unknown State";
    }
}

bool classOfDeviceForCode(int code, uint32_t& major, uint32_t& minor) {
    switch (code) {
        case 8:
            major = 0x0100, minor = 0x10;
            return true;
        case 12:
            major = 0x0200, minor = 0x0C;
            return true;
        case 21:
            major = 0x0400, minor = 0x1C;
            return true;
        case 40:
            major = 0x0400, minor = 0x48;
            return true;
        default:
            return false;
    }
}

std::string stackLocalNameBuffer() {
    ConfigRecord& c = config();
    std::lock_guard<std::mutex> lock(c.nameMutex);
    return c.localNameBuffer;
}

StackManager* StackManager::instance() {
    static StackManager* manager = new StackManager();
    return manager;
}

StackManager::StackManager() : blacklistMode_(DaemonCore::instance()->getBlacklistEnabledTime() != 0) {
    installStackChipsetHost();
    installStackPowerAssertionService();
    addListener(debugSettingsStackListener());
}

StackManager::~StackManager() {
    stopHostnameListening();
    if (blacklistActivity_) platform::launch::unregisterActivity("com.zelko.bluetooth.blacklist.autoExpire");
    StackManager* self = this;
    g_activeStackManager.compare_exchange_strong(self, nullptr);
    // Its root-queue work (scan-mode rounds, completions) finishes first.
    std::unique_lock<std::mutex> lock(workMutex_);
    workDone_.wait(lock, [this] { return workPending_ == 0; });
}

void StackManager::setState(uint32_t newState) {
    platform::log::logDefault(coreLog(), "Stack: %{public}s -> %{public}s", stackStateText(state_),
                              stackStateText(newState));
    state_ = newState;
}

uint32_t StackManager::state() {
    MutexGuard g(stateLock_);
    return state_;
}

bool StackManager::isBlacklistModeEnabled() {
    MutexGuard g(stateLock_);
    return blacklistMode_;
}

bool StackManager::isReady() {
    MutexGuard g(stateLock_);
    if (state_ == STACK_READY) return true;
    platform::log::logError(coreLog(), "Stack is not ready");
    return false;
}

int StackManager::getLocalAddress(BD_ADDR& out) {
    if (!isReady()) return kStackResultNotReady;
    MutexGuard g(identityLock_);
    out = localAddress_;
    return 0;
}

int StackManager::getLocalName(std::string& out) {
    if (!isReady()) return kStackResultNotReady;
    MutexGuard g(identityLock_);
    out = localName_;
    return 0;
}

int StackManager::start() {
    platform::log::logDefault(coreLog(), "Starting up StackManager");
    {
        MutexGuard g(stateLock_);
        if (state_ == STACK_BUSY) {
            platform::log::logError(coreLog(), "StackManager state currently in flux - not ready to start");
            return kStackResultNotReady;
        }
        if (state_ == STACK_READY) {
            platform::log::logDefault(coreLog(), "StackManager is already running");
            return kStackResultCoreStackFailed;
        }
        setState(STACK_BUSY);
        settingsPending_ = false;
    }
    if (int r = initCoreStack()) {
        platform::log::logFault(coreLog(), "Core Stack initialization failed!");
        MutexGuard g(stateLock_);
        setState(STACK_OFF);
        return r;
    }
    if (Chipset* chipset = Chipset::instance()) chipset->initSupportedVscs();
    platform::log::logDefault(coreLog(), "Notifying stack listeners that the stack will start");
    stackListeners_.notify([](StackEventListener* l) { l->stackWillStart(); });
    bool pending;
    {
        MutexGuard g(stateLock_);
        setState(STACK_READY);
        scanChangeInProgress_ = dutMode_ = leTestMode_ = discoverable_ = connectable_ = false;
        pending = settingsPending_;
        settingsPending_ = false;
    }
    if (pending) applyPendingSettings();
    platform::log::logDefault(coreLog(), "Done starting up stack");
    // This device family neither prefers the master role nor tracks the microphone.
    SystemMonitor::instance()->addPowerManagementListener(this);
    if (SystemInfo::instance()->hasCellularCoexistence())
        telephonyQueue().async([this] {
            TelephonyLink link = currentTelephonyLink();
            if (!link.listen) return;
            link.listen(this, true);
            bool started = false;
            if (link.getTransmitState && link.getTransmitState(&started) == 0) transmitStateChanged(started);
        });
    if (isBlacklistModeEnabled()) restoreBlacklistMode();
    platform::log::logDefault(coreLog(), "Notifying stack listeners that the stack did start");
    stackListeners_.notify([](StackEventListener* l) { l->stackDidStart(); });
    if (Chipset* chipset = Chipset::instance()) chipset->configPageScanResponse(1, true);
    applyControllerDebugOptions();
    updateConnectable();
    bool flowAsserts = false;
    if (DebugSettings::instance()->getBool("hci", "AssertOnFlowErrors", flowAsserts) && flowAsserts) {
        StackLockGuard lock;
        OI_HCIFlow_EnableFlowAsserts();
    }
    return 0;
}

void StackManager::applyPendingSettings() {
    bool active = false;
    uint8_t hosts = 0, maxHosts = 0;
    if (SystemMonitor::instance()->getTetheringState(&active, &hosts, &maxHosts) == 0)
        tetheringChanged(active, hosts, maxHosts);
    std::string name;
    if (SystemMonitor::instance()->getHostname(name) == 0) setLocalName(name);
}

void StackManager::applyControllerDebugOptions() {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    uint32_t id = chipset->chipId();
    bool secondFamily = id >= 2000 && id <= 3999;
    bool internal = OI_IsInternalBuild();
    DebugSettings* settings = DebugSettings::instance();
    if (internal) {
        if (secondFamily) chipset->enableLmpRouting(1);
        int32_t counters = 0;
        if (id == 10 && settings->getInt("CoEx", "EnableDebugCounters", counters) && counters > 0) {
            // The vendor command carries one octet: a larger value would arrive cut.
            if (counters > UINT8_MAX)
                platform::log::logError(coreLog(), "CoEx debug counters value %d is out of range", counters);
            else
                chipset->enableCoexDebugCounters(static_cast<uint8_t>(counters));
        }
        bool routing;
        {
            MutexGuard g(stateLock_);
            routing = lmpRouting_;
        }
        if (routing && id < 2000 && chipset->enableLmpRouting(1) != 0) {
            StackLockGuard lock;
            OI_HCIIfc_SendControl(1);
        }
    }
    if (secondFamily) {
        int32_t mode = 0;
        if (settings->getInt("fw", "TraceMode", mode) && mode >= 0 && mode < 7)
            chipset->setTraceMode(static_cast<uint8_t>(mode));
        else
            chipset->setTraceMode(internal ? 6 : 0);
    }
}

int StackManager::initCoreStack() {
    platform::log::logDefault(coreLog(), "Starting bluetooth core stack (BUILD %{public}s %{public}s)", "tethrad",
                              DaemonCore::kBuildText);
    {
        MutexGuard g(identityLock_);
        localAddress_ = BD_ADDR{};
        localName_.clear();
    }
    SystemMonitor::instance()->addHostnameListener(this);
    hostnameListening_ = true;
    std::string hostName;
    if (SystemMonitor::instance()->getHostname(hostName) == 0) copyLocalName(hostName);
    OI_BT_Device_SetConfigHandler(&StackManager::configureDevice, this);

    DebugSettings* settings = DebugSettings::instance();
    bool value = false;
    bool connUpdateWar = settings->getBool("Stack", "disableConnUpdateWAR", value) && value;
    if (connUpdateWar) platform::log::logFault(coreLog(), "Disabling Connection Update WAR");
    bool codWar = settings->getBool("Stack", "disableWriteCODWAR", value) && value;
    if (codWar) platform::log::logFault(coreLog(), "Disabling Write COD WAR");
    if (settings->getBool("HCI", "lmpRouting", value)) {
        MutexGuard g(stateLock_);
        lmpRouting_ = value;
        if (!value) platform::log::logFault(coreLog(), "LMP Routing is disabled");
    }
    bool noSecureConnections = settings->getBool("Stack", "disableClassicSecureConnections", value) && value;
    if (noSecureConnections) platform::log::logFault(coreLog(), "Disabling Secure Connections");
    // The security manager's init decides whether Write Secure Connections Host Support goes
    // out, so the flag is set before it; the stack thread does not run yet.
    OI_SECMGR_SetSecureConnectionsDisabled(noSecureConnections);
    // The HCI layer keeps only the handler; the workaround flags have no reader below.
    g_activeStackManager.store(this);
    OI_HCI_SetCommandTimeoutHandler(commandTimedOut);

    OI_STATUS s = OI_StackWrapper_Init(1, ensureInstance);
    if (s != OI_OK) {
        platform::log::logFault(coreLog(), "Failed to initialize the stack wrapper with result %{bluetooth:OI_STATUS}u",
                                s);
        // Only reached when the stack's fatal path returned: release what the start left.
        OI_StackWrapper_Terminate();
        stopHostnameListening();
        return kStackResultCoreStackFailed;
    }
    resetCommandWait(OI_OK);

    BD_ADDR address{};
    {
        StackLockGuard lock;
        s = OI_DEVMGR_GetCachedLocalBdAddr(&address);
    }
    if (s != OI_OK) {
        platform::log::logFault(coreLog(), "Failed to read the local address with result %{bluetooth:OI_STATUS}u", s);
        terminateCoreStack();
        return kStackResultCoreStackFailed;
    }
    {
        MutexGuard g(identityLock_);
        localAddress_ = address;
        localName_ = stackLocalNameBuffer();
        platform::log::logDefault(coreLog(), "statedump: Local device is \"%{private}s\" (%{private}s)",
                                  localName_.c_str(), addressText(address).c_str());
    }
    int vendor;
    {
        StackLockGuard lock;
        // Without a known controller nothing sends vendor commands.
        Chipset* chipset = Chipset::instance();
        vendor = chipset ? chipset->registerVendorCallbacks() : 0;
        OI_HCIFlow_SetReserveAclBuffer(chipset && chipset->chipId() < 2000);
    }
    if (vendor != 0) {
        terminateCoreStack();
        return kStackResultCoreStackFailed;
    }
    {
        StackLockGuard lock;
        s = OI_DEVMGR_RegisterHardwareErrorCallback(hardwareError, 0);
    }
    if (s != OI_OK) {
        platform::log::logFault(coreLog(),
                                "Failed to register the hardware error callback with result %{bluetooth:OI_STATUS}u", s);
        terminateCoreStack();
        return kStackResultCoreStackFailed;
    }
    {
        StackLockGuard lock;
        s = registerDeviceIdRecord(&deviceIdHandle_);
    }
    if (s != OI_OK) {
        platform::log::logFault(coreLog(), "OI_DI_Register failed with result %{bluetooth:OI_STATUS}u", s);
        terminateCoreStack();
        return kStackResultCoreStackFailed;
    }
    bool active = false;
    uint8_t hosts = 0, maxHosts = 0;
    if (SystemMonitor::instance()->getTetheringState(&active, &hosts, &maxHosts) == 0 && active) {
        StackLockGuard lock;
        OI_DEVMGR_SetMasterPreferred(hosts > 0);
    }
    return 0;
}

void StackManager::terminateCoreStack() {
    platform::log::logDefault(coreLog(), "Terminating core stack");
    {
        MutexGuard g(identityLock_);
        localAddress_ = BD_ADDR{};
        localName_.clear();
    }
    {
        StackLockGuard lock;
        if (deviceIdHandle_ != 0) {
            OI_STATUS s = deregisterDeviceIdRecord(deviceIdHandle_);
            if (s != OI_OK)
                platform::log::logFault(coreLog(), "DI dergistration failed with %{bluetooth:OI_STATUS}u", s);
            deviceIdHandle_ = 0;
        }
    }
    OI_StackWrapper_Terminate();
    resetCommandWait(OI_STATUS_NOT_INITIALIZED);
    stopHostnameListening();
}

void StackManager::stopHostnameListening() {
    if (hostnameListening_) SystemMonitor::instance()->removeHostnameListener(this);
    hostnameListening_ = false;
}

int StackManager::stop() {
    platform::log::logDefault(coreLog(), "StackManager shutting down");
    {
        MutexGuard g(stateLock_);
        if (state_ == STACK_OFF) {
            platform::log::logDefault(coreLog(), "StackManager is already stopped");
            return 0;
        }
        if (state_ == STACK_BUSY) {
            platform::log::logError(coreLog(), "StackManager state currently in flux - not ready to start");
            return kStackResultNotReady;
        }
        setState(STACK_BUSY);
    }
    platform::log::logDefault(coreLog(), "Starting event un-registerations");
    SystemMonitor::instance()->removePowerManagementListener(this);
    if (SystemInfo::instance()->hasCellularCoexistence())
        telephonyQueue().sync([this] {
            if (TelephonyLink link = currentTelephonyLink(); link.listen) link.listen(this, false);
        });
    platform::log::logDefault(coreLog(), "Configuring stack to stop");
    {
        StackLockGuard lock;
        OI_DEVMGR_SetStopping();
    }
    platform::log::logDefault(coreLog(), "Notifying stack listeners that the stack will stop");
    stackListeners_.notify([](StackEventListener* l) { l->stackWillStop(); });
    terminateCoreStack();
    OI_DEVMGR_SetTestModeActive(FALSE);
    {
        MutexGuard g(stateLock_);
        setState(STACK_OFF);
        scanChangeInProgress_ = dutMode_ = leTestMode_ = discoverable_ = connectable_ = false;
    }
    platform::log::logDefault(coreLog(), "Notifying stack listeners that the stack did stop");
    stackListeners_.notify([](StackEventListener* l) { l->stackDidStop(); });
    return 0;
}

void StackManager::hostnameChanged(std::string name) {
    setLocalName(name);
}

// ---- The device-configuration chain (stack thread, stack lock held) ----------------------

OI_STATUS StackManager::configureDevice(void (*completion)(OI_STATUS), void*) {
    ConfigRecord& c = config();
    c.pendingCompletion = completion;
    c.staticSettings = kStaticSettings;
    OI_STATUS s = OI_DEVMGR_WriteStaticSettings(
        [](OI_STATUS status, const OI_DEVMGR_STATIC_SETTINGS* settings) { staticSettingsWritten(status, settings); },
        &c.staticSettings);
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "OI_DEVMGR_WriteStaticSettings failed with result %{bluetooth:OI_STATUS}u",
                                s);
        c.pendingCompletion = nullptr;
    }
    return s;
}

namespace {

// A configuration step whose command the controller does not list (an LE-only controller has
// no name, extended inquiry response or class of device) is skipped like the stack's own
// optional start-up commands.
bool skippedAsUnlisted(OI_STATUS status, const char* step) {
    if (status != OI_HCI_UNSUPPORTED_COMMAND) return false;
    platform::log::logDefault(coreLog(), "%{public}s skipped: not in the controller's Supported Commands",
                              step);
    return true;
}

}  // namespace

void StackManager::staticSettingsWritten(OI_STATUS status, const void*) {
    if (status != OI_OK && isHciError(status)) {
        platform::log::logError(coreLog(), "Ignoring error from OI_DEVMGR_WriteStaticSettings: %{bluetooth:OI_STATUS}u",
                                status);
    } else if (status != OI_OK) {
        platform::log::logError(coreLog(),
                                "OI_DEVMGR_WriteStaticSettings callback failed with result %{bluetooth:OI_STATUS}u",
                                status);
        completeConfiguration(status);
        return;
    }
    std::string name = stackLocalNameBuffer();
    // The HCI layer copies the name into its command.
    OI_STATUS s = OI_HCI_ChangeLocalName(localNameWritten, name.c_str());
    if (skippedAsUnlisted(s, "Write Local Name")) {
        localNameWritten(OI_OK);
    } else if (s != OI_OK) {
        platform::log::logError(coreLog(), "Failed to change local name with result %{bluetooth:OI_STATUS}u", s);
        completeConfiguration(s);
    }
}

void StackManager::localNameWritten(OI_STATUS status) {
    if (OI_DEVMGR_GetLocalLmpVersion() < kLmpVersionWithEir) {
        eirWritten(status);
        return;
    }
    uint8_t eir[kEirSize];
    buildCurrentEir(eir);
    OI_STATUS s = OI_HCI_WriteEIR(eirWritten, 1, eir);
    if (skippedAsUnlisted(s, "Write Extended Inquiry Response")) {
        eirWritten(OI_OK);
    } else if (s != OI_OK) {
        platform::log::logError(coreLog(), "Failed to write local device EIR with result %{bluetooth:OI_STATUS}u", s);
        completeConfiguration(s);
    }
}

namespace {
std::atomic<const OI_SECMGR_ESE_CALLBACKS*> g_eseTable{nullptr};
std::atomic<const OI_SECMGR_SECURITY_DB*> g_securityDb{nullptr};
}  // namespace

void StackManager::setSecurityTables(const OI_SECMGR_ESE_CALLBACKS* ese, const OI_SECMGR_SECURITY_DB* db) {
    g_eseTable = ese;
    g_securityDb = db;
}

void StackManager::eirWritten(OI_STATUS status) {
    if (status != OI_OK) {
        platform::log::logError(coreLog(), "OI_HCI_WriteEIR callback failed with result %{bluetooth:OI_STATUS}u",
                                status);
        completeConfiguration(status);
        return;
    }
    uint32_t major = 0, minor = 0;
    if (classOfDeviceForCode(SystemInfo::instance()->getClassOfDevice(), major, minor)) {
        OI_STATUS s = OI_DEVMGR_SetLocalDeviceClass(major, minor);
        if (s != OI_OK && !skippedAsUnlisted(s, "Write Class of Device")) {
            platform::log::logError(coreLog(), "Failed to set local device class with result %{bluetooth:OI_STATUS}u",
                                    s);
            completeConfiguration(s);
            return;
        }
    }
    const OI_SECMGR_ESE_CALLBACKS* ese = g_eseTable.load();
    const OI_SECMGR_SECURITY_DB* db = g_securityDb.load();
    OI_STATUS s = OI_SECMGR_RegisterESE(ese ? ese : &oi_oem_default_ese);
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "OI_SECMGR_RegisterESE failed with result %{bluetooth:OI_STATUS}u", s);
        completeConfiguration(s);
        return;
    }
    s = OI_SECMGR_RegisterSecurityDB(db ? db : &oi_oem_default_security_db);
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "OI_SECMGR_RegisterSecurityDB failed with result %{bluetooth:OI_STATUS}u", s);
        completeConfiguration(s);
        return;
    }
    completeConfiguration(OI_OK);
}

void StackManager::completeConfiguration(OI_STATUS status) {
    ConfigRecord& c = config();
    void (*completion)(OI_STATUS) = c.pendingCompletion;
    c.pendingCompletion = nullptr;
    if (completion) completion(status);
}

int StackManager::resultFromStatus(OI_STATUS status, int offset) {
    switch (status) {
        case 0:
            return 0;
        case 112:
        case 150:
        case 151:
        case 437:
        case 558:
        case 559:
        case 704:
        case 708:
        case 716:
        case 734:
        case 832:
        case 834:
        case 1217:
        case 1334:
        case 1814:
        case 2043:
        case 2604:
        case 3312:
        case 5014:
            return 307;
        case 122:
            return 312;
        case 705:
        case 925:
            return 158;
        case 706:
            return 151;
        case 711:
            return 314;
        case 714:
        case 724:
            return 162;
        case 723:
            return 166;
        case 1339:
            return 310;
        default:
            return status + offset;
    }
}
