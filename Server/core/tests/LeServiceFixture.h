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

// tethrad's LE attribute service listening on a serial queue named `queueName` with the LE
// session installed, and the client program granted as "com.example.app" in `root`; false when
// the service does not start.
inline bool startLeService(const char* queueName, zelko::testing::ScratchRoot& root) {
    auto* server = TavelServer::instance();
    server->setQueue(platform::queue::Queue::createSerial(queueName));
    TavelLeSession::install();
    if (!server->start()) return false;
    grant(root, "com.example.app", {});
    return true;
}
// The service stopped and the app records forgotten, so that the next test starts from none.
inline void stopLeService() {
    TavelServer::instance()->stop();
    AppManager::instance()->resetForTesting();
}
// The power state the check-in answer (4) tells, -1 without one.
inline int64_t checkInStateOf(LeClient& c) {
    const Object answer = c.next(4);
    const Object* a = answer.get(kRKMsgArgs);
    return a ? a->getInt64("kRKMsgArgState").value_or(-1) : -1;
}
// Checks the client in and waits for the answer, which tells a powered-on service: the
// client's record exists from then on.
inline void checkInPoweredOn(LeClient& c, int64_t type = 0, const std::string& options = "{}") {
    c.checkIn(type, options);
    EXPECT_EQ(checkInStateOf(c), kTavelManagerStateOn);
}

// What the tests of tethrad's LE attribute service share: the service started as above, the
// managers' doubles (LeDoubles or a test's own subclass of them) installed in a scratch root
// that logs to a file; afterwards the service stopped.
template <typename Doubles = LeDoubles>
class LeServiceFixture : public ::testing::Test {
  protected:
    explicit LeServiceFixture(const char* queueName) : queueName_(queueName) {}

    void SetUp() override { ASSERT_TRUE(startLeService(queueName_, root)); }
    void TearDown() override { stopLeService(); }

    static int64_t stateOf(LeClient& c) { return checkInStateOf(c); }
    static void checkIn(LeClient& c, int64_t type = 0, const std::string& options = "{}") {
        checkInPoweredOn(c, type, options);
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
