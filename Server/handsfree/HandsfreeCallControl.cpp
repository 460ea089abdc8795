// Call control from a hands-free unit (ATA, AT+CHUP, AT+CHLD, AT+CLCC) and the AT commands the
// AG layer passes on to the gateway, on the telephony queue. The indicator changes that follow
// an action come later, from the call service's list through the call-status engine.

#include <algorithm>
#include <cstring>

#include "Server/handsfree/ATCommand.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"

namespace {

using handsfree::hfLog;
using handsfree::describe;
using handsfree::kHandlerOk;
using handsfree::kFailure;
using handsfree::kNotAllowed;
using handsfree::kUnsupported;
using handsfree::kInvalidIndex;

constexpr int kServiceEventVirtualCallEnd = 104;
constexpr int kServiceEventPhonebookSyncSupported = 303;

// Folds a telephony result into a handler answer: 0 becomes kHandlerOk and any other value
// kFailure, so the particular telephony error goes no further than this.
int okIf(int32_t telephonyResult) {
    return telephonyResult == 0 ? kHandlerOk : kFailure;
}

// The result can be null, so each handler here tests it before use and answers with an error code
// instead of calling through it.
TelephonyManager* telephony() {
    return TelephonyManager::instance();
}

// An identifier equal to a default-constructed UUID counts as unset. findCallForIndex turns such a
// call down, because releasing and conferencing name the call to telephony by its identifier.
bool isZero(const UUID& id) {
    return id == UUID();
}

// +CLCC's state of a call status; -1 for a status outside 1-7.
int clccState(uint32_t status) {
    switch (status) {
        case BT::kCallStateActive:
        // +CLCC has no state of its own for a virtual call, so it is listed as active.
        case BT::kCallStateVirtual:
            return 0;
        case BT::kCallStateHeld:
            return 1;
        case BT::kCallStateDialing:
            return 2;
        case BT::kCallStateAlerting:
            return 3;
        case BT::kCallStateIncoming:
            return 4;
        case BT::kCallStateWaiting:
            return 5;
        default:
            // listCurrentCalls leaves out a call that gets this value and goes on with the next
            // one.
            return -1;
    }
}

}  // namespace

// ---- ATA -------------------------------------------------------------------------------------

int HandsfreeAGProfile::answerCall(uint16_t handle) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    // The unit is marked as the one answering only when it is the sole connected one. hangUpCall
    // and rejectCall clear the mark again.
    if (state && getConnectedDeviceCount() == 1) state->answering = true;
    stopRing();
    // This is a copy, so the tests that follow all look at the same list even if the call service
    // stores a new one meanwhile.
    const CallList calls = callState_.getCallList();
    if (!calls.hasIncoming() && !calls.hasWaiting()) {
        platform::log::logError(hfLog(), "Ignoring answer event as there are no ringing or waiting calls");
        return kFailure;
    }
    // The call list decides whether there is something to answer. A setup value other than 1
    // (incoming) is logged as a mismatch, but the answer still goes ahead.
    if (!callState_.isCallSetup(1))
        platform::log::logError(hfLog(),
                                "Unexpected answer event as our call setup state is \"%{public}s\", not \"%{public}s\"",
                                callSetupText(callState_.getCallSetup()), callSetupText(1));
    TelephonyManager* t = telephony();
    const bool answered = t && t->answerIncomingCall(getAudioDeviceUID(handle)) == 0;
    // Indicators normally follow from the call list later on. A unit that needs the workaround
    // gets call = 1 and then callsetup = 0 at once, and only after telephony has accepted the
    // answer, so a failed answer never shows up on the unit as an active call.
    if (answered && state && state->needsAnswerWorkaround()) {
        platform::log::logDefault(hfLog(), "This kit requires a hack to answer incoming calls.");
        // The stack lock is taken inside lock_. Code that needs both has to keep this order, or
        // two threads could wait on each other.
        StackLockGuard stack;
        OI_HandsfreeAG_SetCallIndicator(handle, 1);
        OI_HandsfreeAG_SetCallSetupIndicator(handle, 0);
    }
    return answered ? kHandlerOk : kFailure;
}

