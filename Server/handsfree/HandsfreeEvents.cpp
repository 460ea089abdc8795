// What a hands-free unit does, as the AG layer reports it: the dispatch of its events on the
// telephony queue, with the answer to its AT command, and its audio events.

#include <algorithm>
#include <cstring>

#include "Server/audio/RemoteClient.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/Managers.h"
#include "Server/core/Signpost.h"
#include "Server/core/SystemInfo.h"
#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeAudioContext.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/handsfree/HandsfreeService.h"
#include "Server/managers/Device.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "stack/hci/hci_flow.h"

namespace {

using handsfree::hfLog;
using handsfree::describe;
using handsfree::kHandlerOk;
using handsfree::kUnsupported;

// Tells an address that was never filled in from a real one. handleEvent asks this before a
// lookup, so that an all-zero address never reaches the device manager.
bool isZero(const BD_ADDR& a) {
    return std::all_of(a.addr, a.addr + sizeof a.addr, [](OI_UINT8 b) { return b == 0; });
}

// The cast gives null when there is no chipset or when it is of another class, so callers test the
// pointer before each use and simply skip the chipset step.
ChipsetBase* chipsetBase() {
    return dynamic_cast<ChipsetBase*>(Chipset::instance());
}

// Reads a debug switch so that anything missing counts as off: no settings object, a key that
// getBool does not find, or a stored false. The order of the && chain matters, since getBool fills
// `on` before the last operand reads it.
bool debugFlag(const char* section, const char* key) {
    bool on = false;
    DebugSettings* s = DebugSettings::instance();
    return s && s->getBool(section, key, on) && on;
}

// Handler results: 255 is OK; any other value goes back as +CME ERROR with that code, which
// the AG layer turns into plain ERROR for a unit that did not enable extended errors.
// No reply: the event answers no AT command.
constexpr int kNoReply = -1;

// Service events of the voice link.
constexpr int kServiceEventAudioConnected = 101;
constexpr int kServiceEventAudioDisconnected = 102;
// Sent by applyEpaPolicy and by the audio disconnection. The second goes out only while
// epaEnabled_ is set, so listeners do not hear of a disabling that no enabling came before.
constexpr int kServiceEventEpaEnabled = 702;
constexpr int kServiceEventEpaDisabled = 703;
// The delays of the audio workaround for car kits that need their audio request accepted and
// the audio pulled back: before accepting, and before closing the audio that came up.
constexpr uint64_t kHackAcceptDelayMs = 10;
constexpr uint64_t kHackCloseDelayMs = 20;
// The pause before audio is tried again after a failed connection, for the two device types that
// get such a retry.
constexpr uint64_t kAudioFailureRetryMs = 100;
// The chipset's requester id for the voice link.
constexpr uint32_t kHfpRequester = 2;

// Turns a handler's result into the one answer the unit's AT command gets. The test for kNoReply
// has to come first: -1 cast to OI_UINT16 would go out as error code 65535. As examples, 255 sends
// OK, 23 from a failed redial sends +CME ERROR with 23, and 0 is an error too, with code 0.
void reply(uint16_t handle, int result) {
    if (result == kNoReply) return;
    StackLockGuard stack;
    const OI_STATUS s = result == kHandlerOk
                            ? OI_HandsfreeAG_SendResult(handle, OI_OK)
                            : OI_HandsfreeAG_SendExtendedError(handle, OI_AT_CME_ERROR, static_cast<OI_UINT16>(result));
    if (s != OI_OK) platform::log::logError(hfLog(), "Failed to send extended result code - %{bluetooth:OI_STATUS}u", s);
}

// Sends a plain ERROR without a code, for commands that are refused outside the handler results:
// the handle has no device or state, or a codec connection is turned down.
void sendError(uint16_t handle) {
    StackLockGuard stack;
    OI_HandsfreeAG_SendResult(handle, OI_AT_ERROR);
}

}  // namespace

