/*
 * Runs the cloud pairing handshake between two devices of one account and has the resulting keys
 * stored. A message enters through incomingMessage, which lets through only senders found in
 * associatedDevices_, and handleCloudPairingMessage then sorts it by version and type to a
 * handler. Version 1 goes through request, response and key distribution, tracked in the device's
 * state and in responseKeys_; version 2 needs one message with keys each way. Both end in
 * completed, which marks the device paired once the store has accepted the keys. A smaller second
 * part works out whether the account's devices permit the secured zone and schedules the switch of
 * the key container.
 */
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "Server/core/MetricEvent.h"
#include "Server/pairing/CloudPairing.h"
#include "Server/platform/LogCategories.h"

namespace {

using platform::Value;
using namespace cloudpairing;

platform::log::Log* corelog() {
    return logHandle(LogCategory::Core);
}

// The outer dictionary carries this as its MessageType. The real message sits beside it under the
// key "Version 1" or "Version 2" and has a MessageType of its own, such as "PairingRequest".
constexpr std::string_view kOuterType = "CloudPairing";
constexpr const char* kVersion1 = "Version 1";
constexpr const char* kVersion2 = "Version 2";

// Default tick source, in nanoseconds: 2 s and 5 ns give 2000000005. The seconds are widened to 64
// bits before the multiplication, so a narrow time_t cannot overflow. The clock ignores changes of
// the wall clock, and its readings cannot be compared with those of another machine.
uint64_t monotonicTicks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A received value for a failure reason: text as it is (cut), numbers, else the kind. Key
// dictionaries and data never appear here.
std::string shown(const Value* v) {
    if (!v) return "(null)";
    // The cut counts bytes, not characters: a text of 70 bytes is shown as its first 64. It bounds
    // how much of a peer's own text is echoed into logs, metrics and the reply.
    if (const std::string* s = v->asString()) return s->size() > 64 ? s->substr(0, 64) : *s;
    if (auto i = v->asInt()) return std::to_string(*i);
    if (auto u = v->asUInt()) return std::to_string(*u);
    return std::string("<") + Value::kindName(v->kind()) + ">";
}

// Reversed by code point, so a multi-byte character stays whole.
std::string reversedText(const std::string& s) {
    std::vector<std::string> points;
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it. "aé" is 61 C3
    // A9, which splits into 61 and C3 A9 and comes out as C3 A9 61.
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        points.push_back(s.substr(i, n));
        i += n;
    }
    std::string out;
    for (auto it = points.rbegin(); it != points.rend(); ++it) out += *it;
    return out;
}

Value stringArray(const std::vector<std::string>& items) {
    Value::Array a;
    for (const auto& s : items) a.emplace_back(s);
    return Value(std::move(a));
}

// A missing value, a value that is no list and a list without texts all give an empty result, and
// items of other kinds are skipped. Callers can therefore pass a field unchecked: validateMessage
// finds no known group in the empty result and rejects the message.
std::vector<std::string> stringsOf(const Value* v) {
    std::vector<std::string> out;
    if (const Value::Array* a = v ? v->asArray() : nullptr)
        for (const Value& item : *a)
            if (const std::string* s = item.asString()) out.push_back(*s);
    return out;
}

// The key groups of version 2. The same list selects the keys we generate and is sent as
// RequestedKeyType, so what we offer and what we ask for stay the same.
const std::vector<std::string> kVersion2Groups = {std::string(kPublicKeys), std::string(kIdentityKeys)};

}  // namespace

std::string RelvoDevice::cpDescription() const {
    return "\"" + name + "\" (" + (uniqueId.empty() ? std::string("unknown ID") : uniqueId) + ")";
}

// The default branch covers the paired state, so any value not listed above it also reads as
// "paired". The texts are used here for log lines only; no decision depends on them.
const char* cloudDeviceStateString(int state) {
    switch (state) {
        case kCloudDeviceNone: return "none";
        case kCloudDeviceSecurityRequest: return "security request";
        case kCloudDevicePairingRequest: return "pairing request";
        case kCloudDevicePairingResponse: return "pairing response";
        case kCloudDeviceKeyDistribution: return "key distribution";
        default: return "paired";
    }
}

const char* cloudPairingRoleString(int role) {
    return role == kCloudRoleInitiator ? "Initiator" : role == kCloudRoleResponder ? "Responder" : "Unknown";
}

// The later initialisers read options_, because the parameter has already been moved from. Members
// are initialised in the order of their declaration, so options_ must stay declared before keys_
// and publicAddress_.
CloudPairing::CloudPairing(Options options)
    : options_(std::move(options)), keys_(options_.keySource), publicAddress_(options_.publicAddress) {
    // The other methods call ticks without testing it, so an empty callback has to be replaced
    // here.
    if (!options_.ticks) options_.ticks = monotonicTicks;
}

// Works out the role from the two identifiers alone, so both ends reach opposite answers without
// talking to each other. A missing identifier on either side gives the unknown role, which no
// handler that checks the role accepts.
int CloudPairing::roleWithDevice(const CloudDevice& device) const {
    if (cloudIdentifier_.empty()) {
        platform::log::logFault(corelog(), "Unknown role with Relvo device %{private}s as we have no local Helvar identifier",
                                device.relvoDevice->cpDescription().c_str());
        submitMetricEvent(MetricEvent::cloudPairingRoleFailure(true));
        return kCloudRoleUnknown;
    }
    if (device.uniqueId().empty()) {
        platform::log::logFault(corelog(), "Unknown role with Relvo device %{private}s as they have no Helvar identifier",
                                device.relvoDevice->cpDescription().c_str());
        submitMetricEvent(MetricEvent::cloudPairingRoleFailure(false));
        return kCloudRoleUnknown;
    }
    // Plain text comparison: with "B2" here and "A7" there, this side is initiator, while the
    // other side compares "A7" > "B2" and becomes responder. Equal identifiers give responder.
    return cloudIdentifier_ > device.uniqueId() ? kCloudRoleInitiator : kCloudRoleResponder;
}

