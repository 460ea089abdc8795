#include "platform/devprops/DeviceProperties.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(hasCapability("ExternalRemoteControl"));
    EXPECT_EQ(intAnswer("ScreenCount"), 1);
    // Wrong types and missing keys answer absent, never a crash.
    EXPECT_FALSE(boolAnswer(kProductVersion));
    EXPECT_FALSE(stringAnswer(kInternalBuild));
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
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_FALSE(stringAnswer(kProductVersion));
}

}  // namespace
