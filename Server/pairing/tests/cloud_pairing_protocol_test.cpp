/*
 * Runs whole CloudPairing objects against each other in one process and checks their messages,
 * states, stored keys and metric events. Device joins a pairing object to an in-memory store and
 * to a Relay endpoint; sends wait in the relay's queue until pump() hands them to the receiver.
 * Tests either let an exchange run to its end or set a peer's state and pass a message straight to
 * incomingMessage(). The later tests put a CloudPairingDaemonLink on top of a device, with its
 * messages recorded and its delays driven by a manual clock, so no test waits for real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <map>

#include "Server/core/MetricEvent.h"
#include "Server/pairing/CloudPairing.h"
#include "Server/pairing/CloudPairingDaemonLink.h"
#include "platform/tavel/ValueBridge.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/osport.h"

namespace {

using platform::Value;
using Bytes = std::vector<uint8_t>;

// Every device gets random roots of its own, so a key that turns up in the wrong slot or comes
// from the wrong device does not match by accident.
LeRootKeys freshRoots() {
    LeRootKeys k;
    k.loaded = true;
    OI_RandomBytes(k.identityRoot.data(), 16);
    OI_RandomBytes(k.encryptionRoot.data(), 16);
    OI_RandomBytes(k.localIrk.data(), 16);
    OI_RandomBytes(k.cloudNonce.data(), 16);
    EXPECT_EQ(LE_SMP_Crypto_GenerateP256KeyPair(k.cloudPublicKey.data(), k.cloudPrivateKey.data()), OI_OK);
    return k;
}

// An absent key gives empty bytes, so comparisons between two maps are paired with a size check or
// with has() where absence would hide a failure.
Bytes keyAt(const LeSecurityKeyMap& map, int type) {
    const ByteBuffer b = map.get(type);
    return b.isNull() ? Bytes() : Bytes(b.bytes(), b.bytes() + b.length());
}

struct Sent {
    std::string from, to;
    Value message;
};

// The account's relay between devices in one process: messages queue up and are delivered
// by pump(), one at a time, as the identity service would deliver them on the LE queue.
class Relay {
  public:
    class Endpoint : public CloudRelvoService {
      public:
        // Holds the relay by reference, so the relay has to outlive its endpoints. `id_` is
        // stamped on outgoing messages as the sender and is not affected by a later
        // setCloudIdentifier() on the pairing object.
        Endpoint(Relay& relay, std::string id) : relay_(relay), id_(std::move(id)) {}
        std::optional<std::string> sendMessage(const Value& message, const RelvoDevice& to, std::string* error) override {
            // Fails before anything is recorded, so a failed send leaves both the queue and the
            // log unchanged.
            if (relay_.failSends) {
                *error = "offline";
                return std::nullopt;
            }
            relay_.queue.push_back({id_, to.uniqueId, message});
            // The log keeps the message as it was sent. Stripping in pump() works on a copy from
            // the queue, so a test can still find "Version 2" here although the receiver did not
            // get it.
            relay_.log.push_back(relay_.queue.back());
            // Identifiers follow the log's length: the first message is "msg-1", and numbering
            // starts again after a test clears the log.
            return "msg-" + std::to_string(relay_.log.size());
        }
        RelvoDeviceRef deviceForFromID(const std::string& fromId) override {
            // A null result stands for a sender the account does not know. Tests use it by
            // delivering a message from an identifier that no Device has registered.
            auto it = relay_.devices.find(fromId);
            return it == relay_.devices.end() ? nullptr : it->second;
        }

      private:
        Relay& relay_;
        std::string id_;
    };
    std::map<std::string, RelvoDeviceRef> devices;
    // Plain pointers that the relay does not own. A Device adds itself on construction and nothing
    // takes it out, so it must still exist whenever pump() runs.
    std::map<std::string, CloudPairing*> receivers;
    std::deque<Sent> queue;
    std::vector<Sent> log;
    bool failSends = false;
    // Drops "Version 2" on its way to these receivers, as a peer that knows only version 1.
    std::set<std::string> versionOneOnly;

    void pump() {
        // The limit of 100 deliveries ends a test in which two devices keep answering each other.
        // Messages left over at that point stay in the queue.
        for (int guard = 0; !queue.empty() && guard < 100; ++guard) {
            Sent s = queue.front();
            // Taken off the queue before delivery, because the receiver may send from inside
            // incomingMessage() and so append to the same queue.
            queue.pop_front();
            auto r = receivers.find(s.to);
            if (r == receivers.end()) continue;
            if (versionOneOnly.count(s.to)) s.message.removeValue("Version 2");
            // Removing "Version 2" can leave nothing but the outer "MessageType", and such a
            // message is not delivered. A ResponderPairingKeys message ends that way, while a
            // PairingRequest still has its "Version 1" part and arrives.
            if (s.message.size() > 1) r->second->incomingMessage(s.message, s.from);
        }
    }
    // The failure reasons sent from `from`.
    std::vector<std::string> failures(const std::string& from) const {
        std::vector<std::string> out;
        for (const Sent& s : log) {
            const Value& v1 = s.message["Version 1"];
            const std::string* type = v1.getString("MessageType");
            // A message with only a "Version 2" part has no type to read here and is passed over,
            // so `type` is tested before it is used.
            if (s.from == from && type && *type == "PairingFailure") out.push_back(*v1.getString("FailureReason"));
        }
        return out;
    }
};

struct Stored {
    LeDeviceAddress address;
    std::string name, cloudId;
    LeSecurityKeyMap keys;
};

// Stands in for the real device database. Devices are filed by cloud identifier, so pairing the
// same peer again replaces its entry.
class MemoryStore : public CloudPairingStore {
  public:
    std::optional<std::string> addCloudPairedDevice(const LeDeviceAddress& address, const std::string& name,
                                                    const LeSecurityKeyMap& keys, const std::string& cloudId) override {
        devices[cloudId] = {address, name, cloudId, keys};
        // The returned identifier is derived from the cloud identifier so that a test can
        // recognise it: "B-2222" gives "LE-B-2222", which should end up as the peer's jxuuid.
        return "LE-" + cloudId;
    }
    bool unpairCloudIdentifier(const std::string& cloudId) override {
        // Records the request before looking for the device, so tests also see requests that found
        // nothing to remove.
        unpairAsked.push_back(cloudId);
        return devices.erase(cloudId) > 0;
    }
    bool isSmpPaired(const LeDeviceAddress& address) override {
        return std::find(smpPaired.begin(), smpPaired.end(), address) != smpPaired.end();
    }
    std::map<std::string, Stored> devices;
    std::vector<std::string> unpairAsked;
    std::vector<LeDeviceAddress> smpPaired;
};

// One device of the account: its cloud pairing object on the relay.
struct Device {
    // The options below point at this object's endpoint and store, and the callbacks capture
    // `this`. A Device must therefore stay where it was built and not be copied or moved.
    Device(Relay& relay, std::string id, LeDeviceAddress address, std::string name)
        : endpoint(relay, id), roots(freshRoots()) {
        CloudPairing::Options o;
        o.keySource = [r = roots] { return r; };
        o.service = &endpoint;
        o.store = &store;
        o.localDeviceName = name;
        o.publicAddress = address;
        // Reads the member at each call, so a test moves this device's clock just by assigning
        // `ticks`. The two devices' clocks are independent.
        o.ticks = [this] { return ticks; };
        o.writeTimestamps = [this](const Value& v) { written = v; };
        pairing = std::make_unique<CloudPairing>(std::move(o));
        pairing->setCloudIdentifier(id);
        self = std::make_shared<RelvoDevice>();
        self->uniqueId = id;
        self->name = name;
        relay.devices[id] = self;
        relay.receivers[id] = pairing.get();
    }
    // Makes `other` an eligible peer of this device.
    CloudDeviceRef see(Device& other) {
        // Gives this device its own copy of the peer's record, so changes on one side do not show
        // on the other. The copy is made now: a property such as productName has to be set on
        // `other.self` before this call to be seen.
        auto peer = std::make_shared<RelvoDevice>(*other.self);
        auto d = std::make_shared<CloudDevice>(peer);
        // setAssociatedDevices() is given a complete list, so the current one is read and
        // extended; passing the new peer alone would not keep the earlier ones.
        auto list = pairing->associatedDevices();
        list.push_back(d);
        pairing->setAssociatedDevices(list);
        return d;
    }
    Relay::Endpoint endpoint;
    LeRootKeys roots;
    MemoryStore store;
    uint64_t ticks = 1000;
    Value written;
    RelvoDeviceRef self;
    // Declared last and so destroyed first, while the endpoint and the store it was given pointers
    // to still exist.
    std::unique_ptr<CloudPairing> pairing;
};

class CloudPairingProtocol : public ::testing::Test {
  protected:
    // Declared before the devices because their constructors register here. The two peer records
    // follow the devices for the same reason: see() needs both of them built.
    Relay relay;
    // "B" orders after "A": b is the initiator.
    Device a{relay, "A-1111", {0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}}, "Desk"};
    Device b{relay, "B-2222", {0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}}, "Laptop"};
    CloudDeviceRef aSeesB = a.see(b);
    CloudDeviceRef bSeesA = b.see(a);
};

TEST_F(CloudPairingProtocol, RolesFollowTheIdentifiersAndEqualOnesMakeBothResponders) {
    EXPECT_EQ(b.pairing->roleWithDevice(*bSeesA), kCloudRoleInitiator);
    EXPECT_EQ(a.pairing->roleWithDevice(*aSeesB), kCloudRoleResponder);
    // With this, a's own identifier equals that of the peer it sees. The result is responder, so
    // being the initiator takes an identifier that sorts strictly after the peer's.
    a.pairing->setCloudIdentifier("B-2222");
    EXPECT_EQ(a.pairing->roleWithDevice(*aSeesB), kCloudRoleResponder);
    a.pairing->setCloudIdentifier("");
    EXPECT_EQ(a.pairing->roleWithDevice(*aSeesB), kCloudRoleUnknown);

    // Each side's identifier equal to the other's: both responders; each asks, each drops the
    // other's request, nothing pairs.
    a.pairing->setCloudIdentifier("B-2222");
    b.pairing->setCloudIdentifier("A-1111");
    EXPECT_EQ(b.pairing->roleWithDevice(*bSeesA), kCloudRoleResponder);
    a.pairing->initiatePairing(*aSeesB);
    b.pairing->initiatePairing(*bSeesA);
    relay.pump();
    EXPECT_EQ(aSeesB->state, kCloudDeviceSecurityRequest);
    EXPECT_EQ(bSeesA->state, kCloudDeviceSecurityRequest);
    EXPECT_TRUE(a.store.devices.empty());
    EXPECT_TRUE(b.store.devices.empty());
}

TEST_F(CloudPairingProtocol, VersionTwoExchangeGivesBothSidesOneLtk) {
    b.pairing->initiatePairing(*bSeesA);
    EXPECT_EQ(bSeesA->state, kCloudDevicePairingRequest);
    relay.pump();
    ASSERT_EQ(a.store.devices.count("B-2222"), 1u);
    ASSERT_EQ(b.store.devices.count("A-1111"), 1u);
    const Stored& atA = a.store.devices["B-2222"];
    const Stored& atB = b.store.devices["A-1111"];
    EXPECT_EQ(keyAt(atA.keys, kLeKeyLocalLtk).size(), 16u);
    EXPECT_EQ(keyAt(atA.keys, kLeKeyLocalLtk), keyAt(atB.keys, kLeKeyLocalLtk));
    EXPECT_EQ(keyAt(atA.keys, kLeKeyRemoteLtkType), Bytes{3});
    EXPECT_EQ(atA.address, (LeDeviceAddress{0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}}));
    EXPECT_EQ(atA.name, "Laptop");
    EXPECT_EQ(atB.name, "Desk");
    EXPECT_EQ(aSeesB->state, kCloudDevicePaired);
    EXPECT_EQ(bSeesA->state, kCloudDevicePaired);
    // This is the store's return value, which shows that the identifier given by
    // addCloudPairedDevice() is written back to the peer's record.
    EXPECT_EQ(aSeesB->relvoDevice->jxuuid, "LE-B-2222");
    // The messages: PairingRequest with InitiatorPairingKeys, then ResponderPairingKeys only.
    ASSERT_EQ(relay.log.size(), 2u);
    EXPECT_EQ(*relay.log[0].message["Version 1"].getString("MessageType"), "PairingRequest");
    EXPECT_EQ(*relay.log[0].message["Version 2"].getString("MessageType"), "InitiatorPairingKeys");
    EXPECT_EQ(*relay.log[1].message["Version 2"].getString("MessageType"), "ResponderPairingKeys");
    EXPECT_FALSE(relay.log[1].message.contains("Version 1"));
}

TEST_F(CloudPairingProtocol, VersionOnePeerCompletesTheBasicExchange) {
    // Strips "Version 2" on the way to A alone. B still offers both versions and has to notice
    // from a's plain PairingResponse that the exchange continues in version 1.
    relay.versionOneOnly.insert("A-1111");
    b.pairing->initiatePairing(*bSeesA);
    relay.pump();
    ASSERT_EQ(a.store.devices.count("B-2222"), 1u);
    ASSERT_EQ(b.store.devices.count("A-1111"), 1u);
    const Stored& atA = a.store.devices["B-2222"];
    const Stored& atB = b.store.devices["A-1111"];
    // Each side's remote key set is what the other handed out as its local one.
    EXPECT_EQ(keyAt(atA.keys, kLeKeyRemoteLtkType), Bytes{1});
    EXPECT_FALSE(atA.keys.has(kLeKeyLocalLtk));
    // Keys cross over: the EDIV and RAND that one side stores as remote are those the other stores
    // as local. Checking both directions catches a set filed under the wrong side.
    EXPECT_EQ(keyAt(atA.keys, kLeKeyRemoteEdiv), keyAt(atB.keys, kLeKeyLocalEdiv));
    EXPECT_EQ(keyAt(atA.keys, kLeKeyRemoteRand), keyAt(atB.keys, kLeKeyLocalRand));
    EXPECT_EQ(keyAt(atB.keys, kLeKeyRemoteEdiv), keyAt(atA.keys, kLeKeyLocalEdiv));
    EXPECT_EQ(keyAt(atA.keys, kLeKeyRemoteIrk), Bytes(b.roots.localIrk.begin(), b.roots.localIrk.end()));
    EXPECT_EQ(aSeesB->state, kCloudDevicePaired);
    EXPECT_EQ(bSeesA->state, kCloudDevicePaired);
    std::vector<std::string> types;
    for (const Sent& s : relay.log) types.push_back(*s.message["Version 1"].getString("MessageType"));
    EXPECT_EQ(types, (std::vector<std::string>{"PairingRequest", "PairingResponse", "KeyDistribution"}));
}

// A message straight to a handler in a given state: what the receiver sends back and where its
// state ends.
TEST_F(CloudPairingProtocol, MessagesOutOfRoleOrStateAreDropped) {
    // Builds a request whose fields would pass validation but which carries no keys. This makes
    // the dropped cases meaningful, and the two cases that get past the state check answer with
    // one message about the missing keys.
    auto v1 = [](const char* type) {
        return Value::dictionary({{"MessageType", Value("CloudPairing")},
                                  {"Version 1", Value::dictionary({{"MessageType", Value(type)},
                                                                   {"DeviceName", Value("Peer")},
                                                                   {"PublicAddress", Value("C0:11:22:33:44:66")},
                                                                   {"EncryptionType", Value("Basic")},
                                                                   {"RequestedKeyType", Value::array({Value("EncryptionKeys"), Value("IdentityKeys")})},
                                                                   {"RequestedKeyLength", Value(16)}})}});
    };
    auto v2 = [](const char* type) {
        return Value::dictionary({{"MessageType", Value("CloudPairing")},
                                  {"Version 2", Value::dictionary({{"MessageType", Value(type)}})}});
    };
    struct Case {
        const char* name;
        bool toInitiator;  // b, else a
        int state;
        Value message;
        int stateAfter;
        // Counts what the receiver sends while handling this one message. The queue is not pumped,
        // so no answer to an answer is included.
        size_t sends;
    };
    const Case cases[] = {
        {"security request at the responder", false, 0, v1("SecurityRequest"), 0, 0},
        {"security request in state 2", true, 2, v1("SecurityRequest"), 2, 0},
        {"security request in state 0 starts pairing", true, 0, v1("SecurityRequest"), 2, 1},
        {"pairing request at the initiator", true, 0, v1("PairingRequest"), 0, 0},
        {"pairing request in state 3", false, 3, v1("PairingRequest"), 3, 0},
        {"pairing request in state 1 is answered", false, 1, v1("PairingRequest"), 3, 1},
        {"pairing response in state 0", true, 0, v1("PairingResponse"), 0, 1 /* its keys are missing */},
        {"key distribution in state 0", false, 0, v1("KeyDistribution"), 0, 1 /* its keys are missing */},
        {"responder keys in state 0", true, 0, v2("ResponderPairingKeys"), 0, 0},
        {"responder keys at the responder", false, 2, v2("ResponderPairingKeys"), 2, 0},
        {"initiator keys at the initiator", true, 0, v2("InitiatorPairingKeys"), 0, 0},
        {"another version-2 type", false, 0, v2("PairingRequest"), 0, 0},
        {"fetch with Quasp off", false, 0, v1("NimbraFetch"), 0, 0},
        {"pairing failure", false, 3, v1("PairingFailure"), 3, 0},
    };
    for (const Case& c : cases) {
        Device& to = c.toInitiator ? b : a;
        // The receiver's own record of the sender, which is the one incomingMessage() acts on; the
        // sender's record of the receiver plays no part here.
        CloudDeviceRef peer = c.toInitiator ? bSeesA : aSeesB;
        peer->state = c.state;
        relay.log.clear();
        relay.queue.clear();
        to.pairing->incomingMessage(c.message, c.toInitiator ? "A-1111" : "B-2222");
        EXPECT_EQ(peer->state, c.stateAfter) << c.name;
        EXPECT_EQ(relay.log.size(), c.sends) << c.name;
        EXPECT_TRUE(to.store.devices.empty()) << c.name;
    }
}

