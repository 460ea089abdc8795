// The policy manager on the HCI layer's test transport, with the security manager and the
// device manager under it.

#include <gtest/gtest.h>

#include <vector>

#include "stack/classic/policymgr.h"
#include "stack/classic/tests/devmgr_fixture.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/le_host.h"
#include "testing/stack/secmgr_ese.h"

namespace {

using namespace devmgrtest;

// One entry is added for each onPolicy call, in call order. Tests check the size as well as the
// content, which shows that a request is answered once and not again later.
struct Result {
    OI_POLICY_HANDLE handle;
    OI_STATUS status;
    OI_BOOL securityFailed;
};
std::vector<Result> results;
void onPolicy(OI_POLICY_HANDLE h, OI_STATUS s, OI_BOOL securityFailed) {
    results.push_back({h, s, securityFailed});
}
// Links handed to the callback that SetUp registers; comparing the whole vector also proves that
// there was just one release.
std::vector<OI_HCI_CONNECTION*> released;

// Read by a lambda without captures, so a test changes the pairing answer by setting this
// variable; SetUp puts it back to false.
bool qspPairing = false;
OI_DEVMGR_NEIGHBOURS neighbours{};

class PolicymgrTest : public DevmgrFixture {
  protected:
    // The security manager is initialised before the policy manager, and both have put their
    // entries into the neighbour table before the device manager is given it.
    void SetUp() override {
        OI_POLICYMGR_RegisterDefaultConfig();
        DevmgrFixture::SetUp();
        results.clear();
        released.clear();
        qspPairing = false;
        // Both Fill calls below write into this one table, so it is cleared once before them and
        // not in between.
        neighbours = OI_DEVMGR_NEIGHBOURS{};
        OI_SECMGR_FillNeighbours(&neighbours);
        OI_POLICYMGR_FillNeighbours(&neighbours);
        OI_DEVMGR_SetNeighbours(&neighbours);
        ASSERT_EQ(OI_SECMGR_Init(), OI_OK);
        secmgrtest::registerTables(e);
        // Level 0 lets an enforcement finish without authentication. Tests about security failures
        // raise it to 2 before they open a channel.
        e.serviceLevel = 0;
        ASSERT_EQ(OI_POLICYMGR_Init(nullptr), OI_OK);
        OI_POLICYMGR_RegisterCallback([](OI_HCI_CONNECTION* l) { released.push_back(l); });
        LE_HOST_SERVICES le{};
        le.qspIsPairingInProgress = [] { return (OI_BOOL)qspPairing; };
        LE_Host_Register(&le);
    }
    // Takes things down in the reverse order of SetUp: the LE services first, the fixture's device
    // manager last.
    void TearDown() override {
        LE_Host_Register(nullptr);
        OI_POLICYMGR_Terminate();
        OI_SECMGR_Terminate();
        DevmgrFixture::TearDown();
    }
    // The status checked here only says whether the request was taken. The outcome of the
    // enforcement comes later through onPolicy, once the dispatcher has run. The handle starts at
    // 0 and is returned even when a refusal is expected.
    OI_POLICY_HANDLE open(OI_UINT8 last, const OI_CONNECT_POLICY& p, OI_STATUS expect = OI_OK) {
        BD_ADDR a = addr(last);
        OI_POLICY_HANDLE h = 0;
        EXPECT_EQ(OI_POLICYMGR_NewConnection(onPolicy, &a, &p, &h, FALSE), expect);
        return h;
    }
    // Answers a Write Link Policy the device manager sent for the link.
    void answerLinkPolicy(OI_HCI_CONNECTION* link) {
        // The handle goes low byte first: 0x42 is sent as 0x42, 0x00.
        cc(OP_WRITE_LINK_POLICY, 0, {(OI_BYTE)link->lmHandle, (OI_BYTE)(link->lmHandle >> 8)});
    }

