// The accessory control profile without a link: its stored settings and results, and what it
// makes of accessory reports handed to its callback table as the stack's message layer would
// (the tasks then run on the service's work queue).

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/accessory/hxlp/HXLPProfile.h"
#include "Server/accessory/hxlp/HXLPProfileInternal.h"
#include "Server/accessory/hxlp/hxlp.h"
#include "Server/core/CallbackMgr.h"
#include "Server/core/DaemonCore.h"
#include "Server/core/SessionManager.h"
#include "Server/le/LeObserver.h"
#include "Server/managers/DeviceAddress.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "Server/pairing/KeyStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/managers/tests/DeviceFixture.h"

// Frees of the heap, watched while a test asks: a block that goes back still holding the
// watched key's bytes is counted. Replaces the global allocation functions of this program
// (kept out of line: inlined, the compiler takes their free for a mismatch with new).
namespace {
std::atomic<bool> watchingFrees{false};
std::atomic<int> unwipedKeyFrees{0};
uint8_t watchedKey[16];

void checkFreed(void* p, size_t n) {
    if (p && watchingFrees.load() && ::memmem(p, n, watchedKey, sizeof watchedKey)) ++unwipedKeyFrees;
}
}  // namespace

[[gnu::noinline]] void* operator new(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    if (p) checkFreed(p, ::malloc_usable_size(p));
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t n) noexcept {
    checkFreed(p, n);
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}

namespace {

// What a published battery was last given; kept by component after the battery is gone.
struct BatteryState {
    int level = -1;
    bool charging = false;
    uint32_t part = 99;
    std::string group, partName, published;
    int publishes = 0;
    bool alive = true;
};

class RecordingBattery : public AccessoryBattery {
  public:
    explicit RecordingBattery(std::shared_ptr<BatteryState> s) : s_(std::move(s)) {}
    ~RecordingBattery() override { s_->alive = false; }
    void setCurrentCapacity(int level) override { s_->level = level; }
    void setCharging(bool charging) override { s_->charging = charging; }
    void setPartIdentifier(uint32_t part) override { s_->part = part; }
    void setGroupIdentifier(const std::string& g) override { s_->group = g; }
    void setPartName(const std::string& n) override { s_->partName = n; }
    void publish(const std::string& name) override {
        s_->published = name;
        ++s_->publishes;
    }

  private:
    std::shared_ptr<BatteryState> s_;
};

class HXLPProfileTest : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        profile = HXLPProfile::instance();
        batteries.clear();
        profile->setBatteryFactory([this](Device*) {
            auto s = std::make_shared<BatteryState>();
            batteries.push_back(s);
            return std::make_unique<RecordingBattery>(s);
        });
        accessory = device(0x42);
        accessory->setName("Peer Buds", PropertyTime::now());
    }
    void TearDown() override {
        // Every record goes, so the next test starts with none; the keys the security manager
        // and the observer keep in memory go too, since the next test's keychain is a new one.
        for (Device* d : connectedHere) {
            LeDeviceAddress le;
            std::copy(d->address().addr, d->address().addr + 6, le.bytes.begin());
            LeSecurityManager::instance()->removeIRKForAddress(le);
            LeObserver::instance()->removeDeviceEncryptionKey(le);
            profile->handleDisconnected(d->address(), 0x13);
        }
        connectedHere.clear();
        runQueue();
        {
            MutexGuard g(profile->connectionsMutex);
            EXPECT_TRUE(profile->connections().empty()) << "a record outlived its test";
            profile->connections().clear();
        }
        profile->setBatteryFactory({});
        // In-ear reports go on to the audio profiles on the telephony and media queues: those
        // tasks name the test's devices, which go with the fixture.
        telephonyQueue().sync([] {});
        mediaQueue().sync([] {});
        DeviceFixture::TearDown();
    }
    // Runs what the callbacks posted so far.
    static void runQueue() { HXLPService::instance()->getWorkQueue()->sync([] {}); }
    void connect(Device* d) {
        profile->handleConnected(d->address(), 672, 0);
        connectedHere.push_back(d);
    }
    const HXLP_CALLBACKS& table() { return *hxlp_internal::profileCallbacks(); }
    std::string text(Device* d) { return bdAddrToString(d->address()); }

    HXLPProfile* profile = nullptr;
    Device* accessory = nullptr;
    std::vector<Device*> connectedHere;
    std::vector<std::shared_ptr<BatteryState>> batteries;
};