// ---- AT+CHUP ---------------------------------------------------------------------------------

int HandsfreeAGProfile::handleHangUp(uint16_t handle) {
    // hangUpCall takes lock_ again while it is held here, and rejectCall does so once more below
    // that, so lock_ has to be recursive.
    MutexGuard g(lock_);
    // While a virtual call is giving way to another state the unit still gets a success answer,
    // but no call is touched.
    if (callState_.ignoreHangUp) {
        platform::log::logDefault(hfLog(), "Ignoring call hangup event as we are transitioning from Virtual Call");
        return kHandlerOk;
    }
    const int result = hangUpCall(handle);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    // A unit flagged as a noisy car kit has its audio link cut right after a successful hang-up.
    // kHandlerOk also comes back for a rejected ringing call and for an acknowledged virtual call,
    // so the link is cut in those cases as well.
    if (result == kHandlerOk && state && state->isNoisyCarKit()) {
        platform::log::logDefault(hfLog(),
                                  "Disconnecting sco early w/o notifying audio layer as device %{private}s is a noisy "
                                  "carkit",
                                  describe(state->device).c_str());
        StackLockGuard stack;
        OI_HandsfreeAG_DisconnectAudio(handle);
    }
    return result;
}

// Ends one thing per command, by priority: a ringing call if nothing is active, then active or
// outgoing calls, then a virtual call, then held calls. With one active and one waiting call,
// `ringing` is true but countActive() is 1, so the active call is hung up and the waiting one is
// not rejected. With one held and one incoming call, countActive() is 0, so the incoming call is
// rejected and the held one stays.
int HandsfreeAGProfile::hangUpCall(uint16_t handle) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    if (state) state->answering = false;
    const CallList calls = callState_.getCallList();
    const bool ringing = calls.hasIncoming() || calls.hasWaiting();
    if (ringing) {
        if (calls.countActive() == 0) {
            platform::log::logDefault(hfLog(), "Found incoming call to reject");
            return rejectCall(handle);
        }
        platform::log::logDefault(hfLog(), "We have both an incoming and active call, hanging up the active call.");
    }
    TelephonyManager* t = telephony();
    if (calls.countActive() > 0 || calls.countOutgoing() > 0) {
        platform::log::logDefault(hfLog(), "Found active call to hang up");
        // Set before telephony is asked and whatever it answers. An outgoing call that was never
        // connected sets it too.
        if (state) state->hungUpActiveCall = true;
        return t ? okIf(t->hangupActiveCall()) : kFailure;
    }
    if (callState_.virtualCallActive) {
        platform::log::logDefault(hfLog(), "Found ongoing virtual call - Acking device and notifying upper layers.");
        // No telephony request is made for a virtual call: the upper layers learn of it through
        // this event and the unit gets its success answer. Without a state for the handle the
        // event carries a null device.
        notifyServiceEvent(state ? state->device : nullptr, kServiceEventVirtualCallEnd, 0);
        return kHandlerOk;
    }
    // Nothing is ringing, active, outgoing or virtual by this point, since each of those cases has
    // returned above. Held calls are the last thing a hang-up can mean.
    if (calls.countHeld() > 0) {
        platform::log::logDefault(hfLog(), "Hanging up held call.");
        return t ? okIf(t->releaseHeldCalls()) : kFailure;
    }
    platform::log::logError(hfLog(), "Hangup event was unexpected - dumping state and call list...");
    platform::log::logError(hfLog(),
                            "callSetup: %{public}s, callRinging: %{public}s, callWaiting: %{public}s, calls: "
                            "%{private}s",
                            callSetupText(callState_.getCallSetup()), calls.hasIncoming() ? "yes" : "no",
                            calls.hasWaiting() ? "yes" : "no", calls.describeCallList().c_str());
    return kFailure;
}

