#include "platform/tavel/ObjectConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::tavel;
using namespace std::chrono_literals;
using platform::Value;
using zelko::testing::PeerProcess;

constexpr const char* kService = "com.zelko.test.calculator";

// Records what the callbacks saw, in order.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    void add(std::string s) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(std::move(s));
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
    }
};

class TavelObjectForm : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<PeerProcess>("tavel_peer", std::vector<std::string>{"objserve", kService});
        ASSERT_EQ(server_->readLine(), "ready");
        conn_ = ObjectConnection::createServiceConnection(kService);
        conn_->setRemoteObjectInterface(Interface("Calculator")
                                            .method("add", 2)
                                            .method("drop", 0)
                                            .method("notify", 1)
                                            .method("crash", 0)
                                            .method("echo", 1));
        conn_->setExportedInterface(Interface("Client").method("report", 1, false));
        auto table = std::make_shared<MethodTable>();
        table->on("report", [this](Arguments a, ReplyBlock) { log_.add("report " + *a[0].asString()); });
        conn_->setExportedObject(table);
        conn_->setInterruptionHandler([this] { log_.add("interrupted"); });
        conn_->setInvalidationHandler([this] { log_.add("invalidated"); });
        conn_->resume();
    }
    void TearDown() override {
        size_t before = log_.lines.size();
        conn_->invalidate();
        log_.waitFor(before + 1);
    }
    std::function<void(const platform::Error&)> errorSink() {
        return [this](const platform::Error& e) { log_.add("error " + std::to_string(e.code())); };
    }
    zelko::testing::ScratchRoot root_;
    std::unique_ptr<PeerProcess> server_;
    std::shared_ptr<ObjectConnection> conn_;
    Log log_;
};

TEST_F(TavelObjectForm, CallsGetExactlyOneReplyOrAnError) {
    conn_->remoteObjectProxyWithErrorHandler(errorSink())
        ->invoke("add", {Value(2), Value(40)}, [this](Arguments r) {
            log_.add("sum " + std::to_string(*r.at(0).asInt()) + (r.at(1).isNull() ? " null" : ""));
        });
    ASSERT_TRUE(log_.waitFor(1));
    EXPECT_EQ(log_.lines[0], "sum 42 null");

    // A method whose implementation drops its reply block, and one the interface lacks.
    conn_->remoteObjectProxyWithErrorHandler(errorSink())->invoke("drop", {}, [this](Arguments) {
        log_.add("reply");
    });
    conn_->remoteObjectProxyWithErrorHandler(errorSink())->invoke("nope", {}, [this](Arguments) {
        log_.add("reply");
    });
    ASSERT_TRUE(log_.waitFor(3));
    EXPECT_EQ(log_.lines[1], "error " + std::to_string(kObjectErrorReplyInvalid));
    EXPECT_EQ(log_.lines[2], "error " + std::to_string(kObjectErrorReplyInvalid));

    // Synchronous: the reply runs on this thread before invoke returns.
    std::string got;
    conn_->synchronousRemoteObjectProxyWithErrorHandler(errorSink())
        ->invoke("add", {Value(-1), Value(1)}, [&](Arguments r) { got = std::to_string(*r.at(0).asInt()); });
    EXPECT_EQ(got, "0");
    EXPECT_EQ(conn_->processIdentifier(), server_->pid());
}

TEST_F(TavelObjectForm, ServiceCallsBackBeforeItsReply) {
    conn_->remoteObjectProxy()->invoke("notify", {Value("half way")},
                                       [this](Arguments r) { log_.add("reply " + *r.at(0).asString()); });
    ASSERT_TRUE(log_.waitFor(2));
    EXPECT_EQ(log_.lines[0], "report half way");
    EXPECT_EQ(log_.lines[1], "reply done");
}