// ---- settings --------------------------------------------------------------------------------

TEST_F(HXLPProfileTest, SettersStoreTheSettingAndAnswerTheirFixedResults) {
    for (bool withRecord : {false, true}) {
        SCOPED_TRACE(withRecord ? "connected" : "not connected");
        Device* d = device(withRecord ? 0x50 : 0x51);
        if (withRecord) connect(d);
        EXPECT_EQ(profile->setMicMode(d, 2), 312);
        EXPECT_EQ(d->getMicMode(), 2u);
        // The whole 32-bit value is kept: a device with one action per bud has two in it.
        EXPECT_EQ(profile->setDoubleTapAction(d, 0x0304), 1);
        EXPECT_EQ(d->getDoubleTapAction(), 0x0304u);
        EXPECT_EQ(profile->setDoubleTapActionEx(d, 2, 1), 1);
        EXPECT_EQ(d->getDoubleTapAction(), 0x0201u);
    }
    // Kept across a restart of the settings store.
    for (Device* d : connectedHere) profile->handleDisconnected(d->address(), 0x13);
    connectedHere.clear();
    restart();
    Device* again = device(0x51);
    EXPECT_EQ(again->getMicMode(), 2u);
    EXPECT_EQ(again->getDoubleTapAction(), 0x0201u);
}

TEST_F(HXLPProfileTest, InEarDetectionWithoutARecordIsStoredAndAnswers312) {
    EXPECT_EQ(profile->setInEarDetection(accessory, false), 312);
    EXPECT_FALSE(accessory->getInEarDetection());
    EXPECT_FALSE(profile->isInEarDetectionEnabled(accessory));
    EXPECT_EQ(profile->setInEarDetection(accessory, true), 312);
    EXPECT_TRUE(accessory->getInEarDetection());
}

TEST_F(HXLPProfileTest, DisablingInEarDetectionClearsTheStatesButAnUnknownSecondary) {
    struct Case {
        const char* what;
        uint8_t secondary;
        uint8_t expectSecondary;
    } cases[] = {{"secondary reported", 1, 0}, {"secondary unknown", 0xFF, 3}};
    uint8_t last = 0x60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device* d = device(last++);
        connect(d);
        profile->handleInEarState(d->address(), 1, c.secondary);
        // No link under this record: the control command's failure is the answer, not 312.
        const int r = profile->setInEarDetection(d, false);
        EXPECT_NE(r, 312);
        EXPECT_NE(r, 0);
        EXPECT_EQ(profile->getPrimaryInEarStatus(d), 0);
        EXPECT_EQ(profile->getSecondaryInEarStatus(d), c.expectSecondary);
        // Enabling changes no state.
        profile->setInEarDetection(d, true);
        EXPECT_EQ(profile->getPrimaryInEarStatus(d), 0);
        EXPECT_EQ(profile->getSecondaryInEarStatus(d), c.expectSecondary);
    }
}

TEST_F(HXLPProfileTest, ConnectionOwnership) {
    EXPECT_EQ(profile->setConnectionOwnership("not an address", true), 1);
    EXPECT_TRUE(log.contains("Received invalid device address"));
    // No accessory connected: stored, 1.
    EXPECT_EQ(profile->setConnectionOwnership(text(accessory), true), 1);
    EXPECT_TRUE(accessory->getConnectionOwnership());
    // A disconnection clears it.
    connect(accessory);
    profile->handleDisconnected(accessory->address(), 0x13);
    connectedHere.clear();
    EXPECT_FALSE(accessory->getConnectionOwnership());
}

