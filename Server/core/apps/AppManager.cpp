/*
 * Keeps the registry of Low Energy app sessions, keyed by Session pointer, and turns client
 * requests and link, power and app-state events into changes to those records and calls to the LE
 * services. registerSession creates a central or peripheral record, or hands a zombie record back
 * to its returning app; unregisterSession tears a record down or leaves it behind as a zombie. A
 * connection result for a zombie relaunches its app, and a timer later reaps what stayed
 * unclaimed. A self-rearming watchdog drops links that nothing wants. Delayed blocks carry
 * generation_, so those armed before a reset do nothing.
 */
#include "Server/core/apps/AppManager.h"

#include <algorithm>
#include <ctime>

#include "Server/core/DaemonCore.h"
#include "Server/core/MetricEvent.h"
#include "Server/core/Session.h"
#include "Server/core/SessionManager.h"
#include "Server/core/Signpost.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/StateRestoration.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

constexpr const char* kBackgroundCentralEntitlement = "com.zelko.developer.bluetooth-central-background";
constexpr uint16_t kDefaultGracePeriod = 8;

// The milliseconds output is the part within the second, 0 to 999, not a total: a clock reading of
// 12 s and 345678901 ns gives 12 and 345.
void nowSecondsAndMilliseconds(int64_t& seconds, int64_t& milliseconds) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    seconds = ts.tv_sec;
    milliseconds = ts.tv_nsec / 1000000;
}

// Yields the default when the setting is absent or out of range, so callers get a usable number of
// seconds from 8 to 65535 in either case. An override can lengthen the period but not shorten it:
// 7 is refused, 30 is taken.
uint16_t gracePeriodSetting() {
    int32_t value = 0;
    if (!DebugSettings::instance()->getInt("LE", "ConnectionGracePeriod", value)) return kDefaultGracePeriod;
    // The upper bound has to be tested while the value is still 32 bits wide; the cast below would
    // silently turn 65536 into 0.
    if (value < kDefaultGracePeriod || value > 0xFFFF) {
        platform::log::logFault(
            coreLog(),
            "Ignoring invalid override value (%d) for connection grace period - must be greater "
            "than 5s",
            static_cast<int>(value));
        return kDefaultGracePeriod;
    }
    platform::log::logDefault(coreLog(), "Using override value (%d) for connection grace period",
                              static_cast<int>(value));
    return static_cast<uint16_t>(value);
}

// The file is read this long after the first unlock, so that the daemon's own start-up work
// comes first. The debug setting (milliseconds) lets a test's daemon read it at once.
uint64_t restorationReadDelaySetting() {
    constexpr uint64_t kRestorationReadDelayMs = 60000;
    uint32_t value = 0;
    if (!DebugSettings::instance()->getUInt("LE", "RestorationReadDelayMs", value))
        return kRestorationReadDelayMs;
    platform::log::logDefault(coreLog(), "Using override value (%u ms) for the restoration read delay",
                              static_cast<unsigned>(value));
    // No range check is made here, so 0 is a valid override and means no delay.
    return value;
}

}  // namespace

// The object is created on the first call and never deleted, so the destructor does not run for it
// at process exit and the pointer stays valid during shutdown.
AppManager* AppManager::instance() {
    static AppManager* manager = new AppManager();
    return manager;
}

// Both debug overrides are read once, here; changing a setting later has no effect on a running
// daemon until resetForTesting reads them again.
AppManager::AppManager()
    : restorationReadDelayMs_(restorationReadDelaySetting()), connectionGracePeriod_(gracePeriodSetting()) {
    leSecurityListeners().addListener(this);
}

AppManager::~AppManager() {
    leSecurityListeners().removeListener(this);
}

// Uses sync rather than async so that blacklistMode_ holds the real mode by the time init returns,
// and sets it on the queue where later mode changes are also applied.
void AppManager::init() {
    lowEnergyQueue().sync([this] { blacklistMode_ = leServices().power->isBlacklistModeEnabled(); });
}

void AppManager::shutdown() {}

void AppManager::resetForTesting() {
    lowEnergyQueue().sync([this] {
        // The records' destructors may walk the registry: empty it before they run.
        auto old = std::move(sessions_);
        // A moved-from map is valid but its content is unspecified, so the clear is what
        // guarantees an empty registry.
        sessions_.clear();
        // Clients are unhooked and session handles released while the records still exist; the
        // records themselves die in the clear that follows.
        for (auto& [s, r] : old) {
            r->attach(nullptr);
            SessionManager::instance()->detach(s->getHandle());
        }
        old.clear();
        appsBeingResurrected_.clear();
        pendingResurrectionTimers_.clear();
        // Restores the starting state field by field, so a new member that must not leak from one
        // test to the next has to be added to this list.
        resurrectionDelayMs_ = 15000;
        keybagUnlockSeen_ = false;
        restorationReadDelayMs_ = restorationReadDelaySetting();
        disconnectionWatchdogArmed_ = false;
        hasRestorableSessions_ = false;
        blacklistMode_ = false;
        nextPeripheralSessionId_ = 1;
        connectionGracePeriod_ = gracePeriodSetting();
        // Timers that are already queued cannot be recalled. They captured the old generation,
        // compare it when they fire, and then do nothing to the fresh state.
        generation_++;
    });
}