TEST_F(TavelObjectForm, DeadServiceFailsPendingCallAndInterrupts) {
    conn_->remoteObjectProxyWithErrorHandler(errorSink())->invoke("drop", {}, [this](Arguments) {
        log_.add("reply");
    });
    // "drop" answers with an error once its reply block is gone; wait for that first.
    ASSERT_TRUE(log_.waitFor(1));
    // The service dies while the call waits for its reply.
    conn_->remoteObjectProxyWithErrorHandler(errorSink())->invoke("crash", {}, [this](Arguments) {
        log_.add("reply");
    });
    ASSERT_TRUE(log_.waitFor(3));
    std::vector<std::string> tail(log_.lines.begin() + 1, log_.lines.begin() + 3);
    EXPECT_EQ(tail,
              (std::vector<std::string>{"error " + std::to_string(kObjectErrorInterrupted), "interrupted"}));
    EXPECT_EQ(server_->wait(), 4);
}

// An endpoint inside an argument crosses to the peer and back (in a call and in its reply)
// and still opens a connection to our listener.
TEST_F(TavelObjectForm, EndpointsTravelInsideArgumentsAndReplies) {
    auto listener = ObjectListener::createAnonymousListener();
    listener->setDelegate([this](ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
        log_.add("accepted");
        c->setExportedInterface(Interface("Echoed").method("hello", 0));
        auto table = std::make_shared<MethodTable>();
        table->on("hello", [](Arguments, ReplyBlock reply) { reply({Value("hi")}); });
        c->setExportedObject(table);
        c->resume();
        return true;
    });
    listener->resume();
    Value nested = Value::array({Value::dictionary({{"name", "first"}, {"listener", Argument::endpointMarker(0)}}),
                                 Value::dictionary({{"name", "second"}})});
    std::mutex m;
    std::optional<Argument> echoed;
    conn_->remoteObjectProxyWithErrorHandler(errorSink())
        ->invoke("echo", {Argument::withEndpoints(nested, {listener->endpoint()})}, [&](Arguments a) {
            std::lock_guard<std::mutex> lock(m);
            echoed = a.at(0);
            log_.add("echoed");
        });
    ASSERT_TRUE(log_.waitFor(1));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(echoed);
    ASSERT_EQ(echoed->endpoints().size(), 1u);
    EXPECT_EQ(*(*echoed->at(0)).getString("name"), "first");
    EXPECT_EQ(echoed->at(1)->getString("name") ? *echoed->at(1)->getString("name") : "", "second");
    EXPECT_FALSE(echoed->endpointFor(*echoed->at(1)));
    auto endpoint = echoed->endpointFor(*echoed->at(0)->get("listener"));
    ASSERT_TRUE(endpoint);

    auto c = ObjectConnection::createFromEndpoint(endpoint);
    c->setRemoteObjectInterface(Interface("Echoed").method("hello", 0));
    c->resume();
    std::string answer;
    c->synchronousRemoteObjectProxyWithErrorHandler(errorSink())->invoke("hello", {}, [&](Arguments a) {
        answer = *a.at(0).asString();
    });
    EXPECT_EQ(answer, "hi");
    c->invalidate();
    listener->invalidate();
}

}  // namespace

namespace {

// The service's delegate refuses clients whose registry entry grants "com.zelko.test.refused".
TEST(TavelObjectListener, DelegateRefusalClosesTheConnection) {
    zelko::testing::ScratchRoot root;
    std::string self(4096, '\0');
    self.resize(
        static_cast<size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size()))));
    root.writeFile("/etc/tavel/entitlements.d/tests.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" +
                       self +
                       "</string><key>Entitlements</key><dict><key>com.zelko.test.refused</key><true/></dict>"
                       "</dict></plist>");
    PeerProcess server("tavel_peer", {"objserve", kService});
    ASSERT_EQ(server.readLine(), "ready");
    auto conn = ObjectConnection::createServiceConnection(kService);
    Log log;
    conn->setInvalidationHandler([&] { log.add("invalidated"); });
    conn->resume();
    conn->remoteObjectProxyWithErrorHandler(
            [&](const platform::Error& e) { log.add("error " + std::to_string(e.code())); })
        ->invoke("add", {Value(1), Value(2)}, [&](Arguments) { log.add("reply"); });
    ASSERT_TRUE(log.waitFor(2));
    // The refusal may reach us before the call is made; then the call fails after the
    // invalidation rather than before it.
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(log.m);
        seen = log.lines;
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"error " + std::to_string(kObjectErrorInvalid), "invalidated"}));
}

}  // namespace