// Returns the tracked object when there is one, because the handshake state lives in it. For an
// unknown identifier the caller gets a new object that is not added to associatedDevices_, so a
// state set on it lasts only as long as the caller keeps it.
CloudDeviceRef CloudPairing::deviceForRelvoDevice(const RelvoDeviceRef& device) const {
    for (const CloudDeviceRef& d : associatedDevices_)
        if (d->uniqueId() == device->uniqueId) return d;
    return std::make_shared<CloudDevice>(device);
}

// Wraps one message under the given version key and hands it to the identity service. True means
// that the service took it and gave it an id; whether it was delivered is reported later through
// didSend.
bool CloudPairing::sendCloudPairingMessage(const Value& message, const RelvoDevice& to, const char* version) {
    if (!options_.service || to.uniqueId.empty()) {
        platform::log::logFault(corelog(),
                                "Failed to create destination identifier to Relvo device %{private}s - cannot send message %s",
                                to.cpDescription().c_str(), message.getString("MessageType") ? message.getString("MessageType")->c_str() : "?");
        // The first argument tells how far the message got: 0 when it could not be handed over, 1
        // when the service returned no id, and 2 when didSend reports a failure.
        submitMetricEvent(MetricEvent::cloudPairingSendFailure(0, "", 0));
        return false;
    }
    platform::log::logDefault(corelog(), "Sending '%s' message to Relvo device %{private}s",
                              message.getString("MessageType") ? message.getString("MessageType")->c_str() : "?",
                              to.cpDescription().c_str());
    Value outer = Value::dictionary({{"MessageType", Value(kOuterType)}, {version, message}});
    std::string error;
    std::optional<std::string> id = options_.service->sendMessage(outer, to, &error);
    if (!id) {
        platform::log::logError(corelog(), "Failed to send message with error %s", error.c_str());
        // The identity service here reports failures as texts only: no error code to count.
        submitMetricEvent(MetricEvent::cloudPairingSendFailure(1, to.uniqueId, 0));
        return false;
    }
    platform::log::logDebug(corelog(), "Successfully sent message %s", id->c_str());
    return true;
}

// The reason goes to the metrics, to the log and to the peer, so it must never contain key
// material. Callers put received values through shown() first, which names dictionaries and data
// by their kind only.
void CloudPairing::sendErrorMessageToDevice(const RelvoDevice& to, const std::string& reason) {
    submitMetricEvent(MetricEvent::cloudPairingPairFailure(true, to.uniqueId, reason));
    platform::log::logError(corelog(), "Rejecting pairing attempt from Relvo device %{private}s - %s",
                            to.cpDescription().c_str(), reason.c_str());
    // Failures travel as version 1 even when the rejected message was version 2, since
    // PairingFailure is handled only in the version 1 branch of handleCloudPairingMessage.
    sendCloudPairingMessage(Value::dictionary({{"MessageType", Value("PairingFailure")}, {"FailureReason", Value(reason)}}),
                            to, kVersion1);
}

// Starts the handshake from either side. The initiator sends a pairing request; the responder can
// only send a security request, which asks the other side to begin. The device's state is not
// examined here, so a caller that must not restart a running handshake has to check it first, as
// handleSecurityRequest does.
void CloudPairing::initiatePairing(CloudDevice& device) {
    const int role = roleWithDevice(device);
    if (role == kCloudRoleUnknown) {
        platform::log::logFault(corelog(),
                                "Dropping pairing initiation message to Relvo device %{private}s as our role is unknown",
                                device.relvoDevice->cpDescription().c_str());
        return;
    }
    const bool initiator = role == kCloudRoleInitiator;
    const uint64_t now = options_.ticks();
    const std::string t = std::to_string(now);
    platform::log::logDefault(corelog(), "Sending '%s request' message to Relvo device %{private}s",
                              initiator ? "pairing" : "security", device.relvoDevice->cpDescription().c_str());
    Value v1 = Value::dictionary({{"MessageType", Value(initiator ? "PairingRequest" : "SecurityRequest")},
                                  {"DeviceName", Value(options_.localDeviceName)},
                                  {"PublicAddress", Value(publicAddressText())},
                                  {"EncryptionType", Value("Basic")},
                                  {"RequestedKeyType", stringArray(CloudPairingKeys::requestedKeyTypes())},
                                  {"RequestedKeyLength", Value(uint64_t(keys_.keyLength()))}});
    // Stored under the plain identifier, whereas handleInitiatorPairingKeys stores received
    // messages under the reversed one. The time of our last request and that of the peer's thus
    // share one list without replacing each other.
    recordTimestamp(device.uniqueId(), now);
    Value outer = Value::dictionary({{"MessageType", Value(kOuterType)}, {kVersion1, v1}});
    // Only the initiator adds a version 2 part. Both versions then travel in one outer message,
    // and a receiver that knows version 2 answers that one and does not read version 1.
    if (initiator) {
        std::optional<Value> keys = keys_.generateKeyDictForTypes(kVersion2Groups, keys_.keyLength());
        if (keys)
            outer.setValue(kVersion2, Value::dictionary({{"MessageType", Value("InitiatorPairingKeys")},
                                                         {"DeviceName", Value(options_.localDeviceName)},
                                                         {"PublicAddress", Value(publicAddressText())},
                                                         {"TimeStamp", Value(t)},
                                                         {"EncryptionType", Value("ECDH")},
                                                         {"RequestedKeyType", stringArray(kVersion2Groups)},
                                                         {"RequestedKeyLength", Value(uint64_t(keys_.keyLength()))},
                                                         {"RequestedKeys", *keys}}));
        else
            // Without our keys the peer can still answer the version-1 request.
            platform::log::logError(corelog(), "No cloud keys for 'InitiatorPairingKeys': sending version 1 only");
    }
    if (!options_.service) {
        platform::log::logFault(corelog(), "Failed to create destination identifier to Relvo device %{private}s - cannot send message %s",
                                device.relvoDevice->cpDescription().c_str(), "PairingRequest");
        submitMetricEvent(MetricEvent::cloudPairingSendFailure(0, "", 0));
        return;
    }
    // Sent directly rather than through sendCloudPairingMessage, which wraps a single version,
    // while this outer message may hold two.
    std::string error;
    std::optional<std::string> id = options_.service->sendMessage(outer, *device.relvoDevice, &error);
    if (!id) {
        platform::log::logError(corelog(), "Failed to send message with error %s", error.c_str());
        submitMetricEvent(MetricEvent::cloudPairingSendFailure(1, device.uniqueId(), 0));
        return;
    }
    platform::log::logDefault(corelog(), "Successfully sent message %s", id->c_str());
    // The state advances only after the service took the message. The answers depend on it:
    // handlePairingResponse and handleResponderPairingKeys drop whatever arrives while the state
    // is not "pairing request".
    device.state = initiator ? kCloudDevicePairingRequest : kCloudDeviceSecurityRequest;
}

