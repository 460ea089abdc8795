// Whole LE pairings between two stacks over the virtual air, each with a security owner that
// answers from the dispatcher as the daemon does: Secure Connections with Just Works, numeric
// comparison, passkey entry and out of band, legacy Just Works and passkey, the keys each side
// reports in order, and reconnection with the reported keys in both roles. The owner, its
// events and peer verbs: testing/stack/le_security_owner.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <sstream>

#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/le/le_smp.h"
#include "stack/le/le_smp_crypto.h"
#include "stack/le/tests/le_connect.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using leowner::becomeOwner;
using leowner::enterPasskey;
using leowner::leaveOwner;

const bool kRegistered = leowner::registerPeerVerbs();

// IO capability arguments: input 1 none, 2 yes/no, 3 keyboard; output 16 none, 32 display.
struct Io {
    OI_UINT8 input, output;
};
constexpr Io kNoIo{1, 16}, kYesNo{2, 32}, kKeyboard{3, 16}, kDisplay{1, 32};

class LePairingAir : public l2captest::TwoStackFixture {
  public:
    LePairingAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        OI_StackLock();
        leowner::state() = leowner::OwnerState{};
        OI_StackUnlock();
        TwoStackFixture::SetUp();
    }
    void TearDown() override {
        OI_StackLock();
        leaveOwner();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    // Owners on both stacks (ours with root keys from seed 1, the peer's from 0x41).
    void owners(Io ours, Io peers, OI_UINT8 sc) {
        OI_StackLock();
        EXPECT_EQ(becomeOwner(ours.input, ours.output, sc, 1), OI_OK);
        OI_StackUnlock();
        std::ostringstream cmd;
        cmd << "owner " << unsigned(peers.input) << " " << unsigned(peers.output) << " " << unsigned(sc)
            << " 65";
        ASSERT_EQ(peer(cmd.str()), (std::vector<std::string>{"status 0"}));
    }
    OI_HCI_CONNECTION* connect(OI_UINT8 ourRole) { return letest::connectLe(*this, ourRole, 20000); }
    void disconnect() {
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        EXPECT_EQ(LE_GAP_DisconnectAddress(a.data()), OI_OK);
        OI_StackUnlock();
        EXPECT_TRUE(waitOursUntil([&] { return OI_HCI_LeConnectionFromAddr(a.data()) == nullptr; }, 20000));
        EXPECT_FALSE(waitPeer("ledisc ", 20000).empty());
        OI_StackLock();
        l2captest::recorder.clear();
        OI_StackUnlock();
    }
    void startPairing(OI_HCI_CONNECTION* link, OI_UINT8 mitm) {
        OI_StackLock();
        EXPECT_EQ(LE_SMP_StartPairing(link, mitm), OI_OK);
        OI_StackUnlock();
    }
    // Connects as master and starts pairing (asking for MITM protection or not); our link.
    OI_HCI_CONNECTION* connectAndPair(OI_UINT8 mitm) {
        OI_HCI_CONNECTION* link = connect(0);
        if (link) startPairing(link, mitm);
        return link;
    }
    // Our owner's line starting with prefix, waited for ("" after the time-out).
    std::string ours(const std::string& prefix) {
        std::string found;
        waitOursUntil(
            [&] {
                for (const std::string& l : l2captest::recorder.events.snapshot())
                    if (l.rfind(prefix, 0) == 0) {
                        found = l;
                        return true;
                    }
                return false;
            },
            20000);
        return found;
    }
    std::vector<std::string> ourKeys() {
        OI_StackLock();
        std::vector<std::string> keys;
        for (const std::string& l : l2captest::recorder.events.snapshot())
            if (l.rfind("key ", 0) == 0) keys.push_back(l);
        OI_StackUnlock();
        return keys;
    }
    std::vector<std::string> peerKeys() {
        std::vector<std::string> keys;
        for (const std::string& l : peerLog)
            if (l.rfind("key ", 0) == 0) keys.push_back(l);
        return keys;
    }
    void storedKeysAnswerASecurityRequest(OI_UINT8 secureConnections);
    // Both sides completed with this status.
    void bothPaired(OI_STATUS status) {
        EXPECT_EQ(ours("paired "), "paired " + std::to_string(status));
        EXPECT_EQ(waitPeer("paired ", 20000), "paired " + std::to_string(status));
    }
};

std::vector<int> typesOf(const std::vector<std::string>& keys) {
    std::vector<int> types;
    for (const std::string& k : keys) types.push_back(std::stoi(k.substr(4)));
    return types;
}

