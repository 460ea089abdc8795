// The call-status engine: each call list telephony reports becomes the "call", "callsetup" and
// "callheld" indicators of every hands-free unit, RING and +CCWA, and the virtual call that
// lets a car kit carry audio that is not a phone call.

#include <algorithm>

#include "Server/audio/RemoteClient.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/SystemInfo.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/managers/Device.h"
#include "Server/platform/LogCategories.h"

namespace {

using handsfree::hfLog;
using handsfree::describe;

const char* yesNo(bool b) {
    return b ? "yes" : "no";
}

// A default-constructed UUID marks the virtual call; a call in another state that carries it is
// skipped by evaluateCalls.
bool isVirtualIdentifier(const UUID& id) {
    return id == UUID();
}

// How long hang-ups are ignored once the virtual call gave way to a real call being set up.
constexpr uint64_t kIgnoreHangUpMs = 400;
// RING repeats this often while a call rings.
constexpr uint64_t kRingIntervalMs = 3000;
// The pause after a virtual call ends, before the next indicators.
constexpr uint64_t kVirtualCallPauseMs = 120;

void logInvalid(const char* what, const BT::CallInfo& call) {
    platform::log::logError(hfLog(), "Invalid call status - %{public}s: %{private}s", what, describeCall(call).c_str());
}

}  // namespace

// Reduces a call list to the three indicator values plus one flag per set-up state found. `stored`
// serves only to spot calls that moved between active and held. `dialPending` is an in/out
// argument, cleared here and never set.
HandsfreeAGProfile::CallEvaluation HandsfreeAGProfile::evaluateCalls(const CallList& list, const CallList& stored,
                                                                    bool& dialPending) {
    CallEvaluation e;
    size_t active = 0, held = 0, setup = 0;
    // A call that is not in `stored` reads as undetermined, so a call first seen as active or held
    // does not count as a held change.
    const auto storedStatus = [&](const UUID& id) -> uint32_t {
        const size_t i = stored.findByIdentifier(id);
        return i < stored.size() ? stored[i].state : BT::kCallStateUndetermined;
    };
    for (const BT::CallInfo& call : list) {
        if (isVirtualIdentifier(call.identifier) && call.state != BT::kCallStateVirtual) {
            logInvalid("empty identifier is reserved for virtual calls", call);
            continue;
        }
        // `active`, `held` and `setup` count calls for callheld, while the flags drive callsetup
        // and the choice of notification. Incoming, waiting and virtual calls set flags but leave
        // `setup` alone.
        switch (call.state) {
            case BT::kCallStateActive:
                ++active;
                if (storedStatus(call.identifier) == BT::kCallStateHeld) e.heldChanged = true;
                break;
            case BT::kCallStateHeld:
                ++held;
                if (storedStatus(call.identifier) == BT::kCallStateActive) e.heldChanged = true;
                break;
            case BT::kCallStateDialing:
                ++setup;
                if (call.outgoing) {
                    e.setupFlags |= CallEvaluation::kDialing;
                    // The dial a unit asked for has now shown up as a real outgoing call, so the
                    // request is no longer pending.
                    dialPending = false;
                } else {
                    logInvalid("dialed calls should be outgoing only", call);
                }
                break;
            case BT::kCallStateAlerting:
                ++setup;
                if (call.outgoing)
                    e.setupFlags |= CallEvaluation::kAlerting;
                else
                    logInvalid("alerting calls should be outgoing only", call);
                break;
            case BT::kCallStateIncoming:
            case BT::kCallStateWaiting: {
                const bool incoming = call.state == BT::kCallStateIncoming;
                if (call.outgoing) {
                    logInvalid(incoming ? "found incoming call tagged as outgoing" : "waiting calls should be incoming only",
                               call);
                    break;
                }
                e.setupFlags |= incoming ? CallEvaluation::kIncoming : CallEvaluation::kWaiting;
                // With several incoming or waiting calls in one list, the last of them supplies
                // the caller shown to the units.
                e.callerNumber = call.number;
                e.callerName = call.name;
                break;
            }
            case BT::kCallStateVirtual:
                if (call.outgoing) {
                    // The virtual call borrows the dialing flag, which makes callsetup 2 below;
                    // updateCallStatus takes both back once it has announced the call.
                    e.virtualCall = true;
                    e.setupFlags |= CallEvaluation::kDialing;
                } else {
                    logInvalid("visualVoicemail calls should be outgoing only", call);
                }
                break;
            default:
                logInvalid("unknown type", call);
                break;
        }
    }
    // callheld is 0 without a held call, 1 when a held call sits beside an active or outgoing one,
    // and 2 when calls are only held. One held and one dialing gives 1; one held and one waiting
    // gives 2, since a waiting call is not in `setup`.
    e.callHeld = held == 0 ? 0 : (active > 0 || setup > 0) ? 1 : 2;
    e.callPresent = held > 0 || active > 0;
    // One value has to stand for all calls, so the order of these tests is a priority: an incoming
    // or waiting call (1) hides a dialing one (2), which hides an alerting one (3). A waiting call
    // during a dial therefore yields 1.
    if (e.setupFlags & (CallEvaluation::kIncoming | CallEvaluation::kWaiting))
        e.callSetup = 1;
    else if ((e.setupFlags & CallEvaluation::kDialing) || e.virtualCall)
        e.callSetup = 2;
    else if (e.setupFlags & CallEvaluation::kAlerting)
        e.callSetup = 3;
    return e;
}

