// The Quasp exchange between two stacks over the virtual air: our stack runs the device's side
// on fixed channel 0x30, the peer stack plays a scripted accessory that holds the same
// accessory key. Peer verbs:
//   qspacc KEYHEX COUNTER MODE  the scripted accessory of testing/stack/quasp_accessory.h with
//                               that key, counter and mode
//   qspsend HEX                 a raw frame on CID 0x30 to our stack -> "status S"
// The accessory's lines are recorded with "qsp" before them ("qsprx HEX", "qspkey HEX hint HEX").

#include <gtest/gtest.h>

#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_init.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_quasp.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/quasp_accessory.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::hex;
using l2captest::unhex;

const OI_BYTE kHint[16] = {0x48, 0x49, 0x4e, 0x54, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";

// ---- The accessory, in the peer process (testing/stack/quasp_accessory.h) --------------

void record(const std::string& line) {
    l2captest::recorder.events.push_back("qsp" + line);
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out) {
    if (verb == "qspacc") {
        std::string key, mode;
        unsigned counter = 0;
        in >> key >> counter >> mode;
        out.push_back("status " + std::to_string(qsptest::setUpAccessory(key, counter, mode, record, true)));
        return true;
    }
    if (verb == "qspsend") {
        std::string frame;
        in >> frame;
        out.push_back("status " +
                      std::to_string(qsptest::sendFrame(OI_HCI_AclConnectionFromAddr(&target), unhex(frame))));
        return true;
    }
    return false;
}

const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};
const bool kRegistered = l2captest::addPeerVerbs(&kVerbs);

// ---- Our side --------------------------------------------------------------------------

// What the daemon's pairingCompleted heard (stack lock held).
std::vector<std::string> completions;

const QSP_CALLBACKS kCallbacks = {
    [](const BD_ADDR* address, const OI_BYTE hint[16], const OI_BYTE key[16], OI_UINT32 counter,
       const OI_BYTE linkKey[16]) {
        completions.push_back(hex(address->addr, 6) + " " + hex(hint, 16) + " " + hex(key, 16) + " " +
                              std::to_string(counter) + " " + hex(linkKey, 16));
    },
};

// The accessory key `steps` ratchet steps on from `key`.
Bytes ratcheted(const std::string& key, unsigned steps) {
    Bytes k = unhex(key);
    for (unsigned i = 0; i < steps; ++i) QSP_RatchetStep(k.data(), k.data());
    return k;
}