TEST_F(CloudPairingProtocol, PairingRequestsAreValidatedInOrder) {
    struct Case {
        const char* name;
        std::function<void(Value&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"empty name", [](Value& m) { m.setValue("DeviceName", Value("")); }, "No friendly name specified"},
        {"zero address", [](Value& m) { m.setValue("PublicAddress", Value("00:00:00:00:00:00")); },
         "Invalid public address (00:00:00:00:00:00)"},
        {"unparsable address", [](Value& m) { m.setValue("PublicAddress", Value("C0:11")); }, "Invalid public address (C0:11)"},
        {"our own address", [](Value& m) { m.setValue("PublicAddress", Value("00:1A:7D:DA:71:13")); },
         "Invalid public address (00:1A:7D:DA:71:13)"},
        {"an over-the-air paired address", [](Value& m) { m.setValue("PublicAddress", Value("11:22:33:44:55:66")); },
         "Invalid public address (11:22:33:44:55:66)"},
        {"ECDH", [](Value& m) { m.setValue("EncryptionType", Value("ECDH")); }, "Invalid encryption type (ECDH)"},
        {"only public keys", [](Value& m) { m.setValue("RequestedKeyType", Value::array({Value("PublicKeys")})); },
         "Invalid requested keys (<array>)"},
        {"length 15", [](Value& m) { m.setValue("RequestedKeyLength", Value(15)); }, "Invalid requested key length (15)"},
    };
    // Makes isSmpPaired() true for the address used by the over-the-air case. The other cases use
    // different addresses, so the entry does not affect them.
    a.store.smpPaired.push_back({0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}});
    for (const Case& c : cases) {
        // The request is built anew for every case and is valid until `change` breaks one field,
        // so the reason that comes back belongs to that field.
        Value v1 = Value::dictionary({{"MessageType", Value("PairingRequest")},
                                      {"DeviceName", Value("Peer")},
                                      {"PublicAddress", Value("C0:11:22:33:44:55")},
                                      {"EncryptionType", Value("Basic")},
                                      {"RequestedKeyType", Value::array({Value("EncryptionKeys"), Value("IdentityKeys")})},
                                      {"RequestedKeyLength", Value(16)}});
        c.change(v1);
        relay.log.clear();
        aSeesB->state = 0;
        a.pairing->incomingMessage(Value::dictionary({{"MessageType", Value("CloudPairing")}, {"Version 1", v1}}), "B-2222");
        // Compares the complete list, so a second failure message for the same request would fail
        // the test too.
        EXPECT_EQ(relay.failures("A-1111"), std::vector<std::string>{c.reason}) << c.name;
        EXPECT_EQ(aSeesB->state, 0) << c.name;
    }
}

