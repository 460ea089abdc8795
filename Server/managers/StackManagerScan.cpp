// The stack manager's scan modes, local name, EIR, blacklist mode and sleep.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Server/core/DaemonCore.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/managers/StackManagerInternal.h"
#include "Server/platform/LogCategories.h"
#include "platform/launch/Launch.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/core/stack_init.h"
#include "stack/hci/hci_api.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

constexpr const char* kBlacklistActivity = "com.zelko.bluetooth.blacklist.autoExpire";
constexpr OI_UINT8 kLmpVersionWithEir = 4;
// The stored enable time is a date, which counts from 2001-01-01.
constexpr double kDateReference = 978307200.0;

void storeEnableTime(time_t t) {
    DaemonCore::instance()->setBlacklistEnabledTime(t == 0 ? 0 : static_cast<double>(t) - kDateReference);
}

time_t storedEnableTime() {
    double d = DaemonCore::instance()->getBlacklistEnabledTime();
    return d == 0 ? 0 : static_cast<time_t>(d + kDateReference);
}

std::mutex g_pairedMutex;
std::function<bool()> g_pairedQuery;

bool anyPairedDevice() {
    std::function<bool()> q;
    {
        std::lock_guard<std::mutex> l(g_pairedMutex);
        q = g_pairedQuery;
    }
    return q && q();
}

const char* discoverableText(bool v) {
    return v ? "discoverable" : "not discoverable";
}

const char* connectableText(bool v) {
    return v ? "connectable" : "not connectable";
}

const char* notReadyText(uint32_t state) {
    return state == STACK_OFF ? "running" : "ready";
}

void eirWriteDone(OI_STATUS status) {
    if (status != OI_OK) platform::log::logError(coreLog(), "Could not set EIR : %{bluetooth:OI_STATUS}u", status);
}