// Hands out the next free number, or 0 when there is none, which registerSession treats as a
// failure. With the counter at 65535 and number 1 still held by a live session, successive tries
// see 65535, 0 and 1; if 65535 is also taken, the result is 2.
uint16_t AppManager::takePeripheralSessionNumber() {
    // The number is the upper half of the app's attribute IDs: two live apps must never share
    // one, so a wrapped counter skips the numbers in use (and 0).
    for (uint32_t tries = 0; tries < 0x10000; ++tries) {
        // The 16-bit counter wraps by itself, so the 65536 tries visit each value once before the
        // search gives up.
        uint16_t candidate = nextPeripheralSessionId_++;
        if (candidate == 0) continue;
        bool used = false;
        for (auto& [s, r] : sessions_)
            if (r->isPeripheral() &&
                static_cast<PeripheralSession&>(*r).peripheralSessionNumber() == candidate) {
                used = true;
                break;
            }
        if (!used) return candidate;
    }
    return 0;
}

// Returns the session to use, or nullptr on failure, in which case neither output is written. On
// success just one of the two outputs is written and the other keeps the value the caller passed
// in. A restored session reports through powerStateOut; a new one reports through either, as
// chosen at the end.
Session* AppManager::registerSession(const Registration& r, int32_t& powerStateOut, bool& blacklistModeOut) {
    // The app is back: a later event may ask for its relaunch again.
    appsBeingResurrected_.erase(r.bundleIdentifier);
    for (auto& [session, record] : sessions_) {
        if (record->bundleIdentifier != r.bundleIdentifier) continue;
        // A record can be reclaimed only by an identified app that names the same restore
        // identifier and the same kind (1 for peripheral, 0 for central). A central and a
        // peripheral may therefore share an identifier, and anything that fails the match is
        // registered as a new session further down.
        if (!r.identified || r.restoreIdentifier.empty() ||
            record->restoreIdentifier != r.restoreIdentifier ||
            static_cast<uint32_t>(record->isPeripheral() ? 1 : 0) != r.kind)
            continue;
        // A matching record that still has its client is in use. Handing it out again would let
        // two clients drive one record, so the second registration is refused.
        if (!record->isZombie()) {
            platform::log::logError(
                coreLog(),
                "(RKSR) Duplicate restore identifier \"%{public}s\" from session \"%{public}s\" in "
                "application \"%{public}s\"",
                r.restoreIdentifier.c_str(), r.sessionName.c_str(), r.bundleIdentifier.c_str());
            return nullptr;
        }
        platform::log::logDefault(
            coreLog(),
            "(RKSR) Restoring zombie'd %{public}s session \"%{public}s\" for application "
            "\"%{public}s\"",
            record->isPeripheral() ? "peripheral" : "central", r.sessionName.c_str(),
            r.bundleIdentifier.c_str());
        // The existing record and Session are reused, so the scans, connections and services held
        // in the record carry over to the relaunched app. Only the client and the name are
        // replaced.
        record->attach(r.leSession);
        session->setName(r.sessionName);
        platform::log::logDefault(
            coreLog(), "Ignore needsRestrictedStateOperation since restorable sessions are always apps");
        // Under blacklist mode the app is told that power is off, so no restore state is sent and
        // queued messages stay where they are.
        if (blacklistMode_) {
            powerStateOut = 0;
            return session;
        }
        powerStateOut = leServices().power->powerState();
        if (powerStateOut != 0) {
            Session* s = session;
            // Its restore state first, then what waited for it.
            lowEnergyQueue().async([this, s] {
                // The block runs after this method has returned, and the session may be gone by
                // then. Both steps look the pointer up in the registry again and do nothing when
                // it is no longer there.
                sendRestoreState(s);
                if (AppSession* rec = sessionObject(s, 2)) rec->sendQueuedMessages();
            });
        }
        // The app may have had several persisted sessions and reclaimed just this one; the others
        // now get a limited time to be claimed as well.
        reapUnclaimedLater(r.bundleIdentifier);
        return session;
    }

    uint32_t handle = 0;
    if (SessionManager::instance()->attach(r.sessionName, &handle, r.owner) != 0) {
        platform::log::logError(coreLog(), "Failed to create session for application \"%{public}s\"",
                                r.bundleIdentifier.c_str());
        return nullptr;
    }
    Session* session = SessionManager::instance()->sessionForHandle(handle);
    AppInteractionApi* apps = leServices().appInteraction;
    apps->registerApplication(session, r.bundleIdentifier, r.pid);
    int32_t power = leServices().power->powerState();
    if (r.showPowerAlert && power == 0) {
        platform::log::logDefault(coreLog(), "Bluetooth is powered off - notifying session \"%{public}s\"",
                                  r.sessionName.c_str());
        apps->showPowerAlert(session);
    }
    // Backgrounding applies to centrals alone and needs both a client and the entitlement. A
    // peripheral gets false here, and its record is built without the flag.
    bool background =
        r.kind == 0 && r.leSession && r.leSession->holdsEntitlement(kBackgroundCentralEntitlement);
    const char* kindName = r.kind == 1 ? "peripheral" : "central";
    std::string restoreText =
        r.restoreIdentifier.empty() ? "" : ", restoreID: \"" + r.restoreIdentifier + "\"";
    platform::log::logDefault(
        coreLog(),
        "Registering %{public}s session \"%{public}s\" with backgrounding: %{public}s, persistence: "
        "%{public}s%{public}s",
        kindName, r.sessionName.c_str(), background ? "on" : "off",
        r.restoreIdentifier.empty() ? "off" : "on", restoreText.c_str());
    std::unique_ptr<AppSession> record;
    if (r.kind == 1) {
        // A result of 0 leaves the record empty, so running out of numbers ends in the same
        // failure path as an unknown kind.
        uint16_t number = takePeripheralSessionNumber();
        if (number != 0) record = std::make_unique<PeripheralSession>(session, number);
    } else if (r.kind == 0) {
        record = std::make_unique<CentralSession>(session, background);
    }
    // By now the application registration and the session handle exist, so both are undone in
    // reverse order before failing; otherwise they would outlive a session that nobody received.
    if (!record) {
        platform::log::logError(coreLog(), "Failed to create session info for session \"%{public}s\"",
                                r.sessionName.c_str());
        apps->unregisterApplication(session, r.bundleIdentifier);
        SessionManager::instance()->detach(handle);
        return nullptr;
    }
    nowSecondsAndMilliseconds(record->createdSeconds, record->createdMilliseconds);
    int state = apps->applicationStateForProcess(session);
    record->applicationState = state;
    record->attach(r.leSession);
    record->bundleIdentifier = r.bundleIdentifier;
    // An absent identifier leaves the optional unset rather than storing an empty string. Other
    // methods test the optional itself to decide whether a session can be restored.
    if (!r.restoreIdentifier.empty()) {
        record->restoreIdentifier = r.restoreIdentifier;
        hasRestorableSessions_ = true;
    }
    record->application = state != kAppStateNotAnApplication;
    record->needsRestrictedState = r.needsRestrictedState;
    record->overrideRestrictedState = r.overrideRestrictedState;
    submitMetricEvent(MetricEvent::sessionRegister(r.sessionName, state, background ? 1 : 0));
    // The record enters the registry fully filled in, because lookups and loops over sessions_
    // read its identifier, state and client without further checks.
    sessions_[session] = std::move(record);
    reapUnclaimedLater(r.bundleIdentifier);
    platform::log::logDefault(
        coreLog(),
        "Session \"%{public}s\" : needsRestrictedStateOperation = %d, overrideRestrictedState = %d , "
        "blacklistMode = %d",
        r.sessionName.c_str(), r.needsRestrictedState, r.overrideRestrictedState, blacklistMode_);
    // With power at 1 and blacklist mode on, a session needing restricted state learns the mode
    // itself, an ordinary session is told power 0, and an overriding session sees the real 1. This
    // mirrors how setBlacklistModeOnQueue treats the same three groups later on.
    if (r.needsRestrictedState && power == 1)
        blacklistModeOut = blacklistMode_;
    else if (!r.overrideRestrictedState && blacklistMode_)
        powerStateOut = 0;
    else
        powerStateOut = power;
    return session;
}