// Entry for everything the identity service delivers. The sender is looked up from the service's
// own id for it, not from anything inside the message, so a message cannot claim to come from
// another device.
void CloudPairing::incomingMessage(const Value& message, const std::string& fromId) {
    RelvoDeviceRef sender = options_.service ? options_.service->deviceForFromID(fromId) : nullptr;
    if (!sender) {
        platform::log::logFault(corelog(), "Failed to retrieve Relvo device from destination \"%s\" - ignoring message %s",
                                fromId.c_str(), "CloudPairing");
        submitMetricEvent(MetricEvent::cloudPairingReceiveFailure(fromId));
        return;
    }
    // Only a peer of our own account that may pair with us is heard; an untracked one would
    // otherwise get our keys or hand us its own.
    const bool eligible = std::any_of(associatedDevices_.begin(), associatedDevices_.end(),
                                      [&](const CloudDeviceRef& d) { return d->uniqueId() == sender->uniqueId; });
    if (!eligible || sender->uniqueId.empty()) {
        platform::log::logError(corelog(), "Ignoring message from Relvo device %{private}s: not an eligible peer",
                                sender->cpDescription().c_str());
        return;
    }
    // The check above ensures a match in associatedDevices_, so this yields the tracked object and
    // the state changes made by the handlers persist between messages.
    CloudDeviceRef device = deviceForRelvoDevice(sender);
    const std::string* type = message.getString("MessageType");
    if (type && *type == kOuterType)
        handleCloudPairingMessage(message, *device);
    else
        platform::log::logError(corelog(), "Ignoring message with unknown type %s", type ? type->c_str() : "(null)");
}

void CloudPairing::didSend(const std::string& identifier, bool success, const std::string& error) {
    if (success)
        platform::log::logDebug(corelog(), "Message %s sent successfully", identifier.c_str());
    else {
        platform::log::logError(corelog(), "Message %s failed with error %s", identifier.c_str(), error.c_str());
        submitMetricEvent(MetricEvent::cloudPairingSendFailure(2, identifier, 0));
    }
}

// Chooses one version and one handler per message. The handlers get the inner dictionary, not the
// outer one.
void CloudPairing::handleCloudPairingMessage(const Value& message, CloudDevice& device) {
    const std::string desc = device.relvoDevice->cpDescription();
    // Version 2 wins whenever it is present, and the return below holds even for a type it does
    // not know. Falling through to version 1 would answer the same request twice and pair with two
    // sets of keys.
    if (const Value* v2 = message.get(kVersion2)) {
        const std::string* type = v2->getString("MessageType");
        if (!v2->isDictionary() || !type) return;
        if (*type == "InitiatorPairingKeys") handleInitiatorPairingKeys(*v2, device);
        else if (*type == "ResponderPairingKeys") handleResponderPairingKeys(*v2, device);
        return;
    }
    const Value* v1 = message.get(kVersion1);
    if (!v1 || !v1->isDictionary()) {
        platform::log::logError(corelog(), "Ignoring cloud pairing message from Relvo device %{private}s containing no supported versions",
                                desc.c_str());
        return;
    }
    const std::string* typeText = v1->getString("MessageType");
    const std::string type = typeText ? *typeText : std::string();
    // An absent callback counts as disabled. While disabled, the two types that need it fall
    // through to the last branch and are logged as unknown.
    const bool quasp = options_.quaspPairingEnabled && options_.quaspPairingEnabled();
    if (type == "SecurityRequest") handleSecurityRequest(*v1, device);
    else if (type == "RepairRequest") handleRepairRequest(*v1, device);
    else if (type == "PairingRequest") handlePairingRequest(*v1, device);
    else if (type == "PairingResponse") handlePairingResponse(*v1, device);
    else if (type == "KeyDistribution") handleKeyDistribution(*v1, device);
    else if (type == "PairingFailure") handlePairingFailure(*v1, device);
    else if (type == "UnpairCommand") handleUnpairCommand(*v1, device);
    else if (type == "NimbraFetch" && quasp) {
        if (options_.nimbraFetch) options_.nimbraFetch();
    } else if (type == "DuzazKeysUpdated" && quasp) {
    } else
        platform::log::logError(corelog(), "Ignoring cloud pairing message from Relvo device %{private}s with unknown type \"%s\"",
                                desc.c_str(), type.c_str());
}

