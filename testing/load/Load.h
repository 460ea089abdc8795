#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/tavel/Object.h"

// A bounded load against a running daemon's message service, from the calling process:
// many clients at once, a flood of requests on one connection, and slow clients trickling
// their frames meanwhile, all while a client that sends requests and never reads an answer
// stays connected. The daemon's descriptors and resident memory are sampled throughout.
namespace zelko::testing::load {

// What the loads may add to a daemon's resident memory (small requests, far inside the budget
// for buffered input); AddressSanitizer holds up to 256 MiB of freed memory back from reuse.
// g++ names its AddressSanitizer builds by a macro, clang by a feature test.
#if defined(__has_feature)
#define ZELKO_LOAD_CLANG_ASAN __has_feature(address_sanitizer)
#else
#define ZELKO_LOAD_CLANG_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || ZELKO_LOAD_CLANG_ASAN
constexpr size_t kResidentGrowthBound = (128u + 320u) << 20;
#else
constexpr size_t kResidentGrowthBound = 128u << 20;
#endif

struct Options {
    size_t concurrentClients = 500;
    size_t floodRequests = 10000;
    size_t slowClients = 50;
    // Requests the client that never reads tries to send; the daemon stops taking them.
    size_t unreadRequests = 400000;
};

struct Report {
    size_t concurrentServed = 0;
    size_t floodServed = 0;
    size_t slowServed = 0;
    size_t unreadSent = 0;  // whole requests the never-reading client got out
    size_t baselineDescriptors = 0, peakDescriptors = 0, finalDescriptors = 0;
    size_t baselineResident = 0, peakResident = 0, finalResident = 0;  // bytes
    std::string keptDescriptors;  // "fd -> target" of those open after the run and not before
};

// Raises this process's descriptor limit to its hard limit, for it and the daemons it starts.
void raiseDescriptorLimit();

// Runs the three loads against `service`, served by process `daemon`; `request` must be a
// message the daemon answers. Every reply must be a dictionary to count as served.
Report run(const std::string& service, const platform::tavel::Object& request, pid_t daemon,
           const Options& options = {});

size_t openDescriptors(pid_t pid);
size_t residentBytes(pid_t pid);

}  // namespace zelko::testing::load
