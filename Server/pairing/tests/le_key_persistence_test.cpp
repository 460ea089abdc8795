// LE keys in the keychain store (a real store file in a scratch root) and the classic link keys
// derived from them, through the LE security manager and the LE device manager of the daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/core/apps/LeServices.h"
#include "Server/le/LeDeviceManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/SecurityManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/keychain/Keychain.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

Bytes valueOf(const LeSecurityKeyMap& map, int type) {
    const ByteBuffer v = map.get(type);
    return v.isNull() ? Bytes() : Bytes(v.bytes(), v.bytes() + v.length());
}

// One key of the store, local or synchronised; empty when it does not read.
Bytes stored(const LeDeviceAddress& a, int type, bool synced) {
    Bytes local, sync;
    size_t ll = 0, sl = 0;
    int ls = -1, ss = -1;
    BTKCCopyLEData(a, type, &local, &ll, &ls, &sync, &sl, &ss);
    if (synced) return ss == 0 ? sync : Bytes();
    return ls == 0 ? local : Bytes();
}

void put(const LeDeviceAddress& a, const LeDeviceId& id, int type, const Bytes& value, bool synced) {
    ASSERT_EQ(BTKCSetLEData(a, id, type, value.data(), value.size(), synced), kBTKCSuccess);
}

// A full Secure Connections pairing's keys.
LeSecurityKeyMapHandle pairingKeys(uint8_t seed) {
    auto m = std::make_shared<LeSecurityKeyMap>();
    auto set = [&](int type, const Bytes& b) { m->set(type, b.data(), static_cast<uint32_t>(b.size())); };
    set(kLeKeyLocalLtk, filled(16, seed));
    set(kLeKeyLocalLtkLength, {16});
    set(kLeKeyLocalLtkType, {LE_KEY_SC_AUTHENTICATED});
    set(kLeKeyRemoteIrk, filled(16, seed + 0x40));
    set(kLeKeyRemoteCsrk, filled(16, seed + 0x80));
    set(kLeKeyExtra14, {1, 0, 0, 0});
    set(kLeKeyDeriveLinkKey, {1});
    return m;
}

class LeKeyPersistence : public ::testing::Test {
  protected:
    void SetUp() override {
        DebugSettings::instance()->reload();
        // Loading paired devices derives their identifiers, as the daemon does once its roots
        // are read.
        const std::vector<uint8_t> tmpl(16, 0x11), key(16, 0x22);
        OI_SetUuidDerivationKey(tmpl.data(), key.data());
        devices = LeDeviceManager::instance();
        devices->protectedCacheLoaded(0, 0);
        installLeDeviceManager(devices);
    }
    void TearDown() override {
        lowEnergyQueue().sync([] { installLeDeviceManager(nullptr); });
        OI_ClearUuidDerivationKey();
        DebugSettings::instance()->reload();
    }
    // A device of the LE device manager at an address of this test's own.
    LeDeviceAddress address(uint8_t n) {
        LeDeviceAddress a;
        a.bytes = {0x00, 0x1B, 0x7E, 0x40, seed_, n};
        return a;
    }
    LeDeviceId known(const LeDeviceAddress& a) { return devices->getDeviceForAddress(a, true, false); }

    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log{root};
    LeDeviceManager* devices = nullptr;
    // Records of the shared device manager outlive a test: each test takes addresses of its own.
    static inline uint8_t next_ = 1;
    uint8_t seed_ = next_++;
};

// Every written type reads back as it was, the address rebuilds type 11, and nothing but the
// written types appears. The store's value data never holds a key's bytes as text.
TEST_F(LeKeyPersistence, WrittenKeysReadBackAndTheAddressIsRebuilt) {
    LeSecurityManager manager;
    const LeDeviceAddress a = address(1);
    const LeDeviceId id = known(a);
    const auto keys = pairingKeys(0x10);
    manager.writeKeysToDisk(a, id, *keys);
    const LeSecurityKeyMapHandle back = manager.readKeysFromKeychain(a);
    for (const auto& [type, value] : keys->keys()) EXPECT_EQ(valueOf(*back, type), valueOf(*keys, type)) << type;
    EXPECT_EQ(valueOf(*back, kLeKeyRemoteAddress), (Bytes{0x00, 0x00, 0x1B, 0x7E, 0x40, a.bytes[4], 1}));
    EXPECT_EQ(back->keys().size(), keys->keys().size() + 1);
    // Not a wrist device: its IRK stays local.
    EXPECT_TRUE(stored(a, kLeKeyRemoteIrk, true).empty());
    EXPECT_FALSE(log.contains("101112131415"));
}

