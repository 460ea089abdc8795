/*
 * Exchanges named messages with the LE helper over one Tavel service connection and turns them
 * into calls on the daemon's LE and classic managers. Outgoing methods pack their arguments into a
 * dictionary and pass it to send(); nothing waits there, so an answer comes back later as a
 * message of its own. Incoming messages enter at messageReceived, pass the sender check in
 * fromTheHelper and are told apart by name in handleMessage, which hands the longer jobs to
 * storeLinkKey, storeDeviceSettings and connectClassic. The object also listens to LE connections,
 * so that the helper hears whether any device is connected.
 */
#include "Server/core/messaging/LeHelperServiceClient.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "Server/core/ClassicServices.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/WorkQueue.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::Object;

namespace {

platform::log::Log* leLog() {
    return logHandle(LogCategory::LE);
}
// Pair state, link key and classic connect messages log here; the other handlers use leLog().
platform::log::Log* pairingLog() {
    return logHandle(LogCategory::QuaspPairing);
}

// Typed reads: a missing or mistyped key reads as 0, "" or a null identifier.
uint64_t readUnsigned(const Object& args, const char* key) {
    // The unsigned form is tried first, then the signed one, where a negative number counts as 0:
    // -5 reads as 0, not as a huge unsigned value.
    if (auto u = args.getUInt64(key)) return *u;
    if (auto i = args.getInt64(key)) return *i >= 0 ? static_cast<uint64_t>(*i) : 0;
    return 0;
}
// Accepts integers as well, so an interval sent as the integer 30 reads as 30.0.
double readReal(const Object& args, const char* key) {
    if (auto d = args.getDouble(key)) return *d;
    if (auto u = args.getUInt64(key)) return static_cast<double>(*u);
    if (auto i = args.getInt64(key)) return static_cast<double>(*i);
    return 0;
}
std::string readString(const Object& args, const char* key) {
    return std::string(args.getString(key).value_or(""));
}
LeDeviceId readPeer(const Object& args) {
    LeDeviceId id{};
    if (auto u = args.getUuid("kPeerIdentifier")) id = u->bytes;
    return id;
}
// The reverse of readPeer: wraps the raw identifier bytes as a UUID value for an outgoing message.
Object uuidObject(const LeDeviceId& id) {
    platform::tavel::UuidBytes u;
    u.bytes = id;
    return Object::uuid(u);
}
// Starts the arguments of each message about a classic device; callers add their further keys to
// the returned dictionary. The address goes out as the text given, without being parsed here.
Object addressArgs(const std::string& address) {
    Object args = Object::dictionary();
    args.set("kDeviceAddress", Object::string(address));
    return args;
}
// Wall-clock seconds since the epoch, with fractions. storeLinkKey passes it along with the
// service support and the name it records.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The address of a message; logs `what` at error level when it does not parse.
bool readAddress(const Object& args, platform::log::Log* log, const char* messageName, BdAddr& out) {
    // A missing address reads as "" and takes the same path as a malformed one. `out` may be used
    // only after a true result, which is why callers return at once on false.
    if (parseBdAddrText(readString(args, "kDeviceAddress"), out)) return true;
    platform::log::logError(log, "Received invalid device address on %{public}s", messageName);
    return false;
}

// The link key of a store request: exactly 16 integers, each a byte.
bool readLinkKey(const Object& args, std::array<uint8_t, 16>& key) {
    // This is an array of numbers, unlike the data value that the requestStoreClassicLinkKey
    // methods send under the same key.
    const Object* list = args.get("kDeviceLinkKey");
    const platform::tavel::Array* items = list ? list->asArray() : nullptr;
    // The size is checked before the loop because the loop indexes the list by the length of the
    // key.
    if (!items || items->size() != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        std::optional<int64_t> v = (*items)[i].asInt64();
        if (!v) {
            // An element may be held as signed or unsigned. An unsigned one above 255, say 300,
            // becomes -1 here so that the range check below refuses it.
            if (auto u = (*items)[i].asUInt64()) v = *u <= 255 ? static_cast<int64_t>(*u) : -1;
        }
        // One bad element refuses the whole key. The bytes before it are already written to `key`,
        // so a caller must discard the array when this returns false.
        if (!v || *v < 0 || *v > 255) return false;
        key[i] = static_cast<uint8_t>(*v);
    }
    return true;
}

}  // namespace

