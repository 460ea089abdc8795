// The LE attribute service's pairing requests (pairing agent, pair, answer, unpair, out of
// band), the paired-device list, the private mode and the peer tags.
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

// Both files' handlers in this part of the service log under the same Tavel category, so pairing
// messages interleave with the session's own.
platform::log::Log* pairingLog() {
    return logHandle(LogCategory::Tavel);
}

// Both the lookup and the insertion in handleSetPrivateModeTimeout use this one string, so a
// device tagged earlier under it is recognised on the next request.
constexpr const char* kPrivateModeTag = "PrivateModeDevice";

// Optional arguments may come without any argument dictionary at all.
int readOptionalArgs(const Object* args, const std::vector<TavelArg>& wanted) {
    // With no dictionary the result is 0 and nothing is written, so the caller's variables keep
    // the values they were initialised with. A dictionary that is present is still read, and its
    // errors are passed on.
    return args ? readMessageArgs(args, false, wanted) : 0;
}

// Pairing types whose acceptance must carry a passkey. handlePairingResponse demands
// kRKMsgArgPairingPasskey for these when the answer is yes; other types go on with passkey 0.
bool isPasskeyType(int64_t type) {
    return type == 1 || type == 2 || type == 4;
}

// Answers of this type carry a data blob instead of a passkey and take their own branch in
// handlePairingResponse.
constexpr int64_t kPairingTypeOutOfBand = 5;

}  // namespace

// Registers the bound session as pairing agent and, as a side effect, turns on system events for
// it, which widens what makeDeviceArgs reports from then on.
void TavelLeSession::handlePairingAgentRegistered(const Object& message) {
    int64_t programmatic = 0;
    if (readOptionalArgs(tavelMessageArgs(message),
                         {tavelArg("kRKMsgArgProgrammaticPairing", readInt64, programmatic)}) != 0)
        return;
    Session* s = boundSession();
    // Asking for programmatic pairing without the permission is not an error: the agent is
    // registered as an ordinary one. With the argument 1 and no permission, asProgrammatic is
    // false.
    bool asProgrammatic = programmatic != 0 && permissions_.programmaticPairing;
    runOnLeQueue([&] {
        AppManager::instance()->registerPairingAgent(s, asProgrammatic);
        // The records read the flag on the LE queue.
        receiveSystemEvents_ = true;
    });
}

void TavelLeSession::handlePairingAgentUnregistered(const Object&) {
    Session* s = boundSession();
    runOnLeQueue([&] { AppManager::instance()->unregisterPairingAgent(s); });
}

void TavelLeSession::handleRetrievePairedDevices(const Object& message) {
    Object devices = Object::array();
    // The list is built on the LE queue, where receiveSystemEvents_ is read, and sent after the
    // block has finished. With no paired devices the client still gets an empty array.
    runOnLeQueue([&] {
        for (const auto& d : leServices().security->getPairedDevices())
            devices.append(makeDeviceArgs(d, receiveSystemEvents_));
    });
    replyWithDevices(message, std::move(devices));
}

// Reads the message in two passes, because the device is required while the pairing options are
// not. A client without the programmatic permission is turned away between the two, without an
// answer.
void TavelLeSession::handlePairDevice(const Object& message) {
    const Object* args = tavelMessageArgs(message);
    TavelUuid device{};
    if (readMessageArgs(args, true, {tavelArg("kRKMsgArgDeviceUUID", readUuid, device)}) != 0) return;
    if (!permissions_.programmaticPairing) return;
    // Both options default to 1, so a client that leaves them out gets them switched on. Just the
    // exact value 1 counts as on: 0 and 2 both turn the option off.
    int64_t mitm = 1, irk = 1;
    if (readMessageArgs(args, false,
                        {tavelArg("kRKMsgArgPairingOptionsUseMITMAuthentication", readInt64, mitm),
                         tavelArg("kRKMsgArgPairingOptionsDistributeIRK", readInt64, irk)}) != 0)
        return;
    int result = 0;
    runOnLeQueue([&] { result = leServices().security->pairDevice(device, mitm == 1, irk == 1); });
    // This reports an immediate refusal. When pairDevice returns 0, the handler itself sends
    // nothing.
    if (result != 0) pairingCompleted(device, result);
}

