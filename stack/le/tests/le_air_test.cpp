// LE links between two complete stacks over the virtual air: the peer advertises through raw
// HCI commands (or connects to us), LE GAP on both sides runs the setup sequence to the ready
// notification, updates the link and takes it down.

#include <gtest/gtest.h>

#include "stack/hci/hci_cmd.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_whitelist.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::field;
using l2captest::recorder;

class LeAir : public l2captest::TwoStackFixture {
  public:
    LeAir() { withLe = true; }

    std::vector<OI_UINT8> peerLe() const { return l2captest::leAddressOf(peerAddr); }
    std::string peerLeText() const { return "00:" + l2captest::hex(peerAddr.addr, 6); }

    OI_STATUS locked(const std::function<OI_STATUS()>& f) {
        OI_StackLock();
        OI_STATUS s = f();
        OI_StackUnlock();
        return s;
    }
    // The first event of ours with that prefix.
    std::string ours(const std::string& prefix) const {
        for (const std::string& l : recorder.events.snapshot())
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }
    // Both sides ready: our link (with its role) and the peer's ready line.
    OI_HCI_CONNECTION* bothReady(OI_UINT8 ourRole) {
        EXPECT_TRUE(waitOurs("leready ", 10000)) << "our link did not become ready";
        const std::string peerReady = waitPeer("leready ", 10000);
        EXPECT_EQ(peerReady, "leready 0 " + std::to_string(1 - ourRole));
        EXPECT_EQ(ours("leready "), "leready 0 " + std::to_string(ourRole));
        EXPECT_EQ(ours("leconn "), "leconn " + peerLeText() + " 0 rec");
        return ourLeLink();
    }
    bool disconnectedBothSides(OI_STATUS ours, OI_STATUS peers) {
        const bool here = waitOurs("ledisc ", 10000);
        const std::string there = waitPeer("ledisc ", 10000);
        EXPECT_EQ(this->ours("ledisc "), "ledisc " + std::to_string(ours));
        EXPECT_EQ(there, "ledisc " + std::to_string(peers));
        return here && !there.empty() && ourLeLink() == nullptr;
    }
};

TEST_F(LeAir, CentralByAddressReachesReadyUpdatesAndDisconnects) {
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    const std::vector<OI_UINT8> a = peerLe();
    ASSERT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12); }), OI_OK);
    OI_HCI_CONNECTION* link = bothReady(0);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    // The setup ran the whole way: version, features, the controllers' PHY update.
    EXPECT_EQ(link->le.readyState, LE_GAP_READY_IDLE);
    EXPECT_EQ(link->le.lmpVersion, 9);
    EXPECT_EQ(link->le.txPhy, 2u);
    EXPECT_EQ(link->le.rxPhy, 2u);
    EXPECT_EQ(link->le.txOctets, 251) << "the suggested default data length";
    EXPECT_TRUE(LE_GAP_LengthSettled(link));
    EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);
    // Two updates: the second waits for the first and goes out when it completes.
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(link, 32, 40, 0, 500, 0, 12), OI_OK);
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(link, 48, 60, 1, 600, 0, 16), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitOursUntil([&] { return countOurs("leparams ") >= 2; }, 10000));
    const std::string second = waitPeer("leparams 60 1 600", 10000);
    EXPECT_FALSE(second.empty()) << "the peer heard the saved update";
    EXPECT_EQ(countPeer("leparams "), 2u);
    std::vector<std::string> params;
    for (const std::string& l : recorder.events.snapshot())
        if (l.rfind("leparams ", 0) == 0) params.push_back(l);
    EXPECT_EQ(params, (std::vector<std::string>{"leparams 40 0 500 12", "leparams 60 1 600 16"}));

    ASSERT_EQ(locked([&] { return LE_GAP_Disconnect(link); }), OI_OK);
    EXPECT_TRUE(disconnectedBothSides(OI_HCIERR_CONNECTION_TERMINATED_LOCALLY, OI_HCIERR_OTHER_END_USER_DISCONNECT));
}

TEST_F(LeAir, CentralByWhiteListAndPeerDisconnects) {
    const std::vector<OI_UINT8> a = peerLe();
    ASSERT_EQ(locked([&] { return LE_WhiteList_Add(a.data()); }), OI_OK);
    ASSERT_EQ(locked([&] { return LE_GAP_StartAutoConnect(0, 0); }), OI_OK);
    // Nothing advertises yet: the creation waits.
    EXPECT_FALSE(waitOurs("leconn ", 300));
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    OI_HCI_CONNECTION* link = bothReady(0);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_EQ(link->le.ceLength, 12);
    EXPECT_EQ(link->le.connInterval, 8) << "the white-list creation's range starts at 8";
    OI_StackUnlock();
    EXPECT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    EXPECT_TRUE(disconnectedBothSides(OI_HCIERR_OTHER_END_USER_DISCONNECT, OI_HCIERR_CONNECTION_TERMINATED_LOCALLY));
}

