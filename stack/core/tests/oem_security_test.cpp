// The default security handlers: link-key files, the security database, and pairing against
// a peer controller in the same air, refused unless the local settings allow it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/core/oem.h"
#include "stack/core/tests/stack_fixture.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/stack_lock.h"

namespace startuptest {
namespace {

namespace vc = zelko::testing::vcontroller;
using vctest::operator+;

// Most significant byte first, the order the key file's name uses too: these six bytes become
// 00-1B-DC-07-33-4F.key.
const BD_ADDR kPeer = {{0x00, 0x1B, 0xDC, 0x07, 0x33, 0x4F}};
const OI_UINT8 kKey[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// A file that cannot be opened reads as an empty string, just like an empty file, so callers
// compare the size or the content.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- Link-key files -----------------------------------------------------------------------

class LinkKeyFiles : public StackFixture {
  protected:
    std::string keyPath() const { return home + "/Library/Preferences/Bluetooth/00-1B-DC-07-33-4F.key"; }
    // lstat does not follow links, so a symbolic link at the path counts as existing even when its
    // target is missing.
    bool exists(const std::string& path) const {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    OI_BOOL read(OI_LINK_KEY_INFO* info) { return OI_LinkKeyStorage_ReadKey(&kPeer, info); }
};

TEST_F(LinkKeyFiles, NothingIsKeptUnlessTheSettingIsOn) {
    OI_LinkKeyStorage_WriteKey(&kPeer, kKey, OI_LINK_KEY_AUTH_P256);
    EXPECT_FALSE(exists(home + "/Library")) << "no directory, no file";

    // A key file someone left there is not used either.
    ASSERT_EQ(system(("mkdir -p " + home + "/Library/Preferences/Bluetooth").c_str()), 0);
    // writeFile takes a path below the scratch root, so the root's own prefix is cut from the
    // absolute key path. Twenty bytes is the full length of a key file (16 of key, 4 of type),
    // which leaves the setting as the only reason for the read to fail.
    root.writeFile(keyPath().substr(root.path().size()), std::string(20, 'k'));
    OI_LINK_KEY_INFO info{};
    EXPECT_FALSE(read(&info));

    // The setting may also be a string: "NO" counts as off and "yes" as on. The file stays the
    // same through all three reads, so only the setting changes the answer.
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value("NO"));
    EXPECT_FALSE(read(&info));
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value("yes"));
    EXPECT_TRUE(read(&info));
}

TEST_F(LinkKeyFiles, KeyIsWrittenForItsOwnerOnlyAndReadBack) {
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value(true));
    umask(0);  // the file's mode must not depend on the caller's mask
    OI_LinkKeyStorage_WriteKey(&kPeer, kKey, OI_LINK_KEY_AUTH_P256);
    umask(022);
    struct stat st;
    // With the mask at 0 the modes seen here are exactly those the storage code asked for: the
    // file for its owner alone, the directory readable by others. Masking with 0777 drops the
    // file-type bits that st_mode also carries.
    ASSERT_EQ(stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home + "/Library/Preferences/Bluetooth").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::string content = readFile(keyPath());
    ASSERT_EQ(content.size(), 20u);
    EXPECT_EQ(content.substr(0, 16), std::string(reinterpret_cast<const char*>(kKey), 16));
    // The length 4 has to be given because the literal holds zero bytes, at which a plain C string
    // would end. The key type 8 is stored as a 32-bit number, 08 00 00 00 on a little-endian host.
    EXPECT_EQ(content.substr(16), std::string("\x08\0\0\0", 4)) << "type in host order";

    OI_LINK_KEY_INFO info{};
    ASSERT_TRUE(read(&info));
    EXPECT_EQ(memcmp(info.addr.addr, kPeer.addr, 6), 0);
    EXPECT_EQ(memcmp(info.linkKey, kKey, 16), 0);
    EXPECT_EQ(info.keyType, OI_LINK_KEY_AUTH_P256);

