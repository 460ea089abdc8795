#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Server/managers/DeviceAddress.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/tests/DeviceFixture.h"
#include "platform/notify/Notify.h"
#include "platform/sysstate/SystemState.h"

namespace {

class DeviceManagerTest : public DeviceFixture {};

constexpr uint32_t cod(uint32_t major, uint32_t minor) {
    return major << 8 | minor << 2;
}

// The major and minor device classes of the Assigned Numbers (Baseband), and the type each
// gives.
TEST_F(DeviceManagerTest, ClassOfDeviceTable) {
    struct Case {
        const char* what;
        uint32_t cod;
        uint32_t type;
    } cases[] = {
        {"misc", cod(0, 0), 0},
        {"computer, uncategorized", cod(1, 0), 1},
        {"desktop workstation", cod(1, 1), 7},
        {"server-class computer", cod(1, 2), 10},
        {"laptop", cod(1, 3), 8},
        {"handheld PC/PDA", cod(1, 4), 11},
        {"palm-size PC/PDA", cod(1, 5), 11},
        {"wearable computer", cod(1, 6), 9},
        {"tablet (computer minor 7)", cod(1, 7), 1},
        {"phone, uncategorized", cod(2, 0), 2},
        {"cellular", cod(2, 1), 12},
        {"cordless", cod(2, 2), 13},
        {"smartphone", cod(2, 3), 12},
        {"wired modem or voice gateway", cod(2, 4), 14},
        {"common ISDN access", cod(2, 5), 14},
        {"LAN/network access point", cod(3, 0), 15},
        {"AV, uncategorized", cod(4, 0), 3},
        {"wearable headset", cod(4, 1), 16},
        {"hands-free device", cod(4, 2), 17},
        {"AV reserved 3", cod(4, 3), 3},
        {"microphone", cod(4, 4), 18},
        {"loudspeaker", cod(4, 5), 19},
        {"headphones", cod(4, 6), 20},
        {"portable audio", cod(4, 7), 21},
        {"car audio", cod(4, 8), 22},
        {"set-top box", cod(4, 9), 38},
        {"HiFi audio device", cod(4, 10), 23},
        {"VCR", cod(4, 11), 39},
        {"video camera", cod(4, 12), 34},
        {"camcorder", cod(4, 13), 34},
        {"video monitor", cod(4, 14), 36},
        {"video display and loudspeaker", cod(4, 15), 36},
        {"video conferencing", cod(4, 16), 37},
        {"AV reserved 17", cod(4, 17), 3},
        {"gaming/toy", cod(4, 18), 40},
        {"peripheral, uncategorized", cod(5, 0), 4},
        {"keyboard", 0x540, 24},
        {"pointing device", 0x580, 25},
        {"combo keyboard/pointing", 0x5C0, 24},
        {"joystick", 0x504, 26},
        {"gamepad", 0x508, 26},
        {"remote control", 0x50C, 27},
        {"sensing device", 0x510, 28},
        {"digitizer tablet", 0x514, 29},
        {"card reader", 0x518, 30},
        {"pointing remote control", 0x58C, 27},
        {"imaging, none", 0x600, 5},
        {"printer", 0x680, 31},
        {"scanner", 0x640, 32},
        {"camera", 0x620, 33},
        {"display", 0x610, 35},
        {"display and printer", 0x690, 31},
        {"wearable, uncategorized", cod(7, 0), 0},
        {"wristwatch", cod(7, 1), 42},
        {"pager", cod(7, 2), 43},
        {"jacket", cod(7, 3), 44},
        {"helmet", cod(7, 4), 45},
        {"glasses", cod(7, 5), 46},
        {"toy robot", cod(8, 1), 6},
        {"toy controller", cod(8, 4), 41},
        {"toy game", cod(8, 5), 40},
        {"health (major 9)", cod(9, 1), 0},
        {"uncategorized (major 31)", cod(31, 0), 0},
        {"service class bits do not matter", 0x240404, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceManager::deviceTypeForClassOfDevice(c.cod), c.type)
            << c.what << " 0x" << std::hex << c.cod;
    EXPECT_STREQ(deviceTypeName(16), "BT_DEVICE_TYPE_HEADSET");
    EXPECT_STREQ(deviceTypeName(46), "BT_DEVICE_TYPE_GLASSES");
    EXPECT_STREQ(deviceTypeName(47), "Unknown");
    EXPECT_STREQ(DeviceManager::majorClassName(7), "Computer");
    EXPECT_STREQ(DeviceManager::majorClassName(20), "Headphones");
    EXPECT_STREQ(DeviceManager::majorClassName(22), "Misc");
}

TEST_F(DeviceManagerTest, SettingTheClassSetsTypeAndDefaultName) {
    Device* d = device();
    manager->setClassOfDevice(d, cod(4, 1));
    EXPECT_EQ(d->getDeviceType(), 16u);
    EXPECT_EQ(d->getDefaultName(), "Headset");
    uint32_t c = 0;
    ASSERT_TRUE(d->getClassOfDevice(c));
    EXPECT_EQ(c, cod(4, 1));
    // Invalid classes are logged and not stored.
    manager->setClassOfDevice(d, cod(31, 0));
    manager->setClassOfDevice(d, 0);
    ASSERT_TRUE(d->getClassOfDevice(c));
    EXPECT_EQ(c, cod(4, 1));
    EXPECT_TRUE(log.contains("Not setting new class of 7936"));
}

TEST_F(DeviceManagerTest, CarStereoOverride) {
    Device* d = device();
    d->setName("Car Kit", PropertyTime::now());
    EXPECT_EQ(DeviceManager::deviceTypeForClassOfDevice(cod(2, 1), d), 22u);
    for (const char* name : {"FLEXSMART X2", "BTC450", "Land Rover"}) {
        d->setName(name, PropertyTime::now());
        EXPECT_EQ(DeviceManager::applyCarStereoOverride(d), 22u) << name;
    }
    for (const char* name : {"Car Kit 2", "Land Rover Defender", "My FLEXSMART X"}) {
        d->setName(name, PropertyTime::now());
        EXPECT_EQ(DeviceManager::applyCarStereoOverride(d), 0u) << name;
    }
    DeviceDefaults defaults;
    defaults.setFlag(22, true);
    d->addDeviceDefaults(defaults);
    EXPECT_EQ(DeviceManager::deviceTypeForClassOfDevice(cod(1, 3), d), 22u);
}

TEST_F(DeviceManagerTest, DevicesAreFoundByAddressAndKeptInCreationOrder) {
    EXPECT_EQ(manager->getDevice(addr(1), false), nullptr);
    Device* a = device(1);
    Device* b = device(2);
    EXPECT_EQ(manager->getDevice(addr(1), true), a);
    EXPECT_EQ(manager->getDevice(addr(1), false), a);
    EXPECT_EQ(manager->devices(), (std::vector<Device*>{a, b}));
    std::vector<Device*> list{a, b, a};
    EXPECT_TRUE(deviceListContains(list, b));
    EXPECT_TRUE(deviceListRemove(list, a));
    EXPECT_EQ(list, (std::vector<Device*>{b, a}));
    EXPECT_FALSE(deviceListRemove(list, nullptr));
}

// A listener told of a device while it is being made (its stored SDP cache loads) gets no
// twin when it asks for the same address.
struct Reentrant : DeviceEventListener {
    DeviceManager* manager = nullptr;
    BD_ADDR address{};
    int calls = 0;
    void deviceChanged(Device*) override {
        ++calls;
        manager->getDevice(address, true);
    }
};

TEST_F(DeviceManagerTest, AListenerAskingForADeviceBeingMadeGetsNoTwin) {
    Device* d = device();
    SdpRecordSet records;
    SdpRecordSet::Record r;
    OI_DATAELEM uuid = OI_ELEMENT_UUID16(0x1101);
    copySdpDataElement(&r.uuid, &uuid);
    records.records.push_back(std::move(r));
    ASSERT_EQ(settings->writeSdpRecords(d, records), 0);
    restart();
    Reentrant listener;
    listener.manager = manager.get();
    listener.address = addr(0x13);
    manager->addDeviceListener(&listener);
    Device* again = device();
    EXPECT_GE(listener.calls, 1);
    EXPECT_EQ(manager->devices(), std::vector<Device*>{again});
    manager->removeDeviceListener(&listener);
}

TEST_F(DeviceManagerTest, HandlesPerSession) {
    SessionManager* sessions = SessionManager::instance();
    uint32_t s1 = 0, s2 = 0;
    ASSERT_EQ(sessions->attach("device-test-1", &s1), 0);
    ASSERT_EQ(sessions->attach("device-test-2", &s2), 0);
    Device* d = device();
    Device* e = device(0x14);
    uint32_t h = manager->getDeviceHandle(s1, d);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(manager->getDeviceHandle(s1, d), h);
    EXPECT_EQ(manager->getDeviceHandle(h, d), h);
    uint32_t other = manager->getDeviceHandle(s2, d);
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, h);
    EXPECT_NE(manager->getDeviceHandle(s1, e), h);
    EXPECT_EQ(manager->deviceFromHandle(h), d);
    EXPECT_EQ(manager->deviceFromHandle(0), nullptr);
    EXPECT_EQ(manager->getDeviceHandle(0, d), 0u);
    EXPECT_EQ(manager->getDeviceHandle(s1, nullptr), 0u);
    manager->sessionDetached(s1);
    EXPECT_EQ(manager->deviceFromHandle(h), nullptr);
    EXPECT_EQ(manager->deviceFromHandle(other), d);
    manager->shutdown();
    EXPECT_EQ(manager->deviceFromHandle(other), nullptr);
    sessions->detach(s1);
    sessions->detach(s2);
}

// Records a client only looked up by address: made once the session's handle is had, and
// destroyed past the bound once no session holds them, oldest first, unless anything else took
// them up, or they are paired or connected.
TEST_F(DeviceManagerTest, LookedUpRecordsNoSessionHoldsAreBoundedAndOthersKept) {
    SessionManager* sessions = SessionManager::instance();
    uint32_t s = 0;
    ASSERT_EQ(sessions->attach("lookups", &s), 0);
    auto at = [](size_t i) { return BD_ADDR{{0x02, 0x1A, 0x7D, 0xDA, uint8_t(i >> 8), uint8_t(i)}}; };
    auto lookUp = [&](size_t i) {
        uint32_t h = 0;
        EXPECT_EQ(manager->handleForAddress(s, at(i), h), 0) << i;
        return h;
    };
    const size_t bound = DeviceManager::kMaxUnheldDevices;
    const uint32_t taken = lookUp(0);
    EXPECT_EQ(lookUp(0), taken);  // the same device, the same handle
    EXPECT_NE(manager->getDevice(at(0), false), nullptr);  // taken up by another part of the daemon
    paired().push_back(manager->deviceFromHandle(lookUp(1)));
    connected().push_back(manager->deviceFromHandle(lookUp(2)));
    for (size_t i = 3; i < 3 + bound + 10; ++i) lookUp(i);
    // Held by the session: all of them, and only the taken-up one among devices().
    EXPECT_EQ(manager->deviceCount(), 3 + bound + 10);
    EXPECT_EQ(manager->devices().size(), 1u);
    // Refused without a session: nothing is made.
    uint32_t h = 1;
    EXPECT_EQ(manager->handleForAddress(0, at(5000), h), 7);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(manager->getDevice(at(5000), false), nullptr);

    manager->sessionDetached(s);
    EXPECT_EQ(manager->deviceCount(), 3 + bound);
    for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(13), 3 + bound + 9})
        EXPECT_NE(manager->getDevice(at(i), false), nullptr) << i;
    for (size_t i : {size_t(3), size_t(12)}) EXPECT_EQ(manager->getDevice(at(i), false), nullptr) << i;
    paired().clear();
    connected().clear();
    sessions->detach(s);
}

