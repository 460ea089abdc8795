// The scalable pipe manager behind the LE pipe service, with real client processes: sessions,
// endpoints and their results while the companion link is down (nothing reaches it then).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelPipeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/links/ScalablePipe.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using tethrad_test::grant;
using tethrad_test::LeClient;
using tethrad_test::LeDoubles;
using tethrad_test::LogCapture;
using namespace std::chrono_literals;

constexpr const char kPipes[] = "com.zelko.server.bluetooth.pipes";

class PipeClients : public ::testing::Test {
  protected:
    // The manager is reset on its own queue before it is installed, and the server gets its queue
    // and session type before it starts, so the first client meets a manager with no sessions left
    // over. The entitlement granted here covers the signing name that checkedIn sends.
    void SetUp() override {
        lowEnergyQueue().sync([] { ScalablePipe::instance()->resetForTesting(); });
        installScalablePipeManager(ScalablePipe::instance());
        auto* server = TavelServer::instance();
        server->setQueue(platform::queue::Queue::createSerial("pipes.main"));
        TavelPipeSession::install();
        ASSERT_TRUE(server->start());
        grant(root, "com.example.pipes", {kPipes});
    }
    // Stops the server first, then clears the manager on its queue, and uninstalls it last. The
    // clients are locals of the test body, so they are already destroyed by this point.
    void TearDown() override {
        TavelServer::instance()->stop();
        lowEnergyQueue().sync([] { ScalablePipe::instance()->resetForTesting(); });
        installScalablePipeManager(nullptr);
    }
    // Starts a client process and checks it in: message 1 is answered by message 4, which has to
    // report the manager as on. A wrong state fails the test but still returns the client, and the
    // tag in the failure text tells which one it was.
    std::unique_ptr<LeClient> checkedIn(const std::string& tag) {
        auto c = std::make_unique<LeClient>(root, tag, kTavelLePipeService);
        c->send(1,
                "{\"kRKMsgArgName\":\"com.example.pipes\",\"kRKMsgArgType\":2,\"kRKMsgArgVersion\":20161219,"
                "\"kRKMsgArgOptions\":{}}");
        EXPECT_EQ(c->next(4).get(kRKMsgArgs)->getInt64("kRKMsgArgState"), kTavelManagerStateOn) << tag;
        return c;
    }
    // Registers an endpoint with message 5 and waits for its answer, message 9. Type 1 and
    // priority 3 are what the state dump shows as server and isochronous. The name goes into the
    // JSON unescaped, so it must hold no quotes or backslashes; -1 means the answer carried no
    // result.
    int64_t add(LeClient& c, const std::string& name, int encrypted = 1) {
        c.send(5, "{\"kRKMsgArgName\":\"" + name +
                      "\",\"kRKMsgArgType\":1,\"kRKLePipeMsgArgPriority\":3,\"kRKMsgArgOptions\":0,"
                      "\"kRKMsgArgRequiresEncryption\":" +
                      std::to_string(encrypted) + "}");
        return c.next(9).get(kRKMsgArgs)->getInt64(kRKMsgArgResult).value_or(-1);
    }
    // Message 6 is answered by message 10; as in add, -1 means an answer without a result.
    int64_t remove(LeClient& c, const std::string& name) {
        c.send(6, "{\"kRKMsgArgName\":\"" + name + "\"}");
        return c.next(10).get(kRKMsgArgs)->getInt64(kRKMsgArgResult).value_or(-1);
    }
    // Reads the count on the queue that owns the sessions; sync has filled n before it is
    // returned.
    size_t sessions() {
        size_t n = 0;
        lowEnergyQueue().sync([&] { n = ScalablePipe::instance()->sessionCount(); });
        return n;
    }
    // The server notices a departed client in its own time, so this polls: 1000 rounds of 10 ms,
    // about ten seconds at most, then one last look decides the answer.
    bool waitForSessions(size_t n) {
        for (int i = 0; i < 1000 && sessions() != n; ++i) std::this_thread::sleep_for(10ms);
        return sessions() == n;
    }
    // Returns the whole captured log, not just the dump, so earlier lines are in it too.
    std::string dump() {
        lowEnergyQueue().sync([] { ScalablePipe::instance()->statedump(); });
        return log.text();
    }

    // Declared before log, which is constructed from it and destroyed before it.
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    LeDoubles le;
};

