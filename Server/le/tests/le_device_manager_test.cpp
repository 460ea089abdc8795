// The LE device manager: address texts, the name rule, identifiers for addresses, the
// in-memory limit and the address map.

#include <gtest/gtest.h>

#include <set>

#include "Server/core/MetricEvent.h"
#include "Server/le/LeDeviceManager.h"
#include "stack/runtime/crypto.h"

namespace {

LeDeviceAddress addr(uint8_t type, std::array<uint8_t, 6> bytes) {
    LeDeviceAddress a;
    a.type = type;
    a.bytes = bytes;
    return a;
}

LeDeviceAddress pub(uint8_t last) {
    return addr(0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, last});
}

bool isNull(const LeDeviceId& id) {
    return id == LeDeviceId{};
}

TEST(LeDeviceAddressText, ParsesEveryForm) {
    const std::array<uint8_t, 6> b{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13};
    const std::array<uint8_t, 6> zero{};
    struct Case {
        const char* text;
        uint8_t type;
        std::array<uint8_t, 6> bytes;
    } cases[] = {
        {"Public 00:1A:7D:DA:71:13", 0, b},
        {"Random 00:1A:7D:DA:71:13", 1, b},
        {"00:1A:7D:DA:71:13", 0, b},
        {"Static 00:1A:7D:DA:71:13", 1, b},
        {"Public", 0, zero},
        {"00:1A:7D", 0, zero},
        {"", 0, zero},
        {"Resolvable 00:1A:7D:DA:71:13", 0, zero},  // a first word of more than 7 characters
        {"Public 00:1A:7D:DA:71:13 and more", 0, b},
    };
    for (const Case& c : cases) {
        LeDeviceAddress a = leAddressFromString(c.text);
        EXPECT_EQ(a.type, c.type) << c.text;
        EXPECT_EQ(a.bytes, c.bytes) << c.text;
    }
    EXPECT_EQ(leAddressToString(addr(1, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55})), "Random C0:11:22:33:44:55");
    for (uint8_t type : {0, 1, 2}) {
        LeDeviceAddress back = leAddressFromString(leAddressToString(addr(type, b)));
        EXPECT_EQ(back.type, type == 0 ? 0 : 1);
        EXPECT_EQ(back.bytes, b);
    }
}

TEST(LeDeviceRecord, NamesAndDescription) {
    LeDevice d;
    d.address = pub(0x13);
    EXPECT_EQ(d.description(), "Public 00:1A:7D:DA:71:13, Last seen position: none, Last connected position: none");

    EXPECT_TRUE(d.setName("Tag", kLeNameGap));
    EXPECT_FALSE(d.setName("Advertised", kLeNameAdvertisement));  // a lower origin never wins
    EXPECT_FALSE(d.setName("Tag", kLeNameGap));
    EXPECT_TRUE(d.setName("Tag 2", kLeNameGap));
    EXPECT_EQ(d.name, "Tag 2");

    LeDevice e;
    EXPECT_TRUE(e.setName("Ba\xFFnd", kLeNameAdvertisement));
    EXPECT_EQ(e.name, "Band");
    EXPECT_FALSE(e.setName("Ba\xFFnd", kLeNameAdvertisement));

    d.resolvedAddress = addr(0, {1, 2, 3, 4, 5, 6});
    d.lastSeenPosition = 4;
    d.dualMode = d.paired = true;
    d.helvarIdentifier = "H1";
    EXPECT_EQ(d.description(),
              "Public 00:1A:7D:DA:71:13 (Public 01:02:03:04:05:06), GAP name: \"Tag 2\", Last seen position: 4, "
              "Last connected position: none, dual-mode, paired, Helvar: H1");
}

class DeviceManager : public ::testing::Test {
  protected:
    void TearDown() override { OI_ClearUuidDerivationKey(); }
    LeDeviceId track(const LeDeviceAddress& a) { return m.getDeviceForAddress(a, true, true); }
    LeDeviceManager m;
};

TEST_F(DeviceManager, WhichAddressesAreTracked) {
    m.protectedCacheLoaded(0, 0);
    struct Case {
        LeDeviceAddress address;
        bool valid;
    } cases[] = {
        {addr(1, {0x9A, 1, 2, 3, 4, 5}), false},  // reserved random sub-type
        {addr(0, {}), false},
        {addr(2, {0x5A, 1, 2, 3, 4, 5}), false},
        {addr(1, {0x5A, 1, 2, 3, 4, 5}), true},  // resolvable
        {addr(1, {0x1A, 1, 2, 3, 4, 5}), true},  // non-resolvable
        {addr(1, {0xDA, 1, 2, 3, 4, 5}), true},  // static
        {addr(0, {0x9A, 1, 2, 3, 4, 5}), true},  // public: no sub-types
    };
    for (const Case& c : cases) EXPECT_EQ(!isNull(track(c.address)), c.valid) << leAddressToString(c.address);

    // A known address gives its identifier again; without `create` an unknown one gives none.
    const LeDeviceId id = track(pub(1));
    EXPECT_EQ(m.getDeviceForAddress(pub(1), false, true), id);
    EXPECT_TRUE(isNull(m.getDeviceForAddress(pub(2), false, false)));
    EXPECT_EQ(m.getDeviceAddress(id), pub(1));
    LeDeviceAddress out;
    EXPECT_TRUE(m.getAddress(id, out));
    EXPECT_FALSE(m.getAddress(LeDeviceId{1}, out));
}

