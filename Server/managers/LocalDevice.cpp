#include "Server/managers/LocalDevice.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "Server/core/CallbackMgr.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/Device.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"
#include "Server/platform/Replaceable.h"
#include "platform/paths/paths.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/fatal.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

LocalDevice* makeDefaultLocalDevice() {
    return new LocalDevice();
}

void appendOnce(std::vector<uint32_t>& v, uint32_t h) {
    if (std::find(v.begin(), v.end(), h) == v.end()) v.push_back(h);
}

bool contains(const std::vector<uint32_t>& v, uint32_t h) {
    return std::find(v.begin(), v.end(), h) != v.end();
}

bool sameCallbacks(const BTLocalDeviceCallbacks& a, const BTLocalDeviceCallbacks& b) {
    return a.statusCallback == b.statusCallback && a.leTestStoppedCallback == b.leTestStoppedCallback &&
           a.afhMapCallback == b.afhMapCallback;
}

// The real path of an existing path; empty when it cannot be resolved.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

// `path` without "." and ".." steps and repeated slashes, as text.
std::string normalized(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

bool isBelow(const std::string& path, const std::string& root) {
    return !root.empty() && (path == root || path.compare(0, root.size() + 1, root + "/") == 0);
}

}  // namespace

const char* localDeviceEventText(uint32_t event) {
    static const char* const kTexts[] = {"power changed",
                                         "device name changed",
                                         "discoverability changed",
                                         "connectability changed",
                                         "pairing status changed",
                                         "connection status changed",
                                         "discovery started",
                                         "discovery stopped",
                                         "advertising status changed",
                                         "airplane mode status changed",
                                         "blacklist mode changed"};
    return event <= 10 ? kTexts[event] : "unknown";
}

LocalDevice* LocalDevice::instance() {
    return Replaceable<LocalDevice, makeDefaultLocalDevice>::get();
}

void LocalDevice::install(LocalDevice* device) {
    Replaceable<LocalDevice, makeDefaultLocalDevice>::install(device);
}

LocalDevice::LocalDevice(StackManager* stack) : stack_(stack) {}

LocalDevice::~LocalDevice() {
    if (listening_) shutdown();
}

StackManager* LocalDevice::stack() {
    return stack_ ? stack_ : StackManager::instance();
}

void LocalDevice::init() {
    ConnectionManager::instance()->addListener(this);
    SessionManager::instance()->addListener(this);
    PowerManager::instance()->addListener(this);
    SystemMonitor::instance()->addPowerModeListener(this);
    startLeListening();
    listening_ = true;
    {
        MutexGuard g(identityLock_);
        SystemInfo* info = SystemInfo::instance();
        if (info->getMachineName(model_) != 0 || model_.empty()) model_ = "Unknown";
        if (info->getOSVersionString(softwareVersion_) != 0 || softwareVersion_.empty()) softwareVersion_ = "Unknown";
        manufacturer_ = "Zelko Inc.";
        platform::log::logDefault(coreLog(), "Model: %{public}s, Version: %{public}s, Manufacturer: %{public}s",
                                  model_.c_str(), softwareVersion_.c_str(), manufacturer_.c_str());
    }
}

void LocalDevice::shutdown() {
    if (listening_) {
        ConnectionManager::instance()->removeListener(this);
        SessionManager::instance()->removeListener(this);
        PowerManager::instance()->removeListener(this);
        SystemMonitor::instance()->removePowerModeListener(this);
        stopLeListening();
        listening_ = false;
    }
    // The controller goes down with the power manager's own shutdown; a power-off here would
    // also store "off" as the power state of the next start.
    std::vector<uint32_t> handles;
    {
        MutexGuard g(handlesLock_);
        handles.swap(handles_);
    }
    for (uint32_t h : handles) SessionManager::instance()->releaseExternalHandle(h);
}

// ---- Handles and registrations ----------------------------------------------------------------