    secmgrtest::TestEse e;
};

TEST_F(PolicymgrTest, AnEnforcementRunsSecurityLinkPolicyAndPowerInOrder) {
    OI_HCI_CONNECTION* link = incomingLink(addr(1), 0x41);
    OI_CONNECT_POLICY p{};
    OI_POLICY_HANDLE h = open(1, p);
    // The upper 16 bits hold a counter and the lower 16 the table index, so the first handle is
    // 0x01A50000 and the second 0x01A60001. The counter lets a stale handle be told from a new one
    // at the same index.
    EXPECT_EQ(h, (421u << 16) | 0);
    runDispatcher();
    runDispatcher();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].handle, h);
    EXPECT_EQ(results[0].status, OI_OK);
    EXPECT_FALSE(results[0].securityFailed);
    // The next handle's counter moved on; the entry stays until the channel closes.
    OI_POLICY_HANDLE h2 = open(1, p);
    EXPECT_EQ(h2, (422u << 16) | 1);
    runDispatcher();
    runDispatcher();
    OI_POLICYMGR_Disconnect(h);
    // The second channel is still open on this link, so the release is reported for each closed
    // entry and not only for the last one.
    EXPECT_EQ(released, std::vector<OI_HCI_CONNECTION*>{link});
    OI_POLICYMGR_Disconnect(h);
    EXPECT_TRUE(logged("OI_POLICYMGR_Disconnect invalid handle"));
}

TEST_F(PolicymgrTest, AChannelForbiddingSniffTakesItFromTheLinkUntilItCloses) {
    OI_HCI_CONNECTION* link = incomingLink(addr(2), 0x42);
    OI_CONNECT_POLICY plain{};
    OI_CONNECT_POLICY noSniff{};
    // The connect policy forbids sniff with 0x02, while the device manager's policy bits and the
    // HCI command carry sniff as 0x0004.
    noSniff.linkPolicyFlags = 0x02;
    open(2, plain);
    runDispatcher();
    runDispatcher();
    // Forgets the first channel's commands, so the parameters read below belong to the strict
    // channel.
    clearSent();
    OI_POLICY_HANDLE strict = open(2, noSniff);
    BD_ADDR a = addr(2);
    OI_BOOL master;
    OI_UINT16 bits;
    // The merged policy is already in force here, before the dispatcher has run the new channel's
    // enforcement.
    OI_POLICYMGR_GetDevmgrPolicy(&a, &master, &bits);
    EXPECT_EQ(bits & 0x0004, 0);
    EXPECT_FALSE(master);
    runDispatcher();
    runDispatcher();
    Bytes p = params(OP_WRITE_LINK_POLICY);
    ASSERT_EQ(p.size(), 4u);
    // Bytes 0 and 1 are the link handle, 2 and 3 the policy, low byte first, which puts the sniff
    // bit in byte 2.
    EXPECT_EQ(p[2] & 0x04, 0);
    answerLinkPolicy(link);
    runDispatcher();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, OI_OK);
    // Closing the strict channel re-enforces the remaining one's policy: sniff comes back.
    clearSent();
    OI_POLICYMGR_Disconnect(strict);
    runDispatcher();
    runDispatcher();
    p = params(OP_WRITE_LINK_POLICY);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[2] & 0x04, 0x04);
    answerLinkPolicy(link);
    runDispatcher();
    EXPECT_EQ(results.size(), 2u);  // re-enforcements tell nobody
}

TEST_F(PolicymgrTest, NothingStartsWhileACompanionPairingRuns) {
    incomingLink(addr(3), 0x43);
    qspPairing = true;
    OI_CONNECT_POLICY p{};
    open(3, p);
    runDispatcher();
    advanceMs(1500);
    EXPECT_TRUE(results.empty());
    qspPairing = false;
    // Looks come every 500 ms, so the last one was at 1500 ms. This step reaches 1900 ms, and the
    // next one 2100 ms, past the look at 2000 ms.
    advanceMs(400);
    EXPECT_TRUE(results.empty());  // the next look is 500 ms after the last
    advanceMs(200);
    runDispatcher();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, OI_OK);
}