// Runs one call list through the engine: evaluate, store, send the "call" indicator if it changed,
// end or start the virtual call, then hand the rest to finishCallStatus. It is re-entered with
// lock_ already held, from callListChanged, evaluateCurrentCalls and resumeCallStatus, so that
// lock has to be recursive.
void HandsfreeAGProfile::updateCallStatus(const CallList& list) {
    MutexGuard g(lock_);
    if (enginePaused_) {
        // The pause after a virtual call holds the following lists back rather than the queue.
        heldBack_.push_back(list);
        return;
    }
    // A copy taken ahead of setCallList below, which replaces the stored list.
    const CallList stored = callState_.getCallList();
    CallEvaluation e = evaluateCalls(list, stored, callState_.handsfreeDialPending);
    platform::log::logDefault(hfLog(), "Updating call status for call(s): %{private}s", list.describeCallList().c_str());
    platform::log::logDefault(hfLog(),
                              "callPresent: %{public}s, callState: %d, callSetup: %{public}s, heldStatus: %{public}s, "
                              "heldChanged: %{public}s, visualVoicemail: %{public}s",
                              yesNo(e.callPresent), e.setupFlags, callSetupText(e.callSetup), callHeldText(e.callHeld),
                              yesNo(e.heldChanged), yesNo(e.virtualCall));
    // The AVRCP client holds car kits' play commands back while any call activity exists.
    RemoteClient::instance()->setCallActive(e.callPresent || e.setupFlags != 0 || callState_.virtualCallActive);
    // These go in before anything is sent, since sendRing later reads the stored call-setup value
    // rather than the evaluation.
    callState_.setCallHeld(e.callHeld);
    callState_.setCallSetup(e.callSetup);
    callState_.setCallList(list);

    // "call" goes out only on a change. A virtual call has left the stored value true, so when it
    // ends with no real call the units get call 0 here, while an active call taking its place
    // sends nothing at this point.
    if (e.callPresent != callState_.getCallPresent()) {
        if (callState_.virtualCallActive) callState_.virtualCallEnding = true;
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendCallIndicator(h, s, e.callPresent); });
        callState_.setCallPresent(e.callPresent);
    }

    // The virtual call gives way to whatever this list holds. The "call" change has been sent
    // above; the callsetup and callheld part has to wait for the pause.
    if (callState_.virtualCallActive) {
        callState_.virtualCallActive = false;
        callState_.setCallPresent(e.callPresent);
        uint64_t pauseMs = kVirtualCallPauseMs;
        if (e.callSetup >= 1 && e.callSetup <= 3) {
            // A real call is being set up as the virtual call goes: the unit's hang-up of the
            // virtual call must not end it.
            callState_.ignoreHangUp = true;
            telephonyQueue().asyncAfter(kIgnoreHangUpMs, [this] {
                MutexGuard lock(lock_);
                callState_.ignoreHangUp = false;
            });
            // Microseconds become whole milliseconds and a negative setting counts as 0: 150000
            // gives 150 ms, 900 gives 0. Even with 0 the rest still runs as a later task on the
            // queue.
            pauseMs = static_cast<uint64_t>(std::max(vvmSleepMicros, 0)) / 1000;
        }
        // Not a sleep on the telephony queue, which carries the SCO data too: the rest of this
        // evaluation, and every later one, runs once the pause is over.
        enginePaused_ = true;
        const size_t count = list.size();
        // `e` and the count are captured by value because `list` belongs to the caller and may be
        // gone when the task runs.
        telephonyQueue().asyncAfter(pauseMs, [this, e, count] {
            MutexGuard lock(lock_);
            callState_.virtualCallEnding = false;
            // The flag has to drop before resumeCallStatus, whose loop does not run while the
            // engine is paused. Finishing this evaluation first keeps the indicators in the order
            // the lists arrived.
            enginePaused_ = false;
            finishCallStatus(e, count);
            resumeCallStatus();
        });
        return;
    }
    // A virtual call is played to the units as a call dialed and answered at once: callsetup 2,
    // then call 1, and from finishCallStatus callsetup 0.
    if (e.virtualCall) {
        // The evaluation does not count a virtual call as present, so the stored value is set by
        // hand. finishCallStatus reads it from there and, with the dialing flag cleared below,
        // takes its plain "call present" branch.
        callState_.setCallPresent(true);
        callState_.virtualCallActive = true;
        e.callSetup = 0;
        e.setupFlags &= ~static_cast<unsigned>(CallEvaluation::kDialing);
        callState_.setCallSetup(0);
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendVirtualCallStart(h, s); });
    }
    finishCallStatus(e, list.size());
}

