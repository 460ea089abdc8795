// A case that hangs ends its program with a message naming it, within the case limit, instead of
// stalling the rest of the run: here a case that waits for the stack lock it holds itself, as a
// TearDown did after an assertion returned with the lock held.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "stack/runtime/stackwrapper.h"
#include "testing/stack/hci_fixture.h"

namespace {

class HungCase : public hcitest::HciFixture {};

TEST_F(HungCase, WaitsForTheStackLockItHolds) {
    if (!getenv("ZELKO_HUNG_CASE")) GTEST_SKIP() << "runs only as the child of the watchdog's test";
    OI_StackLock();
    std::thread([] { OI_StackLock(); }).join();
}

TEST(CaseWatchdog, EndsAHungCaseWithAMessageNamingIt) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string command = std::string("ZELKO_HUNG_CASE=1 ZELKO_CASE_LIMIT_S=1 '") + self +
                                "' --gtest_filter=HungCase.WaitsForTheStackLockItHolds 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, child)) > 0;) output.append(buffer, n);
    const int status = pclose(child);
    // The abort itself, or the shell's report of it (128 + SIGABRT) when it did not exec.
    const bool aborted = (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGABRT);
    EXPECT_TRUE(aborted) << status << "\n" << output;
    EXPECT_NE(output.find("HungCase.WaitsForTheStackLockItHolds has not ended after 1 s"), std::string::npos)
        << output;
}

}  // namespace