// Serves AT+CHUP through hangUpCall and AT+CHLD=0 through callHold. Ringing stops first, even if
// there turns out to be no call to reject. As in answerCall, the call list decides and an
// unexpected setup value is only logged.
int HandsfreeAGProfile::rejectCall(uint16_t handle) {
    MutexGuard g(lock_);
    stopRing();
    if (HandsfreeDeviceState* state = getDeviceStateForHandle(handle)) state->answering = false;
    const CallList calls = callState_.getCallList();
    if (!calls.hasIncoming() && !calls.hasWaiting()) {
        platform::log::logError(hfLog(), "Can't reject incoming call as there are no ringing or waiting calls");
        return kFailure;
    }
    if (!callState_.isCallSetup(1))
        platform::log::logError(hfLog(),
                                "Attempting to reject incoming call but call setup is \"%{public}s\" instead of "
                                "\"%{public}s\"",
                                callSetupText(callState_.getCallSetup()), callSetupText(1));
    TelephonyManager* t = telephony();
    return t ? okIf(t->rejectIncomingCall()) : kFailure;
}

// ---- AT+CHLD ---------------------------------------------------------------------------------

int HandsfreeAGProfile::callHold(uint16_t handle, uint32_t n) {
    // The call list and the setup value are read once up front, so every branch below judges the
    // same snapshot. The setup value tells whether a call is still being established: 0 none, 1
    // incoming, 2 outgoing, 3 outgoing alert.
    MutexGuard g(lock_);
    Device* device = getDeviceForHandle(handle);
    const std::string name = describe(device);
    const CallList calls = callState_.getCallList();
    const int32_t setup = callState_.getCallSetup();
    const bool waiting = calls.hasWaiting();
    const bool activeOrHeld = calls.countActive() > 0 || calls.countHeld() > 0;
    TelephonyManager* t = telephony();
    if (!t) return kFailure;
    switch (n) {
        case 0:
            platform::log::logDefault(hfLog(), "Received release held calls event from device %{private}s", name.c_str());
            // A ringing or waiting call comes before the held ones: with one held and one waiting
            // call, the waiting call is rejected and the held call is left alone.
            if (calls.hasIncoming() || waiting) return rejectCall(handle);
            // Nothing is ringing or waiting here, so a setup other than 0 belongs to a call still
            // being placed, or to a setup value that is not in step with the list. Held calls are
            // not released in that state.
            if (setup != 0) {
                platform::log::logError(hfLog(),
                                        "Ignoring release held calls event as we are still in call setup state "
                                        "\"%{public}s\"",
                                        callSetupText(setup));
                return kFailure;
            }
            if (calls.countHeld() > 0) return okIf(t->releaseHeldCalls());
            platform::log::logError(hfLog(), "Ignoring release held calls event as we have no held calls");
            return kFailure;
        case 1:
            platform::log::logDefault(hfLog(),
                                      "Received release active calls and answer incoming call event from device "
                                      "%{private}s",
                                      name.c_str());
            // A waiting call is enough to go ahead. The setup value is compared only for the log.
            if (waiting) {
                if (setup != 1)
                    platform::log::logError(hfLog(),
                                            "Unexpected release active calls event as our call setup state is "
                                            "\"%{public}s\", not \"%{public}s\"",
                                            callSetupText(setup), callSetupText(1));
                return okIf(t->releaseActiveCalls(getAudioDeviceUID(handle)));
            }
            if (setup == 0) {
                // A held call on its own passes this test too, so the request reaches telephony
                // even when nothing is active.
                if (activeOrHeld) return okIf(t->releaseActiveCalls(getAudioDeviceUID(handle)));
                platform::log::logError(hfLog(), "Ignoring release active calls event as there are no active or held calls");
                return kFailure;
            }
            // A setup is in progress and no call is waiting, so only an outgoing call can be ended
            // here. For a first incoming call (setup 1, nothing waiting, nothing outgoing) this
            // falls through to kFailure; such a call is taken with ATA instead.
            if (calls.countOutgoing() > 0) return okIf(t->hangupActiveCall());
            platform::log::logError(hfLog(), "Ignoring release active calls event as there are no outgoing calls");
            return kFailure;
        case 2:
            platform::log::logDefault(hfLog(), "Received hold active calls event from device %{private}s", name.c_str());
            if (waiting) {
                if (setup != 1)
                    platform::log::logError(hfLog(),
                                            "Unexpected hold active calls event as our call setup state is "
                                            "\"%{public}s\", not \"%{public}s\"",
                                            callSetupText(setup), callSetupText(1));
                return okIf(t->holdActiveCalls(getAudioDeviceUID(handle)));
            }
            if (setup != 0) {
                platform::log::logError(hfLog(),
                                        "Ignoring hold active calls event as there are is an outgoing call in progress");
                // A call still being set up cannot be put on hold. This is the one refusal in this
                // method that answers kNotAllowed and not kFailure, so the two cases can be told
                // apart.
                return kNotAllowed;
            }
            // As with action 1, a lone held call is enough for the request to be passed on.
            if (activeOrHeld) return okIf(t->holdActiveCalls(getAudioDeviceUID(handle)));
            platform::log::logError(hfLog(), "Ignoring hold active calls event as there are no active or held calls");
            return kFailure;
        case 3:
            platform::log::logDefault(hfLog(), "Received add held call event from device %{private}s", name.c_str());
            // Joining needs a held call. Unlike the actions above, the setup value plays no part.
            if (calls.countHeld() > 0) return okIf(t->addHeldCall());
            platform::log::logError(hfLog(), "Ignoring add held call event as there are no held calls");
            return kFailure;
        case 4:
            platform::log::logDefault(hfLog(), "Received call transfer event from device %{private}s", name.c_str());
            platform::log::logError(hfLog(), "Call transfer event not supported");
            return kUnsupported;
        default:
            break;
    }
    // 5 to 9 have no action. Turning them away here also means the split below works on at least
    // two digits, so the leading digit and the index are separate.
    if (n < 10) {
        platform::log::logError(hfLog(), "Received unknown handsfree event - %d", static_cast<int>(n));
        return kUnsupported;
    }
    // 1x and 2x: the leading digit is the action, the rest the call's index (1105 is 1, 105).
    uint32_t divisor = 1;
    while (n / divisor >= 10) divisor *= 10;
    // For 1105 the loop stops at divisor 1000, giving d = 1 and x = 105. For 10 it gives d = 1 and
    // x = 0, and findCallForIndex reads index 0 as the oldest call. A 32-bit n takes the divisor
    // to 1000000000 at most, so it cannot overflow.
    const uint32_t d = n / divisor;
    const uint32_t x = n % divisor;
    if (d == 1) {
        platform::log::logDefault(hfLog(), "Received release active call event for call index %d from device %{private}s",
                                  static_cast<int>(x), name.c_str());
        return releaseCall(x);
    }
    if (d == 2) {
        platform::log::logDefault(hfLog(), "Received private conference event for call index %d from device %{private}s",
                                  static_cast<int>(x), name.c_str());
        return privateConference(x);
    }
    // A leading digit of 3 or more ends here, 31 for example.
    platform::log::logError(hfLog(), "Received unknown handsfree event - %d", static_cast<int>(n));
    return kUnsupported;
}