struct ChangeCounter : DeviceEventListener {
    std::atomic<int> changes{0};
    void deviceChanged(Device*) override { ++changes; }
};

TEST_F(DeviceManagerTest, InquiryResults) {
    ChangeCounter counter;
    manager->addDeviceListener(&counter);
    uint8_t eir[240] = {};
    const uint8_t complete[] = {6, 0x09, 'A', 'u', 'd', 'i', 'o', 3, 0xFF, 0x00, 0x4C};
    std::memcpy(eir, complete, sizeof complete);
    InquiryResult r{addr(0x20), cod(4, 6), -40, eir};
    bool eirChanged = false, nameComplete = false;
    Device* d = manager->deviceFound(r, PropertyTime{10, 0}, eirChanged, nameComplete);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(nameComplete);
    EXPECT_TRUE(eirChanged);
    EXPECT_EQ(d->getName(), "Audio");
    EXPECT_EQ(d->getRSSI(), -40);
    EXPECT_EQ(d->getDeviceType(), 20u);
    EXPECT_EQ(d->getLastSeen(), (PropertyTime{10, 0}));
    int afterFirst = counter.changes;
    EXPECT_GE(afterFirst, 2);  // the class and the name

    // The same result again: the class is not set again and the name is the same.
    Device* again = manager->deviceFound(r, PropertyTime{11, 0}, eirChanged, nameComplete);
    EXPECT_EQ(again, d);
    EXPECT_FALSE(eirChanged);
    EXPECT_EQ(counter.changes, afterFirst);
    EXPECT_EQ(d->getLastSeen(), (PropertyTime{11, 0}));
    // A repeat with another signal strength stamps it, and keeps the type.
    r.rssi = -70;
    manager->deviceFound(r, PropertyTime{11, 500}, eirChanged, nameComplete);
    EXPECT_EQ(d->getRSSI(), -70);
    EXPECT_EQ(d->getLastSeen(), (PropertyTime{11, 500}));
    EXPECT_EQ(d->getDeviceType(), 20u);
    EXPECT_EQ(counter.changes, afterFirst);

    // A shortened name only gives the default name.
    uint8_t shortEir[240] = {};
    const uint8_t shortened[] = {4, 0x08, 'A', 'u', 'd'};
    std::memcpy(shortEir, shortened, sizeof shortened);
    InquiryResult s{addr(0x21), cod(4, 1), -50, shortEir};
    Device* e = manager->deviceFound(s, PropertyTime{12, 0}, eirChanged, nameComplete);
    EXPECT_FALSE(nameComplete);
    EXPECT_EQ(e->getName(), "");
    EXPECT_EQ(e->getDefaultName(), "Aud");
    // No EIR at all.
    InquiryResult bare{addr(0x22), cod(2, 3), -60, nullptr};
    Device* f = manager->deviceFound(bare, PropertyTime{13, 0}, eirChanged, nameComplete);
    EXPECT_FALSE(eirChanged);
    EXPECT_EQ(f->getDefaultName(), "Mobile Phone");
    manager->removeDeviceListener(&counter);
}

