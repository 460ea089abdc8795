#pragma once

// What every daemon's load test asserts of a load run (header only: the test programs link
// googletest, the load library does not).

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/load/Load.h"

namespace zelko::testing::load {

inline void expectAllServedWithinBounds(const Report& r, const Options& options) {
    std::printf("load: descriptors %zu -> peak %zu -> %zu; resident %zu -> peak %zu -> %zu KiB; %zu of %zu "
                "requests of the client that never reads taken\n",
                r.baselineDescriptors, r.peakDescriptors, r.finalDescriptors, r.baselineResident >> 10,
                r.peakResident >> 10, r.finalResident >> 10, r.unreadSent, options.unreadRequests);
    EXPECT_EQ(r.concurrentServed, options.concurrentClients);
    // A client that reads nothing is held back long before it has sent everything.
    if (options.unreadRequests) {
        EXPECT_LT(r.unreadSent, options.unreadRequests);
    }
    EXPECT_EQ(r.floodServed, options.floodRequests);
    EXPECT_EQ(r.slowServed, options.slowClients);
    // Two descriptors a client at most (its socket and its process's pidfd), and none kept.
    EXPECT_LE(r.peakDescriptors, r.baselineDescriptors + 2 * (options.concurrentClients + options.slowClients) + 16);
    EXPECT_LE(r.finalDescriptors, r.baselineDescriptors) << "kept: " << r.keptDescriptors;
    EXPECT_LT(r.peakResident, r.baselineResident + kResidentGrowthBound);
}

}  // namespace zelko::testing::load