// Created on first use and never deleted, so the destructor does not run for this shared client.
// The static initialisation makes the first call happen once even when threads race for it.
LeHelperServiceClient* LeHelperServiceClient::instance() {
    static LeHelperServiceClient* client = new LeHelperServiceClient(kLeHelperService, kLeHelperSigningIdentifier);
    return client;
}

// The signing identifier is stored before the connection is made and resumed, since fromTheHelper
// compares against it as soon as a message arrives. The connection is given the LE work queue's
// own queue.
LeHelperServiceClient::LeHelperServiceClient(std::string serviceName, std::string expectedSigningIdentifier)
    : expectedSigningIdentifier_(std::move(expectedSigningIdentifier)) {
    connection_ = std::make_unique<TavelServiceConnection>(this, std::move(serviceName), lowEnergyQueue().queue());
    connection_->resume();
    leConnectionListeners().addListener(this);
}

// The reverse of the constructor's order: deviceConnected and deviceDisconnected send through
// connection_, so the listener has to go before the connection does.
LeHelperServiceClient::~LeHelperServiceClient() {
    leConnectionListeners().removeListener(this);
    connection_.reset();
}

// The one way out for all messages to the helper. It returns no result: the reply to a
// ClassicPairStateRequest, for example, arrives through messageReceived as a
// ClassicPairStateResponse.
void LeHelperServiceClient::send(const char* name, Object arguments) {
    connection_->sendMessage(name, std::move(arguments));
}

// ---- To the helper -----------------------------------------------------------------------

void LeHelperServiceClient::connectOnce(const LeDeviceId& peer) {
    Object args = Object::dictionary();
    args.set("kPeerIdentifier", uuidObject(peer));
    send("ConnectOnce", std::move(args));
}

void LeHelperServiceClient::connectAlways(const std::vector<LeDeviceId>& peers) {
    Object list = Object::array();
    // All peers travel in one message. An empty vector would still send an empty list, which
    // connectionRestored avoids by checking first.
    for (const auto& p : peers) list.append(uuidObject(p));
    Object args = Object::dictionary();
    args.set("kPeerIdentifiers", std::move(list));
    send("ConnectAlways", std::move(args));
}

void LeHelperServiceClient::notifyPiconetClock(uint32_t clock, uint32_t phaseClock) {
    Object args = Object::dictionary();
    args.set("kPiconetClock", Object::uint64(clock));
    args.set("kPiconetPhaseClock", Object::uint64(phaseClock));
    send("NotifyPiconetClock", std::move(args));
}

// The answer reaches handleMessage as ClassicPairStateResponse, which passes the state to
// classic.hxlp.
void LeHelperServiceClient::requestClassicPairState(const std::string& address) {
    send("ClassicPairStateRequest", addressArgs(address));
}

// The key is copied in as given, with no length check here. The outcome comes back as
// StoreClassicLinkKeyResponse.
void LeHelperServiceClient::requestStoreClassicLinkKey(const std::string& address, const std::string& name,
                                                       const uint8_t* key, size_t keyLength) {
    Object args = addressArgs(address);
    args.set("kDeviceName", Object::string(name));
    args.set("kDeviceLinkKey", Object::data(key, keyLength));
    send("StoreClassicLinkKeyRequest", std::move(args));
}

