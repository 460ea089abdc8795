// Pairing and encryption end to end: the stack with its security manager over its own
// virtual-controller transport, and a peer controller in the same air whose host is a raw
// HCI test host answering its side of each exchange.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/classic/sco.h"
#include "stack/classic/secmgr.h"
#include "stack/classic/secmgr_internal.h"
#include "stack/hci/hci_cmd.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/bd_addr.h"
#include "testing/stack/runtime_fixture.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

namespace vc = zelko::testing::vcontroller;
using secmgrtest::TestEse;
using vctest::Bytes;
using vctest::operator+;
using vctest::TestHost;

using stacktest::toBdAddr;

// The cookie comes back as it was given to enforce, which tells the second enforcement of a test
// from the first.
struct Result {
    OI_STATUS status;
    OI_UINT32 cookie;
};
std::vector<Result> results;
void onEnforced(OI_STATUS status, OI_UINT32 cookie) {
    results.push_back({status, cookie});
}
// Set by onConnect on success only. It keeps pointing at the old record after a disconnect, so a
// test clears it before connecting again.
OI_HCI_CONNECTION* connected = nullptr;
void onConnect(OI_STATUS s, const BD_ADDR*, OI_HCI_CONNECTION* link) {
    if (s == OI_OK) connected = link;
}

OI_DEVMGR_NEIGHBOURS neighbours{};
// The service named in every enforcement; enforce sets the level it requires through
// e.serviceLevel.
const OI_SECMGR_UUID kService{0x00001101, 0x00001000};

// The peer's host: what it answers and what it saw.
struct PeerHost {
    // The tests use 3 for a host with neither input nor output, 2 for keyboard only and 0 for
    // display only.
    OI_UINT8 ioCapability = 1;
    OI_UINT8 authReq = 0x04;
    // Chooses between accepting and refusing the number shown. It counts only while
    // answerConfirmation is true; otherwise the controller's question stays unanswered.
    bool confirm = true;
    bool answerConfirmation = true;
    // Without a PIN the peer sends the negative reply and the legacy pairing cannot succeed.
    std::optional<Bytes> pin;
    std::optional<OI_UINT32> passkey;
    // Filled by servePeer when the controller announces a new key, then offered on later requests.
    // Resetting it makes the peer a device that has lost the pairing.
    std::optional<Bytes> key;  // stored link key of the stack's controller
    std::vector<OI_UINT32> numericValues;
    std::vector<OI_UINT32> displayedPasskeys;
    std::vector<OI_UINT8> keyTypes;
    std::vector<OI_UINT8> authComplete;
    std::vector<OI_UINT8> pairingComplete;
    // Holds the encryption mode for each change, or 0xFF where the change failed.
    std::vector<OI_UINT8> encryption;
    // 0 means no link yet, which connect waits on, so it has to be cleared before a reconnect.
    unsigned handle = 0;
    // How many of the next voice requests to refuse; each refusal takes one off.
    int syncRejects = 0;
    unsigned scoHandle = 0;
    // Link types of the voice requests in order of arrival, refused ones included: 2 for eSCO, 0
    // for SCO.
    std::vector<OI_UINT8> syncRequests;
};

