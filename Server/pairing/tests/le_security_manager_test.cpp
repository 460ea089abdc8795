/*
 * Exercises LeSecurityManager at two depths. The plain fixture feeds it key maps, root keys and
 * debug settings held under a scratch root and checks what it derives or reports. The stack
 * fixtures run it against a stack with LE on a virtual air, where the stack's single-owner
 * callback tables, the resolving cache, a recording chipset and finally a whole pairing with a
 * peer stack show what it did. There a run goes stackWillStart, stackDidStart, stackWillStop, and
 * calls into the stack are made under the stack lock. Settings, log configuration and the
 * installed chipset are process-wide, so fixtures and guards put them back.
 */
#include "Server/pairing/LeSecurityManager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "Server/core/WorkQueue.h"
#include "Server/pairing/RootKeys.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/DebugSettings.h"
#include "platform/log/Log.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/runtime/crypto.h"
#include "testing/scratch/ScratchRoot.h"
#include "Server/le/LeDeviceManager.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using Key = std::array<uint8_t, 16>;

// Initialised by a call, so the registration runs while the program's globals are set up, ahead of
// the fixture further down that talks to the peer.
const bool kPeerVerbs = leowner::registerPeerVerbs();

// Ids differ in their last byte alone, so ids made from rising numbers also sort in rising order.
LeDeviceId deviceId(uint8_t n) {
    LeDeviceId id{};
    id[15] = n;
    return id;
}