// The longest start of `name` of at most `limit` bytes that ends on a character boundary.
size_t utf8Prefix(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name.size();
    size_t n = limit;
    while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

size_t buildEir(const EirContent& content, uint8_t (&out)[kEirSize]) {
    std::memset(out, 0, kEirSize);
    std::vector<uint16_t> uuids = {0x1200};
    if (content.handsfree) uuids.push_back(0x111F);
    if (content.a2dp) uuids.push_back(0x110A);
    if (content.avrcp) uuids.push_back(0x110C);
    const size_t uuidBlock = 2 + 2 * uuids.size();
    const size_t emptyLists = 4;
    // What of the manufacturer block's content fits, with as much of the name as fits.
    struct Choice {
        bool record, data;
    };
    const Choice choices[] = {{true, true}, {true, false}, {false, false}};
    // A name shorter than this is not worth keeping the block's content for.
    const size_t minimumName = std::min<size_t>(content.name.size(), 8);
    size_t nameLength = 0;
    Choice chosen{false, false};
    for (const Choice& c : choices) {
        size_t manufacturer = 4 + (c.record ? content.localRecord.size() : 0) + (c.data ? content.serviceData.size() : 0);
        size_t fixed = uuidBlock + emptyLists + manufacturer;
        if (fixed + 2 > kEirSize) continue;
        size_t room = kEirSize - fixed - 2;
        size_t n = utf8Prefix(content.name, room);
        if (n < minimumName && !(c.record == false && c.data == false)) continue;
        nameLength = n;
        chosen = c;
        break;
    }
    size_t pos = 0;
    out[pos++] = static_cast<uint8_t>(nameLength + 1);
    out[pos++] = nameLength == content.name.size() ? 0x09 : 0x08;
    std::copy(content.name.begin(), content.name.begin() + static_cast<std::ptrdiff_t>(nameLength), out + pos);
    pos += nameLength;
    out[pos++] = static_cast<uint8_t>(uuidBlock - 1);
    out[pos++] = 0x03;
    for (uint16_t u : uuids) {
        out[pos++] = static_cast<uint8_t>(u & 0xFF);
        out[pos++] = static_cast<uint8_t>(u >> 8);
    }
    for (uint8_t b : {0x01, 0x05, 0x01, 0x07}) out[pos++] = b;
    size_t lengthAt = pos++;
    out[pos++] = 0xFF;
    // The company identifier in the order this system's peers read it.
    out[pos++] = 0x00;
    out[pos++] = 0x4C;
    if (chosen.record) {
        std::copy(content.localRecord.begin(), content.localRecord.end(), out + pos);
        pos += content.localRecord.size();
    }
    if (chosen.data) {
        std::copy(content.serviceData.begin(), content.serviceData.end(), out + pos);
        pos += content.serviceData.size();
    }
    out[lengthAt] = static_cast<uint8_t>(pos - lengthAt - 1);
    return pos;
}

void buildCurrentEir(uint8_t (&out)[kEirSize]) {
    EirContent c;
    c.name = stackLocalNameBuffer();
    SystemInfo* info = SystemInfo::instance();
    if ((c.handsfree = info->isServiceSupported(kServiceHandsfree) != 0))
        platform::log::logDebug(coreLog(), "Advertising HFP AG");
    if ((c.a2dp = info->isServiceSupported(kServiceA2DP) != 0))
        platform::log::logDebug(coreLog(), "Advertising A2DP Source");
    if ((c.avrcp = info->isServiceSupported(kServiceRemote) != 0))
        platform::log::logDebug(coreLog(), "Advertising AVRCP Target");
    // The record of the services the sessions announce, ahead of the services' own bytes.
    uint8_t record[LocalDevice::kServiceRecordSize];
    size_t recordLength = 0;
    LocalDevice::instance()->buildServiceEIR(record, &recordLength);
    c.localRecord.assign(record, record + recordLength);
    uint8_t data[kEirSize];
    uint16_t length = 0;
    ServiceManager::instance()->collectEirData(data, &length, sizeof data);
    c.serviceData.assign(data, data + length);
    buildEir(c, out);
}

void StackManager::setPairedDevicesQuery(std::function<bool()> query) {
    std::lock_guard<std::mutex> l(g_pairedMutex);
    g_pairedQuery = std::move(query);
}

void StackManager::postRoot(uint64_t delayMs, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> l(workMutex_);
        ++workPending_;
    }
    auto run = [this, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> l(workMutex_);
        --workPending_;
        workDone_.notify_all();
    };
    if (delayMs == 0)
        rootQueue().async(std::move(run));
    else
        rootQueue().asyncAfter(delayMs, std::move(run));
}

// ---- Discoverability and connectability --------------------------------------------------------

int StackManager::getDiscoverable(bool& out) {
    MutexGuard g(stateLock_);
    out = discoverable_;
    return 0;
}

int StackManager::getConnectable(bool& out) {
    MutexGuard g(stateLock_);
    out = connectable_;
    return 0;
}

int StackManager::updateDiscoverable() {
    {
        MutexGuard g(stateLock_);
        if (state_ != STACK_READY) {
            platform::log::logError(coreLog(), "Ignoring discoverability change request as stack is not %{public}s",
                                    notReadyText(state_));
            return kStackResultNotReady;
        }
        wantDiscoverable_ = LocalDevice::instance()->anySessionWantsDiscoverable() && !blacklistMode_;
    }
    postRoot(0, [this] { runDiscoverableApply(0); });
    return 0;
}

int StackManager::updateConnectable() {
    bool wanted = LocalDevice::instance()->anySessionWantsConnectable() || anyPairedDevice();
    {
        MutexGuard g(stateLock_);
        if (state_ != STACK_READY) {
            platform::log::logError(coreLog(), "Ignoring connectability change request as stack is not %{public}s",
                                    notReadyText(state_));
            return kStackResultNotReady;
        }
        wantConnectable_ = wanted;
    }
    postRoot(0, [this] { runConnectableApply(0); });
    return 0;
}