// Finds the device behind the handle, runs the handler of the event and sends its result at the
// end. lock_ is held throughout, and handlers such as handleAudioEvent and redial take it again,
// so it must let the same thread in twice. Where this code needs both locks, lock_ comes first and
// the stack lock second; the opposite order could deadlock with a thread that is in here.
void HandsfreeAGProfile::handleEvent(const OI_HANDSFREE_AG_EVENT& e) {
    Signpost::instance()->traceEvent3to6(static_cast<uint64_t>(SignpostEvent::HandsfreeCommand));
    MutexGuard g(lock_);
    const uint16_t handle = e.handle;
    Device* device = getDeviceForHandle(handle);
    // Only the two connect events carry a pointer in a1. In the others a1 is a plain number, such
    // as a status, a gain or a memory location, and must not be read through as an address.
    const bool carriesAddress = e.event == OI_HFAG_EVENT_CONNECT_IND || e.event == OI_HFAG_EVENT_CONNECT_COMPLETE;
    const BD_ADDR* address = carriesAddress ? reinterpret_cast<const BD_ADDR*>(e.a1) : nullptr;
    if (!device) {
        if (e.event == OI_HFAG_EVENT_DISCONNECTED) {
            // The unit's link is gone before its SLC: nothing is tracked, the base still hears it.
            linkDisconnected(handle, static_cast<int>(e.a1));
            return;
        }
        // An untracked handle is acceptable only for the connect events, which bring the address
        // to look the device up by. Other commands get ERROR, so that the unit is not left waiting
        // for an answer.
        if (!carriesAddress) {
            platform::log::logError(hfLog(),
                                    "Received command from handle %d before the device was connected. Looks like the "
                                    "device is sending commands before SLC is complete....",
                                    handle);
            sendError(handle);
            return;
        }
        if (!address || isZero(*address)) {
            // A completed connection is a report and not a command, so it ends with a log line;
            // the connection request below is answered with ERROR.
            if (e.event == OI_HFAG_EVENT_CONNECT_COMPLETE) {
                platform::log::logError(hfLog(), "Received SLC connect complete event for unknown device");
                return;
            }
            platform::log::logError(hfLog(), "Unexpected event without a valid handle or a valid address... Event is %d",
                                    e.event);
            sendError(handle);
            return;
        }
        DeviceManager* m = DeviceManager::instance();
        device = m ? m->getDevice(*address, true) : nullptr;
        if (!device) return;
    }
    const std::string name = describe(device);
    // Stays at kNoReply unless a case answers an AT command. The connection events and most audio
    // events leave it alone, and reply() then sends nothing.
    int result = kNoReply;
    switch (e.event) {
        case OI_HFAG_EVENT_CONNECT_IND: {
            const bool accept = acceptIncomingConnection(device);
            platform::log::logDefault(hfLog(),
                                      "Received incoming handsfree connection request for device %{private}s - "
                                      "%{public}s request",
                                      name.c_str(), accept ? "accepting" : "denying");
            // This guard lives until the end of the case, so the response and the step to the
            // connecting state happen under one hold of the stack lock. Only an accepted request
            // marks the device as connecting.
            StackLockGuard stack;
            OI_STATUS s = OI_HandsfreeAG_ConnectResponse(handle, accept ? TRUE : FALSE);
            if (s != OI_OK)
                platform::log::logError(hfLog(), "Failed to %{public}s connection with result %{bluetooth:OI_STATUS}u",
                                        accept ? "accept" : "deny", s);
            if (accept) setDeviceConnecting(device, true);
            break;
        }
        case OI_HFAG_EVENT_CONNECT_COMPLETE:
            handleConnectComplete(device, e, *address);
            break;
        case OI_HFAG_EVENT_DISCONNECTED: {
            const OI_STATUS status = static_cast<OI_STATUS>(e.a1);
            // These two statuses count as an ordinary end of the link and are logged as such;
            // others are logged as errors. The cleanup by linkDisconnected is the same for both.
            if (status == 926 || status == 927)
                platform::log::logDefault(hfLog(), "Received handsfree disconnection event for device %{private}s",
                                          name.c_str());
            else
                platform::log::logError(
                    hfLog(), "Received handsfree disconnection event for device %{private}s with result %{bluetooth:OI_STATUS}u",
                    name.c_str(), status);
            linkDisconnected(handle, status);
            break;
        }
        // handleAudioEvent answers these itself where an answer is due, so the result stays
        // kNoReply; setting one here would send the unit a second answer.
        case OI_HFAG_EVENT_AUDIO_REQUEST:
        case OI_HFAG_EVENT_CODEC_CONNECTION_REQUEST:
        case OI_HFAG_EVENT_AUDIO_CONNECTED:
        case OI_HFAG_EVENT_AUDIO_DISCONNECTED:
        case OI_HFAG_EVENT_CODEC_CONFIRMED:
        case OI_HFAG_EVENT_CODECS_CHANGED:
            handleAudioEvent(e);
            break;
        // Gain reports are answered with OK from here, whatever handleAudioEvent does with the
        // value. That is why it sends no ERROR for them when it finds no state.
        case OI_HFAG_EVENT_MIC_GAIN:
        case OI_HFAG_EVENT_SPEAKER_GAIN:
            handleAudioEvent(e);
            result = kHandlerOk;
            break;
        case OI_HFAG_EVENT_ANSWER:
            platform::log::logDefault(hfLog(), "Received call answer event from device %{private}s", name.c_str());
            result = answerCall(handle);
            break;
        case OI_HFAG_EVENT_HANG_UP:
            platform::log::logDefault(hfLog(), "Received call hangup event (AT+CHUP) from device %{private}s",
                                      name.c_str());
            result = handleHangUp(handle);
            break;
        case OI_HFAG_EVENT_CALL_HOLD:
            platform::log::logDefault(hfLog(), "Received call hold event (AT+CHLD) from device %{private}s", name.c_str());
            result = callHold(handle, static_cast<uint32_t>(e.a1));
            break;
        case OI_HFAG_EVENT_LIST_CALLS:
            platform::log::logDefault(hfLog(), "Received list calls request (AT+CLCC) from device %{private}s",
                                      name.c_str());
            result = listCurrentCalls(handle);
            break;
        // Comes back with 255 or an error code for reply(). For the three ways of placing a call,
        // a success also marks the call active with the RemoteClient; a DTMF tone does not.
        case OI_HFAG_EVENT_DIAL:
        case OI_HFAG_EVENT_DIAL_MEMORY:
        case OI_HFAG_EVENT_REDIAL:
        case OI_HFAG_EVENT_DTMF:
            result = handleDialingEvent(e, device);
            break;
        // A refused start comes back as 0 and so reaches the unit as an error with code 0. A
        // request to end the session is not refused because of a call.
        case OI_HFAG_EVENT_VOICE_RECOGNITION:
            platform::log::logDefault(hfLog(), "Received voice recognition event from device %{private}s", name.c_str());
            result = voiceRecognitionRequest(handle, static_cast<uint32_t>(e.a1));
            break;
        case OI_HFAG_EVENT_VOICE_TAG: {
            platform::log::logDefault(
                hfLog(), "Received unsupported handsfree event (voice tag retrieval) from device %{private}s",
                name.c_str());
            // The null input tells the unit that there is no number to give. The guard is released
            // when the case is left, before reply() takes the stack lock for the final OK or
            // error.
            StackLockGuard stack;
            const OI_STATUS s = OI_HandsfreeAG_SendInput(handle, nullptr);
            if (s != OI_OK) platform::log::logError(hfLog(), "OI_HandsfreeAG_SendInput failed %{bluetooth:OI_STATUS}u", s);
            result = s == OI_OK ? kHandlerOk : 0;
            break;
        }
        case OI_HFAG_EVENT_NREC_OFF:
            platform::log::logDefault(hfLog(), "Received EC/NR disable event from device %{private}s", name.c_str());
            result = disableEcnr(handle);
            break;
        case OI_HFAG_EVENT_CALL_WAITING: {
            const bool enable = e.a1 != 0;
            platform::log::logDefault(hfLog(), "Received call waiting %{public}s event from device %{private}s",
                                      enable ? "enable" : "disable", name.c_str());
            result = setCallWaitingNotification(handle, enable);
            break;
        }
        // a1 is the response that could not be sent and a2 the status of the failure. The link is
        // dropped and the result stays kNoReply, since another answer would have to go over the
        // same link.
        case OI_HFAG_EVENT_RESPONSE_FAILED: {
            platform::log::logError(hfLog(),
                                    "Received response error %{bluetooth:OI_STATUS}u while sending response %d - "
                                    "disconnecting immediately",
                                    static_cast<OI_STATUS>(e.a2), static_cast<int>(e.a1));
            StackLockGuard stack;
            OI_HandsfreeAG_Disconnect(handle);
            break;
        }
        case OI_HFAG_EVENT_OPERATOR_QUERY:
            platform::log::logDefault(hfLog(), "Received network operator request event from device %{private}s",
                                      name.c_str());
            result = sendNetworkOperator(handle);
            break;
        case OI_HFAG_EVENT_SUBSCRIBER_NUMBER:
            platform::log::logDefault(hfLog(), "Received subscriber number request event from device %{private}s",
                                      name.c_str());
            result = sendSubscriberNumber(handle);
            break;
        case OI_HFAG_EVENT_RESPONSE_HOLD_QUERY:
            platform::log::logDefault(
                hfLog(), "Received unsupported handsfree event (response and hold query) from device %{private}s",
                name.c_str());
            result = kUnsupported;
            break;
        case OI_HFAG_EVENT_RESPONSE_HOLD:
            platform::log::logDefault(hfLog(),
                                      "Received unsupported handsfree event (response and hold) from device %{private}s",
                                      name.c_str());
            result = kUnsupported;
            break;
        // a1 is the indicator's assigned number and a2 its value. For example, 2 with 80 stores a
        // battery level of 80, while 2 with 101 is refused with 0, which reply() sends as an
        // error. With 1, a nonzero value raises service event 105 and zero raises 106.
        case OI_HFAG_EVENT_HF_INDICATOR:
            platform::log::logDefault(hfLog(), "Received HF indicator event from device %{private}s", name.c_str());
            result = hfIndicatorValue(handle, static_cast<uint32_t>(e.a1), static_cast<uint32_t>(e.a2));
            break;
        // Unknown events are still answered, with error 4, so a command this code does not handle
        // does not leave the unit waiting.
        default:
            platform::log::logDefault(hfLog(), "Received unsupported handsfree event (%d) from device %{private}s",
                                      e.event, name.c_str());
            result = kUnsupported;
            break;
    }
    reply(handle, result);
}