// Resolves an index from the unit to a call. The list last sent by listCurrentCalls is searched
// first, since those are the indexes the unit was given, and the current list second. `*out` is
// written only when the result is true, and `release` affects nothing but the log text. Callers
// hold lock_.
bool HandsfreeAGProfile::findCallForIndex(uint32_t index, bool release, BT::CallInfo* out) {
    const CallList sent = callState_.getSentCalls();
    const CallList stored = callState_.getCallList();
    // Points into `sent` or `stored`, which are local copies, so the call has to be copied to
    // `*out` before returning.
    const BT::CallInfo* pick = nullptr;
    bool fromSent = true;
    // "Oldest" is taken to mean the lowest index. Calls with index 0 are passed over as having
    // none, so indexes 0, 3 and 2 give the call with 2, and a list without a usable index gives
    // null.
    auto lowest = [](const CallList& list) -> const BT::CallInfo* {
        const BT::CallInfo* best = nullptr;
        for (const BT::CallInfo& c : list)
            if (c.index != 0 && (!best || c.index < best->index)) best = &c;
        return best;
    };
    if (index == 0) {
        platform::log::logDefault(hfLog(), release ? "Allowing zero index release active call command - finding index of oldest call"
                                                   : "Allowing zero index private conference command - finding index of oldest call");
        pick = lowest(sent);
        if (!pick) {
            pick = lowest(stored);
            fromSent = false;
        }
    } else {
        // Only a call that carries this index: never another one in its place.
        if (size_t i = sent.findByIndex(index); i < sent.size()) {
            pick = &sent[i];
        } else if (size_t j = stored.findByIndex(index); j < stored.size()) {
            pick = &stored[j];
            fromSent = false;
        }
    }
    // Telephony could not be told which call is meant without an identifier, so the lookup fails.
    // The other list is not tried in its place.
    if (pick && isZero(pick->identifier)) {
        platform::log::logDefault(hfLog(),
                                  fromSent ? "Found invalid call in sent calls at index %d (call: %{private}s)"
                                           : "Found invalid call in current calls at index %d (call: %{private}s)",
                                  static_cast<int>(pick->index), describeCall(*pick).c_str());
        pick = nullptr;
    }
    if (!pick) return false;
    *out = *pick;
    return true;
}