TEST_F(CloudPairingProtocol, KeyDistributionMustReturnTheKeysWeSent) {
    // The version-1 exchange is needed because it is the one that ends in a KeyDistribution
    // message. The full run supplies a genuine third message to alter.
    relay.versionOneOnly.insert("A-1111");
    b.pairing->initiatePairing(*bSeesA);
    // Deliver the request and the response, then forge the distribution's "LocalKeys".
    relay.pump();
    ASSERT_EQ(relay.log.size(), 3u);
    a.store.devices.clear();
    // Puts a back to where it stood after sending its response, with nothing stored, so that the
    // altered message is judged as the exchange's last step and not dropped for its state.
    aSeesB->state = kCloudDevicePairingResponse;
    Value forged = relay.log[2].message;
    Value v1 = forged["Version 1"];
    Value local = v1["LocalKeys"];
    // The replacement has the right length of 16 bytes, so what is refused is the mismatch with
    // the keys a handed out and not the size of the field.
    local.setValue("LTK", Value(Bytes(16, 0x42)));
    // The dictionaries are changed from the inside out: LocalKeys goes back into "Version 1", and
    // that into the message.
    v1.setValue("LocalKeys", local);
    forged.setValue("Version 1", v1);
    relay.log.clear();
    a.pairing->incomingMessage(forged, "B-2222");
    EXPECT_TRUE(a.store.devices.empty());
    EXPECT_EQ(relay.failures("A-1111"), std::vector<std::string>{"Local keys do not match"});
}