// Only the device keys of the map matter. The value for each is worked out again from the sessions
// that still hold a request, so the caller must clear the departing record's own requests first.
void AppManager::reapplyLatency(const std::map<LeDeviceId, int>& requests, bool fromPeripheral) {
    for (const auto& [device, latency] : requests)
        leServices().connections->setConnectionLatency(device, lowestRequestedLatency(device),
                                                       fromPeripheral);
}

void AppManager::recomputeRestorable() {
    hasRestorableSessions_ = false;
    for (auto& [s, r] : sessions_)
        if (r->restoreIdentifier) hasRestorableSessions_ = true;
}

// With dropRestorable false, a background session that has a restore identifier and activity is
// kept as a zombie; true forces full removal. An unknown session changes no record, so a repeated
// call is harmless.
void AppManager::unregisterSession(Session* session, bool dropRestorable) {
    auto it = sessions_.find(session);
    bool hadDevices = false;
    if (it != sessions_.end()) {
        AppSession& record = *it->second;
        platform::log::logDefault(coreLog(), "Unregistering session \"%{public}s\"",
                                  record.sessionName().c_str());
        // The kept record stays in sessions_ with its session handle, connections and services
        // untouched, and loses just its client. That is what registerSession later finds and
        // reattaches.
        if (!dropRestorable && record.background() && record.restoreIdentifier && record.hasActivity()) {
            platform::log::logDefault(coreLog(), "Session %s is restorable, persisting",
                                      record.bundleIdentifier.c_str());
            record.attach(nullptr);
            return;
        }
        // The requests are copied and then cleared while the record is still registered, since
        // lowestRequestedLatency walks the registry. If this session asked for 0 and another for
        // 2, the device moves to 2; without the clear it would stay at 0.
        auto latencies = record.latencyRequests;
        record.latencyRequests.clear();
        if (record.isPeripheral()) {
            auto& p = static_cast<PeripheralSession&>(record);
            p.stopAdvertising();
            p.removeAllServices();
            reapplyLatency(latencies, true);
        } else {
            auto& c = static_cast<CentralSession&>(record);
            if (c.scanning) c.stopScan();
            leServices().gattGateway->removeSessionSubscriptions(session);
            c.waitingForDisconnection.clear();
            // Noted before the set is emptied, because the check for unused links has to wait
            // until this record has left the registry.
            hadDevices = !c.connectedOrPending.empty();
            c.connectedOrPending.clear();
            reapplyLatency(latencies, false);
        }
        if (record.pairingAgentMode != 0) {
            platform::log::logDefault(coreLog(), "Unregistering pairing agent for session \"%{public}s\"",
                                      record.sessionName().c_str());
            record.pairingAgentMode = 0;
            leServices().security->removeSessionOOBData(session);
        }
        leServices().appInteraction->unregisterApplication(session, record.bundleIdentifier);
        submitMetricEvent(MetricEvent::sessionUnregister(record.sessionName(), record.applicationState));
        // Out of the registry before its destructor runs (which may walk the registry).
        std::unique_ptr<AppSession> gone = std::move(it->second);
        sessions_.erase(it);
        gone.reset();
        // Only a registered session is known to be alive here.
        SessionManager::instance()->detach(session->getHandle());
        // Comes after the erase, so the registry no longer holds this session when the restoration
        // file is written.
        writeRestorationFile();
        // Removing a session can turn the flag off but not on, so the walk is skipped when it is
        // already false.
        if (hasRestorableSessions_) recomputeRestorable();
    }
    // With no sessions left no number can be in use, so numbering may start over.
    if (sessions_.empty()) nextPeripheralSessionId_ = 1;
    // Runs last, so that this session's devices no longer count as wanted. A device that another
    // session still wants stays connected.
    if (hadDevices) disconnectUnusedDevices();
}

