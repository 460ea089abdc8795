#include "Server/pairing/KeychainStore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "platform/keychain/Keychain.h"
#include "platform/plist/PropertyList.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/SqliteLockHolder.h"

namespace {

namespace keychain = platform::keychain;

// The stored items, read back from the real store (secrets opened).
std::vector<keychain::FoundItem> items(const char* service) {
    std::vector<keychain::FoundItem> found;
    keychain::copyMatching({std::string(service), std::nullopt, std::nullopt, std::nullopt}, true, 0, found);
    return found;
}

// What an independent reader makes of an item's value data: python's plistlib, as JSON with
// data written as hexadecimal text and keys sorted.
std::string plistlibView(const zelko::testing::ScratchRoot& root, const std::string& valueData) {
    const std::string path = root.writeFile("/tmp/value.plist", valueData);
    const std::string command =
        "python3 -c \"import json, plistlib, sys; "
        "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb')), default=lambda b: b.hex(), "
        "sort_keys=True))\" '" +
        path + "' 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "popen failed";
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string onlyItemView(const zelko::testing::ScratchRoot& root, const char* service) {
    auto found = items(service);
    if (found.size() != 1) return "items: " + std::to_string(found.size());
    return plistlibView(root, *found[0].secret);
}

constexpr const char* kAddress = "00:1A:7D:DA:71:13";
constexpr const char* kOther = "00:1A:7D:DA:71:14";

std::string getData(int type, const char* address, size_t capacity = 64, int* result = nullptr) {
    std::vector<char> buffer(capacity, 'x');
    size_t length = capacity;
    int r = BTKCGetData(type, address, buffer.data(), &length);
    if (result) *result = r;
    return r == kBTKCSuccess ? std::string(buffer.data(), length) : "(" + std::to_string(r) + ")";
}

class KeychainStore : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    const LeDeviceAddress le{1, {0xC0, 0x11, 0x22, 0x33, 0x44, 0x55}};
    const LeDeviceId id{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                        0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
};

TEST_F(KeychainStore, ClassicValuesLandInOneDictionaryOfTexts) {
    struct Case {
        int type;
        const char* value;
    } cases[] = {{kBTKCPincode, "0000"},
                 {kBTKCLinkKey, "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF"},
                 {kBTKCLinkKeyType, "AuthComboP256"},
                 {kBTKCLocalAddress, "00:AA:BB:CC:DD:EE"},
                 {kBTKCQuaspAccIRK, "01-02"},
                 {kBTKCQuaspAccEncKey, "03-04"},
                 {kBTKCQuaspAccKey, "05-06"},
                 {kBTKCQuaspAccHint, "07-08"},
                 {kBTKCQuaspAccRachet, "0A-0B-0C-0D-0e"}};
    for (const auto& c : cases) ASSERT_EQ(BTKCSetData(c.type, kAddress, c.value), kBTKCSuccess) << c.type;
    for (const auto& c : cases) EXPECT_EQ(getData(c.type, kAddress), c.value) << c.type;

    auto found = items(kBTKCClassicService);
    ASSERT_EQ(found.size(), 1u);
    const auto& a = found[0].attributes;
    EXPECT_EQ(a.account, kAddress);
    EXPECT_EQ(a.accessGroup, kBTKCAccessGroup);
    EXPECT_FALSE(a.synchronizable);
    EXPECT_EQ(a.accessibility, keychain::kAccessibleAlwaysThisDeviceOnly);
    EXPECT_EQ(a.label, "");
    EXPECT_EQ(a.syncViewHint, "");
    EXPECT_EQ(
        plistlibView(root, *found[0].secret),
        "{\"LinkKey\": \"00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF\", \"LinkKeyType\": "
        "\"AuthComboP256\", "
        "\"LocalAddress\": \"00:AA:BB:CC:DD:EE\", \"Pincode\": \"0000\", \"QuaspAccEncKey\": \"03-04\", "
        "\"QuaspAccHint\": \"07-08\", \"QuaspAccIRK\": \"01-02\", \"QuaspAccKey\": \"05-06\", "
        "\"QuaspAccRachet\": \"0A-0B-0C-0D-0e\"}");
    // Ciphertext only on disk.
    std::ifstream in(keychain::storePath(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find("AuthComboP256"), std::string::npos);
    EXPECT_EQ(bytes.str().find("plist"), std::string::npos);
}

TEST_F(KeychainStore, BadTypesAndTextsAreRefusedBeforeTheKeychain) {
    for (int type : {0, 3, 12, 512, -1, 257}) {
        EXPECT_EQ(BTKCSetData(type, kAddress, "x"), kBTKCInvalidType) << type;
        EXPECT_EQ(getData(type, kAddress), "(-65001)") << type;
    }
    EXPECT_EQ(BTKCSetData(kBTKCPincode, kAddress, "\xC3\x28"), kBTKCInvalidType);
    EXPECT_EQ(BTKCSetData(kBTKCPincode, "\xFF:1A", "0000"), kBTKCInvalidType);
    EXPECT_TRUE(items(kBTKCClassicService).empty());
}

TEST_F(KeychainStore, ReadsOfWhatIsNotThere) {
    int r = 0;
    char buffer[8] = "junk";
    size_t length = sizeof buffer;
    EXPECT_EQ(BTKCGetData(kBTKCPincode, kAddress, buffer, &length), kBTKCNoItem);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(length, 0u);
    ASSERT_EQ(BTKCSetData(kBTKCPincode, kAddress, "123456789"), kBTKCSuccess);
    EXPECT_EQ(getData(kBTKCLinkKey, kAddress), "(155)");
    // A buffer that cannot hold the text and its NUL gets nothing, and learns the length needed.
    std::vector<char> small(9, 'x');
    length = small.size();
    EXPECT_EQ(BTKCGetData(kBTKCPincode, kAddress, small.data(), &length), kBTKCBufferTooSmall);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(getData(kBTKCPincode, kAddress, 10, &r), "123456789");
    EXPECT_EQ(r, kBTKCSuccess);
}

TEST_F(KeychainStore, DeletingValuesKeepsTheRestOrTheWholeItemGoes) {
    struct Case {
        const char* name;
        std::vector<int> stored;
        int mask;
        const char* left;  // plistlib view, or the count of items
    } cases[] = {
        {"key and type with only the local address",
         {kBTKCLinkKey, kBTKCLinkKeyType, kBTKCLocalAddress},
         6,
         "items: 0"},
        {"key and type beside a PIN",
         {kBTKCPincode, kBTKCLinkKey, kBTKCLinkKeyType, kBTKCLocalAddress},
         6,
         "{\"LocalAddress\": \"v8\", \"Pincode\": \"v1\"}"},
        {"the local address bit is not taken",
         {kBTKCPincode, kBTKCLocalAddress},
         8,
         "{\"LocalAddress\": \"v8\", \"Pincode\": \"v1\"}"},
        {"the Quasp keys together",
         {kBTKCPincode, kBTKCQuaspAccIRK, kBTKCQuaspAccEncKey, kBTKCQuaspAccKey, kBTKCQuaspAccHint,
          kBTKCQuaspAccRachet},
         0x1F0,
         "{\"Pincode\": \"v1\"}"},
    };
    for (const auto& c : cases) {
        for (int type : c.stored)
            ASSERT_EQ(BTKCSetData(type, kAddress, ("v" + std::to_string(type)).c_str()), 0);
        EXPECT_EQ(BTKCDeleteData(kAddress, c.mask), kBTKCSuccess) << c.name;
        EXPECT_EQ(onlyItemView(root, kBTKCClassicService), c.left) << c.name;
        keychain::deleteItems({std::string(kBTKCClassicService), std::nullopt, std::nullopt, std::nullopt});
    }
    EXPECT_EQ(BTKCDeleteData(kAddress, 1), kBTKCNoItem);
}

TEST_F(KeychainStore, AllClassicItemsAreListedAndCleared) {
    ASSERT_EQ(BTKCSetData(kBTKCPincode, kAddress, "1"), 0);
    ASSERT_EQ(BTKCSetData(kBTKCLinkKey, kOther, "2"), 0);
    ASSERT_EQ(BTKCSetData(kBTKCPincode, kOther, "3"), 0);
    // An account that is no address is not a device.
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, "not an address", kBTKCAccessGroup}, "<dict/>"), 0);
    std::vector<Device*> devices;
    EXPECT_EQ(BTKCCopyPairedDevices(devices), 0);
    std::vector<std::string> names;
    for (Device* d : devices) names.push_back(bdAddrToString(d->address()));
    EXPECT_EQ(names, (std::vector<std::string>{kAddress, kOther}));