TEST_F(PipeClients, EndpointNamesAreUniqueAcrossSessionsAndEachRequestGetsItsResult) {
    auto one = checkedIn("one");
    auto two = checkedIn("two");
    EXPECT_EQ(sessions(), 2u);
    const std::string longName(32, 'n');  // the companion link takes 31 bytes at most
    // The rows form one story and can't be reordered: each result depends on which names the
    // earlier rows registered or freed.
    struct Case {
        const char* what;
        LeClient* client;
        bool adding;
        std::string name;
        int64_t result;
    } cases[] = {
        {"a new name", one.get(), true, "com.example.a", 0},
        {"the same name from another session", two.get(), true, "com.example.a",
         kPipeResultAlreadyRegistered},
        {"the same name again from its owner", one.get(), true, "com.example.a",
         kPipeResultAlreadyRegistered},
        {"an empty name", one.get(), true, "", ScalablePipe::kResultEmptyName},
        {"a name too long for the companion link", one.get(), true, longName, kPipeResultNotFound},
        {"another session's endpoint", two.get(), false, "com.example.a", kPipeResultNotFound},
        {"an endpoint never registered", one.get(), false, "com.example.none", kPipeResultNotFound},
        {"the owner's own (link down: removed at once)", one.get(), false, "com.example.a", 0},
        {"the freed name from the other session", two.get(), true, "com.example.a", 0},
        {"a second endpoint", one.get(), true, "com.example.b", 0},
    };
    // Following "com.example.a": the first session gets it, both sessions are refused it while it
    // is held, the second can't remove it, the owner does, and then the second session gets it. At
    // the end the second session holds that name and the first holds "com.example.b".
    for (const auto& k : cases) {
        const int64_t got = k.adding ? add(*k.client, k.name) : remove(*k.client, k.name);
        EXPECT_EQ(got, k.result) << k.what;
    }
    const std::string text = dump();
    EXPECT_NE(text.find("statedump: ------------------ LE Scalable Pipes -------------------"),
              std::string::npos);
    EXPECT_NE(text.find("statedump:       \"com.example.a\""), std::string::npos);
    EXPECT_NE(text.find("statedump:          Priority: isochronous"), std::string::npos);
    EXPECT_NE(text.find("statedump:          Type: server"), std::string::npos);
    EXPECT_NE(text.find("statedump:    Zombied: No"), std::string::npos);
    // Only the start of the owning session's name is compared; the part after the last dash is
    // left open.
    EXPECT_TRUE(
        log.contains("Failed to register endpoint \"com.example.a\" as it is already registered by session "
                     "\"com.example.pipes-scalablePipe-"));
    EXPECT_TRUE(log.contains("Unable to unregister endpoint \"com.example.none\""));

    // A client that goes away takes its session and frees its names; nothing was registered
    // with the companion link, so nothing waits for it.
    two.reset();
    // Must hold before the next add, which would be refused while the departed session still owned
    // the name.
    ASSERT_TRUE(waitForSessions(1));
    EXPECT_EQ(add(*one, "com.example.a"), 0);
    // Checking out is the same.
    one->send(2);
    EXPECT_TRUE(one->next(3).isDictionary());
    EXPECT_TRUE(waitForSessions(0));
}

// Endpoint names are first come, first served: only an entitled application registers one, or
// sets link requirements.
TEST_F(PipeClients, EndpointsNeedThePipesEntitlementForAnyNameOrTheNamedOnes) {
    struct Case {
        const char* what;
        std::string entitlement;  // the plist value, "" none
        // A refusal has the same code as an unknown endpoint, so the log check after the loop is
        // what ties it to the entitlement.
        int64_t allowed, other;
    } cases[] = {
        {"none", "", kPipeResultNotFound, kPipeResultNotFound},
        {"false", "<false/>", kPipeResultNotFound, kPipeResultNotFound},
        {"true", "<true/>", 0, 0},
        {"a name", "<string>com.example.mine</string>", 0, kPipeResultNotFound},
        {"a list", "<array><string>com.example.x</string><string>com.example.mine</string></array>", 0,
         kPipeResultNotFound},
    };
    int n = 0;
    for (const auto& k : cases) {
        // With an empty entitlement the key is left out altogether, which is a different case from
        // a key that is present and false.
        const std::string value =
            k.entitlement.empty() ? "" : std::string("<key>") + kPipes + "</key>" + k.entitlement;
        // Written before this round's client starts, so that its requests are judged by this
        // round's value.
        root.writeFile(
            "/etc/tavel/entitlements.d/tethrad_le_client.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Executable</key>"
            "<string>" +
                tethrad_test::programBesideTest("tethrad_le_client") +
                "</string><key>SigningIdentifier</key><string>com.example.pipes</string>"
                "<key>Entitlements</key><dict>" +
                value + "</dict></dict></plist>");
        auto c = checkedIn("case" + std::to_string(n++));
        EXPECT_EQ(add(*c, "com.example.mine"), k.allowed) << k.what;
        EXPECT_EQ(add(*c, "com.example.other"), k.other) << k.what;
    }
    EXPECT_TRUE(log.contains("is not entitled to register endpoint \"com.example.other\""));
}

