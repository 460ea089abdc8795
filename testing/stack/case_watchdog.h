#pragma once

// A limit on the real time of one test case: a case that hangs (a wait on a lock an assertion
// left held, a peer that never answers) ends the process with a message naming it, rather than
// stalling the rest of its program's run until an outer time-out kills everything. The limit is
// below the time-out a ctest case runs under; ZELKO_CASE_LIMIT_S sets another. Outside a
// GoogleTest case (a benchmark's fixture, the peer stack of a program that is not a test) it
// does nothing.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace stacktest {

class CaseWatchdog {
  public:
    static constexpr int kDefaultLimitSeconds = 280;

    CaseWatchdog();
    ~CaseWatchdog();
    CaseWatchdog(const CaseWatchdog&) = delete;
    CaseWatchdog& operator=(const CaseWatchdog&) = delete;

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace stacktest
