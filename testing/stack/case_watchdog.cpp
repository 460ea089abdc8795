/*
 * Starts a thread that waits on a condition variable for the end of the current GoogleTest case
 * and, when the limit passes first, prints the case's name and aborts the process. The destructor
 * sets the done flag under the mutex, wakes the thread and joins it.
 */
#include "testing/stack/case_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace stacktest {

CaseWatchdog::CaseWatchdog() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return;
    int limit = kDefaultLimitSeconds;
    // Text that atoi turns into zero or less leaves the default in place.
    if (const char* text = getenv("ZELKO_CASE_LIMIT_S"); text && atoi(text) > 0) limit = atoi(text);
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    thread_ = std::thread([this, limit, name] {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate also covers a case that ended before this wait began.
        if (cv_.wait_for(lock, std::chrono::seconds(limit), [this] { return done_; })) return;
        std::fprintf(stderr,
                     "%s has not ended after %d s: it waits for something that does not come (a stack lock "
                     "a failed assertion left held, a peer that does not answer); ending the run\n",
                     name.c_str(), limit);
        std::fflush(stderr);
        std::abort();
    });
}

CaseWatchdog::~CaseWatchdog() {
    {
        std::lock_guard<std::mutex> lock(m_);
        done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace stacktest