// An empty value is still set, with length 0, so a key that is present but empty can be told from
// one that is absent.
LeSecurityKeyMapHandle mapWith(std::initializer_list<std::pair<int, std::vector<uint8_t>>> values) {
    auto map = std::make_shared<LeSecurityKeyMap>();
    for (const auto& [type, bytes] : values) map->set(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return map;
}

// Lower case, two digits an octet with the leading zero kept: {0x0A, 0xFF} gives "0aff". The
// openssl key argument and the comparisons with recorded calls depend on that fixed width.
std::string hexOf(const uint8_t* bytes, size_t n) {
    std::string out;
    // Two digits and the terminator that snprintf writes.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// AES-128 of one block by the openssl command line; key and block as the cipher takes them.
Key opensslAes128(const Key& keyMsbFirst, const Key& blockMsbFirst, const std::string& dir) {
    const std::string in = dir + "/block.in", out = dir + "/block.out";
    // The stream is a temporary, destroyed at the end of this statement, so the block is flushed
    // and the file closed before openssl opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(blockMsbFirst.data()), 16);
    // ECB over one block is the bare cipher. Without -nopad openssl would append a block of
    // padding and the output would be 32 bytes, not 16.
    const std::string command = "openssl enc -aes-128-ecb -nopad -K " + hexOf(keyMsbFirst.data(), 16) + " -in " + in +
                                " -out " + out + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream result(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
    Key k{};
    // A wrong size is reported but does not end the function, so the copy below is bounded by what
    // was really read; octets that are missing stay zero.
    EXPECT_EQ(bytes.size(), 16u);
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 16), k.begin());
    return k;
}

// Works on its own copy, so the caller's key keeps its order.
Key reversed(Key k) {
    std::reverse(k.begin(), k.end());
    return k;
}

// The scratch root is a member, so it exists before SetUp reloads the settings from it and is
// removed only after TearDown. The derivation key is cleared because it would otherwise outlive
// the test that set it.
class LeSecurityManagerKeys : public ::testing::Test {
  protected:
    void SetUp() override { DebugSettings::instance()->reload(); }
    void TearDown() override { OI_ClearUuidDerivationKey(); }
    zelko::testing::ScratchRoot root;
};

// What counts as paired: an encryption key of either side, never an IRK, an address or the
// no-keys mark alone.
TEST_F(LeSecurityManagerKeys, PairedMeansAnEncryptionKeyOfEitherSide) {
    // The two flags are independent: an empty LTK counts as stored but not as paired, and the
    // no-keys mark counts as neither.
    const struct {
        const char* name;
        LeSecurityKeyMapHandle keys;
        bool paired, storedKeys;
    } cases[] = {
        {"remote LTK", mapWith({{kLeKeyRemoteLtk, std::vector<uint8_t>(16, 1)}}), true, true},
        {"remote EDIV", mapWith({{kLeKeyRemoteEdiv, {1, 2}}}), true, true},
        {"local Rand", mapWith({{kLeKeyLocalRand, std::vector<uint8_t>(8, 3)}}), true, true},
        {"local LTK", mapWith({{kLeKeyLocalLtk, std::vector<uint8_t>(16, 4)}}), true, true},
        {"synchronised IRK only", mapWith({{kLeKeyRemoteIrk, std::vector<uint8_t>(16, 5)}}), false, true},
        {"address only", mapWith({{kLeKeyRemoteAddress, std::vector<uint8_t>(7, 6)}}), false, true},
        {"no keys distributed", mapWith({{kLeKeyNoKeysDistributed, {1}}}), false, false},
        {"an empty LTK", mapWith({{kLeKeyRemoteLtk, {}}}), false, true},
    };
    LeSecurityManager manager;
    uint8_t n = 1;
    // Cases get the ids 1 to 8 in table order; the counter starts over below so that the checks
    // meet the same ids.
    for (const auto& c : cases) manager.setPairedKeys(deviceId(n++), c.keys);
    n = 1;
    std::vector<LeDeviceId> expected;
    for (const auto& c : cases) {
        const LeDeviceId id = deviceId(n++);
        EXPECT_EQ(manager.isDevicePaired(id), c.paired) << c.name;
        EXPECT_EQ(manager.hasStoredKeys(id), c.storedKeys) << c.name;
        if (c.paired) expected.push_back(id);
    }
    // Compares order as well as content: the four paired cases come first in the table, so ids 1
    // to 4 are expected in that order.
    EXPECT_EQ(manager.getPairedDevices(), expected);
    EXPECT_TRUE(manager.hasPairedDevices());
    // An id that was never given keys is simply not paired.
    EXPECT_FALSE(manager.isDevicePaired(deviceId(99)));

    // A second manager, because the first one holds paired devices. With only an IRK stored, the
    // overall answer has to be no, as it is for the single device.
    LeSecurityManager unpaired;
    unpaired.setPairedKeys(deviceId(1), mapWith({{kLeKeyRemoteIrk, std::vector<uint8_t>(16, 5)}}));
    EXPECT_FALSE(unpaired.hasPairedDevices());
}

TEST_F(LeSecurityManagerKeys, TheStackRecordTakesEachFieldWithItsBit) {
    std::vector<uint8_t> localLtk(16), remoteLtk(16), irk(16);
    // The ranges 0x10 to 0x1F, 0x30 to 0x3F and 0x50 to 0x5F do not overlap, so a value copied
    // into the wrong field cannot compare equal.
    for (int i = 0; i < 16; ++i) localLtk[i] = uint8_t(0x10 + i), remoteLtk[i] = uint8_t(0x30 + i), irk[i] = uint8_t(0x50 + i);
    const auto full = mapWith({{kLeKeyLocalLtk, localLtk},
                               {kLeKeyLocalLtkLength, {16}},
                               {kLeKeyLocalLtkType, {3}},
                               {kLeKeyLocalEdiv, {0x34, 0x12}},
                               {kLeKeyLocalRand, {1, 2, 3, 4, 5, 6, 7, 8}},
                               {kLeKeyRemoteLtk, remoteLtk},
                               {kLeKeyRemoteLtkLength, {12}},
                               {kLeKeyRemoteLtkType, {1}},
                               {kLeKeyRemoteEdiv, {0x78, 0x56}},
                               {kLeKeyRemoteRand, {8, 7, 6, 5, 4, 3, 2, 1}},
                               {kLeKeyRemoteIrk, irk},
                               {kLeKeyRemoteAddress, {1, 0xC0, 1, 2, 3, 4, 5}},
                               {kLeKeyDeriveLinkKey, {1}}});
    LE_SECURITY_KEYS k{};
    LeSecurityManager::fillStackKeys(*full, k);
    // All nine presence bits, 0 to 8, and none above them.
    EXPECT_EQ(k.presence, 0x1FF);
    EXPECT_EQ(k.localLtkSize, 16);
    EXPECT_EQ(k.localLtkType, 3);
    EXPECT_TRUE(std::equal(localLtk.begin(), localLtk.end(), k.localLtk));
    // EDIV is stored low octet first: {0x34, 0x12} reads as 0x1234. The Rand below is copied octet
    // by octet without turning, so its last octet is still 8.
    EXPECT_EQ(k.localEdiv, 0x1234);
    EXPECT_EQ(k.localRand[7], 8);
    EXPECT_TRUE(std::equal(remoteLtk.begin(), remoteLtk.end(), k.peerLtk));
    EXPECT_EQ(k.peerLtkSize, 12);
    EXPECT_EQ(k.peerLtkType, 1);
    EXPECT_EQ(k.peerEdiv, 0x5678);
    EXPECT_EQ(k.peerRand[0], 8);
    EXPECT_TRUE(std::equal(irk.begin(), irk.end(), k.peerIrk));
    // Octet 0 of the identity address is its type, so the first octet of the address proper, 0xC0,
    // sits at index 1.
    EXPECT_EQ(k.peerIdentityAddress[1], 0xC0);
    EXPECT_EQ(k.deriveLKLTK, 1);

    // A local LTK without its size is not offered; a size alone sets the bit, and a value
    // longer than its field stops at the field.
    LE_SECURITY_KEYS partial{};
    LeSecurityManager::fillStackKeys(*mapWith({{kLeKeyLocalLtk, localLtk}, {kLeKeyRemoteIrk, std::vector<uint8_t>(40, 9)}}),
                                     partial);
    EXPECT_EQ(partial.presence, LE_KEYS_IRK);
    // The source LTK starts with 0x10, so a zero here shows that none of it was copied, not merely
    // that its bit was left out.
    EXPECT_EQ(partial.localLtk[0], 0);
    // The map has no address, so this octet must stay zero even though the IRK value was 40 octets
    // long.
    EXPECT_EQ(partial.peerIdentityAddress[0], 0);
    LE_SECURITY_KEYS sizeOnly{};
    LeSecurityManager::fillStackKeys(*mapWith({{kLeKeyLocalLtkLength, {7}}, {kLeKeyLocalLtk, localLtk}}), sizeOnly);
    EXPECT_EQ(sizeOnly.presence, LE_KEYS_LOCAL_LTK);
    // The size is taken as stored, here 7, although the LTK beside it in the map has 16 octets.
    EXPECT_EQ(sizeOnly.localLtkSize, 7);
    EXPECT_EQ(sizeOnly.localLtk[0], 0) << "the LTK goes in only with its type";

    LeSecurityManager manager;
    LE_SECURITY_KEYS none{};
    // Filled with ones beforehand, so that the zero below proves the manager writes the field for
    // a device without keys instead of leaving the caller's value.
    none.presence = 0xFFFF;
    manager.getKeysForDevice(deviceId(7), none);
    EXPECT_EQ(none.presence, 0);
}

// IRK = d1(IR, 1, 0) and DHK = d1(IR, 3, 0), with the stack's own d1 block (d, then r, low
// octets first, then zeros), which keys stored by other devices rely on.
TEST_F(LeSecurityManagerKeys, TheLocalIrkAndDhkAreD1OfTheIdentityRoot) {
    LeSecurityManager manager;
    ASSERT_EQ(manager.readRootKeys(), 0);
    Key ir{};
    uint32_t length = 0;
    // The identity root is read from the keychain and not from the manager, so the expected values
    // rest on what was stored and on a second AES implementation.
    ASSERT_EQ(BTKCGetRootKey(kBTKCRootKeyIdentity, ir.data(), ir.size(), &length), kBTKCStatusOk);
    ASSERT_EQ(length, 16u);
    // Only d differs between the two blocks: 1 for the IRK, 3 for the DHK. r is 0, so the other
    // octets stay zero.
    Key irkBlock{}, dhkBlock{};
    irkBlock[0] = 1;
    dhkBlock[0] = 3;
    // The stack holds keys least significant octet first.
    EXPECT_EQ(reversed(opensslAes128(reversed(ir), irkBlock, root.path())), manager.localIrk());
    EXPECT_EQ(reversed(opensslAes128(reversed(ir), dhkBlock, root.path())), manager.dhk());
    EXPECT_NE(manager.localIrk(), manager.dhk());
}

TEST_F(LeSecurityManagerKeys, CloudKeysAreMadeOnceAndAMissingPublicHalfRemakesBoth) {
    ASSERT_EQ(readRootKeys(), 0);
    // A copy, taken before the later reads replace the current roots; every comparison below is
    // against this first set.
    const LeRootKeys first = currentRootKeys();
    std::array<uint8_t, 96> privateKey{};
    std::array<uint8_t, 64> publicKey{};
    uint32_t length = 0;
    ASSERT_EQ(BTKCGetRootKey(kBTKCRootKeyCloudPrivate, privateKey.data(), privateKey.size(), &length), 0);
    EXPECT_EQ(length, 96u);
    EXPECT_EQ(privateKey, first.cloudPrivateKey);
    ASSERT_EQ(BTKCGetRootKey(kBTKCRootKeyCloudPublic, publicKey.data(), publicKey.size(), &length), 0);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(publicKey, first.cloudPublicKey);
    // The pair belongs together: a DH key from either side's halves is the same.
    LE_SMP_OOB_BUNDLE other{};
    // A throwaway pair standing for the other party. Its public half with our private half, and
    // our public half with its private half, must give the same 32 octets, which fails if the
    // stored halves come from different pairs.
    ASSERT_EQ(LE_SMP_Crypto_GenerateP256KeyPair(other.publicKey, other.keyPair), OI_OK);
    uint8_t ours[32], theirs[32];
    ASSERT_EQ(LE_SMP_Crypto_DHKey(other.publicKey, 64, first.cloudPrivateKey.data(), 96, ours), OI_OK);
    ASSERT_EQ(LE_SMP_Crypto_DHKey(first.cloudPublicKey.data(), 64, other.keyPair, 96, theirs), OI_OK);
    EXPECT_TRUE(std::equal(ours, ours + 32, theirs));

    // Reading again with everything stored must load the same keys, not make new ones.
    ASSERT_EQ(readRootKeys(), 0);
    EXPECT_EQ(currentRootKeys().cloudPrivateKey, first.cloudPrivateKey);
    EXPECT_EQ(currentRootKeys().cloudNonce, first.cloudNonce);

    // A public half of the wrong length cannot be trusted beside the stored private half.
    const uint8_t shortKey[10] = {};
    // 10 octets where 64 are expected. The next read replaces both halves of the cloud pair, while
    // the identity root and the nonce, which are stored on their own, keep their values.
    ASSERT_EQ(BTKCSetRootKey(kBTKCRootKeyCloudPublic, shortKey, sizeof shortKey), 0);
    ASSERT_EQ(readRootKeys(), 0);
    EXPECT_NE(currentRootKeys().cloudPrivateKey, first.cloudPrivateKey);
    EXPECT_NE(currentRootKeys().cloudPublicKey, first.cloudPublicKey);
    EXPECT_EQ(currentRootKeys().identityRoot, first.identityRoot);
    EXPECT_EQ(currentRootKeys().cloudNonce, first.cloudNonce);
}

// The start-up's read and a stack start's can run at once on a fresh keychain: both must end
// with the one stored set of roots, or LE identifiers would change under the daemon.
TEST_F(LeSecurityManagerKeys, ConcurrentFirstReadsAgreeOnOneSetOfRoots) {
    LeSecurityManager manager;
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates. The -1 makes a thread that stored no result fail the check.
    std::vector<int> results(4, -1);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = manager.readRootKeys(); });
    for (auto& t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    Key ir{};
    uint32_t length = 0;
    ASSERT_EQ(BTKCGetRootKey(kBTKCRootKeyIdentity, ir.data(), ir.size(), &length), 0);
    // The roots in memory must be the stored ones; a thread that lost the race and kept its own
    // would show as a difference here.
    EXPECT_EQ(currentRootKeys().identityRoot, ir);
    Key irk{};
    // The manager's IRK must come from that same stored root too, so it is derived again with d =
    // 1 and r = 0.
    ASSERT_EQ(LE_SMP_Crypto_d1(ir.data(), 1, 0, irk.data()), OI_OK);
    EXPECT_EQ(manager.localIrk(), irk);
}