// What the discoverability and connectability rounds differ in.
struct StackManager::ScanModeApply {
    const char* what;  // "discoverability", "connectability"
    bool StackManager::*wanted;
    bool StackManager::*current;
    bool StackManager::*pending;  // keeps the value being written, when the write's end needs it
    const char* (*text)(bool);
    uint32_t alreadyOn, alreadyOff;  // the event when the state is already the wanted one
    OI_STATUS (*write)(bool on);     // called under the stack lock
    uint32_t changedEvent;
};

void StackManager::runDiscoverableApply(int round) {
    static const ScanModeApply kDiscoverability{
        "discoverability", &StackManager::wantDiscoverable_, &StackManager::discoverable_,
        &StackManager::pendingDiscoverable_, discoverableText, 122, 123,
        [](bool on) { return OI_DEVMGR_WriteDiscoverability(discoverabilityDone, on ? 2 : 0); },
        kLocalDeviceDiscoverabilityChanged};
    runScanModeApply(kDiscoverability, round);
}

void StackManager::runConnectableApply(int round) {
    static const ScanModeApply kConnectability{
        "connectability", &StackManager::wantConnectable_, &StackManager::connectable_, nullptr, connectableText,
        120, 121, [](bool on) { return _OI_DEVMGR_SetLocalDeviceConnectability(connectabilityDone, on ? 1 : 0); },
        kLocalDeviceConnectabilityChanged};
    runScanModeApply(kConnectability, round);
}

void StackManager::runScanModeApply(const ScanModeApply& mode, int round) {
    int event = -1;
    bool again = false, write = false, want = false;
    {
        MutexGuard g(stateLock_);
        if (state_ == STACK_BUSY) {
            platform::log::logDefault(coreLog(), "Delaying %{public}s change event as stack is %{public}s",
                                      mode.what, "in flux");
            again = true;
        } else if (state_ == STACK_OFF) {
            platform::log::logError(coreLog(), "Cancelling %{public}s change event as stack is not running",
                                    mode.what);
            event = kStackResultNotReady;
        } else if (scanChangeInProgress_) {
            platform::log::logDefault(coreLog(), "Delaying %{public}s change event as stack is %{public}s",
                                      mode.what, "busy");
            again = true;
        } else if (this->*mode.wanted == this->*mode.current) {
            platform::log::logDefault(coreLog(), "Local device state is already %{public}s",
                                      mode.text(this->*mode.current));
            event = static_cast<int>(this->*mode.current ? mode.alreadyOn : mode.alreadyOff);
        } else {
            // Claimed under the state lock, written without it: a holder of the stack lock may
            // be waiting for the state lock.
            scanChangeInProgress_ = true;
            want = this->*mode.wanted;
            if (mode.pending) this->*mode.pending = want;
            write = true;
        }
    }
    if (write) {
        OI_STATUS s;
        {
            StackLockGuard lock;
            s = mode.write(want);
        }
        if (s != OI_OK) {
            platform::log::logError(coreLog(),
                                    "Failed to make local device %{private}s with result %{bluetooth:OI_STATUS}u",
                                    mode.text(want), s);
            MutexGuard g(stateLock_);
            scanChangeInProgress_ = false;
            event = 1;
        }
    }
    if (again) {
        if (round + 1 < maxApplyRounds_) {
            postRoot(100, [this, &mode, round] { runScanModeApply(mode, round + 1); });
            return;
        }
        // A stack that stays busy for this long will not take the change: say so.
        platform::log::logError(coreLog(), "Giving up %{public}s change after %d attempts", mode.what, round + 1);
        event = 1;
    }
    if (event >= 0) LocalDevice::instance()->sendEvent(mode.changedEvent, static_cast<uint32_t>(event));
}

void StackManager::discoverabilityDone(OI_STATUS status) {
    if (StackManager* m = g_activeStackManager.load()) m->postRoot(0, [m, status] { m->discoverabilityWritten(status); });
}