    // A NULL key deletes it.
    OI_LinkKeyStorage_WriteKey(&kPeer, nullptr, 0);
    EXPECT_FALSE(exists(keyPath()));
    EXPECT_FALSE(read(&info));
}

TEST_F(LinkKeyFiles, ShortFilesAreNoKey) {
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value(true));
    ASSERT_EQ(system(("mkdir -p " + home + "/Library/Preferences/Bluetooth").c_str()), 0);
    struct Case {
        size_t length;
        bool found;
    };
    // The 16 key bytes decide. A file of 15 bytes is no key, while 16 bytes without a type, or 19
    // with only three of the type's four bytes, still give one.
    for (Case c : {Case{0, false}, Case{15, false}, Case{16, true}, Case{19, true}}) {
        SCOPED_TRACE(c.length);
        std::ofstream(keyPath(), std::ios::binary | std::ios::trunc) << std::string(c.length, '\x5A');
        OI_LINK_KEY_INFO info{};
        info.keyType = 77;
        EXPECT_EQ(read(&info), c.found ? TRUE : FALSE);
        if (c.found) {
            // The last key byte shows that the whole key was copied and not just its beginning.
            EXPECT_EQ(info.linkKey[15], 0x5A);
        }
    }
}

TEST_F(LinkKeyFiles, KeyNeverGoesThroughALinkLeftAtItsPath) {
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value(true));
    ASSERT_EQ(system(("mkdir -p " + home + "/Library/Preferences/Bluetooth").c_str()), 0);
    // The link's target is an ordinary file with known content, so a write that followed the link
    // would show up as a changed text.
    std::string target = root.path() + "/elsewhere";
    std::ofstream(target) << "untouched";
    ASSERT_EQ(symlink(target.c_str(), keyPath().c_str()), 0);
    OI_LINK_KEY_INFO info{};
    EXPECT_FALSE(read(&info)) << "a link is not a key file";
    OI_LinkKeyStorage_WriteKey(&kPeer, kKey, 4);
    EXPECT_EQ(readFile(target), "untouched");
    struct stat st;
    // lstat again, because stat would report the target's type. A regular file here means that the
    // write replaced the link itself; the read that follows then succeeds on the new file.
    ASSERT_EQ(lstat(keyPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(read(&info));
}

TEST_F(LinkKeyFiles, BadHomeMakesKeysUnavailable) {
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value(true));
    char path[OI_LINK_KEY_PATH_SIZE];
    OI_LINK_KEY_INFO info{};
    struct Case {
        const char* name;
        std::optional<std::string> home;
        int result;
    };
    // The result is what the path builder returns. It is 0 for a plain file as HOME, because
    // building the name does not look at the file system; there the key is lost only when the
    // directory cannot be created below a file. The long case would need 481 characters for HOME
    // and 52 for the rest of the path, 533 in all.
    const Case cases[] = {
        {"unset", std::nullopt, -1},
        {"empty", std::string(), -1},
        {"longer than a path may be", "/" + std::string(480, 'h'), -1},
        {"a file, not a directory", root.path() + "/plainfile", 0},
    };
    // The table above only names this path; the file has to exist before the loop reaches its
    // case.
    root.writeFile("/plainfile", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No value means that HOME is removed from the environment, which is a different case from
        // HOME being set to something unusable.
        if (c.home)
            setenv("HOME", c.home->c_str(), 1);
        else
            unsetenv("HOME");
        EXPECT_EQ(GetFilenameFromAddress(&kPeer, path), c.result);
        OI_LinkKeyStorage_WriteKey(&kPeer, kKey, 4);
        EXPECT_FALSE(read(&info));
    }
    // HOME is looked up at each call: with the fixture's directory back in place the same call
    // gives the normal path, and nothing of the earlier values remains.
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(GetFilenameFromAddress(&kPeer, path), 0);
    EXPECT_EQ(std::string(path), keyPath());
}

// ---- Security database --------------------------------------------------------------------