// The value of the last key of that type.
std::string valueOf(const std::vector<std::string>& keys, int type) {
    const std::string prefix = "key " + std::to_string(type) + " ";
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        if (k->rfind(prefix, 0) == 0) return k->substr(prefix.size());
    return "";
}

std::string publicIdentityOf(const BD_ADDR& addr) {
    return l2captest::hex(l2captest::leAddressOf(addr));
}

TEST_F(LePairingAir, SecureConnectionsJustWorksDistributesTheSlavesKeysFirstAndReconnectsInBothRoles) {
    owners(kNoIo, kNoIo, 1);
    OI_HCI_CONNECTION* link = connectAndPair(0);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(ours("user "), "user 0 0");
    EXPECT_EQ(waitPeer("user ", 20000), "user 0 0");
    bothPaired(OI_OK);

    // The master hears the slave's identity first, then reports its own key; the slave
    // reports its own key first, then the master's identity. Both hold the same LTK,
    // unauthenticated, of 16 octets.
    const std::vector<std::string> mine = ourKeys(), theirs = peerKeys();
    EXPECT_EQ(typesOf(mine), (std::vector<int>{10, 11, 5, 7, 6}));
    EXPECT_EQ(typesOf(theirs), (std::vector<int>{5, 7, 6, 10, 11}));
    EXPECT_EQ(valueOf(mine, 5), valueOf(theirs, 5));
    EXPECT_EQ(valueOf(mine, 5).size(), 32u);
    EXPECT_EQ(valueOf(mine, 7), "02");
    EXPECT_EQ(valueOf(mine, 6), "10");
    EXPECT_EQ(valueOf(mine, 11), publicIdentityOf(peerAddr));
    OI_StackLock();
    EXPECT_TRUE(LE_Security_IsEncrypted(link));
    EXPECT_TRUE(link->le.identityResolved);
    EXPECT_EQ(link->le.smpPairing, nullptr);
    OI_StackUnlock();

    // The reported keys encrypt the next links without pairing, with us as master and as slave.
    for (OI_UINT8 role : {0, 1}) {
        SCOPED_TRACE(role == 0 ? "we are master" : "we are slave");
        disconnect();
        const size_t peerPairedBefore = countPeer("paired ");
        link = connect(role);
        ASSERT_NE(link, nullptr);
        OI_StackLock();
        EXPECT_TRUE(LE_Security_IsEncrypted(link));
        EXPECT_TRUE(LE_Security_HasKeys(link));
        OI_StackUnlock();
        EXPECT_EQ(ours("enc "), "enc 0 1");
        EXPECT_EQ(countOurs("paired "), 0u);
        EXPECT_EQ(countPeer("paired "), peerPairedBefore);
    }
}

// Cross-transport derivation: with both sides allowing it, a Secure Connections pairing agrees
// to derive (key 16, h7 since both set CT2) and both derive the same classic key from the LTK;
// with either side not allowing it neither reports key 16.
TEST_F(LePairingAir, BothSidesAgreeToDeriveTheClassicKeyOnlyWhenBothAllowIt) {
    struct Case {
        bool ours, theirs, agreed;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    owners(kNoIo, kNoIo, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("ours ") + (c.ours ? "on" : "off") + ", theirs " + (c.theirs ? "on" : "off"));
        OI_StackLock();
        LE_Security_SetCrossTransportKeyDerivation(c.ours ? TRUE : FALSE);
        leowner::state().keys = LE_SECURITY_KEYS{};
        OI_StackUnlock();
        peer("forget");
        ASSERT_EQ(peer(std::string("derivation ") + (c.theirs ? "1" : "0")), (std::vector<std::string>{"status 0"}));
        const size_t peerFrom = peerLog.size();
        ASSERT_NE(connectAndPair(0), nullptr);
        bothPaired(OI_OK);
        std::vector<std::string> theirs;
        for (size_t i = peerFrom; i < peerLog.size(); ++i)
            if (peerLog[i].rfind("key ", 0) == 0) theirs.push_back(peerLog[i]);
        const std::vector<std::string> mine = ourKeys();
        EXPECT_EQ(valueOf(mine, 16), c.agreed ? "02" : "");
        EXPECT_EQ(valueOf(theirs, 16), c.agreed ? "02" : "");
        OI_StackLock();
        OI_UINT8 key[16], type = 0;
        const OI_STATUS derived = leowner::deriveLinkKey(leowner::state().keys, key, &type);
        OI_StackUnlock();
        ASSERT_EQ(derived, OI_OK);
        EXPECT_EQ(type, 4) << "from an unauthenticated LTK";
        if (c.agreed) {
            EXPECT_EQ(peer("linkkey"), (std::vector<std::string>{"linkkey 4 " + l2captest::hex(key, 16)}));
        }
        disconnect();
    }
    OI_StackLock();
    LE_Security_SetCrossTransportKeyDerivation(FALSE);
    OI_StackUnlock();
}