    EXPECT_EQ(BTKCDeleteAllData(kBTKCPincode), 0);
    EXPECT_EQ(getData(kBTKCPincode, kAddress), "(-65002)");
    EXPECT_EQ(getData(kBTKCPincode, kOther), "(155)");
    EXPECT_EQ(getData(kBTKCLinkKey, kOther), "2");
}

TEST_F(KeychainStore, AnItemOfAnotherGroupMovesIntoOursAndAStaleCopyGoes) {
    const std::string value = *platform::plist::serialize(
        platform::Value(BTKCDictionary{{"Pincode", platform::Value("4321")}}), platform::plist::Format::XML);
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, kAddress, "com.zelko.OldGroup"}, value), 0);
    EXPECT_EQ(getData(kBTKCPincode, kAddress), "4321");
    auto found = items(kBTKCClassicService);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attributes.accessGroup, kBTKCAccessGroup);

    // Both a stale copy and ours: only the stale one is deleted, and ours is what reads.
    const std::string stale = *platform::plist::serialize(
        platform::Value(BTKCDictionary{{"Pincode", platform::Value("9999")}}), platform::plist::Format::XML);
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, kAddress, "COM.zelko.older"}, stale), 0);
    EXPECT_EQ(getData(kBTKCPincode, kAddress), "4321");
    found = items(kBTKCClassicService);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attributes.accessGroup, kBTKCAccessGroup);
    // A group that differs from ours only in case is ours.
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, kOther, "COM.ZELKO.BLUETOOTH"}, stale), 0);
    EXPECT_EQ(getData(kBTKCPincode, kOther), "9999");
}

