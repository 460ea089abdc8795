// sonivod's root object and the client library's connection to it are process-wide: every
// test starts without them, so the root is built afresh under the test's own scratch root and
// cases pass in any order and in one process, as they do one per process.

#include <gtest/gtest.h>

#include "media/client/SVSharedService.h"
#include "media/core/SVDRemoteControlServer.h"
#include "media/core/SVDSonivoServer.h"

namespace {

void reset() {
    SVDSonivoServer::resetSharedInstance();
    SVDSonivoClient::relayTimeoutForTesting() = std::chrono::seconds(10);
    SVDRemoteControlServer::commandTimeoutForTesting() = std::chrono::seconds(10);
    SVDRemoteControlServer::contextIdleLifetimeForTesting() = std::chrono::minutes(30);
    SVDRemoteControlServer::queuedCommandLifetimeForTesting() = std::chrono::seconds(120);
    SVDRemoteControlServer::queuedPlayRetryIntervalForTesting() = std::chrono::seconds(2);
    SVGetSharedService()->disconnect();
}

class SharedStateReset : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { reset(); }
    void OnTestEnd(const ::testing::TestInfo&) override { reset(); }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SharedStateReset);
    return true;
}();

}  // namespace