// Replays the lists that arrived during the pause, oldest first, with lock_ held by the caller. A
// replayed list can itself end a virtual call and pause the engine again; the loop then stops and
// the remaining lists wait for the next resume.
void HandsfreeAGProfile::resumeCallStatus() {
    while (!enginePaused_ && !heldBack_.empty()) {
        // Copied and removed before the call, so the list is neither evaluated twice nor left
        // dangling by the erase.
        const CallList next = heldBack_.front();
        heldBack_.erase(heldBack_.begin());
        updateCallStatus(next);
    }
}

bool HandsfreeAGProfile::engineHeldBack() {
    MutexGuard g(lock_);
    return enginePaused_;
}

// The second half of an evaluation, run either straight from updateCallStatus or after the pause;
// lock_ is held in both cases. It settles the ring state, tells the stack the overall call state,
// then sends each unit the indicators for the most urgent set-up flag.
void HandsfreeAGProfile::finishCallStatus(const CallEvaluation& e, size_t callCount) {
    // Taken from the stored state and not from `e`, since a virtual call is present there but not
    // in the evaluation.
    const bool present = callState_.getCallPresent();
    // A ring lasts only while its own kind of call does. Ring type 1 with no incoming call left,
    // because it was answered or dropped, ends here.
    if ((callState_.isRingType(1) && !(e.setupFlags & CallEvaluation::kIncoming)) ||
        (callState_.isRingType(2) && !(e.setupFlags & CallEvaluation::kWaiting))) {
        stopRing();
    } else {
        // A zero count opens the ring branches below again, so the number and name are refreshed
        // even while the same call goes on ringing.
        callState_.setRingCount(0);
    }
    {
        // The scope ends the stack lock before the per-unit sends, each of which takes it for
        // itself.
        StackLockGuard stack;
        OI_HandsfreeAG_SetCallState((present || e.virtualCall) ? TRUE : FALSE, static_cast<OI_UINT8>(e.callSetup),
                                    static_cast<OI_UINT8>(e.callHeld));
    }
    // Only a lone call forces callsetup on units without three-way calling. When a second call is
    // dialed beside an active one the count is 2, and such a unit hears nothing about it.
    const bool force = callCount == 1;
    if (e.setupFlags & CallEvaluation::kIncoming) {
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendCallHeldThenSetup(h, s, e.callSetup, e.callHeld, true); });
        // RING is for a phone with no other call. If one is present, the units get the indicators
        // but no ring is started.
        if (!present && callState_.getRingCount() == 0) {
            callState_.setRingState(e.callerNumber, e.callerName, 1);
            startRing();
        }
    } else if (e.setupFlags & CallEvaluation::kWaiting) {
        // A waiting call is announced by +CCWA first and the indicators after it, unforced, so
        // units without three-way calling do not see callsetup 1.
        if (callState_.getRingCount() == 0) {
            callState_.setRingState(e.callerNumber, e.callerName, 2);
            sendCallWaiting();
            forEachUnit(
                [&](uint16_t h, HandsfreeDeviceState& s) { sendCallHeldThenSetup(h, s, e.callSetup, e.callHeld, false); });
        }
    } else if (e.setupFlags & CallEvaluation::kDialing) {
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendCallSetupThenHeld(h, s, e.callSetup, e.callHeld, force); });
    } else if (e.setupFlags & CallEvaluation::kAlerting) {
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendCallHeldThenSetup(h, s, e.callSetup, e.callHeld, force); });
    } else if (present) {
        // No call is being set up any more, so callsetup returns to 0. It is forced, because a
        // unit without three-way calling would otherwise stay at its last set-up value after the
        // call is answered.
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendCallSetupThenHeld(h, s, 0, e.callHeld, true); });
    } else {
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) { sendCallSetupIndicator(h, s, 0); });
    }
}

