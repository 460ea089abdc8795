// The bounded load against a running sonivod: many clients at once, a flood of requests on one
// connection and slow clients meanwhile; every client served, the daemon's descriptors and
// memory within their bounds.
#include <gtest/gtest.h>

#include <cstdio>

#include "media/core/tests/DaemonFixture.h"
#include "testing/load/Load.h"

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
    std::printf("load: descriptors %zu -> peak %zu -> %zu; resident %zu -> peak %zu KiB\n", r.baselineDescriptors,
                r.peakDescriptors, r.finalDescriptors, r.baselineResident >> 10, r.peakResident >> 10);
    EXPECT_EQ(r.concurrentServed, options.concurrentClients);
    EXPECT_EQ(r.floodServed, options.floodRequests);
    EXPECT_EQ(r.slowServed, options.slowClients);
    // Two descriptors a client at most (its socket and its process's pidfd), and none kept.
    EXPECT_LE(r.peakDescriptors, r.baselineDescriptors + 2 * (options.concurrentClients + options.slowClients) + 16);
    EXPECT_LE(r.finalDescriptors, r.baselineDescriptors);
    EXPECT_LT(r.peakResident, r.baselineResident + load::kResidentGrowthBound);
}

}  // namespace