uint32_t LocalDevice::getHandle(uint32_t sessionOrHandle) {
    SessionManager* sessions = SessionManager::instance();
    MutexGuard g(handlesLock_);
    uint32_t session = sessionOrHandle ? sessions->sessionHandleForExternalHandle(sessionOrHandle) : 0;
    if (session == 0) return 0;
    if (contains(handles_, sessionOrHandle)) return sessionOrHandle;
    for (uint32_t h : handles_)
        if (sessions->sessionHandleForExternalHandle(h) == session) return h;
    uint32_t h = sessions->allocateExternalHandle(session);
    if (h != 0) handles_.push_back(h);
    return h;
}

bool LocalDevice::ownsHandle(uint32_t handle) {
    if (handle == 0) return false;
    MutexGuard g(handlesLock_);
    return contains(handles_, handle);
}

LocalDevice* LocalDevice::fromHandle(uint32_t handle) {
    LocalDevice* d = instance();
    return d->ownsHandle(handle) ? d : nullptr;
}

int LocalDevice::getDefault(BTSession session, BTLocalDevice* out) {
    if (!out) return 3;
    uint32_t h = getHandle(session);
    *out = h;
    if (h != 0) return 0;
    Session* s = SessionManager::instance()->sessionForHandle(session);
    platform::log::logError(coreLog(), "Failed to get default local device for session %{public}s",
                            s ? s->getName().c_str() : "(NULL)");
    return kLocalDeviceResultUnknownHandle;
}