TEST_F(KeychainStore, AWriteThatCannotUpdateTheItemSaysSo) {
    // An item only in another group (its move not made yet): the update within our group finds
    // nothing, and the caller hears that rather than success; the item is left as it was.
    const std::string value = *platform::plist::serialize(
        platform::Value(BTKCDictionary{{"Pincode", platform::Value("4321")}}), platform::plist::Format::XML);
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, kAddress, "com.zelko.OldGroup"}, value), 0);
    EXPECT_EQ(_BTKCSetData(kAddress, nullptr, BTKCDictionary{{"Pincode", platform::Value("1")}},
                           kBTKCClassicService, false),
              kBTKCItemNotFound);
    auto found = items(kBTKCClassicService);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].attributes.accessGroup, "com.zelko.OldGroup");
    EXPECT_EQ(*found[0].secret, value);
    EXPECT_EQ(_BTKCSetData(nullptr, nullptr, {}, nullptr, false), kBTKCQueryNotBuilt);
}

TEST_F(KeychainStore, ValueDataThatIsNoDictionaryReadsAsAbsentAndIsReplaced) {
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, kAddress, kBTKCAccessGroup},
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"),
              0);
    ASSERT_EQ(keychain::addItem({kBTKCClassicService, kOther, kBTKCAccessGroup}, "not a list"), 0);
    for (const char* address : {kAddress, kOther}) {
        EXPECT_EQ(getData(kBTKCPincode, address), "(-65002)") << address;
        EXPECT_EQ(BTKCSetData(kBTKCPincode, address, "77"), 0) << address;
        EXPECT_EQ(getData(kBTKCPincode, address), "77") << address;
    }
}

