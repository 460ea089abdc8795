#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "Server/core/Callbacks.h"
#include "Server/core/RpcInterface.h"
#include "Server/core/SessionManager.h"
#include "Server/core/tests/TestPrograms.h"
#include "Server/platform/DebugSettings.h"
#include "platform/machrpc/Rpc.h"
#include "platform/prefs/Preferences.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::machrpc::CallContext;
using platform::machrpc::FieldValues;
using platform::machrpc::Message;
using zelko::testing::PeerProcess;
using namespace std::chrono_literals;

void grant(const zelko::testing::ScratchRoot& root, std::initializer_list<const char*> entitlements) {
    tethrad_test::grantProgram(root, "tethrad_rpc_client", "com.zelko.test.rpcclient", entitlements);
}

// A client process driven line by line through a FIFO.
class Client {
  public:
    Client(const zelko::testing::ScratchRoot& root, const std::string& tag) {
        fifo_ = root("/tmp-" + tag + ".fifo");
        ::mkfifo(fifo_.c_str(), 0600);
        process_ = std::make_unique<PeerProcess>("tethrad_rpc_client",
                                                 std::vector<std::string>{rpc::kServiceName, fifo_});
        fd_ = ::open(fifo_.c_str(), O_WRONLY);
        std::string ready = process_->readLine();
        EXPECT_EQ(ready.rfind("ready", 0), 0u) << ready;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Sends a command and returns the first answer line that starts with `prefix`; callback
    // lines read meanwhile are kept.
    std::string ask(const std::string& command, const std::string& prefix) {
        std::string line = command + "\n";
        EXPECT_EQ(::write(fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        return next(prefix);
    }
    std::string next(const std::string& prefix) {
        for (;;) {
            std::string l = process_->readLine();
            if (l.empty()) return "";
            if (l.rfind(prefix, 0) == 0) return l;
            seen.push_back(l);
        }
    }
    uint32_t attach(const std::string& name) {
        std::istringstream in(ask("attach " + name, "attach"));
        std::string verb;
        int code = -1;
        uint32_t handle = 0, echo = 0;
        in >> verb >> code >> handle >> echo;
        EXPECT_EQ(code, 0);
        EXPECT_EQ(echo, 7u);
        return handle;
    }
    // The result code and the first out word of a routine.
    std::pair<int, uint32_t> call(uint32_t id, const std::string& args) {
        std::ostringstream cmd;
        cmd << "call " << id << " " << args;
        std::istringstream in(ask(cmd.str(), "result"));
        std::string verb;
        int code = -999;
        uint32_t out = 0;
        in >> verb >> code >> out;
        return {code, out};
    }
    pid_t pid() const { return process_->pid(); }
    void kill() { process_.reset(); }
    std::vector<std::string> seen;

  private:
    std::string fifo_;
    std::unique_ptr<PeerProcess> process_;
    int fd_ = -1;
};

struct DetachWatcher : SessionEventListener {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> detached;
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t h) override {
        std::lock_guard<std::mutex> lock(m);
        detached.push_back(h);
        cv.notify_all();
    }
    bool waitFor(uint32_t h) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s,
                           [&] { return std::find(detached.begin(), detached.end(), h) != detached.end(); });
    }
};

class RpcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        queue_ = platform::queue::Queue::createSerial("rpc.main");
        rpc::setRpcQueue(queue_);
        std::string error;
        auto listener =
            platform::tavel::Connection::createServiceListener(rpc::kServiceName, nullptr, &error);
        ASSERT_TRUE(listener) << error;
        server_ = platform::machrpc::Server::create(listener, rpc::serverSubsystem(), queue_);
        server_->resume();
        SessionManager::instance()->addListener(&watcher);
        sessionsBefore_ = SessionManager::instance()->attachedSessions();
    }
    void TearDown() override {
        // The sessions of this test's clients end as the daemon notices each client gone: wait
        // for that, so that the next test counts only its own.
        for (int i = 0; i < 1000 && SessionManager::instance()->attachedSessions() > sessionsBefore_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SessionManager::instance()->removeListener(&watcher);
        server_->cancel();
    }
    size_t sessionsBefore_ = 0;
    zelko::testing::ScratchRoot root;
    DetachWatcher watcher;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<platform::machrpc::Server> server_;
};