// The kind is 0 for a central, 1 for a peripheral and 2 for either. A session of the wrong kind
// gives nullptr just like an unknown one, which lets callers downcast the result without checking
// again.
AppSession* AppManager::sessionObject(Session* session, int kind) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return nullptr;
    if (kind == 2 || (kind == 1) == it->second->isPeripheral()) return it->second.get();
    return nullptr;
}

// The cast relies on kind 0 having filtered out peripherals; a null result stays null through it.
CentralSession* AppManager::central(Session* session) {
    return static_cast<CentralSession*>(sessionObject(session, 0));
}

int AppManager::applicationStateForSession(Session* session) {
    AppSession* r = sessionObject(session, 2);
    return r ? r->applicationState : kAppStateUnknown;
}

bool AppManager::hasBackgroundCentralEntitlement(Session* session) {
    AppSession* r = sessionObject(session, 2);
    return r && r->background();
}

// A record without a restore identifier cannot match, because an unset optional compares unequal
// to a string.
bool AppManager::hasSessionWithRestoreIdentifier(const std::string& bundle,
                                                 const std::string& restoreIdentifier) {
    for (auto& [s, r] : sessions_)
        if (r->bundleIdentifier == bundle && r->restoreIdentifier == restoreIdentifier) return true;
    return false;
}

// Returns 1 when the session is unknown or is a peripheral, otherwise the result of the central's
// own scan start.
int AppManager::startScan(Session* session, const LeScanOptions& options) {
    CentralSession* c = central(session);
    int result = c ? c->startScan(options) : 1;
    writeRestorationFile();
    return result;
}

void AppManager::stopScan(Session* session) {
    CentralSession* c = central(session);
    if (!c) return;
    c->stopScan();
    platform::log::logDefault(coreLog(), "Stopping scan for session \"%s\" - %llu advertisements delivered",
                              c->bundleIdentifier.c_str(),
                              static_cast<unsigned long long>(c->advertisementsDelivered));
    writeRestorationFile();
}

// A negative start delay is raised to 0, so -5 means connect at once. For a session that is not a
// central no connection is made, though the trace and the file write still happen.
void AppManager::connectPeripheral(Session* session, const LeDeviceId& device, bool notifyOnConnection,
                                   bool notifyOnDisconnection, bool notifyOnNotification,
                                   int64_t startDelay) {
    Signpost::instance()->traceDeviceEvent(static_cast<uint64_t>(SignpostEvent::ConnectPeripheral), session, device);
    if (CentralSession* c = central(session))
        c->connect(device, notifyOnConnection, notifyOnDisconnection, notifyOnNotification,
                   std::max<int64_t>(0, startDelay));
    writeRestorationFile();
}

void AppManager::cancelPeripheralConnection(Session* session, const LeDeviceId& device, bool force) {
    if (CentralSession* c = central(session)) c->cancelConnection(device, force);
    writeRestorationFile();
}

int AppManager::requestRssi(Session* session, const LeDeviceId& device, bool quick) {
    return leServices().connections->requestRssi(session, device, quick);
}

int AppManager::requestTimeSync(Session* session, const LeDeviceId& device) {
    return leServices().connections->requestTimeSync(session, device);
}

void AppManager::setConnectionLatency(Session* session, const LeDeviceId& device, int latency) {
    if (AppSession* r = sessionObject(session, 2))
        r->setConnectionLatency(device, latency, r->isPeripheral());
}

// Starts from 2 and takes the minimum, so requests of 2 and 0 give 0 and a single request of 2
// gives 2. With no request for the device the answer is 1, not the starting 2, which is why a
// separate flag is kept.
int AppManager::lowestRequestedLatency(const LeDeviceId& device) const {
    int lowest = 2;
    bool any = false;
    for (auto& [s, r] : sessions_)
        if (auto it = r->latencyRequests.find(device); it != r->latencyRequests.end()) {
            lowest = std::min(lowest, it->second);
            any = true;
        }
    return any ? lowest : 1;
}

// Acts on event 1 alone. Each record is cleared before its client hears about power 0, so a client
// that reacts at once finds its old state already gone.
void AppManager::powerStateChanged(int32_t event, int32_t state) {
    if (event != 1) return;
    // Switching the radio off discards the saved state, but during daemon termination the file is
    // kept so that the next run can restore from it.
    if (state == 0 && !DaemonCore::instance()->isTerminating()) restoration::remove(restorationFileURL());
    for (auto& [session, record] : sessions_) {
        if (state == 0) record->clearState();
        // Zombies have no client to tell, but their state has been cleared above all the same.
        if (LeSessionEvents* events = record->attached()) {
            if (record->background()) leServices().appInteraction->takeAssertionForProcess(session, 5);
            events->powerStateChanged(state);
        }
    }
}