void HandsfreeAGProfile::startRing() {
    // Every evaluation of a ringing call lands here; a second chain would double the RINGs.
    if (ringChainActive_) return;
    restartRing();
}

// Starts a chain regardless of one already running: the new generation turns any queued ring timer
// into a no-op, and the first RING goes out at once.
void HandsfreeAGProfile::restartRing() {
    ++ringGeneration_;
    ringChainActive_ = true;
    sendRing();
}

// Queued timers cannot be withdrawn, so they are outdated instead. A timer armed at generation 4
// finds 5 when it fires and does nothing.
void HandsfreeAGProfile::stopRing() {
    callState_.clearRingState();
    ringChainActive_ = false;
    ++ringGeneration_;
}

void HandsfreeAGProfile::ringTaskFired(uint64_t generation) {
    MutexGuard g(lock_);
    if (generation != ringGeneration_ || state() != kProfileStarted) return;
    sendRing();
}

// Sends one RING to the units and arms the timer for the next. Each early return marks the chain
// as ended, so that a later startRing can begin a new one.
void HandsfreeAGProfile::sendRing() {
    MutexGuard g(lock_);
    if (callState_.isRingType(0)) {
        platform::log::logDefault(hfLog(), "Cannot send ring because ring status is not ringing");
        ringChainActive_ = false;
        return;
    }
    // The stored call-setup value is checked as well as the ring type, which stops the RINGs once
    // the call is no longer being offered.
    if (!callState_.isCallSetup(1)) {
        platform::log::logDefault(hfLog(), "Cannot send ring because is not incoming");
        ringChainActive_ = false;
        return;
    }
    if (!hasConnectedDevices()) {
        platform::log::logDefault(hfLog(), "Cannot send ring because we are not connected");
        ringChainActive_ = false;
        return;
    }
    if (callState_.isRingType(1)) {
        const std::string number = callState_.getRingNumberText();
        const std::string name = callState_.getRingName();
        const uint8_t type = callState_.getRingNumberType();
        forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) {
            // The caller's number and name are private.
            platform::log::logDefault(hfLog(), "Sending ring notification for call %{private}s \"%{private}s\" to device %{private}s",
                                      number.c_str(), name.c_str(), describe(s.device).c_str());
            // The name in the unit's character set.
            const std::string unitName = convertTextForDevice(name, s.device, s.atSession, kMaxUnsolicitedName);
            StackLockGuard stack;
            // A unit without SCO gets RING at once, not after in-band ring audio.
            const OI_STATUS r = OI_HandsfreeAG_SendRingWithName(h, number.c_str(), type, unitName.c_str(),
                                                                s.scoDisabled ? TRUE : FALSE);
            if (r != OI_OK)
                platform::log::logError(hfLog(), "OI_HandsfreeAG_SendRingWithName failed: %{bluetooth:OI_STATUS}u", r);
        });
    }
    callState_.incrementRingCount();
    ringChainActive_ = true;
    // Captured by value at arming time, so the timer can tell whether its chain is still the
    // current one.
    const uint64_t generation = ringGeneration_;
    telephonyQueue().asyncAfter(kRingIntervalMs, [this, generation] { ringTaskFired(generation); });
}