// What a read makes of the two copies of one key: the table's local and synchronised values,
// for a paired untagged device and for a tagged one.
TEST_F(LeKeyPersistence, EachKeyIsTakenFromTheCopiesThatFit) {
    const Bytes irk = filled(16, 0x20), other = filled(16, 0x60);
    const Bytes shortPrefix(irk.begin(), irk.begin() + 8);
    struct Case {
        const char* name;
        Bytes local, synced;
        bool tagged;
        Bytes loaded;         // what the map gets
        Bytes localAfter, syncedAfter;
    } cases[] = {
        {"local only, untagged", irk, {}, false, irk, irk, {}},
        {"synced only, untagged: local rewritten", {}, irk, false, irk, irk, irk},
        {"synced only, tagged: local left alone", {}, irk, true, irk, {}, irk},
        {"both equal, tagged", irk, irk, true, irk, irk, irk},
        {"differ, tagged: synced gets ours", irk, other, true, irk, irk, irk},
        {"differ, untagged: both kept", irk, other, false, irk, irk, other},
        {"synced a short prefix, tagged: not the same key", irk, shortPrefix, true, irk, irk, irk},
        {"local damaged (short), synced good", shortPrefix, irk, false, irk, irk, irk},
        {"both damaged: absent", shortPrefix, Bytes(17, 1), false, {}, shortPrefix, Bytes(17, 1)},
        {"none: absent", {}, {}, false, {}, {}, {}},
    };
    uint8_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LeSecurityManager manager;
        const LeDeviceAddress a = address(n++);
        const LeDeviceId id = known(a);
        // Paired: the readers rewrite only for a paired device.
        manager.setPairedKeys(id, pairingKeys(1));
        if (!c.local.empty()) put(a, id, kLeKeyRemoteIrk, c.local, false);
        if (!c.synced.empty()) put(a, id, kLeKeyRemoteIrk, c.synced, true);
        LeSecurityKeyMap map;
        manager.readKeyForDevice(a, map, kLeKeyRemoteIrk, c.tagged);
        EXPECT_EQ(valueOf(map, kLeKeyRemoteIrk), c.loaded);
        EXPECT_EQ(stored(a, kLeKeyRemoteIrk, false), c.localAfter);
        EXPECT_EQ(stored(a, kLeKeyRemoteIrk, true), c.syncedAfter);
    }
    // Damaged values are named by type and length only.
    EXPECT_TRUE(log.contains("Ignoring stored LE key of type 10 with length 8"));
}

// Start-up: a local entry without a recovery identifier is loaded and written again with the
// device's; a synchronised IRK of an unknown address is ignored; one of a known device without
// an LTK leaves the device not paired and goes to the resolving cache on a reload.
TEST_F(LeKeyPersistence, LoadingTakesWhatTheDevicesKnowAndFillsInTheRecoveryIdentifier) {
    const LeDeviceAddress paired = address(1), stranger = address(2), watch = address(3);
    const LeDeviceId pairedId = known(paired), watchId = known(watch);
    const auto keys = pairingKeys(0x30);
    for (const auto& [type, value] : keys->keys()) put(paired, LeDeviceId{}, type, Bytes(value.bytes(), value.bytes() + value.length()), false);
    put(stranger, LeDeviceId{}, kLeKeyRemoteIrk, filled(16, 0x50), true);

    LeSecurityManager manager;
    manager.loadLocalKeychain();
    ASSERT_TRUE(manager.pairedKeys(pairedId));
    EXPECT_TRUE(manager.isDevicePaired(pairedId));
    EXPECT_EQ(valueOf(*manager.pairedKeys(pairedId), kLeKeyLocalLtk), filled(16, 0x30));
    lowEnergyQueue().sync([] {});
    LeAddressMap local;
    ASSERT_EQ(BTKCCopyLocalLEAddresses(local), kBTKCSuccess);
    EXPECT_EQ(local[paired], pairedId);

    put(watch, watchId, kLeKeyRemoteIrk, filled(16, 0x70), true);
    manager.reloadSynchronizedKeychain();
    EXPECT_TRUE(log.contains("this is a synced key from another device"));
    ASSERT_TRUE(manager.pairedKeys(watchId));
    EXPECT_FALSE(manager.isDevicePaired(watchId));
    EXPECT_FALSE(devices->isPaired(watchId));
    EXPECT_TRUE(log.contains("is not really paired, its just a previously paired watch"));
    EXPECT_TRUE(log.contains("to the cache"));
}

