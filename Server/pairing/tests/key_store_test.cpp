#include "Server/pairing/KeyStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/pairing/KeychainStore.h"
#include "platform/keychain/Keychain.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

using Bytes16 = std::array<uint8_t, 16>;

std::string stored(int type, Device* device) {
    char text[64] = {};
    size_t length = sizeof text;
    int r = BTKCGetData(type, bdAddrToString(device->address()).c_str(), text, &length);
    return r == kBTKCSuccess ? std::string(text, length) : "(" + std::to_string(r) + ")";
}

class KeyStoreTest : public ::testing::Test {
  protected:
    Device* device(uint8_t last) {
        BD_ADDR a{{0x00, 0x1A, 0x7D, 0xDA, 0x71, last}};
        return DeviceManager::instance()->getDevice(a, true);
    }
    void put(int type, const char* text) {
        ASSERT_EQ(BTKCSetData(type, bdAddrToString(peer->address()).c_str(), text), 0);
    }

    zelko::testing::ScratchRoot root;
    KeyStore store;
    Device* peer = device(0x13);
    const BD_ADDR local{{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}};
    const BD_ADDR otherLocal{{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEF}};
    const Bytes16 keyBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
};

TEST_F(KeyStoreTest, LinkKeysOfEveryTypeRoundTripAsTheirTexts) {
    const char* names[] = {"Combo",        "Local",           "Remote",
                           "DebugCombo",   "UnAuthenticated", "Authenticated",
                           "ChangedCombo", "UnAuthComboP256", "AuthComboP256"};
    for (uint8_t type = 0; type <= 9; ++type) {
        ASSERT_EQ(store.writeLinkKey(local, peer, LinkKey(keyBytes.data(), type)), 0) << int(type);
        // A type above 8 is stored as 4.
        EXPECT_EQ(stored(kBTKCLinkKeyType, peer), names[type > 8 ? 4 : type]);
        EXPECT_EQ(stored(kBTKCLinkKey, peer), "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
        EXPECT_EQ(stored(kBTKCLocalAddress, peer), "00:AA:BB:CC:DD:EE");
        LinkKey back;
        ASSERT_EQ(store.readLinkKey(local, peer, back), 0);
        EXPECT_EQ(back.bytes, keyBytes);
        EXPECT_EQ(back.getType(), type > 8 ? 4 : type);
    }
    // An all-zero key is a deletion of the key and its type; a PIN stays, with the local address.
    ASSERT_EQ(store.writePincode(peer, PinCode::fromText("1234")), 0);
    EXPECT_EQ(store.writeLinkKey(local, peer, LinkKey(Bytes16{}.data(), 5)), 0);
    EXPECT_EQ(stored(kBTKCLinkKey, peer), "(155)");
    EXPECT_EQ(stored(kBTKCLinkKeyType, peer), "(155)");
    EXPECT_EQ(stored(kBTKCLocalAddress, peer), "00:AA:BB:CC:DD:EE");
    LinkKey untouched(keyBytes.data(), 2);
    EXPECT_EQ(store.readLinkKey(local, peer, untouched), kKeyStoreNoKey);
    EXPECT_EQ(untouched.bytes, keyBytes);  // never half written
    EXPECT_EQ(store.deleteLinkKey(local, peer), 0);
    EXPECT_EQ(store.deletePincode(peer), 0);
    EXPECT_EQ(stored(kBTKCLocalAddress, peer), "(-65002)");  // the whole item went
}

TEST_F(KeyStoreTest, ValuesWrittenTogetherAreStoredAllOrNone) {
    const std::string account = bdAddrToString(peer->address());
    EXPECT_EQ(BTKCSetDataValues(account.c_str(), {{kBTKCLinkKey, "00-11"}, {kBTKCLocalAddress, "\xff"}}),
              kBTKCInvalidType);
    EXPECT_EQ(BTKCSetDataValues(account.c_str(), {{kBTKCLinkKey, "00-11"}, {kBTKCLinkKeyType, nullptr}}),
              kBTKCInvalidType);
    EXPECT_EQ(stored(kBTKCLinkKey, peer), "(-65002)");
    put(kBTKCPincode, "1234");
    ASSERT_EQ(BTKCSetDataValues(account.c_str(), {{kBTKCLinkKey, "00-11"}, {kBTKCLinkKeyType, "Combo"}}), 0);
    EXPECT_EQ(stored(kBTKCLinkKey, peer), "00-11");
    EXPECT_EQ(stored(kBTKCLinkKeyType, peer), "Combo");
    EXPECT_EQ(stored(kBTKCPincode, peer), "1234");  // what the device had stays
}

TEST_F(KeyStoreTest, StoredLinkKeyTextsAreReadLikeThis) {
    struct Case {
        const char* name;
        const char* key;      // nullptr: not stored
        const char* type;     // nullptr: not stored
        const char* address;  // nullptr: not stored
        int result;
    } cases[] = {
        {"upper case with dashes", "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF", "Combo",
         "00:AA:BB:CC:DD:EE", 0},
        {"lower case", "00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff", "Combo", "00:AA:BB:CC:DD:EE", 0},
        {"no separators, leading blanks", "  00112233445566778899AABBCCDDEEFF", "Combo", nullptr, 0},
        {"trailing text is not looked at", "00112233445566778899AABBCCDDEEFF-junk", "Combo", nullptr, 0},
        {"a bad digit", "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FG", "Combo", nullptr,
         kKeyStoreMalformedKey},
        {"too short", "00-11-22", "Combo", nullptr, kKeyStoreMalformedKey},
        {"a type name in another case", "00112233445566778899AABBCCDDEEFF", "combo", nullptr,
         kKeyStoreMalformedKey},
        {"no type", "00112233445566778899AABBCCDDEEFF", nullptr, nullptr, kKeyStoreNoKey},
        {"another controller's key", "00112233445566778899AABBCCDDEEFF", "Combo", "00:AA:BB:CC:DD:EF",
         kKeyStoreNoKey},
        {"an empty key", "", "Combo", nullptr, kKeyStoreNoKey},
        {"no key", nullptr, "Combo", nullptr, kKeyStoreNoKey},
    };
    for (const auto& c : cases) {
        BTKCDeleteData(bdAddrToString(peer->address()).c_str(), 0x1FF);
        BTKCDeleteData(bdAddrToString(peer->address()).c_str(), 0x1FF);  // the local address goes last
        if (c.key) put(kBTKCLinkKey, c.key);
        if (c.type) put(kBTKCLinkKeyType, c.type);
        if (c.address) put(kBTKCLocalAddress, c.address);
        if (!c.key && !c.type && !c.address) continue;
        LinkKey key;
        EXPECT_EQ(store.readLinkKey(local, peer, key), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(key.bytes, keyBytes) << c.name;
        } else {
            EXPECT_TRUE(key.isEmpty()) << c.name;
        }
    }
    // No item at all.
    LinkKey key;
    EXPECT_EQ(store.readLinkKey(local, device(0x99), key), kKeyStoreNoKey);
}

TEST_F(KeyStoreTest, PinsUpToSixteenCharacters) {
    for (const char* text : {"0000", "1234567890ABCDEF"}) {
        ASSERT_EQ(store.writePincode(peer, PinCode::fromText(text)), 0);
        PinCode pin;
        ASSERT_EQ(store.readPincode(peer, pin), 0) << text;
        EXPECT_EQ(pin.text(), text);
    }
    ASSERT_EQ(store.writePincode(device(0x14), PinCode::fromText("99")), 0);
    EXPECT_EQ(store.deleteAllPincodes(), 0);
    PinCode pin;
    EXPECT_EQ(store.readPincode(peer, pin), kKeyStorePinUnreadable);
    EXPECT_EQ(store.readPincode(device(0x14), pin), kKeyStorePinUnreadable);
    EXPECT_EQ(store.unsupportedOperation1(), 2);
    EXPECT_EQ(store.unsupportedOperation2(), 2);
}

TEST_F(KeyStoreTest, QuaspKeysByKind) {
    struct Case {
        int kind;
        int typeBit;
        size_t size;
        const char* text;
    } cases[] = {
        {kQuaspAccessoryKey, kBTKCQuaspAccKey, 16, "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF"},
        {kQuaspAccessoryHint, kBTKCQuaspAccHint, 16, "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF"},
        {kQuaspAccessoryIRK, kBTKCQuaspAccIRK, 16, "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF"},
        {kQuaspAccessoryEncryptionKey, kBTKCQuaspAccEncKey, 16,
         "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF"},
        // The last pair of the ratchet is written in lower case.
        {kQuaspRatchet, kBTKCQuaspAccRachet, 5, "A0-A1-A2-A3-a4"}};
    uint8_t value[16];
    for (int i = 0; i < 16; ++i) value[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(store.writeLinkKey(local, peer, LinkKey(keyBytes.data(), 0)), 0);
    for (const auto& c : cases) {
        ASSERT_EQ(store.writeQuaspKeys(peer, c.kind, value), 0) << c.kind;
        EXPECT_EQ(stored(c.typeBit, peer), c.text);
        uint8_t back[16] = {};
        ASSERT_EQ(store.readQuaspKeys(peer, c.kind, back), 0) << c.kind;
        EXPECT_TRUE(std::equal(back, back + c.size, value)) << c.kind;
        EXPECT_EQ(back[c.size == 5 ? 5 : 15], c.size == 5 ? 0 : 0xAF);
    }
    uint8_t untouched[16] = {};
    EXPECT_EQ(store.writeQuaspKeys(peer, 5, value), kKeyStoreBadQuaspKind);
    EXPECT_EQ(store.readQuaspKeys(peer, 5, untouched), kKeyStoreBadQuaspKind);
    put(kBTKCQuaspAccHint, "A0-zz");
    EXPECT_EQ(store.readQuaspKeys(peer, kQuaspAccessoryHint, untouched), kKeyStoreMalformedKey);
    EXPECT_EQ(untouched[0], 0);
    EXPECT_EQ(store.deleteQuaspKeys(peer), 0);
    for (const auto& c : cases) EXPECT_EQ(store.readQuaspKeys(peer, c.kind, untouched), kKeyStoreNoKey);
    LinkKey key;
    EXPECT_EQ(store.readLinkKey(local, peer, key), 0);  // the link key stays
    std::vector<Device*> devices;
    EXPECT_EQ(store.getPairedDevices(devices), 0);
    EXPECT_EQ(devices, std::vector<Device*>{peer});
}

TEST_F(KeyStoreTest, CloudMasterKeysAreReplacedInPlace) {
    Bytes16 key{}, hint{}, readKey{}, readHint{};
    EXPECT_EQ(store.readCloudMasterKeys(readKey.data(), readHint.data()), 1);
    for (uint8_t round = 1; round <= 2; ++round) {
        key.fill(round);
        hint.fill(uint8_t(round + 0x10));
        ASSERT_EQ(store.writeCloudMasterKeys(key.data(), hint.data()), 0);
        ASSERT_EQ(store.readCloudMasterKeys(readKey.data(), readHint.data()), 0);
        EXPECT_EQ(readKey, key);
        EXPECT_EQ(readHint, hint);
    }
    std::vector<platform::keychain::FoundItem> found;
    platform::keychain::copyMatching(
        {std::string(kBTKCGlobalService), std::nullopt, std::nullopt, std::nullopt}, false, 0, found);
    EXPECT_EQ(found.size(), 1u);
    const uint8_t twenty[20] = {};
    ASSERT_EQ(BTKCSetGlobalData(kBTKCGlobalCloudMasterKey, twenty, sizeof twenty), 0);
    EXPECT_EQ(store.readCloudMasterKeys(readKey.data(), readHint.data()), 1);
    EXPECT_EQ(readKey, key);  // untouched
    EXPECT_EQ(store.deleteCloudMasterKeys(), 0);
    EXPECT_EQ(store.deleteCloudMasterKeys(), kBTKCItemNotFound);
}

TEST_F(KeyStoreTest, HexTextToBytes) {
    struct Case {
        const char* text;
        size_t count;
        int ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0A-1b-FF", 3, 1, {0x0A, 0x1B, 0xFF}},
        {"0a1bff", 3, 1, {0x0A, 0x1B, 0xFF}},
        {" \t0A--1B", 2, 0, {}},  // only one "-" is skipped
        {"0A 1B", 2, 0, {}},
        {"0A-1", 2, 0, {}},
        {"0A", 2, 0, {}},
        {"", 0, 1, {}},
        {"zz", 0, 1, {}},
        {"0G", 1, 0, {}},
        {"0A-1B-2C", 2, 1, {0x0A, 0x1B}},
    };
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        EXPECT_EQ(hexTextToBytes(c.text, out, c.count), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.count), c.bytes) << c.text;
        }
    }
    uint8_t out[1];
    EXPECT_EQ(hexTextToBytes(nullptr, out, 1), 0);
    EXPECT_EQ(hexTextToBytes("00", nullptr, 1), 0);
    EXPECT_EQ(keyText(keyBytes.data()), "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF");
    const uint8_t ratchet[5] = {0xAB, 0xCD, 0xEF, 0x01, 0xBC};
    EXPECT_EQ(ratchetText(ratchet), "AB-CD-EF-01-bc");
}

TEST_F(KeyStoreTest, SandboxExtensionsFollowTheTraceDirectoryRule) {
    const std::string traces = root("/var/mobile/Library/Logs/CrashReporter/traces");
    std::filesystem::create_directories(traces);
    std::filesystem::create_directories(root("/elsewhere"));
    std::filesystem::create_symlink(root("/elsewhere"), traces + "/link");
    struct Case {
        const char* name;
        std::string path;
        const char* token;
        int result;
    } cases[] = {
        {"a trace directory", traces, "token", 0},
        {"no token", traces, nullptr, 1},
        {"an empty token", traces, "", 1},
        {"no path", "", "token", 1},
        {"outside the roots", root("/elsewhere"), "token", 1},
        {"through a link", traces + "/link", "token", 1},
        {"with dot-dot steps", traces + "/../../../../../../elsewhere", "token", 1},
        {"a relative path", "var/mobile", "token", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.consumeSandboxExtension(c.path.empty() ? nullptr : c.path.c_str(), c.token), c.result)
            << c.name;
    EXPECT_EQ(store.releaseSandboxExtension("token"), 0);
}

}  // namespace