TEST_F(LeSecurityManagerKeys, CrossTransportDerivationFollowsItsSetting) {
    LeSecurityManager manager;
    manager.registerForKeychainNotifications();
    // With no value set, derivation is off.
    EXPECT_FALSE(manager.crossTransportKeyDerivation());
    DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", true);
    // The setting is applied by this call, which is repeated after each change; the test does not
    // expect a change of setting alone to reach the manager.
    manager.registerForKeychainNotifications();
    EXPECT_TRUE(manager.crossTransportKeyDerivation());
    DebugSettings::instance()->setBool("LE", "EnableCrossTransportKeyDeriv3rdParty", false);
    manager.registerForKeychainNotifications();
    EXPECT_FALSE(manager.crossTransportKeyDerivation());
}

// The controller's IRK list as a recording chipset sees it.
class IrkListChipset : public Chipset {
  public:
    // Installed for as long as the object lives. The pointer is cleared on destruction so that the
    // process does not keep one to a dead local.
    IrkListChipset() { Chipset::install(this); }
    ~IrkListChipset() override { Chipset::install(nullptr); }
    int leAddIrkToList(uint8_t, const BD_ADDR& a, const uint8_t* irk, bool) override {
        // One string a call, such as "add 001a7d000003 " and 32 hex digits, so a test can check
        // the order of removals and additions along with their content.
        calls.push_back("add " + hexOf(a.addr, 6) + " " + hexOf(irk, 16));
        return 0;
    }
    int leRemoveIrkFromList(uint8_t, const BD_ADDR& a, bool) override {
        calls.push_back("remove " + hexOf(a.addr, 6));
        return 0;
    }
    std::vector<std::string> calls;
};