class SecmgrAirTest : public hcitest::TransportFixture {
  protected:
    // Builds both ends in order: the peer controller with its raw host, the stack's transport, the
    // init chain, and then the managers on top. The device manager's default configuration is
    // registered before the base fixture starts.
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        TransportFixture::SetUp();
        air.setTimeScale(0.01);  // the controllers' pairing time-out in a fraction of a second
        results.clear();
        connected = nullptr;
        peerController = &air.addController();
        peer.emplace(peerController->openSocketPair());
        peer->command(0x0C03);
        peer->command(0x0C01, vctest::fill(7, 0xFF) + Bytes{0x3F});
        peer->command(0x0C16, vctest::le16(0xB540));
        peer->command(0x0C1A, {0x02});
        // Turns simple pairing on for the peer; the legacy PIN test sends the same command with
        // 0x00.
        peer->command(0x0C56, {0x01});
        std::string base = root.path() + "/ctrl";
        // The pipes have to exist before the transport is started, because it is given the same
        // base path to open.
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        // The transport is running by now, so the managers are set up under the stack lock. A
        // failing ASSERT would return with the lock still held, which is why the result is kept in
        // s and checked after the unlock.
        OI_StackLock();
        // The device manager's state is global and would otherwise carry over from an earlier
        // test.
        devmgr = DEVMGR_STATE{};
        OI_STATUS s = OI_DEVMGR_Init(nullptr);
        neighbours = OI_DEVMGR_NEIGHBOURS{};
        OI_SECMGR_FillNeighbours(&neighbours);
        OI_DEVMGR_ScoFillNeighbours(&neighbours);
        OI_DEVMGR_SetNeighbours(&neighbours);
        OI_DEVMGR_ScoInit();
        OI_DEVMGR_ScoInstallHandlers();
        // Skipped if the device manager failed, so s keeps the first error.
        if (s == OI_OK) s = OI_SECMGR_Init();
        OI_SECMGR_InstallEventHandlers();
        secmgrtest::registerTables(e);
        OI_SECMGR_SetBondable(TRUE);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        peerAddr = toBdAddr(peerController->address());
        vc::Address ours = controller->address();
        // Our address in wire order; it is the first part of nearly every reply the peer gives
        // during pairing.
        ourWire = Bytes(ours.wire.begin(), ours.wire.end());
    }
    void TearDown() override {
        // Stops the transport first, so the managers are taken apart with no more events coming
        // in.
        stopTransport();
        OI_SECMGR_Terminate();
        OI_DEVMGR_SetNeighbours(nullptr);
        devmgr = DEVMGR_STATE{};
        TransportFixture::TearDown();
    }

    // Answers what the peer's controller asks of its host, for up to `ms` of real time.
    void servePeer(int ms) {
        // Accepts only the events the switch below handles. The two lists have to agree: an event
        // missing here never reaches its case.
        auto interesting = [](const vctest::HciPacket& p) {
            if (p.type != 4) return false;
            switch (p.code()) {
                case 0x03: case 0x04: case 0x06: case 0x2C: case 0x08: case 0x16: case 0x17: case 0x18: case 0x31:
                case 0x33: case 0x34: case 0x36: case 0x3B:
                    return true;
                default:
                    return false;
            }
        };
        auto p = peer->wait(interesting, std::chrono::milliseconds(ms));
        // At most one event is served per call; when none arrives in time nothing is done and the
        // caller's loop goes round again.
        if (!p) return;
        Bytes prm = p->params();
        switch (p->code()) {
            case 0x03:
                if (prm[0] == 0) ph.handle = vctest::get16(prm, 1);
                break;
            case 0x04:  // connection request: accept an ACL link and stay slave
                // The address takes bytes 0 to 5 and the device class 6 to 8, which leaves the
                // link type at 9; 1 is an ACL link.
                if (prm[9] == 1) {
                    peer->send(0x0409, vctest::slice(prm, 0, 6) + Bytes{1});
                    break;
                }
                // Recorded before the decision, so the list shows the refused attempts as well.
                ph.syncRequests.push_back(prm[9]);
                if (ph.syncRejects) {
                    --ph.syncRejects;
                    peer->send(0x042A, vctest::slice(prm, 0, 6) + Bytes{0x0D});
                } else {
                    peer->send(0x0429, vctest::slice(prm, 0, 6) + vctest::le32(8000) + vctest::le32(8000) +
                                           vctest::le16(0xFFFF) + vctest::le16(0x0060) + Bytes{0xFF} +
                                           vctest::le16(0x03FF));
                }
                break;
            case 0x2C:
                if (prm[0] == 0) ph.scoHandle = vctest::get16(prm, 1);
                break;
            case 0x06:
                ph.authComplete.push_back(prm[0]);
                break;
            case 0x08:
                // Byte 0 is the status and bytes 1 and 2 the handle, so the mode is at 3.
                ph.encryption.push_back(prm[0] == 0 ? prm[3] : 0xFF);
                break;
            case 0x16:
                if (ph.pin) {
                    // The PIN field is always 16 bytes with the real length in front: "1234" goes
                    // out as length 4, four digits and 12 bytes of filling.
                    peer->send(0x040D, ourWire + Bytes{(OI_UINT8)ph.pin->size()} + *ph.pin +
                                           vctest::fill(16 - ph.pin->size()));
                } else {
                    peer->send(0x040E, ourWire);
                }
                break;
            case 0x17:
                // With no key the negative reply tells the controller that this host holds no
                // pairing for us.
                if (ph.key) {
                    peer->send(0x040B, ourWire + *ph.key);
                } else {
                    peer->send(0x040C, ourWire);
                }
                break;
            case 0x18:
                // After the 6 address bytes come 16 bytes of key, so the type is at 22.
                ph.key = vctest::slice(prm, 6, 16);
                ph.keyTypes.push_back(prm[22]);
                break;
            case 0x31:
                // The 0 between capability and requirements says that the peer has no out-of-band
                // data from us.
                peer->send(0x042B, ourWire + Bytes{ph.ioCapability, 0, ph.authReq});
                break;
            case 0x33:
                ph.numericValues.push_back(vctest::get32(prm, 6));
                if (ph.answerConfirmation) peer->send(ph.confirm ? 0x042C : 0x042D, ourWire);
                break;
            case 0x34:
                // With no passkey set the peer stays silent, and the pairing waits until something
                // else ends it.
                if (ph.passkey) peer->send(0x042E, ourWire + vctest::le32(*ph.passkey));
                break;
            case 0x36:
                ph.pairingComplete.push_back(prm[0]);
                break;
            case 0x3B:
                ph.displayedPasskeys.push_back(vctest::get32(prm, 6));
                break;
        }
    }
    // Pumps the stack and serves the peer until `done`.
    bool runUntil(const std::function<bool()>& done, int realMs = 8000) {
        // The limit is real time. Pairing goes back and forth between two hosts on this one
        // thread, so each round gives the stack and the peer 5 ms in turn; serving only one side
        // would stall the exchange.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (std::chrono::steady_clock::now() < until) {
            if (pumpUntil(done, 5)) return true;
            servePeer(5);
        }
        // One more look after the deadline, because the last servePeer may have supplied what was
        // missing.
        return pumpUntil(done, 1);
    }
    void connect() {
        {
            stacktest::StackLockScope stackLock;
            // The scope releases the lock before runUntil, which pumps the stack and must not be
            // entered with it held by this helper.
            ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peerAddr), OI_OK);
        }
        // All three are needed: the link itself, its features, which decide on simple pairing, and
        // the peer's own handle for commands sent from that side.
        ASSERT_TRUE(runUntil([this] { return connected && connected->acl.featuresDone && ph.handle; }));
        OI_StackLock();
        EXPECT_TRUE(connected->acl.remoteHostSsp);
        OI_StackUnlock();
    }
    // Only starts the enforcement; its result comes through onEnforced while runUntil pumps. The
    // level is set first because the enforcement uses it, and the status is checked only after the
    // lock is released.
    void enforce(OI_UINT32 level, OI_UINT32 cookie = 1) {
        e.serviceLevel = level;
        OI_StackLock();
        OI_STATUS s = OI_SECMGR_EnforcePolicy(onEnforced, &peerAddr, kService, cookie, FALSE);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
    }
    // Counts all results since SetUp, so the wait after a second enforcement has to ask for 2.
    bool answered(size_t n = 1) {
        return runUntil([n] { return results.size() >= n; });
    }
    bool encrypted() {
        OI_StackLock();
        bool on = OI_SECMGR_ConnectionIsEncrypted(connected);
        OI_StackUnlock();
        return on;
    }
    OI_UINT32 storedKeyType() {
        OI_StackLock();
        // 99 is returned when no key is stored for the peer, so a missing key shows up as a wrong
        // type.
        OI_UINT32 t = e.keys.count(secmgrtest::text(&peerAddr)) ? e.keys[secmgrtest::text(&peerAddr)].type : 99;
        OI_StackUnlock();
        return t;
    }
    // Counts over everything the stack's controller has received since the start, the init chain
    // included.
    size_t sent(OI_UINT16 opcode) const {
        size_t n = 0;
        for (OI_UINT16 op : receivedOpcodes()) n += op == opcode;
        return n;
    }

    vc::Controller* peerController = nullptr;
    std::optional<TestHost> peer;
    BD_ADDR peerAddr{};
    Bytes ourWire;
    TestEse e;
    PeerHost ph;
};

