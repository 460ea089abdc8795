// Accessory batteries as the system's power-source registry holds them, read back by another
// property-list reader (Python's plistlib) from the records the daemon writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "Server/accessory/AccessoryPowerSource.h"
#include "Server/managers/Device.h"
#include "platform/sysstate/SystemState.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

namespace ss = platform::sysstate;

// Python's view of every published record: one line per record, "key=value" sorted.
std::string pythonView(const std::string& directory) {
    const std::string command =
        "python3 -c 'import plistlib,glob,sys\n"
        "for f in sorted(glob.glob(sys.argv[1] + \"/*.plist\")):\n"
        "    d = plistlib.load(open(f, \"rb\"))\n"
        "    print(\";\".join(k + \"=\" + repr(d[k]) for k in sorted(d)))' " +
        directory;
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

BD_ADDR address() {
    BD_ADDR a{};
    const uint8_t bytes[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; ++i) a.addr[i] = bytes[i];
    return a;
}

class AccessoryPowerSourceTest : public ::testing::Test {
  protected:
    std::string directory() { return root(ss::kPowerSourceRegistryDirectory); }
    zelko::testing::ScratchRoot root;
    Device device{address()};
};

// Two components of a pair of headphones: the left bud charging and the case, whose category
// is the case's whatever the device type says.
TEST_F(AccessoryPowerSourceTest, BudAndCaseArePublishedWithTheirDetails) {
    device.setDeviceType(20, PropertyTime::now());
    device.setDeviceId(1, 0x004C, 0x2002, 0x0100);
    auto left = std::make_unique<AccessoryPowerSource>(&device);
    auto box = std::make_unique<AccessoryPowerSource>(&device);
    int capacity = -1;
    EXPECT_FALSE(left->getCurrentCapacity(capacity));
    left->setPartIdentifier(AccessoryPowerSource::kPartLeft);
    left->setGroupIdentifier("02:00:5E:10:20:30");
    left->setPartName("Left");
    left->setCurrentCapacity(80);
    left->setCharging(1);
    box->setPartIdentifier(AccessoryPowerSource::kPartCase);
    box->setCurrentCapacity(50);
    box->setCharging(0);
    ASSERT_TRUE(left->getCurrentCapacity(capacity));
    EXPECT_EQ(capacity, 80);
    EXPECT_TRUE(ss::listPowerSources().empty()) << "nothing reaches the system before a publish";

    left->publish("Peer Buds");
    box->publish("Peer Buds");
    EXPECT_EQ(pythonView(directory()),
              "Accessory Category='Headphone';Accessory Identifier='02:00:5E:10:20:30';Current Capacity=80;"
              "Group Identifier='02:00:5E:10:20:30';Is Charging=True;Max Capacity=100;Name='Peer Buds';"
              "Part Identifier='Left';Part Name='Left';Power Source State='AC Power';Product ID=8194;"
              "Transport Type='Bluetooth';Type='Accessory Source';Vendor ID=76;Vendor ID Source=1\n"
              "Accessory Category='Audio Battery Case';Accessory Identifier='02:00:5E:10:20:30';"
              "Current Capacity=50;Is Charging=False;Max Capacity=100;Name='Peer Buds';Part Identifier='Case';"
              "Power Source State='Battery Power';Product ID=8194;Transport Type='Bluetooth';"
              "Type='Accessory Source';Vendor ID=76;Vendor ID Source=1\n");

    // An update reaches the same record; release takes it away.
    left->setCurrentCapacity(75);
    left->setCharging(0);
    left->publish("Peer Buds");
    auto listed = ss::listPowerSources();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].details.getInt("Current Capacity"), 75);
    EXPECT_EQ(listed[0].details.getBool("Is Charging"), false);
    box.reset();
    EXPECT_EQ(ss::listPowerSources().size(), 1u);
    left.reset();
    EXPECT_TRUE(ss::listPowerSources().empty());
}

// Keys that depend on what is known of the device: no name, no Device ID, an unknown type.
TEST_F(AccessoryPowerSourceTest, KeysOfUnknownsAreLeftOut) {
    struct Case {
        uint32_t part;
        const char* partText;
        uint32_t type;
        const char* category;  // null: no category key
    };
    const Case cases[] = {
        {AccessoryPowerSource::kPartRight, "Right", 19, "Speaker"},
        {AccessoryPowerSource::kPartSingle, "Single", 0, nullptr},
        {AccessoryPowerSource::kPartOther, "Other", 20, "Headphone"},
        {9, "Left", 0, nullptr},
    };
    for (const Case& c : cases) {
        device.setDeviceType(c.type, PropertyTime::now());
        AccessoryPowerSource source(&device);
        source.setPartIdentifier(c.part);
        source.publish("");
        auto listed = ss::listPowerSources();
        ASSERT_EQ(listed.size(), 1u);
        const platform::Value& d = listed[0].details;
        EXPECT_FALSE(d.contains("Name")) << c.partText;
        EXPECT_FALSE(d.contains("Vendor ID") || d.contains("Product ID") || d.contains("Vendor ID Source"));
        EXPECT_EQ(*d.getString("Part Identifier"), c.partText);
        if (c.category)
            EXPECT_EQ(*d.getString("Accessory Category"), c.category);
        else
            EXPECT_FALSE(d.contains("Accessory Category")) << c.partText;
        EXPECT_EQ(*d.getString("Power Source State"), "Battery Power");
    }
}

}  // namespace
