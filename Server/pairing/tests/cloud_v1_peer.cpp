// A device of the cloud broker's account that speaks only version 1 of cloud pairing, in its own
// root (ZELKO_ROOT), through the broker's identity relay there.
//
//   cloud_v1_peer pair TARGET ADDRESS
//     sends TARGET a version-1 PairingRequest ("Basic" keys) once signed in, answers its
//     PairingResponse with a KeyDistribution (its keys back as "LocalKeys", our fixed keys as
//     "RequestedKeys") and prints "distributed".
//   cloud_v1_peer unpair TARGET ADDRESS
//     sends TARGET an UnpairCommand naming ADDRESS and prints "sent".
//
// Every line printed: "ready", "state ID SIGNEDIN", "incoming FROM TYPE", "delivered ID OK",
// "ltk HEX" (the LTK we hand over). Runs until SIGTERM.

#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/cloud/CloudBroker.h"
#include "platform/plist/PropertyList.h"
#include "testing/vcontroller/Hci.h"

using platform::Value;
using platform::tavel::Object;

namespace {

// Lines come both from main and from the connection's event handler, so the lock keeps them whole.
// The flush matters when stdout is a pipe, where a reader waiting for a line would otherwise not
// see it until the buffer filled.
void say(const std::string& line) {
    static std::mutex m;
    std::lock_guard<std::mutex> g(m);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// main fills in the connection and the three strings before it resumes the connection; from then
// on the event handler drives the exchange through start and incoming.
struct Peer {
    std::shared_ptr<platform::tavel::Connection> connection;
    std::string mode, target, address;
    // Set at the first signed-in state, so later state events do not send the request again.
    bool started = false;
    int sent = 0;

    // Wraps the message under "Version 1", serializes it as a binary property list and hands it to
    // the broker as a RelvoSend. A message that cannot be serialized is dropped and uses up no
    // identifier.
    void send(const Value& v1) {
        const Value outer = Value::dictionary({{"MessageType", Value("CloudPairing")}, {"Version 1", v1}});
        std::optional<std::string> bytes = platform::plist::serialize(outer, platform::plist::Format::Binary);
        if (!bytes) return;
        Object args = Object::dictionary();
        args.set("kTo", Object::string(target));
        args.set("kMessage", Object::data(bytes->data(), bytes->size()));
        // The first message is "v1-1", the next "v1-2"; the "delivered" lines carry the identifier
        // the broker reports.
        args.set("kIdentifier", Object::string("v1-" + std::to_string(++sent)));
        Object m = Object::dictionary();
        m.set("kMsgId", Object::string("RelvoSend"));
        m.set("kMsgArgs", args);
        connection->send(m);
    }
    // The fields that PairingRequest and KeyDistribution share; the caller adds whatever else its
    // type needs.
    Value common(const char* type) const {
        Value::Array groups{Value("EncryptionKeys"), Value("IdentityKeys")};
        return Value::dictionary({{"MessageType", Value(type)},
                                  {"DeviceName", Value("v1 peer")},
                                  {"PublicAddress", Value(address)},
                                  {"EncryptionType", Value("Basic")},
                                  {"RequestedKeyType", Value(std::move(groups))},
                                  {"RequestedKeyLength", Value(uint64_t(16))}});
    }
    void start() {
        if (mode == "unpair") {
            send(Value::dictionary({{"MessageType", Value("UnpairCommand")},
                                    {"DeviceName", Value("v1 peer")},
                                    {"PublicAddress", Value(address)}}));
            // Says only that the message was handed to the connection; the outcome comes later as
            // a "delivered" line.
            say("sent");
        } else {
            send(common("PairingRequest"));
        }
    }
    // Prints a line for each parsed message, with "?" as its type when there is no version-1 part
    // or no type in it, and only then decides whether to answer.
    void incoming(const Value& message, const std::string& from) {
        const Value* v1 = message.get("Version 1");
        const std::string* type = v1 ? v1->getString("MessageType") : nullptr;
        say("incoming " + from + " " + (type ? *type : std::string("?")));
        // Only a PairingResponse from the target in pair mode is answered. Anything else ends with
        // the printed line.
        if (!type || *type != "PairingResponse" || mode != "pair" || from != target) return;
        const Value* theirs = v1->get("RequestedKeys");
        if (!theirs) return;
        // Fixed patterns, so each run hands over the same keys: the LTK runs from A0 to AF, the
        // IRK from 50 to 5F and RAND from 30 to 37.
        uint8_t ltk[16], irk[16], rand[8];
        for (int i = 0; i < 16; ++i) {
            ltk[i] = static_cast<uint8_t>(0xA0 + i);
            irk[i] = static_cast<uint8_t>(0x50 + i);
        }
        for (int i = 0; i < 8; ++i) rand[i] = static_cast<uint8_t>(0x30 + i);
        const uint8_t ediv[2] = {0x34, 0x12};
        Value ours = Value::dictionary({{"LTK", Value::data(ltk, 16)},
                                        {"LTKLength", Value(uint64_t(16))},
                                        {"LTKType", Value(uint64_t(1))},
                                        {"EDIV", Value::data(ediv, 2)},
                                        {"RAND", Value::data(rand, 8)},
                                        {"IRK", Value::data(irk, 16)}});
        Value distribution = common("KeyDistribution");
        // The two key sets swap names on the way back: what the target sent as "RequestedKeys"
        // returns to it as "LocalKeys", and ours take the place of "RequestedKeys".
        distribution.setValue("LocalKeys", *theirs);
        distribution.setValue("RequestedKeys", ours);
        send(distribution);
        say("ltk " + zelko::testing::vcontroller::toHex(ltk, 16));
        // Printed last, so whoever waits for this line already has the LTK line before it.
        say("distributed");
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cloud_v1_peer pair|unpair TARGET ADDRESS\n");
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // Blocked before the queue and the connection exist, so threads started later inherit the
    // mask. Otherwise SIGTERM could end the process by its default action instead of waking
    // sigwait below.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto queue = platform::queue::Queue::createSerial("cloud_v1_peer");
    // The event handler keeps a reference to this local, so it must outlive the handler's last
    // call.
    Peer peer;
    peer.mode = argv[1];
    peer.target = argv[2];
    peer.address = argv[3];
    peer.connection = platform::tavel::Connection::createServiceConnection(platform::cloud::kIdentityServiceName, queue);
    peer.connection->setEventHandler([&peer](const Object& e) {
        if (!e.isDictionary()) return;
        const std::string name(e.getString("kMsgId").value_or(""));
        const Object* argsPtr = e.get("kMsgArgs");
        // A message without arguments is read as an empty dictionary, so each lookup below falls
        // back to its default.
        const Object args = argsPtr ? *argsPtr : Object::dictionary();
        if (name == "RelvoState") {
            const bool signedIn = args.getBool("kSignedIn").value_or(false);
            say("state " + std::string(args.getString("kLocalID").value_or("")) + (signedIn ? " 1" : " 0"));
            // The request waits for sign-in. A state without "kSignedIn" counts as signed out, and
            // a later signed-in state still starts the exchange.
            if (signedIn && !peer.started) {
                peer.started = true;
                peer.start();
            }
        } else if (name == "RelvoIncoming") {
            const std::vector<uint8_t>* bytes = args.getData("kMessage");
            // A payload that is missing or does not parse is skipped without an "incoming" line.
            std::optional<Value> message = bytes ? platform::plist::parse(*bytes) : std::nullopt;
            if (message) peer.incoming(*message, std::string(args.getString("kFrom").value_or("")));
        } else if (name == "RelvoDelivered") {
            say("delivered " + std::string(args.getString("kIdentifier").value_or("")) +
                (args.getBool("kSuccess").value_or(false) ? " 1" : " 0"));
        }
    });
    peer.connection->resume();
    Object hello = Object::dictionary();
    hello.set("kMsgId", Object::string("RelvoRegister"));
    hello.set("kMsgArgs", Object::dictionary());
    peer.connection->send(hello);
    // Registration has been sent at this point, but sign-in may still be pending; the "state"
    // lines tell when it is done.
    say("ready");
    int sig = 0;
    // main sleeps here while events are handled on the queue.
    sigwait(&set, &sig);
    peer.connection->cancel();
    return 0;
}