// Adds the service mask and class of device to the plain request. Coming the other way,
// storeLinkKey reads the same two keys for the extended message.
void LeHelperServiceClient::requestStoreClassicLinkKeyExtended(const std::string& address, const std::string& name,
                                                               const uint8_t* key, size_t keyLength,
                                                               uint32_t serviceMask, uint32_t classOfDevice) {
    Object args = addressArgs(address);
    args.set("kDeviceName", Object::string(name));
    args.set("kDeviceLinkKey", Object::data(key, keyLength));
    args.set("kDeviceServiceMask", Object::uint64(serviceMask));
    args.set("kClassOfDeviceMask", Object::uint64(classOfDevice));
    send("StoreClassicLinkKeyRequestExtended", std::move(args));
}

void LeHelperServiceClient::storeClassicDeviceSettings(const std::string& address, uint64_t micMode,
                                                       uint64_t inEarEnable, uint64_t doubleTapMode,
                                                       const std::string& name) {
    Object args = addressArgs(address);
    args.set("kClassicDeviceMicMode", Object::uint64(micMode));
    args.set("kClassicDeviceInEarEnable", Object::uint64(inEarEnable));
    args.set("kClassicDeviceDoubleTapMode", Object::uint64(doubleTapMode));
    args.set("kDeviceName", Object::string(name));
    send("StoreClassicDeviceSettings", std::move(args));
}

void LeHelperServiceClient::connectClassicDevice(const std::string& address, bool quickDisconnect) {
    Object args = addressArgs(address);
    // Sent as the number 0 or 1, not as a boolean; connectClassic reads this key as a number too
    // and takes anything but 0 as true.
    args.set("kQuickDisconnectEnabled", Object::uint64(quickDisconnect ? 1 : 0));
    send("ConnectClassicDevice", std::move(args));
}

void LeHelperServiceClient::notifyPrimaryBudSide(const std::string& address, uint64_t side) {
    Object args = addressArgs(address);
    args.set("kPrimaryBudSide", Object::uint64(side));
    send("NotifyPrimaryBudSide", std::move(args));
}

void LeHelperServiceClient::preWarmCertixAccessoryAuth() {
    send("PreWarmCertixAccessoryAuth", Object::dictionary());
}

void LeHelperServiceClient::requestCertixAccessoryAuth(const LeDeviceId& peer) {
    Object args = Object::dictionary();
    args.set("kPeerIdentifier", uuidObject(peer));
    send("CertixAccessoryAuth", std::move(args));
}

void LeHelperServiceClient::persistServerServices(bool persist) {
    Object args = Object::dictionary();
    args.set("kPersist", Object::boolean(persist));
    send("PersistServerServices", std::move(args));
}

// handleMessage calls this with 2 for a paired device and 1 otherwise.
void LeHelperServiceClient::respondClassicPairState(const std::string& address, uint64_t state) {
    Object args = addressArgs(address);
    args.set("kDevicePairState", Object::uint64(state));
    send("ClassicPairStateResponse", std::move(args));
}

// storeLinkKey passes 0 when the key was stored and 1 for a bad address, a bad key or a failed
// store.
void LeHelperServiceClient::respondStoreClassicLinkKey(const std::string& address, uint64_t result) {
    Object args = addressArgs(address);
    args.set("kStoreClassicLinkKeyResult", Object::uint64(result));
    send("StoreClassicLinkKeyResponse", std::move(args));
}

// ---- The link's life ---------------------------------------------------------------------

void LeHelperServiceClient::connectionRestored() {
    LeServices le = leServices();
    // Nothing is sent unless the power state is 1.
    if (le.power->powerState() != 1) return;
    std::vector<LeDeviceId> peers = le.devices->devicesWithTag("HasBuiltinServices");
    // The tag is kept up to date by PeerIsUsingBuiltinService and PeerIsNotUsingBuiltinService, so
    // the list reflects what the helper itself reported earlier.
    if (!peers.empty()) connectAlways(peers);
    // Sends the flag only when it is true; a change to false is reported from deviceDisconnected.
    if (!le.connections->getConnectedDevices().empty()) persistServerServices(true);
}