int LocalDevice::addCallbacks(uint32_t handle, const BTLocalDeviceCallbacks& callbacks, BTContext context) {
    if (!ownsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    MutexGuard g(registrationsLock_);
    for (auto& r : registrations_)
        if (r.handle == handle && sameCallbacks(r.callbacks, callbacks)) return 0;
    registrations_.push_back({handle, callbacks, context});
    return 0;
}

int LocalDevice::removeCallbacks(uint32_t handle, const BTLocalDeviceCallbacks& callbacks) {
    if (!ownsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    MutexGuard g(registrationsLock_);
    std::erase_if(registrations_, [&](const Registration& r) {
        return r.handle == handle && sameCallbacks(r.callbacks, callbacks);
    });
    return 0;
}

void LocalDevice::removeRegistrationsOf(uint32_t handle) {
    MutexGuard g(registrationsLock_);
    std::erase_if(registrations_, [handle](const Registration& r) { return r.handle == handle; });
}

void LocalDevice::deliver(uint32_t event, uint32_t value, bool leTest, uint32_t status, uint32_t packets) {
    std::vector<Registration> copy;
    {
        MutexGuard g(registrationsLock_);
        copy = registrations_;
    }
    if (copy.empty()) return;
    if (leTest)
        platform::log::logDefault(coreLog(), "Sending LE Test mode stopped event to local device listeners");
    else
        platform::log::logDefault(coreLog(), "Sending '%{public}s' event to local device listeners",
                                  localDeviceEventText(event));
    for (const Registration& r : copy) {
        BTCallback callback = leTest ? r.callbacks.leTestStoppedCallback : r.callbacks.statusCallback;
        if (!callback) continue;
        uint32_t session = sessionOrPrune(r.handle);
        if (session == 0) continue;
        uint32_t handle = r.handle;
        BTContext context = r.context;
        CallbackMgr::instance()->post(new CallbackTask(session, handle, [=] {
            if (leTest)
                InvokeBTLocalDeviceLETestStoppedCallback(session, callback, handle, status, packets, context);
            else
                InvokeBTLocalDeviceStatusCallback(session, callback, handle, event, value, context);
        }));
    }
}

uint32_t LocalDevice::sessionOrPrune(uint32_t handle) {
    SessionManager* sessions = SessionManager::instance();
    uint32_t session = sessions->sessionHandleForExternalHandle(handle);
    if (session != 0 && sessions->sessionForHandle(session)) return session;
    removeRegistrationsOf(handle);
    return 0;
}

void LocalDevice::sendEvent(uint32_t event, uint32_t value) {
    deliver(event, value, false, 0, 0);
}

void LocalDevice::sendLeTestStoppedEvent(uint32_t status, uint32_t packets) {
    deliver(0, 0, true, status, packets);
}

void LocalDevice::sessionDetached(uint32_t session) {
    SessionManager* sessions = SessionManager::instance();
    std::vector<uint32_t> gone;
    {
        MutexGuard g(handlesLock_);
        for (uint32_t h : handles_)
            if (sessions->sessionHandleForExternalHandle(h) == session || h == session) gone.push_back(h);
        // The session manager may already have forgotten the handles of a detached session:
        // those are the ones it no longer knows.
        for (uint32_t h : handles_)
            if (sessions->sessionHandleForExternalHandle(h) == 0) appendOnce(gone, h);
        std::erase_if(handles_, [&](uint32_t h) { return contains(gone, h); });
    }
    bool connectable = false, discoverable = false;
    {
        MutexGuard g(votesLock_);
        for (uint32_t h : gone) {
            connectable = connectable || contains(connectableVotes_, h);
            discoverable = discoverable || contains(discoverableVotes_, h);
            std::erase(connectableVotes_, h);
            std::erase(discoverableVotes_, h);
        }
    }
    if (connectable) stack()->updateConnectable();
    if (discoverable) stack()->updateDiscoverable();
    for (uint32_t h : gone) {
        removeRegistrationsOf(h);
        dropPowerStatisticsOf(h);
        sessions->releaseExternalHandle(h);
    }
    if (removeServicesOf(gone)) {
        stack()->postEirUpdate();
        ServiceManager::instance()->updateSdpRecords();
    }
}

void LocalDevice::powerEvent(int32_t kind, int32_t) {
    if (kind == kPowerEventStateChanged) sendEvent(kLocalDevicePowerChanged, 0);
}

void LocalDevice::pairingChanged(int result) {
    stack()->updateConnectable();
    if (result == 0) sendEvent(kLocalDevicePairingStatusChanged, 0);
}

// ---- Votes and modes ---------------------------------------------------------------------------

int LocalDevice::setSessionWantsConnectable(uint32_t handle, bool on) {
    {
        MutexGuard g(votesLock_);
        if (on)
            appendOnce(connectableVotes_, handle);
        else
            std::erase(connectableVotes_, handle);
    }
    if (Session* s = SessionManager::instance()->sessionForHandle(handle))
        platform::log::logDefault(coreLog(), "Session \"%{public}s\" wants connectability %{public}s",
                                  s->getName().c_str(), on ? "on" : "off");
    return stack()->updateConnectable();
}

int LocalDevice::setSessionWantsDiscoverable(uint32_t handle, bool on) {
    {
        MutexGuard g(votesLock_);
        if (on)
            appendOnce(discoverableVotes_, handle);
        else
            std::erase(discoverableVotes_, handle);
    }
    if (Session* s = SessionManager::instance()->sessionForHandle(handle))
        platform::log::logDefault(coreLog(), "Session \"%{public}s\" wants discoverability %{public}s",
                                  s->getName().c_str(), on ? "on" : "off");
    return stack()->updateDiscoverable();
}

bool LocalDevice::anySessionWantsConnectable() {
    MutexGuard g(votesLock_);
    return !connectableVotes_.empty();
}

bool LocalDevice::anySessionWantsDiscoverable() {
    MutexGuard g(votesLock_);
    return !discoverableVotes_.empty();
}

int LocalDevice::setSessionWantsBlacklisting(uint32_t handle, bool on) {
    if (handle != 0) {
        if (Session* s = SessionManager::instance()->sessionForHandle(handle))
            platform::log::logDefault(coreLog(), "Session \"%{public}s\" wants blacklisting %{public}s",
                                      s->getName().c_str(), on ? "on" : "off");
    }
    if (stack()->isBlacklistModeEnabled() != on) {
        stack()->setBlacklistMode(on);
        sendEvent(kLocalDeviceBlacklistModeChanged, 0);
    }
    return 0;
}

bool LocalDevice::isBlacklistModeEnabled() {
    return stack()->isBlacklistModeEnabled();
}

int LocalDevice::getConnectable(bool* out) {
    return stack()->getConnectable(*out);
}

int LocalDevice::getDiscoverable(bool* out) {
    return stack()->getDiscoverable(*out);
}

int LocalDevice::getLocalAddress(BD_ADDR* out) {
    return stack()->getLocalAddress(*out);
}

int LocalDevice::getLocalName(std::string* out) {
    return stack()->getLocalName(*out);
}

// ---- Power -------------------------------------------------------------------------------------

int LocalDevice::powerOn() {
    setSessionWantsBlacklisting(0, false);
    return PowerManager::instance()->setPowerOn();
}

int LocalDevice::powerOff() {
    return PowerManager::instance()->setPowerOff();
}

int LocalDevice::powerDown(uint32_t handle) {
    if (!ownsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    return PowerManager::instance()->requestShutdown();
}

int LocalDevice::resetStack() {
    return PowerManager::instance()->requestReset();
}

int LocalDevice::getPowerState(uint32_t handle, uint32_t* state) {
    if (!state) return 3;
    if (!ownsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    return apiPowerStateFor(PowerManager::instance()->getPowerState(), *state) ? 0 : 1;
}

int LocalDevice::isAirplaneModeOn(bool* out) {
    *out = PowerManager::instance()->isAirplaneModeOn();
    return 0;
}

int LocalDevice::showPowerPrompt(const std::string& applicationName) {
    if (PowerManager::instance()->getPowerState() != kPowerOff) return kLocalDeviceResultPowerPromptWhilePowered;
    platform::log::logDefault(coreLog(), "Displaying power prompt on behalf of application \"%s\"",
                              applicationName.c_str());
    leServices().appInteraction->showPowerAlertForBundle(applicationName);
    return 0;
}

// ---- Test modes --------------------------------------------------------------------------------

int LocalDevice::enableDeviceUnderTestMode() {
    return stack()->enableDeviceUnderTestMode();
}

int LocalDevice::isInDeviceUnderTestMode(bool* out) {
    return stack()->isInDeviceUnderTestMode(*out);
}

int LocalDevice::startLeTransmitterTest(uint32_t frequencyMHz, uint32_t length, uint32_t payload) {
    return stack()->startLeTransmitterTest(frequencyMHz, length, payload);
}

int LocalDevice::startLeReceiverTest(uint32_t frequencyMHz) {
    return stack()->startLeReceiverTest(frequencyMHz);
}

int LocalDevice::stopLeTest() {
    return stack()->stopLeTest();
}

// ---- HCI traces --------------------------------------------------------------------------------

std::vector<std::string> LocalDevice::traceDirectoryRoots() {
    return {OI_LogDirectory(), platform::paths::resolve("/var/mobile/Library/Logs/CrashReporter")};
}

std::string LocalDevice::allowedTraceDirectory(const std::string& directory) {
    // The caller names a place for the daemon to write: only an existing directory below the
    // allowed roots, reached without links (its real path is its own name).
    std::string absolute = !directory.empty() && directory[0] == '/' ? normalized(directory) : std::string();
    std::string real = absolute.empty() ? std::string() : realPath(absolute);
    struct stat st {};
    if (real.empty() || real != absolute || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    for (const std::string& root : traceDirectoryRoots())
        if (isBelow(real, realPath(root))) return real;
    return {};
}

int LocalDevice::startHCITraces() {
    if (PowerManager::instance()->getPowerState() != kPowerOn) {
        platform::log::logDefault(coreLog(), "BT not powered ON");
        return 1;
    }
    OI_BOOL started;
    {
        StackLockGuard lock;
        started = HciTrace_StartLogging();
    }
    if (!started) {
        platform::log::logError(coreLog(), "Failed to start HCI tracing (already in progress ?)");
        return 1;
    }
    platform::log::logDefault(coreLog(), "Successfully started HCI tracing");
    return 0;
}

int LocalDevice::stopHCITraces(const std::string& directory, std::string* outName) {
    if (PowerManager::instance()->getPowerState() != kPowerOn) {
        platform::log::logDefault(coreLog(), "BT not powered ON");
        return 1;
    }
    std::string target;
    if (!directory.empty()) {
        target = allowedTraceDirectory(directory);
        if (target.empty()) {
            platform::log::logError(coreLog(), "Refusing HCI trace directory \"%{private}s\"", directory.c_str());
            return 3;
        }
    }
    char name[256] = {};
    OI_BOOL stopped;
    {
        StackLockGuard lock;
        stopped = HciTrace_StopLogging(target.empty() ? nullptr : target.c_str(), name);
    }
    if (!stopped) {
        platform::log::logError(coreLog(), "Failed to stop HCI tracing (already in progress ?)");
        return 1;
    }
    platform::log::logDefault(coreLog(), "Successfully stopped HCI tracing");
    if (outName) *outName = name;
    return 0;
}

// ---- Queries -----------------------------------------------------------------------------------

std::string LocalDevice::getModel() {
    MutexGuard g(identityLock_);
    return model_;
}

std::string LocalDevice::getSoftwareVersion() {
    MutexGuard g(identityLock_);
    return softwareVersion_;
}

std::string LocalDevice::getManufacturer() {
    MutexGuard g(identityLock_);
    return manufacturer_;
}

int LocalDevice::hasConnections(bool* out) {
    *out = ConnectionManager::instance()->isAnyDeviceConnected() ||
           !leServices().connections->getConnectedDevices().empty();
    return 0;
}

int LocalDevice::getConnectedDevices(std::vector<Device*>& out) {
    ConnectionManager::instance()->getConnectedDevices(out);
    return 0;
}

int LocalDevice::getConnectingDevices(std::vector<Device*>& out) {
    ConnectionManager::instance()->getConnectingDevices(out);
    return 0;
}

namespace {

// One name of the blacklist answer, cut to fit its 248-byte slot with the terminating zero.
void addBlacklistName(std::vector<std::string>& names, std::string name, const char* kind) {
    if (name.size() > 247) name.resize(247);
    names.push_back(name);
    platform::log::logDefault(coreLog(), "Adding %s device: %s; count :%zu", kind, name.c_str(), names.size());
}

bool hasTag(const LeDeviceId& id, const char* tag) {
    auto tagged = leServices().devices->devicesWithTag(tag);
    return std::find(tagged.begin(), tagged.end(), id) != tagged.end();
}

}  // namespace

void LocalDevice::getBlacklistNames(std::vector<std::string>& names, size_t capacity) {
    std::vector<Device*> connected;
    ConnectionManager::instance()->getConnectedDevices(connected);
    for (Device* d : connected) {
        if (names.size() >= capacity) {
            platform::log::logDefault(coreLog(), "More than 6 classicdevices connected, skipping blacklist name return");
            break;
        }
        std::string name = d->getUserDefinedName();
        addBlacklistName(names, name.empty() ? d->getName() : name, "classic");
    }
    addLeBlacklistNames(names, capacity);
}

// LE devices of this system's own kinds (watches, their companions, devices with a cloud
// identity) are not named.
void LocalDevice::addLeBlacklistNames(std::vector<std::string>& names, size_t capacity) {
    LeServices le = leServices();
    for (const LeDeviceId& id : le.connections->getConnectedDevices()) {
        if (hasTag(id, "IsZelkoWatch") || hasTag(id, "HasTS") || hasTag(id, "Q7734") ||
            !le.devices->getHelvarIdentifier(id).empty())
            continue;
        if (names.size() >= capacity) {
            platform::log::logDefault(coreLog(), "More than 6 classicdevices connected, skipping blacklist name return");
            break;
        }
        addBlacklistName(names, le.devices->getName(id), "LE");
    }
}

std::string LocalDevice::buildStatedumpText() {
    std::string name;
    stack()->getLocalName(name);
    BD_ADDR a{};
    stack()->getLocalAddress(a);
    char address[18];
    std::snprintf(address, sizeof address, "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[0], a.addr[1], a.addr[2], a.addr[3],
                  a.addr[4], a.addr[5]);
    bool discoverable = false, connectable = false;
    stack()->getDiscoverable(discoverable);
    stack()->getConnectable(connectable);
    std::string text = "Name: " + name + "\n";
    text += "Model: " + getModel() + "\n";
    text += "SW Version: " + getSoftwareVersion() + "\n";
    text += std::string("Address: ") + address + "\n";
    std::string firmware;
    if (Platform::instance()->getFirmwareVersion(firmware) == 0 && !firmware.empty())
        text += "FW Version: " + firmware + "\n";
    text += std::string("Discoverable: ") + (discoverable ? "Yes" : "No") + " Connectable: " +
            (connectable ? "Yes" : "No") + "\n";
    return text;
}

void LocalDevice::statedump() {
    std::string text = buildStatedumpText();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        platform::log::logDefault(coreLog(), "statedump: %s", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}
