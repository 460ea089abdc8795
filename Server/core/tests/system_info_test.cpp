/*
 * Checks what SystemInfo and the device ID functions answer for given device properties and debug
 * overrides. A test writes the property file, and where needed a debug setting, and then queries
 * an object that may have existed before the change. The helpers also refresh state kept outside
 * the fixture, so a test that bypasses them has to do so itself.
 */
#include <gtest/gtest.h>

#include "Server/core/SystemInfo.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using platform::Value;
using tethrad_test::LogCapture;

// Device facts answer from the device-property file and the debug domain of the scratch root.
class SystemInfoTest : public ::testing::Test {
  protected:
    // Replaces the whole file, so entries of an earlier call are gone. The reset keeps a model
    // code worked out from the old file from being used with the new one.
    void properties(const std::string& entries) {
        root.writeFile("/etc/zelko/DeviceProperties.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                           "</dict></plist>\n");
        resetDeviceModelCode();
    }
    // Stores the section with this single key and then reloads, because DebugSettings is one
    // shared object that would otherwise go on with its earlier values.
    void debug(const std::string& section, const std::string& key, Value v) {
        ASSERT_TRUE(platform::prefs::setValue(section, Value::dictionary({{key, v}}),
                                              platform::prefs::Domain(DebugSettings::kDomain)));
        DebugSettings::instance()->reload();
    }
    struct Info : SystemInfo {};
    zelko::testing::ScratchRoot root;
};

TEST_F(SystemInfoTest, ServiceSetsByDeviceClassAndOverrides) {
    properties("<key>DeviceClassNumber</key><integer>1</integer>");
    // No override is set yet, but the shared settings may still hold those of an earlier test's
    // scratch root.
    DebugSettings::instance()->reload();
    Info info;
    EXPECT_EQ(info.isServiceSupported(0x20), 1);
    EXPECT_EQ(info.isServiceSupported(0x4), 0);
    EXPECT_EQ(info.getClassOfDevice(), 12);
    // The same Info object answers differently after each override, so settings count at the time
    // of the call. The text "YES" works like a boolean true.
    debug("ServiceSettings", "hid", Value(false));
    EXPECT_EQ(info.isServiceSupported(0x20), 0);
    debug("ServiceSettings", "hid", Value("YES"));
    EXPECT_EQ(info.isServiceSupported(0x20), 1);
    debug("Device", "ClassOfDevice", Value(int64_t(38)));
    EXPECT_EQ(info.getClassOfDevice(), 38);
}

TEST_F(SystemInfoTest, ClassSixHandsFreeAndUnknownClass) {
    LogCapture log(root);
    properties("<key>DeviceClassNumber</key><integer>6</integer>");
    DebugSettings::instance()->reload();
    Info six;
    EXPECT_EQ(six.defaultServiceMask(), 0x82018u);
    // The override adds bit 0x1 to the class 6 set: 0x82018 becomes 0x82019.
    debug("StackSettings", "HFServiceEnable", Value(true));
    EXPECT_EQ(six.defaultServiceMask(), 0x82019u);
    EXPECT_TRUE(log.contains("Enabling HF Service using override, serviceMask is now 0x82019"));
    properties("<key>DeviceClassNumber</key><integer>3</integer><key>cellular-data</key><true/>");
    EXPECT_EQ(Info().defaultServiceMask(), 0xF3BB9u);
    // The override is still stored here, yet the default set of an unknown class is expected with
    // bit 0x1 clear.
    properties("<key>DeviceClassNumber</key><integer>5</integer>");
    Info five;
    EXPECT_EQ(five.defaultServiceMask(), 0xC0AB8u);
    EXPECT_EQ(five.getClassOfDevice(), 0);
    five.isServiceSupported(0x10);
    // Three calls were made on this object and two lines are expected: the message is not limited
    // to once, and not every call writes it.
    EXPECT_EQ(log.count("Unknown device class 5.  Using default service set"), 2u);
}

TEST_F(SystemInfoTest, ModelCodeCapabilities) {
    // Codes 67 and 55 lie outside 46 to 54, and 49 lies inside. In the last row B comes first in
    // the file but A's code 49 wins, so the order of the queries counts and not that of the file.
    struct Case {
        const char* property;
        unsigned code;
        bool outside46To54;
        int supportLevel;
        bool capability13;
    } cases[] = {
        {"", 67, true, 2, false},
        {"<key>BluetoothModelA</key><true/>", 49, false, 1, false},
        {"<key>BluetoothModelG</key><true/>", 55, true, 1, true},
        // The first query that answers true decides.
        {"<key>BluetoothModelB</key><true/><key>BluetoothModelA</key><true/>", 49, false, 1, false},
    };
    for (const auto& c : cases) {
        properties(c.property);
        Info info;
        EXPECT_EQ(getDeviceModelCode(), c.code) << c.property;
        EXPECT_EQ(info.modelCodeOutside46To54(), c.outside46To54) << c.property;
        EXPECT_EQ(info.modelCodeOutside46To54Again(), c.outside46To54) << c.property;
        EXPECT_EQ(info.modelSupportLevel(), c.supportLevel) << c.property;
        EXPECT_EQ(info.modelCapability13(), c.capability13) << c.property;
        EXPECT_TRUE(info.supportsScalablePipes());
        EXPECT_FALSE(info.platformFlag19());
        EXPECT_EQ(info.platformValue23(), 60);
    }
}

TEST_F(SystemInfoTest, DeviceIdValues) {
    // The version is packed as major << 8 | minor << 4 | patch, so "4.2" becomes 0x420. The last
    // row gives 0xA32: the low digit comes from ProductVersionExtra, not from the ".1" of the
    // version text.
    struct Case {
        const char* entries;
        uint16_t version;
    } cases[] = {
        {"", 0x120},
        {"<key>ProductVersion</key><string>4.2</string>", 0x420},
        {"<key>ProductVersion</key><string>10.3.1</string><key>ProductVersionExtra</key><string>2</string>",
         (10 << 8) | (3 << 4) | 2},
    };
    for (const auto& c : cases) {
        properties(c.entries);
        EXPECT_EQ(getOSVersionForDeviceId(), c.version) << c.entries;
    }
    EXPECT_TRUE(getDeviceIdPrimaryRecord());
    EXPECT_EQ(getDeviceIdVendorId(), 76);
    properties("");
    // No fixed product ID is expected, only that two calls agree.
    EXPECT_EQ(getDeviceIdProductId(), getDeviceIdProductId());
}

TEST_F(SystemInfoTest, NamesAndDate) {
    properties("<key>DeviceName</key><string>Wrist</string>");
    Info info;
    std::string s;
    EXPECT_EQ(info.getDeviceName(s), 0);
    EXPECT_EQ(s, "Wrist");
    properties("");
    // Without a DeviceName entry the call reports 1 instead of making up a name.
    EXPECT_EQ(info.getDeviceName(s), 1);
    EXPECT_EQ(info.getMachineName(s), 0);
    EXPECT_FALSE(s.empty());
    ASSERT_EQ(info.getDateString(s, true), 0);
    // Eight characters of date, a comma and a blank, and eight of time make 18. The ASSERT also
    // protects the indexing below from a shorter string.
    ASSERT_EQ(s.size(), 18u) << s;  // yy/MM/dd, HH:mm:ss
    EXPECT_EQ(s[2], '/');
    EXPECT_EQ(s[8], ',');
}

}  // namespace