void LeHelperServiceClient::deviceConnected(const LeDeviceId&) {
    // The device in the event is ignored. The flag is worked out anew from the list of connected
    // devices, so there is no count to keep in step, and repeated events send the same value
    // again.
    persistServerServices(!leServices().connections->getConnectedDevices().empty());
}

void LeHelperServiceClient::deviceDisconnected(const LeDeviceId&, int) {
    // With two devices connected, losing one leaves the list non-empty and sends true; once the
    // list is empty this sends false.
    persistServerServices(!leServices().connections->getConnectedDevices().empty());
}

// ---- From the helper ---------------------------------------------------------------------

bool LeHelperServiceClient::fromTheHelper(const std::string& name) {
    auto peer = connection_->peer();
    // The peer is looked up again for each message. With no peer to ask, the message is refused
    // and logged with an empty sender.
    if (peer && peer->signingIdentifier == expectedSigningIdentifier_) return true;
    platform::log::logError(leLog(),
                            "Ignoring Tavel message \"%{public}s\" from \"%{public}s\", which is not the LE helper",
                            name.c_str(), peer ? peer->signingIdentifier.c_str() : "");
    return false;
}

void LeHelperServiceClient::messageReceived(const std::string& name, const Object& arguments) {
    // Logged before the sender check, so the names of refused messages show up as well.
    platform::log::logDefault(leLog(), "Received Tavel message \"%{public}s\"", name.c_str());
    if (fromTheHelper(name)) handleMessage(name, arguments);
}