// Sightings are written without the device's lock: readers on other threads still see each
// stamp whole (both its words from one write), the class with its known flag, and the peers
// table whole while it is replaced.
TEST_F(DeviceManagerTest, ConcurrentSightingsAndReadsSeeWholeValues) {
    Device* d = device(0x30);
    d->setClassOfDevice(cod(4, 6), PropertyTime{1, 1});
    constexpr int kRounds = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    auto sight = [&](int first) {
        for (int i = first; i < kRounds; i += 2) {
            InquiryResult r{addr(0x30), cod(4, 6), int8_t(-(i % 100)), nullptr};
            bool eirChanged = false, nameComplete = false;
            manager->deviceFound(r, PropertyTime{i, i}, eirChanged, nameComplete);
        }
    };
    std::thread reader([&] {
        while (!done.load()) {
            PropertyTime t = d->getLastSeen();
            uint32_t c = 0;
            if (t.seconds != t.milliseconds || !d->getClassOfDevice(c) || c != cod(4, 6)) ++torn;
            DevicePeers p = devicePeers();
            if ((p.isPaired == nullptr) != (p.isConnected == nullptr)) ++torn;
        }
    });
    std::thread peers([&] {
        DevicePeers full = devicePeers();
        for (int i = 0; !done.load(); ++i) {
            DevicePeers half;
            setDevicePeers(i % 2 ? full : half);
        }
        setDevicePeers(full);
    });
    std::thread even(sight, 2), odd(sight, 3);
    std::thread stamps([&] {
        for (int i = 0; i < kRounds; ++i) d->setLastSeen(PropertyTime{-i, -i});
    });
    even.join();
    odd.join();
    stamps.join();
    done = true;
    reader.join();
    peers.join();
    EXPECT_EQ(torn.load(), 0);
    PropertyTime last = d->getLastSeen();
    EXPECT_EQ(last.seconds, last.milliseconds);
}