// Refuses our own address and any address that the store reports as paired through SMP, so cloud
// keys are never stored over such a pairing. Without a store only the first test applies.
bool CloudPairing::addressUsable(const LeDeviceAddress& address) const {
    if (address.bytes == publicAddress_.bytes) return false;
    return !(options_.store && options_.store->isSmpPaired(address));
}

// Checks the fields common to the version 1 handshake messages and stops at the first failure,
// which is sent to the peer as the reason. A false result therefore means that the peer has been
// told already, and the caller just returns. A pairing request is checked with withKeys false, as
// it carries no keys yet.
bool CloudPairing::validateMessage(const Value& m, CloudDevice& device, bool withKeys) {
    auto reject = [&](const std::string& reason) {
        sendErrorMessageToDevice(*device.relvoDevice, reason);
        return false;
    };
    const std::string* name = m.getString(kDeviceName);
    if (!name || name->empty()) return reject("No friendly name specified");
    const std::string* address = m.getString(kPublicAddress);
    // A missing address and an unreadable one both become an empty optional, so the single test
    // below covers them.
    std::optional<LeDeviceAddress> parsed = address ? parsePublicAddress(*address) : std::nullopt;
    if (!parsed || !addressUsable(*parsed)) return reject("Invalid public address (" + shown(m.get(kPublicAddress)) + ")");
    const std::string* encryption = m.getString("EncryptionType");
    if (!encryption || *encryption != "Basic") return reject("Invalid encryption type (" + shown(m.get("EncryptionType")) + ")");
    const std::vector<std::string> groups = stringsOf(m.get(kRequestedKeyType));
    // One of the two groups is enough, and further groups in the list do no harm. A list naming
    // only the public keys group is rejected.
    if (std::find(groups.begin(), groups.end(), kEncryptionKeys) == groups.end() &&
        std::find(groups.begin(), groups.end(), kIdentityKeys) == groups.end())
        return reject("Invalid requested keys (" + shown(m.get(kRequestedKeyType)) + ")");
    // Both sides are optionals, so a missing or non-numeric length compares unequal and is
    // rejected like a wrong one.
    if (m.getUInt("RequestedKeyLength") != std::optional<uint64_t>(keys_.keyLength()))
        return reject("Invalid requested key length (" + shown(m.get("RequestedKeyLength")) + ")");
    if (withKeys) {
        if (auto failure = keys_.keyValidationFailure(m, CloudPairingKeys::requestedKeyTypes())) return reject(*failure);
    }
    return true;
}

// The responder's way to get a handshake going: it may not send a pairing request itself, so it
// asks us to. Our reply is the pairing request sent by initiatePairing.
void CloudPairing::handleSecurityRequest(const Value&, CloudDevice& d) {
    const std::string desc = d.relvoDevice->cpDescription();
    if (roleWithDevice(d) != kCloudRoleInitiator) {
        platform::log::logFault(corelog(), "Received 'security request' message from Relvo device %{private}s, but we aren't initiator (%s)",
                                desc.c_str(), cloudIdentifier_.c_str());
        return;
    }
    // Only an idle device starts here. In any other state a request is already under way or the
    // pairing is done, and starting again would move a finished device back to "pairing request".
    if (d.state != kCloudDeviceNone) {
        platform::log::logDefault(corelog(), "Dropping 'security request' message from Relvo device %{private}s as our state is '%s'",
                                  desc.c_str(), cloudDeviceStateString(d.state));
        return;
    }
    platform::log::logDefault(corelog(), "Received 'security request' message from Relvo device %{private}s", desc.c_str());
    initiatePairing(d);
}

// Unlike a security request, this is honoured in every state and in either role, so a device that
// counts as paired here can be paired afresh. initiatePairing picks the message that suits our
// role.
void CloudPairing::handleRepairRequest(const Value&, CloudDevice& d) {
    platform::log::logDefault(corelog(), "Received 'Repair request' message from Relvo device %{private}s",
                              d.relvoDevice->cpDescription().c_str());
    initiatePairing(d);
    if (launchCloudPair_) launchCloudPair_();
}

// Second step of version 1, on the responder: answers with our keys and remembers them for the
// check in handleKeyDistribution.
void CloudPairing::handlePairingRequest(const Value& m, CloudDevice& d) {
    const std::string desc = d.relvoDevice->cpDescription();
    if (!validateMessage(m, d, false)) return;
    if (roleWithDevice(d) != kCloudRoleResponder) {
        platform::log::logFault(corelog(), "Received 'pairing request' message from Relvo device %{private}s, but we aren't responder (%s)",
                                desc.c_str(), cloudIdentifier_.c_str());
        return;
    }
    // "Security request" is accepted besides "none" because it is the state we are in after asking
    // the initiator to begin. A repeated request finds "pairing response" and is dropped, so the
    // remembered keys are not replaced in the middle of the handshake.
    if (d.state != kCloudDeviceNone && d.state != kCloudDeviceSecurityRequest) {
        platform::log::logDefault(corelog(), "Dropping 'pairing request' message from Relvo device %{private}s as our state is '%s'",
                                  desc.c_str(), cloudDeviceStateString(d.state));
        return;
    }
    platform::log::logDefault(corelog(), "Received 'pairing request' message from Relvo device %{private}s", desc.c_str());
    std::optional<Value> keys = keys_.generateKeyDictForTypes(stringsOf(m.get(kRequestedKeyType)), keys_.keyLength());
    if (!keys) {
        sendErrorMessageToDevice(*d.relvoDevice, "Local keys not available");
        return;
    }
    Value response = Value::dictionary({{"MessageType", Value("PairingResponse")},
                                        {"DeviceName", Value(options_.localDeviceName)},
                                        {"PublicAddress", Value(publicAddressText())},
                                        {"EncryptionType", m["EncryptionType"]},
                                        {"RequestedKeyType", stringArray(CloudPairingKeys::requestedKeyTypes())},
                                        {"RequestedKeyLength", m["RequestedKeyLength"]},
                                        {"RequestedKeys", *keys}});
    // Keys and state are recorded only once the response is on its way. If sending fails, the
    // state stays as it was and the initiator's next request is answered normally.
    if (!sendCloudPairingMessage(response, *d.relvoDevice, kVersion1)) return;
    responseKeys_[d.uniqueId()] = *keys;
    d.state = kCloudDevicePairingResponse;
    const RelvoDevice& peer = *d.relvoDevice;
    submitMetricEvent(MetricEvent::cloudPairingInitiated(peer.modelIdentifier, peer.productName, peer.productVersion, ""));
}

