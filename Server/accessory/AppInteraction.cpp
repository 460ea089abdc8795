/*
 * Links client sessions to the app bundles they belong to, and passes requests and events between
 * them and BTAppInteraction. Calls made for a session are translated into its bundle identifier
 * through the registry, which a recursive mutex guards. Events come back the other way, by bundle,
 * and are fanned out to that bundle's sessions as tasks on the low energy queue, where AppManager
 * handles them. A session has to be registered before calls on its behalf can find a bundle.
 */
#include "Server/accessory/AppInteraction.h"

#include "Server/core/Session.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/Fatal.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* appLog() {
    return logHandle(LogCategory::Core);
}

}  // namespace

AppInteraction* AppInteraction::instance() {
    // The object is allocated once and not destroyed at exit, so late callers during shutdown
    // still find it.
    static AppInteraction* interaction = new AppInteraction();
    return interaction;
}

AppInteraction::AppInteraction() {
    BTAppInteraction::instance()->setListener(this);
}

AppInteraction::~AppInteraction() {
    // BTAppInteraction holds a plain pointer to this object, which must be cleared before the
    // object goes away.
    BTAppInteraction::instance()->setListener(nullptr);
}

// Searches the sets of all bundles for the session and returns an empty string if it is in none.
// The bundle is returned as a copy, so it stays usable after the lock is released.
std::string AppInteraction::bundleOf(Session* session) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    for (const auto& [bundle, sessions] : registry_)
        if (sessions.count(session)) return bundle;
    return {};
}

void AppInteraction::registerApplication(Session* session, const std::string& bundle, int pid) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // BTAppInteraction is told on each registration, with the pid given this time, but is told of
    // the unregistration only when the last session leaves.
    BTAppInteraction::instance()->registerApplication(bundle, pid);
    registry_[bundle].insert(session);
}

// With two sessions under one bundle, the first call merely removes its session; the second ends
// the app's registration. An unknown bundle is ignored.
void AppInteraction::unregisterApplication(Session* session, const std::string& bundle) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    auto it = registry_.find(bundle);
    if (it == registry_.end()) return;
    it->second.erase(session);
    if (!it->second.empty()) return;
    // The app's last session is gone: an alert offering to open it has nothing left to open.
    BTAppInteraction::instance()->cancelAppLaunchAlert(bundle);
    registry_.erase(it);
    BTAppInteraction::instance()->unregisterApplication(bundle);
}

void AppInteraction::updateApplicationState(int pid) {
    BTAppInteraction::instance()->updateApplicationState(pid);
}

int AppInteraction::applicationStateForProcess(Session* session) {
    // An unregistered session answers unknown (BTAppInteraction logs it).
    return BTAppInteraction::instance()->applicationStateForProcess(bundleOf(session));
}

void AppInteraction::takeAssertionForProcess(Session* session, int seconds) {
    // Zero and negative durations become 0; cast directly, -1 would turn into 4294967295 seconds.
    BTAppInteraction::instance()->takeAssertionForProcess(bundleOf(session),
                                                          seconds > 0 ? static_cast<uint32_t>(seconds) : 0);
}

void AppInteraction::launchApplication(const std::string& bundle) {
    BTAppInteraction::instance()->launchApplication(bundle, {}, {});
}

void AppInteraction::launchApplicationForRestoration(const std::string& bundle,
                                                     const std::vector<std::string>& centrals,
                                                     const std::vector<std::string>& peripherals) {
    BTAppInteraction::instance()->launchApplication(bundle, centrals, peripherals);
}

void AppInteraction::setCentralBackgroundingSupported(Session* session) {
    BTAppInteraction::instance()->setCentralBackgroundingSupported(bundleOf(session));
}

void AppInteraction::setPeripheralBackgroundingSupported(Session* session) {
    BTAppInteraction::instance()->setPeripheralBackgroundingSupported(bundleOf(session));
}

bool AppInteraction::isBackgroundingSupported(Session* session, bool central) {
    return BTAppInteraction::instance()->isBackgroundingSupported(bundleOf(session), central);
}

void AppInteraction::showPowerAlert(Session* session) {
    // The flag is true when a session asks and false when showPowerAlertForBundle is called with a
    // bundle.
    BTAppInteraction::instance()->showPowerAlert(bundleOf(session), true);
}

void AppInteraction::showPowerAlertForBundle(const std::string& bundle) {
    BTAppInteraction::instance()->showPowerAlert(bundle, false);
}