// A destroyed device's sighting block goes to the next device made: that one starts never seen,
// and a device a session still holds keeps its own block while others come and go around it
// and a reader on another thread reads it.
TEST_F(DeviceManagerTest, SightingBlocksOfDestroyedDevicesAreRecycledClean) {
    SessionManager* sessions = SessionManager::instance();
    uint32_t holder = 0, lookups = 0;
    ASSERT_EQ(sessions->attach("holder", &holder), 0);
    ASSERT_EQ(sessions->attach("lookups", &lookups), 0);
    auto at = [](size_t i) {
        return BD_ADDR{{0x02, 0x1A, 0x7D, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}};
    };
    auto lookUp = [&](uint32_t session, size_t i) {
        uint32_t h = 0;
        EXPECT_EQ(manager->handleForAddress(session, at(i), h), 0) << i;
        return manager->deviceFromHandle(h);
    };
    Device* held = lookUp(holder, 0);
    ASSERT_NE(held, nullptr);
    held->setLastSeen(PropertyTime{5, 5});
    held->setRSSI(-5, PropertyTime{5, 5});
    held->setClassOfDevice(cod(4, 6), PropertyTime{5, 5});
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done.load()) {
            uint32_t c = 0;
            if (held->getLastSeen() != PropertyTime{5, 5} || held->getRSSI() != -5 ||
                !held->getClassOfDevice(c) || c != cod(4, 6) || !held->isServiceSupportUnset())
                ++wrong;
        }
    });
    const size_t perRound = DeviceManager::kMaxUnheldDevices + 40;
    int dirty = 0;
    for (size_t round = 1; round <= 4; ++round) {
        for (size_t i = 0; i < perRound; ++i) {
            Device* d = lookUp(lookups, round * 1000 + i);
            ASSERT_NE(d, nullptr);
            uint32_t c = 0;
            if (d->getLastSeen().isSet() || d->getRSSI() != 0 || d->getClassOfDevice(c) ||
                !d->isServiceSupportUnset())
                ++dirty;
            const auto n = int64_t(round * 1000 + i);
            d->setLastSeen(PropertyTime{n, n});
            d->setRSSI(-70, PropertyTime{n, n});
            d->setClassOfDevice(cod(2, 3), PropertyTime{n, n});
            d->setServiceSupport(0x1, kServiceSupportSupported, PropertyTime{n, n});
        }
        // Every lookup's hold goes: the oldest unheld ones beyond the bound are destroyed.
        manager->sessionDetached(lookups);
        EXPECT_LE(manager->deviceCount(), DeviceManager::kMaxUnheldDevices + 1);
    }
    done = true;
    reader.join();
    EXPECT_EQ(dirty, 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(held->getLastSeen(), (PropertyTime{5, 5}));
    EXPECT_EQ(manager->getDevice(at(1000), false), nullptr);  // destroyed in the first round
    sessions->detach(lookups);
    sessions->detach(holder);
}