// Returns before the change is made; the work is done later on the low energy queue.
void AppManager::setBlacklistMode(bool enabled) {
    lowEnergyQueue().async([this, enabled] { setBlacklistModeOnQueue(enabled); });
}

// Must run on the low energy queue, where setBlacklistMode posts it. It tells sessions needing
// restricted state about the mode, makes ordinary ones see power 0 or 1, and leaves overriding
// ones alone.
void AppManager::setBlacklistModeOnQueue(bool enabled) {
    platform::log::logDefault(coreLog(), "Setting AppManager blacklist");
    // Stored before the power check, so a change made while power is off still applies to sessions
    // that register afterwards.
    blacklistMode_ = enabled;
    if (leServices().power->powerState() != 1) {
        platform::log::logDebug(coreLog(), "Ignoring blacklist change while power is not ON");
        return;
    }
    for (auto& [session, record] : sessions_) {
        LeSessionEvents* events = record->attached();
        if (!events) continue;
        if (record->needsRestrictedState) {
            platform::log::logDefault(
                coreLog(), "BundleIdentifier %s %s restricted state operation. Update manager state",
                record->bundleIdentifier.c_str(), enabled ? "needs" : "does not need");
            events->restrictedStateChanged(enabled);
        } else if (!record->overrideRestrictedState) {
            if (enabled) {
                record->clearState();
                platform::log::logDebug(coreLog(), "Faking off power state for bundleIdentifier %s",
                                        record->bundleIdentifier.c_str());
            }
            if (record->background()) leServices().appInteraction->takeAssertionForProcess(session, 5);
            events->powerStateChanged(enabled ? 0 : 1);
        }
    }
    // Waits until the loop has cleared the affected records, since the devices they still list
    // would otherwise count as wanted. Leaving the mode needs no such pass.
    if (enabled) disconnectUnusedDevices();
}

void AppManager::appStateChanged(Session* session, int state) {
    AppSession* r = sessionObject(session, 2);
    if (!r) return;
    r->applicationState = state;
    r->application = state != kAppStateNotAnApplication;
    if (state == kAppStateForeground) {
        leServices().appInteraction->cancelAppLaunchAlert(session);
        // The creation time is stamped again on each move to the foreground, so it really holds
        // the latest of registration and foregrounding.
        nowSecondsAndMilliseconds(r->createdSeconds, r->createdMilliseconds);
    }
    leServices().observer->appStateChanged(session, state);
    leServices().broadcaster->applicationStateChanged(session);
}

// Reason 0 with activity keeps the record, as does reason 1 when the debug setting is on. With the
// setting off, reason 1 removes the session even if it was connected or scanning, and other
// reasons remove it regardless of the setting.
void AppManager::applicationTerminated(Session* session, int reason) {
    AppSession* r = sessionObject(session, 2);
    if (!r) return;
    bool persistKilled = false;
    DebugSettings::instance()->getBool("LE", "PersistUserKilledApplications", persistKilled);
    if ((reason == 0 || (reason == 1 && persistKilled)) && r->hasActivity()) {
        platform::log::logDefault(
            coreLog(),
            "Session \"%{public}s\" will be persisted, as it was performing long-term action.  Kill "
            "reason %d",
            r->sessionName().c_str(), reason);
        leServices().observer->appStateChanged(session, kAppStateNotRunning);
        return;
    }
    if (r->hasActivity())
        platform::log::logDefault(coreLog(), "Removing restorable session %s due to termination reason %d",
                                  r->sessionName().c_str(), reason);
    // Passing true stops unregisterSession from persisting the session after the decision to
    // remove it has been made here.
    unregisterSession(session, true);
}

// Passes on failures alone. A successful link is not yet usable at this point and is reported by
// linkReady, so forwarding it here too would announce the connection twice.
void AppManager::connected(const LeDeviceId& device, int result) {
    if (result != 0) dispatchConnectionStatus(device, true, result);
}

void AppManager::disconnected(const LeDeviceId& device, int reason) {
    dispatchConnectionStatus(device, false, reason);
}

void AppManager::linkReady(const LeDeviceId& device, int result) {
    if (result == 0) {
        platform::log::logDebug(coreLog(), "Starting device disconnection watchdog");
        // The watchdog runs from the first ready link on; calling this for further links has no
        // effect while it is armed.
        startDisconnectionWatchdog();
    }
    dispatchConnectionStatus(device, true, result);
}

void AppManager::localAddressChanged(const LeDeviceAddress& address) {
    for (auto& [s, r] : sessions_)
        if (LeSessionEvents* e = r->attached()) e->advertisingAddressChanged(address);
}

