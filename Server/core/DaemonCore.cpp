#include "Server/core/DaemonCore.h"

#include <algorithm>

#include "Server/core/messaging/TavelServer.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Platform.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/notify/Notify.h"
#include "platform/objects/Date.h"
#include "platform/prefs/Preferences.h"

namespace {
platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}
std::mutex g_hookMutex;
std::function<void()> g_scanHook;
platform::prefs::Domain domain() {
    return platform::prefs::Domain(DaemonCore::kPreferencesDomain);
}
}  // namespace

DaemonCore* DaemonCore::instance() {
    static DaemonCore* core = new DaemonCore();
    return core;
}

DaemonCore::DaemonCore() = default;

void DaemonCore::setScanParametersChangedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_scanHook = std::move(hook);
}

bool DaemonCore::start() {
    osVersionChanged_ = false;
    powerState_ = 0;
    classicConnections_ = 0;
    leConnections_ = 0;
    if (platform::notify::registerCheck(kPowerNotification, powerToken_) != platform::notify::kStatusOK) {
        powerToken_ = -1;
        platform::log::logError(coreLog(), "Failed to create a power notification token");
    }
    if (platform::notify::registerCheck(kConnectionNotification, connectionToken_) !=
        platform::notify::kStatusOK) {
        connectionToken_ = -1;
        platform::log::logError(coreLog(), "Failed to create a connection notification token");
    }
    postConnectionCount();
    if (powerToken_ >= 0) {
        platform::notify::setState(powerToken_, powerState_);
        platform::notify::post(kPowerNotification);
    }
    checkOSVersionChange();
    if (Platform::instance()->getDefaultAirplaneModePowerState() == 1) {
        platform::log::logDefault(coreLog(), "Set default airplane mode power state to Off on Pivora");
        Platform::instance()->setDefaultAirplaneModePowerState(0);
    }
    platform::log::logDefault(coreLog(), "Bluetooth server started (%s)", kBuildText);
    return TavelServer::instance()->start();
}

void DaemonCore::checkOSVersionChange() {
    auto version = platform::devprops::stringAnswer(platform::devprops::kProductVersion);
    if (!version) return;
    std::string major = version->substr(0, version->find('.'));
    auto stored = platform::prefs::copyValue("MajorOSVersion", domain());
    if (stored && stored->asString() && *stored->asString() == major) return;
    Platform::instance()->setDefaultPoweredState(1);
    Platform::instance()->setDefaultAirplaneModePowerState(0);
    platform::prefs::setValue("MajorOSVersion", platform::Value(major), domain());
    platform::prefs::synchronize(domain());
    osVersionChanged_ = true;
}

void DaemonCore::addListener(DaemonCoreListener* listener) {
    std::lock_guard<std::mutex> lock(listenerLock_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
        listeners_.push_back(listener);
}

void DaemonCore::removeListener(DaemonCoreListener* listener) {
    std::lock_guard<std::mutex> lock(listenerLock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void DaemonCore::setPowerState(uint8_t state) {
    if (powerState_.exchange(state) == state) return;
    if (powerToken_ < 0) return;
    platform::notify::setState(powerToken_, state);
    platform::notify::post(kPowerNotification);
}

void DaemonCore::postConnectionCount() {
    if (connectionToken_ < 0) return;
    int64_t total = static_cast<int64_t>(classicConnections_.load()) + leConnections_.load();
    platform::notify::setState(connectionToken_, static_cast<uint64_t>(total));
    platform::notify::post(kConnectionNotification);
}

void DaemonCore::setClassicConnectionCount(int32_t count) {
    if (classicConnections_.exchange(count) == count) return;
    postConnectionCount();
}

void DaemonCore::setLEConnectionCount(int32_t count) {
    if (leConnections_.exchange(count) == count) return;
    postConnectionCount();
}

void DaemonCore::setStreaming(std::atomic<bool>& flag, bool on, const void* device,
                              const std::string& description, const char* format, int profile) {
    if (flag.load() == on) return;
    platform::log::logDefault(coreLog(), format, description.c_str(), on ? "on" : "off");
    flag = on;
    std::vector<DaemonCoreListener*> copy;
    {
        std::lock_guard<std::mutex> lock(listenerLock_);
        copy = listeners_;
    }
    for (auto* l : copy) l->audioStreamingChanged(device, on, profile);
}

void DaemonCore::setA2DPStreaming(bool on, const void* device, const std::string& description) {
    setStreaming(a2dpStreaming_, on, device, description,
                 "Bluetooth Daemon: A2DP streaming to %{private}s: %s", 2);
}

void DaemonCore::setHFPStreaming(bool on, const void* device, const std::string& description) {
    setStreaming(hfpStreaming_, on, device, description, "Bluetooth Daemon: HFP streaming to %{private}s: %s",
                 1);
}

void DaemonCore::setPipeHighPriority(bool high) {
    pipeHighPriority_ = high;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_scanHook;
    }
    if (hook) hook();
}

bool DaemonCore::isIdleForScan() const {
    return !a2dpStreaming_ && !hfpStreaming_ && !pipeHighPriority_;
}

bool DaemonCore::isIdleForAdvertising() const {
    return !hfpStreaming_ && !pipeHighPriority_;
}

void DaemonCore::setBlacklistEnabledTime(double seconds) {
    if (seconds > 0)
        platform::prefs::setValue("BlacklistEnabledTime", platform::Value(platform::Date{seconds}), domain());
    else
        platform::prefs::removeValue("BlacklistEnabledTime", domain());
}

double DaemonCore::getBlacklistEnabledTime() {
    auto v = platform::prefs::copyValue("BlacklistEnabledTime", domain());
    if (!v || !v->isDate()) return 0;
    return v->asDate()->secondsSinceReference;
}