TEST_F(SecmgrAirTest, NumericComparisonMeetsLevelThreeAndTheKeyIsReused) {
    connect();
    enforce(3);
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, OI_OK);
    // Both hosts were shown the same number; the key is authenticated.
    ASSERT_EQ(e.numericValues.size(), 1u);
    EXPECT_EQ(ph.numericValues, e.numericValues);
    EXPECT_EQ(e.mitmFlags, std::vector<bool>{true});
    EXPECT_EQ(storedKeyType(), OI_LINK_KEY_AUTH_P192);
    // The peer hears of the new key through its own event, which may be served only after the
    // stack has reported success.
    ASSERT_TRUE(runUntil([&] { return !ph.keyTypes.empty(); }));
    EXPECT_EQ(ph.keyTypes, std::vector<OI_UINT8>{OI_LINK_KEY_AUTH_P192});
    EXPECT_TRUE(encrypted());
    EXPECT_EQ(sent(0x1408), 1u);  // the key size was read before success was reported
    EXPECT_EQ(e.pairingResults, std::vector<OI_STATUS>{OI_OK});

    // The link goes and comes back: the stored keys authenticate it without the users.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(ForceDisconnect(&peerAddr, 0x13), OI_OK);
    }
    // The old record has to be gone before the reconnect, or the new connection would meet the
    // link that is still closing.
    ASSERT_TRUE(runUntil([&] { return OI_HCI_AclConnectionFromAddr(&peerAddr) == nullptr; }));
    // Both are cleared so that connect waits for the new link instead of being satisfied by the
    // old values.
    connected = nullptr;
    ph.handle = 0;
    connect();
    enforce(3, 2);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(results[1].status, OI_OK);
    EXPECT_EQ(results[1].cookie, 2u);
    // Still one number and one capability request, both from the first pairing, so the second
    // success came from the stored key alone.
    EXPECT_EQ(e.numericValues.size(), 1u);
    EXPECT_EQ(e.count("ioCapabilityRequest"), 1u);
    EXPECT_TRUE(encrypted());
}