// Settles an attempt to connect: a timed-out one may be tried again, and otherwise the outcome,
// good or bad, is passed to setDeviceConnected. The status is in a2 here, because a1 holds the
// address.
void HandsfreeAGProfile::handleConnectComplete(Device* device, const OI_HANDSFREE_AG_EVENT& e, const BD_ADDR&) {
    const OI_STATUS status = static_cast<OI_STATUS>(e.a2);
    const int result = StackManager::resultFromStatus(status, 0);
    // The result that stands for a timeout, as the log below says. A retry needs the service to
    // have this device down as pending one; without that the timeout is treated like any other
    // failure.
    if (result == 307) {
        HandsfreeService* service = HandsfreeService::instance();
        if (service && service->isPendingRetry(device)) {
            platform::log::logDefault(hfLog(), "SLC connection to device %{private}s timed out - trying connection again",
                                      describe(device).c_str());
            StackLockGuard stack;
            // Leaving here keeps the first timeout quiet, because the new attempt is under way and
            // the device has not failed yet. If the attempt cannot even be started, control falls
            // through and the failure is reported with the original status.
            if (connectAttempt(device) == 0) return;
        } else {
            platform::log::logDefault(hfLog(), "Can't connect to device %{private}s as it is not pending a retry",
                                      describe(device).c_str());
        }
    }
    if (status == OI_OK) {
        platform::log::logDefault(hfLog(), "Received SLC connection complete event for device %{private}s",
                                  describe(device).c_str());
        // Only a successful connection is tracked, and this happens before setDeviceConnected is
        // told of it. A failed one leaves no entry for its handle.
        trackDevice(device, e.handle);
    } else {
        platform::log::logError(hfLog(),
                                "Received SLC connection failure event for device %{private}s with result "
                                "%{bluetooth:OI_STATUS}u",
                                describe(device).c_str(), status);
    }
    {
        StackLockGuard stack;
        setDeviceConnected(device, result);
    }
    // A unit that joins while a call rings hears RING at once; the pass starts a new chain so
    // that the RINGs do not double up with a chain already running.
    if (status == OI_OK && getConnectedDeviceCount() == 1 && callState_.isRingType(1))
        telephonyQueue().async([this] {
            // The queued pass may run after handleEvent has released lock_, so it takes the lock
            // itself before it touches the ring state.
            MutexGuard lock(lock_);
            restartRing();
        });
}