int HandsfreeAGProfile::releaseCall(uint32_t index) {
    MutexGuard g(lock_);
    TelephonyManager* t = telephony();
    // Comes before the index lookup, so without three-way calling the unit gets kUnsupported
    // whatever index it sent.
    if (!t || !t->supports3WC()) return kUnsupported;
    BT::CallInfo call;
    if (!findCallForIndex(index, true, &call)) {
        platform::log::logError(hfLog(), "Failed to release call - bad call index %d", static_cast<int>(index));
        return kInvalidIndex;
    }
    // The identifier goes to telephony, not the index: the index may come from an earlier listing,
    // while the identifier still names the same call.
    return okIf(t->releaseCall(call.identifier));
}

// Takes the same steps as releaseCall, with the same error answers, and differs only in the
// request made to telephony.
int HandsfreeAGProfile::privateConference(uint32_t index) {
    MutexGuard g(lock_);
    TelephonyManager* t = telephony();
    if (!t || !t->supports3WC()) return kUnsupported;
    BT::CallInfo call;
    if (!findCallForIndex(index, false, &call)) {
        platform::log::logError(hfLog(), "Failed to conference call - bad call index %d", static_cast<int>(index));
        return kInvalidIndex;
    }
    return okIf(t->privateConference(call.identifier));
}

// ---- AT+CLCC ---------------------------------------------------------------------------------

int HandsfreeAGProfile::listCurrentCalls(uint16_t handle) {
    MutexGuard g(lock_);
    // During these transitions the unit gets a success answer with no entries, and the list
    // remembered from the previous answer stays as it was.
    if (callState_.virtualCallEnding || callState_.ignoreHangUp) return kHandlerOk;
    const CallList calls = callState_.getCallList();
    // Gathers only the calls that really went out, so later index lookups match what the unit was
    // shown.
    CallList sent;
    for (const BT::CallInfo& call : calls) {
        const int state = clccState(call.state);
        // The index is sent as one byte. Without this limit 256 would be cut to 0 and name the
        // wrong call.
        if (state < 0 || call.index > 0xFF) {
            platform::log::logDefault(hfLog(), "Found invalid call status - skipping call: %{private}s",
                                      describeCall(call).c_str());
            continue;
        }
        // A call without a number leaves this empty, and the stack is then given a null pointer
        // instead of an empty string. The name is treated the same way.
        const std::string number = call.number.getNumber().empty() ? std::string() : call.number.getDisplayText();
        OI_STATUS s;
        {
            StackLockGuard stack;
            // The direction flag is the reverse of `outgoing`, as +CLCC uses 0 for an outgoing
            // call and 1 for an incoming one.
            s = OI_HandsfreeAG_SendCurrentCall(handle, static_cast<OI_UINT8>(call.index), call.outgoing ? FALSE : TRUE,
                                               static_cast<OI_UINT8>(state), 0, call.conferenced ? TRUE : FALSE,
                                               number.empty() ? nullptr : number.c_str(), call.number.getType(),
                                               call.name.empty() ? nullptr : call.name.c_str());
        }
        if (s != OI_OK) {
            platform::log::logError(hfLog(), "Failed to list current calls with result %{bluetooth:OI_STATUS}u", s);
            // The first failed send ends the listing. Calls sent before it stay in `sent`, and the
            // handler still answers kHandlerOk.
            break;
        }
        sent.add(call);
    }
    // Replaces the previous list, even with an empty or partial one. findCallForIndex looks here
    // first when the unit next sends an index.
    callState_.setSentCalls(sent);
    return kHandlerOk;
}