TEST_F(DeviceManagerTest, PairingAndConnectionEvents) {
    Device* d = device();
    d->setName("Phone", PropertyTime::now());
    paired().push_back(d);
    manager->devicePaired(d);
    std::string stored;
    ASSERT_EQ(settings->getName(d, stored), 0);

    // Still paired: the settings stay.
    d->removeFromDisk();
    ASSERT_EQ(settings->getName(d, stored), 0);
    paired().clear();
    connected().push_back(d);
    manager->deviceUnpaired(d);  // removed from disk; still connected: not reset
    EXPECT_EQ(settings->getName(d, stored), 1);
    EXPECT_EQ(d->getName(), "Phone");
    connected().clear();
    manager->deviceDisconnected(d, 0);  // neither paired nor connected: reset
    EXPECT_EQ(d->getName(), "");

    manager->deviceConnected(d, 1);
    EXPECT_EQ(d->getLastSeenTime(), 0u);
    manager->deviceConnected(d, 0);
    EXPECT_GT(d->getLastSeenTime(), 1600000000u);
}

TEST_F(DeviceManagerTest, PowerOnAsksForFullSdpOfOtherMakersDevices) {
    Device* other = device(1);
    Device* own = device(2);
    own->setDeviceId(1, 76, 0x2002, 1);
    manager->powerEvent(kPowerEventStateChanged, kPowerOn);
    EXPECT_TRUE(other->getFullSdpRequired());
    EXPECT_FALSE(own->getFullSdpRequired());
    manager->powerEvent(7, kPowerOff);  // another event: nothing
    EXPECT_TRUE(other->getFullSdpRequired());
    manager->powerEvent(kPowerEventStateChanged, kPowerOff);
    EXPECT_FALSE(other->getFullSdpRequired());
}