// ---- audio events ----------------------------------------------------------------------------

void HandsfreeAGProfile::handleAudioEvent(const OI_HANDSFREE_AG_EVENT& e) {
    // Usually already held by handleEvent; taking it here as well covers a direct call. The device
    // state found below is used under this lock, and the delayed blocks capture the handle
    // instead, since the state may be gone by the time they run.
    MutexGuard g(lock_);
    const uint16_t handle = e.handle;
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    Device* device = state ? state->device : nullptr;
    if (!state) {
        platform::log::logError(hfLog(), "Unable to find handsfree device");
        // Without a state, ERROR goes only to events that wait for an answer, such as the two
        // audio requests. The ones listed here either report something that has happened or, for
        // the gains, get their OK from handleEvent.
        if (e.event != OI_HFAG_EVENT_AUDIO_CONNECTED && e.event != OI_HFAG_EVENT_AUDIO_DISCONNECTED &&
            e.event != OI_HFAG_EVENT_CODEC_CONFIRMED && e.event != OI_HFAG_EVENT_CODECS_CHANGED &&
            e.event != OI_HFAG_EVENT_MIC_GAIN && e.event != OI_HFAG_EVENT_SPEAKER_GAIN)
            sendError(handle);
        return;
    }
    const std::string name = describe(device);
    // Null when the unit has no audio context or the context has no device for this handle. The
    // cases below then keep their own state up to date and skip the audio device.
    HFPAudioDeviceInterface* audio = state->audioContext ? state->audioContext->deviceFor(handle) : nullptr;
    // A call that is only ringing or being dialled counts as activity too, so a unit can have its
    // audio before anyone has answered.
    const CallList calls = callState_.getCallList();
    const bool callActivity =
        callState_.getCallPresent() || calls.hasAlerting() || calls.hasDialing() || calls.hasIncoming();
    switch (e.event) {
        case OI_HFAG_EVENT_AUDIO_REQUEST: {
            // audioState follows the voice link: 3 is an audio request waiting for its answer, 4 a
            // codec connection request waiting for one, 5 audio connected and 0 none. It is set
            // before the decision because rejectAudioRequest picks its answer by it.
            state->audioState = 3;
            platform::log::logDefault(hfLog(), "Received audio connection request event from device %{private}s",
                                      name.c_str());
            DeviceDefaults defaults;
            // The workaround needs flag 6 in the device's defaults, and below also a call being
            // set up, by the same isCallSetup(0) test that makes voiceRecognitionRequest refuse a
            // start.
            const bool hack = device && device->getDeviceDefaults(defaults) && defaults.flag(6);
            OI_STATUS s = OI_OK;
            if (hack && !callState_.isCallSetup(0)) {
                platform::log::logDefault(hfLog(), "Hack for Mercedes kicking in... auto-accepting then pulling back audio");
                // This flag carries the workaround through three events. The request is accepted
                // after 10 ms, AUDIO_CONNECTED sees the flag and closes the audio 20 ms later, and
                // AUDIO_DISCONNECTED clears it. In between, the normal handling of both events is
                // skipped.
                state->audioHackActive = true;
                // Not a sleep under the profile lock, which the send threads take for every step.
                telephonyQueue().asyncAfter(kHackAcceptDelayMs, [this, handle] {
                    MutexGuard lock(lock_);
                    StackLockGuard stack;
                    const OI_STATUS r = OI_HandsfreeAG_RespondToAudioRequest(handle, TRUE);
                    if (r != OI_OK)
                        platform::log::logError(hfLog(),
                                                "HandsfreeEvent processing for event %d failed with result code - "
                                                "%{bluetooth:OI_STATUS}u",
                                                OI_HFAG_EVENT_AUDIO_REQUEST, r);
                });
            } else if (callState_.virtualCallActive) {
                platform::log::logDefault(hfLog(), "Denying audio request as we are in a virtual call");
                StackLockGuard stack;
                s = OI_HandsfreeAG_RespondToAudioRequest(handle, FALSE);
            } else if (callActivity) {
                // Answered once the audio system starts the stream.
                platform::log::logDefault(
                    hfLog(), "Call is present, asking the audio system to accept the audio request from device %{private}s",
                    name.c_str());
                if (audio) audio->setScoIsEnabled(true);
            } else {
                platform::log::logDefault(hfLog(), "We're not in a call, rejecting audio request from device %s",
                                          name.c_str());
                // The rejection must come before the reset to 0. With the state already 0,
                // rejectAudioRequest would find no request, only log an error and leave the unit
                // without an answer.
                rejectAudioRequest(state);
                state->audioState = 0;
            }
            // Covers the refusal during a virtual call, the one branch that sets `s`. The delayed
            // acceptance logs its own failure, as it runs after this point.
            if (s != OI_OK)
                platform::log::logError(
                    hfLog(), "HandsfreeEvent processing for event %d failed with result code - %{bluetooth:OI_STATUS}u",
                    e.event, s);
            break;
        }
        case OI_HFAG_EVENT_CODEC_CONNECTION_REQUEST:
            platform::log::logDefault(hfLog(), "Received audio codec connection request event from device %{private}s",
                                      name.c_str());
            // Unlike the audio request above, this one arrives as an AT command and is answered
            // with OK or ERROR. State 4 makes rejectAudioRequest choose ERROR.
            state->audioState = 4;
            if (callState_.virtualCallActive) {
                platform::log::logDefault(hfLog(), "Denying audio request as we are in a virtual call");
                sendError(handle);
            } else if (callActivity) {
                platform::log::logDefault(
                    hfLog(), "Call is present, asking the audio system to accept the audio request from device %{private}s",
                    name.c_str());
                // The OK goes out before the audio device is enabled, so the unit has its answer
                // before anything of the audio setup follows.
                reply(handle, kHandlerOk);
                if (audio) audio->setScoIsEnabled(true);
            } else {
                platform::log::logDefault(hfLog(), "We're not in a call, rejecting audio request from device %s",
                                          name.c_str());
                rejectAudioRequest(state);
                state->audioState = 0;
            }
            break;
        case OI_HFAG_EVENT_AUDIO_CONNECTED: {
            const OI_STATUS status = static_cast<OI_STATUS>(e.a1);
            // Audio that the workaround is about to pull back is not announced: no service event,
            // no streaming state and no power settings. The block touches only the stack, so it
            // needs the stack lock and not lock_.
            if (state->audioHackActive) {
                telephonyQueue().asyncAfter(kHackCloseDelayMs, [handle] {
                    StackLockGuard stack;
                    const OI_STATUS r = OI_HandsfreeAG_DisconnectAudio(handle);
                    if (r != OI_OK)
                        platform::log::logError(hfLog(), "SCO audio disconnect failed with result code - %{bluetooth:OI_STATUS}u",
                                                r);
                });
                break;
            }
            state->audioState = 5;
            if (callState_.getPendingScoRouteChange()) {
                platform::log::logDefault(hfLog(),
                                          "A route change was pending and we got an audio connected event, clearing "
                                          "pending route change");
                callState_.clearPendingScoRouteChange();
            }
            // A good status without a device is handled as a failure too, since the steps here
            // need the device's address and type.
            if (status == OI_OK && device) {
                platform::log::logDefault(hfLog(), "Received voice audio connected event for device %{private}s",
                                          name.c_str());
                // Remembered so that a later failure can be told from a unit whose audio never
                // worked; the retry below depends on it.
                state->audioConnectedOnce = true;
                // Asks the chipset for priority for this link. The disconnection case withdraws it
                // with the same requester id and false, so the two calls must keep matching
                // arguments.
                if (Chipset* c = Chipset::instance())
                    c->writeHighPriorityConnection(device->address(), static_cast<int>(device->getDeviceType()),
                                                   kHfpRequester, true, false, false);
                DaemonCore* core = DaemonCore::instance();
                // Without a daemon core the transmit state is taken as 0, which is also the value
                // that lets applyEpaPolicy use the medium power.
                applyEpaPolicy(device, core ? core->lteCoexState() : 0, true);
                notifyServiceEvent(device, kServiceEventAudioConnected, 0);
                if (audio) {
                    audio->setScoIsEnabled(true);
                    audio->sendTransportReady();
                }
                RemoteClient::instance()->setCallActive(true);
                if (core) core->setHFPStreaming(true, device, name);
            } else {
                platform::log::logError(
                    hfLog(), "Received audio connection failure event for device %{private}s with result %{bluetooth:OI_STATUS}u",
                    name.c_str(), status);
                state->audioState = 0;
                // A failure uses the same service event as a success; the result tells them apart,
                // 0 for a success and the mapped status here.
                notifyServiceEvent(device, kServiceEventAudioConnected, StackManager::resultFromStatus(status, 0));
                closeAudio(state, false);
                const uint32_t type = device ? device->getDeviceType() : 0;
                // Clearing the flag before the retry limits this to one round: if the retried
                // audio fails as well, no further one is scheduled from here. A successful
                // connection sets the flag again and so allows a retry after the next failure.
                if ((type == 22 || type == 17) && state->audioConnectedOnce) {
                    state->audioConnectedOnce = false;
                    telephonyQueue().asyncAfter(kAudioFailureRetryMs, [this, handle] { connectAudioWithRetry(handle, 0); });
                }
            }
            break;
        }
        case OI_HFAG_EVENT_AUDIO_DISCONNECTED: {
            const OI_STATUS status = static_cast<OI_STATUS>(e.a1);
            // The link record is the stack's again: no sender may write to it.
            state->scoConnection = nullptr;
            // The sender is cut off before the early exits below, so its handle is cleared for the
            // workaround and the noisy car kit as well.
            if (state->audioContext && state->audioContext->sendThread)
                state->audioContext->sendThread->setScoHandle(nullptr);
            // The matching connection was not announced either, so leaving here keeps the service
            // events and the streaming state balanced.
            if (state->audioHackActive) {
                platform::log::logDefault(hfLog(), "Hack for Mercedes finished");
                state->audioHackActive = false;
                break;
            }
            // For such a kit, the loss of audio right after it hung up is not treated as the end
            // of the session, so audioState and the audio device stay as they are. The flag is
            // used up here, and the next disconnection takes the full path.
            if (state->hungUpActiveCall && state->isNoisyCarKit()) {
                platform::log::logDefault(hfLog(),
                                          "Device %s routed away audio after ending call. Ignore route away and allowing "
                                          "audio layer to close session on its own.",
                                          name.c_str());
                state->hungUpActiveCall = false;
                break;
            }
            state->audioState = 0;
            ChipsetBase* chip = chipsetBase();
            if (device) {
                platform::log::logDefault(hfLog(), "Received voice disconnection event for device %{private}s",
                                          name.c_str());
                if (Chipset* c = Chipset::instance())
                    c->writeHighPriorityConnection(device->address(), static_cast<int>(device->getDeviceType()),
                                                   kHfpRequester, false, false, false);
                const uint32_t type = device->getDeviceType();
                // Policy 0 with zero powers takes back what applyEpaPolicy set for the connection.
                // The cast keeps the bits of the signed value, so -68 dBm is passed as the byte
                // 188. Types 22 and 17 go on to the second test instead.
                if (chip && chip->supportsEpa() && type != 22 && type != 17)
                    chip->setHighPowerForConnection(device->address(), 0, 0, 0, static_cast<uint8_t>(-68));
                else if (chip && chip->supportsPerBasedPowerControl())
                    chip->enableHighPower(device->address(), 0, 0, 0, 0);
                // This is skipped only when both debug flags are set; one of them alone still lets
                // wideband be switched off.
                if ((!debugFlag("HFP", "DisableWBS") || !debugFlag("HFP", "DisableUWBS")) && state->wbs && chip &&
                    chip->supportsWidebandSpeech())
                    chip->enableWbs(device->address(), false, false);
            } else {
                platform::log::logError(hfLog(), "Unable to find handsfree device");
            }
            freeVoiceBuffers();
            // epaEnabled_ belongs to the profile and not to one unit. It is cleared together with
            // the event, so a second disconnection does not report the disabling again.
            if (epaEnabled_) {
                notifyServiceEvent(device, kServiceEventEpaDisabled, 0);
                epaEnabled_ = false;
            }
            notifyServiceEvent(device, kServiceEventAudioDisconnected, StackManager::resultFromStatus(status, 0));
            // `true` says that the stack has already ended the audio, which rules out the branch
            // of closeAudio that pretends to disconnect. The disconnect request it still makes may
            // find no audio, and that is not treated as an error.
            closeAudio(state, true);
            if (DaemonCore* core = DaemonCore::instance(); core && device) core->setHFPStreaming(false, device, name);
            break;
        }
        case OI_HFAG_EVENT_MIC_GAIN:
            platform::log::logDefault(hfLog(), "Received mic gain event from device %{private}s - new gain is %d",
                                      name.c_str(), static_cast<int>(e.a1));
            state->microphoneGain = static_cast<uint8_t>(e.a1);
            break;
        case OI_HFAG_EVENT_SPEAKER_GAIN:
            // Moves the unit's 0 to 15 up to 1 to 16, so that the volume below, in steps of 1/16,
            // runs from 0.0625 to 1.0. A gain of 7 becomes 8 and a volume of 0.5; a gain of 20 is
            // first cut to 15 and gives 1.0. The lowest gain is therefore quiet and not silent.
            state->speakerGain = static_cast<uint8_t>(std::min<uintptr_t>(static_cast<uintptr_t>(e.a1), 15) + 1);
            platform::log::logDefault(hfLog(), "Received speaker gain event from device %{private}s - new gain is %d",
                                      name.c_str(), state->speakerGain);
            if (audio) audio->setVolumeScalar(static_cast<float>(state->speakerGain) * 0.0625f);
            break;
        case OI_HFAG_EVENT_CODEC_CONFIRMED: {
            ChipsetBase* chip = chipsetBase();
            state->lastCodec = static_cast<int32_t>(e.a1);
            // Wideband is switched on only for codec 2 and only if CODECS_CHANGED found support
            // for it on both sides. It comes before the audio connection is queued, so the chipset
            // is set up by the time the link is made.
            if (!debugFlag("HFP", "DisableWBS") && e.a1 == 2 && state->wbs && chip && chip->supportsWidebandSpeech() &&
                device)
                chip->enableWbs(device->address(), true, false);
            // The zero delay still puts the connection on the queue, so it is not made from inside
            // the handling of this event.
            telephonyQueue().asyncAfter(0, [this, handle] { connectAudioWithRetry(handle, 0); });
            break;
        }
        case OI_HFAG_EVENT_CODECS_CHANGED: {
            // The decision rests on the unit's feature bits; the codec value in a1 is only logged.
            // Both flags are worked out afresh each time, so a unit that no longer offers a codec
            // loses it.
            OI_UINT32 features = 0;
            {
                StackLockGuard stack;
                features = OI_HandsfreeAG_GetRemoteFeatures(handle);
            }
            platform::log::logDefault(hfLog(), "Got new list of available codecs %d for handle %d, remote features %d",
                                      static_cast<int>(e.a1), handle, static_cast<int>(features));
            Chipset* c = Chipset::instance();
            SystemInfo* info = SystemInfo::instance();
            // Needs three sides to agree: the unit, the chipset and the system. The wideband flag
            // below needs only the first two.
            state->uwbs = (features & OI_HF_FEATURE_BOTH_CODEC_128) && c && c->supportsUwbsAacEldForHfp() && info &&
                          info->allowsAacEldForHfp();
            state->wbs = (features & OI_HF_FEATURE_BOTH_MSBC) && c && c->supportsWidebandSpeech();
            if (audio) {
                audio->setUWBSSupport(state->uwbs);
                audio->setWBSSupport(state->wbs);
            }
            break;
        }
        // An event added to the audio group in handleEvent needs a case of its own here, or the
        // unit is answered with ERROR.
        default:
            platform::log::logDefault(hfLog(), "Received unhandled handsfree audio event from stack (%d) for device %{private}s",
                                      e.event, name.c_str());
            sendError(handle);
            break;
    }
}