TEST_F(HXLPProfileTest, FirmwareVersionQuery) {
    char b[7][64];
    auto query = [&](size_t versionSize) {
        std::memset(b, 'x', sizeof(b));
        return profile->getFirmwareVersion(accessory->address(), b[0], 64, b[1], 64, b[2], 64, b[3], 64, b[4], 64,
                                           b[5], versionSize, b[6], 64);
    };
    EXPECT_EQ(query(64), 7);
    connect(accessory);
    // A 9-byte version buffer is the first one filled: nothing is written.
    EXPECT_EQ(query(9), 5);
    for (auto& buffer : b) EXPECT_EQ(buffer[0], 'x');
    ASSERT_EQ(query(10), 0);
    EXPECT_STREQ(b[5], "0.0.0");
    EXPECT_EQ(std::string(b[0]), text(accessory));
    EXPECT_STREQ(b[1], "Ondrels Case");
    EXPECT_STREQ(b[2], "Zelko Inc");
    EXPECT_EQ(std::strlen(b[3]), 5u);
    EXPECT_STREQ(b[4], " ");
    EXPECT_STREQ(b[6], " ");
}

TEST_F(HXLPProfileTest, NameChangeOfAConnectedAccessoryUpdatesTheCachedName) {
    connect(accessory);
    accessory->setUserDefinedName("Kitchen Buds");
    profile->deviceChanged(accessory);
    std::string cached;
    ASSERT_TRUE(profile->withConnection(accessory, [&](HXLPConnection& r) { cached = r.cachedName; }));
    EXPECT_EQ(cached, accessory->getName());
    EXPECT_FALSE(log.contains("Unable to rename device"));
}

TEST_F(HXLPProfileTest, DoubleTapMigrationAfterAnUpdateToElevenRunsOnce) {
    root.writeFile("/etc/zelko/DeviceProperties.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductVersion</key><string>11.2</string></dict></plist>\n");
    DaemonCore::instance()->checkOSVersionChange();
    ASSERT_TRUE(DaemonCore::instance()->didOSVersionChange());
    struct Case {
        const char* what;
        bool separateActions;
        uint32_t before, after;
    } cases[] = {
        {"one action, feature 14", true, 2, 0x0202},
        {"never set", true, 0xFFFF, 0xFFFF},
        {"two actions already", true, 0x0103, 0x0103},
        {"without feature 14", false, 2, 2},
    };
    std::vector<Device*> paired;
    uint8_t last = 0xA0;
    for (const Case& c : cases) {
        Device* d = device(last++);
        d->setZelkoFeatures(c.separateActions ? 1u << 14 : 0);
        d->setDoubleTapAction(c.before);
        paired.push_back(d);
    }
    hxlp_internal::migrateDoubleTapSettings(paired);
    EXPECT_EQ(paired[0]->getDoubleTapAction(), 0x0202u);
    // A second start after the same update changes nothing more.
    paired[0]->setDoubleTapAction(3);
    hxlp_internal::migrateDoubleTapSettings(paired);
    EXPECT_EQ(paired[0]->getDoubleTapAction(), 3u);
    for (size_t i = 1; i < paired.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(paired[i]->getDoubleTapAction(), cases[i].after);
    }
    EXPECT_EQ(log.count("Migrating double tap settings"), 1u);
}

