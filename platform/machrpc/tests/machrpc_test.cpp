/*
 * Tests the routine table at three levels: demux on hand-built messages, the sizes packRequest
 * produces, and a full session with a separate client process. The first two need no connection.
 * In the last, the server runs in this process and the client's printed lines are compared in
 * order, after which the client is killed to see that its callback port dies with it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/machrpc/Rpc.h"
#include "platform/machrpc/tests/TestInterface.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace machrpc_test;
using namespace std::chrono_literals;
using zelko::testing::PeerProcess;

void putWord(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Returns 1 for a body too short to hold a code, so a truncated reply is not mistaken for success.
// Otherwise the code is the word after the NDR record.
int32_t replyCode(const Message& reply) {
    if (reply.body.size() < 12) return 1;
    int32_t code;
    std::memcpy(&code, reply.body.data() + 8, 4);
    return code;
}

// Returns no values, which fits only a routine without reply fields. It fills the "list" slot
// here, which none of the cases calls.
RoutineBody okBody() {
    return [](const FieldValues&, FieldValues& out, const CallContext&) {
        out = {};
        return 0;
    };
}

// The demultiplexer's checks, on hand-made requests.
TEST(MachRpc, DemultiplexerRejectsMalformedRequests) {
    int called = 0;
    // Serves both "add" and "whoami", whose replies are a single word; a different number of
    // values would turn a good call into kMigTypeError.
    RoutineBody counting = [&](const FieldValues&, FieldValues& out, const CallContext&) {
        ++called;
        out = {0u};
        return 0;
    };
    RoutineBody attach = [&](const FieldValues&, FieldValues& out, const CallContext&) {
        ++called;
        out = {Port::createReceiveRight(), 1u, 2u};
        return 0;
    };
    RoutineBody countingEcho = [&](const FieldValues& in, FieldValues& out, const CallContext&) {
        ++called;
        out = {in[0]};
        return 0;
    };
    Subsystem table(kBase, routines(attach, counting, countingEcho, okBody(), counting));
    // An empty identity is enough, because demux looks only for the trailer's presence and these
    // bodies do not read it.
    auto token = std::make_shared<platform::tavel::PeerIdentity>();

    // Builds a valid request with a 16-byte body and appends extra, so an empty extra is the
    // well-formed case.
    auto add = [](std::vector<uint8_t> extra) {
        Message m;
        m.id = kAdd;
        m.bits = kMakeSendOnce;
        m.body.assign(kNdrRecord, kNdrRecord + 8);
        putWord(m.body, 1);
        putWord(m.body, 2);
        m.body.insert(m.body.end(), extra.begin(), extra.end());
        return m;
    };
    // The count is passed apart from the bytes so that the two can disagree.
    auto echo = [](uint32_t count, std::string bytes) {
        Message m;
        m.id = kEcho;
        m.body.assign(kNdrRecord, kNdrRecord + 8);
        putWord(m.body, 0);
        putWord(m.body, count);
        m.body.insert(m.body.end(), bytes.begin(), bytes.end());
        while (m.body.size() % 4) m.body.push_back(0);
        return m;
    };
    Message noTrailer, onceRight, goodAttach;
    ASSERT_TRUE(
        table.packRequest(kAttach, {Port::createReceiveRight(), std::string("c"), 1u, 2u}, goodAttach));
    goodAttach.descriptors[0].disposition = kMoveSend;
    // Copied before the token is set below, which is what leaves this one without a trailer.
    noTrailer = goodAttach;
    onceRight = goodAttach;
    onceRight.descriptors[0].disposition = kMoveSendOnce;
    goodAttach.auditTrailer = token;
    onceRight.auditTrailer = token;
    // The inline part is valid for "add"; only the complex bit and the descriptor are wrong, as
    // its field list has no descriptor field.
    Message ool = add({});
    ool.bits |= kComplexBit;
    ool.descriptors.push_back(Descriptor::ofData({1, 2}));
    Message whoami;
    whoami.id = kWhoAmI;
    whoami.body.assign(kNdrRecord, kNdrRecord + 8);

    struct Case {
        const char* what;
        Message request;
        int32_t code;
        bool reachesBody;
    };
    // For "hi" with count 2 the padding supplies zeros, yet the request must fail because they lie
    // outside the count. The 513 case has no NUL either, but its count is refused first.
    const Case cases[] = {
        {"well formed", add({}), 0, true},
        {"four bytes longer", add({0, 0, 0, 0}), kMigBadArguments, false},
        {"four bytes shorter",
         [&] {
             Message m = add({});
             // Leaves the NDR record and one word, so reading the second word fails.
             m.body.resize(12);
             return m;
         }(),
         kMigBadArguments, false},
        {"complex where simple expected", ool, kMigBadArguments, false},
        {"string with its NUL", echo(3, std::string("hi\0", 3)), 0, true},
        {"string without NUL in count", echo(2, "hi"), kMigBadArguments, false},
        {"string count above 512", echo(513, std::string(513, 'a')), kMigBadArguments, false},
        {"attach with trailer", goodAttach, 0, true},
        {"attach without trailer", noTrailer, kMigTrailerError, false},
        {"attach with a send-once right", onceRight, kMigTypeError, false},
        {"routine needing the caller without trailer", whoami, kMigTrailerError, false},
    };
    for (const auto& c : cases) {
        called = 0;
        Message reply;
        // True even for malformed requests, because the id is known and the error travels in the
        // reply.
        EXPECT_TRUE(table.demux(c.request, reply, nullptr)) << c.what;
        EXPECT_EQ(reply.id, c.request.id + 100) << c.what;
        EXPECT_EQ(reply.bits & 0x1F, c.request.bits & 0x1F) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(replyCode(reply), c.code) << c.what;
            // 24 bytes of header, 8 of NDR record and 4 of code.
            EXPECT_EQ(reply.size(), 36u) << c.what;
        }
        // A refused request must not reach the body at all, not merely return an error.
        EXPECT_EQ(called > 0, c.reachesBody) << c.what;
    }
    // Ids outside the table or without a body are unknown.
    for (uint32_t id : {kBase - 1, uint32_t(kEnd), uint32_t(kUnserved)}) {
        Message m, reply;
        m.id = id;
        m.body.assign(kNdrRecord, kNdrRecord + 8);
        EXPECT_FALSE(table.demux(m, reply, nullptr)) << id;
        EXPECT_EQ(replyCode(reply), kMigBadId) << id;
        EXPECT_EQ(reply.id, id + 100);
    }
}

TEST(MachRpc, RequestAndReplySizesFollowTheLayout) {
    Subsystem table(kBase, routines());
    Message m;
    ASSERT_TRUE(table.packRequest(kAdd, {1u, 2u}, m));
    EXPECT_EQ(m.size(), 40u);  // header, NDR, two words
    ASSERT_TRUE(table.packRequest(kEcho, {std::string("abcd")}, m));
    EXPECT_EQ(m.size(), 24u + 8 + 8 + 8);                                // "abcd\0" padded to 8
    // 512 characters need 513 bytes with the NUL; 511 would still fit.
    EXPECT_FALSE(table.packRequest(kEcho, {std::string(512, 'x')}, m));  // no room for the NUL
    // A wrong number of values is refused before any of them is looked at.
    EXPECT_FALSE(table.packRequest(kAdd, {1u}, m));
}

// Shared between the routine bodies, the dead-name callback and the test thread. Events are kept
// in a list, so waitFor also finds one that was added before it was called.
struct Sessions {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::shared_ptr<Port> callback;
    pid_t caller = 0;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    bool waitFor(const std::string& e) {
        std::unique_lock<std::mutex> lock(m);
        // Gives up after ten seconds and returns false, so a missing event fails the test instead
        // of hanging it.
        return cv.wait_for(lock, 10s,
                           [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
};

TEST(MachRpc, TableDrivesBothSidesAndDeadClientIsNoticed) {
    zelko::testing::ScratchRoot root;
    auto sessions = std::make_shared<Sessions>();
    auto queue = platform::queue::Queue::createSerial("rpc.main");
    auto replyPort = Port::createReceiveRight();
    RoutineBody attach = [sessions, queue, replyPort](const FieldValues& in, FieldValues& out,
                                                      const CallContext& call) {
        auto port = std::get<std::shared_ptr<Port>>(in[0]);
        // A nonzero result sends only the code, so the client would print "attach failed 5".
        if (!port) return 5;
        {
            std::lock_guard<std::mutex> lock(sessions->m);
            sessions->callback = port;
            sessions->caller = call.auditToken->pid;
        }
        // Watches the client's port on the server's queue; this event is how the client's death is
        // noticed later.
        port->watchDeadName(queue, [sessions] { sessions->add("dead name"); });
        sessions->add("attached " + std::get<std::string>(in[1]) + "-" + std::to_string(port->name()));
        // Sends back the third argument, 7, and then the fixed number 1, which the client prints
        // in the opposite order.
        out = {replyPort, std::get<uint32_t>(in[2]), 1u};
        return 0;
    };
    RoutineBody add = [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {std::get<uint32_t>(in[0]) + std::get<uint32_t>(in[1])};
        return 0;
    };
    RoutineBody echo = [](const FieldValues& in, FieldValues& out, const CallContext&) {
        out = {std::get<std::string>(in[0])};
        return 0;
    };
    RoutineBody list = [](const FieldValues& in, FieldValues& out, const CallContext&) {
        // Four bytes per requested item: the client asks for 3 and should report 12.
        out = {std::vector<uint8_t>(4 * std::get<uint32_t>(in[0]), 0xAB)};
        return 0;
    };
    RoutineBody whoami = [](const FieldValues&, FieldValues& out, const CallContext& call) {
        out = {static_cast<uint32_t>(call.auditToken->pid)};
        return 0;
    };
    auto table = std::make_shared<Subsystem>(kBase, routines(attach, add, echo, list, whoami));
    std::string error;
    auto listener = platform::tavel::Connection::createServiceListener("com.zelko.test.rpc", nullptr, &error);
    ASSERT_TRUE(listener) << error;
    auto server = Server::create(listener, table, queue);
    server->resume();

    // Started only after the server is resumed, so the service is there for the client's first
    // call.
    PeerProcess client("machrpc_peer", {"client", "com.zelko.test.rpc"});
    EXPECT_EQ(client.readLine(), "attached 1 echo 7");
    EXPECT_EQ(client.readLine(), "add 0 42");
    EXPECT_EQ(client.readLine(), "echo 0 hello");
    EXPECT_EQ(client.readLine(), "list 0 12");
    // The server takes the pid from the audit token, not from an argument, so it must equal that
    // of the process started here.
    EXPECT_EQ(client.readLine(), "whoami 0 " + std::to_string(client.pid()));
    EXPECT_EQ(client.readLine(), "unserved " + std::to_string(kMigBadId));
    EXPECT_EQ(client.readLine(), "pid " + std::to_string(client.pid()));
    EXPECT_EQ(sessions->caller, client.pid());

    // A one-way callback to the session's port.
    Message cb;
    cb.id = kCallbackId;
    // Copying leaves this process its own send right, so the same port can be used again after the
    // client is dead.
    cb.bits = kCopySend;
    cb.body.assign(kNdrRecord, kNdrRecord + 8);
    for (uint32_t w : {1u, 2u, 3u}) putWord(cb.body, w);
    ASSERT_TRUE(sessions->callback->send(cb));
    EXPECT_EQ(client.readLine(), "callback " + std::to_string(kCallbackId) + " 1 2 3");

    // SIGKILL gives the client no chance to clean up, so the dead name must come from the death of
    // the process itself.
    client.kill(SIGKILL);
    client.wait();
    EXPECT_TRUE(sessions->waitFor("dead name"));
    EXPECT_TRUE(sessions->callback->isDeadName());
    // The same message that was delivered before must now be refused.
    EXPECT_FALSE(sessions->callback->send(cb));
    server->cancel();
}

}  // namespace
