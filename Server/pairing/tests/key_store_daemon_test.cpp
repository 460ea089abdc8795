// The key store as the running daemon keeps it: tethrad itself in a scratch root, on a
// virtual controller, stopped and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Server/pairing/KeychainStore.h"
#include "Server/pairing/LeSecurityManager.h"
#include "Server/pairing/tests/TethradInRoot.h"
#include "platform/keychain/Keychain.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/SqliteLockHolder.h"

namespace {

using namespace std::chrono_literals;
namespace keychain = platform::keychain;

class KeyStoreInTethrad : public pairing_test::TethradInRoot {
  protected:
    std::string rootBytes(int type) {
        uint8_t value[16];
        size_t length = 0;
        if (BTKCCopyGlobalData(type, value, sizeof value, &length) != 0) return "missing";
        return std::string(reinterpret_cast<const char*>(value), length);
    }
    std::string storeBytes() {
        std::ifstream in(keychain::storePath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(KeyStoreInTethrad, ItemsUnderTheRootSurviveARestart) {
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Root keys loaded"));
    const std::string identity = rootBytes(kBTKCGlobalIdentityRoot);
    const std::string encryption = rootBytes(kBTKCGlobalEncryptionRoot);
    ASSERT_EQ(identity.size(), 16u);
    ASSERT_EQ(encryption.size(), 16u);
    // Beside the roots, a device's keys as the pairing side writes them.
    ASSERT_EQ(
        BTKCSetData(kBTKCLinkKey, "00:1A:7D:DA:71:13", "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF"), 0);

    daemon->kill(SIGUSR2);
    EXPECT_TRUE(waitForLog("statedump: -------------------- Key Store ---------------------"));
    EXPECT_TRUE(waitForLog("statedump: Harbolt items: 1"));
    EXPECT_TRUE(waitForLog("statedump: BluetoothGlobal items: 5 (Cloud Nonce Root, Cloud Private Key Root, "
                           "Cloud Public Key Root, Encryption Root, Identity Root)"));
    stop(daemon);
    // Ciphertext only: neither the value data nor the key texts are on disk.
    const std::string onDisk = storeBytes();
    EXPECT_EQ(onDisk.find("plist"), std::string::npos);
    EXPECT_EQ(onDisk.find("00-11-22-33"), std::string::npos);
    EXPECT_EQ(onDisk.find(identity), std::string::npos);
    EXPECT_EQ(logText().find("00-11-22-33"), std::string::npos);

    daemon = start();
    ASSERT_TRUE(waitForLog("Root keys loaded"));
    EXPECT_EQ(logText().find("Generating new identity root"), std::string::npos);
    EXPECT_EQ(rootBytes(kBTKCGlobalIdentityRoot), identity);
    EXPECT_EQ(rootBytes(kBTKCGlobalEncryptionRoot), encryption);
    char text[64];
    size_t length = sizeof text;
    EXPECT_EQ(BTKCGetData(kBTKCLinkKey, "00:1A:7D:DA:71:13", text, &length), 0);
    EXPECT_EQ(length, 47u);
    stop(daemon);
}

// A restart with LE keys in the keychain store: they are loaded once the roots are there (the
// device identifiers loading derives need them), and the daemon runs on.
TEST_F(KeyStoreInTethrad, StoredLeKeysAreLoadedAtStartUp) {
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Root keys loaded"));
    LeDeviceAddress a;
    a.bytes = {0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x14};
    const uint8_t ltk[16] = {0x5A, 0x5B, 0x5C, 0x5D}, size = 16, type = 3;
    ASSERT_EQ(BTKCSetLEData(a, LeDeviceId{}, kLeKeyLocalLtk, ltk, 16, false), 0);
    ASSERT_EQ(BTKCSetLEData(a, LeDeviceId{}, kLeKeyLocalLtkLength, &size, 1, false), 0);
    ASSERT_EQ(BTKCSetLEData(a, LeDeviceId{}, kLeKeyLocalLtkType, &type, 1, false), 0);
    stop(daemon);

    daemon = start();
    ASSERT_TRUE(waitForLog("Found 1 paired LE device in local keychain"));
    ASSERT_TRUE(waitForLog("Root keys loaded"));
    EXPECT_EQ(logText().find("5A5B5C5D"), std::string::npos);
    EXPECT_EQ(logText().find("5a5b5c5d"), std::string::npos);
    stop(daemon);
}

// A keychain an earlier release left: its roots are taken over, not made anew, and the other
// daemons' items stay.
TEST_F(KeyStoreInTethrad, AnEarlierReleasesRootsAreTakenOver) {
    const std::string data = KEYCHAIN_TEST_DATA "/old-schema/";
    std::filesystem::create_directories(root("/var/Keychains"));
    for (const char* name : {"keychain-2.db", "keychain.key"}) {
        std::filesystem::copy_file(data + name, root("/var/Keychains/") + name);
        ::chmod((root("/var/Keychains/") + name).c_str(), 0600);
    }
    auto daemon = start();
    ASSERT_TRUE(waitForLog("Root keys loaded"));
    // That release kept no cloud keys: only those are new.
    EXPECT_EQ(logText().find("Generating new identity root"), std::string::npos);
    EXPECT_EQ(logText().find("Generating new encryption root"), std::string::npos);
    std::string identity;
    for (int i = 0; i < 16; ++i) identity.push_back(char(0x10 + i));
    EXPECT_EQ(rootBytes(kBTKCGlobalIdentityRoot), identity);
    EXPECT_EQ(
        zelko::testing::sqliteShell(keychain::storePath(),
                                    "SELECT count(*) FROM genp WHERE service = 'com.zelko.tethrad.globals'"),
        "0\n");
    EXPECT_EQ(*keychain::SecItemCopySecret(
                  {"com.zelko.virelo.password", "route-password:LivingRoom", "com.zelko.sonivod"}, nullptr),
              "sesame-77");
    stop(daemon);
}

}  // namespace