TEST_F(HXLPProfileTest, ServiceSupportFollowsTheCachedRecord) {
    const OI_DATAELEM l2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(0x1021)};
    const OI_DATAELEM descriptors[1] = {OI_ELEMENT_SEQ(l2cap, 2)};
    const OI_DATAELEM protocols = OI_ELEMENT_SEQ(descriptors, 1);
    Device* withList = device(0xB1);
    Device* withoutList = device(0xB2);
    withList->setSdpAttributes(hxlp_internal::hxlpServiceElement(), {{0x0004, protocols}});
    withoutList->setSdpAttributes(hxlp_internal::hxlpServiceElement(), {{0x0009, OI_ELEMENT_UINT16(0x0100)}});
    struct Case {
        const char* what;
        Device* d;
        int32_t level;
        bool record;
    } cases[] = {{"no SDP records", device(0xB0), 0, false},
                 {"record with a protocol list", withList, 4, true},
                 {"record without one", withoutList, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HXLPService::instance()->updateServiceSupport(c.d);
        EXPECT_EQ(c.d->getServiceSupport(HXLPService::kServiceMask), c.level);
        bool found = true;
        EXPECT_EQ(HXLPService::instance()->hasServiceRecord(c.d, found), c.record ? 1 : 0);
        EXPECT_EQ(found, c.record);
        // Supported here, but the profile serves it only while the companion link is up.
        EXPECT_FALSE(profile->supportsDevice(c.d));
    }
}

// ---- connection events -----------------------------------------------------------------------

TEST_F(HXLPProfileTest, ConnectionResultsMakeAndEndRecords) {
    table().connectionResult(&accessory->address(), 672, 3570);
    runQueue();
    EXPECT_EQ(profile->connectionCount(), 0u);

    table().connectionResult(&accessory->address(), 672, OI_OK);
    runQueue();
    connectedHere.push_back(accessory);
    ASSERT_EQ(profile->connectionCount(), 1u);
    EXPECT_EQ(profile->getPrimaryInEarStatus(accessory), 3);
    EXPECT_EQ(profile->getPrimaryBudSide(accessory), 3);
    EXPECT_EQ(profile->getRemoteStreamState(accessory), 3);

    const uint8_t reports[] = {4, 0, 80, 1, 0};
    table().batteryInfo(&accessory->address(), 1, reinterpret_cast<const HXLP_BATTERY_REPORT*>(reports));
    table().disconnection(&accessory->address(), 0x13);
    runQueue();
    connectedHere.clear();
    EXPECT_EQ(profile->connectionCount(), 0u);
    ASSERT_EQ(batteries.size(), 1u);
    EXPECT_FALSE(batteries[0]->alive);  // its batteries go with the record

    // A second disconnection finds no record.
    table().disconnection(&accessory->address(), 0x13);
    runQueue();
    EXPECT_TRUE(log.contains("No HXLP connection exists for the disconnect event"));
}

TEST_F(HXLPProfileTest, WithInEarDetectionOffARecordStartsInEar) {
    accessory->setInEarDetection(false);
    connect(accessory);
    EXPECT_EQ(profile->getPrimaryInEarStatus(accessory), 0);
    EXPECT_EQ(profile->getSecondaryInEarStatus(accessory), 0);
}

// ---- reports ---------------------------------------------------------------------------------

TEST_F(HXLPProfileTest, BatteryReportsPublishUpdateAndRemoveBatteries) {
    connect(accessory);
    const uint8_t first[] = {4, 0, 80, 1, 0, 8, 0, 50, 0, 0};
    table().batteryInfo(&accessory->address(), 2, reinterpret_cast<const HXLP_BATTERY_REPORT*>(first));
    runQueue();
    ASSERT_EQ(batteries.size(), 2u);
    const BatteryState& left = *batteries[0];
    const BatteryState& box = *batteries[1];
    EXPECT_EQ(left.level, 80);
    EXPECT_TRUE(left.charging);
    EXPECT_EQ(left.part, 0u);
    EXPECT_EQ(left.group, text(accessory));
    EXPECT_EQ(left.partName, "Peer Buds \xF0\x9F\x85\x9B");
    EXPECT_EQ(left.published, "Peer Buds");
    EXPECT_EQ(box.level, 50);
    EXPECT_FALSE(box.charging);  // status 0: fully charged
    EXPECT_EQ(box.part, 2u);
    EXPECT_EQ(box.partName, "");
    EXPECT_EQ(box.published, "Ondrel Case");

    // The left bud updates, then goes; the case stays.
    const uint8_t update[] = {4, 0, 75, 2, 0};
    table().batteryInfo(&accessory->address(), 1, reinterpret_cast<const HXLP_BATTERY_REPORT*>(update));
    runQueue();
    ASSERT_EQ(batteries.size(), 2u);
    EXPECT_EQ(left.level, 75);
    EXPECT_FALSE(left.charging);
    EXPECT_EQ(left.publishes, 2);
    const uint8_t gone[] = {4, 0, 0, 3, 0};
    table().batteryInfo(&accessory->address(), 1, reinterpret_cast<const HXLP_BATTERY_REPORT*>(gone));
    runQueue();
    EXPECT_FALSE(left.alive);
    EXPECT_TRUE(box.alive);
    size_t held = 0;
    profile->withConnection(accessory, [&](HXLPConnection& r) { held = r.batterySources.size(); });
    EXPECT_EQ(held, 1u);
}