// Tells the sessions about a link change in one of three forms: connected with result 0 is a
// success, connected with another result is a failed attempt, and not connected is a
// disconnection. Failed attempts are not announced to clients through connectionStateUpdated.
void AppManager::dispatchConnectionStatus(const LeDeviceId& device, bool connected, int result) {
    bool success = connected && result == 0;
    bool announce = result == 0 || !connected;
    leServices().powerLog->leConnectionStateEvent(success, device, leServices().devices->getName(device));
    AppInteractionApi* apps = leServices().appInteraction;
    // Records may be erased by what a result triggers: walk a copy of the keys.
    std::vector<Session*> keys;
    for (auto& [s, r] : sessions_) keys.push_back(s);
    for (Session* session : keys) {
        // Looked up afresh for each key, because handling an earlier session may have removed this
        // one.
        AppSession* record = sessionObject(session, 2);
        if (!record) continue;
        if (record->isPeripheral()) {
            if (!connected) {
                auto& p = static_cast<PeripheralSession&>(*record);
                // A peripheral record drops its traces of the device: a stale latency request
                // would still count in lowestRequestedLatency, and a recent access time would make
                // disconnectUnusedDevices treat the device as wanted.
                p.latencyRequests.erase(device);
                for (auto& [id, access] : p.publishedServices) access.erase(device);
            }
            continue;
        }
        auto& c = static_cast<CentralSession&>(*record);
        auto it = c.connectedOrPending.find(device);
        if (it != c.connectedOrPending.end()) {
            // Copied because the map entry is erased below, before the alert flags are read.
            DeviceAlertOptions alerts = it->second;
            platform::log::logDefault(
                coreLog(), "Dispatching connection status update for device \"%s\" to session \"%{public}s\"",
                leDeviceIdString(device).c_str(), c.sessionName().c_str());
            if (c.background()) apps->takeAssertionForProcess(session, 10);
            if (success) {
                connectionResult(c, device, 0);
            } else {
                c.latencyRequests.erase(device);
                c.connectedOrPending.erase(device);
                if (!connected) {
                    disconnectionResult(c, device, result);
                } else {
                    connectionResult(c, device, result);
                    // Leaving here keeps a failed attempt away from the alert code, which would
                    // take it for a disconnection since success is false.
                    continue;
                }
            }
            if (!c.background() && c.applicationState == kAppStateLaunchAlerts) {
                bool want = success ? alerts.connectionAlerts : alerts.disconnectionAlerts;
                if (want)
                    apps->showAppLaunchAlert(session, device, success ? 2 : 1);
                else
                    platform::log::logDebug(
                        coreLog(),
                        "Suppressing %{public}s alert on session \"%{public}s\" for device \"%{public}s\"",
                        success ? "connection" : "disconnection", c.sessionName().c_str(),
                        leDeviceIdString(device).c_str());
            }
            if (announce && c.attached()) c.attached()->connectionStateUpdated(device, connected);
            continue;
        }
        if (auto w = c.waitingForDisconnection.find(device); w != c.waitingForDisconnection.end()) {
            platform::log::logDefault(coreLog(),
                                      "Reconnecting device \"%{public}s\" for session \"%{public}s\"",
                                      leDeviceIdString(device).c_str(), c.sessionName().c_str());
            // The options are copied out before the erase so that the new connection attempt asks
            // for the same alerts as the one that was waiting.
            DeviceAlertOptions a = w->second;
            c.waitingForDisconnection.erase(w);
            c.connect(device, a.connectionAlerts, a.disconnectionAlerts, a.notificationAlerts, 0);
        }
        if (announce && c.attached()) c.attached()->connectionStateUpdated(device, connected);
    }
}

void AppManager::connectionResult(CentralSession& record, const LeDeviceId& device, int64_t result) {
    if (!record.isTrackingDevice(device)) return;
    Signpost::instance()->traceDeviceEvent(static_cast<uint64_t>(SignpostEvent::ConnectionResult), record.session(),
                                           device);
    record.deviceConnected(device, result);
    // A zombie has no client to receive the result, so its app is launched; the record is updated
    // first and the returning app finds the new state in it.
    if (record.isZombie()) resurrectApplication(record.bundleIdentifier);
    submitMetricEvent(MetricEvent::connectionResult(record.sessionName(), record.applicationState, device,
                                                    static_cast<int32_t>(result)));
}

void AppManager::disconnectionResult(CentralSession& record, const LeDeviceId& device, int64_t result) {
    record.deviceDisconnected(device, result);
    submitMetricEvent(MetricEvent::disconnectionResult(record.sessionName(), record.applicationState, device,
                                                       static_cast<int32_t>(result)));
}