// The wrist-device tag, through the device manager's tag change: tagging copies the local IRK
// to the synchronised keychain (only a key of the right length); untagging an unpaired device
// removes the IRK from both keychains.
TEST_F(LeKeyPersistence, TheWristTagMovesTheIrkIntoAndOutOfTheSynchronisedKeychain) {
    LeSecurityManager manager;
    devices->setTagChangeHook([&](const LeDeviceId& d, const std::string& tag, bool added) {
        if (tag != kLeWristDeviceTag) return;
        if (added)
            manager.tagDeviceAsBrevo(d);
        else
            manager.untagDeviceAsBrevo(d);
    });
    struct Unhook {
        LeDeviceManager* d;
        ~Unhook() { d->setTagChangeHook(nullptr); }
    } unhook{devices};

    const LeDeviceAddress good = address(1), damaged = address(2);
    const LeDeviceId goodId = known(good), damagedId = known(damaged);
    put(good, goodId, kLeKeyRemoteIrk, filled(16, 0x11), false);
    put(damaged, damagedId, kLeKeyRemoteIrk, filled(15, 0x11), false);
    devices->addTag(goodId, kLeWristDeviceTag);
    devices->addTag(damagedId, kLeWristDeviceTag);
    EXPECT_EQ(stored(good, kLeKeyRemoteIrk, true), filled(16, 0x11));
    EXPECT_TRUE(stored(damaged, kLeKeyRemoteIrk, true).empty());

    devices->removeTag(goodId, kLeWristDeviceTag);
    EXPECT_TRUE(stored(good, kLeKeyRemoteIrk, true).empty());
    EXPECT_TRUE(stored(good, kLeKeyRemoteIrk, false).empty());
}

// Signing in pushes only tagged devices' local IRKs.
TEST_F(LeKeyPersistence, SigningInPushesOnlyTaggedDevicesIrks) {
    LeSecurityManager manager;
    const LeDeviceAddress tagged = address(1), plain = address(2);
    const LeDeviceId taggedId = known(tagged), plainId = known(plain);
    put(tagged, taggedId, kLeKeyRemoteIrk, filled(16, 1), false);
    put(plain, plainId, kLeKeyRemoteIrk, filled(16, 2), false);
    devices->addTag(taggedId, kLeWristDeviceTag);  // no hook: only the sign-in copies
    lowEnergyQueue().sync([&] { manager.signInStatusChanged(true); });
    EXPECT_EQ(stored(tagged, kLeKeyRemoteIrk, true), filled(16, 1));
    EXPECT_TRUE(stored(plain, kLeKeyRemoteIrk, true).empty());
}

