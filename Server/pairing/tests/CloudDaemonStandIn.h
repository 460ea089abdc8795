#pragma once

// The cloud pairing daemon's service served by the test process itself, for tests of the
// daemon's cloud pairing: a real socket, and events the real broker would never send.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Server/pairing/CloudPairingClient.h"
#include "Server/platform/DebugSettings.h"
#include "platform/tavel/Connection.h"
#include "testing/scratch/ScratchRoot.h"

namespace cloud_test {

using platform::tavel::Object;
using namespace std::chrono_literals;

// Waits (up to a minute, for a loaded machine) for a condition read under the caller's lock.
template <typename Pred>
bool waitFor(std::mutex& m, std::condition_variable& cv, Pred pred) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 60s, pred);
}

// The cloud pairing daemon's service, served by this process: what the client sent, and a way
// to send it events. Its handlers share the state, which outlives a delivery still under way.
struct StandInDaemon {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<std::string, Object>> received;
        std::shared_ptr<platform::tavel::Connection> client;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<platform::tavel::Connection> listener;

    StandInDaemon() {
        auto queue = platform::queue::Queue::createSerial("stand-in cloud daemon");
        listener = platform::tavel::Connection::createServiceListener(kCloudPairingServiceName, queue);
        listener->setEventHandler([st = state](const Object& e) {
            auto c = e.asConnection();
            if (!c) return;
            c->setEventHandler([st](const Object& msg) {
                if (!msg.isDictionary()) return;
                std::lock_guard<std::mutex> lock(st->m);
                const Object* args = msg.get("kMsgArgs");
                st->received.emplace_back(std::string(msg.getString("kMsgId").value_or("")), args ? *args : Object());
                st->cv.notify_all();
            });
            {
                std::lock_guard<std::mutex> lock(st->m);
                st->client = c;
                st->cv.notify_all();
            }
            c->resume();
        });
        listener->resume();
    }
    ~StandInDaemon() {
        listener->cancel();
        std::lock_guard<std::mutex> lock(state->m);
        if (state->client) state->client->cancel();
    }
    // The n-th message (from 1) the client sent.
    std::pair<std::string, Object> message(size_t n) {
        EXPECT_TRUE(waitFor(state->m, state->cv, [&] { return state->received.size() >= n; })) << "message " << n;
        std::lock_guard<std::mutex> lock(state->m);
        return n <= state->received.size() ? state->received[n - 1] : std::pair<std::string, Object>{};
    }
    void send(const char* name, Object args) {
        ASSERT_TRUE(waitFor(state->m, state->cv, [&] { return state->client != nullptr; }));
        Object msg = Object::dictionary();
        msg.set("kMsgId", Object::string(name));
        msg.set("kMsgArgs", std::move(args));
        std::lock_guard<std::mutex> lock(state->m);
        state->client->send(msg);
    }
};

// The debug settings of one test, below its scratch root: the process-wide default would keep
// watching the first test's root after it is gone.
class TestDebugSettings {
  public:
    TestDebugSettings() : settings_(std::make_unique<Settings>()) { DebugSettings::install(settings_.get()); }
    ~TestDebugSettings() { DebugSettings::install(nullptr); }

  private:
    struct Settings : DebugSettings {};
    std::unique_ptr<Settings> settings_;
};

// A registry entry granting `program` the cloud pairing entitlement: what the daemon asks of the
// cloud pairing daemon, and the broker of a device's Bluetooth daemon.
inline std::string cloudPairingEntry(const std::string& program, const std::string& signingIdentifier) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Executable</key><string>" + program +
           "</string><key>SigningIdentifier</key><string>" + signingIdentifier +
           "</string><key>Entitlements</key><dict><key>com.zelko.server.bluetooth.cloudpairing</key><true/>"
           "</dict></dict></plist>";
}

// The local cloud broker's configuration in the root (the root's daemon as device "watch" of
// the account "ann@local" unless told) and the registry entries of the broker and the daemon,
// which each side asks of the other.
inline void setUpCloudBroker(zelko::testing::ScratchRoot& root, const std::string& account = "ann@local") {
    root.writeFile("/etc/zelko/CloudBroker.conf", "device " + account + " watch " + root.path() + "\n");
    root.writeFile("/etc/tavel/entitlements.d/cloudbroker.plist",
                   cloudPairingEntry(CLOUDBROKER_PATH, "com.zelko.cloudbroker"));
    root.writeFile("/etc/tavel/entitlements.d/tethrad.plist",
                   cloudPairingEntry(TETHRAD_PATH, "com.zelko.tethrad"));
}

}  // namespace cloud_test