TEST_F(PolicymgrTest, ASecurityFailureEndsTheEnforcementAndReleasesTheEntry) {
    OI_HCI_CONNECTION* link = incomingLink(addr(4), 0x44);
    link->acl.remoteHostSsp = 1;
    const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo())->lmpVersion = 8;  // a 2.1+ controller
    // Level 2 makes the enforcement authenticate the link, which shows as the single 0x0411
    // command counted below.
    e.serviceLevel = 2;
    OI_CONNECT_POLICY p{};
    OI_POLICY_HANDLE h = open(4, p);
    runDispatcher();
    runDispatcher();
    ASSERT_EQ(count(0x0411), 1u);
    // The result is checked without another dispatcher run: the failure passes through the
    // security and policy managers within this call, and its status arrives unchanged.
    OI_SECMGR_HandleAuthenticationComplete(0x705, link);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, 0x705);
    EXPECT_TRUE(results[0].securityFailed);
    EXPECT_EQ(released, std::vector<OI_HCI_CONNECTION*>{link});
    // The failure has already freed the entry, so the handle is no longer valid for its owner.
    OI_POLICYMGR_Disconnect(h);
    EXPECT_TRUE(logged("OI_POLICYMGR_Disconnect invalid handle"));
}

TEST_F(PolicymgrTest, LosingTheLinkDuringSecurityAnswersOnceAndFreesTheDevicesEntries) {
    OI_HCI_CONNECTION* link = incomingLink(addr(5), 0x45);
    link->acl.remoteHostSsp = 1;
    const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo())->lmpVersion = 8;  // a 2.1+ controller
    e.serviceLevel = 2;
    OI_CONNECT_POLICY p{};
    OI_POLICY_HANDLE first = open(5, p);
    // Waits behind the first request for the same device and has not reached security when the
    // link goes.
    OI_POLICY_HANDLE second = open(5, p);
    runDispatcher();
    runDispatcher();
    // HCI error codes appear as stack statuses with 700 added, so 0x08 becomes 708.
    disconnectionComplete(link, 0x08 + 700);
    advanceMs(1000);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].handle, first);
    EXPECT_NE(results[0].status, OI_OK);
    EXPECT_TRUE(results[0].securityFailed);
    // The waiting second one finds its entry gone with the link and is answered too.
    EXPECT_EQ(results[1].handle, second);
    EXPECT_EQ(results[1].status, OI_STATUS_NOT_CONNECTED);
    EXPECT_FALSE(results[1].securityFailed);
    OI_POLICYMGR_Disconnect(second);
    EXPECT_TRUE(logged("OI_POLICYMGR_Disconnect invalid handle"));
    // Another second passes to show that no late duplicate follows.
    advanceMs(1000);
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(PolicymgrTest, ThePowerChoiceKeepsTheShorterSniffInterval) {
    OI_HCI_CONNECTION* link = incomingLink(addr(6), 0x46);
    // The second member is the sniff interval, 800 against 400 slots. The connect policies hold
    // pointers to these two, so they have to live until the enforcements are done.
    OI_HCI_POWER_POLICY slow{3, 800, 5}, fast{3, 400, 5};
    OI_CONNECT_POLICY a{}, b{};
    a.powerPolicy = &slow;
    b.powerPolicy = &fast;
    open(6, a);
    open(6, b);
    advanceMs(500);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(link->acl.powerPolicy.sniffInterval, 400);
}

TEST_F(PolicymgrTest, ArgumentsTableFullAndUnknownDevices) {
    // SetUp has already initialised the manager, and a second Init is refused, so it is ended
    // first to get a table of two entries.
    OI_POLICYMGR_Terminate();
    OI_CONFIG_POLICYMGR two{2};
    ASSERT_EQ(OI_POLICYMGR_Init(&two), OI_OK);
    EXPECT_EQ(OI_POLICYMGR_Init(nullptr), OI_STATUS_ALREADY_INITIALIZED);
    incomingLink(addr(7), 0x47);
    OI_CONNECT_POLICY p{};
    open(7, p);
    open(7, p);
    open(7, p, OI_STATUS_NO_RESOURCES);
    // The table is full at this point, yet the answer is about the missing link: the device is
    // looked up before a free entry is.
    open(8, p, OI_DEVMGR_NO_CONNECTION);
    BD_ADDR a = addr(7);
    // Bad arguments are reported twice, by the returned status and by exactly one more assertion.
    int before = assertions();
    EXPECT_EQ(OI_POLICYMGR_NewConnection(onPolicy, &a, nullptr, nullptr, FALSE), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(assertions(), before + 1);
}

}  // namespace