// A peer that lost the pairing refuses our stored key: the enforcement fails with its status,
// and the log says what happened rather than only the result.
TEST_F(SecmgrAirTest, AStoredKeyThePeerNoLongerHoldsFailsAndIsSaidToBeRefused) {
    connect();
    enforce(3);
    ASSERT_TRUE(answered());
    ASSERT_EQ(results[0].status, OI_OK);
    ASSERT_TRUE(runUntil([&] { return !ph.keyTypes.empty(); }));  // the peer has stored the key
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(ForceDisconnect(&peerAddr, 0x13), OI_OK);
    }
    ASSERT_TRUE(runUntil([&] { return OI_HCI_AclConnectionFromAddr(&peerAddr) == nullptr; }));
    connected = nullptr;
    ph.handle = 0;
    ph.key.reset();  // the peer forgot us
    // Together with the lost key this keeps a fresh pairing from being confirmed and hiding the
    // refusal.
    ph.answerConfirmation = false;
    // Starts capturing only after the first pairing, so the message found below must come from the
    // second connection.
    runtime_test::LogCapture log;
    connect();
    enforce(3, 2);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(results[1].status, OI_HCIERR_KEY_MISSING);
    bool said = false;
    for (const auto& r : log.records())
        said = said || r.text.find("refused our stored link key: it no longer holds the pairing") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(SecmgrAirTest, JustWorksMeetsLevelTwoButNotLevelThree) {
    // With no input or output on either side there is no number to compare, so the key comes out
    // unauthenticated.
    e.ioCapability = 3;
    ph.ioCapability = 3;
    connect();
    enforce(2);
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_EQ(storedKeyType(), OI_LINK_KEY_UNAUTH_P192);
    EXPECT_TRUE(encrypted());
    // Level 3 refuses the unauthenticated key, asks for MITM, and cannot get it.
    enforce(3, 2);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(results[1].status, OI_SECMGR_INSUFFICIENT_LINK_KEY);
    // The second request shows that a new pairing was tried for level 3 before the enforcement
    // gave up.
    EXPECT_EQ(e.count("ioCapabilityRequest"), 2u);
}