// Takes the user's or app's answer to a pairing request. Out-of-band answers go to
// acceptOOBPairing with their data, all others to respondToPairingRequest with a passkey; a
// nonzero result from either comes back to the client through pairingCompleted.
void TavelLeSession::handlePairingResponse(const Object& message) {
    const Object* args = tavelMessageArgs(message);
    TavelUuid device{};
    int64_t type = 0, accept = 0;
    if (readMessageArgs(args, true,
                        {tavelArg("kRKMsgArgDeviceUUID", readUuid, device),
                         tavelArg("kRKMsgArgPairingType", readInt64, type),
                         tavelArg("kRKMsgArgPairingAccept", readInt64, accept)}) != 0)
        return;
    Session* s = boundSession();
    if (type == kPairingTypeOutOfBand) {
        LeOOBData data;
        // Data is needed for a yes only. A refusal passes on the default-constructed LeOOBData and
        // ignores whatever blob the message holds.
        if (accept != 0) {
            TavelBytes bytes;
            (void)readMessageArgs(args, false, {tavelArg("kRKMsgArgPairingData", readDataOrNull, bytes)});
            // The read result above is dropped on purpose of this test: a missing key, a null
            // value and an empty blob all end here, before deserialize would dereference the
            // optional.
            if (!bytes || bytes->empty()) {
                platform::log::logError(pairingLog(),
                                        "Cannot accept out-of-band pairing request without data");
                return;
            }
            data = LeOOBData::deserialize(bytes->data(), bytes->size());
        }
        int result = 0;
        runOnLeQueue([&] { result = AppManager::instance()->acceptOOBPairing(s, device, accept != 0, data); });
        if (result != 0) pairingCompleted(device, result);
        return;
    }
    int64_t passkey = 0;
    // The order of the conditions matters: the passkey is read, and its absence logged as an
    // error, just for an accepted request of a passkey type. A refusal needs no passkey and goes
    // on with 0.
    if (accept != 0 && isPasskeyType(type) &&
        readMessageArgs(args, true, {tavelArg("kRKMsgArgPairingPasskey", readInt64, passkey)}) != 0) {
        platform::log::logError(pairingLog(), "Cannot accept passkey pairing request without passkey");
        return;
    }
    // The passkey goes to the security manager only, never into a log.
    uint32_t key = static_cast<uint32_t>(passkey & 0xFFFFFFFF);
    int result = 0;
    runOnLeQueue([&] { result = AppManager::instance()->respondToPairingRequest(s, device, accept != 0, key); });
    if (result != 0) pairingCompleted(device, result);
}

// Follows the same pattern as handlePairDevice, but a failure is reported through unpairRefused,
// so the client can tell a refused unpairing from a failed pairing.
void TavelLeSession::handleUnpairDevice(const Object& message) {
    TavelUuid device{};
    if (readMessageArgs(tavelMessageArgs(message), true,
                        {tavelArg("kRKMsgArgDeviceUUID", readUuid, device)}) != 0)
        return;
    if (!permissions_.programmaticPairing) return;
    platform::log::logDefault(pairingLog(), "Session \"%{public}s\" is asking to unpair device \"%s\"",
                              sessionName().c_str(), leDeviceIdString(device).c_str());
    int result = 0;
    runOnLeQueue([&] { result = leServices().security->unpairDevice(device); });
    if (result != 0) unpairRefused(device, result);
}

void TavelLeSession::handleUseOOBPairing(const Object& message) {
    // A message without this argument leaves the flag at 0, which switches out-of-band pairing
    // off; any nonzero value switches it on.
    int64_t enabled = 0;
    TavelUuid device{};
    if (readOptionalArgs(tavelMessageArgs(message), {tavelArg("kRKMsgArgUseOOBPairing", readInt64, enabled),
                                                     tavelArg("kRKMsgArgDeviceUUID", readUuid, device)}) != 0)
        return;
    Session* s = boundSession();
    int result = 0;
    runOnLeQueue([&] { result = AppManager::instance()->enableOOBPairing(s, device, enabled != 0); });
    if (result != 0) pairingCompleted(device, result);
}

