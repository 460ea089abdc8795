// The test coexistence manager's control service against another user: tethrad trusts what the
// manager sends it, so whoever drives the manager drives Bluetooth (one message turns it off).
// The manager and the stranger's tavelctl are real processes; the test stands in for tethrad
// on the manager's own service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tavel/Connection.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"

namespace {

using namespace std::chrono_literals;
using platform::tavel::Connection;
using platform::tavel::Object;
using zelko::testing::PeerProcess;

Object message(uint64_t id, uint64_t args) {
    Object m = Object::dictionary();
    m.set("kMessageId", Object::uint64(id));
    m.set("kMessageArgs", Object::uint64(args));
    return m;
}

class CoexManagerControl : public ::testing::Test {
  protected:
    void SetUp() override {
        root.openToOtherUsers();
        manager = std::make_unique<PeerProcess>(COEX_MANAGER_PATH, std::vector<std::string>{});
        ASSERT_EQ(manager->readLine(), "serving com.zelko.Feldspire");
        daemon = Connection::createServiceConnection("com.zelko.Feldspire");
        daemon->setEventHandler([this](const Object& e) {
            if (!e.isDictionary()) return;
            std::lock_guard<std::mutex> l(lock);
            toDaemon.push_back(e.getUInt64("kMessageId").value_or(0));
        });
        daemon->resume();
        daemon->send(message(506, 1));
        ASSERT_TRUE(zelko::testing::waitUntil([&] { return receivedCount() == 1; }, 15s, "the manager"));
    }
    void TearDown() override {
        daemon->cancel();
        manager->kill(SIGTERM);
        EXPECT_EQ(manager->wait(), 0);
    }
    // A request from this (root) process.
    Object control(const Object& request) {
        auto c = Connection::createServiceConnection("com.zelko.Feldspire.control");
        c->setEventHandler([](const Object&) {});
        c->resume();
        Object reply = c->sendWithReplySync(request, 10000ms);
        c->cancel();
        return reply;
    }
    size_t receivedCount() {
        Object request = Object::dictionary();
        request.set("received", Object());
        const Object reply = control(request);  // the list lives in the reply
        const Object* list = reply.get("messages");
        return list && list->asArray() ? list->asArray()->size() : 0;
    }
    std::vector<uint64_t> daemonGot() {
        std::lock_guard<std::mutex> l(lock);
        return toDaemon;
    }

    zelko::testing::ScratchRoot root;
    std::unique_ptr<PeerProcess> manager;
    std::shared_ptr<Connection> daemon;
    std::mutex lock;
    std::vector<uint64_t> toDaemon;
};

TEST_F(CoexManagerControl, AnotherUserIsRefusedAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    struct Case {
        const char* what;
        const char* request;
    } cases[] = {
        {"send (Bluetooth off)", R"({"send": {"kMessageId": {"$uint64": 1406}, "kMessageArgs": {"$uint64": 0}}})"},
        {"received", R"({"received": null})"},
        {"clear", R"({"clear": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerProcess stranger("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", TAVELCTL_PATH,
                              "com.zelko.Feldspire.control", c.request});
        std::string out;
        for (std::string line; !(line = stranger.readLine()).empty();) out += line + "\n";
        stranger.wait();
        EXPECT_NE(out.find(R"("error": "not allowed")"), std::string::npos) << out;
        EXPECT_EQ(out.find("kMessageId"), std::string::npos) << "what tethrad sent was shown: " << out;
    }
    EXPECT_EQ(receivedCount(), 1u) << "a stranger cleared what the manager received";
    // Root's own send still goes through; it comes after anything the stranger could have sent.
    Object send = Object::dictionary();
    send.set("send", message(1406, 1));
    EXPECT_EQ(control(send).getBool("sent"), true);
    ASSERT_TRUE(zelko::testing::waitUntil([&] { return !daemonGot().empty(); }, 15s, "the manager"));
    EXPECT_EQ(daemonGot(), std::vector<uint64_t>{1406});
}

}  // namespace