TEST_F(KeychainStore, WhileTheKeychainUpgradeIsPendingNothingIsWritten) {
    // A store of the first schema, with four items, that another process holds.
    const std::string data = KEYCHAIN_TEST_DATA "/old-schema/";
    std::filesystem::create_directories(root("/var/Keychains"));
    for (const char* name : {"keychain-2.db", "keychain.key"})
        std::filesystem::copy_file(data + name, root("/var/Keychains/") + name);
    zelko::testing::SqliteLockHolder holder(keychain::storePath());
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(BTKCSetData(kBTKCPincode, kAddress, "1"), kBTKCUpgradePending);
    EXPECT_EQ(getData(kBTKCPincode, kAddress), "(-34019)");
    EXPECT_EQ(BTKCDeleteData(kAddress, 1), kBTKCUpgradePending);
    EXPECT_EQ(BTKCSetLEData(le, id, 10, id.data(), 16, false), kBTKCUpgradePending);
    const uint8_t root16[16] = {};
    size_t length = 0;
    uint8_t buffer[16];
    EXPECT_EQ(BTKCCopyGlobalData(kBTKCGlobalIdentityRoot, buffer, sizeof buffer, &length),
              kBTKCUpgradePending);
    EXPECT_EQ(BTKCSetGlobalData(kBTKCGlobalIdentityRoot, root16, sizeof root16), kBTKCUpgradePending);
    holder.release();
    EXPECT_EQ(zelko::testing::sqliteShell(keychain::storePath(), "SELECT count(*) FROM genp"), "4\n");
    EXPECT_EQ(items(kBTKCClassicService).size(), 0u);
}

TEST_F(KeychainStore, LeValuesByTypeServiceAndFlag) {
    const uint8_t ltk[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                             0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    const uint8_t two[2] = {0xAB, 0xCD};
    ASSERT_EQ(BTKCSetLEData(le, id, 0, ltk, 16, false), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 1, two, 1, false), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 9, two, 2, false), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 10, ltk, 16, false), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 16, two, 2, false), 0);
    auto local = items(kBTKCLeService);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].attributes.account, "Random C0:11:22:33:44:55");
    EXPECT_EQ(local[0].attributes.label, "01234567-89AB-CDEF-1032-547698BADCFE");
    EXPECT_FALSE(local[0].attributes.synchronizable);
    EXPECT_EQ(local[0].attributes.accessibility, keychain::kAccessibleAlwaysThisDeviceOnly);
    EXPECT_EQ(plistlibView(root, *local[0].secret),
              "{\"Derive LKLTK\": \"abcd\", \"Local Encryption\": {\"Random Number\": \"abcd\"}, \"Remote "
              "Encryption\": "
              "{\"Long-term Key\": \"101112131415161718191a1b1c1d1e1f\", \"Long-term Key Length\": \"ab\"}, "
              "\"Remote IRK\": \"101112131415161718191a1b1c1d1e1f\"}");

    // The synchronised copy of the remote IRK has its own item; any other type stays local.
    ASSERT_EQ(BTKCSetLEData(le, id, 10, two, 2, true), 0);
    auto synced = items(kBTKCLeSyncService);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_TRUE(synced[0].attributes.synchronizable);
    EXPECT_EQ(synced[0].attributes.accessibility, keychain::kAccessibleAlways);
    EXPECT_EQ(synced[0].attributes.syncViewHint, keychain::kSyncViewMasterKeys);
    EXPECT_EQ(plistlibView(root, *synced[0].secret), "{\"Remote IRK\": \"abcd\"}");
    ASSERT_EQ(BTKCSetLEData(le, id, 3, two, 2, true), 0);
    EXPECT_EQ(items(kBTKCLeSyncService).size(), 1u);
    EXPECT_EQ(items(kBTKCLeService).size(), 2u);  // with the caller's flag, beside the local item

    std::vector<uint8_t> localValue, syncedValue;
    size_t localLength = 99, syncedLength = 99;
    int localStatus = 1, syncedStatus = 1;
    BTKCCopyLEData(le, 10, &localValue, &localLength, &localStatus, &syncedValue, &syncedLength,
                   &syncedStatus);
    EXPECT_EQ(localStatus, 0);
    EXPECT_EQ(localLength, 16u);
    EXPECT_EQ(localValue, std::vector<uint8_t>(ltk, ltk + 16));
    EXPECT_EQ(syncedStatus, 0);
    EXPECT_EQ(syncedValue, std::vector<uint8_t>(two, two + 2));
    BTKCCopyLEData(le, 5, &localValue, &localLength, &localStatus, nullptr, nullptr, nullptr);
    EXPECT_EQ(localLength, 0u);  // not stored

    for (int type : {11, 17, -1}) {
        EXPECT_EQ(BTKCSetLEData(le, id, type, two, 2, false), kBTKCInvalidType) << type;
        EXPECT_EQ(_BTKCCopyLEData(le, type, &localValue, &localLength, kBTKCLeService, false),
                  kBTKCInvalidType);
        EXPECT_FALSE(BTKCLEKeyName(type));
    }
}