// Does not check the sender: messageReceived does that before calling, and a direct caller skips
// it. A name that matches no branch is dropped without a log line or a reply. Handlers take
// missing arguments as 0 or "", so only a bad address or link key stops a message early.
void LeHelperServiceClient::handleMessage(const std::string& name, const Object& arguments) {
    const Object& args = arguments;
    LeServices le = leServices();
    ClassicServices classic = classicServices();
    // Filled by readAddress in the branches that concern a classic device; the others leave it
    // unused.
    BdAddr address{};

    if (name == "SetConnectionParameters") {
        LeConnectionParameters p;
        p.minInterval = static_cast<float>(readReal(args, "kMinInterval"));
        p.preferredInterval = static_cast<float>(readReal(args, "kPreferredInterval"));
        p.maxInterval = static_cast<float>(readReal(args, "kMaxInterval"));
        // The casts keep the low bits of a larger number: 70000 becomes 4464 in these 16-bit
        // fields, and 256 becomes 0 in the 8-bit kMaxDeferment.
        p.pairs = static_cast<uint16_t>(readUnsigned(args, "kPairs"));
        p.preferredSlaveLatency = static_cast<uint16_t>(readUnsigned(args, "kPreferredSlaveLatency"));
        p.maxSlaveLatency = static_cast<uint16_t>(readUnsigned(args, "kMaxSlaveLatency"));
        p.timeout = static_cast<uint16_t>(readUnsigned(args, "kTimeout"));
        p.maxDeferment = static_cast<uint8_t>(readUnsigned(args, "kMaxDeferment"));
        le.connections->updateConnectionParameters(readPeer(args), p);
    } else if (name == "AuthenticationDidSucceed") {
        char tag[40];
        // The mask limits the class to two hex digits, so class 10 gives
        // "IsCertixAuthenticated_CertClass0A": 33 characters and the terminator, which fit the 40
        // bytes.
        std::snprintf(tag, sizeof tag, "IsCertixAuthenticated_CertClass%02X",
                      static_cast<unsigned>(readUnsigned(args, "kCertClass") & 0xFF));
        le.devices->addTag(readPeer(args), tag);
    } else if (name == "AuthenticationDidFail") {
        le.devices->removeTag(readPeer(args), "IsCertixAuthenticated");
    } else if (name == "PeerIsUsingBuiltinService") {
        le.devices->addTag(readPeer(args), "HasBuiltinServices");
    } else if (name == "PeerIsNotUsingBuiltinService") {
        le.devices->removeTag(readPeer(args), "HasBuiltinServices");
    } else if (name == "DisconnectClassicDevice") {
        if (!readAddress(args, leLog(), "DisconnectClassicDevice", address)) return;
        // The device has to be obtained from its address before its connection state is asked for;
        // each of the two refusals gets its own log line.
        if (!classic.devices->createDevice(address)) {
            platform::log::logError(leLog(), "Unable to create device from address \"%{private}s\"",
                                    bdAddrText(address).c_str());
        } else if (!classic.devices->isConnected(address)) {
            platform::log::logDefault(leLog(), "Ignoring disconnection request as device \"%{private}s\" is not connected",
                                      bdAddrText(address).c_str());
        } else {
            classic.devices->disconnectServices(address, 0xFFFFFFFF);
        }
    } else if (name == "EnableBTSync") {
        classic.chipset->startBluetoothSync(readPeer(args), static_cast<uint16_t>(readUnsigned(args, "kPeriod")));
    } else if (name == "BoostSchedPriority") {
        // The helper's number goes to the scheduler: keep it within what the queue's threads
        // may ask for.
        uint64_t asked = readUnsigned(args, "kPriority");
        int lowest = ::sched_get_priority_min(SCHED_RR), highest = ::sched_get_priority_max(SCHED_RR);
        // Clamped as a 64-bit number and narrowed to int afterwards. In the other order 4294967301
        // would wrap to 5 and pass as a valid priority. Where the range is 1-99, as on Linux, 0
        // becomes 1 and 200 becomes 99.
        int priority = static_cast<int>(std::clamp<uint64_t>(asked, static_cast<uint64_t>(lowest),
                                                             static_cast<uint64_t>(highest)));
        if (static_cast<uint64_t>(priority) != asked)
            platform::log::logError(leLog(), "Scheduling priority %llu is outside %d-%d, using %d",
                                    static_cast<unsigned long long>(asked), lowest, highest, priority);
        lowEnergyQueue().setPriority(priority);
    } else if (name == "UnboostSchedPriority") {
        // Passes 0 directly, without the clamp of the boost, which on Linux would raise it to 1.
        lowEnergyQueue().setPriority(0);
    } else if (name == "DevMgmtPipeConnected" || name == "DevMgmtPipeDisconnected") {
        // One branch serves both names; the flag goes to the daemon core first and then, with the
        // peer, to classic.hxlp.
        bool up = name == "DevMgmtPipeConnected";
        DaemonCore::instance()->setDevMgmtPipeConnected(up);
        classic.hxlp->companionLinkChanged(readPeer(args), up);
    } else if (name == "ClassicPairStateRequest") {
        if (!readAddress(args, pairingLog(), "ClassicPairStateRequest", address)) return;
        // Both are needed for the answer 2: a known device without a link key is reported as 1,
        // like an unknown one.
        bool paired = classic.devices->deviceExists(address) && classic.security->hasLinkKey(address);
        // Echoes the address text exactly as received rather than a reformatted one, so the helper
        // can match the reply to its request.
        respondClassicPairState(readString(args, "kDeviceAddress"), paired ? 2 : 1);
    } else if (name == "ClassicPairStateResponse" || name == "StoreClassicLinkKeyResponse" ||
               name == "NotifyPrimaryBudSide") {
        // Three messages share the address and device checks below; they differ in the log used
        // and in the classic.hxlp call at the end.
        platform::log::Log* log = name == "NotifyPrimaryBudSide" ? leLog() : pairingLog();
        if (!readAddress(args, log, name.c_str(), address)) return;
        if (!classic.devices->createDevice(address)) {
            platform::log::logError(log, "Unable to create device from address \"%{private}s\"",
                                    bdAddrText(address).c_str());
            return;
        }
        if (name == "ClassicPairStateResponse")
            classic.hxlp->classicPairStateReceived(address,
                                                   static_cast<uint8_t>(readUnsigned(args, "kDevicePairState")));
        else if (name == "StoreClassicLinkKeyResponse")
            classic.hxlp->storeLinkKeyResultReceived(
                address, static_cast<uint8_t>(readUnsigned(args, "kStoreClassicLinkKeyResult")));
        else
            classic.hxlp->primaryBudSideReceived(address, static_cast<uint8_t>(readUnsigned(args, "kPrimaryBudSide")));
    } else if (name == "StoreClassicLinkKeyRequest" || name == "StoreClassicLinkKeyRequestExtended") {
        // Both requests take the same path; the flag decides whether the class of device and the
        // services are applied.
        storeLinkKey(args, name == "StoreClassicLinkKeyRequestExtended");
    } else if (name == "StoreClassicDeviceSettings") {
        storeDeviceSettings(args);
    } else if (name == "ConnectClassicDevice") {
        connectClassic(args);
    }
}