TEST_F(LePairingAir, NumericComparisonShowsBothUsersTheSameNumber) {
    owners(kYesNo, kYesNo, 1);
    OI_HCI_CONNECTION* link = connectAndPair(1);
    ASSERT_NE(link, nullptr);
    const std::string shown = ours("user ");
    ASSERT_EQ(shown.rfind("user 4 ", 0), 0u) << shown;
    EXPECT_LT(std::stoul(shown.substr(7)), 1000000u);
    EXPECT_EQ(waitPeer("user ", 20000), shown);
    bothPaired(OI_OK);
    EXPECT_EQ(valueOf(ourKeys(), 7), "03") << "an authenticated Secure Connections key";
    EXPECT_EQ(valueOf(ourKeys(), 5), valueOf(peerKeys(), 5));
}

TEST_F(LePairingAir, PasskeyEntryRunsTwentyRoundsAndAWrongPasskeyFails) {
    // We (master) have a keyboard, the peer a display: the peer shows, our user types.
    owners(kKeyboard, kDisplay, 1);
    OI_HCI_CONNECTION* link = connectAndPair(1);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(ours("user "), "user 2 0");
    const std::string shown = waitPeer("user ", 20000);
    ASSERT_EQ(shown.rfind("user 1 ", 0), 0u) << shown;
    const OI_UINT32 passkey = static_cast<OI_UINT32>(std::stoul(shown.substr(7)));
    EXPECT_GE(passkey, 1u);
    EXPECT_LE(passkey, 999999u);
    OI_StackLock();
    enterPasskey(passkey);
    OI_StackUnlock();
    bothPaired(OI_OK);
    EXPECT_EQ(valueOf(ourKeys(), 7), "03");
    EXPECT_EQ(valueOf(ourKeys(), 5), valueOf(peerKeys(), 5));

    // Another passkey: a round's commitment does not open, both sides end with Confirm Value Failed.
    disconnect();
    OI_StackLock();
    leowner::state().havePasskey = false;
    leowner::state().keys = LE_SECURITY_KEYS{};
    OI_StackUnlock();
    link = connectAndPair(1);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(ours("user "), "user 2 0");
    const std::string again = waitPeer("user ", 20000);
    ASSERT_EQ(again.rfind("user 1 ", 0), 0u) << again;
    OI_StackLock();
    enterPasskey(static_cast<OI_UINT32>(std::stoul(again.substr(7))) ^ 0x10u);
    OI_StackUnlock();
    bothPaired(OI_LE_SECURITY_CONFIRM_VALUE_FAILED);
}

TEST_F(LePairingAir, OutOfBandWithAndWithoutThePeersData) {
    struct Case {
        const char* name;
        bool weHaveTheirs, theyHaveOurs;
    } cases[] = {{"both ways", true, true}, {"only we have the peer's data", true, false}};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (first) {
            owners(kNoIo, kNoIo, 1);
        } else {
            disconnect();
            OI_StackLock();
            leowner::state().keys = LE_SECURITY_KEYS{};
            OI_StackUnlock();
        }
        first = false;
        // Each side's out-of-band data, handed to the other user.
        const std::vector<std::string> theirs = peer("oobgen");
        ASSERT_EQ(theirs.size(), 1u);
        std::istringstream line(theirs[0]);
        std::string tag, r, cv;
        line >> tag >> r >> cv;
        std::string ourR, ourC;
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(LE_Security_GenerateOobData(&leowner::state().own), OI_OK);
            leowner::state().ownSet = true;
            leowner::state().oobPeerR = c.weHaveTheirs ? l2captest::unhex(r) : Bytes{};
            leowner::state().oobPeerC = c.weHaveTheirs ? l2captest::unhex(cv) : Bytes{};
            ourR = l2captest::hex(leowner::state().own.r, 16);
            ourC = l2captest::hex(leowner::state().own.c, 16);
            const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
            EXPECT_EQ(LE_Security_SetOobPairing(a.data(), c.weHaveTheirs ? 1 : 0), OI_OK);
        }
        peer(c.theyHaveOurs ? "oobpeer " + ourR + " " + ourC : std::string("oobpeer - -"));
        EXPECT_EQ(peer(c.theyHaveOurs ? "oobflag 1" : "oobflag 0"), (std::vector<std::string>{"status 0"}));
        OI_HCI_CONNECTION* link = connectAndPair(0);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(ours("user "), "user 5 0");
        bothPaired(OI_OK);
        EXPECT_EQ(valueOf(ourKeys(), 5), valueOf(peerKeys(), 5));
    }
}