TEST(OemSecurityDb, OnlyServiceDiscoveryIsOpen) {
    // Level for a service without an entry of its own, the same 2 that the unlisted UUIDs below
    // get.
    EXPECT_EQ(oi_oem_default_security_db.getDefaultSecurityLevel(), 2u);
    struct Case {
        OI_UINT32 high, low, level;
    };
    // Both halves of the UUID have to match. 0x1000 with 0x1000 is open at level 0, but 0x1000
    // with 0x2000 falls back to level 2, as do the neighbour 0x1003 and the 0x1101 that the
    // pairing tests use.
    for (Case c : {Case{0x1000, 0x1000, 0}, Case{0x1001, 0x1000, 0}, Case{0x1002, 0x1000, 0},
                   Case{0x1101, 0x1000, 2}, Case{0x1003, 0x1000, 2}, Case{0x1000, 0x2000, 2}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.high << "/" << c.low);
        EXPECT_EQ(oi_oem_default_security_db.getSecurityLevel(c.high, c.low, &kPeer), c.level);
    }
}

// ---- Pairing over the air -----------------------------------------------------------------

std::atomic<int> enforced{0};
// Set from the stack's callbacks while the test's thread polls, hence atomic. The status is stored
// before the counter goes up, so a waiter that sees the count also sees the status that belongs to
// it.
std::atomic<OI_STATUS> enforceStatus{OI_OK};
void onEnforced(OI_STATUS status, OI_UINT32) {
    enforceStatus = status;
    ++enforced;
}
std::atomic<bool> connected{false};
// A failed connection leaves the flag clear, so the waiting test ends through its time limit and
// not through a wrong success.
void onConnect(OI_STATUS status, const BD_ADDR*, OI_HCI_CONNECTION*) {
    if (status == OI_OK) connected = true;
}

class DefaultPairing : public StackFixture {
  protected:
    void SetUp() override {
        StackFixture::SetUp();
        enforced = 0;
        connected = false;
        useController();
        peerController = &air.addController();
        // The peer has no stack of its own: the test plays its host through this socket. After a
        // reset it widens the event mask, since the pairing events lie outside the default one,
        // turns page scan on so that the peer can be connected to, and enables simple pairing.
        peer.emplace(peerController->openSocketPair());
        peer->command(0x0C03);
        peer->command(0x0C01, vctest::fill(7, 0xFF) + vctest::Bytes{0x3F});
        peer->command(0x0C1A, {0x02});
        peer->command(0x0C56, {0x01});
        peerAddr = toBdAddr(peerController->address());
        vc::Address ours = controller->address();
        // The address of the stack's own controller in the byte order of HCI packets, least
        // significant byte first, as the peer's replies have to carry it.
        ourWire = vctest::Bytes(ours.wire.begin(), ours.wire.end());
    }

    // The peer's host answers its side of each exchange until `done` or the time is up.
    bool serveUntil(const std::function<bool()>& done, int realMs = 8000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        // The condition is looked at before each packet, and a wait lasts 5 ms at most, so both
        // the condition and the deadline are checked even while the peer's controller is silent.
        // Events without a case below are dropped.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            auto p = peer->wait([](const vctest::HciPacket& p) { return p.type == 4; },
                                std::chrono::milliseconds(5));
            if (!p) continue;
            vctest::Bytes prm = p->params();
            switch (p->code()) {
                case 0x04:  // connection request: accept and stay slave
                    peer->send(0x0409, vctest::slice(prm, 0, 6) + vctest::Bytes{1});
                    break;
                // Always the negative reply: the peer claims to have no key, so the two sides have
                // to pair anew.
                case 0x17:  // link key request
                    peer->send(0x040C, ourWire);
                    break;
                case 0x31:  // IO capability request: display yes/no, general bonding
                    peer->send(0x042B, ourWire + vctest::Bytes{1, 0, 0x04});
                    break;
                // The peer accepts the confirmation at once, so whether pairing succeeds is
                // decided by the stack's side alone.
                case 0x33:
                    peer->send(0x042C, ourWire);
                    break;
                case 0x36:
                    peerPairing.push_back(prm[0]);
                    break;
            }
        }
        return true;
    }

    void connectAndEnforce() {
        {
            // The scope ends before the wait below: calls into the stack need the lock, but its
            // callbacks can only arrive once the test has let go of it.
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peerAddr), OI_OK);
        }
        ASSERT_TRUE(serveUntil([] { return connected.load(); }));
        OI_StackLock();
        // The status is kept and checked after the unlock, because a failing ASSERT returns from
        // the function and would leave the stack lock held. The UUID is one that the default
        // database puts at level 2, so the link needs security.
        OI_STATUS s =
            OI_SECMGR_EnforcePolicy(onEnforced, &peerAddr, OI_SECMGR_UUID{0x1101, 0x1000}, 1, FALSE);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_TRUE(serveUntil([] { return enforced.load() > 0; }));
    }

    std::string peerKeyPath() const {
        char path[OI_LINK_KEY_PATH_SIZE];
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(GetFilenameFromAddress(&peerAddr, path), 0);
        return path;
    }

    vc::Controller* peerController = nullptr;
    std::optional<vctest::TestHost> peer;
    BD_ADDR peerAddr{};
    vctest::Bytes ourWire;
    std::vector<OI_UINT8> peerPairing;
};

