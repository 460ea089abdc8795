#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Server/core/apps/AppManager.h"
#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelLeSession.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/core/tests/LeClient.h"
#include "Server/core/tests/LeDoubles.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

namespace tethrad_test {

// What the tests of tethrad's LE attribute service share: the service listening on a serial
// queue of the test's naming with the LE session installed, the client program granted as
// "com.example.app", the managers' doubles (LeDoubles or a test's own subclass of them)
// installed in a scratch root that logs to a file; afterwards the service stopped and the app
// records forgotten, so that every test starts from none.
template <typename Doubles = LeDoubles>
class LeServiceFixture : public ::testing::Test {
  protected:
    explicit LeServiceFixture(const char* queueName) : queueName_(queueName) {}

    void SetUp() override {
        auto* server = TavelServer::instance();
        server->setQueue(platform::queue::Queue::createSerial(queueName_));
        TavelLeSession::install();
        ASSERT_TRUE(server->start());
        grant(root, "com.example.app", {});
    }
    void TearDown() override {
        TavelServer::instance()->stop();
        AppManager::instance()->resetForTesting();
    }

    // The power state the check-in answer (4) tells, -1 without one.
    static int64_t stateOf(LeClient& c) {
        const Object answer = c.next(4);
        const Object* a = answer.get(kRKMsgArgs);
        return a ? a->getInt64("kRKMsgArgState").value_or(-1) : -1;
    }
    // Checks the client in and waits for the answer, which tells a powered-on service: the
    // client's record exists from then on.
    static void checkIn(LeClient& c, int64_t type = 0, const std::string& options = "{}") {
        c.checkIn(type, options);
        EXPECT_EQ(stateOf(c), kTavelManagerStateOn);
    }
    // A message's arguments (empty when it has none).
    static Object args(const Object& message) {
        const Object* a = message.get(kRKMsgArgs);
        return a ? *a : Object();
    }

    zelko::testing::ScratchRoot root;
    LogCapture log{root};
    Doubles le;

  private:
    const char* queueName_;
};

}  // namespace tethrad_test