// Our stack with LE over the virtual air, the peer stack beside it.
class LeSecurityManagerOnAStack : public l2captest::TwoStackFixture {
  public:
    // Set in the constructor because the base SetUp, which brings the stacks up, runs after it.
    LeSecurityManagerOnAStack() { withLe = true; }
    void SetUp() override {
        TwoStackFixture::SetUp();
        // Reloaded after the base SetUp, and once more after the base TearDown, so that the shared
        // settings object does not carry one test's values into the next.
        DebugSettings::instance()->reload();
    }
    void TearDown() override {
        OI_ClearUuidDerivationKey();
        TwoStackFixture::TearDown();
        DebugSettings::instance()->reload();
    }
    // Whether another owner could take SMP's table now (taken and given back at once).
    static OI_STATUS otherOwnerRegisters() {
        static const LE_SMP_CALLBACKS other = {[](const OI_UINT8*, const OI_UINT8*, OI_UINT16, void*) {},
                                               [](const OI_UINT8*, void*) {}, nullptr, nullptr};
        // Held across both calls, so no other holder of the lock can find the probe's table
        // registered.
        StackLockGuard lock;
        const OI_STATUS s = LE_Security_RegisterSmpCallbacks(&other, 1, 16, 0, 0);
        // Given back only if it was taken: on a refusal the table belongs to someone else, and the
        // refusal is the answer.
        if (s == OI_OK) LE_Security_UnregisterSmpCallbacks(&other);
        return s;
    }
    static const uint8_t* lookupIrk(const LeDeviceAddress& a) {
        // The stack's form of an address is the type followed by the six octets, in the same order
        // as LeDeviceAddress keeps them.
        OI_UINT8 raw[OI_LE_ADDR_SIZE] = {a.type};
        std::copy(a.bytes.begin(), a.bytes.end(), raw + 1);
        StackLockGuard lock;
        return LE_Security_LookupIrk(raw);
    }
    static OI_UINT16 cacheSize() {
        StackLockGuard lock;
        return LE_Security_ResolvingListCount();
    }
};