// Third step of version 1, on the initiator: the response brings the peer's keys, we send ours in
// return and then complete the pairing on this side. The responder completes when the key
// distribution reaches it.
void CloudPairing::handlePairingResponse(const Value& m, CloudDevice& d) {
    const std::string desc = d.relvoDevice->cpDescription();
    if (!validateMessage(m, d, true)) return;
    if (roleWithDevice(d) != kCloudRoleInitiator) {
        platform::log::logFault(corelog(), "Received 'pairing response' message from Relvo device %{private}s, but we aren't initiator (%s)",
                                desc.c_str(), cloudIdentifier_.c_str());
        return;
    }
    if (d.state != kCloudDevicePairingRequest) {
        platform::log::logDefault(corelog(), "Dropping 'pairing response' message from Relvo device %{private}s as our state is '%s'",
                                  desc.c_str(), cloudDeviceStateString(d.state));
        return;
    }
    platform::log::logDefault(corelog(), "Received 'pairing response' message from Relvo device %{private}s", desc.c_str());
    // Moved on before anything is sent, so a second copy of the response is dropped by the check
    // above instead of being answered and stored again.
    d.state = kCloudDevicePairingResponse;
    std::optional<Value> keys = keys_.generateKeyDictForTypes(stringsOf(m.get(kRequestedKeyType)), keys_.keyLength());
    if (!keys) {
        sendErrorMessageToDevice(*d.relvoDevice, "Local keys not available");
        return;
    }
    // The names are from the receiver's point of view: LocalKeys are the keys the peer sent us,
    // returned to it for comparison, and RequestedKeys are ours, which it asked for.
    Value distribution = Value::dictionary({{"MessageType", Value("KeyDistribution")},
                                            {"DeviceName", Value(options_.localDeviceName)},
                                            {"PublicAddress", Value(publicAddressText())},
                                            {"EncryptionType", m["EncryptionType"]},
                                            {"RequestedKeyType", stringArray(CloudPairingKeys::requestedKeyTypes())},
                                            {"RequestedKeyLength", m["RequestedKeyLength"]},
                                            {"LocalKeys", m["RequestedKeys"]},
                                            {"RequestedKeys", *keys}});
    sendCloudPairingMessage(distribution, *d.relvoDevice, kVersion1);
    completed(m, &*keys, d);
}

// Last step of version 1, on the responder. It relies on handlePairingRequest having left the
// state at "pairing response" and a copy of our keys in responseKeys_ under the peer's identifier.
void CloudPairing::handleKeyDistribution(const Value& m, CloudDevice& d) {
    const std::string desc = d.relvoDevice->cpDescription();
    if (!validateMessage(m, d, true)) return;
    if (d.state != kCloudDevicePairingResponse) {
        platform::log::logDefault(corelog(), "Dropping 'key distribution' message from Relvo device %{private}s as our state is '%s'",
                                  desc.c_str(), cloudDeviceStateString(d.state));
        return;
    }
    platform::log::logDefault(corelog(), "Received 'key distribution' message from Relvo device %{private}s", desc.c_str());
    const Value& local = m["LocalKeys"];
    // validateMessage compared the RequestedKeyLength field of the message; this is the length
    // stated inside the key dictionary itself. The returned keys and the peer's keys are tested
    // separately, so that the reason tells which of them was wrong.
    if (local.getUInt(kLtkLength) != std::optional<uint64_t>(keys_.keyLength())) {
        sendErrorMessageToDevice(*d.relvoDevice, "Invalid local key length (" + shown(local.get(kLtkLength)) + ")");
        return;
    }
    if (m["RequestedKeys"].getUInt(kLtkLength) != std::optional<uint64_t>(keys_.keyLength())) {
        sendErrorMessageToDevice(*d.relvoDevice,
                                 "Invalid requested key length (" + shown(m["RequestedKeys"].get(kLtkLength)) + ")");
        return;
    }
    // The peer returns our keys; only the ones we sent it may be adopted as ours.
    auto sent = responseKeys_.find(d.uniqueId());
    // A missing entry is treated like a mismatch: without a record of what was sent, nothing can
    // be adopted.
    if (sent == responseKeys_.end() || Value::compare(sent->second, local) != 0) {
        sendErrorMessageToDevice(*d.relvoDevice, "Local keys do not match");
        return;
    }
    // A copy, not a reference: completed erases the entry in responseKeys_, and a reference into
    // the map would dangle from then on.
    const Value ours = sent->second;
    completed(m, &ours, d);
}