TEST_F(KeychainStore, RemovingTheLastLeValueDeletesTheItem) {
    const uint8_t two[2] = {1, 2};
    ASSERT_EQ(BTKCSetLEData(le, id, 0, two, 2, false), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 12, two, 2, false), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 0, nullptr, 0, false), 0);
    // An emptied sub-dictionary stays.
    EXPECT_EQ(onlyItemView(root, kBTKCLeService), "{\"Remote CSRK\": \"0102\", \"Remote Encryption\": {}}");
    ASSERT_EQ(BTKCSetLEData(le, id, 12, nullptr, 0, false), 0);
    EXPECT_EQ(onlyItemView(root, kBTKCLeService), "{\"Remote Encryption\": {}}");
    // Only an empty top level deletes.
    ASSERT_EQ(BTKCSetLEData(le, id, 10, two, 2, true), 0);
    ASSERT_EQ(BTKCSetLEData(le, id, 10, nullptr, 0, true), 0);
    EXPECT_TRUE(items(kBTKCLeSyncService).empty());
}

TEST_F(KeychainStore, LeAddressesAreListedWithTheirIdentifiers) {
    const uint8_t two[2] = {1, 2};
    const LeDeviceAddress other{0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
    ASSERT_EQ(BTKCSetLEData(le, id, 10, two, 2, false), 0);
    ASSERT_EQ(BTKCSetLEData(other, LeDeviceId{}, 10, two, 2, true), 0);
    // The all-zero address and an unlabelled item.
    ASSERT_EQ(keychain::addItem({kBTKCLeService, "Public 00:00:00:00:00:00", kBTKCAccessGroup}, "<dict/>"),
              0);
    ASSERT_EQ(keychain::addItem({kBTKCLeService, "Public 00:1A:7D:DA:71:13", kBTKCAccessGroup}, "<dict/>"),
              0);
    LeAddressMap local, synced;
    EXPECT_EQ(BTKCCopyLocalLEAddresses(local), 0);
    EXPECT_EQ(BTKCCopySyncedLEAddresses(synced), 0);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local.at(le), id);
    EXPECT_EQ(local.at(other), LeDeviceId{});
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced.count(other), 1u);

    EXPECT_EQ(BTKCDeleteLEData(le), kBTKCItemNotFound);  // nothing synchronised for it
    EXPECT_EQ(BTKCDeleteLEData(other), 0);
    local.clear();
    synced.clear();
    EXPECT_EQ(BTKCCopyLocalLEAddresses(local), 0);  // the zero address is still stored
    EXPECT_TRUE(local.empty());
    EXPECT_EQ(BTKCCopySyncedLEAddresses(synced), kBTKCItemNotFound);
}