class QuaspAir : public l2captest::TwoStackFixture {
  public:
    QuaspAir() { withLe = true; }
    void SetUp() override {
        (void)kRegistered;
        completions.clear();
        TwoStackFixture::SetUp();
        if (HasFatalFailure()) return;
        // Both clocks move only when a test moves them: neither the exchange's time-out nor
        // the accessory's wait for our answer to its channel may run out while a loaded
        // machine is slow to carry the frames.
        autoTick = false;
        peer("tick off");
        entry.address = peerAddr;
        std::memcpy(entry.hint, kHint, 16);
        const Bytes key = unhex(kKeyHex);
        std::memcpy(entry.accessoryKey, key.data(), 16);
        entry.ratchetCounter = 5;
        OI_StackLock();
        OI_SECMGR_InstallEventHandlers();
        const OI_STATUS s = QSP_Init();
        QSP_SetCallbacks(&kCallbacks);
        QSP_SetHintTable(&entry, 1);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
    }
    void TearDown() override {
        OI_StackLock();
        QSP_Deinit();
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    OI_UINT8 state() {
        OI_StackLock();
        const OI_UINT8 s = QSP_GetState();
        OI_StackUnlock();
        return s;
    }
    bool waitState(OI_UINT8 s) {
        return waitOursUntil([&] { return QSP_GetState() == s; }, 10000);
    }
    // The accessory set up, then a channel to its PSM: the ACL link comes up, and the
    // accessory's fixed channels, which we ask for before the channel goes on to its policy,
    // start the exchange.
    void connectAccessory(const std::string& accessoryKey, unsigned counter, const std::string& mode) {
        ASSERT_EQ(peer("qspacc " + accessoryKey + " " + std::to_string(counter) + " " + mode),
                  (std::vector<std::string>{"status 0"}));
        ASSERT_EQ(peer("listen " + std::to_string(kPsm) + " accept"), (std::vector<std::string>{"status 0"}));
        ASSERT_EQ(connectHere(kPsm, &cid), OI_OK);
    }
    // The next frame the accessory received from us (without "qsprx ").
    std::string frameSeen() {
        const std::string line = waitPeer("qsprx ", 10000);
        return line.empty() ? "" : line.substr(6);
    }
    static constexpr OI_UINT16 kPsm = 4097;
    QSP_HINT_ENTRY entry{};
    OI_UINT16 cid = 0;
};

// Frames as hex.
std::string addressFramePrefix() {
    return "0101" "03" "10001000" + hex(kHint, 16) + "20001000";
}

TEST_F(QuaspAir, AnExchangeDerivesTheLinkKeyThatAuthenticatesTheLink) {
    // Authentication for the channel: the link key is the one the exchange derives.
    OI_StackLock();
    secmgrtest::ese->serviceLevel = OI_SEC_LEVEL_2;
    OI_StackUnlock();
    connectAccessory(kKeyHex, 5, "ok");
    const std::string address = frameSeen();
    ASSERT_EQ(address.size(), 2u * 53);
    EXPECT_EQ(address.substr(0, addressFramePrefix().size()), addressFramePrefix());
    EXPECT_EQ(address.substr(address.size() - 20), "00010400" "05000000" "0000");  // counter 5, two zeros
    // The device's blob: one TLV of 80 bytes.
    const std::string confirm = frameSeen();
    EXPECT_EQ(confirm.substr(0, 14), "0301" "01" "80005000");
    EXPECT_EQ(confirm.size(), 2u * 87);
    ASSERT_TRUE(waitState(QSP_STATE_FINISHED));
    const std::string derived = waitPeer("qspkey ", 10000);
    ASSERT_FALSE(derived.empty());
    EXPECT_EQ(derived.substr(7 + 32 + 6), hex(kHint, 16));
    const std::string linkKey = derived.substr(7, 32);

    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0],
                  hex(peerAddr.addr, 6) + " " + hex(kHint, 16) + " " + kKeyHex + " 5 " + linkKey);
        OI_LINK_KEY_INFO info{};
        EXPECT_TRUE(QSP_GetDerivedLinkKey(&peerAddr, &info));
        EXPECT_EQ(hex(info.linkKey, 16), linkKey);
        EXPECT_EQ(info.keyType, 5u);
        EXPECT_FALSE(QSP_IsPairingInProgress());
        BD_ADDR other = peerAddr;
        other.addr[0] ^= 1;
        EXPECT_FALSE(QSP_GetDerivedLinkKey(&other, &info));
    }

    // The channel's policy waited for the exchange; now the security manager authenticates
    // the link with the derived key on our side and the accessory's stored copy on its side.
    autoTick = true;
    peer("tick on");
    const std::string cfm = "cfm " + std::to_string(cid) + " ";
    ASSERT_TRUE(waitOurs(cfm, 10000));
    for (const std::string& line : l2captest::recorder.events.snapshot()) {
        if (line.rfind(cfm, 0) == 0) {
            EXPECT_EQ(l2captest::field(line, 4), 0u) << line;
        }
    }
    OI_StackLock();
    EXPECT_TRUE(OI_SECMGR_ConnectionIsEncrypted(OI_HCI_AclConnectionFromAddr(&peerAddr)));
    for (const char* pairing : {"pinCodeRequest", "ioCapabilityRequest", "getLinkKey"})
        EXPECT_EQ(secmgrtest::ese->count(pairing), 0u) << pairing;
    OI_StackUnlock();
}

TEST_F(QuaspAir, AStatusZeroFinishesLikeTheConfirmationAndAHigherCounterRatchets) {
    // The accessory is three ratchet steps ahead of our table.
    const Bytes ahead = ratcheted(kKeyHex, 3);
    connectAccessory(hex(ahead), 8, "status0");
    ASSERT_TRUE(waitState(QSP_STATE_FINISHED));
    const std::string derived = waitPeer("qspkey ", 10000);
    ASSERT_FALSE(derived.empty());
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0], hex(peerAddr.addr, 6) + " " + hex(kHint, 16) + " " + hex(ahead) + " 8 " +
                                      derived.substr(7, 32));
        // The daemon's entry now holds the ratcheted key and counter.
        EXPECT_EQ(entry.ratchetCounter, 8u);
        EXPECT_EQ(hex(entry.accessoryKey, 16), hex(ahead));
        // A new start while finished for the same accessory does nothing.
        QSP_StartPairing(&peerAddr);
        EXPECT_EQ(QSP_GetState(), QSP_STATE_FINISHED);
    }
    EXPECT_EQ(peer("events"), std::vector<std::string>{});
}