// Ends a unit's audio in a fixed order: its sender, a virtual call, voice recognition, and then
// the link itself. `fromStack` is true when the stack has reported the audio gone, and false when
// this side wants it closed. A null state is ignored.
void HandsfreeAGProfile::closeAudio(HandsfreeDeviceState* state, bool fromStack) {
    MutexGuard g(lock_);
    if (!state) return;
    const uint16_t handle = state->handle;
    Device* device = state->device;
    platform::log::logDefault(hfLog(), "Disconnecting audio from device %{private}s", describe(device).c_str());
    HFPAudioDeviceInterface* audio = nullptr;
    if (state->audioContext) {
        // The sender sees it is no longer the context's and ends by itself.
        state->audioContext->dropSendThread();
        audio = state->audioContext->deviceFor(handle);
    }
    if (callState_.virtualCallActive) cleanUpVirtualCall();
    // Kept in a local because the block below clears the flag, and the decision about keeping the
    // link open still needs the old value.
    const bool voiceRecognitionWasActive = state->voiceRecognitionActive;
    if (voiceRecognitionWasActive) {
        platform::log::logDefault(hfLog(), "Voice command was active, sco will be closed");
        StackLockGuard stack;
        OI_HandsfreeAG_SetVoiceRecognition(handle, FALSE);
        state->setVoiceRecognitionActive(false);
    }
    callState_.voiceSessionActive = false;
    ChipsetBase* chip = chipsetBase();
    // When the user answers a call while audio is already up, closing the link would only mean
    // opening it again. So the audio device is told that it is off while the link stays. All these
    // conditions must hold; a voice recognition session, codec 128 or a report from the stack
    // leads to a real disconnection.
    if (chip && chip->canKeepScoOpenOnAnswer() && state->answering && callState_.getCallPresent() &&
        state->codec != 128 && !fromStack && !voiceRecognitionWasActive) {
        platform::log::logDefault(hfLog(),
                                  "Faking SCO disconnection here, but actually letting it stay open since we're "
                                  "answering an incoming call");
        if (audio) audio->setScoIsEnabled(false);
        // Used up by this one answer, so that the next close is a real one.
        state->answering = false;
        return;
    }
    OI_STATUS s;
    {
        // The inner block releases the stack lock before the route change and the audio device are
        // dealt with.
        StackLockGuard stack;
        s = OI_HandsfreeAG_DisconnectAudio(handle);
    }
    // A waiting route change runs only after the old audio has been asked to close, and not at all
    // when the link was kept open above.
    if (callState_.getPendingScoRouteChange()) executePendingScoRouteChange();
    if (audio) audio->setScoIsEnabled(false);
    // Expected when the stack closed the audio first, so it is no reason to drop the unit.
    if (s == OI_HANDSFREE_AUDIO_NOT_CONNECTED) {
        platform::log::logDefault(hfLog(), "Audio was already disconnected");
    } else if (s != OI_OK) {
        platform::log::logError(hfLog(), "Audio disconnection failed %{bluetooth:OI_STATUS}u - disconnecting device %{private}s",
                                s, describe(device).c_str());
        // Audio that cannot be closed any other way is ended by dropping the whole hands-free
        // connection.
        StackLockGuard stack;
        OI_HandsfreeAG_Disconnect(handle);
    }
    state->answering = false;
}