// Records the peer's reason and does nothing else; in particular the device's state stays as it
// is. No reply is sent, which also keeps two devices from answering each other's failures without
// end.
void CloudPairing::handlePairingFailure(const Value& m, CloudDevice& d) {
    const std::string* reason = m.getString("FailureReason");
    platform::log::logError(corelog(), "Received 'pairing failure' message from Relvo device %{private}s - \"%s\"",
                            d.relvoDevice->cpDescription().c_str(), reason ? shown(m.get("FailureReason")).c_str() : "");
    submitMetricEvent(MetricEvent::cloudPairingPairFailure(false, d.uniqueId(), reason ? shown(m.get("FailureReason")) : ""));
}

// The name and address must be well formed for the command to be accepted, but neither selects
// what is unpaired. That is done by the sender's identifier alone.
void CloudPairing::handleUnpairCommand(const Value& m, CloudDevice& d) {
    const std::string* name = m.getString(kDeviceName);
    if (!name || name->empty()) {
        sendErrorMessageToDevice(*d.relvoDevice, "No friendly name specified");
        return;
    }
    const std::string* address = m.getString(kPublicAddress);
    if (!address || !parsePublicAddress(*address)) {
        sendErrorMessageToDevice(*d.relvoDevice, "Invalid public address \"" + shown(m.get(kPublicAddress)) + "\"");
        return;
    }
    platform::log::logDefault(corelog(), "Received 'unpair command' message from Relvo device %{private}s",
                              d.relvoDevice->cpDescription().c_str());
    // Drops the link that completed set to the stored device. It happens before the store is
    // asked, so the link is gone even when the store finds no pairing to remove.
    d.relvoDevice->jxuuid.clear();
    // Only the pairing this sender made is its to undo; an address alone names nothing it owns.
    if (!options_.store || !options_.store->unpairCloudIdentifier(d.uniqueId()))
        platform::log::logDefault(corelog(), "No local device cloud-paired with Relvo device %{private}s",
                                  d.relvoDevice->cpDescription().c_str());
}

// Responder side of version 2: one message brings the initiator's keys, one reply carries ours,
// and the pairing completes at once. The state is not checked on entry, so a repeated message is
// answered again.
void CloudPairing::handleInitiatorPairingKeys(const Value& m, CloudDevice& d) {
    const std::string desc = d.relvoDevice->cpDescription();
    if (roleWithDevice(d) != kCloudRoleResponder) {
        platform::log::logFault(corelog(), "Received 'InitiatorPairingKeys' message from Relvo device %{private}s, but we aren't responder (%s)",
                                desc.c_str(), cloudIdentifier_.c_str());
        return;
    }
    platform::log::logDefault(corelog(), "Received 'InitiatorPairingKeys' message from Relvo device %{private}s", desc.c_str());
    // The reversed identifier keeps the times of received messages apart from those of sent
    // requests: "ab1" is stored as "1ba".
    const std::string key = reversedText(d.uniqueId());
    const uint64_t now = options_.ticks();
    // Both times come from the local tick source; the TimeStamp field of the message is not read.
    // With 500 saved and 800 now, the message goes through and 300 is logged, the ticks since the
    // last one accepted from this peer. With 900 saved and 800 now it is dropped. The first
    // message of a peer has no saved time and passes.
    if (std::optional<uint64_t> saved = lastTimestamp(key)) {
        if (now < *saved) {
            platform::log::logDefault(corelog(), "Received 'InitiatorPairingKeys' local Timestamp saved is newer than received message: %{private}s",
                                      desc.c_str());
            return;
        }
        platform::log::logDefault(corelog(), "Received 'InitiatorPairingKeys' Time to receive message: %llu",
                                  static_cast<unsigned long long>(now - *saved));
    }
    d.state = kCloudDevicePairingResponse;
    recordTimestamp(key, now);
    std::optional<Value> keys = keys_.generateKeyDictForTypes(kVersion2Groups, keys_.keyLength());
    if (!keys) {
        sendErrorMessageToDevice(*d.relvoDevice, "Local keys not available");
        return;
    }
    sendCloudPairingMessage(Value::dictionary({{"MessageType", Value("ResponderPairingKeys")},
                                               {"DeviceName", Value(options_.localDeviceName)},
                                               {"PublicAddress", Value(publicAddressText())},
                                               {"TimeStamp", Value(std::to_string(now))},
                                               {"EncryptionType", Value("ECDH")},
                                               {"RequestedKeyLength", Value(uint64_t(keys_.keyLength()))},
                                               {"RequestedKeyType", stringArray(kVersion2Groups)},
                                               {"RequestedKeys", *keys}}),
                            *d.relvoDevice, kVersion2);
    // Version 2 passes no key dictionary of ours to the agreement, while version 1 passes the one
    // that was exchanged. This message has not been through validateMessage, so completed must
    // check the address itself.
    completed(m, nullptr, d);
}

// Initiator side of version 2, and its last message: nothing is sent back, because our keys
// already went out with the request.
void CloudPairing::handleResponderPairingKeys(const Value& m, CloudDevice& d) {
    const std::string desc = d.relvoDevice->cpDescription();
    if (roleWithDevice(d) != kCloudRoleInitiator) {
        platform::log::logFault(corelog(), "Received 'ResponderPairingKeys' message from Relvo device %{private}s, but we aren't initiator (%s)",
                                desc.c_str(), cloudIdentifier_.c_str());
        return;
    }
    // Only an answer to our own request: anything else would let a peer pair unasked.
    if (d.state != kCloudDevicePairingRequest) {
        platform::log::logDefault(corelog(), "Dropping 'ResponderPairingKeys' message from Relvo device %{private}s as our state is '%s'",
                                  desc.c_str(), cloudDeviceStateString(d.state));
        return;
    }
    platform::log::logDefault(corelog(), "Received 'ResponderPairingKeys' message from Relvo device %{private}s", desc.c_str());
    completed(m, nullptr, d);
}