void LeHelperServiceClient::storeLinkKey(const Object& args, bool extended) {
    ClassicServices classic = classicServices();
    // Kept as received because the reply needs it even when it does not parse as an address.
    const std::string text = readString(args, "kDeviceAddress");
    BdAddr address{};
    if (!readAddress(args, pairingLog(), "StoreClassicLinkKeyRequest", address)) {
        respondStoreClassicLinkKey(text, 1);
        return;
    }
    std::array<uint8_t, 16> key{};
    if (!readLinkKey(args, key)) {
        platform::log::logError(pairingLog(), "Received invalid link key on StoreClassicLinkKeyRequest");
        respondStoreClassicLinkKey(text, 1);
        return;
    }
    // Not checked right away: the unpairing branch and the store below each handle a device that
    // could not be created.
    const bool exists = classic.devices->createDevice(address);
    if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
        // An all-zero key is the companion's way of asking for the pairing to go.
        if (exists && classic.devices->isPaired(address)) {
            platform::log::logDefault(pairingLog(), "Received StoreClassicLinkKeyRequest to trigger unpairing");
            // Marked before unpair is called, so the mark is already in place while the unpairing
            // runs.
            classic.hxlp->setUnpairInitiatedByCompanion(address);
            classic.security->unpair(address);
        } else {
            platform::log::logDefault(pairingLog(), "Device is not valid or already un-paired");
        }
        // This path ends without a StoreClassicLinkKeyResponse, whether or not anything was
        // unpaired.
        return;
    }
    const uint32_t serviceMask = static_cast<uint32_t>(readUnsigned(args, "kDeviceServiceMask"));
    if (extended && exists) {
        uint32_t classOfDevice = static_cast<uint32_t>(readUnsigned(args, "kClassOfDeviceMask"));
        // A missing class reads as 0 and leaves the device's class as it was.
        if (classOfDevice != 0) classic.devices->setClassOfDevice(address, classOfDevice);
        // Makes one call per set bit: a mask of 0x5 gives calls for 0x1 and 0x4. The unsigned 1u
        // keeps the shift to bit 31 well defined.
        for (uint32_t bit = 0; bit < 32; ++bit)
            if (serviceMask & (1u << bit)) classic.devices->setServiceSupport(address, 1u << bit, 4, now());
    }
    // The && keeps storeLinkKey from being called for a device that could not be created; that
    // case is answered with 1, like a failed store.
    const bool stored = exists && classic.security->storeLinkKey(address, key, 5);
    // The name is written only once the key is stored, so a failed request does not rename the
    // device.
    if (stored) classic.devices->setName(address, readString(args, "kDeviceName"), now());
    const char* outcome = stored ? "Successfully stored" : "Failed to store";
    if (extended)
        platform::log::logDefault(pairingLog(), "%{public}s classic link key for address %{private}s with services %x",
                                  outcome, bdAddrText(address).c_str(), serviceMask);
    else
        platform::log::logDefault(pairingLog(), "%{public}s classic link key for address %{private}s", outcome,
                                  bdAddrText(address).c_str());
    respondStoreClassicLinkKey(text, stored ? 0 : 1);
}