TEST_F(LeSecurityManagerOnAStack, AStackStartRegistersEveryTableAndAStopGivesThemBack) {
    LeSecurityManager manager;
    manager.stackWillStart();
    EXPECT_TRUE(manager.isStarted());
    // SMP's table has a single owner, so a refusal here means the manager holds it.
    EXPECT_EQ(otherOwnerRegisters(), OI_STATUS_ALREADY_REGISTERED);
    {
        StackLockGuard lock;
        // The pairing table is probed with the manager's own callbacks: it is refused because the
        // slot is already filled.
        EXPECT_EQ(LE_Security_RegisterPairingCallbacks(manager.pairingCallbacks()), OI_STATUS_ALREADY_REGISTERED);
        const OI_UINT8* irk = LE_SMP_GetLocalIrk();
        // The stack must answer with the IRK derived from the manager's roots, not with one of its
        // own.
        EXPECT_TRUE(std::equal(irk, irk + 16, manager.localIrk().begin()));
    }
    manager.stackWillStop();
    EXPECT_FALSE(manager.isStarted());
    EXPECT_EQ(otherOwnerRegisters(), OI_OK);
    // The next run of the stack registers again, also after a start that had no stop.
    manager.stackWillStart();
    EXPECT_TRUE(manager.isStarted());
    // A repeated start must not take a table twice: the single stop below has to be enough to free
    // SMP's table.
    manager.stackWillStart();
    EXPECT_TRUE(manager.isStarted());
    manager.stackWillStop();
    EXPECT_EQ(otherOwnerRegisters(), OI_OK);
}