TEST_F(RpcTest, AttachCallbacksGatesAndDeath) {
    Client client(root, "a");
    uint32_t session = client.attach("tester");
    ASSERT_NE(session, 0u);
    Session* s = SessionManager::instance()->sessionForHandle(session);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getName().rfind("tester-", 0), 0u) << s->getName();
    EXPECT_TRUE(s->isRpcClient());

    auto [code, device] = client.call(rpc::kBTLocalDeviceGetDefault, std::to_string(session));
    ASSERT_EQ(code, 0);
    // An event for the session arrives as a callback message with the client's own words.
    InvokeBTLocalDeviceStatusCallback(session, 0x1234, device, 5, 6, 0x99);
    EXPECT_EQ(client.next("callback"), "callback 0xfa301 4660 " + std::to_string(device) + " 5 6 153");

    // Test data travels out of line beside its words; the buffer is the caller's to free.
    {
        std::vector<uint8_t> data = {1, 2, 3};
        InvokeBTAccessoryTestDataCallback(session, 0x55, 0x66, device, 2, data.data(), data.size(), 0x77);
    }
    EXPECT_EQ(client.next("callback"), "callback 0xfa30d 85 102 " + std::to_string(device) + " 2 3 119");

    // Gated routines need their class's entitlement; this process has none.
    EXPECT_EQ(client.call(rpc::kBTLocalDeviceReset, std::to_string(device)).first, 3);
    EXPECT_EQ(client.call(rpc::kBTStartHCITraces, std::to_string(device)).first, 3);
    EXPECT_EQ(client.call(rpc::kBTStopHCITraces, std::to_string(device) + " /tmp/x extra 0").first, 3);
    // Stopping traces needs it too, whatever texts it carries.
    EXPECT_EQ(client.call(rpc::kBTStopHCITraces, std::to_string(device) + " /tmp/x - 0").first, 3);
    // The three reserved accessory routines always answer 2 (to the owner of the handle).
    EXPECT_EQ(client.call(0xFA374, std::to_string(session)).first, 2);

    // Death without detaching detaches the session.
    client.kill();
    EXPECT_TRUE(watcher.waitFor(session));
    queue_->sync([] {});
    EXPECT_EQ(SessionManager::instance()->sessionForHandle(session), nullptr);
}

TEST_F(RpcTest, EntitledClientPassesTheGate) {
    grant(root, {rpc::kEntitlementPower, rpc::kEntitlementHciLogging});
    int resets = 0;
    rpc::setRoutineBody(rpc::kBTLocalDeviceReset,
                        [&](const FieldValues&, FieldValues& out, const CallContext&) {
                            ++resets;
                            out = {};
                            return 0;
                        });
    Client client(root, "b");
    uint32_t session = client.attach("entitled");
    auto [code, device] = client.call(rpc::kBTLocalDeviceGetDefault, std::to_string(session));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(client.call(rpc::kBTLocalDeviceReset, std::to_string(device)).first, 0);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(client.call(rpc::kBTStopHCITraces, std::to_string(device) + " /tmp/x extra 0").first, 1);
    // Another class stays closed.
    EXPECT_EQ(client.call(0xFA30B, std::to_string(device) + " 1").first, 3);
    rpc::setRoutineBody(rpc::kBTLocalDeviceReset, nullptr);
    EXPECT_EQ(
        client.ask("call " + std::to_string(rpc::kBTSessionDetach) + " " + std::to_string(session), "result"),
        "result 0");
    EXPECT_TRUE(watcher.waitFor(session));
}

TEST_F(RpcTest, AHandleWorksOnlyOnTheConnectionThatMadeIt) {
    Client a(root, "a"), b(root, "b");
    uint32_t sa = a.attach("same");
    uint32_t sb = b.attach("same");  // the port name keeps equal client names apart
    ASSERT_NE(sa, sb);
    auto [code, device] = a.call(rpc::kBTLocalDeviceGetDefault, std::to_string(sa));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(b.call(rpc::kBTLocalDeviceGetDefault, std::to_string(sa)).first, 7);
    EXPECT_EQ(b.call(rpc::kBTLocalDeviceGetPowerState, std::to_string(device) + " 0").first, 7);
    EXPECT_EQ(a.call(rpc::kBTLocalDeviceGetPowerState, std::to_string(device) + " 0").first, 0);
    // Every handle a call names counts, not only its first word.
    auto [codeB, deviceB] = b.call(rpc::kBTLocalDeviceGetDefault, std::to_string(sb));
    ASSERT_EQ(codeB, 0);
    EXPECT_EQ(b.call(rpc::kBTLocalDeviceGetPowerState, std::to_string(deviceB) + " 0").first, 0);
    EXPECT_EQ(b.call(rpc::kBTLocalDeviceGetPowerState, std::to_string(deviceB) + " " + std::to_string(device))
                  .first,
              7);
    EXPECT_EQ(
        b.call(rpc::kBTLocalDeviceGetPowerState, std::to_string(deviceB) + " " + std::to_string(sa)).first,
        7);
    // Detaching another connection's session answers 0 and changes nothing.
    EXPECT_EQ(b.call(rpc::kBTSessionDetach, std::to_string(sa)).first, 0);
    EXPECT_NE(SessionManager::instance()->sessionForHandle(sa), nullptr);
    // The daemon's own session is nobody's over RPC.
    BTSession own = 0;
    ASSERT_EQ(BTSessionAttach("com.zelko.tethrad", &own), 0);
    EXPECT_EQ(a.call(rpc::kBTLocalDeviceGetDefault, std::to_string(own)).first, 7);
    EXPECT_EQ(a.call(rpc::kBTSessionDetach, std::to_string(sa)).first, 0);
    EXPECT_TRUE(watcher.waitFor(sa));
    // The session manager is the process's: what this test attached goes, for the tests after it.
    EXPECT_EQ(BTSessionDetach(&own), 0);
}