// Common end of every handshake. It has the keys agreed, stores the device and only then marks it
// paired; each early return leaves the state, the link and the remembered keys untouched.
// localKeys is null for version 2 and for entries from handleNimbraKeys.
void CloudPairing::completed(const Value& message, const Value* localKeys, CloudDevice& device) {
    const std::string* addressText = message.getString(kPublicAddress);
    std::optional<LeDeviceAddress> address = addressText ? parsePublicAddress(*addressText) : std::nullopt;
    // Repeated here because the version 2 and nimbra paths come without validateMessage. For
    // version 1 it also covers an address that became unusable since the message was validated.
    if (!address || !addressUsable(*address)) {
        platform::log::logError(corelog(), "Cloud pairing with Relvo device %{private}s refused: unusable public address",
                                device.relvoDevice->cpDescription().c_str());
        return;
    }
    std::string failure;
    std::optional<CloudPairingKeys::Agreement> agreed = keys_.agree(message, localKeys, publicAddress_, &failure);
    if (!agreed) return;
    if (!options_.store) return;
    // The device is stored together with the peer's cloud identifier, which is what
    // unpairCloudIdentifier later uses to find it again.
    std::optional<std::string> id =
        options_.store->addCloudPairedDevice(agreed->peerAddress, agreed->name, agreed->keys, device.uniqueId());
    if (!id) {
        platform::log::logError(corelog(), "Cloud pairing with Relvo device %{private}s could not be stored",
                                device.relvoDevice->cpDescription().c_str());
        return;
    }
    device.relvoDevice->jxuuid = *id;
    // The remembered keys serve one handshake only. Version 2 may have stored none, and erasing an
    // absent key does nothing.
    responseKeys_.erase(device.uniqueId());
    platform::log::logDefault(corelog(), "Associated local device \"%s\" with Relvo device %{private}s", id->c_str(),
                              device.relvoDevice->cpDescription().c_str());
    platform::log::logDefault(corelog(), "Completed cloud pairing to Relvo device %{private}s",
                              device.relvoDevice->cpDescription().c_str());
    device.state = kCloudDevicePaired;
}

// Brings the stored pairings in line with the account. With paired {A, B} and eligible {B, C}, it
// starts pairing with C, returns B and unpairs A. An empty eligible list unpairs everything, so
// call it only with a device list that is really known.
std::vector<CloudDeviceRef> CloudPairing::updateCloudPairings(const std::vector<std::string>& paired,
                                                              const std::vector<CloudDeviceRef>& eligible) {
    std::vector<CloudDeviceRef> alreadyPaired;
    for (const CloudDeviceRef& d : eligible) {
        // "Paired" is decided by the given list, not by the device's state. A device whose
        // handshake is still running is not in that list yet and is sent a new request on each
        // call.
        if (std::find(paired.begin(), paired.end(), d->uniqueId()) == paired.end()) {
            platform::log::logDefault(corelog(), "Initiating pairing with unpaired Relvo device %{private}s",
                                      d->relvoDevice->cpDescription().c_str());
            initiatePairing(*d);
        } else {
            alreadyPaired.push_back(d);
        }
    }
    for (const std::string& id : paired) {
        const bool still = std::any_of(eligible.begin(), eligible.end(), [&](const CloudDeviceRef& d) { return d->uniqueId() == id; });
        if (still) continue;
        platform::log::logDefault(corelog(), "Unpairing Relvo device \"%s\" as it is no longer signed into our Helvar account", id.c_str());
        if (options_.store) options_.store->unpairCloudIdentifier(id);
    }
    return alreadyPaired;
}

// Removing the old entry before appending keeps one entry per key, with the most recently recorded
// last. The whole list is handed to writeTimestamps after each change, not just the new entry.
void CloudPairing::recordTimestamp(const std::string& key, uint64_t ticks) {
    timestamps_.erase(std::remove_if(timestamps_.begin(), timestamps_.end(), [&](const auto& e) { return e.first == key; }),
                      timestamps_.end());
    timestamps_.emplace_back(key, ticks);
    if (options_.writeTimestamps) options_.writeTimestamps(timestamps());
}

// Searches from the end, so if a key should appear twice the later entry wins. An empty result
// means that no time is known, which is different from a time of 0.
std::optional<uint64_t> CloudPairing::lastTimestamp(const std::string& key) const {
    for (auto it = timestamps_.rbegin(); it != timestamps_.rend(); ++it)
        if (it->first == key) return it->second;
    return std::nullopt;
}

// An array of dictionaries with one key each, rather than one dictionary, so the order of the
// entries survives. Ticks are written as decimal text: key "1ba" with 800 becomes {"1ba": "800"}.
Value CloudPairing::timestamps() const {
    Value::Array out;
    for (const auto& [key, ticks] : timestamps_)
        out.push_back(Value::dictionary({{key, Value(std::to_string(ticks))}}));
    return Value(std::move(out));
}

// ---- The secured zone ----------------------------------------------------------------------

namespace {

// "11.2.0" as (11, 2, 0); missing parts are 0, anything unreadable stops the reading there.
std::array<long, 3> versionOf(const std::string& text) {
    std::array<long, 3> v{0, 0, 0};
    size_t at = 0;
    for (size_t i = 0; i < 3 && at < text.size(); ++i) {
        // At most nine digits are taken, so the value is at most 999999999 and std::stol cannot
        // overflow even where long has 32 bits. A longer number is cut there, and the digit that
        // follows is no dot, which ends the reading.
        size_t used = 0;
        while (at + used < text.size() && std::isdigit(static_cast<unsigned char>(text[at + used])) && used < 9) ++used;
        if (used == 0) break;
        v[i] = std::stol(text.substr(at, used));
        at += used;
        // "11.x" gives (11, 0, 0): the dot is skipped, then the next round finds no digit and
        // stops. "11" stops here at the end of the text with the same result.
        if (at >= text.size() || text[at] != '.') break;
        ++at;
    }
    return v;
}

}  // namespace