TEST_F(DefaultPairing, RefusedByDefault) {
    ASSERT_EQ(start(), OI_OK);
    connectAndEnforce();
    // The refusal has to reach the caller as a failed enforcement; without a callback
    // connectAndEnforce would already have run into its time limit.
    EXPECT_NE(enforceStatus.load(), OI_OK);
    auto refusals = commands(0x0434);  // IO Capability Request Negative Reply
    ASSERT_EQ(refusals.size(), 1u);
    // The reason is the last parameter, after the six address bytes.
    EXPECT_EQ(refusals[0].back(), 0x18) << "pairing not allowed";
    EXPECT_TRUE(commands(0x042B).empty());
    EXPECT_TRUE(commands(0x042C).empty());
    EXPECT_TRUE(logged("IO capability request refused"));
    EXPECT_EQ(access(peerKeyPath().c_str(), F_OK), -1);
}

TEST_F(DefaultPairing, AllowedBySettingAndKeyFileKeptWhenEnabled) {
    setSetting(OI_OEM_SETTING_PAIRING, platform::Value(true));
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value(true));
    ASSERT_EQ(start(), OI_OK);
    connectAndEnforce();
    EXPECT_EQ(enforceStatus.load(), OI_OK);
    auto replies = commands(0x042B);  // IO Capability Request Reply
    ASSERT_EQ(replies.size(), 1u);
    // Bytes 0 to 5 are the peer's address, so the IO capability is at index 6 and the OOB flag at
    // 7.
    EXPECT_EQ(replies[0][6], 0) << "display only";
    EXPECT_EQ(replies[0][7], 0) << "no OOB data";
    EXPECT_TRUE(logged("NEW SECURITY MODEL : securityManagerUserConfirmRequest"));
    struct stat st;
    // The key reached the disk by the stack's own path, from the controller's notification to the
    // storage handler, with the same owner-only mode as a direct write.
    ASSERT_EQ(stat(peerKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    OI_LINK_KEY_INFO info{};
    EXPECT_TRUE(OI_LinkKeyStorage_ReadKey(&peerAddr, &info));
}

// The PIN and passkey handlers, called as the security manager calls them, on a running stack:
// what they answer goes to the controller.
using DefaultAnswers = StackFixture;

TEST_F(DefaultAnswers, PinAndPasskeyOnlyFromValidSettingsWhilePairingIsAllowed) {
    struct Case {
        const char* name;
        std::optional<platform::Value> pairing, pin, passkey;
        std::optional<std::string> pinSent;    // nullopt: negative reply
        std::optional<OI_UINT32> passkeySent;  // nullopt: negative reply
    };
    // "pairing off" carries a valid PIN and passkey, so only the switch can cause its refusal. The
    // remaining refusals each break a rule: a letter in the PIN, five digits in place of four, a
    // value of the wrong type, a negative passkey, or 1000000, one above the largest six-digit
    // passkey. With pairing on and nothing else set, the answers are "0000" and 0.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"pairing off", platform::Value(false), platform::Value("4821"), platform::Value(5), std::nullopt,
         std::nullopt},
        {"defaults", platform::Value(true), std::nullopt, std::nullopt, "0000", 0u},
        {"own values", platform::Value(true), platform::Value("4821"), platform::Value(123456), "4821",
         123456u},
        {"not digits", platform::Value(true), platform::Value("12a4"), platform::Value(1000000), std::nullopt,
         std::nullopt},
        {"wrong types", platform::Value(true), platform::Value(1234), platform::Value("5"), std::nullopt,
         std::nullopt},
        {"too long", platform::Value(true), platform::Value("12345"), platform::Value(-1), std::nullopt,
         std::nullopt},
    };
    ASSERT_EQ(start(), OI_OK);
    const BD_ADDR addr = kPeer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* keys[] = {OI_OEM_SETTING_PAIRING, OI_OEM_SETTING_PIN, OI_OEM_SETTING_PASSKEY};
        const std::optional<platform::Value>* values[] = {&c.pairing, &c.pin, &c.passkey};
        for (int i = 0; i < 3; ++i) {
            // An empty value makes the setting count as unset. Without it a case would inherit the
            // one before: "defaults" would still answer with the 4821 of "pairing off".
            if (*values[i])
                setSetting(keys[i], **values[i]);
            else
                setSetting(keys[i], platform::Value());
        }
        // Commands up to this index belong to the start-up or to earlier cases and are skipped
        // below.
        size_t before = controller->received().size();
        OI_StackLock();
        oi_oem_default_ese.pinCodeRequest(&addr);
        oi_oem_default_ese.passkeyRequest(&addr);
        OI_StackUnlock();
        // The answers, in the order they reached the controller.
        std::vector<std::pair<OI_UINT16, Bytes>> answers;
        // Commands reach the controller some time after the handlers return, so this polls for up
        // to 2000 rounds of 1 ms. The list is rebuilt in each round, otherwise an answer already
        // seen would be counted twice.
        for (int wait = 0; wait < 2000 && answers.size() < 2; ++wait) {
            answers.clear();
            auto all = controller->received();
            for (size_t i = before; i < all.size(); ++i) {
                OI_UINT16 op = all[i].opcode();
                // Type 1 is a command packet. Its first three bytes, the opcode and the parameter
                // length, are cut off, so the indexes below count from the first parameter.
                if (all[i].type == 1 && (op == 0x040D || op == 0x040E || op == 0x042E || op == 0x042F))
                    answers.emplace_back(op, Bytes(all[i].data.begin() + 3, all[i].data.end()));
            }
            if (answers.size() < 2) OI_Sleep(1);
        }
        ASSERT_EQ(answers.size(), 2u);
        if (c.pinSent) {
            ASSERT_EQ(answers[0].first, 0x040D);
            // After the six address bytes come the PIN's length at index 6 and its digits from 7.
            // Four characters are compared because each PIN expected in the table has four.
            EXPECT_EQ(answers[0].second[6], c.pinSent->size());
            EXPECT_EQ(std::string(answers[0].second.begin() + 7, answers[0].second.begin() + 7 + 4),
                      *c.pinSent);
        } else {
            EXPECT_EQ(answers[0].first, 0x040E);
        }
        if (c.passkeySent) {
            ASSERT_EQ(answers[1].first, 0x042E);
            const Bytes& p = answers[1].second;
            // The passkey follows the address, least significant byte first: 123456 is 0x01E240
            // and arrives as 40 E2 01 00.
            EXPECT_EQ(OI_UINT32(p[6] | p[7] << 8 | p[8] << 16 | p[9] << 24), *c.passkeySent);
        } else {
            EXPECT_EQ(answers[1].first, 0x042F);
        }
    }
    // Checked after the loop, so it covers both the case that sent this PIN and the one that
    // refused to.
    EXPECT_FALSE(logged("4821")) << "the PIN is never logged";
}

}  // namespace
}  // namespace startuptest