// A start that fails part way gives back what it took, so that the stack is not left with an
// owner that answers half of SMP's events.
TEST_F(LeSecurityManagerOnAStack, AFailedRegistrationLeavesNoTableBehind) {
    static const LE_PAIRING_CALLBACKS foreignPairing = {[](const OI_UINT8*, OI_UINT8, void*) {},
                                                         [](const OI_UINT8*, void*) {}, nullptr, nullptr};
    // Entries of their own each: the list tells its members apart by address.
    static LE_SECURITY_CALLBACKS foreignState[LE_SECURITY_MAX_CALLBACKS + 1] = {};
    // Remembers the entries that were accepted. The array is one longer than the list, so at least
    // one is refused, and release must take out only what went in.
    static std::vector<LE_SECURITY_CALLBACKS*> taken;
    // Both functions call the stack without locking, so the loop runs them under the stack lock.
    const struct {
        const char* name;
        std::function<void()> occupy, release;
    } cases[] = {
        {"the pairing table is someone else's",
         [] { LE_Security_RegisterPairingCallbacks(&foreignPairing); },
         [] { LE_Security_UnregisterPairingCallbacks(&foreignPairing); }},
        {"the security-state list is full",
         [] {
             for (auto& entry : foreignState)
                 if (LE_Security_RegisterCallbacks(&entry) == OI_OK) taken.push_back(&entry);
         },
         [] {
             for (auto* entry : taken) LE_Security_UnregisterCallbacks(entry);
             taken.clear();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            StackLockGuard lock;
            c.occupy();
        }
        LeSecurityManager manager;
        manager.stackWillStart();
        EXPECT_FALSE(manager.isStarted());
        // Shows that SMP's table is free again after the failed start, whichever later
        // registration was the one that failed.
        EXPECT_EQ(otherOwnerRegisters(), OI_OK);
        // Declared after the manager, so the lock is let go before the manager is destroyed at the
        // end of the iteration.
        StackLockGuard lock;
        c.release();
    }
}

TEST_F(LeSecurityManagerOnAStack, IoCapabilitiesFollowTheDebugSettings) {
    // SMP's IO capabilities: 1 DisplayYesNo, 3 NoInputNoOutput, 4 KeyboardDisplay.
    const struct {
        // The third case sets both keys: forced yes/no alone gives 1, but with the input setting
        // added the result is 4.
        const char* name;
        std::function<void(DebugSettings*)> set;
        OI_UINT8 ioCapability;
    } cases[] = {
        {"the device class's keyboard", [](DebugSettings*) {}, 4},
        {"yes/no forced", [](DebugSettings* s) { s->setBool("LE", "ForceBoolIOCaps", true); }, 1},
        {"the later input setting wins",
         [](DebugSettings* s) {
             s->setBool("LE", "ForceBoolIOCaps", true);
             s->setUInt("LE", "InputCaps", 3);
         },
         4},
        {"no input, no display",
         [](DebugSettings* s) {
             s->setUInt("LE", "InputCaps", 1);
             s->setUInt("LE", "OutputCaps", 16);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A new root for each case, so settings do not add up from one row to the next. It has
            // to exist before the reload, which then starts from no stored values.
            zelko::testing::ScratchRoot settingsRoot;
            DebugSettings::instance()->reload();
            c.set(DebugSettings::instance());
            LeSecurityManager manager;
            manager.stackWillStart();
            ASSERT_TRUE(manager.isStarted());
            {
                StackLockGuard lock;
                EXPECT_EQ(LE_SMP_IoCapability(), c.ioCapability);
            }
            manager.stackWillStop();
        }
        // After the case's root is gone, so the shared settings drop the values written there.
        DebugSettings::instance()->reload();
    }
}

TEST_F(LeSecurityManagerOnAStack, AccessoryIrksFillTheTableOnceEach) {
    // Declared before the manager, so it outlives it and stays installed for all the manager's
    // calls.
    IrkListChipset chipset;
    LeSecurityManager manager;
    manager.stackWillStart();
    manager.stackDidStart();
    ASSERT_EQ(cacheSize(), 0);
    // The number becomes the last octet of a public address, and the IRK is that number 16 times
    // over, so entries are easy to tell apart.
    auto addressOf = [](uint8_t n) { return LeDeviceAddress{0, {0x00, 0x1A, 0x7D, 0x00, 0x00, n}}; };
    auto irkOf = [](uint8_t n) {
        Key k{};
        k.fill(n);
        return k;
    };
    // Fills the table exactly: one cache entry and one call to the controller for each address.
    for (uint8_t n = 1; n <= LeSecurityManager::kIrkTableSize; ++n) manager.setIRKForAddress(addressOf(n), irkOf(n).data());
    EXPECT_EQ(cacheSize(), LeSecurityManager::kIrkTableSize);
    EXPECT_EQ(chipset.calls.size(), LeSecurityManager::kIrkTableSize);

    // The same IRK again changes nothing; another one replaces it in the cache and the list.
    chipset.calls.clear();
    manager.setIRKForAddress(addressOf(3), irkOf(3).data());
    EXPECT_TRUE(chipset.calls.empty());
    manager.setIRKForAddress(addressOf(3), irkOf(0x33).data());
    ASSERT_EQ(chipset.calls.size(), 2u);
    // The old entry must leave the controller's list before the new one for the same address goes
    // in.
    EXPECT_EQ(chipset.calls[0], "remove 001a7d000003");
    EXPECT_EQ(chipset.calls[1], "add 001a7d000003 " + hexOf(irkOf(0x33).data(), 16));
    ASSERT_NE(lookupIrk(addressOf(3)), nullptr);
    EXPECT_EQ(lookupIrk(addressOf(3))[0], 0x33);
    Key read{};
    const LeDeviceAddress three = addressOf(3);
    EXPECT_TRUE(manager.getIRKForAddress(&three, read.data()));
    EXPECT_EQ(read, irkOf(0x33));
    // A null address is answered with false.
    EXPECT_FALSE(manager.getIRKForAddress(nullptr, read.data()));

    // The 31st is dropped while the table is full, and taken once an entry is free.
    chipset.calls.clear();
    // 40 lies above the numbers used to fill the table, so this address is new. As the last octet
    // it is 0x28, which is how it shows in the recorded call.
    const LeDeviceAddress extra = addressOf(40);
    manager.setIRKForAddress(extra, irkOf(40).data());
    EXPECT_TRUE(chipset.calls.empty());
    // The dropped entry must be missing from the manager's table as well as from the cache, or the
    // two would disagree about who can be resolved.
    EXPECT_FALSE(manager.getIRKForAddress(&extra, read.data()));
    EXPECT_EQ(lookupIrk(extra), nullptr);
    manager.removeIRKForAddress(addressOf(1));
    EXPECT_EQ(lookupIrk(addressOf(1)), nullptr);
    manager.setIRKForAddress(extra, irkOf(40).data());
    EXPECT_TRUE(manager.getIRKForAddress(&extra, read.data()));
    EXPECT_NE(lookupIrk(extra), nullptr);
    // Only the last call is compared, since the removal of address 1 may have been recorded before
    // it.
    EXPECT_EQ(chipset.calls.back(), "add 001a7d000028 " + hexOf(irkOf(40).data(), 16));

    // A stack start empties the table again.
    manager.stackDidStart();
    EXPECT_FALSE(manager.getIRKForAddress(&extra, read.data()));
    EXPECT_EQ(cacheSize(), 0);
    manager.stackWillStop();
}

// A peer's resolvable private address made with its IRK resolves to its identity once the
// manager has the IRK in the cache, whether from a stored pairing (even one that holds only
// the synchronised IRK) or from an accessory's IRK.
TEST_F(LeSecurityManagerOnAStack, APeersPrivateAddressResolvesThroughTheManager) {
    Key irk{};
    for (int i = 0; i < 16; ++i) irk[i] = uint8_t(0xA0 + i);
    // prand with its two top bits 01, and its hash with the peer's IRK.
    const uint8_t prand[3] = {0x4C, 0x12, 0x34};
    uint8_t hash[3];
    // The address is built here from the IRK, so it resolves only if the manager passes on exactly
    // these 16 octets in this order.
    ASSERT_EQ(LE_SMP_Crypto_ah(irk.data(), prand, hash), OI_OK);
    // The address most significant octet first, as the stack's 7 bytes hold it.
    const OI_UINT8 rpa[OI_LE_ADDR_SIZE] = {1, prand[0], prand[1], prand[2], hash[0], hash[1], hash[2]};
    const LeDeviceAddress identity{0, {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03}};
    // Answers whether the stack found an identity; when it did, out holds the type and the six
    // octets.
    auto resolve = [&](OI_UINT8 out[OI_LE_ADDR_SIZE]) {
        OI_BOOL found = FALSE;
        StackLockGuard lock;
        LE_Security_ResolveAddress(rpa, out, &found);
        return found != FALSE;
    };

    LeSecurityManager manager;
    manager.stackWillStart();
    // Given between the two start calls on purpose: the keys are only stored at this point, so the
    // address does not resolve yet. stackDidStart is what loads them into the cache.
    manager.setPairedKeys(deviceId(1), mapWith({{kLeKeyRemoteIrk, std::vector<uint8_t>(irk.begin(), irk.end())},
                                                {kLeKeyRemoteAddress, {0, 0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03}}}));
    OI_UINT8 resolved[OI_LE_ADDR_SIZE] = {};
    EXPECT_FALSE(resolve(resolved));
    manager.stackDidStart();
    ASSERT_TRUE(resolve(resolved));
    // The private address has type 1, its identity type 0, so the type has to be replaced along
    // with the octets.
    EXPECT_EQ(resolved[0], 0);
    EXPECT_TRUE(std::equal(identity.bytes.begin(), identity.bytes.end(), resolved + 1));

    // Gone with the cache, back through the accessory table.
    manager.clearResolvingCache();
    EXPECT_FALSE(resolve(resolved));
    IrkListChipset chipset;
    manager.setIRKForAddress(identity, irk.data());
    EXPECT_TRUE(resolve(resolved));
    manager.removeIRKForAddress(identity);
    EXPECT_FALSE(resolve(resolved));
    manager.stackWillStop();
}

// A controller without LE: the manager registers nothing and stays stopped.
class LeSecurityManagerWithoutLe : public l2captest::TwoStackFixture {};

TEST_F(LeSecurityManagerWithoutLe, AStackStartWithoutLeRegistersNothing) {
    LeSecurityManager manager;
    manager.stackWillStart();
    EXPECT_FALSE(manager.isStarted());
    // A stop that follows a start which took nothing must leave the manager stopped.
    manager.stackWillStop();
    EXPECT_FALSE(manager.isStarted());
}

// A pairing agent that takes every device and accepts each confirmation at once, and a listener
// that counts what the manager tells.
class AcceptingAgent : public LePairingAgent, public LeSecurityListener {
  public:
    bool isPairingAgentFor(const LeDeviceId&, bool*) override { return true; }
    void pairingRequest(const LeDeviceId& device, uint32_t variant, uint32_t) override {
        requests.push_back(variant);
        // The agent is handed a device id, while the stack's reply wants an address, so the id is
        // mapped back first; the stack lock is taken only for the reply.
        const LeDeviceAddress a = LeDeviceManager::instance()->getDeviceAddress(device);
        OI_UINT8 raw[OI_LE_ADDR_SIZE] = {a.type};
        std::copy(a.bytes.begin(), a.bytes.end(), raw + 1);
        StackLockGuard lock;
        LE_Security_PasskeyReply(raw, 0);
    }
    void pairingCompleted(const LeDeviceId&, int status) override {
        // Stored before the count goes up: the test waits for the count and then reads the status,
        // so the other order could let it see the old value.
        lastStatus = status;
        ++completed;
    }
    void encryptionChanged(const LeDeviceId&, bool encrypted) override {
        // Only changes to encrypted count; the loss of encryption when a link drops does not.
        if (encrypted) ++encryptions;
    }
    // Not atomic, unlike the counters below, which the test thread polls while callbacks run.
    std::vector<uint32_t> requests;  // LE queue
    // The status starts at -1 so that a completion that never came cannot pass for status 0.
    std::atomic<int> completed{0}, lastStatus{-1}, encryptions{0};
};

// Our stack as master, its LE security owned by the manager; the peer stack's own owner is a
// NoInputNoOutput slave that asks for security.
class LeSecurityManagerPairingAir : public LeSecurityManagerOnAStack {
  public:
    void SetUp() override {
        (void)kPeerVerbs;
        LeSecurityManagerOnAStack::SetUp();
        LeDeviceManager::instance()->protectedCacheLoaded(0, 0);
        // Made after the base SetUp, since the manager registers with a stack that must already be
        // up, and the peer is made an owner only once ours has started.
        manager = std::make_unique<LeSecurityManager>();
        manager->stackWillStart();
        ASSERT_TRUE(manager->isStarted());
        manager->stackDidStart();
        ASSERT_EQ(peer("owner 1 16 1 65"), (std::vector<std::string>{"status 0"}));
        // Type first, then six octets, split into the manager's own address form.
        const std::vector<OI_UINT8> raw = l2captest::leAddressOf(peerAddr);
        peerLe.type = raw[0];
        std::copy(raw.begin() + 1, raw.end(), peerLe.bytes.begin());
        // The id under which the manager keeps the peer's keys; the tests ask about pairing by it.
        device = LeDeviceManager::instance()->getDeviceForAddress(peerLe, true, true);
    }
    void TearDown() override {
        manager->removeListener(&agent);
        if (manager->isStarted()) manager->stackWillStop();
        // An empty job run synchronously: it returns once the work queued before it is done, so no
        // earlier callback is still using the manager when it is destroyed on the next line.
        lowEnergyQueue().sync([] {});
        manager.reset();
        LeSecurityManagerOnAStack::TearDown();
    }
    void connect() {
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        // A check that does not return on failure: an ASSERT here would leave the function with
        // the stack lock still held.
        EXPECT_EQ(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12), OI_OK);
        OI_StackUnlock();
        // Both ends must report the link ready, or a command sent to the peer next could come
        // before its side has a connection.
        ASSERT_TRUE(waitOurs("leready ", 20000));
        ASSERT_FALSE(waitPeer("leready ", 20000).empty());
    }
    void disconnect() {
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        EXPECT_EQ(LE_GAP_DisconnectAddress(a.data()), OI_OK);
        OI_StackUnlock();
        // Waits until our stack has dropped the connection and the peer has reported it too, so a
        // later connect starts from no link at either end.
        EXPECT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(a.data()) == nullptr; }, 20000));
        EXPECT_FALSE(waitPeer("ledisc ", 20000).empty());
    }
    std::unique_ptr<LeSecurityManager> manager;
    AcceptingAgent agent;
    LeDeviceAddress peerLe;
    LeDeviceId device{};
};

