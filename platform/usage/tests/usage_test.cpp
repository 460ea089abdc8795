/*
 * Checks the counters through their public functions and by reading the file itself, each test
 * with its own scratch root. One test forks to show that two processes adding at once lose no
 * count; the other starts from a file that is no property list.
 */
#include "platform/usage/UsageCounters.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/plist/PropertyList.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::usage;

TEST(UsageCounters, CountsPersistAndAddUpAcrossProcesses) {
    zelko::testing::ScratchRoot root;
    EXPECT_EQ(scalarCounterValue("InstallCount.com.example.a"), 0);
    addValueToScalarCounter("InstallCount.com.example.a", 1);
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < 20; ++i) addValueToScalarCounter("InstallCount.com.example.a", 1);
        // _exit ends the child here, without running destructors or the remaining tests a second
        // time.
        _exit(0);
    }
    for (int i = 0; i < 20; ++i) addValueToScalarCounter("InstallCount.com.example.a", 1);
    int status = 0;
    waitpid(child, &status, 0);
    // 1 from the first call, 20 from the child and 20 from the parent make 41; the wait above
    // makes sure the child has finished adding.
    EXPECT_EQ(scalarCounterValue("InstallCount.com.example.a"), 41);
    platform::plist::Format format{};
    auto onDisk = platform::plist::readFile(countersPath(), nullptr, &format);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(format, platform::plist::Format::XML);
    EXPECT_EQ(*onDisk->get("InstallCount.com.example.a"), platform::Value(41));
}

TEST(UsageCounters, ADamagedFileStartsAgain) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/var/db/usage/counters.plist", "garbage");
    addValueToScalarCounter("x", 2);
    EXPECT_EQ(scalarCounterValue("x"), 2);
}

}  // namespace