// Unlike sendRing it arms no timer: a waiting call is announced once per evaluation.
void HandsfreeAGProfile::sendCallWaiting() {
    MutexGuard g(lock_);
    platform::log::logDefault(hfLog(), "Sending call waiting notification to all connected devices");
    const std::string number = callState_.getRingNumberText();
    const std::string name = callState_.getRingName();
    const uint8_t type = callState_.getRingNumberType();
    forEachUnit([&](uint16_t h, HandsfreeDeviceState& s) {
        // Either capability is enough; a unit with neither is passed over.
        if (!s.callWaitingEnabled && !s.threeWayCalling) {
            platform::log::logDefault(hfLog(), "Device %{private}s does not support call waiting!",
                                      describe(s.device).c_str());
            return;
        }
        platform::log::logDefault(hfLog(),
                                  "Sending call waiting notification for call %{private}s \"%{private}s\" to device %{private}s",
                                  number.c_str(), name.c_str(), describe(s.device).c_str());
        const std::string unitName = convertTextForDevice(name, s.device, s.atSession, kMaxUnsolicitedName);
        StackLockGuard stack;
        const OI_STATUS r = OI_HandsfreeAG_SendCallWaitingWithName(h, number.c_str(), type, unitName.c_str());
        if (r != OI_OK)
            platform::log::logError(hfLog(), "OI_HandsfreeAG_SendCallWaitingWithName failed: %{bluetooth:OI_STATUS}u", r);
    });
    callState_.incrementRingCount();
}

// Calls `send` for each unit that should hear about calls. The caller holds lock_, which guards
// the link states.
void HandsfreeAGProfile::forEachUnit(const std::function<void(uint16_t, HandsfreeDeviceState&)>& send) {
    // The handles and pointers are copied out so that the loop does not iterate the map while
    // sending. The pointers are borrowed, so `send` must not destroy a link state.
    std::vector<std::pair<uint16_t, HandsfreeDeviceState*>> units;
    for (auto& [h, s] : deviceStates_) units.emplace_back(h, s.get());
    // If either instance is missing, the suppression below does not apply and the unit is served
    // normally.
    DaemonCore* core = DaemonCore::instance();
    SystemInfo* info = SystemInfo::instance();
    for (auto& [h, s] : units) {
        // The maker's own earbuds hear calls from the paired phone over the management pipe.
        if (core && core->isDevMgmtPipeConnected() && s->device && s->device->supportsZelkoFeature(12) && info &&
            info->enableCrossTransportKeyDerivation3rdParty()) {
            platform::log::logDefault(hfLog(), "Suppressing UpdateCallStatus for device %{private}s",
                                      describe(s->device).c_str());
            continue;
        }
        if (!s->connected) continue;
        send(h, *s);
    }
}

void HandsfreeAGProfile::sendCallIndicator(uint16_t handle, HandsfreeDeviceState& s, bool present) {
    platform::log::logDefault(hfLog(), "Sending call status \"%{public}s\" to device %{private}s",
                              present ? "call active" : "no call active", describe(s.device).c_str());
    StackLockGuard stack;
    OI_STATUS r = OI_HandsfreeAG_SetCallIndicator(handle, present ? 1 : 0);
    if (r != OI_OK) platform::log::logError(hfLog(), "Failed to send call status with result %{bluetooth:OI_STATUS}u", r);
}

