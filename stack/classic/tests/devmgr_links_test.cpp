/*
 * Checks the life of ACL links in the device manager, from page or incoming request through the
 * set-up sequence and the idle timers to disconnection, controller reset and bonding mode. The
 * fake neighbour and transport tables write what they are told into one global record, while the
 * sent commands are read back through the fixture. Pairs of time advances, one just short of a
 * limit and one just past it, pin down the timers. The tables are registered after the base
 * fixture has initialised the manager.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/tests/devmgr_fixture.h"
#include "stack/hci/hci_flow.h"

namespace {

using namespace devmgrtest;

// What the layers around the device manager were told.
struct Told {
    std::vector<OI_STATUS> secmgrDown;
    int secmgrUp = 0;
    std::vector<OI_STATUS> l2capDown;
    int policyDown = 0;
    std::vector<OI_UINT8> scoRequests;
    std::vector<OI_STATUS> tsComplete;
    std::vector<OI_STATUS> tsDisconnected;
    // An input, not a record: the fake secmgrIsPairingWith returns it, so a test can switch
    // pairing on and off while timers run.
    bool pairing = false;
} told;

OI_DEVMGR_NEIGHBOURS makeNeighbours() {
    OI_DEVMGR_NEIGHBOURS t{};
    t.secmgrLinkUp = [](OI_HCI_CONNECTION*, OI_UINT8) { ++told.secmgrUp; };
    t.secmgrLinkDown = [](OI_HCI_CONNECTION*, OI_STATUS s) { told.secmgrDown.push_back(s); };
    t.secmgrIsPairingWith = [](const BD_ADDR*) -> OI_BOOL { return told.pairing; };
    t.l2capLinkDown = [](OI_HCI_CONNECTION*, OI_STATUS s) { told.l2capDown.push_back(s); };
    t.policyLinkDown = [](const BD_ADDR*) { ++told.policyDown; };
    t.scoConnectionRequest = [](const BD_ADDR*, OI_UINT32, OI_UINT8 type) {
        told.scoRequests.push_back(type);
    };
    return t;
}
// Registered by address, so the table is kept at file scope, where it outlives the fixture that
// uses it; the base tear-down unregisters it.
const OI_DEVMGR_NEIGHBOURS neighbours = makeNeighbours();

TS_SERVICES makeTransportSwitch() {
    TS_SERVICES t{};
    t.connectionComplete = [](OI_STATUS s, const BD_ADDR*, OI_HCI_CONNECTION*) {
        told.tsComplete.push_back(s);
    };
    t.linkDisconnected = [](OI_HCI_CONNECTION*, OI_STATUS s) { told.tsDisconnected.push_back(s); };
    return t;
}
const TS_SERVICES transportSwitch = makeTransportSwitch();

std::vector<OI_STATUS> connects;
void onConnect(OI_STATUS status, const BD_ADDR*, OI_HCI_CONNECTION*) {
    connects.push_back(status);
}

class DevmgrLinksTest : public DevmgrFixture {
  protected:
    void SetUp() override {
        DevmgrFixture::SetUp();
        // Cleared after the base set-up and before the tables are registered, so a test starts
        // with only its own events.
        told = Told{};
        connects.clear();
        OI_DEVMGR_SetNeighbours(&neighbours);
        TS_Register(&transportSwitch);
    }
    Bytes lastDisconnect() const { return params(OP_DISCONNECT); }
};

TEST_F(DevmgrLinksTest, UnusedNewLinkIsDroppedWithLowResourcesAfterItsGracePeriod) {
    OI_HCI_CONNECTION* link = incomingLink(addr(1), 0x0041);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(told.tsComplete, (std::vector<OI_STATUS>{OI_OK}));
    EXPECT_EQ(told.secmgrUp, 1);
    // The limit lies between 3900 and 4100 ms after the set-up, and the reason sent is 0x14 for a
    // link that never had a user.
    advanceMs(3900);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
    advanceMs(200);
    ASSERT_EQ(count(OP_DISCONNECT), 1u);
    EXPECT_EQ(lastDisconnect(), (Bytes{0x41, 0x00, 0x14}));
    EXPECT_EQ(link->acl.state, OI_HCI_DISC_IN_PROGRESS);
}

TEST_F(DevmgrLinksTest, HoldTimeLengthensTheGracePeriodAndPairingKeepsTheLink) {
    const BD_ADDR peer = addr(1);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 1);
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0041);
    // Written before the sequence ends, because the grace period starts when it does. With 60 the
    // link must outlast 5000 ms, where the default would have dropped it at about 4000.
    link->acl.holdTime = 60;
    postConnect(link, 0);
    advanceMs(5000);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
    told.pairing = true;
    advanceMs(1100);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);  // re-armed for 1 s, again and again
    advanceMs(3000);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
    // The timer keeps expiring every second, so once pairing is over the next expiry, at most 1000
    // ms away, drops the link.
    told.pairing = false;
    advanceMs(1100);
    EXPECT_EQ(count(OP_DISCONNECT), 1u);
}

TEST_F(DevmgrLinksTest, ReferencesHoldTheLinkAndTheLastReleaseStartsTheIdleTimer) {
    OI_HCI_CONNECTION* link = incomingLink(addr(1), 0x0041);
    ASSERT_EQ(OI_LP_ConnectionAdded(link), OI_OK);
    advanceMs(10000);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
    // The last release starts a shorter wait than the one for a new link: the figures below place
    // it between 900 and 1100 ms. The reason given with the release, 0x13, is the one that later
    // goes out in the disconnect command.
    ASSERT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);
    EXPECT_EQ(link->acl.refs, 0);
    EXPECT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);  // nothing left to give back
    EXPECT_EQ(link->acl.refs, 0);
    advanceMs(500);
    // Taking a reference must stop the running timer; if it stayed armed, the link would drop
    // about 500 ms into the next advance.
    ASSERT_EQ(OI_LP_ConnectionAdded(link), OI_OK);  // a new user in the grace period
    advanceMs(2000);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
    ASSERT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);
    advanceMs(900);
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
    advanceMs(200);
    EXPECT_EQ(lastDisconnect(), (Bytes{0x41, 0x00, 0x13}));
    // Disconnecting: references are declined.
    EXPECT_EQ(OI_LP_ConnectionAdded(link), OI_HCI_NO_SUCH_CONNECTION);
}

TEST_F(DevmgrLinksTest, ShuttingDownDisconnectsAtTheLastRelease) {
    OI_HCI_CONNECTION* link = incomingLink(addr(1), 0x0041);
    ASSERT_EQ(OI_LP_ConnectionAdded(link), OI_OK);
    OI_DEVMGR_SetShuttingDown();
    ASSERT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);
    // No time is advanced here: during shutdown the disconnect needs only the dispatcher and skips
    // the idle wait.
    runDispatcher();
    EXPECT_EQ(count(OP_DISCONNECT), 1u);
}

TEST_F(DevmgrLinksTest, ReleaseWhileConnectingIsDeclined) {
    const BD_ADDR peer = addr(1);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&peer);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->acl.state, OI_HCI_CREATING_CONN);
    // No reference is held while the page is still under way, so giving one back must fail and
    // leave the count at 0 instead of taking it below.
    EXPECT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_DEVMGR_NO_SUCH_CONNECTION);
    EXPECT_EQ(link->acl.refs, 0);
}

TEST_F(DevmgrLinksTest, AControllerResetAnswersPendingConnectsOnceAndLeavesNoRecord) {
    const BD_ADDR peer = addr(1), caller = addr(2);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    ASSERT_EQ(OI_HCI_AclConnectionFromAddr(&peer)->acl.state, OI_HCI_CREATING_CONN);
    OI_HCIEventHandler_ConnectionRequested(&caller, 0x240404, 1);
    runDispatcher();
    ASSERT_EQ(OI_HCI_AclConnectionFromAddr(&caller)->acl.state, OI_HCI_ACCEPTING_CONNECT);
    // Two half-open links are pending here, one paging out and one accepting. The reset must
    // remove both records, but only the page has a caller to answer; comparing whole vectors also
    // catches a second answer.
    OI_HCIFlow_Reset();
    runDispatcher();
    EXPECT_EQ(connects, std::vector<OI_STATUS>{OI_STATUS_RESET_IN_PROGRESS});
    EXPECT_EQ(told.tsComplete, std::vector<OI_STATUS>{OI_STATUS_RESET_IN_PROGRESS});
    OI_HCI_CONNECTION* left = nullptr;
    EXPECT_FALSE(OI_HCI_NextAclConnection(&left));
    // The answered request no longer holds the queue: the next connect goes out.
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    // The count includes the page from before the reset, as the sent packets were not cleared.
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 2u);
}

TEST_F(DevmgrLinksTest, ADisconnectedLinkLivesUntilItsLastUserLeaves) {
    OI_HCI_CONNECTION* link = incomingLink(addr(1), 0x0041);
    ASSERT_EQ(OI_LP_ConnectionAdded(link), OI_OK);
    ASSERT_EQ(OI_LP_ConnectionAdded(link), OI_OK);
    // With two references left the fixture does not release the record, so the neighbours hear of
    // the loss at once while the record lives on.
    disconnectionComplete(link, 0x08);
    ASSERT_TRUE(OI_HCI_IsAclConnection(link));
    EXPECT_EQ(told.secmgrDown, (std::vector<OI_STATUS>{0x08}));
    EXPECT_EQ(told.l2capDown, (std::vector<OI_STATUS>{0x08}));
    EXPECT_EQ(told.tsDisconnected, (std::vector<OI_STATUS>{0x08}));
    EXPECT_EQ(told.policyDown, 1);
    ASSERT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);
    ASSERT_TRUE(OI_HCI_IsAclConnection(link));
    ASSERT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);
    EXPECT_FALSE(OI_HCI_IsAclConnection(link));
    // The second entry, with OI_OK, comes when the last user leaves and the record is freed; the
    // first carried the reason of the disconnection.
    EXPECT_EQ(told.secmgrDown, (std::vector<OI_STATUS>{0x08, OI_OK}));
    EXPECT_EQ(OI_LP_DisconnectReq(link, 0x13), OI_OK);  // a late release of the freed record
    EXPECT_EQ(count(OP_DISCONNECT), 0u);
}

TEST_F(DevmgrLinksTest, ForceDisconnectTakesTheVoiceLinkFirst) {
    const BD_ADDR peer = addr(1);
    OI_HCI_CONNECTION* link = incomingLink(peer, 0x0041);
    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&peer);
    sco->lmHandle = 0x0101;
    clearSent();
    EXPECT_EQ(OI_DEVMGR_Disconnect(&peer), OI_OK);
    ASSERT_EQ(transport.opcodes(), (std::vector<OI_UINT16>{OP_DISCONNECT, OP_DISCONNECT}));
    // Sliced by hand because params() returns only the newest command of an opcode, and here the
    // order of the two handles is the point: 0x0101 is the voice link, 0x0041 the ACL link.
    EXPECT_EQ(Bytes(transport.packets[0].begin() + 4, transport.packets[0].end()), (Bytes{0x01, 0x01, 0x13}));
    EXPECT_EQ(Bytes(transport.packets[1].begin() + 4, transport.packets[1].end()), (Bytes{0x41, 0x00, 0x13}));
    EXPECT_EQ(link->acl.state, OI_HCI_CONNECTED);  // the event does the rest
    const BD_ADDR stranger = addr(9);
    EXPECT_EQ(ForceDisconnect(&stranger, 0x13), OI_DEVMGR_NO_SUCH_CONNECTION);
}

// ---- Connection events -----------------------------------------------------------------

TEST_F(DevmgrLinksTest, IncomingRequestOverlappingTheLocalPageWins) {
    const BD_ADDR peer = addr(1);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    ASSERT_EQ(count(OP_CREATE_CONNECTION), 1u);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x5A020C, 1);
    // No dispatcher runs between the request and this check: the pending connect is answered and
    // the accept sent inside the handler itself.
    EXPECT_EQ(connects, (std::vector<OI_STATUS>{OI_DEVMGR_CONNECTION_OVERLAP}));
    ASSERT_EQ(count(OP_ACCEPT), 1u);
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&peer);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->acl.state, OI_HCI_ACCEPTING_CONNECT);
    // A duplicate request is ignored.
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x5A020C, 1);
    EXPECT_EQ(count(OP_ACCEPT), 1u);
}

TEST_F(DevmgrLinksTest, AcceptRoleFollowsThePiconetCountAndTheClassOfDevice) {
    // Role 0 asks to become master and 1 to stay slave. Without links only the laptop gets 0; with
    // two links in the slave role the headset changes from 1 to 0, while the smartphone stays at
    // 1.
    struct Case {
        const char* what;
        int slaveLinks;
        OI_UINT32 cod;
        OI_UINT8 role;
    } cases[] = {
        {"laptop with no links", 0, 0x10C, 0},       {"handheld PC with no links", 0, 0x110, 1},
        {"phone with no links", 0, 0x20C, 1},        {"headset with no links", 0, 0x240404, 1},
        {"smartphone at the limit", 2, 0x5A020C, 1}, {"headset at the limit", 2, 0x240404, 0},
    };
    OI_UINT8 n = 100;
    for (const Case& c : cases) {
        std::vector<OI_HCI_CONNECTION*> slaves;
        for (int i = 0; i < c.slaveLinks; ++i) {
            BD_ADDR a = addr(n++);
            OI_HCI_CONNECTION* l = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
            l->acl.role = 1;
            slaves.push_back(l);
        }
        BD_ADDR peer = addr(n++);
        clearSent();
        OI_HCIEventHandler_ConnectionRequested(&peer, c.cod, 1);
        Bytes p = params(OP_ACCEPT);
        ASSERT_EQ(p.size(), 7u) << c.what;
        EXPECT_EQ(p[6], c.role) << c.what;
        // Both the new record and the prepared links are released, so that the next case counts
        // only its own.
        OI_HCI_ReleaseConnection(OI_HCI_AclConnectionFromAddr(&peer));
        for (OI_HCI_CONNECTION* l : slaves) OI_HCI_ReleaseConnection(l);
    }
}

TEST_F(DevmgrLinksTest, RejectAllRejectsAclButLetsVoiceThrough) {
    OI_DEVMGR_EnableBlacklist();
    const BD_ADDR peer = addr(1);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 1);
    // The address travels low byte first, hence 01 33 07 DC 1B 00, followed by the reason 0x0D.
    EXPECT_EQ(params(OP_REJECT), (Bytes{0x01, 0x33, 0x07, 0xDC, 0x1B, 0x00, 0x0D}));
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 0);
    EXPECT_EQ(told.scoRequests, (std::vector<OI_UINT8>{0}));
    EXPECT_EQ(count(OP_REJECT), 1u);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 7);  // unknown link type
    EXPECT_EQ(count(OP_REJECT), 2u);
    OI_DEVMGR_ClearBlacklist();
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 1);
    EXPECT_EQ(count(OP_ACCEPT), 1u);
}

TEST_F(DevmgrLinksTest, ALinkWhoseFeaturesCannotBeReadStillComesUp) {
    const BD_ADDR peer = addr(1);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 1);
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0041);
    OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_HCIERR_COMMAND_DISALLOWED, link, nullptr);
    runDispatcher();
    cc(OP_ROLE_DISCOVERY, 0, {0x41, 0x00, 1});
    cc(OP_WRITE_LINK_POLICY, 0, {0x41, 0x00});
    EXPECT_EQ(link->acl.state, OI_HCI_CONNECTED);
    EXPECT_EQ(link->acl.role, 1);
    // No feature page was delivered, so these flags hold what is assumed for a peer of unknown
    // abilities: support rather than its absence.
    EXPECT_TRUE(link->acl.supportsEv3);
    EXPECT_TRUE(link->acl.edrAcl);
}

TEST_F(DevmgrLinksTest, ExtendedFeaturesGiveTheHostSimplePairingBit) {
    const BD_ADDR peer = addr(1);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 1);
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0041);
    // Bit 7 of byte 7 announces extended features. It makes the manager read page 1 and hold role
    // discovery back until the answer, whose bit 0 is the host's simple pairing support.
    Bytes features = {0, 0, 0, 0, 0, 0, 0, 0x80};
    OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_OK, link, features.data());
    runDispatcher();
    EXPECT_EQ(params(OP_READ_EXT_FEATURES), (Bytes{0x41, 0x00, 1}));
    EXPECT_EQ(count(OP_ROLE_DISCOVERY), 0u);
    Bytes page1 = {0x01, 0, 0, 0, 0, 0, 0, 0};
    OI_HCIEventHandler_ReadRemoteExtendedFeaturesComplete(OI_OK, link, 1, 2, page1.data());
    runDispatcher();
    EXPECT_TRUE(link->acl.remoteHostSsp);
    EXPECT_EQ(count(OP_ROLE_DISCOVERY), 1u);
}

TEST_F(DevmgrLinksTest, FailedRoleDiscoveryAbortsTheSetUp) {
    const BD_ADDR peer = addr(1);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0041);
    OI_HCIEventHandler_ReadRemoteSupportedFeaturesComplete(OI_OK, link, Bytes(8, 0).data());
    runDispatcher();
    // Status 0x0C reaches the caller as OI_HCIERR_COMMAND_DISALLOWED, and the half set-up link is
    // dropped with reason 0x14.
    cc(OP_ROLE_DISCOVERY, 0x0C, {0x41, 0x00, 0});
    EXPECT_EQ(lastDisconnect(), (Bytes{0x41, 0x00, 0x14}));
    EXPECT_EQ(connects, (std::vector<OI_STATUS>{OI_HCIERR_COMMAND_DISALLOWED}));
    // The record waits for the Disconnection Complete.
    ASSERT_TRUE(OI_HCI_IsAclConnection(link));
    disconnectionComplete(link, 0x16);
    EXPECT_FALSE(OI_HCI_IsAclConnection(link));
}

TEST_F(DevmgrLinksTest, DisconnectionCompleteStatuses) {
    OI_HCI_CONNECTION* link = incomingLink(addr(1), 0x0041);
    ASSERT_EQ(OI_DEVMGR_DisconnectLink(link, 0x13), OI_OK);
    EXPECT_EQ(link->acl.state, OI_HCI_DISC_IN_PROGRESS);
    // A failed disconnect gives the link back.
    disconnectionComplete(link, 0, OI_HCIERR_COMMAND_DISALLOWED);
    EXPECT_EQ(link->acl.state, OI_HCI_CONNECTED);
    EXPECT_TRUE(told.secmgrDown.empty());
    // Unknown connection identifier counts as a disconnection with that reason.
    disconnectionComplete(link, 0x13, OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER);
    // The status, not the 0x13 passed as reason, is what secmgrLinkDown receives.
    EXPECT_EQ(told.secmgrDown, (std::vector<OI_STATUS>{OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER}));
    EXPECT_FALSE(OI_HCI_IsAclConnection(link));
}

TEST_F(DevmgrLinksTest, ConnectionCompleteInTestModeChangesNothing) {
    const BD_ADDR peer = addr(1);
    OI_HCIEventHandler_ConnectionRequested(&peer, 0x240404, 1);
    // Switched on after the request, so a record already waits in the accepting state; the
    // completion must neither move it on nor start the feature read.
    OI_DEVMGR_SetTestModeActive(TRUE);
    OI_HCI_CONNECTION* link = connectionComplete(peer, 0x0041);
    EXPECT_EQ(link->acl.state, OI_HCI_ACCEPTING_CONNECT);
    EXPECT_EQ(count(OP_READ_FEATURES), 0u);
}

std::vector<OI_STATUS> bonding;
std::vector<OI_STATUS> bondDisconnects;

TEST_F(DevmgrLinksTest, BondingModeClearsIdleLinksAndHoldsEverythingElse) {
    bonding.clear();
    bondDisconnects.clear();
    OI_HCI_CONNECTION* idle = incomingLink(addr(1), 0x0041);
    OI_HCI_CONNECTION* used = incomingLink(addr(2), 0x0042);
    ASSERT_EQ(OI_LP_ConnectionAdded(used), OI_OK);
    clearSent();
    // Entry is confirmed only after the unused link is gone; the link with a reference is left
    // connected.
    ASSERT_EQ(OI_DEVMGR_EnterBonding([](OI_STATUS s) { bonding.push_back(s); }, 10), OI_OK);
    runDispatcher();
    EXPECT_EQ(params(OP_DISCONNECT), (Bytes{0x41, 0x00, 0x13}));
    EXPECT_TRUE(bonding.empty());
    disconnectionComplete(idle, 0x16);
    advanceMs(100);
    EXPECT_EQ(bonding, (std::vector<OI_STATUS>{OI_OK}));

    // While bonding: no new references, no incoming links, the queue waits.
    EXPECT_EQ(OI_LP_ConnectionAdded(used), OI_DEVMGR_BUSY);
    const BD_ADDR caller = addr(3);
    OI_HCIEventHandler_ConnectionRequested(&caller, 0x240404, 1);
    EXPECT_EQ(count(OP_REJECT), 1u);
    // The request is accepted but stays in the queue; its page goes out only after bonding ends,
    // as the last check shows.
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &caller), OI_OK);
    advanceMs(500);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 0u);

    EXPECT_EQ(OI_DevMgr_BondingDisconnect(nullptr, used), OI_CALLBACK_FUNCTION_REQUIRED);
    ASSERT_EQ(OI_DevMgr_BondingDisconnect(
                  [](OI_STATUS s, OI_HCI_CONNECTION*) { bondDisconnects.push_back(s); }, used),
              OI_OK);
    // One bonding disconnect at a time: the first is still waiting for its Disconnection Complete.
    EXPECT_EQ(OI_DevMgr_BondingDisconnect([](OI_STATUS, OI_HCI_CONNECTION*) {}, used), OI_DEVMGR_BUSY);
    disconnectionComplete(used, 0x16);
    EXPECT_EQ(bondDisconnects, (std::vector<OI_STATUS>{OI_OK}));

    ASSERT_EQ(OI_DEVMGR_ExitBonding(), OI_OK);
    EXPECT_EQ(OI_DEVMGR_ExitBonding(), OI_STATUS_INVALID_COMMAND);
    advanceMs(200);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 1u);
}

}  // namespace