TEST_F(SecmgrAirTest, PasskeyEntryOnTheStackSideAgainstAPeerThatDisplays) {
    e.ioCapability = 2;   // keyboard only
    ph.ioCapability = 0;  // display only
    // Takes away the prepared answer, so the request stays open until the test has read the number
    // off the peer.
    e.passkey.reset();
    connect();
    enforce(3);
    // Both sides have to be ready: the stack's request must be open, and the peer must have a
    // passkey to copy.
    ASSERT_TRUE(runUntil([&] { return e.count("passkeyRequest") == 1 && ph.displayedPasskeys.size() == 1; }));
    OI_StackLock();
    OI_SECMGR_UserPasskeyReply(1, &peerAddr, ph.displayedPasskeys[0]);
    OI_StackUnlock();
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_EQ(storedKeyType(), OI_LINK_KEY_AUTH_P192);
}

TEST_F(SecmgrAirTest, AWrongPasskeyFailsOnceWithTheControllersStatus) {
    e.ioCapability = 2;
    ph.ioCapability = 0;
    connect();
    enforce(3);
    ASSERT_TRUE(runUntil([&] { return e.count("passkeyRequest") == 1 && ph.displayedPasskeys.size() == 1; }));
    OI_StackLock();
    // One off from the right number; the remainder keeps it within six digits, so 999999 becomes
    // 0.
    OI_SECMGR_UserPasskeyReply(1, &peerAddr, (ph.displayedPasskeys[0] + 1) % 1000000);
    OI_StackUnlock();
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, 700 + 0x05);
    EXPECT_EQ(e.pairingResults, std::vector<OI_STATUS>{700 + 0x05});
    // The condition is never true, so this just keeps both sides running for 200 ms, time in which
    // a second result would show up.
    runUntil([] { return false; }, 200);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_FALSE(encrypted());
}

TEST_F(SecmgrAirTest, TheUserRejectingOrNeverAnsweringEndsTheEnforcementOnce) {
    connect();
    e.confirm = false;
    enforce(2);
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, 700 + 0x05);
    // Nobody answers the second time: the controller's own time-out ends it.
    e.confirm.reset();
    // Uses cookie 2 on the same link: the rejection ended the pairing but left the connection up.
    enforce(2, 2);
    ASSERT_TRUE(answered(2));
    // 722 is the time-out's status, different from the 705 of the user's refusal above.
    EXPECT_EQ(results[1].status, 700 + 0x22);
    runUntil([] { return false; }, 300);
    EXPECT_EQ(results.size(), 2u);
    // The security manager is idle again, so the unanswered pairing has left nothing pending.
    EXPECT_EQ(OI_SECMGR_State(), SEC_ST_IDLE);
}

TEST_F(SecmgrAirTest, LegacyPinPairingWithAPeerWithoutSimplePairing) {
    // Sent before the link exists, since the stack learns about the peer's simple pairing support
    // while connecting.
    peer->command(0x0C56, {0x00});
    e.pin = "1234";
    ph.pin = Bytes{'1', '2', '3', '4'};
    {
        stacktest::StackLockScope stackLock;
        // connect is not used here, because it expects the peer to support simple pairing.
        ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peerAddr), OI_OK);
    }
    ASSERT_TRUE(runUntil([] { return connected && connected->acl.featuresDone; }));
    enforce(2);
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_EQ(e.count("pinCodeRequest"), 1u);
    EXPECT_EQ(storedKeyType(), OI_LINK_KEY_COMBINATION);
    EXPECT_TRUE(encrypted());
}

TEST_F(SecmgrAirTest, OutOfBandDataFromThePeerAuthenticatesThePairing) {
    Bytes local = peer->command(0x0C57);  // the peer's hash C and randomizer R
    // One status byte, then two values of 16 bytes each, which gives the offsets 1 and 17 below.
    ASSERT_EQ(local.size(), 33u);
    ASSERT_EQ(local[0], 0);
    e.oob = std::make_pair(vctest::slice(local, 1, 16), vctest::slice(local, 17, 16));
    connect();
    enforce(3);
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_EQ(e.count("remoteOobDataRequest"), 1u);
    // Level 3 is reached with no number shown: the out-of-band data does the authenticating.
    EXPECT_EQ(e.count("userConfirmationRequest"), 0u);
    EXPECT_EQ(storedKeyType(), OI_LINK_KEY_AUTH_P192);
}