// Answers a waiting request in the form it came in: ERROR for the codec connection command (4), a
// refusal to the stack for an audio request (3). It leaves audioState as it is, and the callers
// set it to 0 afterwards.
void HandsfreeAGProfile::rejectAudioRequest(HandsfreeDeviceState* state) {
    if (!state) return;
    if (state->audioState == 4) {
        sendError(state->handle);
    } else if (state->audioState == 3) {
        StackLockGuard stack;
        OI_HandsfreeAG_RespondToAudioRequest(state->handle, FALSE);
    } else {
        platform::log::logError(hfLog(), "Audio is not incoming on this device.");
    }
}

// Tells the HCI flow control that buffers for voice are no longer needed. This applies only to
// chipsets that reserve such a buffer; for others, or with no chipset, nothing happens.
void HandsfreeAGProfile::freeVoiceBuffers() {
    ChipsetBase* chip = chipsetBase();
    if (!chip || !chip->hasReservedVoiceBuffer()) return;
    platform::log::logDefault(hfLog(), "Free Voice Buf");
    StackLockGuard stack;
    OI_HCIFlow_ClearNeedScoBuffers();
}

int HandsfreeAGProfile::setCallWaitingNotification(uint16_t handle, bool enable) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    // 0 is an error here, not a success: handleEvent passes it to reply(), which sends it as an
    // error code.
    if (!state) return 0;
    state->callWaitingEnabled = enable;
    return kHandlerOk;
}