void TavelLeSession::handleGetOOBData(const Object& message) {
    TavelUuid device{};
    // Stays empty when the arguments are mistyped, so the code below can answer the client in that
    // case too.
    std::optional<LeOOBData> data;
    if (readOptionalArgs(tavelMessageArgs(message), {tavelArg("kRKMsgArgDeviceUUID", readUuid, device)}) ==
        0) {
        Session* s = boundSession();
        runOnLeQueue([&] { data = AppManager::instance()->generateOOBData(s, device); });
    }
    Object reply = platform::tavel::createReply(message);
    auto c = connection();
    if (reply.isNull() || !c) return;
    // Without usable data the reply still goes out, but has no kRKMsgArgs entry; the client
    // recognises failure by that absence.
    if (data && data->present) {
        Object args = Object::dictionary();
        args.set("kRKMsgArgPairingData", Object::data(data->serialize()));
        reply.set(kRKMsgArgs, std::move(args));
    }
    c->send(reply);
}

void TavelLeSession::handleSetPrivateModeTimeout(const Object& message) {
    int64_t timeout = 0;
    TavelUuid device{};
    int result = readMessageArgs(tavelMessageArgs(message), true,
                                 {tavelArg("kRKMsgArgPrivateModeTimeout", readInt64, timeout),
                                  tavelArg("kRKMsgArgDeviceUUID", readUuid, device)});
    // Cleared so that the log line below shows zeros instead of half-read values. The return comes
    // after the log, which records malformed requests as well.
    if (result != 0) {
        timeout = 0;
        device = {};
    }
    platform::log::logDefault(pairingLog(), "Enable private mode for time %lld for device : %s",
                              static_cast<long long>(timeout), leDeviceIdString(device).c_str());
    if (result != 0) return;
    // The private mode changes the address every app's peers see: system clients and pairing
    // agents only, for at most what the mode's 16-bit timer holds.
    if (!permissions_.programmaticPairing && accessLevel() < kTavelAccessLevelSystem) {
        platform::log::logError(pairingLog(), "Session \"%{public}s\" may not enable the private mode",
                                sessionName().c_str());
        return;
    }
    // Accepts 1 to 65535. The upper bound must be tested before the cast below: 65536 cut to 16
    // bits would turn into 0.
    if (timeout <= 0 || timeout > 0xFFFF) {
        platform::log::logError(pairingLog(), "Refusing private mode timeout %lld",
                                static_cast<long long>(timeout));
        return;
    }
    if (int refused = leServices().security->renewPrivateMode(static_cast<uint16_t>(timeout))) {
        // The device stays untagged: its address does not change.
        pairingCompleted(device, refused);
        return;
    }
    LeDeviceManagerApi* devices = leServices().devices;
    // The tag is added after the mode was accepted, and not again on a renewal. The second hasTag
    // is how a failed addTag is noticed, since the call's outcome is not looked at.
    if (!devices->hasTag(device, kPrivateModeTag)) {
        devices->addTag(device, kPrivateModeTag);
        if (!devices->hasTag(device, kPrivateModeTag))
            platform::log::logError(pairingLog(), "Unable to tag device with Private Mode");
    }
}

// Serves three message IDs: 65 asks whether a tag is set, 63 adds one and 64 removes one.
// handlerForMessage routes no other ID here, which is why the last branch can take 64 for granted.
void TavelLeSession::handlePeerTag(const Object& message) {
    uint16_t id = tavelMessageId(message).value_or(0);
    const Object* given = tavelMessageArgs(message);
    // Stands in for missing arguments and has to outlive args, which may refer to it. Both lookups
    // then find nothing.
    Object empty = Object::dictionary();
    const Object& args = given ? *given : empty;
    auto device = uuidForKey(args, "kRKMsgArgDeviceUUID");
    auto tag = stringForKey(args, "kRKMsgArgName");
    LeDeviceManagerApi* devices = leServices().devices;
    if (id == 65) {
        // A missing device or tag answers false, the same as a tag that is not set. The query is
        // handled ahead of the permission test, which applies to changing tags.
        bool result = device && tag && devices->hasTag(*device, *tag);
        Object reply = platform::tavel::createReply(message);
        auto c = connection();
        if (reply.isNull() || !c) return;
        Object d = Object::dictionary();
        d.set("kRKMsgArgData", Object::boolean(result));
        reply.set(kRKMsgArgs, std::move(d));
        c->send(reply);
        return;
    }
    if (!device || !tag || !permissions_.allowRestrictedServices) return;
    if (id == 63)
        devices->addTag(*device, *tag);
    else
        devices->removeTag(*device, *tag);
}