void AppInteraction::showAppLaunchAlert(Session* session, const LeDeviceId& device, int type) {
    BTAppInteraction::instance()->showAppLaunchAlert(bundleOf(session), device, type);
}

void AppInteraction::cancelAppLaunchAlert(Session* session) {
    BTAppInteraction::instance()->cancelAppLaunchAlert(bundleOf(session));
}

void AppInteraction::showPairingAlert(Session*, const LeDeviceId* device, int type, uint32_t passkey) {
    // No device means a request for the next waiting alert; type and passkey are then ignored.
    if (!device) return showNextPairingAlert();
    BTAppInteraction::instance()->showPairingAlert(*device, type, passkey);
}

void AppInteraction::showNextPairingAlert() {
    // A default device id with zero type and passkey is how the next alert is asked for.
    BTAppInteraction::instance()->showPairingAlert(LeDeviceId{}, 0, 0);
}

void AppInteraction::cancelPairingAlert(const LeDeviceId& device) {
    BTAppInteraction::instance()->cancelPairingAlert(device);
}

void AppInteraction::tapToFixlog(int type, const std::string& reason, const std::string& componentId,
                                 const std::string& componentName, const std::string& componentVersion) {
    BTAppInteraction::instance()->btControllerTapToFixlog(type, reason, componentId, componentName,
                                                          componentVersion);
}

template <typename Call>
void AppInteraction::forEachSession(const std::string& bundleIdentifier, Call call) {
    // The lock is held while the tasks are queued, not while they run. Each task carries its own
    // copy of the call and the session pointer, so the registry may change in between.
    std::lock_guard<std::recursive_mutex> lock(m_);
    auto it = registry_.find(bundleIdentifier);
    if (it == registry_.end()) return;
    // The session may be gone when the task runs: the application manager only looks it up.
    for (Session* session : it->second) lowEnergyQueue().async([session, call] { call(session); });
}

void AppInteraction::applicationStateChanged(const std::string& bundleIdentifier, int state) {
    forEachSession(bundleIdentifier,
                   [state](Session* session) { AppManager::instance()->appStateChanged(session, state); });
}

void AppInteraction::applicationLaunched(const std::string&) {}

// The sessions stay in the registry after this; unregisterApplication is what removes them.
void AppInteraction::applicationTerminated(const std::string& bundleIdentifier, int reason) {
    forEachSession(bundleIdentifier, [reason](Session* session) {
        AppManager::instance()->applicationTerminated(session, reason);
    });
}

void AppInteraction::pairingRequestPending(const std::array<uint8_t, 16>& device) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // The application manager shows it when a session still claims the device, else cancels it.
    lowEnergyQueue().async([device] { AppManager::instance()->dispatchQueuedPairingRequest(device); });
}

void AppInteraction::statedump() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    platform::log::logDefault(appLog(), "statedump: ---------- Application Interaction Manager ----------");
    platform::log::logDefault(appLog(), "statedump: Registered sessions by process:");
    for (const auto& [bundle, sessions] : registry_) {
        platform::log::logDefault(
            appLog(), "statedump:    %{public}s (%u)", bundle.c_str(),
            static_cast<unsigned>(BTAppInteraction::instance()->pidForIdentifier(bundle)));
        // Unlike the queued tasks, this uses the session pointers directly, so a session must be
        // unregistered before it is destroyed.
        for (Session* s : sessions)
            platform::log::logDefault(appLog(), "statedump:       \"%{public}s\"", s->getName().c_str());
    }
    BTAppInteraction::instance()->printDebug();
}

// Empties this registry alone: BTAppInteraction is not told, and no alerts are cancelled.
void AppInteraction::resetForTesting() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    registry_.clear();
}

void installAppInteractionComponent() {
    installAppInteraction(AppInteraction::instance());
    setStatedumpFunction(StatedumpSlot::AppInteraction, [] { AppInteraction::instance()->statedump(); });
    // The stack asks on its own thread with its lock held, and the prompt waits for the user:
    // it is shown from a queue of its own, one prompt at a time.
    static const auto prompts = platform::queue::Queue::createSerial("com.zelko.Harbolt.TapToFixlog");
    // The handler just queues the prompt and returns. The strings are copied into the task, as the
    // references are valid only during the call.
    DebugSettings::setTapToFixlogHandler([](int type, const std::string& reason, const std::string& id,
                                            const std::string& name, const std::string& version) {
        prompts->async([=] { AppInteraction::instance()->tapToFixlog(type, reason, id, name, version); });
    });
}