// ---- AT commands the AG layer passes on ------------------------------------------------------

void HandsfreeAGProfile::handleVendorCommand(uint16_t handle, const ATParsedCommand& command) {
    BD_ADDR address{};
    {
        // The address is copied while the stack lock is held, because the pointer refers to the
        // stack's own data. The scope ends before lock_ is taken, which keeps the order used
        // elsewhere: lock_ first, then the stack.
        StackLockGuard stack;
        const BD_ADDR* a = OI_HandsfreeAG_GetRemoteAddress(handle);
        if (!a) {
            platform::log::logError(hfLog(), "Could not get bdaddr from handle %d", handle);
            OI_HandsfreeAG_SendResult(handle, OI_AT_ERROR);
            return;
        }
        address = *a;
    }
    DeviceManager* m = DeviceManager::instance();
    Device* device = m ? m->getDevice(address, true) : nullptr;
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = device ? getDeviceStateForDevice(device) : nullptr;
    if (!state) {
        platform::log::logError(hfLog(), "Could not get handsfree device state from '%{private}s'",
                                device ? device->getName().c_str() : "NULL");
        // The unit still gets its final result rather than waiting for one.
        StackLockGuard stack;
        OI_HandsfreeAG_SendResult(handle, OI_AT_ERROR);
        return;
    }
    // Read before the command runs, since the command itself may be what turns phonebook sync on.
    // The comparison after the answer then reports the change once: false before and true after
    // sends the event, true before sends nothing.
    const bool syncedBefore = device->supportsPhonebookSync();
    ATCommandHolder holder = ATCommandFactory::create(device, command);
    // The command has to run before its answer is built from the same holder.
    runATCommand(holder, device, state->atSession);
    const std::string response = getATResponse(holder, device);
    {
        StackLockGuard stack;
        const OI_STATUS s =
            OI_HandsfreeAG_SendCustomResponse(handle, response.c_str(), static_cast<OI_UINT16>(response.size()));
        // A failed send is only logged. The phonebook check below still runs, as the command has
        // already taken effect.
        if (s != OI_OK)
            platform::log::logError(hfLog(),
                                    "Failed to send the response to %{public}s with result %{bluetooth:OI_STATUS}u",
                                    command.name.c_str(), s);
    }
    if (!syncedBefore && device->supportsPhonebookSync()) {
        platform::log::logDefault(hfLog(), "Sending 'phonebook sync supported' event for device %{private}s",
                                  describe(device).c_str());
        // Goes out after the unit has its answer and with the stack lock released, though lock_ is
        // still held.
        notifyServiceEvent(device, kServiceEventPhonebookSyncSupported, 0);
    }
}

// Sends the text unchanged to the unit's link. A null device, or one without a hands-free state,
// is silently passed over, and the result of the send is not reported to the caller.
void HandsfreeAGProfile::sendVoiceAssistantStatus(Device* device, const std::string& text) {
    platform::log::logDefault(hfLog(), "Sending '%{public}s Kalu status event for device %{public}s", text.c_str(),
                              describe(device).c_str());
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = device ? getDeviceStateForDevice(device) : nullptr;
    if (!state) return;
    StackLockGuard stack;
    OI_HandsfreeAG_SendCustomResponse(state->handle, text.c_str(), static_cast<OI_UINT16>(text.size()));
}