TEST_F(HXLPProfileTest, BatteryComponents) {
    struct Case {
        uint8_t component;
        uint32_t part;
        std::string partName, published;
    } cases[] = {
        {1, 3, "", "Peer Buds"},
        {2, 1, "Peer Buds \xF0\x9F\x85\xA1", "Peer Buds"},
        {0x40, 4, "", "Peer Buds"},
    };
    connect(accessory);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.component));
        const uint8_t report[] = {c.component, 0, 10, 2, 0};
        table().batteryInfo(&accessory->address(), 1, reinterpret_cast<const HXLP_BATTERY_REPORT*>(report));
        runQueue();
        ASSERT_FALSE(batteries.empty());
        EXPECT_EQ(batteries.back()->part, c.part);
        EXPECT_EQ(batteries.back()->partName, c.partName);
        EXPECT_EQ(batteries.back()->published, c.published);
    }
    // Reports for an accessory without a record publish nothing.
    const size_t before = batteries.size();
    const uint8_t report[] = {4, 0, 10, 1, 0};
    table().batteryInfo(&device(0x77)->address(), 1, reinterpret_cast<const HXLP_BATTERY_REPORT*>(report));
    runQueue();
    EXPECT_EQ(batteries.size(), before);
}

TEST_F(HXLPProfileTest, InEarStatesAreNormalised) {
    struct Case {
        uint8_t primary, secondary;
        uint8_t storedPrimary, storedSecondary;
    } cases[] = {{10, 12, 0, 1}, {0xFF, 2, 3, 2}, {11, 0, 1, 0}, {2, 1, 2, 1}, {4, 13, 3, 3}};
    connect(accessory);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.primary) << "," << int(c.secondary));
        const OI_BYTE states[2] = {c.primary, c.secondary};
        table().inEarState(&accessory->address(), states);
        runQueue();
        EXPECT_EQ(profile->getPrimaryInEarStatus(accessory), c.storedPrimary);
        EXPECT_EQ(profile->getSecondaryInEarStatus(accessory), c.storedSecondary);
    }
}

TEST_F(HXLPProfileTest, InEarReportsAreIgnoredWhileDetectionIsOff) {
    connect(accessory);
    accessory->setInEarDetection(false);
    const OI_BYTE states[2] = {1, 1};
    table().inEarState(&accessory->address(), states);
    runQueue();
    EXPECT_EQ(profile->getPrimaryInEarStatus(accessory), 3);
    EXPECT_TRUE(log.contains("update ignored"));
}