TEST_F(LeSecurityManagerPairingAir, WithoutAnAgentThePeersSecurityRequestFailsAtOnce) {
    ASSERT_FALSE(std::all_of(device.begin(), device.end(), [](uint8_t b) { return b == 0; }));
    connect();
    // Status 0 says only that the request was accepted for sending; the outcome comes later in a
    // "paired " line.
    ASSERT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
    const std::string paired = waitPeer("paired ", 20000);
    ASSERT_FALSE(paired.empty()) << "the peer was left waiting";
    // Any status but 0 will do: what matters is that the peer gets an answer and that no pairing
    // is recorded.
    EXPECT_NE(paired, "paired 0");
    EXPECT_FALSE(manager->isDevicePaired(device));
}

// The peer's Security Request, taken by the agent, pairs; the keys SMP reports are the device's
// once it completes, and the next link encrypts with them without pairing again.
TEST_F(LeSecurityManagerPairingAir, AnAgentsPairingKeepsTheKeysAndTheNextLinkEncryptsWithThem) {
    // Everything logged, private values shown too: still no key may reach the log.
    const platform::log::Settings saved = platform::log::settings();
    platform::log::configure({true, true, true, "/var/log/le-security.log"});
    // Restores the log settings in a destructor, because a failed ASSERT returns from the middle
    // of the test.
    struct Restore {
        platform::log::Settings s;
        ~Restore() { platform::log::configure(s); }
    } restore{saved};
    // Set before the link comes up, so the peer's request finds an agent; without one it would be
    // refused, as the test above shows.
    manager->setPairingAgent(&agent);
    manager->addListener(&agent);
    connect();
    ASSERT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(waitPeer("paired ", 20000), "paired 0");
    ASSERT_TRUE(waitOursUntil([&] { return agent.completed.load() == 1; }, 20000));
    EXPECT_EQ(agent.lastStatus.load(), 0);
    // Lets the LE queue finish what was queued around the completion, so the keys are read in
    // their final state.
    lowEnergyQueue().sync([] {});
    EXPECT_TRUE(manager->isDevicePaired(device));
    LeSecurityKeyMapHandle keys = manager->pairedKeys(device);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->get(kLeKeyLocalLtk).length(), 16u);
    // Unauthenticated, because a peer with no input and no output cannot take part in comparing or
    // typing a number.
    EXPECT_EQ(keys->get(kLeKeyLocalLtkType).byteAt(0), LE_KEY_SC_UNAUTHENTICATED);
    // Once pairing is complete no working copy of the keys may remain beside the stored one.
    EXPECT_FALSE(manager->inProgressKeys(device));
    manager->statedump();
    const std::string log = root.readFile("/var/log/le-security.log");
    // Checked first, since it proves the dump reached this file; without it the searches for the
    // key below would pass on an empty log.
    EXPECT_NE(log.find("statedump:       Local LTK:      16 bytes"), std::string::npos);
    const ByteBuffer ltk = keys->get(kLeKeyLocalLtk);
    // The key is searched for in three spellings: the buffer's own text form, plain lower-case hex
    // and upper-case hex.
    EXPECT_EQ(log.find(ltk.toString()), std::string::npos);
    EXPECT_EQ(log.find(hexOf(ltk.bytes(), 16)), std::string::npos);
    std::string upper = hexOf(ltk.bytes(), 16);
    // The cast matters: toupper is undefined for negative values, which a plain char can hold.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(log.find(upper), std::string::npos);
    disconnect();

    // The first link was encrypted too, so success is a rise above this count and not merely a
    // count above zero.
    const int encryptionsBefore = agent.encryptions.load();
    connect();
    ASSERT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
    EXPECT_FALSE(waitPeer("enc 0 1", 20000).empty()) << "the stored key did not encrypt the link";
    ASSERT_TRUE(waitOursUntil([&] { return agent.encryptions.load() > encryptionsBefore; }, 20000));
    // The peer asked for security again, yet the count of completed pairings stays at 1: the
    // stored key was used.
    EXPECT_EQ(agent.completed.load(), 1) << "no second pairing";
    disconnect();
}

}  // namespace
