#include "Server/pairing/RootKeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Server/le/LeDeviceManager.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/managers/StackEventListener.h"
#include "platform/keychain/Keychain.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/SqliteLockHolder.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using Key = std::array<uint8_t, 16>;

Key storedRoot(int type) {
    Key k{};
    uint32_t length = 0;
    EXPECT_EQ(BTKCGetRootKey(type, k.data(), k.size(), &length), kBTKCStatusOk);
    EXPECT_EQ(length, 16u);
    return k;
}

LeDeviceId identifierOf(const LeDeviceAddress& address) {
    LeDeviceManager m;
    m.protectedCacheLoaded(0, 0);
    return m.getDeviceForAddress(address, true, true);
}

class RootKeys : public ::testing::Test {
  protected:
    // The derivation key is process-wide: a daemon test run before this one may have left it.
    void SetUp() override { OI_ClearUuidDerivationKey(); }
    void TearDown() override { OI_ClearUuidDerivationKey(); }
    zelko::testing::ScratchRoot root;
    const LeDeviceAddress address{0, {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x13}};
};

TEST_F(RootKeys, CreatedOnFirstReadAndTheSameAfterARestart) {
    uint32_t length = 0;
    Key buffer{};
    EXPECT_EQ(BTKCGetRootKey(kBTKCRootKeyIdentity, buffer.data(), buffer.size(), &length),
              kBTKCStatusNotFound);

    ASSERT_EQ(readRootKeys(), 0);
    const LeRootKeys first = currentRootKeys();
    ASSERT_TRUE(first.loaded);
    EXPECT_EQ(storedRoot(kBTKCRootKeyIdentity), first.identityRoot);
    EXPECT_EQ(storedRoot(kBTKCRootKeyEncryption), first.encryptionRoot);
    EXPECT_NE(first.identityRoot, first.encryptionRoot);
    Key irk{}, dhk{};
    ASSERT_EQ(LE_SMP_Crypto_d1(first.identityRoot.data(), 1, 0, irk.data()), OI_OK);
    ASSERT_EQ(LE_SMP_Crypto_d1(first.identityRoot.data(), 3, 0, dhk.data()), OI_OK);
    EXPECT_EQ(first.localIrk, irk);
    EXPECT_EQ(first.dhk, dhk);
    EXPECT_NE(first.localIrk, first.dhk);
    ASSERT_TRUE(OI_HasUuidDerivationKey());
    const LeDeviceId id = identifierOf(address);

    // A restarted daemon: no derivation key in memory, the same keychain store.
    OI_ClearUuidDerivationKey();
    ASSERT_EQ(readRootKeys(), 0);
    const LeRootKeys second = currentRootKeys();
    EXPECT_EQ(second.identityRoot, first.identityRoot);
    EXPECT_EQ(second.encryptionRoot, first.encryptionRoot);
    EXPECT_EQ(second.localIrk, first.localIrk);
    EXPECT_EQ(identifierOf(address), id);

    // A new store gives new roots and so other identifiers.
    {
        zelko::testing::ScratchRoot other;
        OI_ClearUuidDerivationKey();
        ASSERT_EQ(readRootKeys(), 0);
        EXPECT_NE(currentRootKeys().identityRoot, first.identityRoot);
        EXPECT_NE(identifierOf(address), id);
    }
}