TEST_F(SecmgrAirTest, WrongOutOfBandDataFailsThePairing) {
    // The lengths are right but the values are not the peer's, so the pairing itself has to fail
    // and not the argument check.
    e.oob = std::make_pair(Bytes(16, 1), Bytes(16, 2));
    connect();
    enforce(2);
    ASSERT_TRUE(answered());
    EXPECT_EQ(results[0].status, 700 + 0x05);
}

TEST_F(SecmgrAirTest, APeerStartedPairingRunsThroughRemoteSsp) {
    connect();
    // The peer authenticates the link.
    peer->send(0x0411, vctest::le16(ph.handle));
    ASSERT_TRUE(runUntil([&] { return !ph.authComplete.empty(); }));
    EXPECT_EQ(ph.authComplete, std::vector<OI_UINT8>{0});
    EXPECT_EQ(e.count("sspStarted"), 1u);
    // In this direction the stack is told of the peer's capabilities by a response event, before
    // it gives its own.
    EXPECT_EQ(e.count("ioCapabilityResponse"), 1u);
    EXPECT_EQ(e.pairingResults, std::vector<OI_STATUS>{OI_OK});
    ASSERT_TRUE(runUntil([] { return OI_SECMGR_State() == SEC_ST_IDLE; }));
    EXPECT_EQ(storedKeyType(), OI_LINK_KEY_AUTH_P192);
}

// ---- Voice links -------------------------------------------------------------------

struct ScoSeen {
    std::vector<OI_STATUS> completes;
    // Grows together with completes, so the entry at one index belongs to the status at the same
    // index.
    std::vector<OI_HCI_CONNECTION*> links;
    std::vector<OI_STATUS> disconnects;
    std::vector<BD_ADDR> indications;
    std::vector<std::pair<OI_UINT8, OI_UINT8>> configs;  // tx interval, air mode
    std::vector<Bytes> received;
} seen;

// Keeps the link with each completion, because the tests go on to write to it and to disconnect
// it.
const OI_DEVMGR_SCO_CALLBACKS kScoTable = {
    [](OI_STATUS s, OI_HCI_CONNECTION* link, const BD_ADDR*) {
        seen.completes.push_back(s);
        seen.links.push_back(link);
    },
    [](OI_STATUS, OI_HCI_CONNECTION*, OI_STATUS reason) { seen.disconnects.push_back(reason); },
    [](const BD_ADDR* a, OI_UINT32) { seen.indications.push_back(*a); },
};
const OI_DEVMGR_SCO_APP_CALLBACKS kScoApp = {
    nullptr,
    [](OI_HCI_CONNECTION*, OI_UINT8, const OI_BYTE* d, OI_UINT16 n, void*) { seen.received.push_back(Bytes(d, d + n)); },
    nullptr,
    nullptr,
    [](OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8 tx, OI_UINT8, OI_UINT16, OI_UINT16, OI_UINT8 air, void*) {
        seen.configs.push_back({tx, air});
    },
};

class ScoAirTest : public SecmgrAirTest {
  protected:
    // Runs after the base set-up, which has initialised the SCO side. Both registrations happen
    // under the lock, and their results are checked once it is released.
    void SetUp() override {
        SecmgrAirTest::SetUp();
        seen = ScoSeen{};
        OI_StackLock();
        OI_STATUS a = OI_DEVMGR_RegisterScoCallbacks(&kScoTable, nullptr);
        OI_STATUS b = OI_DEVMGR_RegisterScoApp(&kScoApp, nullptr, nullptr);
        OI_StackUnlock();
        ASSERT_EQ(a, OI_OK);
        ASSERT_EQ(b, OI_OK);
    }
};