void StackManager::connectabilityDone(OI_STATUS status, OI_UINT8 value) {
    if (StackManager* m = g_activeStackManager.load())
        m->postRoot(0, [m, status, value] { m->connectabilityWritten(status, value != 0); });
}

void StackManager::discoverabilityWritten(OI_STATUS status) {
    {
        MutexGuard g(stateLock_);
        if (status != OI_OK) {
            platform::log::logError(coreLog(), "Failed to set local device discoverability - current state is %{public}s",
                                    discoverableText(discoverable_));
        } else {
            discoverable_ = pendingDiscoverable_;
            platform::log::logDefault(coreLog(), "Local device is now %{public}s", discoverableText(discoverable_));
        }
        scanChangeInProgress_ = false;
    }
    LocalDevice::instance()->sendEvent(kLocalDeviceDiscoverabilityChanged, status != OI_OK ? 1 : 0);
}

void StackManager::connectabilityWritten(OI_STATUS status, bool value) {
    {
        MutexGuard g(stateLock_);
        if (status != OI_OK) {
            platform::log::logError(coreLog(), "Failed to set local device connectability - current state is %{public}s",
                                    connectableText(connectable_));
        } else {
            connectable_ = value;
            platform::log::logDefault(coreLog(), "Local device is now %{public}s", connectableText(connectable_));
        }
        scanChangeInProgress_ = false;
    }
    LocalDevice::instance()->sendEvent(kLocalDeviceConnectabilityChanged, status != OI_OK ? 1 : 0);
}

// ---- Local name and EIR ------------------------------------------------------------------------

int StackManager::setLocalName(const std::string& name) {
    {
        MutexGuard g(stateLock_);
        if (state_ != STACK_READY) {
            settingsPending_ = true;
            platform::log::logError(coreLog(), "Stack is not ready");
            return kStackResultNotReady;
        }
    }
    {
        MutexGuard g(identityLock_);
        if (name == localName_) return 0;
    }
    copyStackLocalName(name);
    std::string sent = stackLocalNameBuffer();
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_HCI_ChangeLocalName(nameDone, sent.c_str());
    }
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Failed to change local name with result %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

void StackManager::nameDone(OI_STATUS status) {
    if (StackManager* m = g_activeStackManager.load()) m->postRoot(0, [m, status] { m->localNameChanged(status); });
}

void StackManager::localNameChanged(OI_STATUS status) {
    if (status != OI_OK) {
        platform::log::logError(coreLog(), "Failed to change local name with result %{bluetooth:OI_STATUS}u", status);
        return;
    }
    postEirUpdate();
    std::string name = stackLocalNameBuffer();
    {
        MutexGuard g(identityLock_);
        localName_ = name;
    }
    platform::log::logDefault(coreLog(), "Local device name changed to \"%{private}s\"", name.c_str());
}

int StackManager::postEirUpdate() {
    postRoot(0, [this] { updateEir(); });
    return 0;
}

void StackManager::updateEir() {
    uint8_t eir[kEirSize];
    if (state() != STACK_READY) return;
    OI_UINT8 lmp;
    {
        StackLockGuard lock;
        lmp = OI_DEVMGR_GetLocalLmpVersion();
    }
    if (lmp < kLmpVersionWithEir) return;
    buildCurrentEir(eir);
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_HCI_WriteEIR(eirWriteDone, 1, eir);
    }
    if (s != OI_OK) platform::log::logError(coreLog(), "OI_HCI_WriteEIR failed: %{bluetooth:OI_STATUS}u", s);
}

void StackManager::tetheringChanged(bool active, int hostCount, int) {
    {
        MutexGuard g(stateLock_);
        if (state_ != STACK_READY) {
            settingsPending_ = true;
            platform::log::logError(coreLog(), "Stack is not ready");
            return;
        }
    }
    postEirUpdate();
    StackLockGuard lock;
    OI_DEVMGR_SetMasterPreferred(active && hostCount != 0);
}