TEST_F(RootKeys, AStoredValueOfTheWrongLengthIsReplaced) {
    const uint8_t shortValue[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(BTKCSetRootKey(kBTKCRootKeyIdentity, shortValue, sizeof shortValue), kBTKCStatusOk);
    const Key longValue[2] = {};  // 32 bytes: longer than the root
    ASSERT_EQ(BTKCSetRootKey(kBTKCRootKeyEncryption, longValue[0].data(), 32), kBTKCStatusOk);
    ASSERT_EQ(readRootKeys(), 0);
    const LeRootKeys keys = currentRootKeys();
    EXPECT_EQ(storedRoot(kBTKCRootKeyIdentity), keys.identityRoot);
    EXPECT_EQ(storedRoot(kBTKCRootKeyEncryption), keys.encryptionRoot);
    EXPECT_NE(keys.encryptionRoot, Key{});
}

TEST_F(RootKeys, TypesOutsideTheGlobalItemsAreRefused) {
    Key k{};
    uint32_t length = 0;
    for (int type : {0, 3, 8, -1}) {
        EXPECT_EQ(BTKCGetRootKey(type, k.data(), k.size(), &length), kBTKCStatusBadType) << type;
        EXPECT_EQ(BTKCSetRootKey(type, k.data(), k.size()), kBTKCStatusBadType) << type;
    }
}

TEST_F(RootKeys, AnUnwritableStoreAnswers130) {
    // A directory where the store file belongs: nothing can be read or written.
    std::filesystem::create_directories(platform::keychain::storePath());
    EXPECT_EQ(readRootKeys(), 130);
    EXPECT_FALSE(OI_HasUuidDerivationKey());
}

// A keychain written when the roots were raw bytes in "com.zelko.tethrad.globals" (identity
// root 10..1F, encryption root E0..EF), beside other daemons' items.
class RootKeysOfAnEarlierLayout : public RootKeys {
  protected:
    void SetUp() override {
        RootKeys::SetUp();
        const std::string data = KEYCHAIN_TEST_DATA "/old-schema/";
        std::filesystem::create_directories(root("/var/Keychains"));
        for (const char* name : {"keychain-2.db", "keychain.key"}) {
            std::filesystem::copy_file(data + name, root("/var/Keychains/") + name);
            ::chmod((root("/var/Keychains/") + name).c_str(), 0600);
        }
        for (int i = 0; i < 16; ++i) {
            oldIdentity[i] = uint8_t(0x10 + i);
            oldEncryption[i] = uint8_t(0xE0 + i);
        }
    }
    std::string itemsOf(const char* service) {
        return zelko::testing::sqliteShell(
            platform::keychain::storePath(),
            std::string("SELECT account, agrp FROM genp WHERE service = '") + service + "' ORDER BY account");
    }
    Key oldIdentity{}, oldEncryption{};
};

TEST_F(RootKeysOfAnEarlierLayout, AreMovedAndKeptNotRegenerated) {
    ASSERT_EQ(readRootKeys(), 0);
    const LeRootKeys keys = currentRootKeys();
    EXPECT_EQ(keys.identityRoot, oldIdentity);
    EXPECT_EQ(keys.encryptionRoot, oldEncryption);
    EXPECT_EQ(itemsOf("com.zelko.tethrad.globals"), "");
    // Beside them the cloud keys, which that layout did not have.
    EXPECT_EQ(itemsOf(kBTKCGlobalService),
              "Cloud Nonce Root|com.zelko.bluetooth\nCloud Private Key Root|com.zelko.bluetooth\n"
              "Cloud Public Key Root|com.zelko.bluetooth\nEncryption Root|com.zelko.bluetooth\n"
              "Identity Root|com.zelko.bluetooth\n");
    uint8_t value[16];
    size_t length = 0;
    ASSERT_EQ(BTKCCopyGlobalData(kBTKCGlobalIdentityRoot, value, sizeof value, &length), 0);
    EXPECT_TRUE(std::equal(value, value + 16, oldIdentity.begin()));
    // The other daemons' items are still there.
    EXPECT_EQ(*platform::keychain::SecItemCopySecret(
                  {"com.zelko.virelo.password", "route-password:LivingRoom", "com.zelko.sonivod"}, nullptr),
              "sesame-77");
    // And a restart reads the same roots from the new items.
    OI_ClearUuidDerivationKey();
    ASSERT_EQ(readRootKeys(), 0);
    EXPECT_EQ(currentRootKeys().identityRoot, oldIdentity);
}

TEST_F(RootKeysOfAnEarlierLayout, WhileTheKeychainIsHeldTheReadFailsAndChangesNothing) {
    {
        zelko::testing::SqliteLockHolder holder(platform::keychain::storePath());
        ASSERT_TRUE(holder.held());
        Key k{};
        uint32_t length = 0;
        EXPECT_EQ(BTKCGetRootKey(kBTKCRootKeyIdentity, k.data(), k.size(), &length),
                  kBTKCStatusUpgradePending);
        EXPECT_EQ(readRootKeys(), 130);
    }
    EXPECT_EQ(itemsOf("com.zelko.tethrad.globals"),
              "EncryptionRoot|com.zelko.tethrad\nIdentityRoot|com.zelko.tethrad\n");
    ASSERT_EQ(readRootKeys(), 0);
    EXPECT_EQ(currentRootKeys().identityRoot, oldIdentity);
}

// A stack start hands this keychain's keys to a running stack's security layer, which can then
// make resolvable private addresses.
class RootKeysOnAStack : public l2captest::TwoStackFixture {
  public:
    RootKeysOnAStack() { withLe = true; }
    void TearDown() override {
        OI_ClearUuidDerivationKey();
        TwoStackFixture::TearDown();
    }
};

TEST_F(RootKeysOnAStack, AStackStartSetsTheKeysInTheStack) {
    LeSecurityManager manager;
    manager.stackWillStart();
    const LeRootKeys keys = currentRootKeys();
    ASSERT_TRUE(keys.loaded);
    // Stored on this (fresh) keychain: the keys of this read, not of an earlier one.
    EXPECT_EQ(storedRoot(kBTKCRootKeyIdentity), keys.identityRoot);
    Key irk{};
    OI_StackLock();
    std::copy(LE_SMP_GetLocalIrk(), LE_SMP_GetLocalIrk() + 16, irk.begin());
    const OI_STATUS made = LE_GAP_GenerateAddress(LE_ADDR_RESOLVABLE);
    OI_StackUnlock();
    EXPECT_EQ(irk, keys.localIrk);
    EXPECT_EQ(made, OI_OK);
}

}  // namespace