TEST_F(CloudPairingProtocol, UnknownAndUntrackedSendersAreNotHeard) {
    Device c{relay, "C-3333", {0, {0x22, 0x22, 0x22, 0x22, 0x22, 0x22}}, "Stranger"};
    // One-sided on purpose. The relay can resolve C-3333, because its Device registered itself,
    // but a does not have it among its associated devices and so does not answer.
    c.see(a);
    c.pairing->initiatePairing(*c.pairing->associatedDevices()[0]);
    relay.pump();
    EXPECT_TRUE(a.store.devices.empty());
    EXPECT_TRUE(c.store.devices.empty());
    a.pairing->incomingMessage(Value::dictionary({{"MessageType", Value("CloudPairing")}}), "nobody");
    EXPECT_TRUE(relay.queue.empty());
}

TEST_F(CloudPairingProtocol, UnpairCommandUndoesOnlyTheSendersOwnPairing) {
    Device c{relay, "C-3333", {0, {0x22, 0x22, 0x22, 0x22, 0x22, 0x22}}, "Other"};
    // Makes C a known peer of a, so that its command is handled and not ignored as coming from a
    // stranger.
    a.see(c);
    b.pairing->initiatePairing(*bSeesA);
    relay.pump();
    ASSERT_EQ(a.store.devices.count("B-2222"), 1u);
    auto unpair = Value::dictionary({{"MessageType", Value("CloudPairing")},
                                     {"Version 1", Value::dictionary({{"MessageType", Value("UnpairCommand")},
                                                                      {"DeviceName", Value("Laptop")},
                                                                      {"PublicAddress", Value("C0:11:22:33:44:55")}})}});
    // C names B's address: nothing of B's goes.
    a.pairing->incomingMessage(unpair, "C-3333");
    EXPECT_EQ(a.store.devices.count("B-2222"), 1u);
    a.pairing->incomingMessage(unpair, "B-2222");
    EXPECT_EQ(a.store.devices.count("B-2222"), 0u);
    // The store was asked with the sender's identifier both times. The address in the command
    // named B in both messages and did not decide whose pairing was removed.
    EXPECT_EQ(a.store.unpairAsked, (std::vector<std::string>{"C-3333", "B-2222"}));
}

TEST_F(CloudPairingProtocol, ReconciliationPairsNewPeersUnpairsGoneOnesAndReturnsThePaired) {
    Device c{relay, "C-3333", {0, {0x22, 0x22, 0x22, 0x22, 0x22, 0x22}}, "Other"};
    CloudDeviceRef bSeesC = b.see(c);
    c.see(b);
    // The first list holds the identifiers paired so far and the second the eligible peers. A-1111
    // is in both and is returned, Z-gone is only in the first and is unpaired, and C-3333 is only
    // in the second, so pairing with it begins.
    const auto paired = b.pairing->updateCloudPairings({"A-1111", "Z-gone"}, {bSeesA, bSeesC});
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(paired[0]->uniqueId(), "A-1111");
    EXPECT_EQ(b.store.unpairAsked, std::vector<std::string>{"Z-gone"});
    // "C" orders after "B": b asks C to start.
    EXPECT_EQ(bSeesC->state, kCloudDeviceSecurityRequest);
    EXPECT_EQ(bSeesA->state, kCloudDeviceNone);
}

TEST_F(CloudPairingProtocol, TimestampsAreWholeTickCountsAndAnOlderRequestIsAnswered) {
    // Doubles of this size are 2048 apart, so passing through one would turn 18446744073709551000
    // into 18446744073709551616. The exact text expected below shows that the count stays an
    // integer the whole way.
    b.ticks = 18446744073709551000ull;  // beyond a float's precision
    a.ticks = 5000;
    b.pairing->initiatePairing(*bSeesA);
    relay.pump();
    const Value& tb = b.written;
    ASSERT_EQ(tb.size(), 1u);
    // The initiator files its timestamp under the peer's identifier as it stands, one dictionary
    // per peer in the written array.
    EXPECT_EQ(*tb.at(0)->getString("A-1111"), "18446744073709551000");
    // The responder keeps the peer under its reversed identifier.
    ASSERT_EQ(a.written.size(), 1u);
    EXPECT_EQ(*a.written.at(0)->getString("2222-B"), "5000");
    // A later request at an earlier clock (a restart of ours) is dropped; a later clock answers.
    a.ticks = 4000;
    // Clears the peer's state and stored keys so that the clock is the one thing left to stop the
    // request: 4000 is below the 5000 remembered from the first exchange, while 6000 further down
    // is above it.
    aSeesB->state = 0;
    a.store.devices.clear();
    relay.log.clear();
    b.pairing->initiatePairing(*bSeesA);
    relay.pump();
    EXPECT_TRUE(a.store.devices.empty());
    a.ticks = 6000;
    b.pairing->initiatePairing(*bSeesA);
    relay.pump();
    EXPECT_EQ(a.store.devices.count("B-2222"), 1u);
}