TEST_F(LePairingAir, LegacyJustWorksDistributesEachSidesLtkAndReconnectsInBothRoles) {
    owners(kNoIo, kNoIo, 0);
    OI_HCI_CONNECTION* link = connectAndPair(0);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(ours("user "), "user 0 0");
    bothPaired(OI_OK);
    // The slave sends its LTK, EDIV, Rand and identity first; then the master its own.
    const std::vector<std::string> mine = ourKeys(), theirs = peerKeys();
    EXPECT_EQ(typesOf(mine), (std::vector<int>{0, 1, 2, 3, 4, 10, 11, 6, 7, 8, 9}));
    EXPECT_EQ(typesOf(theirs), (std::vector<int>{6, 7, 8, 9, 0, 1, 2, 3, 4, 10, 11}));
    EXPECT_EQ(valueOf(mine, 3), valueOf(theirs, 8)) << "the slave's EDIV";
    EXPECT_EQ(valueOf(mine, 4), valueOf(theirs, 9)) << "the slave's Rand";
    EXPECT_EQ(valueOf(mine, 8), valueOf(theirs, 3)) << "our EDIV";
    EXPECT_EQ(valueOf(mine, 2), "00") << "Just Works is unauthenticated";
    // Our own LTK is not reported: it is made again from EDIV and Rand, and it is the one
    // the peer received.
    Bytes rand = l2captest::unhex(valueOf(mine, 9));
    Bytes ediv = l2captest::unhex(valueOf(mine, 8));
    ASSERT_EQ(rand.size(), 8u);
    ASSERT_EQ(ediv.size(), 2u);
    OI_UINT8 ltk[16];
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(LE_SMP_RegenerateLtk(rand.data(), static_cast<OI_UINT16>(ediv[0] | ediv[1] << 8), ltk),
                  OI_OK);
    }
    EXPECT_EQ(l2captest::hex(ltk, 16), valueOf(theirs, 0));

    // The stored keys reconnect in both roles: the peer's LTK as master, the regenerated one as slave.
    for (OI_UINT8 role : {0, 1}) {
        SCOPED_TRACE(role == 0 ? "we are master" : "we are slave");
        disconnect();
        link = connect(role);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(ours("enc "), "enc 0 1");
        EXPECT_EQ(countOurs("paired "), 0u);
    }
}

TEST_F(LePairingAir, LegacyPasskeyEntryAuthenticatesTheKeys) {
    // We (master) type what the peer (slave) shows.
    owners(kKeyboard, kDisplay, 0);
    OI_HCI_CONNECTION* link = connectAndPair(1);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(ours("user "), "user 2 0");
    const std::string shown = waitPeer("user ", 20000);
    ASSERT_EQ(shown.rfind("user 1 ", 0), 0u) << shown;
    OI_StackLock();
    enterPasskey(static_cast<OI_UINT32>(std::stoul(shown.substr(7))));
    OI_StackUnlock();
    bothPaired(OI_OK);
    EXPECT_EQ(valueOf(ourKeys(), 2), "01") << "passkey entry authenticates";
    EXPECT_EQ(valueOf(peerKeys(), 7), "01");
}