TEST_F(HXLPProfileTest, RoleStates) {
    connect(accessory);
    const OI_BYTE bothIn[2] = {0, 0};
    table().inEarState(&accessory->address(), bothIn);
    struct Case {
        const char* what;
        OI_BYTE role[4];
        uint8_t side, secondary;
    } cases[] = {
        {"left, secondary connected", {1, 0, 1, 0}, 1, 0},
        {"a side out of range", {5, 0, 1, 0}, 3, 0},
        {"right, secondary gone", {2, 0, 0, 0}, 2, 3},
        {"the same again", {2, 0, 0, 0}, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table().roleState(&accessory->address(), c.role);
        runQueue();
        EXPECT_EQ(profile->getPrimaryBudSide(accessory), c.side);
        EXPECT_EQ(profile->getSecondaryInEarStatus(accessory), c.secondary);
    }
}

TEST_F(HXLPProfileTest, CompanionSeeingTheOtherBudAsPrimaryAsksThisOneToStepBack) {
    connect(accessory);
    const OI_BYTE role[4] = {2, 0, 0, 0};
    table().roleState(&accessory->address(), role);
    runQueue();
    // Only one bud here (secondary unknown), and the companion sees the left one as primary.
    EXPECT_NE(profile->handlePrimaryBudSideFromCompanion(accessory, 1), 0);  // no link: the send fails
    EXPECT_TRUE(log.contains("Requesting connected bud to go secondary"));
    uint8_t companionSide = 0;
    profile->withConnection(accessory, [&](HXLPConnection& r) { companionSide = r.companionBudSide; });
    EXPECT_EQ(companionSide, 1);
    // The same side, or an unknown one: nothing to ask.
    EXPECT_EQ(profile->handlePrimaryBudSideFromCompanion(accessory, 2), 0);
    EXPECT_EQ(profile->handlePrimaryBudSideFromCompanion(accessory, 3), 0);
    EXPECT_EQ(profile->handlePrimaryBudSideFromCompanion(device(0x79), 1), 0);
}

TEST_F(HXLPProfileTest, StreamState) {
    connect(accessory);
    table().streamState(&accessory->address(), &accessory->address(), 2);
    runQueue();
    EXPECT_EQ(profile->getRemoteStreamState(accessory), 2);
    table().streamState(&device(0x78)->address(), &accessory->address(), 1);
    runQueue();
    EXPECT_TRUE(log.contains("No connection exists to set remote stream state"));
    EXPECT_EQ(profile->getRemoteStreamState(accessory), 2);
}

// Key updates whose task runs, and one whose task is dropped (the service's queue has
// stopped): either way every block of the heap that held a copy of the key goes back wiped.
TEST_F(HXLPProfileTest, KeyCopiesAreWipedWhetherTheTaskRunsOrIsDropped) {
    const OI_BYTE key[16] = {0x5A, 0xC3, 0x17, 0xE8, 0x42, 0x9D, 0x6B, 0xF0,
                             0x21, 0x8E, 0x73, 0xB4, 0x0F, 0xD6, 0x39, 0xAC};
    std::memcpy(watchedKey, key, sizeof key);
    // A device without a record: the handler stores nothing, so the task's copies are the only ones.
    Device* d = device(0x61);
    const HXLP_KEY_ENTRY entries[2] = {{1, 16, key}, {4, 16, key}};
    for (bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "dropped" : "run");
        WorkQueue* queue = HXLPService::instance()->getWorkQueue();
        if (dropped) queue->stop();
        unwipedKeyFrees = 0;
        watchingFrees = true;
        table().keyUpdate(&d->address(), 2, entries, 0);
        if (!dropped) runQueue();
        watchingFrees = false;
        if (dropped) queue->start();
        EXPECT_EQ(unwipedKeyFrees.load(), 0);
    }
}