TEST_F(DeviceManager, BeforeTheProtectedCacheOnlyConnectionsCreateDevices) {
    EXPECT_TRUE(isNull(m.getDeviceForAddress(pub(1), true, true)));  // an advertising report
    const LeDeviceId id = m.getDeviceForAddress(pub(1), true, false);  // a connection
    EXPECT_FALSE(isNull(id));
    EXPECT_EQ(m.getDeviceForAddress(pub(1), true, true), id);  // known addresses are always found
}

TEST_F(DeviceManager, IdentifiersDeriveFromTheAddressWhenAKeyIsSet) {
    m.protectedCacheLoaded(0, 0);
    const std::vector<uint8_t> tmpl(16, 0x11), key(16, 0x22);
    OI_SetUuidDerivationKey(tmpl.data(), key.data());
    const LeDeviceId first = track(pub(1));
    LeDeviceManager restarted;
    restarted.protectedCacheLoaded(0, 0);
    EXPECT_EQ(restarted.getDeviceForAddress(pub(1), true, true), first);
    EXPECT_NE(restarted.getDeviceForAddress(pub(2), true, true), first);

    // Without a key each new record gets a random identifier.
    OI_ClearUuidDerivationKey();
    LeDeviceManager other;
    other.protectedCacheLoaded(0, 0);
    const LeDeviceId random = other.getDeviceForAddress(pub(1), true, true);
    EXPECT_FALSE(isNull(random));
    EXPECT_NE(random, first);
}

TEST_F(DeviceManager, TheLeastRecentlyUsedIdleDeviceIsEvicted) {
    m.protectedCacheLoaded(0, 0);
    m.setInMemoryLimit(2);
    const LeDeviceId a = track(pub(1)), b = track(pub(2));
    EXPECT_TRUE(m.isKnownDevice(a));  // a is now the most recent
    const LeDeviceId c = track(pub(3));
    EXPECT_EQ(m.devices().size(), 2u);
    EXPECT_FALSE(m.isKnownDevice(b));
    EXPECT_TRUE(isNull(m.getDeviceForAddress(pub(2), false, true)));  // gone from the address map too
    EXPECT_EQ(m.recency(), (std::vector<LeDeviceId>{c, a}));

    // A connected device is kept and moves to the front; the next idle one goes.
    m.setConnected(a, true);
    const LeDeviceId d = track(pub(4));
    EXPECT_TRUE(m.isKnownDevice(a));
    EXPECT_FALSE(m.isKnownDevice(c));
    EXPECT_TRUE(m.isKnownDevice(d));

    // With every other device busy the new idle one is the one that goes.
    m.setConnecting(d, true);
    const LeDeviceId e = track(pub(5));
    EXPECT_FALSE(m.isKnownDevice(e));
    EXPECT_TRUE(m.isKnownDevice(a));
    EXPECT_TRUE(m.isKnownDevice(d));
}

TEST_F(DeviceManager, ResolvedAddressesAndWhatIsPersisted) {
    m.protectedCacheLoaded(0, 0);
    const LeDeviceAddress rpa = addr(1, {0x5A, 1, 2, 3, 4, 5});
    const LeDeviceId id = track(rpa);
    EXPECT_FALSE(m.persistDevice(id));  // a private address that never resolved
    const LeDeviceAddress idA = addr(0, {0xA0, 0, 0, 0, 0, 1}), idB = addr(0, {0xB0, 0, 0, 0, 0, 2});
    m.setResolvedAddress(id, idA);
    EXPECT_TRUE(m.persistDevice(id));
    EXPECT_EQ(m.getDeviceAddress(id), idA);
    m.setResolvedAddress(id, idB);
    EXPECT_TRUE(isNull(m.getDeviceForAddress(idA, false, true)));
    EXPECT_EQ(m.getDeviceForAddress(idB, false, true), id);
    EXPECT_EQ(m.getDeviceForAddress(rpa, false, true), id);
    EXPECT_EQ(m.findDeviceByAddress(idB.bytes), id);  // compared by the resolved address
    EXPECT_TRUE(isNull(m.findDeviceByAddress(rpa.bytes)));

    // Unpairing clears the resolved address and its map entry but keeps the device.
    m.deviceUnpaired(id);
    EXPECT_TRUE(isNull(m.getDeviceForAddress(idB, false, true)));
    EXPECT_EQ(m.getDeviceAddress(id), rpa);
}