// Each way the exchange fails leaves the state at 0, calls nobody, leaves the table as it was
// and sends the status it names (none: no frame after the device's last).
struct Failure {
    const char* mode;
    int statusSent;  // -1: none
};

class QuaspAirFailure : public QuaspAir, public ::testing::WithParamInterface<Failure> {};

TEST_P(QuaspAirFailure, EndsTheExchange) {
    const Failure f = GetParam();
    // A lower accessory counter uses the stored key as it is.
    connectAccessory(kKeyHex, 2, f.mode);
    ASSERT_FALSE(frameSeen().empty());
    ASSERT_TRUE(waitState(QSP_STATE_IDLE));
    if (f.statusSent >= 0) {
        std::string frame;
        do {
            frame = frameSeen();
        } while (!frame.empty() && frame.rfind("ff", 0) != 0);
        const OI_BYTE status = static_cast<OI_BYTE>(f.statusSent);
        EXPECT_EQ(frame, "ff01" + hex(&status, 1));
    }
    OI_StackLock();
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(entry.ratchetCounter, 5u);
    EXPECT_EQ(hex(entry.accessoryKey, 16), kKeyHex);
    OI_LINK_KEY_INFO info{};
    EXPECT_FALSE(QSP_GetDerivedLinkKey(&peerAddr, &info));
    OI_StackUnlock();
}

INSTANTIATE_TEST_SUITE_P(Modes, QuaspAirFailure,
                         ::testing::Values(Failure{"badtlv", QSP_STATUS_BAD_TLV},
                                           Failure{"wrongkey", QSP_STATUS_NOT_VERIFIED},
                                           // Its blob verified, but it refused ours.
                                           Failure{"reject", -1},
                                           // Acceptance before the keys proves nothing.
                                           Failure{"early", -1}),
                         [](const auto& info) { return std::string(info.param.mode); });

TEST_F(QuaspAir, TheTimeoutSendsStatusSixAfterTwentyFiveTicks) {
    connectAccessory(kKeyHex, 5, "silent");
    ASSERT_FALSE(frameSeen().empty());
    ASSERT_TRUE(waitState(QSP_STATE_RUNNING));
    OI_StackLock();
    EXPECT_TRUE(QSP_IsPairingInProgress());
    OI_StackUnlock();
    advance(2400);
    EXPECT_EQ(state(), QSP_STATE_RUNNING);
    advance(100);
    EXPECT_EQ(state(), QSP_STATE_IDLE);
    EXPECT_EQ(frameSeen(), "ff0106");
    OI_StackLock();
    EXPECT_FALSE(QSP_IsPairingInProgress());
    OI_StackUnlock();
}