TEST_F(HXLPProfileTest, KeyUpdatesStoreOnlyWholeNonZeroKeys) {
    const WipedBytes zero(16, 0), irk(16, 0xA5), enc(16, 0x3C), shortKey(8, 0x11);
    struct Case {
        const char* what;
        std::vector<HXLPProfile::KeyEntry> entries;
        bool irkStored, encStored;
    } cases[] = {
        {"zero IRK, valid encryption key", {{1, zero}, {4, enc}}, false, true},
        {"valid IRK", {{1, irk}}, true, false},
        {"short IRK and encryption key", {{1, shortKey}, {4, shortKey}}, false, false},
        {"a short ratchet, then a key", {{256, {1, 2}}, {4, enc}}, false, true},
        {"unknown type", {{2, irk}}, false, false},
    };
    uint8_t last = 0x80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device* d = device(last++);
        connect(d);
        profile->handleKeyUpdate(d->address(), c.entries);
        uint8_t read[16] = {};
        EXPECT_EQ(KeyStore::instance()->readQuaspKeys(d, 2, read) == 0, c.irkStored);
        if (c.irkStored) {
            EXPECT_EQ(WipedBytes(read, read + 16), irk);
        }
        EXPECT_EQ(KeyStore::instance()->readQuaspKeys(d, 3, read) == 0, c.encStored);
        if (c.encStored) {
            EXPECT_EQ(WipedBytes(read, read + 16), enc);
        }
        LeDeviceAddress le;
        std::copy(d->address().addr, d->address().addr + 6, le.bytes.begin());
        uint8_t known[16] = {};
        EXPECT_EQ(LeSecurityManager::instance()->getIRKForAddress(&le, known), c.irkStored);
    }
    // Without a record nothing is stored.
    Device* stranger = device(0x9F);
    profile->handleKeyUpdate(stranger->address(), {{4, enc}});
    uint8_t read[16] = {};
    EXPECT_NE(KeyStore::instance()->readQuaspKeys(stranger, 3, read), 0);
}

// Whole messages as the accessory sends them, through the stack's parser into the profile.
TEST_F(HXLPProfileTest, AccessoryMessagesReachTheRecord) {
    ASSERT_EQ(OI_MEMMGR_Init(nullptr), OI_OK);
    connect(accessory);
    auto receive = [&](std::vector<uint8_t> m) {
        OI_StackLock();
        HXLP_ParseMessage(&accessory->address(), m.data(), static_cast<OI_UINT16>(m.size()), &table());
        OI_StackUnlock();
        runQueue();
    };
    receive({0x04, 0x00, 0x02, 0x04, 0x00, 80, 0x01, 0x00, 0x08, 0x00, 50, 0x00, 0x00});
    ASSERT_EQ(batteries.size(), 2u);
    EXPECT_EQ(batteries[0]->level, 80);
    EXPECT_EQ(batteries[1]->published, "Ondrel Case");
    // Of two reports only one is whole: no battery at 0 % for the one cut short.
    receive({0x04, 0x00, 0x02, 0x02, 0x00, 40, 0x01, 0x00, 0x01, 0x00});
    ASSERT_EQ(batteries.size(), 3u);
    EXPECT_EQ(batteries[2]->level, 40);
    EXPECT_EQ(batteries[2]->part, 1u);
    receive({0x06, 0x00, 10, 12});
    EXPECT_EQ(profile->getPrimaryInEarStatus(accessory), 0);
    EXPECT_EQ(profile->getSecondaryInEarStatus(accessory), 1);
    receive({0x08, 0x00, 0x01, 0x00, 0x01, 0x00});
    EXPECT_EQ(profile->getPrimaryBudSide(accessory), 1);
    // An encryption key in opcode 50: stored.
    std::vector<uint8_t> keys = {0x32, 0x00, 0x01, 0x04, 0x00, 0x10, 0x00};
    keys.insert(keys.end(), 16, 0x5A);
    receive(keys);
    uint8_t read[16] = {};
    ASSERT_EQ(KeyStore::instance()->readQuaspKeys(accessory, 3, read), 0);
    EXPECT_EQ(read[0], 0x5A);
    // An empty IRK entry before the next key: skipped, and the key after it still stored.
    keys = {0x32, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x10, 0x00};
    keys.insert(keys.end(), 16, 0x6B);
    receive(keys);
    EXPECT_TRUE(log.contains("Key of type 1 from " + bdAddrToString(accessory->address()) +
                             " has length 0: skipped"));
    ASSERT_EQ(KeyStore::instance()->readQuaspKeys(accessory, 3, read), 0);
    EXPECT_EQ(read[0], 0x6B);
    OI_MEMMGR_Terminate();
}

