/*
 * Tracks registered clients by bundle identifier and turns process-state reports and uninstall
 * notifications into listener calls. Registration comes first: launches, assertions and background
 * flags look up the client's entry and do nothing without it. An app's entry holds a monitor whose
 * reports reach stateChanged, which compares them with the stored pid to tell an end, a launch or
 * a plain state change, and notify passes the result to the listener on the root queue. Timed
 * assertions live in a second map, counted down by one shared tick and taken again by stateChanged
 * when their app comes back. Callbacks that can arrive late carry the generation_ they were made
 * under and drop themselves after a reset.
 */
#include "Server/accessory/BTAppInteraction.h"

#include <algorithm>
#include <cstring>

#include "Server/core/WorkQueue.h"
#include "Server/platform/LogCategories.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/apps/Apps.h"
#include "platform/notify/Notify.h"
#include "platform/plist/PropertyList.h"
#include "platform/procassert/ProcessAssertion.h"
#include "platform/procstate/ProcessStateMonitor.h"

namespace {

platform::log::Log* appLog() {
    return logHandle(LogCategory::Core);
}

// What the process-assertion service keeps for the daemon's assertions.
constexpr uint32_t kAssertionFlags = 1;
constexpr uint32_t kAssertionReason = 5;
// The ceiling when a running assertion is renewed: with 6 seconds left, a renewal by 7 gives 10,
// not 13.
constexpr uint32_t kAssertionCapSeconds = 10;
// What one tick takes off each assertion, whatever the real delay was. It agrees with the 5000 ms
// default of tickMs_, so changing one means changing the other; a test's shorter tick still takes
// off 5.
constexpr uint32_t kTickSeconds = 5;
// Attempts are numbered from 0, so launches are tried as 0, 1 and 2, and attempt 3 only logs that
// the limit is reached.
constexpr int kLaunchAttempts = 3;
// Posted by the installation daemon once an uninstall has removed the apps' records.
constexpr const char* kDeletionCompleteNotification = "com.zelko.mobile.application_deletion_complete";

// The process-state service's states as application state codes.
int translateApplicationState(platform::procstate::State state) {
    // Running and foreground share one code, so this mapping does not yield
    // kStateBackgroundRunning. A state outside the listed ones becomes kStateUnknown, not an
    // error.
    switch (state) {
        case platform::procstate::kStateNotRunning:
            return BTAppInteraction::kStateTerminated;
        case platform::procstate::kStateSuspended:
            return BTAppInteraction::kStateSuspended;
        case platform::procstate::kStateRunning:
        case platform::procstate::kStateForeground:
            return BTAppInteraction::kStateForegroundRunning;
        default:
            return BTAppInteraction::kStateUnknown;
    }
}

// Gives "(a, b)" for two entries and "()" for none; the separator goes before each entry but the
// first.
std::string listText(const std::vector<std::string>& list) {
    std::string text = "(";
    for (size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
    return text + ")";
}

}  // namespace

BTAppInteraction* BTAppInteraction::instance() {
    // Allocated and never deleted, so queued blocks and callbacks that hold this pointer stay
    // valid until the process exits. The static initialization runs once even when several threads
    // come here first.
    static BTAppInteraction* interaction = new BTAppInteraction();
    return interaction;
}

BTAppInteraction::BTAppInteraction()
    : queue_(platform::queue::Queue::createSerial("com.zelko.Harbolt.AppFramework")) {
    watchUninstalls();
}

// Can be called repeatedly: an earlier registration is cancelled first, so one notification does
// not run deletionPosted twice. The token is -1 while nothing is registered, and it goes back to
// -1 before registering so that a cancelled token is not cancelled again if no new one is written.
void BTAppInteraction::watchUninstalls() {
    if (deletionToken_ >= 0) platform::notify::cancel(deletionToken_);
    deletionToken_ = -1;
    platform::notify::registerDispatch(kDeletionCompleteNotification, deletionToken_, queue_,
                                       [this](int) { deletionPosted(); });
}

BTAppInteraction::~BTAppInteraction() {
    if (deletionToken_ >= 0) platform::notify::cancel(deletionToken_);
    resetForTesting();
}

const char* BTAppInteraction::stateName(int state) {
    switch (state) {
        case kStateTerminated:
            return "terminated";
        case kStateSuspended:
            return "suspended";
        case kStateBackgroundRunning:
            return "background-running";
        case kStateForegroundRunning:
            return "foreground-running";
        case kStateDaemon:
            return "daemon";
        default:
            return "unknown";
    }
}

// The caller blocks until the block has run, which is why blocks given to it may capture locals by
// reference and write results there, while those posted with async copy their arguments. Code
// already running on queue_ uses the fields directly and does not come through here.
void BTAppInteraction::sync(const std::function<void()>& block) {
    queue_->sync(block);
}

// The pointer is not owned, and null stops further calls. Calls already posted keep the pointer
// they were posted with, so a listener has to outlive them.
void BTAppInteraction::setListener(AppInteractionListener* listener) {
    sync([&] { listener_ = listener; });
}

// Called on queue_, since it reads listener_ without any other protection. With no listener set
// the event is dropped, not kept for a later one.
void BTAppInteraction::notify(std::function<void(AppInteractionListener*)> call) {
    // Never from this queue: the listener may wait on it.
    if (AppInteractionListener* l = listener_) rootQueue().async([l, call] { call(l); });
}

void BTAppInteraction::registerApplication(const std::string& bundleIdentifier, pid_t pid) {
    queue_->async([this, bundleIdentifier, pid] {
        // A second registration of the same bundle changes nothing: the first pid and monitor stay
        // until unregisterApplication.
        if (applications_.count(bundleIdentifier)) return;
        AppInfo& info = applications_[bundleIdentifier];
        info.pid = pid;
        // An app is what the app registry knows; any other client (a daemon, a tool) is not.
        info.isApp = platform::apps::applicationRecord(bundleIdentifier).has_value();
        // A client that is not an app keeps its entry, so applicationStateForProcess can answer
        // kStateDaemon, but it gets no monitor and no background modes.
        if (!info.isApp) return;
        readBackgroundModes(bundleIdentifier, info);
        // The monitor is given queue_ because its handler reads generation_ and goes on to change
        // applications_, which belong to that queue.
        info.monitor =
            platform::procstate::Monitor::create(bundleIdentifier, platform::procstate::kAllStates, queue_);
        uint64_t generation = generation_;
        info.monitor->setHandler(
            [this, generation, bundleIdentifier](const auto&, const platform::procstate::Info& i) {
                if (generation == generation_) stateChanged(bundleIdentifier, i);
            });
    });
}

// Only ever sets flags, so a mode found here and one set through setBackgroundingSupported add up.
// Without a valid record the entry is left as it was.
void BTAppInteraction::readBackgroundModes(const std::string& bundleIdentifier, AppInfo& info) {
    // The background modes are what the installed bundle declares, not what the app says.
    auto record = platform::appregistry::applicationRecord(bundleIdentifier);
    if (!record || !record->isValid()) return;
    // Set before the property list is read: an app with an unreadable list or no declared modes
    // must still be noticed when it is uninstalled.
    info.installed = true;
    auto plist = platform::plist::readFile(record->bundlePath() + "/Info.plist");
    const platform::Value::Array* modes = plist ? plist->getArray("YKBackgroundModes") : nullptr;
    if (!modes) return;
    for (const auto& mode : *modes) {
        const std::string* text = mode.asString();
        // An entry that is not a string is skipped, and the modes after it still count.
        if (!text) continue;
        if (*text == "bluetooth-central") info.supportsBackgroundedCentrals = true;
        if (*text == "bluetooth-peripheral") info.supportsBackgroundedPeripherals = true;
    }
}

void BTAppInteraction::deletionPosted() {
    // The notification names no app: a registered app whose record has gone, or whose bundle
    // the record names has gone, was uninstalled. It stays registered until its sessions go.
    for (auto& [bundle, app] : applications_) {
        if (!app.installed) continue;
        auto record = platform::appregistry::applicationRecord(bundle);
        if (record && record->isValid()) continue;
        // Cleared so that the next deletion notification, perhaps for another app, does not report
        // this one a second time.
        app.installed = false;
        platform::log::logDefault(appLog(), "%s - Application %s has been uninstalled!", "applicationsDidUninstall",
                                  bundle.c_str());
        // The listener call runs later on another queue, when the map entry may be gone, so it
        // needs its own copy. A structured binding also cannot be captured directly before C++20.
        std::string b = bundle;
        notify([b](AppInteractionListener* l) { l->applicationTerminated(b, 2); });
    }
}

void BTAppInteraction::unregisterApplication(const std::string& bundleIdentifier) {
    queue_->async([this, bundleIdentifier] {
        auto it = applications_.find(bundleIdentifier);
        if (it == applications_.end()) return;
        // Only apps can have a monitor or an assertion, since takeAssertionForProcess refuses
        // other clients; for those, dropping the entry is enough.
        if (it->second.isApp) {
            if (it->second.monitor) {
                // A process that ends closes its sessions before the process watch hears of
                // its exit, so the last session's end can come first: the app's end is told
                // before the watch stops, not lost with it.
                if (it->second.pid != 0) {
                    platform::procstate::Info now = it->second.monitor->currentInfo();
                    // A pid of 0 means the end was already told, so the check above prevents a
                    // second report. The iterator stays valid through this call, because
                    // stateChanged does not erase from applications_ and the listener runs later
                    // on another queue.
                    if (now.state == platform::procstate::kStateNotRunning) stateChanged(bundleIdentifier, now);
                }
                it->second.monitor->invalidate();
            }
            auto a = assertions_.find(bundleIdentifier);
            if (a != assertions_.end()) {
                platform::log::logDefault(
                    appLog(),
                    "Removing outstanding process assertion for unregistered application \"%{public}s\"",
                    bundleIdentifier.c_str());
                if (a->second.assertion) a->second.assertion->invalidate();
                // Erasing the entry leaves a pending tick in place; when it fires it finds one
                // assertion fewer, or none, and then the chain stops.
                assertions_.erase(a);
            }
        }
        applications_.erase(it);
    });
}

// Returns 0 both for an unregistered bundle and for an app whose process has ended.
pid_t BTAppInteraction::pidForIdentifier(const std::string& bundleIdentifier) {
    pid_t pid = 0;
    sync([&] {
        auto it = applications_.find(bundleIdentifier);
        if (it != applications_.end()) pid = it->second.pid;
    });
    return pid;
}

// Asks the app's monitor for its present state and feeds the answer through stateChanged, as if
// the monitor had reported it. A pid whose bundle is not registered, or has no monitor, is
// ignored.
void BTAppInteraction::updateApplicationState(pid_t pid) {
    queue_->async([this, pid] {
        std::string bundle = platform::apps::bundleIdentifierForProcess(pid);
        auto it = applications_.find(bundle);
        if (it == applications_.end() || !it->second.monitor) return;
        uint64_t generation = generation_;
        it->second.monitor->requestCurrentInfo(
            [this, generation, bundle](const auto&, const platform::procstate::Info& i) {
                if (generation == generation_) stateChanged(bundle, i);
            });
    });
}

void BTAppInteraction::stateChanged(const std::string& bundleIdentifier,
                                    const platform::procstate::Info& info) {
    auto it = applications_.find(bundleIdentifier);
    // A report can arrive after the app was unregistered, for instance the answer to a request
    // made just before; it is dropped here.
    if (it == applications_.end()) return;
    AppInfo& app = it->second;
    int code = translateApplicationState(info.state);
    if (info.state == platform::procstate::kStateNotRunning) {
        // The process-state service does not tell a kill by the user from other ends.
        platform::log::logDefault(appLog(), "Application \"%{public}s\" has been %{public}s",
                                  bundleIdentifier.c_str(), "terminated");
        // Zero marks the app as having no process, which makes the next report of any other state
        // count as a launch. For example, pid 120 ends and 0 is stored; a running report with pid
        // 131 then stores 131 and tells applicationLaunched.
        app.pid = 0;
        notify(
            [bundleIdentifier](AppInteractionListener* l) { l->applicationTerminated(bundleIdentifier, 0); });
        return;
    }
    // A known pid means the process was already running, so only its state changed. A launch,
    // below, is told as applicationLaunched alone, without a state change beside it.
    if (app.pid != 0) {
        platform::log::logDefault(appLog(), "State of application \"%{public}s\" is now \"%{public}s\"",
                                  bundleIdentifier.c_str(), stateName(code));
        notify([bundleIdentifier, code](AppInteractionListener* l) {
            l->applicationStateChanged(bundleIdentifier, code);
        });
        return;
    }
    app.pid = info.pid;
    platform::log::logDefault(appLog(),
                              "Application \"%{public}s\" is now at pid %d, with state \"%{public}s\"",
                              bundleIdentifier.c_str(), static_cast<int>(info.pid), stateName(code));
    notify([bundleIdentifier](AppInteractionListener* l) { l->applicationLaunched(bundleIdentifier); });
    // An assertion taken while the app was not running held nothing: take it again for the new
    // process, with the time it had left.
    auto a = assertions_.find(bundleIdentifier);
    if (a != assertions_.end() && !(a->second.assertion && a->second.assertion->isValid())) {
        if (a->second.assertion) a->second.assertion->invalidate();
        // Only the assertion is replaced and secondsLeft is untouched, so a relaunch does not
        // lengthen the time. A late invalidation report for the old assertion does no harm, as
        // assertionInvalidated compares pointers.
        a->second.assertion = acquireAssertion(bundleIdentifier, "(State Changed) ");
    }
}

// An unregistered bundle is logged as an error, while a registered client that is not an app is
// passed over silently. Registration is checked here once and not again for the retries.
void BTAppInteraction::launchApplication(const std::string& bundleIdentifier,
                                         const std::vector<std::string>& centrals,
                                         const std::vector<std::string>& peripherals) {
    queue_->async([this, bundleIdentifier, centrals, peripherals] {
        auto it = applications_.find(bundleIdentifier);
        if (it == applications_.end()) {
            platform::log::logError(appLog(), "Application \"%{public}s\" wasn't registered!",
                                    bundleIdentifier.c_str());
            return;
        }
        if (!it->second.isApp) return;
        // The platform starts an app without arguments: the restore identifiers are logged
        // with the request, and the app checks in with its own.
        std::string payload;
        if (!centrals.empty())
            payload += " YKApplicationLaunchOptionsBluetoothCentralsKey = " + listText(centrals) + ";";
        if (!peripherals.empty())
            payload += " YKApplicationLaunchOptionsBluetoothPeripheralsKey = " + listText(peripherals) + ";";
        openBundle(bundleIdentifier, "{ activateSuspended = 1; payload = {" + payload + " }; }", 0);
    });
}

void BTAppInteraction::openBundle(const std::string& bundleIdentifier, const std::string& options,
                                  int attempt) {
    platform::log::logDefault(appLog(), "Attempting To Launch Bundle: %s Options: %s Attempt: %d",
                              bundleIdentifier.c_str(), options.c_str(), attempt);
    // Taken before the launch request, so the pause is measured from the start of an attempt, not
    // from its failure. With 3000 ms, a failure reported after 1000 ms waits 2000 more, and one
    // reported after 4000 ms retries at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(launchRetryMs_);
    if (attempt >= kLaunchAttempts) {
        platform::log::logError(appLog(), "Cancelling Launch Attempt, Retry Limit Reached");
        return;
    }
    uint64_t generation = generation_;
    platform::apps::launchApplication(
        bundleIdentifier, queue_,
        [this, generation, bundleIdentifier, options, attempt, deadline](int error, pid_t) {
            // Success ends the chain. So does a reset since the request, as the app it was for has
            // been forgotten.
            if (error == 0 || generation != generation_) return;
            platform::log::logError(appLog(), "Failed To Launch Application %s Error %s",
                                    bundleIdentifier.c_str(), std::strerror(error));
            auto wait =
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
            queue_->after(std::chrono::duration_cast<platform::queue::Duration>(wait),
                          [this, generation, bundleIdentifier, options, attempt] {
                              if (generation == generation_)
                                  openBundle(bundleIdentifier, options, attempt + 1);
                          });
        });
}

void BTAppInteraction::setBackgroundingSupported(const std::string& bundleIdentifier, bool central) {
    sync([&] {
        auto it = applications_.find(bundleIdentifier);
        if (it == applications_.end()) {
            platform::log::logError(appLog(), "Application \"%{public}s\" wasn't registered!",
                                    bundleIdentifier.c_str());
            return;
        }
        // The client is treated as an app from here on, even if the app registry did not know it
        // at registration. Such an entry has no monitor, which is why other methods test the
        // monitor before using it.
        it->second.isApp = true;
        (central ? it->second.supportsBackgroundedCentrals : it->second.supportsBackgroundedPeripherals) =
            true;
    });
}

void BTAppInteraction::setCentralBackgroundingSupported(const std::string& bundleIdentifier) {
    setBackgroundingSupported(bundleIdentifier, true);
}

void BTAppInteraction::setPeripheralBackgroundingSupported(const std::string& bundleIdentifier) {
    setBackgroundingSupported(bundleIdentifier, false);
}

// Asks for the process now and does not use the last monitor report. Only the existence of a
// process is tested, so an app gets kStateForegroundRunning or kStateTerminated, and suspension is
// not told apart. An unregistered bundle gives kStateUnknown.
int BTAppInteraction::applicationStateForProcess(const std::string& bundleIdentifier) {
    int state = kStateUnknown;
    sync([&] {
        auto it = applications_.find(bundleIdentifier);
        if (it == applications_.end()) {
            platform::log::logError(appLog(), "Application \"%{public}s\" wasn't registered!",
                                    bundleIdentifier.c_str());
            return;
        }
        if (!it->second.isApp) {
            state = kStateDaemon;
            return;
        }
        pid_t pid = platform::apps::processIDForApplication(bundleIdentifier);
        state = pid > 0 ? kStateForegroundRunning : kStateTerminated;
    });
    return state;
}

// False for an unregistered bundle and for a client that is not an app, as well as for an app
// without the mode.
bool BTAppInteraction::isBackgroundingSupported(const std::string& bundleIdentifier, bool central) {
    bool supported = false;
    sync([&] {
        auto it = applications_.find(bundleIdentifier);
        if (it == applications_.end() || !it->second.isApp) return;
        supported =
            central ? it->second.supportsBackgroundedCentrals : it->second.supportsBackgroundedPeripherals;
    });
    return supported;
}

// Runs on queue_. It returns without waiting for the acquisition, so a non-null result may still
// fail later; null means no assertion could be created. The callers store either result.
std::shared_ptr<platform::procassert::Assertion> BTAppInteraction::acquireAssertion(
    const std::string& bundleIdentifier, const char* logPrefix) {
    auto assertion = platform::procassert::Assertion::createForBundleIdentifier(
        bundleIdentifier, bundleIdentifier, kAssertionFlags, kAssertionReason);
    if (!assertion) {
        platform::log::logError(appLog(),
                                "%sUnable to acquire process assertion for application \"%{public}s\"",
                                logPrefix, bundleIdentifier.c_str());
        return nullptr;
    }
    // The answer may come after this method has returned, so the callback keeps a copy of the
    // text, not the bare pointer.
    std::string prefix = logPrefix;
    {
        std::lock_guard<std::mutex> lock(acquiringLock_);
        // Counted before the request, because the answer may come on another thread at once;
        // counting afterwards would let a reset see 0 while an answer is still due.
        ++acquiring_;
    }
    assertion->acquire([this, bundleIdentifier, prefix](bool acquired) {
        if (acquired)
            platform::log::logDebug(appLog(), "%sAcquired process assertion for application \"%{public}s\"",
                                    prefix.c_str(), bundleIdentifier.c_str());
        else
            platform::log::logError(appLog(),
                                    "%sUnable to acquire process assertion for application \"%{public}s\"",
                                    prefix.c_str(), bundleIdentifier.c_str());
        std::lock_guard<std::mutex> lock(acquiringLock_);
        --acquiring_;
        // Notified with the lock still held: a waiting reset cannot return, and its object cannot
        // go away, until this callback has finished with the members.
        acquiringDone_.notify_all();
    });
    // Weak, because the handler belongs to the assertion itself and a strong pointer in it could
    // keep the assertion alive for good.
    std::weak_ptr<platform::procassert::Assertion> weak = assertion;
    uint64_t generation = generation_;
    assertion->setInvalidationHandler([this, generation, bundleIdentifier, weak] {
        // Moves to queue_ before touching generation_ or assertions_, whatever thread the
        // invalidation comes from.
        queue_->async([this, generation, bundleIdentifier, weak] {
            if (generation != generation_) return;
            if (auto a = weak.lock()) assertionInvalidated(bundleIdentifier, a);
        });
    });
    return assertion;
}

void BTAppInteraction::takeAssertionForProcess(const std::string& bundleIdentifier, uint32_t seconds) {
    queue_->async([this, bundleIdentifier, seconds] {
        auto app = applications_.find(bundleIdentifier);
        if (app == applications_.end() || !app->second.isApp) {
            platform::log::logError(
                appLog(), "Attempting to take process assertion for untracked process \"%{public}s\"",
                bundleIdentifier.c_str());
            return;
        }
        auto it = assertions_.find(bundleIdentifier);
        if (it != assertions_.end()) {
            platform::log::logDebug(appLog(),
                                    "Adding %lu seconds to process assertion for application \"%{public}s\"",
                                    static_cast<unsigned long>(seconds), bundleIdentifier.c_str());
            // A renewal adds time to the assertion already held and does not acquire another. With
            // 3 seconds left, adding 4 gives 7; with 8 left, it gives 10.
            it->second.secondsLeft = std::min(it->second.secondsLeft + seconds, kAssertionCapSeconds);
            return;
        }
        // Kept even when it could not be acquired, so that a renewal extends it.
        ProcessAssertion entry;
        entry.assertion = acquireAssertion(bundleIdentifier, "");
        entry.secondsLeft = seconds;
        assertions_[bundleIdentifier] = entry;
        // The first entry starts the countdown and later ones join the tick already pending, so
        // their first tick can come sooner than a full interval.
        if (assertions_.size() == 1) scheduleTick();
    });
}

void BTAppInteraction::assertionInvalidated(
    const std::string& bundleIdentifier, const std::shared_ptr<platform::procassert::Assertion>& assertion) {
    auto it = assertions_.find(bundleIdentifier);
    // The entry may already hold a newer assertion, taken after a relaunch or a new request.
    // Comparing the pointers keeps a late report about the old one from removing it.
    if (it == assertions_.end() || it->second.assertion != assertion) return;
    platform::log::logDebug(appLog(), "Removing invalidated process assertion for application \"%{public}s\"",
                            bundleIdentifier.c_str());
    assertions_.erase(it);
}

void BTAppInteraction::scheduleTick() {
    // One chain only: a tick still pending (its assertions gone meanwhile) serves new ones, or
    // a second chain would count them down twice as fast.
    if (tickScheduled_) return;
    tickScheduled_ = true;
    // With a tick of 0 nothing is timed: the tick is only counted, and runTicksForTesting runs it.
    if (tickMs_ == 0) {
        ++heldTicks_;
        return;
    }
    uint64_t generation = generation_;
    rootQueue().asyncAfter(tickMs_, [this, generation] {
        queue_->async([this, generation] {
            if (generation == generation_) assertionTimerFired();
        });
    });
}

int BTAppInteraction::runTicksForTesting() {
    int ran = 0;
    sync([&] {
        ran = heldTicks_;
        // Counts down a copy, because assertionTimerFired may hold a new tick while assertions
        // remain. Looping on heldTicks_ itself would run those too, until every assertion had
        // expired.
        for (int due = heldTicks_; due > 0; --due) {
            --heldTicks_;
            assertionTimerFired();
        }
    });
    return ran;
}

void BTAppInteraction::assertionTimerFired() {
    // Cleared first, or the scheduleTick call at the end would take this tick for one still
    // pending and the countdown would stop.
    tickScheduled_ = false;
    for (auto it = assertions_.begin(); it != assertions_.end();) {
        // Subtracting at most what is left keeps the unsigned count from wrapping below zero. An
        // assertion taken for 7 seconds goes to 2 on the first tick and to 0 on the second, where
        // it is released.
        it->second.secondsLeft -= std::min(it->second.secondsLeft, kTickSeconds);
        if (it->second.secondsLeft == 0) {
            platform::log::logDebug(appLog(),
                                    "Removing expired process assertion for application \"%{public}s\"",
                                    it->first.c_str());
            if (it->second.assertion) it->second.assertion->invalidate();
            it = assertions_.erase(it);
        } else {
            ++it;
        }
    }
    // The chain ends with the last assertion; takeAssertionForProcess starts it again.
    if (!assertions_.empty()) scheduleTick();
}

int BTAppInteraction::assertionSecondsLeft(const std::string& bundleIdentifier) {
    int left = -1;
    sync([&] {
        auto it = assertions_.find(bundleIdentifier);
        if (it != assertions_.end()) left = static_cast<int>(it->second.secondsLeft);
    });
    return left;
}

void BTAppInteraction::printDebug() {
    sync([&] {
        platform::log::logDefault(appLog(), "statedump: Active process assertions:");
        for (const auto& [bundle, a] : assertions_)
            platform::log::logDefault(appLog(), "statedump: %{public}s",
                                      ("   " + bundle + " - " + std::to_string(a.secondsLeft) + "s").c_str());
    });
}

// Applies to ticks and attempts scheduled from now on; a tick already timed keeps its old delay.
// resetForTesting restores the defaults.
void BTAppInteraction::setTimingForTesting(uint64_t tickMs, uint64_t launchRetryMs) {
    sync([&] {
        tickMs_ = tickMs;
        launchRetryMs_ = launchRetryMs;
    });
}

void BTAppInteraction::resetForTesting() {
    sync([&] {
        // Raised before anything is cleared, so that ticks, retries and reports queued earlier
        // find another number and do not act on entries registered after the reset.
        generation_++;
        for (auto& [bundle, app] : applications_)
            if (app.monitor) app.monitor->invalidate();
        for (auto& [bundle, a] : assertions_)
            if (a.assertion) a.assertion->invalidate();
        applications_.clear();
        assertions_.clear();
        for (auto* list : {&launches_, &pairings_})
            for (auto& n : *list) withdraw(n);
        launches_.clear();
        pairings_.clear();
        if (power_) withdraw(*power_);
        power_.reset();
        tickScheduled_ = false;
        heldTicks_ = 0;
        // Watched again where notifications go now (tests change the root).
        watchUninstalls();
        tickMs_ = 5000;
        launchRetryMs_ = 3000;
    });
    // Waits outside the queue block, so queue_ stays free while the acquisition answers come in.
    // Their callbacks use this object's lock and counter, so the reset does not return before the
    // last of them is done.
    std::unique_lock<std::mutex> lock(acquiringLock_);
    acquiringDone_.wait(lock, [this] { return acquiring_ == 0; });
}