TEST_F(DeviceManager, PositionsCountFromTheProtectedCacheBases) {
    const LeDeviceId id = m.getDeviceForAddress(pub(1), true, false);
    for (int i = 0; i < 3; ++i) m.markSeen(id);
    m.protectedCacheLoaded(40, 7);
    EXPECT_EQ(m.lastSeenPosition(id), 43);
    EXPECT_EQ(m.lastConnectedPosition(id), 0);
    m.markSeen(id);
    EXPECT_EQ(m.lastSeenPosition(id), 41);
    m.setLastConnectionTime(id, false);
    EXPECT_EQ(m.lastConnectedPosition(id), 8);
    EXPECT_NE(m.getLastConnectionTimestamp(id), 0);
}

struct PairedSecurity : LeSecurityManagerApi {
    std::set<LeDeviceId> paired;
    bool isDevicePaired(const LeDeviceId& d) override { return paired.count(d) > 0; }
};

TEST_F(DeviceManager, BuiltinServiceDevicesGoToTheHelperService) {
    PairedSecurity security;
    installLeSecurityManager(&security);
    std::vector<std::vector<LeDeviceId>> sent;
    m.setBuiltinServiceSink([&](const std::vector<LeDeviceId>& l) { sent.push_back(l); });
    m.protectedCacheLoaded(0, 0);
    const LeDeviceId watch = track(pub(1)), other = track(pub(2));
    security.paired = {watch};
    m.pairingCompleted(watch, 0);
    EXPECT_TRUE(m.isPaired(watch));

    m.addTag(watch, "HasBuiltinServices");
    m.addTag(other, "HasBuiltinServices");  // not paired: not sent
    m.removeTag(watch, "HasBuiltinServices");
    m.notifyBuiltinServiceDevices(false);  // an empty list is only sent when forced
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], std::vector<LeDeviceId>{watch});
    EXPECT_EQ(sent[1], std::vector<LeDeviceId>{watch});
    EXPECT_TRUE(sent[2].empty());
    EXPECT_EQ(m.devicesWithTag("HasBuiltinServices"), std::vector<LeDeviceId>{other});

    // A failed re-pairing keeps a paired device paired; of an unpaired one, clears it.
    m.pairingCompleted(watch, 5);
    EXPECT_TRUE(m.isPaired(watch));
    security.paired.clear();
    m.pairingCompleted(watch, 5);
    EXPECT_FALSE(m.isPaired(watch));
    installLeSecurityManager(nullptr);
}

// Each pairing result and unpairing of a known device is a metric record: the pairing's with its
// status and whether the device uses the built-in services.
TEST_F(DeviceManager, PairingsAndUnpairingsAreMetricRecords) {
    PairedSecurity security;
    installLeSecurityManager(&security);
    std::vector<MetricEvent> events;
    setMetricSubmitter([&](const MetricEvent& e) { events.push_back(e); });
    m.protectedCacheLoaded(0, 0);
    const LeDeviceId watch = track(pub(1));
    m.addTag(watch, "HasBuiltinServices");
    m.pairingCompleted(watch, 0);
    m.pairingCompleted(watch, 5);
    m.deviceUnpaired(watch);
    m.pairingCompleted(LeDeviceId{9}, 0);  // unknown: nothing
    m.deviceUnpaired(LeDeviceId{9});
    setMetricSubmitter(nullptr);
    installLeSecurityManager(nullptr);
    ASSERT_EQ(events.size(), 3u);
    const struct {
        int32_t tag, status, builtin;
    } expected[] = {{MetricEvent::LeDevicePaired, 0, 1},
                    {MetricEvent::LeDevicePaired, 5, 1},
                    {MetricEvent::LeDeviceUnpaired, 0, 0}};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].tag, expected[i].tag);
        EXPECT_EQ(events[i].identifier, watch);
        EXPECT_EQ(events[i].values[0], expected[i].status);
        EXPECT_EQ(events[i].values[1], expected[i].builtin);
    }
}

TEST_F(DeviceManager, UnknownDevicesGiveEmptyAnswers) {
    const LeDeviceId unknown{9};
    EXPECT_FALSE(m.isKnownDevice(unknown));
    EXPECT_EQ(m.getName(unknown), "");
    EXPECT_FALSE(m.setName(unknown, "x", kLeNameGap));
    EXPECT_EQ(m.getOriginalIdentifier(unknown), unknown);
    EXPECT_EQ(m.getDeviceAddress(unknown), LeDeviceAddress{});
    EXPECT_FALSE(m.addTagChanged(unknown, "t"));
    EXPECT_TRUE(isNull(m.getDeviceForConnectionHandle(0)));
    LeDeviceId out;
    EXPECT_FALSE(m.identifierForHandle(77, out));
    m.setHandle(77, unknown);
    EXPECT_TRUE(m.identifierForHandle(77, out));
    EXPECT_EQ(out, unknown);
}

}  // namespace
