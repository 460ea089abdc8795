/*
 * Answers questions about the state of the system (name, sharing, network, power, battery, screen
 * and so on) and tells listeners when that state changes. Starting a kind registers a source on
 * the root queue; for most kinds its callback runs the matching query again and passes the result
 * to a notify method only if the query returned 0. Queries return 0 for success and 1 for failure,
 * and write through output pointers that may be null. Sleep and wake messages take a separate
 * path, which times the sleep and may end in a controller reset. lock_ guards the registrations,
 * the sleep bookkeeping, the reset handler and the cached container path.
 */
#include "Server/managers/PlatformSystemMonitor.h"

#include <chrono>

#include "Server/core/WorkQueue.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"
#include "platform/audio/SystemController.h"
#include "platform/containers/ContainerManager.h"
#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/prefs/Preferences.h"

namespace ss = platform::sysstate;

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// Device-class answers of this watch: it does not prefer the master role, restarts the
// controller whenever it missed a sleep, and reads power statistics at most once a minute.
constexpr bool kPrefersMasterRole = false;
constexpr bool kRestartsControllerWhenSleepMissed = true;
constexpr double kPowerStatisticsInterval = 60;
// In seconds and compared strictly: a sleep of 180 is not examined, one of 181 is.
constexpr double kMissedSleepThreshold = 180;
// The only "State" value that counts as sharing being on; any other number reads as off.
constexpr uint32_t kSharingStateEnabled = 1023;
constexpr int kControllerResetStatus = 769;

// Device capability A: a battery-powered device; it gates the real battery reading and the
// missed-sleep check.
bool hasCapabilityA() {
    return ss::hasBattery();
}

// Queue handed to each source when it is registered, so that their callbacks are all delivered
// through the same one.
std::shared_ptr<platform::queue::Queue> root() {
    return rootQueue().queue();
}

}  // namespace

SystemMonitor* makeDefaultSystemMonitor() {
    return new PlatformSystemMonitor();
}

SystemMonitor* SystemMonitor::instance() {
    return Replaceable<SystemMonitor, makeDefaultSystemMonitor>::get();
}

// Has to name the same Replaceable specialization as instance(); a different factory argument
// would make it a different type.
void SystemMonitor::install(SystemMonitor* monitor) {
    Replaceable<SystemMonitor, makeDefaultSystemMonitor>::install(monitor);
}

PlatformSystemMonitor::PlatformSystemMonitor() {
    // -1 marks a slot without a registration. Zero would not do, because the checks below treat
    // tokens from 0 upwards as live.
    for (int& t : tokens_) t = -1;
}

PlatformSystemMonitor::~PlatformSystemMonitor() {
    std::lock_guard<std::mutex> lock(lock_);
    for (int kind = 0; kind < kMonitorKindCount; ++kind)
        if (tokens_[kind] >= 0) platform::notify::cancel(tokens_[kind]);
}

// Both the query and the registration take the name from here, so they refer to the same
// notification.
std::string PlatformSystemMonitor::microphoneNotificationName() {
    return platform::audio::SystemController::notificationName("ActivePorts");
}

// Replaces the previous handler; an empty function removes it, after which a missed sleep is
// logged but resets nothing.
void PlatformSystemMonitor::setControllerResetHandler(std::function<void(int)> handler) {
    std::lock_guard<std::mutex> lock(lock_);
    resetHandler_ = std::move(handler);
}

bool PlatformSystemMonitor::hasControllerResetHandler() {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<bool>(resetHandler_);
}