// What the pipe platform was handed, in order.
struct Deliveries : ScalablePipePlatformPort {
    // Deliveries come both from the test's thread and from the LE work queue, so got is only
    // touched under this lock.
    std::mutex m;
    std::vector<std::pair<std::string, bool>> got;  // bytes, stack lock held
    int createSocketPipe(OI_HCI_CONNECTION*, uint16_t, pid_t, int*, int) override { return 4; }
    int createNexusPipe(OI_HCI_CONNECTION*, uint16_t, pid_t, LeDeviceId*, int) override { return 4; }
    void destroyPipe(uint16_t) override {}
    void deliverFromStack(uint16_t, const uint8_t* data, size_t length, bool held) override {
        std::lock_guard<std::mutex> lock(m);
        // Copies the bytes, as the pointer is only lent for the call.
        got.emplace_back(std::string(reinterpret_cast<const char*>(data), length), held);
    }
    bool hasIsochronousPipe(OI_HCI_CONNECTION*) override { return false; }
};

// Data of a pipe whose opening the LE work queue has not handled yet waits there, in order and
// within a bound; once the pipe is handled, data goes to the platform at once.
TEST(ScalablePipeEarlyData, WaitsInOrderUpToItsBoundThenGoesStraightThrough) {
    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    Deliveries port;
    auto* m = ScalablePipe::instance();
    m->setPlatformPortForTesting(&port);
    const std::string chunk(16 * 1024, 'x');
    // Held back on the LE work queue until this block returns.
    lowEnergyQueue().sync([&] {
        // The handling of this opening has to wait for the LE work queue, which this very block
        // occupies, so the pipe stays unhandled for the rest of the block.
        m->pipeOpenedOnStack(0x41);
        m->dataReceived(0x41, reinterpret_cast<const uint8_t*>("first"), 5);
        // After "first" and three chunks 5 + 3 x 16384 = 49157 bytes are waiting; a fourth would
        // make 65541, five more than the 65536 allowed.
        for (int i = 0; i < 4; ++i)
            m->dataReceived(0x41, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        // Another pipe's data is not held back.
        m->dataReceived(0x42, reinterpret_cast<const uint8_t*>("other"), 5);
        // Taken only after the dataReceived calls, since a direct delivery locks the same
        // non-recursive mutex on this thread.
        std::lock_guard<std::mutex> lock(port.m);
        // A failed ASSERT leaves only the lambda; the test body goes on after it.
        ASSERT_EQ(port.got.size(), 1u);
        EXPECT_EQ(port.got[0], std::make_pair(std::string("other"), true));
        port.got.clear();
    });
    // Runs behind the work queued during the first block, so when it returns the waiting data has
    // been delivered and the pipe no longer holds anything back.
    lowEnergyQueue().sync([&] { m->pipeGone(0x41); });
    m->dataReceived(0x41, reinterpret_cast<const uint8_t*>("later"), 5);
    // The port is a local, so the manager has to let go of it before the test ends.
    m->setPlatformPortForTesting(nullptr);
    std::lock_guard<std::mutex> lock(port.m);
    // 5 + 3 x 16 KiB fit in 64 KiB; the fourth chunk does not.
    ASSERT_EQ(port.got.size(), 5u);
    // False marks data handed over later from the work queue, without the stack lock; true marks
    // data passed on directly within dataReceived.
    EXPECT_EQ(port.got[0], std::make_pair(std::string("first"), false));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(port.got[i], std::make_pair(chunk, false)) << i;
    EXPECT_EQ(port.got[4], std::make_pair(std::string("later"), true));
    EXPECT_TRUE(log.contains("Dropping 16384 bytes on pipe 0x0041"));
    EXPECT_TRUE(log.contains("Queueing initial data on pipe 0x0041"));
}

}  // namespace
