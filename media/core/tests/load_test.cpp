// The bounded load against a running sonivod: many clients at once, a flood of requests on one
// connection and slow clients meanwhile; every client served, the daemon's descriptors and
// memory within their bounds.
#include <gtest/gtest.h>


#include "media/core/tests/DaemonFixture.h"
#include "testing/load/LoadExpectations.h"

namespace {

using namespace sonivod_testing;
namespace load = zelko::testing::load;

class SonivodLoadTest : public DaemonTest {
  protected:
    void SetUp() override {
        load::raiseDescriptorLimit();
        DaemonTest::SetUp();
    }
};

TEST_F(SonivodLoadTest, ManyClientsAFloodAndSlowClientsAreAllServed) {
    startDaemon();
    load::Options options;
    auto r = load::run(kSVSonivoServiceName, message(kSVTavelPingMessage), daemonPid(), options);
    load::expectAllServedWithinBounds(r, options);
}

}  // namespace