// Paired, then a new link that the master does not encrypt by itself: the slave's Security
// Request is answered with the stored keys, and no pairing runs.
void LePairingAir::storedKeysAnswerASecurityRequest(OI_UINT8 secureConnections) {
    owners(kNoIo, kNoIo, secureConnections);
    OI_HCI_CONNECTION* link = connectAndPair(0);
    ASSERT_NE(link, nullptr);
    bothPaired(OI_OK);
    disconnect();
    OI_StackLock();
    leowner::state().encryptOnConnect = false;
    OI_StackUnlock();
    link = connect(0);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_FALSE(LE_Security_IsEncrypted(link));
    OI_StackUnlock();
    EXPECT_EQ(peer("pair 0"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(waitPeer("paired ", 20000), "paired 0") << "the slave hears its request met";
    EXPECT_TRUE(waitOursUntil(
        [&] {
            const std::vector<std::string> lines = l2captest::recorder.events.snapshot();
            return std::find(lines.begin(), lines.end(), "enc 0 1") != lines.end();
        },
        20000));
    OI_StackLock();
    EXPECT_TRUE(LE_Security_IsEncrypted(link));
    EXPECT_EQ(link->le.smpPairing, nullptr);
    OI_StackUnlock();
    EXPECT_EQ(countOurs("paired "), 0u) << "the master ends its record silently";
    EXPECT_EQ(countOurs("key "), 0u) << "no keys made again";
}

TEST_F(LePairingAir, AStoredSecureConnectionsKeyAnswersTheSlavesSecurityRequest) {
    storedKeysAnswerASecurityRequest(1);
}

TEST_F(LePairingAir, AStoredLegacyKeyAnswersTheSlavesSecurityRequest) {
    storedKeysAnswerASecurityRequest(0);
}

TEST_F(LePairingAir, PasskeyEntryWithBothKeyboardsTakesTheLowAndHighPasskeys) {
    // Both users type: 0 commits to bit value 0 in all twenty rounds, 999999 to its 20 low bits.
    owners(kKeyboard, kKeyboard, 1);
    bool first = true;
    for (OI_UINT32 passkey : {0u, 999999u}) {
        SCOPED_TRACE(passkey);
        if (!first) {
            disconnect();
            OI_StackLock();
            leowner::state().keys = LE_SECURITY_KEYS{};
            OI_StackUnlock();
            peer("forget");
        }
        first = false;
        OI_StackLock();
        enterPasskey(passkey);
        OI_StackUnlock();
        peer("passkey " + std::to_string(passkey));
        OI_HCI_CONNECTION* link = connectAndPair(1);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(ours("user "), "user 2 0");
        EXPECT_EQ(waitPeer("user ", 20000), "user 2 0");
        bothPaired(OI_OK);
        EXPECT_EQ(valueOf(ourKeys(), 7), "03");
        EXPECT_EQ(valueOf(ourKeys(), 5), valueOf(peerKeys(), 5));
    }
}

TEST(LeSmpKeys, TheLinkKeyIsDerivedFromTheLtkWithH6OrH7) {
    const OI_UINT8 ltk[16] = {0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88,
                              0x97, 0xa6, 0xb5, 0xc4, 0xd3, 0xe2, 0xf1, 0x00};
    OI_UINT8 ilk[16], expected[16], got[16];
    ASSERT_EQ(LE_SMP_Crypto_h6(ltk, LE_SMP_KEYID_TMP1, ilk), OI_OK);
    ASSERT_EQ(LE_SMP_Crypto_h6(ilk, LE_SMP_KEYID_LEBR, expected), OI_OK);
    ASSERT_EQ(LE_SMP_DeriveLinkKey(ltk, 16, got, FALSE), OI_OK);
    EXPECT_EQ(l2captest::hex(got, 16), l2captest::hex(expected, 16));

    const OI_UINT8 salt[16] = {0x31, 0x70, 0x6d, 0x74};  // "tmp1", least significant octet first
    ASSERT_EQ(LE_SMP_Crypto_h7(salt, ltk, ilk), OI_OK);
    ASSERT_EQ(LE_SMP_Crypto_h6(ilk, LE_SMP_KEYID_LEBR, expected), OI_OK);
    ASSERT_EQ(LE_SMP_DeriveLinkKey(ltk, 16, got, TRUE), OI_OK);
    EXPECT_EQ(l2captest::hex(got, 16), l2captest::hex(expected, 16));

    // A 7-octet key is repeated to fill the 16 octets.
    const OI_UINT8 repeated[16] = {1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 1, 2};
    OI_UINT8 fromShort[16], fromRepeated[16];
    ASSERT_EQ(LE_SMP_DeriveLinkKey(repeated, 7, fromShort, FALSE), OI_OK);
    ASSERT_EQ(LE_SMP_DeriveLinkKey(repeated, 16, fromRepeated, FALSE), OI_OK);
    EXPECT_EQ(l2captest::hex(fromShort, 16), l2captest::hex(fromRepeated, 16));
    EXPECT_EQ(LE_SMP_DeriveLinkKey(ltk, 0, got, FALSE), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_SMP_DeriveLinkKey(ltk, 17, got, FALSE), OI_STATUS_INVALID_PARAMETERS);
}

}  // namespace