TEST_F(CloudPairingProtocol, AFailedSendLeavesTheStateAlone) {
    relay.failSends = true;
    b.pairing->initiatePairing(*bSeesA);
    // The state moves on only after the service has accepted the message, so a failed start can
    // simply be tried again.
    EXPECT_EQ(bSeesA->state, kCloudDeviceNone);
}

// What the protocol counts: each case runs one path and names the metric events it must raise
// (tag, then its numbers and texts as the metrics client reads them).
TEST_F(CloudPairingProtocol, EachFailureAndInitiationIsCounted) {
    std::vector<std::string> events;
    // The submitter is global and captures `events` by reference, so it has to be cleared before
    // this test returns.
    setMetricSubmitter([&](const MetricEvent& e) {
        // An event of another kind still adds a line with its bare tag number, so it would show up
        // as a mismatch instead of passing unseen.
        std::string line = std::to_string(e.tag);
        if (e.tag == MetricEvent::CloudPairingInitiated)
            for (const std::string& t : e.strings) line += " [" + t + "]";
        else if (e.tag == MetricEvent::CloudPairingSendFailure)
            line += " " + std::to_string(e.numbers[0]) + " [" + e.strings[1] + "] " + std::to_string(e.numbers[2]);
        else if (e.tag == MetricEvent::CloudPairingReceiveFailure)
            line += " [" + e.strings[0] + "]";
        else if (e.tag == MetricEvent::CloudPairingRoleFailure)
            line += " " + std::to_string(e.numbers[0]);
        else if (e.tag == MetricEvent::CloudPairingPairFailure)
            line += " " + std::to_string(e.numbers[0]) + " [" + e.strings[1] + "] [" + e.strings[2] + "]";
        events.push_back(line);
    });
    struct Case {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> expected;
    };
    const auto outer = [](Value v1) {
        return Value::dictionary({{"MessageType", Value("CloudPairing")}, {"Version 1", std::move(v1)}});
    };
    const std::vector<Case> cases = {
        {"a request sent", [&] { a.pairing->initiatePairing(*aSeesB); }, {}},
        // Counted where the responder answers: only a version-1 exchange has a PairingRequest
        // answered (a version-2 one answers the keys beside it).
        {"a pairing request answered", [&] {
             // Set on a's record of B, because the responder is the side that counts and it
             // describes the peer it is answering.
             aSeesB->relvoDevice->modelIdentifier = "Tethra1,1";
             aSeesB->relvoDevice->productName = "Zelko Tethra";
             aSeesB->relvoDevice->productVersion = "4.2";
             relay.versionOneOnly.insert("A-1111");
             aSeesB->state = kCloudDeviceNone;
             b.pairing->initiatePairing(*bSeesA);
             relay.pump();
             EXPECT_EQ(aSeesB->state, kCloudDevicePaired);
         }, {"17 [Tethra1,1] [Zelko Tethra] [4.2] []"}},
        {"a version-2 exchange", [&] {
             // Both records were left as paired by the case before, so they are put back to the
             // start before pairing again.
             aSeesB->state = kCloudDeviceNone;
             bSeesA->state = kCloudDeviceNone;
             b.pairing->initiatePairing(*bSeesA);
             relay.pump();
             EXPECT_EQ(aSeesB->state, kCloudDevicePaired);
         }, {}},
        {"a send call that fails", [&] {
             relay.failSends = true;
             b.pairing->initiatePairing(*bSeesA);
         }, {"18 1 [A-1111] 0"}},
        {"no identity service to send with", [&] {
             // Without a service there are two events, in this order: the pairing failure with its
             // reason, then the send failure. The number after tag 18 tells the causes apart: 0
             // for no service, 1 for a send call that failed, 2 for a message reported undelivered
             // later.
             b.pairing->setService(nullptr);
             b.pairing->sendErrorMessageToDevice(*bSeesA->relvoDevice, "why");
         }, {"21 1 [A-1111] [why]", "18 0 [] 0"}},
        {"a message reported undelivered", [&] { b.pairing->didSend("msg-7", false, "away"); }, {"18 2 [msg-7] 0"}},
        {"a delivered message", [&] { b.pairing->didSend("msg-7", true, ""); }, {}},
        {"a sender the service cannot resolve",
         [&] { a.pairing->incomingMessage(outer(Value::dictionary({{"MessageType", Value("SecurityRequest")}})), "ghost"); },
         {"19 [ghost]"}},
        {"no local cloud identifier", [&] {
             a.pairing->setCloudIdentifier("");
             a.pairing->initiatePairing(*aSeesB);
         }, {"20 1"}},
        {"a peer without an identifier", [&] {
             // A default-built record has no identifier. The number after tag 20 is 0 when the
             // peer's identifier is missing and 1 when our own is.
             auto nameless = std::make_shared<CloudDevice>(std::make_shared<RelvoDevice>());
             a.pairing->roleWithDevice(*nameless);
         }, {"20 0"}},
        {"a failure received", [&] {
             // After tag 21 a 0 means that the peer reported the failure, and a 1, as in the next
             // case, that this side found it and sent the message.
             a.pairing->incomingMessage(outer(Value::dictionary({{"MessageType", Value("PairingFailure")},
                                                                 {"FailureReason", Value("Local keys not available")}})),
                                        "B-2222");
         }, {"21 0 [B-2222] [Local keys not available]"}},
        {"a request refused here", [&] {
             a.pairing->incomingMessage(outer(Value::dictionary({{"MessageType", Value("PairingRequest")}})), "B-2222");
         }, {"21 1 [B-2222] [No friendly name specified]"}},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure, including those of the checks inside run().
        SCOPED_TRACE(c.what);
        events.clear();
        // Undoes what earlier cases may have left behind: failing sends, stripped versions, queued
        // messages, an empty identifier or a missing service. Peer states are not reset here, so a
        // case that depends on one sets it itself.
        relay.failSends = false;
        relay.versionOneOnly.clear();
        relay.queue.clear();
        a.pairing->setCloudIdentifier("A-1111");
        b.pairing->setService(&b.endpoint);
        c.run();
        EXPECT_EQ(events, c.expected);
    }
    setMetricSubmitter(nullptr);
}

}  // namespace