// Works in two passes: first it gathers the devices that a session, subscription, L2CAP channel or
// scalable pipe still needs, then it cancels pending and closes connected links outside that set.
// Connected links may be spared for the grace period, pairing or a companion peer, and the
// watchdog looks at those again later.
void AppManager::disconnectUnusedDevices() {
    LeServices le = leServices();
    std::set<LeDeviceId> wanted;
    double now = static_cast<double>(leClockSeconds());
    for (auto& [s, r] : sessions_) {
        if (r->isPeripheral()) {
            for (auto& [id, access] : static_cast<PeripheralSession&>(*r).publishedServices)
                for (auto& [device, when] : access)
                    if (now - when < 30.0) {
                        platform::log::logDebug(
                            coreLog(), "Session \"%{public}s\" wants recently-accessed device \"%s\"",
                            r->sessionName().c_str(), leDeviceIdString(device).c_str());
                        wanted.insert(device);
                    }
        } else {
            for (auto& [device, alerts] : static_cast<CentralSession&>(*r).connectedOrPending) {
                platform::log::logDebug(coreLog(), "Session \"%{public}s\" wants connected device \"%s\"",
                                        r->sessionName().c_str(), leDeviceIdString(device).c_str());
                wanted.insert(device);
            }
        }
    }
    for (const auto& d : le.gattServer->subscribedDevices()) {
        platform::log::logDebug(coreLog(), "Skipping subscribed device \"%s\"", leDeviceIdString(d).c_str());
        wanted.insert(d);
    }
    for (const auto& d : le.l2cap->slaveChannelDevices()) {
        platform::log::logDebug(coreLog(), "Skipping LE L2CAP device \"%s\"", leDeviceIdString(d).c_str());
        wanted.insert(d);
    }
    for (const auto& d : scalablePipeManager()->connectedDeviceUuids()) {
        platform::log::logDebug(coreLog(), "Skipping scalable pipe device \"%s\"", leDeviceIdString(d).c_str());
        wanted.insert(d);
    }
    for (const auto& d : le.connections->getPendingDevices()) {
        if (wanted.count(d)) continue;
        platform::log::logDefault(coreLog(), "Cancelling connection for unused device \"%s\"",
                                  leDeviceIdString(d).c_str());
        le.connections->disconnect(d);
    }
    for (const auto& d : le.connections->getConnectedDevices()) {
        if (wanted.count(d)) continue;
        std::string text = leDeviceIdString(d);
        // The grace period applies to links with role 1 only. Links in another role go straight to
        // the pairing and companion checks.
        if (le.connections->getConnectionRole(d) == 1) {
            // Both times come from the one LE clock, so a wall-clock change cannot drop or
            // stretch the grace period.
            int64_t last = le.devices->getLastConnectionTime(d);
            int64_t graceTime = last + connectionGracePeriod_;
            int64_t curSecs = leClockSeconds();
            platform::log::logDefault(coreLog(),
                                      "Device \"%s\" is unused, graceTime=%d curSecs=%d lastConnected=%d "
                                      "fConnectionGracePeriod=%d",
                                      text.c_str(), static_cast<int>(graceTime), static_cast<int>(curSecs),
                                      static_cast<int>(last), static_cast<int>(connectionGracePeriod_));
            // The comparison includes the last second. Connected at 100 with a period of 8, a
            // device is spared through 108 and may be dropped from 109.
            if (graceTime >= curSecs) {
                platform::log::logDebug(
                    coreLog(),
                    "Device \"%s\" is unused, but is within the grace period for %d more seconds - skipping",
                    text.c_str(), static_cast<int>(graceTime - curSecs));
                continue;
            }
        }
        if (le.security->isPairingInProgress(d)) {
            platform::log::logDebug(coreLog(),
                                    "Device \"%s\" is unused, but is in the middle of pairing - skipping",
                                    text.c_str());
            continue;
        }
        if (le.connections->hasCompanionPeerWithVersion(d)) {
            platform::log::logDebug(coreLog(),
                                    "Device \"%s\" is unused, but is in the middle of pipe negotiaion - skipping",
                                    text.c_str());
            continue;
        }
        platform::log::logDefault(coreLog(), "Disconnecting unused device \"%{public}s\"", text.c_str());
        le.connections->disconnect(d);
    }
}

// Arms a single shot 5 seconds ahead. The flag keeps one chain of timers running however many
// links come up, so sweeps do not multiply.
void AppManager::startDisconnectionWatchdog() {
    if (disconnectionWatchdogArmed_) return;
    disconnectionWatchdogArmed_ = true;
    uint64_t generation = generation_;
    lowEnergyQueue().asyncAfter(5000, [this, generation] {
        if (generation == generation_) disconnectionWatchdogFired();
    });
}

void AppManager::disconnectionWatchdogFired() {
    // Has to be cleared before the call to startDisconnectionWatchdog at the end, which would
    // otherwise see the flag set and return, ending the chain.
    disconnectionWatchdogArmed_ = false;
    disconnectUnusedDevices();
    // Checked after the sweep. With no link left the chain stops, and the next successful
    // linkReady starts it again.
    if (leServices().connections->getConnectedDevices().empty()) {
        platform::log::logDebug(
            coreLog(), "Stopping device disconnection watchdog, as there are no more devices connected");
        return;
    }
    startDisconnectionWatchdog();
}

void AppManager::notifyApplicationActivity(const std::string& bundleIdentifier, bool active) {
    for (auto& [s, r] : sessions_)
        if (!r->isPeripheral() && r->attached()) r->attached()->applicationActivity(bundleIdentifier, active);
}

// Brings one central up to date by reporting, as active, the app of each central that has a
// connected device. An app with two such sessions is reported twice, and inactive apps are not
// mentioned.
void AppManager::sendApplicationActivity(Session* session) {
    CentralSession* c = central(session);
    if (!c || !c->attached()) return;
    for (auto& [s, r] : sessions_)
        if (!r->isPeripheral() && static_cast<CentralSession&>(*r).connectedDeviceCount >= 1)
            c->attached()->applicationActivity(r->bundleIdentifier, true);
}

// Launches the app once per relaunch, however many events arrive meanwhile. The bundle leaves
// appsBeingResurrected_ when the app registers or when the timer expires, after which a new event
// may launch it again.
void AppManager::resurrectApplication(const std::string& bundleIdentifier) {
    if (appsBeingResurrected_.count(bundleIdentifier)) return;
    platform::log::logDefault(coreLog(), "(RKSR) Resurrecting zombie application %s",
                              bundleIdentifier.c_str());
    std::vector<std::string> centrals, peripherals;
    // Only background sessions with a restore identifier are named in the launch, split by kind so
    // that the app can be told which managers to recreate.
    for (auto& [s, r] : sessions_)
        if (r->bundleIdentifier == bundleIdentifier && r->background() && r->restoreIdentifier)
            (r->isPeripheral() ? peripherals : centrals).push_back(*r->restoreIdentifier);
    startResurrectionTimer(bundleIdentifier);
    leServices().appInteraction->launchApplicationForRestoration(bundleIdentifier, centrals, peripherals);
    appsBeingResurrected_.insert(bundleIdentifier);
}