void StackManager::drivloStateChanged() {
    {
        MutexGuard g(stateLock_);
        if (state_ != STACK_READY) {
            platform::log::logDefault(coreLog(), "Ignoring Drivlo state change notification as stack is not ready");
            return;
        }
    }
    postEirUpdate();
}

// ---- Blacklist mode ----------------------------------------------------------------------------

time_t StackManager::nextBlacklistExpiry(time_t t) {
    struct tm local {};
    localtime_r(&t, &local);
    local.tm_mday += 1;
    local.tm_hour = 5;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return mktime(&local);
}

void StackManager::setBlacklistMode(bool on) {
    bool ready;
    {
        MutexGuard g(stateLock_);
        if (on == blacklistMode_) return;
        platform::log::logDefault(coreLog(), "blacklist mode %s", on ? "enabled" : "disabled");
        blacklistMode_ = on;
        ready = state_ == STACK_READY;
    }
    LocalDevice::instance()->sendEvent(kLocalDeviceBlacklistModeChanged, 0);
    if (!ready) return;
    {
        StackLockGuard lock;
        if (on) {
            time_t now = time(nullptr);
            storeEnableTime(now);
            scheduleBlacklistExpiry(true, nextBlacklistExpiry(now));
        } else {
            storeEnableTime(0);
            OI_DEVMGR_ClearBlacklist();
        }
    }
    AppManager::instance()->setBlacklistMode(on);
    updateDiscoverable();
}

void StackManager::scheduleBlacklistExpiry(bool on, time_t expiry) {
    if (!on) {
        OI_DEVMGR_ClearBlacklist();
        return;
    }
    OI_DEVMGR_EnableBlacklist();
    platform::launch::ActivityCriteria criteria;
    time_t now = time(nullptr);
    criteria.delay = std::chrono::seconds(expiry > now ? expiry - now : 0);
    criteria.gracePeriod = std::chrono::minutes(1);
    criteria.priority = platform::queue::QoS::Utility;
    blacklistActivity_ = true;
    platform::launch::registerActivity(kBlacklistActivity, criteria, [this] { blacklistExpired(); });
}

void StackManager::blacklistExpired() {
    platform::log::logDefault(coreLog(), "Timeout passed.  Resetting the blacklist");
    storeEnableTime(0);
    {
        StackLockGuard lock;
        OI_DEVMGR_ClearBlacklist();
    }
    // The mode ends with its blacklist, and the clients hear of it.
    bool ready;
    {
        MutexGuard g(stateLock_);
        blacklistActivity_ = false;
        if (!blacklistMode_) return;
        blacklistMode_ = false;
        ready = state_ == STACK_READY;
    }
    platform::log::logDefault(coreLog(), "blacklist mode %s", "disabled");
    LocalDevice::instance()->sendEvent(kLocalDeviceBlacklistModeChanged, 0);
    AppManager::instance()->setBlacklistMode(false);
    if (ready) updateDiscoverable();
}

void StackManager::restoreBlacklistMode() {
    time_t t = storedEnableTime();
    if (t == 0 || nextBlacklistExpiry(t) <= time(nullptr)) {
        setBlacklistMode(false);
        return;
    }
    StackLockGuard lock;
    platform::log::logDefault(coreLog(), "Re-enabling the blacklist mode");
    scheduleBlacklistExpiry(true, nextBlacklistExpiry(t));
}

// ---- Sleep and wake ----------------------------------------------------------------------------

bool StackManager::canSystemSleep() {
    StackLockGuard lock;
    return OI_DEVMGR_CanSystemSleep();
}

void StackManager::systemWillSleep() {
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_StackWrapper_WillSleep();
    }
    if (s == OI_BUSY_FAIL) {
        platform::log::logDefault(coreLog(), "Waiting for 'YOU MAY SLEEP'");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void StackManager::systemHasPoweredOn() {
    // This system reports no wake reason: no wake counts as a Bluetooth wake.
    StackLockGuard lock;
    OI_StackWrapper_DidWake(FALSE);
}