#include "Server/pairing/CloudPairingManager.h"

namespace {

TEST(CloudPairingEligibility, OnlyPeersOfOurKindThatCanPairAreEligible) {
    struct Case {
        const char* name;
        std::function<void(RelvoDevice&)> change;
        bool eligible;
    };
    const Case cases[] = {
        {"our kind", [](RelvoDevice&) {}, true},
        {"a watch", [](RelvoDevice& d) { d.productName = "Zelko Watch"; }, false},
        {"a phone", [](RelvoDevice& d) { d.productName = "zelko PHONE"; }, false},
        {"no pairing support", [](RelvoDevice& d) { d.supportsHelvarPairing = false; }, false},
        {"the default paired device", [](RelvoDevice& d) { d.isDefaultPairedDevice = true; }, false},
        {"no identifier", [](RelvoDevice& d) { d.uniqueId.clear(); }, false},
    };
    for (const Case& c : cases) {
        auto d = std::make_shared<RelvoDevice>();
        // The base device is eligible as it stands, which the first case confirms, so every
        // refusal below comes from the one property its case changes.
        d->uniqueId = "peer";
        d->name = "Peer";
        d->productName = "Zelko Tethra";
        c.change(*d);
        EXPECT_EQ(CloudPairingManager::filteredDevices(nullptr, {d}).size(), c.eligible ? 1u : 0u) << c.name;
    }
}

TEST(CloudPairingEligibility, APeerThatStaysKeepsItsState) {
    // Default options are enough because nothing is sent or stored here; the object only holds the
    // list of associated devices.
    CloudPairing::Options o;
    CloudPairing pairing(std::move(o));
    auto d = std::make_shared<RelvoDevice>();
    d->uniqueId = "peer";
    d->productName = "Zelko Tethra";
    auto first = CloudPairingManager::filteredDevices(&pairing, {d});
    ASSERT_EQ(first.size(), 1u);
    first[0]->state = kCloudDevicePaired;
    pairing.setAssociatedDevices(first);
    // A different object with the same uniqueId, as a fresh report of the same peer would be. The
    // state must therefore be carried over by identifier and not by comparing pointers.
    auto again = std::make_shared<RelvoDevice>(*d);
    auto second = CloudPairingManager::filteredDevices(&pairing, {again});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->state, kCloudDevicePaired);
}

}  // namespace

// ---- The link with the cloud pairing daemon ----