// True unless some device of the account stands in the way: a TV of any version, a phone below
// 11.2.0 or a desktop below 10.13.2. Other products do not count, and an empty list gives true.
bool CloudPairing::checkDuzazZoneUpgrade(const std::vector<RelvoDeviceRef>& accountDevices) const {
    for (const RelvoDeviceRef& d : accountDevices) {
        // Null entries and devices without the trusted flag are passed over, so an old device
        // without it does not hold back the upgrade.
        if (!d || !d->trusted) continue;
        const std::array<long, 3> v = versionOf(d->productVersion);
        if (d->productName == kTvProductName) {
            platform::log::logDefault(corelog(), "checkDuzazZoneUpgrade: account has a TV device");
            return false;
        }
        if (d->productName == kPhoneProductName) {
            platform::log::logDefault(corelog(), "checkDuzazZoneUpgrade: account has Korvel, majorVersion %ld, minorVersion %ld, patchVersion %ld",
                                      v[0], v[1], v[2]);
            // Arrays compare part by part from the left: (11, 1, 9) is below (11, 2, 0), and (12,
            // 0, 0) is above it. An unreadable version is (0, 0, 0) and thus counts as too old.
            if (v < std::array<long, 3>{11, 2, 0}) return false;
        } else if (d->productName == kDesktopProductName) {
            platform::log::logDefault(corelog(), "checkDuzazZoneUpgrade: account has a desktop device, majorVersion %ld, minorVersion %ld, patchVersion %ld",
                                      v[0], v[1], v[2]);
            if (v < std::array<long, 3>{10, 13, 2}) return false;
        }
    }
    return true;
}

// Decides whether the keys belong in the secured zone and schedules the switch when the answer
// changes. The status is updated and written at once, while the container follows after the delay,
// so for some minutes the two may differ.
void CloudPairing::updateDuzazStatus(const std::vector<RelvoDeviceRef>& accountDevices) {
    const bool eligible = checkDuzazZoneUpgrade(accountDevices) && needsNimbraPush_;
    platform::log::logDefault(corelog(), "securedZoneSupport _duzazStatus %d upgrade %d\n", duzazStatus_ ? 1 : 0,
                              eligible ? 1 : 0);
    // Without a change nothing is scheduled and the generation stays the same, so a switch already
    // waiting for this status still runs.
    if (eligible == duzazStatus_) {
        platform::log::logDefault(corelog(), "securedZoneSupport no change %d \n", duzazStatus_ ? 1 : 0);
        return;
    }
    // The remainder is 0 to 30, which gives a delay of 100 to 400 seconds in steps of ten. A
    // random step of 45 leaves 14 and so waits 240 seconds; without a random source the delay is
    // 100.
    const uint32_t step = (options_.randomStep ? options_.randomStep() : 0) % 31;
    const uint32_t seconds = 100 + 10 * step;
    platform::log::logDefault(corelog(), eligible ? "updateDuzazStatus , upgrade the keys with delay %d"
                                                  : "updateDuzazStatus , downgrade the keys with delay %d",
                              int(seconds));
    // A later decision within the delay supersedes this one: only the newest switch may run,
    // or an older one landing last would leave the keys where the status says they are not.
    const uint64_t generation = ++duzazGeneration_;
    // The task holds a plain pointer to this object, so whoever supplies schedule must not run it
    // after the object is destroyed.
    if (options_.schedule)
        options_.schedule(uint64_t(seconds) * 1000, [this, generation, eligible] {
            // Example: an upgrade is decided as generation 1 with a delay of 240 s, and a
            // downgrade follows 60 s later as generation 2. When the first task runs it finds 1
            // against 2 and leaves the container alone; only the second one switches.
            if (generation != duzazGeneration_) {
                platform::log::logDefault(corelog(), "updateDuzazStatus: a newer decision replaced this switch");
                return;
            }
            if (options_.switchContainer) options_.switchContainer(eligible);
        });
    duzazStatus_ = eligible;
    if (options_.writeDuzazStatus) options_.writeDuzazStatus(eligible);
}

// Builds the same fields as a ResponderPairingKeys message but without MessageType, since the
// entry is not sent through the handshake. The result is empty when our keys cannot be generated,
// so no entry without keys is ever produced.
std::optional<Value> CloudPairing::nimbraEntry() {
    std::optional<Value> keys = keys_.generateKeyDictForTypes(kVersion2Groups, keys_.keyLength());
    if (!keys) return std::nullopt;
    return Value::dictionary({{"DeviceName", Value(options_.localDeviceName)},
                              {"PublicAddress", Value(publicAddressText())},
                              {"TimeStamp", Value(std::to_string(options_.ticks()))},
                              {"EncryptionType", Value("ECDH")},
                              {"RequestedKeyLength", Value(uint64_t(keys_.keyLength()))},
                              {"RequestedKeyType", stringArray(kVersion2Groups)},
                              {"RequestedKeys", *keys}});
}

// Counterpart of nimbraEntry: one entry from a peer completes the pairing without a reply. Role,
// state and sender are not examined here, so the caller must pass the device that the entry really
// belongs to.
void CloudPairing::handleNimbraKeys(const Value& entry, CloudDevice& device) {
    if (!entry.isDictionary()) return;
    completed(entry, nullptr, device);
}