TEST_F(ScoAirTest, SetUpFallsBackThroughTheParameterSetsToPlainScoThenCarriesDataAndTearsDown) {
    // The sets form a list through their first member, so this one is tried after the one below.
    // They are static, which keeps the list valid for the whole set-up.
    static const OI_DEVMGR_ESCO_PARAM_NODE second = {nullptr, {8000, 8000, 0x000C, 0, 0x02, 0x0038}};
    static const OI_DEVMGR_ESCO_PARAM_NODE first = {&second, {8000, 8000, 0x000D, 0, 0x01, 0x0038}};
    connect();
    ph.syncRejects = 2;  // both eSCO sets refused by the peer
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_SetScoParams(&first, nullptr, nullptr), OI_OK);
        ASSERT_EQ(OI_DEVMGR_ScoCreateConnection(&peerAddr), OI_OK);
        // Even the same device gets busy while its first set-up is still pending.
        EXPECT_EQ(OI_DEVMGR_ScoCreateConnection(&peerAddr), OI_DEVMGR_BUSY);
    }
    ASSERT_TRUE(runUntil([] { return !seen.completes.empty(); }));
    EXPECT_EQ(seen.completes, std::vector<OI_STATUS>{OI_OK});
    // Two eSCO attempts, then plain SCO.
    EXPECT_EQ(ph.syncRequests, (std::vector<OI_UINT8>{2, 2, 0}));
    OI_HCI_CONNECTION* voice = seen.links[0];
    ASSERT_TRUE(runUntil([] { return !seen.configs.empty(); }));
    EXPECT_EQ(seen.configs[0].first, 6);  // a SCO link reports interval 0: told as 6
    // The peer learns its voice handle from its own completion event, and sending data back needs
    // it.
    ASSERT_TRUE(runUntil([&] { return ph.scoHandle != 0; }));

    // Data both ways.
    OI_StackLock();
    EXPECT_TRUE(OI_HCI_IsScoConnection(voice));
    // The temporary buffer lives until the end of this statement, so it is valid for the duration
    // of the call.
    OI_STATUS w = OI_DEVMGR_WriteScoData(voice, Bytes(48, 0x11).data(), 48, FALSE);
    OI_StackUnlock();
    EXPECT_EQ(w, OI_OK);
    auto out = peer->wait([](const vctest::HciPacket& p) { return p.type == 3; });
    ASSERT_TRUE(out);
    // A SCO packet starts with a 2-byte handle and a 1-byte length, so 48 bytes of data make 51.
    EXPECT_EQ(out->data.size(), 3u + 48u);
    peer->sendSco(ph.scoHandle, Bytes(30, 0x22));
    ASSERT_TRUE(runUntil([] { return !seen.received.empty(); }));
    EXPECT_EQ(seen.received[0], Bytes(30, 0x22));

    // Tear-down.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_DEVMGR_ScoDisconnect(voice), OI_OK);
    }
    ASSERT_TRUE(runUntil([] { return !seen.disconnects.empty(); }));
    EXPECT_EQ(seen.disconnects[0], 700 + 0x16);  // connection terminated by the local host
    OI_StackLock();
    EXPECT_FALSE(OI_DEVMGR_ScoSetupInProgress(&peerAddr));
    OI_StackUnlock();
}

TEST_F(ScoAirTest, AnIncomingEscoRequestIsOfferedAcceptedAndGoesWithItsAclLink) {
    connect();
    // The peer sends the same set-up command the stack uses, with its own handle for the ACL link.
    peer->send(0x0428, vctest::le16(ph.handle) + vctest::le32(8000) + vctest::le32(8000) + vctest::le16(0x000D) +
                           vctest::le16(0x0060) + Bytes{0x01} + vctest::le16(0x0038));
    ASSERT_TRUE(runUntil([] { return !seen.indications.empty(); }));
    OI_StackLock();
    // The request is offered under the peer's address, which is also what accepts it; no link
    // record is passed.
    EXPECT_TRUE(memcmp(seen.indications[0].addr, peerAddr.addr, 6) == 0);
    EXPECT_EQ(OI_DEVMGR_ScoConnectAccept(&peerAddr, TRUE), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(runUntil([] { return !seen.completes.empty(); }));
    EXPECT_EQ(seen.completes, std::vector<OI_STATUS>{OI_OK});
    OI_StackLock();
    // Type 2 shows that the accepted link really is eSCO.
    EXPECT_EQ(seen.links[0]->sco.linkType, 2);
    OI_UINT8 refs = connected->acl.refs;
    OI_StackUnlock();
    EXPECT_EQ(refs, 2);  // the ACL connect and the voice link
    // The ACL link goes: the voice link is reported gone with it.
    {
        stacktest::StackLockScope stackLock;
        // Only the ACL link is closed here. The voice link has to be reported as well, and the
        // size check below shows that this happens once.
        ASSERT_EQ(ForceDisconnect(&peerAddr, 0x13), OI_OK);
    }
    ASSERT_TRUE(runUntil([] { return !seen.disconnects.empty(); }));
    EXPECT_EQ(seen.disconnects.size(), 1u);
}

}  // namespace
