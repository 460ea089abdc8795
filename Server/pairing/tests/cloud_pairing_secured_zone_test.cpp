/*
 * Checks how CloudPairing chooses between the old and the new cloud container and how the chosen
 * status is stored. The first test asks for the decision directly from lists of devices. The next
 * two go through updateDuzazStatus on a Zone, whose hooks record scheduled steps, container
 * switches and written statuses instead of acting on them, so no timer runs and the test itself
 * runs the steps. The last one stores the preference in a scratch root and reads it back with
 * Python.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "Server/pairing/CloudPairing.h"
#include "Server/pairing/CloudPairingManager.h"
#include "platform/prefs/Preferences.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

RelvoDeviceRef device(const char* product, const char* version, bool trusted = true) {
    auto d = std::make_shared<RelvoDevice>();
    d->uniqueId = std::string(product) + version;
    d->productName = product;
    d->productVersion = version;
    d->trusted = trusted;
    return d;
}

// One trusted device that is too old holds back the whole account. The rows pin the limits from
// both sides: a phone passes at 11.2.0 but not at 11.1 or a bare 11, a desktop at 10.13.2 but not
// at 10.13.1. An empty version counts as old, and a trusted TV blocks even at 17.0.
TEST(CloudPairingSecuredZone, OlderSystemsOfTheAccountKeepTheOldContainer) {
    CloudPairing pairing(CloudPairing::Options{});
    struct Case {
        const char* name;
        std::vector<RelvoDeviceRef> devices;
        bool upgrade;
    };
    const Case cases[] = {
        {"no devices", {}, true},
        {"a TV", {device(CloudPairing::kTvProductName, "17.0")}, false},
        {"an untrusted TV", {device(CloudPairing::kTvProductName, "17.0", false)}, true},
        {"phone 11.1", {device(CloudPairing::kPhoneProductName, "11.1")}, false},
        {"phone 11.2.0", {device(CloudPairing::kPhoneProductName, "11.2.0")}, true},
        {"phone 11", {device(CloudPairing::kPhoneProductName, "11")}, false},
        {"desktop 10.13.1", {device(CloudPairing::kDesktopProductName, "10.13.1")}, false},
        {"desktop 10.13.2", {device(CloudPairing::kDesktopProductName, "10.13.2")}, true},
        {"desktop 11.0", {device(CloudPairing::kDesktopProductName, "11.0")}, true},
        {"desktop without a version", {device(CloudPairing::kDesktopProductName, "")}, false},
        {"names compare exactly", {device("korvel", "1.0")}, true},
        {"one old device among new ones",
         {device(CloudPairing::kPhoneProductName, "12.0"), device(CloudPairing::kDesktopProductName, "10.12")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(pairing.checkDuzazZoneUpgrade(c.devices), c.upgrade) << c.name;
}

// The decision with its scheduled switches held by the test.
struct Zone {
    // The hooks capture this, so a Zone has to stay at the address where it was built.
    Zone() {
        CloudPairing::Options o;
        o.schedule = [this](uint64_t ms, std::function<void()> step) { scheduled.push_back({ms, std::move(step)}); };
        // Post-increment: the first draw is the value the test left in step.
        o.randomStep = [this] { return step++; };
        o.switchContainer = [this](bool useNew) { switches.push_back(useNew); };
        o.writeDuzazStatus = [this](bool s) { written.push_back(s); };
        pairing = std::make_unique<CloudPairing>(std::move(o));
    }
    std::vector<std::pair<uint64_t, std::function<void()>>> scheduled;
    std::vector<bool> switches, written;
    uint32_t step = 0;
    // Declared last so that it is destroyed first, while the vectors its hooks write to still
    // exist.
    std::unique_ptr<CloudPairing> pairing;
};

TEST(CloudPairingSecuredZone, StatusChangesAfterARandomDelayAndOnlyTheLatestSwitchRuns) {
    Zone z;
    // Not eligible without keys to push: status 0 stays.
    z.pairing->updateDuzazStatus({});
    EXPECT_TRUE(z.scheduled.empty());
    z.pairing->setNeedsNimbraPush(true);
    z.pairing->updateDuzazStatus({});
    ASSERT_EQ(z.scheduled.size(), 1u);
    // Status and stored value change at once; only the container switch waits for the scheduled
    // step.
    EXPECT_TRUE(z.pairing->duzazStatus());
    EXPECT_EQ(z.written, std::vector<bool>{true});
    // Still eligible: no change.
    z.pairing->updateDuzazStatus({});
    EXPECT_EQ(z.scheduled.size(), 1u);
    // An old phone appears before the upgrade ran: the downgrade is the latest decision.
    z.pairing->updateDuzazStatus({device(CloudPairing::kPhoneProductName, "10.3")});
    ASSERT_EQ(z.scheduled.size(), 2u);
    EXPECT_FALSE(z.pairing->duzazStatus());
    EXPECT_EQ(z.written, (std::vector<bool>{true, false}));
    // Both steps run, oldest first. The first is outdated by now and must do nothing, or switches
    // would hold true before false.
    for (auto& [ms, step] : z.scheduled) step();
    EXPECT_EQ(z.switches, std::vector<bool>{false});
}

TEST(CloudPairingSecuredZone, TheDelayIsTenSecondStepsFrom100To400) {
    // The remainder by 31 wraps the draw: 30 and 61 give 400 s, 31 is back at 100 s, and
    // 0xFFFFFFFF leaves 3, so 130 s.
    for (uint32_t draw : {0u, 1u, 30u, 31u, 61u, 0xFFFFFFFFu}) {
        Zone z;
        z.step = draw;
        z.pairing->setNeedsNimbraPush(true);
        z.pairing->updateDuzazStatus({});
        ASSERT_EQ(z.scheduled.size(), 1u);
        const uint64_t ms = z.scheduled[0].first;
        EXPECT_EQ(ms, (100 + 10 * (draw % 31)) * 1000ull) << draw;
        EXPECT_GE(ms, 100000u);
        EXPECT_LE(ms, 400000u);
    }
}

TEST(CloudPairingSecuredZone, TheStatusPreferenceReadsBackWithPlistlib) {
    zelko::testing::ScratchRoot root;
    // The second pass must replace the value the first one stored.
    for (bool status : {true, false}) {
        CloudPairingManager::storeDuzazStatus(status);
        const std::string path =
            platform::prefs::filePath(platform::prefs::Domain(CloudPairingManager::kCloudPreferenceDomain));
        const std::string cmd = "python3 -c \"import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['BluetoothDuzazStatus'])\" '" + path + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        char line[64] = {};
        ASSERT_TRUE(std::fgets(line, sizeof line, p));
        ::pclose(p);
        // Python prints True or False only for a plist boolean; a stored integer would read 1 or 0
        // and fail here.
        EXPECT_EQ(std::string(line), status ? "True\n" : "False\n");
    }
}

}  // namespace