double PlatformSystemMonitor::absoluteTime() {
    using namespace std::chrono;
    // Seconds on a monotonic clock with an arbitrary starting point, so only the difference
    // between two readings has a meaning.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- Queries -------------------------------------------------------------------------

int PlatformSystemMonitor::getHostname(std::string& name) {
    // The configured computer name wins. A missing, non-string or empty value falls through to the
    // kernel's host name, and if that is empty too the call fails and leaves name untouched.
    auto stored = ss::copyConfigValue(ss::kComputerNameKey);
    if (stored && stored->isString() && !stored->asString()->empty()) {
        name = *stored->asString();
        return 0;
    }
    std::string host = ss::kernelHostName();
    if (host.empty()) return 1;
    name = host;
    return 0;
}

int PlatformSystemMonitor::getTetheringState(bool* enabled, uint8_t* current, uint8_t* max) {
    // Outputs are cleared first, so a failed call still leaves defined values behind.
    if (enabled) *enabled = false;
    if (current) *current = 0;
    if (max) *max = 0;
    auto value = ss::copyConfigValue(ss::kInternetSharingKey);
    if (!value || !value->isDictionary()) return 1;
    auto state = value->getInt("State");
    if (!state) return 1;
    // For example, State 1023 with Hosts {Current 2, Max 5} gives true, 2 and 5. State 0 with the
    // same hosts gives false but keeps the counts, and without a Hosts dictionary both counts stay
    // 0.
    if (enabled) *enabled = *state == kSharingStateEnabled;
    if (const platform::Value* hosts = value->get("Hosts"); hosts && hosts->isDictionary()) {
        if (auto c = hosts->getInt("Current"); c && current) *current = static_cast<uint8_t>(*c);
        if (auto m = hosts->getInt("Max"); m && max) *max = static_cast<uint8_t>(*m);
    }
    return 0;
}

int PlatformSystemMonitor::isWifiAssociated(bool* associated) {
    auto route = ss::readDefaultRoute();
    if (!route) return 1;
    // Reachable, and not over the cellular interface.
    if (associated) *associated = route->present && !route->cellular;
    return 0;
}

int PlatformSystemMonitor::getPowerModes(bool* airplane, bool* lowPower) {
    platform::prefs::Domain domain(ss::kRadiosDomain, platform::prefs::User::Any);
    int result = 0;
    // A missing key reads as false and is not an error. A value of another type also writes false
    // but makes the whole call return 1, so the change callback then reports neither mode. The
    // second key is read even when the first one failed.
    auto read = [&](const char* key, bool* out) {
        bool v = false;
        if (auto value = platform::prefs::copyValue(key, domain)) {
            if (value->isBool())
                v = *value->asBool();
            else
                result = 1;
        }
        if (out) *out = v;
    };
    read(ss::kAirplaneModeKey, airplane);
    read(ss::kLowPowerModeKey, lowPower);
    return result;
}

int PlatformSystemMonitor::getBatteryState(bool* charging, uint8_t* percent) {
    // Without a battery the device is reported as charging at 100 percent, so callers need no
    // separate case for it.
    if (!hasCapabilityA()) {
        if (charging) *charging = true;
        if (percent) *percent = 100;
        return 0;
    }
    auto reading = ss::readBattery();
    if (!reading) return 1;
    if (charging) *charging = reading->charging;
    if (percent) *percent = static_cast<uint8_t>(reading->percent);
    return 0;
}

int PlatformSystemMonitor::isKeybagUnlocked(bool* unlocked) {
    // No key bag on this system: protected storage is readable from boot on, unless whoever
    // stands for the key bag holds the first-unlock state at "still locked".
    auto state = ss::notificationState(ss::kKeybagFirstUnlockNotification);
    // A state that cannot be read counts as unlocked; only the one explicit locked value gives
    // false.
    if (unlocked) *unlocked = !state || *state != ss::kKeybagLockedSinceBootState;
    return 0;
}

int PlatformSystemMonitor::getPowerSource(int* source) {
    auto s = ss::readPowerSource();
    if (!s) return 1;
    if (source) *source = *s;
    return 0;
}

int PlatformSystemMonitor::isMicrophoneActive(bool* active) {
    auto state = ss::notificationState(microphoneNotificationName());
    if (!state) return 1;
    // Only the lowest bit decides: states 1 and 3 mean active, 0 and 2 inactive.
    if (active) *active = (*state & 1) != 0;
    return 0;
}

int PlatformSystemMonitor::isKaluEnabled(bool* enabled) {
    // Without a state the assistant posted there is no assistant to ask: the query fails.
    auto state = ss::notificationState(ss::kVoiceAssistantNotification);
    // Any state other than the two known values is a failure too, so the change callback stays
    // silent instead of reporting "disabled".
    if (!state || (*state != ss::kVoiceAssistantAvailable && *state != ss::kVoiceAssistantUnavailable)) return 1;
    if (enabled) *enabled = *state == ss::kVoiceAssistantAvailable;
    return 0;
}

int PlatformSystemMonitor::getSpareFlag(bool* flag) {
    if (flag) *flag = spareFlag_;
    return 0;
}

int PlatformSystemMonitor::isScreenOn(bool* on) {
    if (kPrefersMasterRole) {
        if (on) *on = true;
        return 0;
    }
    auto state = ss::notificationState(ss::kScreenBlankedNotification);
    if (!state) return 1;
    // The notification's state tells whether the screen is blanked, so zero means it is on.
    if (on) *on = *state == 0;
    return 0;
}

int PlatformSystemMonitor::getContainerPath(std::string& path) {
    std::lock_guard<std::mutex> lock(lock_);
    // Resolved once per root (a test's scratch root is a root of its own).
    std::string rootNow = platform::paths::resolve("/");
    // The root is remembered before the lookup, so a failed lookup is cached as well: path comes
    // back empty with result 0, and no new attempt is made until the root changes. Callers have to
    // test for an empty path.
    if (rootNow != containerRoot_) {
        containerRoot_ = rootNow;
        containerPath_.clear();
        platform::Error error;
        auto container = platform::containers::ContainerManager::shared().systemGroupContainer(
            kBluetoothGroupContainer, &error);
        if (container) {
            containerPath_ = container->path();
            platform::log::logDefault(coreLog(), "Using containerized path %s", containerPath_.c_str());
        } else {
            platform::log::logFault(coreLog(), "Failed to find the system container: %llu",
                                    static_cast<unsigned long long>(error.code()));
        }
    }
    path = containerPath_;
    return 0;
}

// Tells whether more than 60 seconds have passed since the recorded read. With a read at 100, a
// call at 160 gives false and one at 161 gives true. Passing update as false asks without starting
// a new interval. Takes lock_, so it must not be called with the lock held.
bool PlatformSystemMonitor::canReadPowerStatistics(bool update) {
    std::lock_guard<std::mutex> lock(lock_);
    double now = absoluteTime();
    lastPowerStatisticsCheck_ = now;
    if (now - lastPowerStatisticsRead_ > kPowerStatisticsInterval) {
        if (update) lastPowerStatisticsRead_ = now;
        return true;
    }
    // The clock went back: start the interval again from now.
    if (now < lastPowerStatisticsRead_) lastPowerStatisticsRead_ = now;
    return false;
}

// ---- Sources -------------------------------------------------------------------------

void PlatformSystemMonitor::updateConfigStore() {
    // Both configuration kinds share one session, so the full list of wanted keys is rebuilt on
    // each change. The session is created with the first key and dropped with the last. startKind
    // and stopKind call this with lock_ held, so it must not lock again.
    std::vector<std::string> keys;
    if (computerNameKey_) keys.push_back(ss::kComputerNameKey);
    if (sharingKey_) keys.push_back(ss::kInternetSharingKey);
    if (keys.empty()) {
        store_.reset();
        return;
    }
    if (!store_)
        store_ = std::make_unique<ss::ConfigStoreSession>(
            root(), [this](const std::string& key) { configChanged(key); });
    if (!store_->setNotificationKeys(keys))
        platform::log::logFault(coreLog(), "Couldn't create a dynamic store");
}

void PlatformSystemMonitor::configChanged(const std::string& key) {
    // The callback brings only the key, so the current value is fetched through the ordinary
    // query, including its fallback and validation.
    if (key == ss::kComputerNameKey) {
        std::string name;
        if (getHostname(name) == 0) notifyHostname(name);
    } else if (key == ss::kInternetSharingKey) {
        bool enabled = false;
        uint8_t current = 0, max = 0;
        if (getTetheringState(&enabled, &current, &max) == 0) notifyTethering(enabled, current, max);
    }
}

void PlatformSystemMonitor::registerNamed(int kind, const char* name, std::function<void()> callback) {
    // Starting a kind that is already registered does nothing, which keeps a second token from
    // overwriting the first. A failed registration leaves the slot at -1, so a later start tries
    // again. The caller holds lock_.
    if (tokens_[kind] >= 0) return;
    int token = -1;
    if (platform::notify::registerDispatch(name, token, root(), [callback](int) { callback(); }) ==
        platform::notify::kStatusOK)
        tokens_[kind] = token;
    else
        platform::log::logError(coreLog(), "Could not register for %{public}s", name);
}

void PlatformSystemMonitor::cancelNamed(int kind) {
    // Kinds that never registered are ignored here, which lets stopKind send all remaining kinds
    // to this method. Resetting the slot allows a restart and keeps the destructor from cancelling
    // the token again.
    if (tokens_[kind] < 0) return;
    platform::notify::cancel(tokens_[kind]);
    tokens_[kind] = -1;
}

void PlatformSystemMonitor::startKind(int kind) {
    // Held for the whole switch. The mutex is not recursive, so the helpers called from here must
    // not take it themselves.
    std::lock_guard<std::mutex> lock(lock_);
    switch (kind) {
        case kMonitorHostname:
            computerNameKey_ = true;
            updateConfigStore();
            break;
        case kMonitorTethering:
            sharingKey_ = true;
            updateConfigStore();
            break;
        case kMonitorWifi:
            reachability_ = ss::RouteWatcher::create(root(), [this] {
                bool associated = false;
                if (isWifiAssociated(&associated) == 0) notifyWifi(associated);
            });
            break;
        case kMonitorPowerModes:
            registerNamed(kind, ss::kRadiosApplyNotification, [this] {
                // Comes before the query so that getPowerModes reads the settings the notification
                // announces, not values held from earlier.
                platform::prefs::synchronize(
                    platform::prefs::Domain(ss::kRadiosDomain, platform::prefs::User::Any));
                bool airplane = false, lowPower = false;
                if (getPowerModes(&airplane, &lowPower) == 0) notifyPowerModes(airplane, lowPower);
            });
            break;
        case kMonitorPowerManagement:
            // A new registration starts with no sleep query answered, so the first one reaches the
            // listeners.
            sleepQueryAnswered_ = false;
            systemPower_ = ss::SystemPowerRegistration::create(
                root(), [this](ss::SystemPowerMessage message) { return handleSystemPower(message); });
            break;
        case kMonitorBattery:
            registerNamed(kind, ss::kBatteryPercentNotification, [this] {
                bool charging = false;
                uint8_t percent = 0;
                if (getBatteryState(&charging, &percent) == 0) notifyBattery(charging, percent);
            });
            break;
        case kMonitorKeybag:
            registerNamed(kind, ss::kKeybagFirstUnlockNotification, [this] {
                bool unlocked = false;
                // The result needs no check, because this query always returns 0 and sets the
                // flag.
                isKeybagUnlocked(&unlocked);
                notifyKeybagUnlocked(unlocked);
            });
            break;
        case kMonitorPowerSource:
            registerNamed(kind, ss::kPowerSourceNotification, [this] {
                int source = 0;
                if (getPowerSource(&source) == 0) notifyPowerSource(source);
            });
            break;
        case kMonitorMicrophone: {
            // Kept in a local variable because c_str() must stay valid until registerNamed
            // returns.
            std::string name = microphoneNotificationName();
            registerNamed(kind, name.c_str(), [this] {
                bool active = false;
                if (isMicrophoneActive(&active) == 0) notifyMicrophone(active);
            });
            break;
        }
        case kMonitorKalu:
            registerNamed(kind, ss::kVoiceAssistantNotification, [this] {
                bool enabled = false;
                if (isKaluEnabled(&enabled) == 0) notifyKalu(enabled);
            });
            break;
        case kMonitorScreen:
            registerNamed(kind, ss::kScreenBlankedNotification, [this] {
                bool on = false;
                if (isScreenOn(&on) == 0) notifyScreenState(on);
            });
            break;
        default:
            // The voice assistant and the spare slot have no source on this system.
            break;
    }
}

void PlatformSystemMonitor::stopKind(int kind) {
    std::lock_guard<std::mutex> lock(lock_);
    switch (kind) {
        case kMonitorHostname:
            computerNameKey_ = false;
            updateConfigStore();
            break;
        case kMonitorTethering:
            sharingKey_ = false;
            updateConfigStore();
            break;
        case kMonitorWifi:
            reachability_.reset();
            break;
        case kMonitorPowerManagement:
            systemPower_.reset();
            break;
        default:
            cancelNamed(kind);
            break;
    }
}

// ---- System sleep and wake -----------------------------------------------------------

bool PlatformSystemMonitor::handleSystemPower(uint32_t message) {
    switch (message) {
        case ss::kCanSystemSleep: {
            {
                std::lock_guard<std::mutex> lock(lock_);
                // Listeners are asked once per sleep cycle. After that first answer, even a
                // refusal, further queries return true at once until a will-sleep message clears
                // the flag.
                if (sleepQueryAnswered_) return true;
            }
            bool allow = notifyPowerManagement(kCanSystemSleepEvent);
            std::lock_guard<std::mutex> lock(lock_);
            sleepQueryAnswered_ = true;
            return allow;
        }
        case ss::kSystemWillSleep: {
            notifyPowerManagement(kSystemWillSleepEvent);
            std::lock_guard<std::mutex> lock(lock_);
            sleepQueryAnswered_ = false;
            // Recorded after the listeners have finished, so the time they take to prepare is not
            // counted as sleep.
            sleepStartTime_ = absoluteTime();
            return true;
        }
        case ss::kSystemHasPoweredOn: {
            notifyPowerManagement(kSystemHasPoweredOnEvent);
            double slept = 0;
            {
                std::lock_guard<std::mutex> lock(lock_);
                // Zero means no sleep start is recorded, as when a wake arrives without a
                // will-sleep message. Clearing the value below keeps a repeated wake message from
                // measuring the same sleep twice.
                if (sleepStartTime_ == 0) return true;
                slept = absoluteTime() - sleepStartTime_;
                sleepStartTime_ = 0;
            }
            if (slept > kMissedSleepThreshold) checkMissedSleep(slept);
            return true;
        }
        default:
            return true;
    }
}

// Runs after a long system sleep and resets the controller if its statistics show that it did not
// sleep meanwhile. Must be called without lock_, which is taken both by canReadPowerStatistics and
// further down. The firmware memory statistics are read even on devices without a battery.
void PlatformSystemMonitor::checkMissedSleep(double sleptSeconds) {
    Chipset* chipset = Chipset::instance();
    if (!chipset) return;
    chipset->readFwMemoryStatistics();
    if (!hasCapabilityA()) return;
    bool slept = false;
    // Starts out non-zero so that, when the statistics may not be read yet, the test below returns
    // instead of taking "no data" for a missed sleep.
    int status = 205;
    if (canReadPowerStatistics(false)) {
        uint32_t chip = chipset->chipId();
        // The chip number selects the statistics call and the counter that shows sleep: 1999 uses
        // the short form and its third value, 2000 to 3999 the detailed form and its fourth. From
        // 4000 on nothing can be concluded, so no reset follows.
        if (chip < 2000) {
            uint16_t values[4] = {};
            status = chipset->readProfilingStats(false, values);
            slept = values[2] != 0;
        } else if (chip < 4000) {
            uint32_t values[14] = {};
            status = chipset->readDetailedProfileStats(values);
            slept = values[3] != 0;
        } else {
            platform::log::logError(coreLog(),
                                    "Read power profile statistics not available for unknown chipset");
            return;
        }
    }
    // A reset needs a successful read and a sleep counter of zero; a failed read is never taken as
    // proof.
    if (status != 0 || slept || !kRestartsControllerWhenSleepMissed) return;
    platform::log::logFault(coreLog(),
                            "Detected that BT did not sleep during AP sleep of %lld seconds.  Restarting",
                            static_cast<long long>(sleptSeconds));
    // The handler is copied under the lock and called after its release, so it may itself call
    // methods that take lock_, such as setControllerResetHandler.
    std::function<void(int)> reset;
    {
        std::lock_guard<std::mutex> lock(lock_);
        reset = resetHandler_;
    }
    if (reset) reset(kControllerResetStatus);
}