namespace {

using platform::tavel::Object;

// Delayed steps run by advance(), in due order, as the LE queue would run them.
struct ManualClock {
    uint64_t now = 0;
    // A multimap keeps steps with the same due time in the order they were scheduled.
    std::multimap<uint64_t, std::function<void()>> due;
    void schedule(uint64_t ms, std::function<void()> f) { due.emplace(now + ms, std::move(f)); }
    void advance(uint64_t ms) {
        const uint64_t end = now + ms;
        while (!due.empty() && due.begin()->first <= end) {
            // The step is moved out and erased before it runs, because it may schedule another one
            // and change the map.
            auto step = std::move(due.begin()->second);
            // Moves the clock to the step's own time first, so a step that schedules again counts
            // from there. One that runs at 10 s and asks for 20 s more is due at 30 s, and still
            // runs within the same advance() if that reaches far enough.
            now = due.begin()->first;
            due.erase(due.begin());
            step();
        }
        now = end;
    }
};

// One device's link: what it sends the daemon, its preference and its client's events.
struct Linked {
    // Without an argument the link uses its own stored preference. Passing another Linked's
    // preference imitates a restart: the saved value is kept while the link's memory starts empty.
    // The callbacks capture `this`, so the object must not be moved.
    explicit Linked(Device& device, std::optional<std::string>* preference = nullptr) : pref(preference ? preference : &ownPref) {
        CloudPairingDaemonLink::Options o;
        o.send = [this](const Object& m) { sent.push_back(m); };
        o.readUploaded = [this] { return *pref; };
        o.writeUploaded = [this](const std::optional<std::string>& v) { *pref = v; };
        o.schedule = [this](uint64_t ms, std::function<void()> f) { clock.schedule(ms, std::move(f)); };
        // A fixed draw makes the delay after an upload predictable: 10 + 7 % 30 = 17 seconds.
        o.random = [] { return 7u; };
        auto note = [this](std::string s) { client.push_back(std::move(s)); };
        o.client.signInStatusChanged = [note](bool v) { note("signIn " + std::to_string(v)); };
        o.client.masterKeysReceived = [note](const uint8_t*, size_t n) { note("masterKeys " + std::to_string(n)); };
        o.client.masterKeysNotAvailable = [note] { note("noMasterKeys"); };
        o.client.deviceInfoReceived = [note](const uint8_t*, size_t n) { note("deviceInfo " + std::to_string(n)); };
        o.client.deviceInfoUploadStatus = [note](bool v) { note("uploadStatus " + std::to_string(v)); };
        o.client.deviceInfoUpdated = [note](const uint8_t*, size_t n) { note("update " + std::to_string(n)); };
        o.client.getDeviceInfoList = [note] { note("fetch"); };
        link = std::make_unique<CloudPairingDaemonLink>(*device.pairing, std::move(o));
    }
    std::vector<std::string> sentIds() const {
        std::vector<std::string> out;
        for (const Object& m : sent) out.emplace_back(m.getString("kMsgId").value_or(""));
        return out;
    }
    size_t count(const std::string& id) const {
        auto ids = sentIds();
        return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
    }
    std::optional<std::string> ownPref;
    std::optional<std::string>* pref;
    std::vector<Object> sent;
    std::vector<std::string> client;
    ManualClock clock;
    std::unique_ptr<CloudPairingDaemonLink> link;
};

// With `withArgs` false the message has no kMsgArgs entry at all, which is a different case from
// an empty argument dictionary.
Object event(const std::string& id, std::vector<std::pair<std::string, Object>> args, bool withArgs = true) {
    Object m = Object::dictionary();
    m.set("kMsgId", Object::string(id));
    if (withArgs) {
        Object a = Object::dictionary();
        for (auto& [k, v] : args) a.set(k, v);
        m.set("kMsgArgs", a);
    }
    return m;
}

// The tests look at a blob's length alone, so its content is arbitrary.
Object blob(size_t n) {
    return Object::data(std::vector<uint8_t>(n, 2));
}

// {ID: {"Nimbra_v1": entry}} as the daemon sends it.
Object keysOf(const std::string& id, const Value& entry) {
    Object wrapped = Object::dictionary();
    wrapped.set("Nimbra_v1", platform::tavel::toObject(entry));
    Object keys = Object::dictionary();
    keys.set(id, wrapped);
    return event("keysReceivedFromNimbra", {{"keysReceivedFromNimbra", keys}});
}

class CloudPairingDaemonLinkTest : public CloudPairingProtocol {
  protected:
    // Belongs to the derived fixture, so it is built after the devices of the base class and
    // destroyed before them, as its link refers to a's pairing object.
    Linked la{a};
};

TEST_F(CloudPairingDaemonLinkTest, ClientEventsAreForwardedOnlyWithTheirTypedArgument) {
    struct Case {
        Object message;
        std::vector<std::string> expected;
    };
    // Arguments are matched by exact type: a text or the integer 1 does not count as a boolean.
    // Message names are case-sensitive, and a message that is not a dictionary is ignored.
    // MasterKeysNotAvailable reports no length, yet it too is dropped without its arguments.
    const Case cases[] = {
        {event("SignInStatusChanged", {{"kSignInStatus", Object::boolean(true)}}), {"signIn 1"}},
        {event("SignInStatusChanged", {}), {}},
        {event("SignInStatusChanged", {{"kSignInStatus", Object::string("yes")}}), {}},
        {event("MasterKeysAvailable", {{"kMasterKeyBlob", blob(33)}}), {"masterKeys 33"}},
        {event("MasterKeysAvailable", {{"kMasterKeyBlob", Object::string("33")}}), {}},
        {event("MasterKeysNotAvailable", {{"kMasterKeyBlob", blob(0)}}), {"noMasterKeys"}},
        {event("MasterKeysNotAvailable", {}, false), {}},
        {event("DeviceInfoAvailable", {{"kDeviceInfoBlob", blob(154)}}), {"deviceInfo 154"}},
        {event("DeviceInfoAvailable", {}), {}},
        {event("DeviceInfoUploadStatus", {{"kUploadStatus", Object::boolean(false)}}), {"uploadStatus 0"}},
        {event("DeviceInfoUploadStatus", {{"kUploadStatus", Object::int64(1)}}), {}},
        {event("DuzazBlobUpdate", {{"kDeviceInfoBlob", blob(2)}}), {"update 2"}},
        {event("masterkeysavailable", {{"kMasterKeyBlob", blob(33)}}), {}},
        {Object::string("MasterKeysAvailable"), {}},
    };
    for (const Case& c : cases) {
        la.client.clear();
        la.link->handleMsg(c.message);
        EXPECT_EQ(la.client, c.expected) << c.message.typeName() << " " << c.message.getString("kMsgId").value_or("");
    }
    EXPECT_TRUE(la.sent.empty());
}

TEST_F(CloudPairingDaemonLinkTest, EncryptionSupportUploadsOncePerIdentifierAndRetriesUntilConfirmed) {
    // False or missing changes nothing.
    la.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(false)}}));
    la.link->handleMsg(event("EncryptionSupport", {}));
    EXPECT_TRUE(la.sent.empty());
    EXPECT_FALSE(la.link->needsNimbraPush());

    la.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(true)}}));
    ASSERT_EQ(la.sentIds(), std::vector<std::string>{"uploadRelvoKeys"});
    // `args` and `entry` point into la.sent, which a later send may reallocate, so they are used
    // only before the clock moves.
    const Object* args = la.sent[0].get("kMsgArgs");
    ASSERT_TRUE(args);
    EXPECT_EQ(args->getString("uuidHash").value_or(""), "A-1111");
    const Object* entry = args->get("uploadRelvoKeys") ? args->get("uploadRelvoKeys")->get("A-1111") : nullptr;
    ASSERT_TRUE(entry && entry->get("Nimbra_v1"));
    const Value v = platform::tavel::toValue(*entry->get("Nimbra_v1"));
    EXPECT_EQ(*v.getString("EncryptionType"), "ECDH");
    EXPECT_EQ(*v.getString("TimeStamp"), "1000");
    // The entry holds the key fields without a message type, and it carries the public and
    // identity keys but no LTK: both sides work out the LTK from the published keys.
    EXPECT_EQ(v.getString("MessageType"), nullptr);
    EXPECT_EQ(v["RequestedKeys"].getData("CloudPublicKey")->size(), 64u);
    EXPECT_EQ(v["RequestedKeys"].getData("IRK")->size(), 16u);
    EXPECT_EQ(v["RequestedKeys"].getData("LTK"), nullptr);

    // The send was lost: it goes again until the daemon confirms it.
    la.clock.advance(30000);
    // The retry falls due within 30 seconds. Sending alone does not count as uploaded, which is
    // why the list of uploaded keys is still empty here.
    EXPECT_EQ(la.count("uploadRelvoKeys"), 2u);
    EXPECT_TRUE(la.link->cloudUploadedKeys().empty());
    la.link->handleMsg(event("uuidUploaded", {{"uuidUploaded", Object::string("A-1111")}}));
    EXPECT_EQ(la.ownPref, std::optional<std::string>("A-1111"));
    EXPECT_EQ(la.link->cloudUploadedKeys(), std::vector<std::string>{"A-1111"});
    // Long enough for several retries, so the unchanged count shows that the confirmation ended
    // them.
    la.clock.advance(120000);
    EXPECT_EQ(la.count("uploadRelvoKeys"), 2u);
    // 10 + 7 % 30 s after the confirmation.
    EXPECT_EQ(la.count("readSecuredAccessoryZone"), 1u);

    // A second report in the same run does not upload again.
    la.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(true)}}));
    EXPECT_EQ(la.count("uploadRelvoKeys"), 2u);

    // Nor does a restart with the preference kept, until the key zone is lost.
    Linked restarted(a, &la.ownPref);
    restarted.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(true)}}));
    EXPECT_TRUE(restarted.sent.empty());
    restarted.link->handleMsg(event("duzazZoneLost", {}, false));
    EXPECT_EQ(la.ownPref, std::nullopt);
    restarted.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(true)}}));
    EXPECT_EQ(restarted.count("uploadRelvoKeys"), 1u);
}

TEST_F(CloudPairingDaemonLinkTest, ZoneLostForgetsTheUploadOfThisRun) {
    la.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(true)}}));
    // Confirms the upload first, so that both the link's memory and the preference hold the
    // identifier. Losing the zone has to clear both, or the second EncryptionSupport report would
    // not upload again.
    la.link->handleMsg(event("uuidUploaded", {{"uuidUploaded", Object::string("A-1111")}}));
    la.link->handleMsg(event("duzazZoneLost", {}, false));
    EXPECT_TRUE(la.link->cloudUploadedKeys().empty());
    EXPECT_EQ(la.ownPref, std::nullopt);
    la.link->handleMsg(event("EncryptionSupport", {{"kEncryptionSupport", Object::boolean(true)}}));
    EXPECT_EQ(la.count("uploadRelvoKeys"), 2u);
}