// The code of an attach (its first answer word).
int attachCode(Client& c, const std::string& name) {
    std::istringstream in(c.ask("attach " + name, "attach"));
    std::string verb;
    int code = -1;
    in >> verb >> code;
    return code;
}

TEST_F(RpcTest, SessionsAreCappedPerConnectionAndInAll) {
    auto limits = [](int64_t perConnection, int64_t all) {
        ASSERT_TRUE(platform::prefs::setValue(
            "Server",
            platform::Value::dictionary({{"MaxSessionsPerConnection", platform::Value(perConnection)},
                                         {"MaxSessions", platform::Value(all)}}),
            platform::prefs::Domain(DebugSettings::kDomain)));
        DebugSettings::instance()->reload();
    };
    // Five more than there are already (the daemon's own, those other tests left).
    limits(3, static_cast<int64_t>(SessionManager::instance()->attachedSessions()) + 5);
    Client a(root, "a"), b(root, "b");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attachCode(a, "a" + std::to_string(i)), 0) << i;
    // The connection's cap is answered with the attach failure, and the connection goes on.
    EXPECT_EQ(attachCode(a, "a3"), 100);
    uint32_t session = b.attach("b0");
    EXPECT_EQ(attachCode(b, "b1"), 0);
    EXPECT_EQ(attachCode(b, "b2"), 100);
    // Detaching makes room again.
    EXPECT_EQ(
        b.ask("call " + std::to_string(rpc::kBTSessionDetach) + " " + std::to_string(session), "result"),
        "result 0");
    EXPECT_TRUE(watcher.waitFor(session));
    EXPECT_EQ(attachCode(b, "b3"), 0);
    limits(SessionManager::kDefaultMaxSessionsPerConnection, SessionManager::kDefaultMaxSessions);
}

TEST(RpcTable, LayoutAndTransportChecks) {
    const auto& table = *rpc::serverSubsystem();
    EXPECT_EQ(table.end(), 0xFA384u);
    EXPECT_EQ(rpc::routineName(0xFA383), "BTAccessoryManagerGetDeviceColor");
    EXPECT_EQ(rpc::routineName(0xFA35B), "BTPairingAgentCreate");
    EXPECT_EQ(rpc::routineName(0xFA30B), "BTLocalDeviceSetDiscoverable");
    EXPECT_EQ(rpc::routineName(rpc::kBTStopHCITraces), "BTStopHCITraces");
    EXPECT_EQ(rpc::routineName(rpc::kBTAccessoryManagerGetFirmwareVersions),
              "BTAccessoryManagerGetFirmwareVersions");
    EXPECT_EQ(rpc::routineName(0xFA32F), "BTDiscoveryAgentCreate");
    EXPECT_EQ(rpc::routineName(0xFA337), "BTDeviceAddressToString");
    EXPECT_STREQ(rpc::routineEntitlement(rpc::kBTAccessoryManagerGetLinkKey), rpc::kEntitlementLinkKeys);
    // Sizes of representative requests and replies.
    auto size = [&](uint32_t id, const FieldValues& in) {
        Message m;
        EXPECT_TRUE(rpc::clientSubsystem().packRequest(id, in, m)) << id;
        return m.size();
    };
    EXPECT_EQ(size(0xFA307, {1u}), 36u);
    EXPECT_EQ(size(0xFA303, {1u, std::vector<uint32_t>{1, 2, 3}, 4u}), 52u);
    EXPECT_EQ(size(0xFA35B, {1u, std::vector<uint32_t>{1, 2, 3, 4, 5}, 4u}), 60u);

    auto token = std::make_shared<platform::tavel::PeerIdentity>();
    auto request = [&](uint32_t id, std::vector<uint32_t> words, size_t extra) {
        Message m;
        m.id = id;
        m.body.assign(platform::machrpc::kNdrRecord, platform::machrpc::kNdrRecord + 8);
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) m.body.push_back(static_cast<uint8_t>(w >> (8 * i)));
        m.body.resize(m.body.size() + extra);
        m.auditTrailer = token;
        return m;
    };
    auto code = [](const Message& reply) {
        int32_t c;
        std::memcpy(&c, reply.body.data() + 8, 4);
        return c;
    };
    struct Case {
        const char* what;
        Message request;
        int32_t code;
    } cases[] = {
        {"one past the last routine", request(0xFA384, {}, 0), -303},
        {"the last routine reaches its body", request(0xFA383, {0x10001, 1}, 0), 7},
        {"four bytes too long", request(0xFA307, {1}, 4), -304},
        {"a handle nobody owns", request(0xFA307, {0x10001}, 0), 3},
    };
    for (auto& c : cases) {
        Message reply;
        table.demux(c.request, reply, nullptr);
        EXPECT_EQ(reply.id, c.request.id + 100) << c.what;
        EXPECT_EQ(code(reply), c.code) << c.what;
    }
    Message noTrailer = request(0xFA30C, {1}, 0);
    noTrailer.auditTrailer.reset();
    Message reply;
    table.demux(noTrailer, reply, nullptr);
    EXPECT_EQ(code(reply), -309);
}

}  // namespace