TEST_F(KeychainStore, GlobalRootsOneItemEach) {
    struct Case {
        int type;
        const char* account;
        size_t size;
    } cases[] = {{1, "Encryption Root", 16},       {2, "Identity Root", 16},
                 {4, "Cloud Master Key Root", 32}, {5, "Cloud Private Key Root", 96},
                 {6, "Cloud Public Key Root", 64}, {7, "Cloud Nonce Root", 16}};
    for (const auto& c : cases) {
        std::vector<uint8_t> value(c.size);
        for (size_t i = 0; i < c.size; ++i) value[i] = uint8_t(c.type * 16 + i);
        ASSERT_EQ(BTKCSetGlobalData(c.type, value.data(), value.size()), 0) << c.type;
        std::vector<keychain::FoundItem> found;
        ASSERT_EQ(
            keychain::copyMatching({kBTKCGlobalService, std::string(c.account), std::nullopt, std::nullopt},
                                   true, 0, found),
            0)
            << c.type;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].attributes.accessGroup, kBTKCAccessGroup);
        EXPECT_FALSE(found[0].attributes.synchronizable);
        EXPECT_EQ(found[0].attributes.label, "");
        std::string hex;
        for (uint8_t b : value) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        EXPECT_EQ(plistlibView(root, *found[0].secret), "{\"KEY\": \"" + hex + "\"}") << c.type;
        std::vector<uint8_t> back(96);
        size_t length = 0;
        EXPECT_EQ(BTKCCopyGlobalData(c.type, back.data(), back.size(), &length), 0);
        EXPECT_EQ(length, c.size);
        back.resize(length);
        EXPECT_EQ(back, value);
    }
    EXPECT_EQ(items(kBTKCGlobalService).size(), 6u);

    // A buffer shorter than the root gets nothing, and learns the length.
    uint8_t shortBuffer[8] = {};
    size_t length = 0;
    EXPECT_EQ(BTKCCopyGlobalData(5, shortBuffer, sizeof shortBuffer, &length), kBTKCBufferTooSmall);
    EXPECT_EQ(length, 96u);
    EXPECT_EQ(shortBuffer[0], 0);

    for (int type : {0, 3, 8, -1}) {
        EXPECT_EQ(BTKCSetGlobalData(type, shortBuffer, 1), kBTKCInvalidType) << type;
        EXPECT_EQ(BTKCCopyGlobalData(type, shortBuffer, 1, &length), kBTKCInvalidType) << type;
    }
    for (int type : {1, 2, 5, 3}) EXPECT_EQ(BTKCDeleteGlobalData(type), kBTKCInvalidType) << type;
    EXPECT_EQ(BTKCDeleteGlobalData(4), 0);
    EXPECT_EQ(BTKCCopyGlobalData(4, shortBuffer, sizeof shortBuffer, &length), kBTKCNoGlobalValue);
    EXPECT_EQ(BTKCDeleteGlobalData(4), kBTKCItemNotFound);

    // A "KEY" that is no data is no value.
    ASSERT_EQ(BTKCDeleteData("unused", 0), kBTKCNoItem);
    ASSERT_EQ(_BTKCSetData("Cloud Nonce Root", nullptr, BTKCDictionary{{"KEY", platform::Value("text")}},
                           kBTKCGlobalService, false),
              0);
    EXPECT_EQ(BTKCCopyGlobalData(7, shortBuffer, sizeof shortBuffer, &length), kBTKCNoGlobalValue);
}

}  // namespace