// One unclaimed zombie is enough to start the timer, because the timer covers the whole bundle.
void AppManager::reapUnclaimedLater(const std::string& bundleIdentifier) {
    for (auto& [s, r] : sessions_)
        if (r->bundleIdentifier == bundleIdentifier && r->isZombie() && r->restoreIdentifier) {
            startResurrectionTimer(bundleIdentifier);
            return;
        }
}

// Keeps at most one timer per bundle. A second request neither adds a timer nor extends the first,
// so sessions have to be claimed within the original delay, 15000 ms after a reset.
void AppManager::startResurrectionTimer(const std::string& bundleIdentifier) {
    if (pendingResurrectionTimers_.count(bundleIdentifier)) {
        platform::log::logDebug(coreLog(), "(RKSR) Death Timer Already Exists For <%s> Skipping",
                                bundleIdentifier.c_str());
        return;
    }
    platform::log::logDefault(coreLog(), "(RKSR) Starting Resurrection Timer <%d> for <%s>",
                              static_cast<int>(resurrectionDelayMs_ / 1000), bundleIdentifier.c_str());
    pendingResurrectionTimers_.insert(bundleIdentifier);
    uint64_t generation = generation_;
    // The identifier is captured by value, since the caller's string may be gone long before the
    // timer fires.
    lowEnergyQueue().asyncAfter(resurrectionDelayMs_, [this, generation, bundleIdentifier] {
        if (generation == generation_) verifyApplicationResurrected(bundleIdentifier);
    });
}

// Removes what the app left unclaimed when its time ran out. If the sessions were all reclaimed
// the list is empty and just the two markers are cleared.
void AppManager::verifyApplicationResurrected(const std::string& bundleIdentifier) {
    platform::log::logDefault(coreLog(), "(RKSR) Verifying Application Resurrected <%s>",
                              bundleIdentifier.c_str());
    pendingResurrectionTimers_.erase(bundleIdentifier);
    // Gathered first and removed afterwards, because unregisterSession erases from the map being
    // walked here.
    std::vector<Session*> unclaimed;
    for (auto& [s, r] : sessions_)
        if (r->bundleIdentifier == bundleIdentifier && r->isZombie()) {
            platform::log::logDefault(coreLog(), "(RKSR) Reaping Disconnected Session %s %s",
                                      bundleIdentifier.c_str(), r->restoreIdentifier.value_or("").c_str());
            unclaimed.push_back(s);
        }
    // With false instead of true, a background session with activity would be persisted again and
    // remain a zombie.
    for (Session* s : unclaimed) unregisterSession(s, true);
    appsBeingResurrected_.erase(bundleIdentifier);
}

// Rebuilds what the client needs from the record and the live services, then sends it in one
// message. Without an attached client it does nothing. The process assertion is taken just before
// sending, in both the central and the peripheral case.
void AppManager::sendRestoreState(Session* session) {
    AppSession* record = sessionObject(session, 2);
    if (!record || !record->attached()) return;
    LeServices le = leServices();
    if (!record->isPeripheral()) {
        auto& c = static_cast<CentralSession&>(*record);
        std::optional<LeScanOptions> scan;
        if (c.scanning) scan = le.observer->scanRequestForSession(session);
        std::vector<CentralRestoreDevice> devices;
        for (const auto& d : c.peripherals) {
            CentralRestoreDevice entry;
            entry.device = d;
            entry.state = le.connections->isConnected(d);
            entry.services = le.gattGateway->cachedServices(d);
            entry.subscribedHandles = le.gattGateway->subscribedHandles(session, d);
            devices.push_back(std::move(entry));
        }
        le.appInteraction->takeAssertionForProcess(session, 10);
        // The scan pointer refers to a local and is valid for the duration of this call only; null
        // means there is no scan to restore.
        c.attached()->sendCentralRestoreState(devices, scan ? &*scan : nullptr);
        return;
    }
    auto& p = static_cast<PeripheralSession&>(*record);
    std::shared_ptr<const AdvertisingData> advertising;
    if (p.advertising) advertising = le.broadcaster->advertisingDataForSession(session);
    PeripheralRestoreState state;
    for (const auto& [serviceId, access] : p.publishedServices) {
        std::vector<std::pair<LeDeviceId, uint32_t>> subscribers;
        auto service = le.gattServer->publishedService(p.fullAttributeId(serviceId), subscribers);
        // A service that the record lists but the GATT server does not return is left out, along
        // with its subscribers.
        if (!service) continue;
        state.services.push_back(std::move(*service));
        // The upper half of a full attribute ID is the session number, which the client does not
        // use, so the mask keeps the low 15 bits: 0x00030012 is sent as 0x0012.
        for (const auto& [central, attribute] : subscribers)
            state.subscriptions.emplace_back(central, static_cast<uint16_t>(attribute & 0x7FFF));
    }
    le.appInteraction->takeAssertionForProcess(session, 10);
    // The shared pointer keeps the advertising data alive until the call returns; the client
    // receives null when the session is not advertising.
    p.attached()->sendPeripheralRestoreState(state, advertising.get());
}

void AppManager::statedump() {
    platform::log::logDefault(coreLog(), "statedump: ---------------- Application Manager ----------------");
    // The cleanup timer is the disconnection watchdog, so "stopped" is the normal reading while no
    // link is up.
    platform::log::logDefault(coreLog(), "statedump: Cleanup Timer: %{public}s",
                              disconnectionWatchdogArmed_ ? "running" : "stopped");
}