int HandsfreeAGProfile::disableEcnr(uint16_t handle) {
    MutexGuard g(lock_);
    HandsfreeDeviceState* state = getDeviceStateForHandle(handle);
    if (!state) return 0;
    // Recorded in the state first, so the unit's wish is kept even when there is no audio device
    // to tell yet.
    state->ecnrDisabled = true;
    // The flag goes to the audio device as it stands: "ECNRIsEnabled" carries the disabling.
    if (HFPAudioDeviceInterface* audio = state->audioContext ? state->audioContext->deviceFor(handle) : nullptr)
        audio->setECNRIsEnabled(true);
    return kHandlerOk;
}

int HandsfreeAGProfile::setVoiceCommand(Device* device, bool value) {
    platform::log::logDefault(hfLog(),
                              "Received set voice command external event for device %{private}s with value %{public}s",
                              describe(device).c_str(), value ? "true" : "false");
    return 0;
}

// Sets the transmit power for a voice link in one of two ways: through the ePA with powers and a
// threshold, or through power control based on the packet error rate where the chipset has only
// that. The debug switch stops it before anything has changed, and a chipset with neither leaves
// the call without effect.
void HandsfreeAGProfile::applyEpaPolicy(Device* device, uint8_t transmitState, bool enable) {
    if (debugFlag("ePA", "DisableHFP")) {
        platform::log::logDefault(hfLog(), "ePA for HFP disabled by defaults write");
        return;
    }
    ChipsetBase* chip = chipsetBase();
    if (!chip || !device) return;
    if (chip->supportsEpa()) {
        MutexGuard g(lock_);
        epaHighPower_ = static_cast<int8_t>(chip->epaHighTxPower());
        int8_t low = static_cast<int8_t>(chip->epaLowTxPower());
        // The medium power is used only in transmit state 0 and on a model that has it. Otherwise
        // the low power takes its place, so the calls below always get a usable middle value.
        const bool medium = transmitState == 0 && chip->hasEpaDeviceModel();
        epaMediumPower_ = medium ? static_cast<int8_t>(chip->epaMidTxPower()) : low;
        const uint32_t type = device->getDeviceType();
        // The first match wins: -57 for a device with feature 0, then -73 for types 22 and 17, and
        // -68 for the rest. A threshold in the debug settings replaces whichever was chosen; it is
        // kept in an int8_t, so it has to lie between -128 and 127.
        int32_t threshold = device->supportsZelkoFeature(0) ? -57 : (type == 22 || type == 17) ? -73 : -68;
        int32_t userThreshold = 0;
        if (DebugSettings* s = DebugSettings::instance(); s && s->getInt("ePA", "Threshold", userThreshold)) {
            threshold = userThreshold;
            platform::log::logDefault(hfLog(), "Setting user defined ePA threshold to %d dBm through defaults write",
                                      threshold);
        }
        epaThreshold_ = static_cast<int8_t>(threshold);
        chip->setSarLocation(1, 0);
        const bool charging = isWirelessCharging();
        // The powers and the threshold are signed dBm values passed as raw bytes, so a threshold
        // of -73 travels as 183.
        chip->setHighPowerClassic(charging ? 5 : 0, static_cast<uint8_t>(epaHighPower_),
                                  static_cast<uint8_t>(epaMediumPower_), static_cast<uint8_t>(epaThreshold_));
        // Up to here only the general values were refreshed. Without `enable` the connection's own
        // policy, epaEnabled_ and the service event stay untouched.
        if (!enable) return;
        // Two bits: 2 is the retransmission policy and 1 the threshold policy. Starting from 3,
        // the first switch leaves 1 and the second leaves 2; with both set, 1 & 2 gives 0 and
        // neither policy is active.
        int policy = 3;
        if (debugFlag("ePA", "DisableReTxEPA")) {
            platform::log::logDefault(hfLog(), "Disabling retransmission based ePA policy through defaults write");
            policy = 1;
        }
        if (debugFlag("ePA", "DisableThresholdEPA")) {
            platform::log::logDefault(hfLog(), "Disabling threshold based ePA policy through defaults write");
            policy &= 2;
        }
        if (medium)
            platform::log::logDefault(hfLog(),
                                      "Enabling ePA for HFP, policy: %#x, Threshold: %d dBm, Tx power high: %d dBm, "
                                      "medium: %d dBm, low (unused): %d dBm",
                                      policy, threshold, epaHighPower_, epaMediumPower_, low);
        else
            platform::log::logDefault(hfLog(),
                                      "Enabling ePA for HFP, policy: %#x, Threshold: %d dBm, Tx power high: %d dBm, "
                                      "low: %d dBm",
                                      policy, threshold, epaHighPower_, low);
        chip->setHighPowerForConnection(device->address(), policy, static_cast<uint8_t>(epaHighPower_),
                                        static_cast<uint8_t>(epaMediumPower_), static_cast<uint8_t>(epaThreshold_));
        // Set together with the event, because the audio disconnection looks at this flag to
        // decide whether to report the disabling.
        epaEnabled_ = true;
        notifyServiceEvent(device, kServiceEventEpaEnabled, 0);
        chip->enableEpaVendorEvents(1);
    } else if (chip->supportsPerBasedPowerControl()) {
        platform::log::logDefault(hfLog(), "ePA for HFP enabled through PER based power control");
        chip->enableHighPower(device->address(), 2, 0, 30, 10);
    }
}