TEST_F(LeAir, CancelledCreationEndsWithoutALink) {
    const std::vector<OI_UINT8> a = peerLe();
    ASSERT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12); }), OI_OK);
    ASSERT_EQ(locked([] { return LE_GAP_CancelConnect(); }), OI_OK);
    ASSERT_TRUE(waitOurs("leconn ", 5000));
    EXPECT_EQ(ours("lecancel "), "lecancel 0");
    // The controller's event carries no address for a cancelled creation.
    EXPECT_EQ(ours("leconn "), "leconn 00:000000000000 702 none");
    EXPECT_EQ(ourLeLink(), nullptr);
    // A new creation may start at once and finds the advertiser.
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    recorder.clear();
    ASSERT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12); }), OI_OK);
    EXPECT_NE(bothReady(0), nullptr);
}

TEST_F(LeAir, PeripheralReachesReadyHearsTheMastersUpdateAndDisconnects) {
    ASSERT_EQ(locked([] { return l2captest::advertiseRaw(true); }), OI_OK);
    ASSERT_EQ(peer("leconnect"), (std::vector<std::string>{"status 0"}));
    OI_HCI_CONNECTION* link = bothReady(1);
    ASSERT_NE(link, nullptr);
    OI_StackLock();
    EXPECT_TRUE(LE_GAP_IsSlave(link));
    EXPECT_EQ(link->le.txPhy, 2u);
    // A slave may not update the link itself.
    EXPECT_EQ(LE_GAP_SendConnectionUpdate(link, 32, 40, 0, 500, 0, 12), OI_STATUS_INVALID_ROLE);
    OI_StackUnlock();
    EXPECT_EQ(peer("leupdate 40 48 2 700"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(waitOurs("leparams ", 10000));
    EXPECT_EQ(ours("leparams "), "leparams 48 2 700 12");
    link = ourLeLink();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(locked([&] { return LE_GAP_GetLatency(link); }), 2);
    ASSERT_EQ(locked([&] { return LE_GAP_Disconnect(link); }), OI_OK);
    EXPECT_TRUE(disconnectedBothSides(OI_HCIERR_CONNECTION_TERMINATED_LOCALLY, OI_HCIERR_OTHER_END_USER_DISCONNECT));
}

// Controllers that do not move the link by themselves: setup waits a short time for the PHY
// update or for the second Data Length Change (which, from a peer that keeps the default
// length, never comes after the one that arrived before the remote features) and the link
// becomes ready as it is.
TEST_F(LeAir, SetupEndsWhenTheControllersLeaveThePhyOrTheLengthAlone) {
    struct Case {
        const char* name;
        bool autoPhy, peerAutoLength;
        OI_UINT32 phy;
        OI_UINT16 rxOctets;
    };
    const Case cases[] = {
        {"no PHY update", false, true, 1, 251},
        {"one Data Length Change, before the features", true, false, 2, 27},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        recorder.clear();
        controller->setAutoPhy(k.autoPhy);
        peerController()->setAutoPhy(k.autoPhy);
        peerController()->setAutoLength(k.peerAutoLength);
        ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
        const std::vector<OI_UINT8> a = peerLe();
        ASSERT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12); }), OI_OK);
        OI_HCI_CONNECTION* link = bothReady(0);
        ASSERT_NE(link, nullptr);
        OI_StackLock();
        EXPECT_EQ(link->le.readyState, LE_GAP_READY_IDLE);
        EXPECT_EQ(link->le.txPhy, k.phy);
        EXPECT_EQ(link->le.txOctets, 251);
        EXPECT_EQ(link->le.rxOctets, k.rxOctets);
        EXPECT_TRUE(LE_GAP_LengthSettled(link));
        OI_STATUS s = LE_GAP_Disconnect(link);
        OI_StackUnlock();
        ASSERT_EQ(s, OI_OK);
        ASSERT_TRUE(disconnectedBothSides(OI_HCIERR_CONNECTION_TERMINATED_LOCALLY,
                                          OI_HCIERR_OTHER_END_USER_DISCONNECT));
    }
}

TEST_F(LeAir, DisconnectionClosesTheLinksL2capChannels) {
    ASSERT_EQ(peer("adv on"), (std::vector<std::string>{"status 0"}));
    const std::vector<OI_UINT8> a = peerLe();
    ASSERT_EQ(locked([&] { return LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12); }), OI_OK);
    OI_HCI_CONNECTION* link = bothReady(0);
    ASSERT_NE(link, nullptr);
    // A channel the peer asked for on the LE link (its request handed to L2CAP as LE
    // signalling would), waiting for our answer.
    static OI_UINT16 indicated;
    indicated = 0;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_L2CAP_RegisterLePsm(0x0081,
                                         [](OI_UINT16, const OI_UINT8*, OI_UINT16 cid) { indicated = cid; }),
                  OI_OK);
        LE_ConnectMan_RecvConnectReq(link, 0x0081, 0x0040, 100, 64, 5, 1);
    }
    ASSERT_NE(indicated, 0);
    const OI_UINT16 cid = indicated;
    OI_L2CAP_CHANNEL* channel = nullptr;
    EXPECT_EQ(locked([&] { return OI_ChanMan_GetChannel(cid, &channel); }), OI_OK);

    EXPECT_EQ(peer("ledisconnect"), (std::vector<std::string>{"status 0"}));
    ASSERT_TRUE(disconnectedBothSides(OI_HCIERR_OTHER_END_USER_DISCONNECT, OI_HCIERR_CONNECTION_TERMINATED_LOCALLY));
    OI_StackLock();
    EXPECT_NE(OI_ChanMan_GetChannel(cid, &channel), OI_OK) << "the channel went with its link";
    OI_StackUnlock();
}

}  // namespace