namespace {

// Takes no stack lock itself, and neither does sendHeld: the caller holds it, so that two
// indicators can go out under one lock.
OI_STATUS sendSetup(uint16_t handle, Device* device, int32_t setup) {
    platform::log::logDefault(hfLog(), "Sending call setup \"%{public}s\" to device %{private}s", callSetupText(setup),
                              describe(device).c_str());
    return OI_HandsfreeAG_SetCallSetupIndicator(handle, static_cast<OI_UINT8>(setup));
}

OI_STATUS sendHeld(uint16_t handle, Device* device, int32_t held) {
    platform::log::logDefault(hfLog(), "Sending call held status \"%{public}s\" to device %{private}s",
                              callHeldText(held), describe(device).c_str());
    return OI_HandsfreeAG_SetCallHeldIndicator(handle, static_cast<OI_UINT8>(held));
}

void logIndicatorFailure(OI_STATUS r) {
    if (r != OI_OK) platform::log::logError(hfLog(), "Failed to update call indicators with result %{bluetooth:OI_STATUS}u", r);
}

}  // namespace

// A three-way unit hears both indicators, the second only when the first went out; any other
// unit hears callsetup alone, and only when forced.
void HandsfreeAGProfile::sendSetupAndHeld(uint16_t handle, HandsfreeDeviceState& s, int32_t setup, int32_t held,
                                          bool force, bool heldFirst) {
    // Held across both sends, so nothing else that takes the stack lock can come between the two
    // indicators.
    StackLockGuard stack;
    // Stays OI_OK when nothing is sent, so an unforced unit without three-way calling logs no
    // failure.
    OI_STATUS r = OI_OK;
    if (s.threeWayCalling) {
        r = heldFirst ? sendHeld(handle, s.device, held) : sendSetup(handle, s.device, setup);
        if (r == OI_OK) r = heldFirst ? sendSetup(handle, s.device, setup) : sendHeld(handle, s.device, held);
    } else if (force) {
        r = sendSetup(handle, s.device, setup);
    }
    logIndicatorFailure(r);
}

void HandsfreeAGProfile::sendCallHeldThenSetup(uint16_t handle, HandsfreeDeviceState& s, int32_t setup, int32_t held,
                                               bool force) {
    sendSetupAndHeld(handle, s, setup, held, force, true);
}

void HandsfreeAGProfile::sendCallSetupThenHeld(uint16_t handle, HandsfreeDeviceState& s, int32_t setup, int32_t held,
                                               bool force) {
    sendSetupAndHeld(handle, s, setup, held, force, false);
}

// Has neither the three-way test nor the force test, so each unit reached gets the value. It
// serves the case where no call is left.
void HandsfreeAGProfile::sendCallSetupIndicator(uint16_t handle, HandsfreeDeviceState& s, int32_t setup) {
    StackLockGuard stack;
    OI_STATUS r = sendSetup(handle, s.device, setup);
    if (r != OI_OK)
        platform::log::logError(hfLog(), "Failed to send call setup status with result %{bluetooth:OI_STATUS}u", r);
}

void HandsfreeAGProfile::sendVirtualCallStart(uint16_t handle, HandsfreeDeviceState& s) {
    StackLockGuard stack;
    // The set-up step comes first, and call 1 follows only if it went out.
    OI_STATUS r = sendSetup(handle, s.device, 2);
    if (r == OI_OK) {
        platform::log::logDefault(hfLog(), "Sending call status \"call active\" to device %{private}s",
                                  describe(s.device).c_str());
        r = OI_HandsfreeAG_SetCallIndicator(handle, 1);
    }
    logIndicatorFailure(r);
}