// The stack's derivation against the Core's samples (LTK to link key by h6 and by h7), and its
// refusals.
TEST(LeLinkKeyDerivation, TheStackDerivesFromTheLocalScLtk) {
    // The sample's values most significant octet first; the stack keeps keys the other way.
    auto lsbFirst = [](Bytes b) {
        std::reverse(b.begin(), b.end());
        return b;
    };
    const Bytes ltk = lsbFirst({0x36, 0x8d, 0xf9, 0xbc, 0xe3, 0x26, 0x4b, 0x58, 0xbd, 0x06, 0x6c, 0x33, 0x33, 0x4f, 0xbf, 0x64});
    const Bytes byH6 =
        lsbFirst({0xbc, 0x1c, 0xa4, 0xef, 0x63, 0x3f, 0xc1, 0xbd, 0x0d, 0x82, 0x30, 0xaf, 0xee, 0x38, 0x8f, 0xb0});
    const Bytes byH7 =
        lsbFirst({0x28, 0x7a, 0xd3, 0x79, 0xdc, 0xa4, 0x02, 0x53, 0x0a, 0x39, 0xf1, 0xf4, 0x30, 0x47, 0xb8, 0x35});
    LE_SECURITY_KEYS keys{};
    std::copy(ltk.begin(), ltk.end(), keys.localLtk);
    keys.localLtkSize = 16;
    keys.localLtkType = LE_KEY_SC_UNAUTHENTICATED;
    keys.deriveLKLTK = 1;
    keys.presence = LE_KEYS_LOCAL_LTK;
    OI_UINT8 got[16] = {}, type = 0;
    ASSERT_EQ(LE_Security_DeriveLinkKeyForAddress(got, &type, &keys), OI_OK);
    EXPECT_EQ(Bytes(got, got + 16), byH6);
    EXPECT_EQ(type, LE_KEY_SC_UNAUTHENTICATED);
    // With h7 (both sides set CT2).
    keys.deriveLKLTK = 2;
    ASSERT_EQ(LE_Security_DeriveLinkKeyForAddress(got, &type, &keys), OI_OK);
    EXPECT_EQ(Bytes(got, got + 16), byH7);

    struct Refusal {
        const char* name;
        uint16_t presence;
        uint8_t type;
        OI_STATUS status;
    } refusals[] = {
        {"legacy LTK", LE_KEYS_LOCAL_LTK, LE_KEY_LEGACY_AUTHENTICATED, OI_STATUS_NOT_IMPLEMENTED},
        {"no local LTK", LE_KEYS_PEER_LTK, LE_KEY_SC_AUTHENTICATED, OI_STATUS_NOT_IMPLEMENTED},
    };
    for (const Refusal& r : refusals) {
        keys.presence = r.presence;
        keys.localLtkType = r.type;
        type = 0xEE;
        EXPECT_EQ(LE_Security_DeriveLinkKeyForAddress(got, &type, &keys), r.status) << r.name;
        EXPECT_EQ(type, 0xEE) << r.name;
    }
    EXPECT_EQ(LE_Security_DeriveLinkKeyForAddress(got, nullptr, &keys), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_Security_DeriveLinkKeyForAddress(got, &type, nullptr), OI_STATUS_INVALID_PARAMETERS);
}

// Which devices get a derived classic key and of which type; a failure keeps the earlier key.
TEST_F(LeKeyPersistence, DerivedKeysFollowTheLtkAndSkipWhatIsNotApplicable) {
    auto withType = [](uint8_t type, bool deriveBit) {
        auto m = pairingKeys(0x44);
        m->set(kLeKeyLocalLtkType, &type, 1);
        if (!deriveBit) m->remove(kLeKeyDeriveLinkKey);
        return m;
    };
    struct Case {
        const char* name;
        LeSecurityKeyMapHandle keys;
        const char* tag;        // a tag of the device, or null
        const char* cloudId;    // the device's cloud identifier, or null
        bool derived;
        uint8_t linkKeyType;
    } cases[] = {
        {"SC unauthenticated", withType(LE_KEY_SC_UNAUTHENTICATED, true), nullptr, nullptr, true, 4},
        {"SC authenticated", withType(LE_KEY_SC_AUTHENTICATED, true), nullptr, nullptr, true, 5},
        {"legacy LTK with the bit", withType(LE_KEY_LEGACY_AUTHENTICATED, true), nullptr, nullptr, false, 0},
        {"no bit, tagged HasTS", withType(LE_KEY_SC_AUTHENTICATED, false), kLeHasTsTag, nullptr, true, 5},
        {"no bit, no tag", withType(LE_KEY_SC_AUTHENTICATED, false), nullptr, nullptr, false, 0},
        {"cloud paired with the bit", withType(LE_KEY_SC_AUTHENTICATED, true), nullptr, "cloud-1", false, 0},
    };
    DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", true);
    LeSecurityManager manager;
    manager.registerForKeychainNotifications();
    uint8_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LeDeviceAddress a = address(n++);
        const LeDeviceId id = known(a);
        if (c.tag) devices->addTag(id, c.tag);
        if (c.cloudId) devices->setHelvarIdentifier(id, c.cloudId);
        EXPECT_EQ(manager.deriveLinkKey(a, *c.keys), c.derived);
        BD_ADDR bd{};
        std::copy(a.bytes.begin(), a.bytes.end(), bd.addr);
        Device* classic = DeviceManager::instance()->getDevice(bd, true);
        LinkKey key;
        const int found = SecurityManager::instance()->getDerivedLinkKey(classic, key);
        EXPECT_EQ(found == 0, c.derived);
        if (c.derived) {
            EXPECT_EQ(key.type, c.linkKeyType);
            // This device is a wrist device: a derived key secures the link but is no pairing.
            EXPECT_FALSE(SecurityManager::instance()->isDevicePaired(classic));
        }
        // Nor is the tag for other makers' devices ever added.
        EXPECT_FALSE(devices->hasTag(id, kLeHasDerivedLinkKeyTag));
        if (!c.derived) continue;
        // A later failure (a legacy key now) keeps the key derived before.
        EXPECT_FALSE(manager.deriveLinkKey(a, *withType(LE_KEY_LEGACY_UNAUTHENTICATED, true)));
        LinkKey again;
        ASSERT_EQ(SecurityManager::instance()->getDerivedLinkKey(classic, again), 0);
        EXPECT_EQ(again.bytes, key.bytes);
    }
    EXPECT_TRUE(log.contains("not applicable for cloud paired devices"));
    EXPECT_TRUE(log.contains("with result"));
    manager.setPairedKeys(known(address(1)), withType(LE_KEY_SC_AUTHENTICATED, true));
    std::array<uint8_t, 6> six{};
    const auto first = address(1);  // one object: begin and end of two temporaries span nothing sound
    std::copy(first.bytes.begin(), first.bytes.end(), six.begin());
    EXPECT_TRUE(manager.hasDeriveBitForAddress(six));
    six[5] = 0xEE;
    EXPECT_FALSE(manager.hasDeriveBitForAddress(six));
}

