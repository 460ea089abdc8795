/*
 * Exercises the typed lookups against a property list written under a scratch root, from a missing
 * file to one that is replaced, malformed or updated through setAnswer. Each test creates its
 * ScratchRoot first and then writes the file, so lookups before that write find nothing. The last
 * test also follows a change from setAnswer to a callback counted on a serial queue.
 */
#include "platform/devprops/DeviceProperties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/scratch/ScratchRoot.h"

namespace {

using namespace platform::devprops;

const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>ProductVersion</key><string>4.2</string>
  <key>DeviceClass</key><string>Watch</string>
  <key>InternalBuild</key><true/>
  <key>ExternalRemoteControl</key><false/>
  <key>ScreenCount</key><integer>1</integer>
</dict></plist>)";

TEST(DeviceProperties, TypedAnswersAndAbsentKeys) {
    zelko::testing::ScratchRoot root;
    EXPECT_FALSE(stringAnswer(kProductVersion));  // no file at all
    root.writeFile("/etc/zelko/DeviceProperties.plist", kPlist);
    EXPECT_EQ(stringAnswer(kProductVersion), "4.2");
    EXPECT_EQ(stringAnswer(kDeviceClass), "Watch");
    EXPECT_EQ(boolAnswer(kInternalBuild), true);
    EXPECT_TRUE(hasCapability(kInternalBuild));
    // The key is present but false, and this must read the same as having no such capability.
    EXPECT_FALSE(hasCapability("ExternalRemoteControl"));
    EXPECT_EQ(intAnswer("ScreenCount"), 1);
    // Wrong types and missing keys answer absent, never a crash.
    EXPECT_FALSE(boolAnswer(kProductVersion));
    EXPECT_FALSE(stringAnswer(kInternalBuild));
    // The integer 1 is not taken as true; a capability needs a real boolean.
    EXPECT_FALSE(hasCapability("ScreenCount"));
    EXPECT_FALSE(copyAnswer(kDeviceName));
    EXPECT_FALSE(stringAnswer(kProductType));
}

TEST(DeviceProperties, FileChangesAreSeenAndBadFilesAnswerNothing) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/etc/zelko/DeviceProperties.plist", kPlist);
    EXPECT_EQ(stringAnswer(kProductVersion), "4.2");
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key>"
                   "<string>5.0.1</string></dict></plist>");
    EXPECT_EQ(stringAnswer(kProductVersion), "5.0.1");
    root.writeFile("/etc/zelko/DeviceProperties.plist", "garbage that is long enough to differ in size");
    EXPECT_FALSE(stringAnswer(kProductVersion));
    // This one is well-formed XML, but its root is an array, so there is no key to look up.
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_FALSE(stringAnswer(kProductVersion));
}

TEST(DeviceProperties, SettingAnAnswerKeepsTheOthersAndTellsRegisteredProcesses) {
    zelko::testing::ScratchRoot root;
    root.writeFile("/etc/zelko/DeviceProperties.plist", kPlist);
    auto queue = platform::queue::Queue::createSerial("devprops-test");
    std::atomic<int> changes{0};
    int token = registerForChanges(kUserAssignedDeviceName, queue, [&] { ++changes; });
    ASSERT_GE(token, 0);

    ASSERT_TRUE(setAnswer(kUserAssignedDeviceName, "Kitchen"));
    EXPECT_EQ(stringAnswer(kUserAssignedDeviceName), "Kitchen");
    EXPECT_EQ(stringAnswer(kProductVersion), "4.2");
    // The callback arrives asynchronously, so the test polls, and the deadline turns a lost
    // notification into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(changes.load(), 1);

    ASSERT_TRUE(setAnswer(kUserAssignedDeviceName, platform::Value()));  // null removes
    EXPECT_FALSE(copyAnswer(kUserAssignedDeviceName));
    cancelRegistration(token);
    // An empty sync on the serial queue returns after the blocks queued before it, so none of
    // those touches the local counter after it is destroyed.
    queue->sync([] {});
}

}  // namespace