TEST_F(CloudPairingDaemonLinkTest, KeysFromTheCloudDatabasePairBothSidesWithoutMessages) {
    Linked lb{b};
    std::optional<Value> aEntry = a.pairing->nimbraEntry();
    std::optional<Value> bEntry = b.pairing->nimbraEntry();
    ASSERT_TRUE(aEntry && bEntry);
    // Each side gets the other's published entry and works out the LTK by itself, so the keys must
    // come out equal although the relay carries nothing.
    la.link->handleMsg(keysOf("B-2222", *bEntry));
    lb.link->handleMsg(keysOf("A-1111", *aEntry));
    ASSERT_EQ(a.store.devices.count("B-2222"), 1u);
    ASSERT_EQ(b.store.devices.count("A-1111"), 1u);
    EXPECT_EQ(keyAt(a.store.devices["B-2222"].keys, kLeKeyLocalLtk).size(), 16u);
    EXPECT_EQ(keyAt(a.store.devices["B-2222"].keys, kLeKeyLocalLtk), keyAt(b.store.devices["A-1111"].keys, kLeKeyLocalLtk));
    EXPECT_EQ(aSeesB->state, kCloudDevicePaired);
    EXPECT_TRUE(relay.log.empty());
}

TEST_F(CloudPairingDaemonLinkTest, KeysOfThisDeviceOrOfStrangersPairNobody) {
    Device c{relay, "C-3333", {0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x66}}, "Stranger"};
    std::optional<Value> own = a.pairing->nimbraEntry();
    std::optional<Value> stranger = c.pairing->nimbraEntry();
    ASSERT_TRUE(own && stranger);
    // Our own keys say they are in the cloud database.
    la.link->handleMsg(keysOf("A-1111", *own));
    // Seeing our own entry come back counts as confirmation of the upload: the identifier is
    // listed and saved even though no uuidUploaded message arrived.
    EXPECT_EQ(la.link->cloudUploadedKeys(), std::vector<std::string>{"A-1111"});
    EXPECT_EQ(la.ownPref, std::optional<std::string>("A-1111"));
    // Not an eligible peer.
    la.link->handleMsg(keysOf("C-3333", *stranger));
    // An eligible peer's entry with a short key, or with no entry at all.
    Value bad = *b.pairing->nimbraEntry();
    Value keys = bad["RequestedKeys"];
    // One byte short of the 16 an IRK needs, while the rest of the entry stays valid.
    keys.setValue("IRK", Value(Value::Data(15, 1)));
    bad.setValue("RequestedKeys", keys);
    la.link->handleMsg(keysOf("B-2222", bad));
    Object empty = Object::dictionary();
    // The identifier is present, but its dictionary has no "Nimbra_v1" entry to read.
    empty.set("B-2222", Object::dictionary());
    la.link->handleMsg(event("keysReceivedFromNimbra", {{"keysReceivedFromNimbra", empty}}));
    EXPECT_TRUE(a.store.devices.empty());
    EXPECT_EQ(aSeesB->state, kCloudDeviceNone);
}

TEST_F(CloudPairingDaemonLinkTest, PushFetchesAreHeldTwentySecondsAfterTheirDelay) {
    // At 0 s, 5 s and 25 s: the first fetches at 2 s, the second is inside its hold, the third
    // (at 27 s) is past it.
    la.link->nimbraFetchReceived();
    la.clock.advance(5000);
    EXPECT_EQ(la.client, std::vector<std::string>{"fetch"});
    la.link->nimbraFetchReceived();
    // Reaches 25 s, past the end of the hold at 22 s. The count is still one, so the second
    // request was dropped and not just postponed until the hold ended.
    la.clock.advance(20000);
    EXPECT_EQ(la.client, std::vector<std::string>{"fetch"});
    la.link->nimbraFetchReceived();
    la.clock.advance(2000);
    EXPECT_EQ(la.client, (std::vector<std::string>{"fetch", "fetch"}));
}

TEST_F(CloudPairingDaemonLinkTest, PushGoesToEveryEligiblePeerButPivoraOnes) {
    Device c{relay, "C-3333", {0, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x66}}, "Speaker"};
    // Has to come before see(), which copies the record; changed afterwards, a would still treat
    // the device as an ordinary peer.
    c.self->productName = "Pivora";
    a.see(c);
    la.link->sendNimbraPush();
    ASSERT_EQ(relay.log.size(), 1u);
    EXPECT_EQ(relay.log[0].to, "B-2222");
    EXPECT_EQ(*relay.log[0].message["Version 1"].getString("MessageType"), "NimbraFetch");
    EXPECT_EQ(*relay.log[0].message["Version 1"].getString("NimbraFetch"), "Fetch");
}

TEST_F(CloudPairingDaemonLinkTest, UpdateAndCheckInRequests) {
    la.link->needsNimbraUpdate();
    la.link->launchCloudPair();
    EXPECT_EQ(la.sentIds(), (std::vector<std::string>{"checkQJT7Support", "checkIn"}));
    // Requests without parameters leave kMsgArgs out instead of sending an empty dictionary.
    EXPECT_EQ(la.sent[0].get("kMsgArgs"), nullptr);
    EXPECT_TRUE(la.link->updatingNimbra());
    la.clock.advance(5000);
    // The mark is cleared by a scheduled step and not by an answer, as no message from the daemon
    // is delivered here.
    EXPECT_FALSE(la.link->updatingNimbra());
}

// A peer's RepairRequest starts pairing again whatever the state, and checks in with the cloud
// pairing daemon.
TEST_F(CloudPairingDaemonLinkTest, ARepairRequestPairsAgainAndChecksIn) {
    const Value repair = Value::dictionary(
        {{"MessageType", Value("CloudPairing")},
         {"Version 1", Value::dictionary({{"MessageType", Value("RepairRequest")}})}});
    aSeesB->state = kCloudDevicePaired;
    a.pairing->incomingMessage(repair, "B-2222");
    ASSERT_EQ(relay.log.size(), 1u);
    EXPECT_EQ(*relay.log[0].message["Version 1"].getString("MessageType"), "SecurityRequest");
    // a is the responder towards B, so starting again means asking B to begin with a
    // SecurityRequest. The earlier paired state does not prevent it.
    EXPECT_EQ(aSeesB->state, kCloudDeviceSecurityRequest);
    EXPECT_EQ(la.sentIds(), std::vector<std::string>{"checkIn"});
}

}  // namespace