void LeHelperServiceClient::storeDeviceSettings(const Object& args) {
    ClassicServices classic = classicServices();
    BdAddr address{};
    if (!readAddress(args, leLog(), "StoreClassicDeviceSettings", address)) return;
    // Settings are applied to paired devices only. A refusal is logged but not answered, as this
    // message has no response.
    if (!classic.devices->createDevice(address) || !classic.devices->isPaired(address)) {
        platform::log::logError(leLog(), "Received StoreClassicDeviceSettings for device %{private}s that is not paired",
                                bdAddrText(address).c_str());
        return;
    }
    // The three settings are written on each message, and a missing key reads as 0. A sender
    // therefore has to include them all: leaving out kClassicDeviceInEarEnable turns in-ear
    // detection off.
    classic.hxlp->setInEarDetection(address, readUnsigned(args, "kClassicDeviceInEarEnable") != 0);
    classic.hxlp->setMicMode(address, static_cast<uint8_t>(readUnsigned(args, "kClassicDeviceMicMode")));
    classic.hxlp->setDoubleTapAction(address, static_cast<uint32_t>(readUnsigned(args, "kClassicDeviceDoubleTapMode")));
    const std::string name = readString(args, "kDeviceName");
    const std::string old = classic.devices->getName(address);
    // Ends the method when the name is unchanged, so a setting added below this line would be
    // skipped in that case.
    if (old == name) return;
    platform::log::logDefault(leLog(),
                              "StoreClassicDeviceSettings update Device name on Watch side only, oldName = "
                              "%{private}s, newName = %{private}s",
                              old.c_str(), name.c_str());
    // Both names are set together, so that the user-defined and the paired name agree.
    classic.devices->setUserDefinedName(address, name);
    classic.devices->setQuaspPairedName(address, name);
}

// Acts on two of the cases: a paired device that is not connected gets connectServices, unless
// blacklist mode is on, and a connected one gets delayedConnectServices if quick disconnect was
// asked for. A connected device without that flag is left alone. No reply is sent in any case.
void LeHelperServiceClient::connectClassic(const Object& args) {
    ClassicServices classic = classicServices();
    BdAddr address{};
    if (!readAddress(args, pairingLog(), "ConnectClassicDevice", address)) return;
    if (!classic.devices->createDevice(address) || !classic.devices->isPaired(address)) {
        platform::log::logError(pairingLog(), "Device not valid or not paired");
        return;
    }
    const bool connected = classic.devices->isConnected(address);
    const bool quick = readUnsigned(args, "kQuickDisconnectEnabled") != 0;
    platform::log::logDefault(pairingLog(), "ConnectClassicDevice: device %{private}s %{public}s connected with "
                              "QuickDisconnectEnabled %d",
                              bdAddrText(address).c_str(), connected ? "is" : "not", quick ? 1 : 0);
    if (!connected) {
        // Blacklist mode is consulted only for a new connection; the delayed connect of an already
        // connected device does not look at it.
        if (classic.devices->isBlacklistModeEnabled())
            platform::log::logDefault(pairingLog(), "Ignoring ConnectClassicDevice msg for %{private}s, Blacklist is %{public}s",
                                      bdAddrText(address).c_str(), "enabled");
        else
            classic.devices->connectServices(address, 0xFFFFFFFF);
    } else if (!quick) {
        platform::log::logDefault(pairingLog(), "Device already connected ignoring connect classic request");
    } else {
        classic.devices->delayedConnectServices(address);
    }
}