// Telephony's change notice. The current list is fetched before lock_ is taken, so the profile is
// not locked during the telephony query. An unchanged list ends here, and only a change of call
// states leads to a new evaluation.
void HandsfreeAGProfile::callListChanged(const UUID& identifier) {
    CallList calls;
    if (TelephonyManager::instance()->getCurrentCalls(&calls) != kTelephonySuccess) {
        platform::log::logError(hfLog(), "getCurrentCalls failed");
        return;
    }
    MutexGuard g(lock_);
    // Copied first, because updateCallList overwrites the stored list when it differs and
    // statesDiffer needs the old one.
    const CallList old = callState_.getCallList();
    if (callState_.updateCallList(calls)) return;
    if (calls.statesDiffer(old)) {
        updateCallStatus(calls);
        return;
    }
    // Only numbers or names changed: the next RING carries the new caller.
    const size_t i = calls.findByIdentifier(identifier);
    if (i < calls.size() && calls[i].state == BT::kCallStateIncoming)
        callState_.setRingState(calls[i].number, calls[i].name, 1);
}

// Evaluates the calls even if nothing changed: unlike callListChanged it ignores the result of
// updateCallList, so the indicators are worked out again from the current list.
void HandsfreeAGProfile::evaluateCurrentCalls() {
    CallList calls;
    if (TelephonyManager::instance()->getCurrentCalls(&calls) != kTelephonySuccess) {
        platform::log::logError(hfLog(), "getCurrentCalls failed");
        return;
    }
    MutexGuard g(lock_);
    callState_.updateCallList(calls);
    updateCallStatus(calls);
}

// ---- the parked SCO route change -------------------------------------------------------------

void HandsfreeAGProfile::setPendingScoRouteChange(uint32_t dataSource, uint32_t reason, uint32_t sampleRate,
                                                  uint16_t handle) {
    MutexGuard g(lock_);
    // The timeout check is armed only if the handle has a device at this moment.
    callState_.setPendingScoRouteChange(dataSource, reason, sampleRate, handle, getDeviceForHandle(handle) != nullptr,
                                        [this](uint64_t ms, std::function<void()> check) {
                                            // The timer fires without lock_, and the check touches
                                            // the parked record, so the lock is taken again around
                                            // it.
                                            telephonyQueue().asyncAfter(ms, [this, check] {
                                                MutexGuard lock(lock_);
                                                check();
                                            });
                                        });
}

bool HandsfreeAGProfile::hasPendingScoRouteChange() {
    MutexGuard g(lock_);
    return callState_.getPendingScoRouteChange() != nullptr;
}

// Replays the parked change as a queue task rather than in the caller's context. The test here
// only avoids queueing for nothing; the task looks again.
void HandsfreeAGProfile::executePendingScoRouteChange() {
    MutexGuard g(lock_);
    if (!callState_.getPendingScoRouteChange()) {
        platform::log::logError(hfLog(), "There was no pending sco route change to execute");
        return;
    }
    telephonyQueue().async([this] {
        MutexGuard lock(lock_);
        // Between queueing and running, the timeout may have deleted the record or a newer one
        // replaced it. The task uses whatever is parked now.
        const ScoRouteChange* pending = callState_.getPendingScoRouteChange();
        if (!pending) return;
        Device* device = getDeviceForHandle(pending->handle);
        HandsfreeDeviceState* state = device ? getDeviceStateForHandle(pending->handle) : nullptr;
        if (!state) {
            platform::log::logDefault(hfLog(), "Audio device has already disconnected, cannot retry route change");
            return;
        }
        // A copy, because clearing the record below leaves `pending` dangling. The clearing comes
        // before the retry, so a change parked again by scoRouteChange is not wiped out.
        const ScoRouteChange change = *pending;
        // Null when the link has no audio context; the route change is then passed on without an
        // audio device.
        HFPAudioDeviceInterface* audio = state->audioContext ? state->audioContext->deviceFor(change.handle) : nullptr;
        callState_.clearPendingScoRouteChange();
        platform::log::logDefault(hfLog(), "Retrying sco route change to device %{private}s", describe(device).c_str());
        scoRouteChange(audio, change.dataSource, change.reason, change.sampleRate);
    });
}