TEST_F(DeviceManagerTest, FirstUnlockReloadsEverySetting) {
    manager->init();
    Device* d = device();
    EXPECT_EQ(d->getName(), "");
    // Written while the device's settings were not readable yet.
    platform::prefs::setValue(
        d->addressString(),
        platform::Value::dictionary(
            {{"Name", platform::Value("After Unlock")}, {"MicMode", platform::Value::data("\x03\0\0\0", 4)}}),
        settings->domain());
    platform::notify::post(platform::sysstate::kKeybagFirstUnlockNotification);
    // The reload runs on the root queue two seconds after the post; the name is its first
    // setting, so once the name shows, the rest of that block is still running: drain it.
    for (int i = 0; i < 3000 && d->getName().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain();
    EXPECT_EQ(d->getName(), "After Unlock");
    EXPECT_EQ(d->getMicMode(), 3u);
    manager->shutdown();
}

TEST_F(DeviceManagerTest, Statedump) {
    Device* d = device();
    d->setName("Dumped", PropertyTime::now());
    d->setServiceSupport(0x10, kServiceSupportLikely, PropertyTime::now());
    d->setServiceSupport(0x1, kServiceSupportUnsupported, PropertyTime::now());
    d->setSdpAttributes(OI_ELEMENT_UUID16(0x110B), {{0x0100, OI_ELEMENT_TEXT("Audio", 5)}});
    drain();
    manager->statedump();
    EXPECT_TRUE(log.contains("statedump: ------------------ Device Manager -------------------"));
    EXPECT_TRUE(log.contains("statedump:       A2DP - Likely"));
    EXPECT_FALSE(log.contains("statedump:       Handsfree"));
    EXPECT_TRUE(log.contains("Attribute Key: 0x0100"));
    EXPECT_TRUE(log.contains("statedump:    Type: BT_DEVICE_TYPE_GENERIC"));
}

}  // namespace