TEST_F(QuaspAir, TheLinkGoingDownMidExchangeEndsIt) {
    connectAccessory(kKeyHex, 5, "silent");
    ASSERT_FALSE(frameSeen().empty());
    ASSERT_TRUE(waitState(QSP_STATE_RUNNING));
    EXPECT_EQ(peer("drop"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitState(QSP_STATE_IDLE));
    // Its timer went with it: no status 6 to anybody later.
    advance(3000);
    EXPECT_EQ(state(), QSP_STATE_IDLE);
}

// A set-up that fails on the way leaves nothing of itself behind, so that it can be tried again.
TEST_F(QuaspAir, ASetUpThatFailsUndoesItsEarlierSteps) {
    static const OI_DEVMGR_EXTRA_CALLBACKS kSomeoneElse = {};
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_StackLock();
    EXPECT_EQ(QSP_Init(), OI_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(QSP_Deinit(), OI_OK);
    EXPECT_NE(OI_ChanMan_GetChannel(QSP_CID, &channel), OI_OK);
    // Another owner holds the device manager's extra callbacks: the last step fails.
    EXPECT_EQ(OI_DEVMGR_EXTRA_Register_Connect_CB(&kSomeoneElse), OI_OK);
    EXPECT_EQ(QSP_Init(), OI_STATUS_ALREADY_REGISTERED);
    EXPECT_NE(OI_ChanMan_GetChannel(QSP_CID, &channel), OI_OK);
    EXPECT_EQ(OI_DEVMGR_EXTRA_Unregister_Connect_CB(&kSomeoneElse), OI_OK);
    // Now it goes through, and a stop and a start again.
    EXPECT_EQ(QSP_Init(), OI_OK);
    EXPECT_EQ(OI_ChanMan_GetChannel(QSP_CID, &channel), OI_OK);
    EXPECT_EQ(QSP_Deinit(), OI_OK);
    EXPECT_EQ(QSP_Init(), OI_OK);
    QSP_SetCallbacks(&kCallbacks);
    QSP_SetHintTable(&entry, 1);
    OI_StackUnlock();
    // And the channel works.
    connectAccessory(kKeyHex, 5, "ok");
    ASSERT_TRUE(waitState(QSP_STATE_FINISHED));
}

TEST_F(QuaspAir, ANewTableKeepsTheExchangeOnlyWhileItHoldsTheAccessory) {
    connectAccessory(kKeyHex, 5, "silent");
    ASSERT_FALSE(frameSeen().empty());
    ASSERT_TRUE(waitState(QSP_STATE_RUNNING));
    QSP_HINT_ENTRY two[2] = {entry, entry};
    two[0].address.addr[5] ^= 0x40;
    QSP_HINT_ENTRY none = two[0];
    OI_StackLock();
    EXPECT_EQ(QSP_SetHintTable(two, 2), OI_OK);
    EXPECT_EQ(QSP_GetState(), QSP_STATE_RUNNING);
    EXPECT_EQ(QSP_SetHintTable(&none, 1), OI_OK);
    EXPECT_EQ(QSP_GetState(), QSP_STATE_IDLE);
    EXPECT_FALSE(QSP_IsPairingInProgress());
    OI_StackUnlock();
}

TEST_F(QuaspAir, FramesOutsideTheExchangeAndTheAccessorysOwnRequests) {
    connectAccessory(kKeyHex, 5, "silent");
    ASSERT_FALSE(frameSeen().empty());
    ASSERT_TRUE(waitState(QSP_STATE_RUNNING));

    // Another device's acceptance or status does not touch the exchange with this one.
    OI_HCI_CONNECTION other{};
    other.kind = OI_HCI_CONN_ACL;
    other.acl.bdAddr = peerAddr;
    other.acl.bdAddr.addr[5] ^= 0x40;
    OI_StackLock();
    for (const Bytes& frame : {Bytes{QSP_OP_CONFIRM, 1}, Bytes{QSP_OP_STATUS, 1, 0}, Bytes{0x77, 1}})
        QSP_Receive(&other, frame.data(), static_cast<OI_UINT16>(frame.size()));
    EXPECT_EQ(QSP_GetState(), QSP_STATE_RUNNING);
    OI_StackUnlock();

    // Opcode 0x04 is ignored. An accessory taking the device's role (0x01) gets the fixed
    // 108-byte answer, and the exchange goes on.
    EXPECT_EQ(peer("qspsend 0401"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(peer("qspsend 0101"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(frameSeen(), "0201" "800168" + std::string(2 * 105, '0'));
    EXPECT_EQ(state(), QSP_STATE_RUNNING);
    // An unknown opcode of the current peer ends it.
    EXPECT_EQ(peer("qspsend 7701"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitState(QSP_STATE_IDLE));

    // Frames other than 0x01, 0x04 and 0xF0 outside a running exchange are ignored.
    EXPECT_EQ(peer("qspsend 0301"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(peer("qspsend ff0100"), (std::vector<std::string>{"status 0"}));

    // Its request (0xF0) starts an exchange with it.
    EXPECT_EQ(peer("qspsend f001"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(frameSeen().substr(0, addressFramePrefix().size()), addressFramePrefix());
    ASSERT_TRUE(waitState(QSP_STATE_RUNNING));
    // A status frame too short to hold a status ends it.
    EXPECT_EQ(peer("qspsend ff01"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitState(QSP_STATE_IDLE));

    // Without a table entry for it, its request is answered with status 2.
    OI_StackLock();
    EXPECT_EQ(QSP_SetHintTable(nullptr, 0), OI_OK);
    EXPECT_EQ(QSP_SetHintTable(nullptr, 1), OI_STATUS_INVALID_PARAMETERS);
    OI_StackUnlock();
    EXPECT_EQ(peer("qspsend f001"), (std::vector<std::string>{"status 0"}));
    EXPECT_EQ(frameSeen(), "ff0102");
    EXPECT_EQ(state(), QSP_STATE_IDLE);
    OI_StackLock();
    EXPECT_TRUE(completions.empty());
    OI_StackUnlock();
}

}  // namespace