// A derived key makes its device paired in all three queries only on a device that is no
// wrist device, with cross-transport derivation on, and when the device's LE twin is not one
// of the user's wrist devices; a device without an LE twin counts.
TEST_F(LeKeyPersistence, ADerivedKeyCountsAsAPairingOnlyWhereTheSettingAndTheDeviceKindsAllow) {
    struct Info : SystemInfo {
        bool wrist = true;
        bool isWristDevice() override { return wrist; }
    } info;
    struct Case {
        const char* name;
        bool wrist, derivation, twin, tagged;
        bool paired;
    } cases[] = {
        {"no wrist device, derivation on, untagged twin", false, true, true, false, true},
        {"no wrist device, derivation on, no twin", false, true, false, false, true},
        {"no wrist device, derivation on, twin tagged", false, true, true, true, false},
        {"no wrist device, derivation off, untagged twin", false, false, true, false, false},
        {"no wrist device, derivation off, twin tagged", false, false, true, true, false},
        {"wrist device, derivation on, untagged twin", true, true, true, false, false},
        {"wrist device, derivation on, twin tagged", true, true, true, true, false},
        {"wrist device, derivation off, untagged twin", true, false, true, false, false},
    };
    LinkKey key;
    key.bytes.fill(0x5A);
    key.type = 5;
    uint8_t n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        info.wrist = c.wrist;
        DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", c.derivation);
        SecurityManagerOptions options;
        options.registerWithSystem = false;
        options.systemInfo = &info;
        SecurityManager manager(options);
        manager.init();
        const LeDeviceAddress a = address(n++);
        if (c.twin) {
            const LeDeviceId twin = known(a);
            if (c.tagged) devices->addTag(twin, kLeWristDeviceTag);
        }
        BD_ADDR bd{};
        std::copy(a.bytes.begin(), a.bytes.end(), bd.addr);
        ASSERT_EQ(manager.setDerivedLinkKey(bd, key), 0);
        Device* classic = DeviceManager::instance()->getDevice(bd, false);
        ASSERT_NE(classic, nullptr);
        LinkKey got;
        EXPECT_EQ(manager.getDerivedLinkKey(classic, got), 0);
        EXPECT_EQ(manager.isDevicePaired(classic), c.paired);
        EXPECT_EQ(manager.hasPairedDevices(), c.paired);
        std::vector<Device*> paired;
        ASSERT_EQ(manager.getPairedDevices(paired), 0);
        EXPECT_EQ(paired, c.paired ? std::vector<Device*>{classic} : std::vector<Device*>{});
        // Without its derived key the device is paired nowhere.
        ASSERT_EQ(manager.removeDerivedLinkKey(bd), 0);
        EXPECT_FALSE(manager.isDevicePaired(classic));
        EXPECT_FALSE(manager.hasPairedDevices());
    }
}

}  // namespace