// ---- test-data clients -----------------------------------------------------------------------

TEST_F(HXLPProfileTest, TestDataRegistry) {
    HXLPDebugUtils utils;
    EXPECT_EQ(utils.addCallback(7, 0x00F0, 0x1000, 1), 0);
    EXPECT_EQ(utils.addCallback(7, 0xFFFF, 0x1000, 2), 0);  // same handle and callback: unchanged
    EXPECT_EQ(utils.addCallback(7, 0x000F, 0x2000, 3), 0);
    ASSERT_EQ(utils.entries().size(), 2u);
    EXPECT_EQ(utils.entries()[0].typeMask, 0x00F0);
    EXPECT_EQ(utils.removeCallback(7, 0x1000), 0);
    EXPECT_EQ(utils.entries().size(), 1u);
    EXPECT_EQ(utils.removeCallback(7, 0x1000), 0);
    EXPECT_EQ(utils.entries().size(), 1u);
    // A handle that no session holds is dropped at the next message.
    utils.dispatch(accessory, 3, nullptr, 0);
    EXPECT_TRUE(utils.entries().empty());
    EXPECT_TRUE(log.contains("Invalid BTAccessoryManager handle - removing associated callbacks"));
}

std::mutex g_deliveredLock;
std::vector<std::string> g_delivered;
void testDataReceived(BTAccessoryManager, BTDevice device, uint32_t type, const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> l(g_deliveredLock);
    g_delivered.push_back(std::to_string(type) + " " + std::string(reinterpret_cast<const char*>(data), size) +
                          (DeviceManager::instance()->deviceFromHandle(device) ? "" : " (no device)"));
}

// An in-process client session: its callback is called directly.
TEST_F(HXLPProfileTest, CustomMessagesReachTheClientsWhoseMaskCoversThem) {
    SessionManager* sessions = SessionManager::instance();
    uint32_t session = 0;
    ASSERT_EQ(sessions->attach("hxlp-test-data", &session), 0);
    const uint32_t handle = sessions->allocateExternalHandle(session);
    ASSERT_NE(handle, 0u);
    g_delivered.clear();
    const BTCallback cb = reinterpret_cast<BTCallback>(&testDataReceived);
    profile->debugUtils().addCallback(handle, 0x0003, cb, 0);
    connect(accessory);
    for (uint16_t type : {1, 4, 3}) {
        const std::string text = "type" + std::to_string(type);
        table().customMessage(&accessory->address(), type, static_cast<OI_UINT16>(text.size()),
                              reinterpret_cast<const OI_BYTE*>(text.data()));
    }
    runQueue();
    CallbackMgr::instance()->queue().sync([] {});
    {
        std::lock_guard<std::mutex> l(g_deliveredLock);
        EXPECT_EQ(g_delivered, (std::vector<std::string>{"1 type1", "3 type3"}));
    }
    profile->debugUtils().removeCallback(handle, cb);
    sessions->releaseExternalHandle(handle);
    sessions->detach(session);
}

TEST_F(HXLPProfileTest, StatedumpShowsEachAccessorysSettings) {
    Device* split = device(0xC1);
    split->setZelkoFeatures(1u << 14);
    split->setDoubleTapAction(0x0201);
    split->setMicMode(2);
    connect(split);
    accessory->setDoubleTapAction(0x0203);  // one action: bits 0-7 only
    accessory->setInEarDetection(false);
    connect(accessory);
    profile->statedump();
    EXPECT_TRUE(log.contains("statedump:  Device Mic Mode is fixed_left"));
    EXPECT_TRUE(log.contains("statedump:  Device double tap mode  for left bud is media and for right bud is  kalu "));
    EXPECT_TRUE(log.contains("statedump:  Device DoubleTap mode is next track"));
    EXPECT_TRUE(log.contains("statedump:  Device In Ear detection is Disabled"));
}

}  // namespace
