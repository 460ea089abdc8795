/*
 * Checks how the connection manager judges a peer's proposed source CID and a whole LE connect
 * request. Each test plants one channel by hand, setting its link and remote CID directly, so the
 * duplicate checks have something to collide with. Tables of inputs then go through the check
 * functions, and the fixture starts and ends the channel manager around each test.
 */
#include "stack/l2cap/connectman.h"

#include <gtest/gtest.h>

#include "stack/l2cap/chanman.h"
#include "testing/stack/runtime_fixture.h"

namespace {

class ConnectMan : public runtime_test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        OI_L2CAP_RegisterDefaultConfig();
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
    }
    void TearDown() override {
        OI_ChanMan_Terminate();
        RuntimeTest::TearDown();
    }
};

TEST_F(ConnectMan, PeerSourceCidsAreCheckedPerLink) {
    OI_HCI_CONNECTION link{}, other{};
    OI_L2CAP_CHANNEL* existing;
    ASSERT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &existing, TRUE), OI_OK);
    existing->conn->link = &link;
    // The peer's CID, not ours: the same value proposed again on this link is a duplicate.
    existing->conn->remoteCid = 0x0041;

    struct {
        const OI_HCI_CONNECTION* link;
        OI_UINT16 cid;
        // Selects both the range and the family of result codes: 0x0080 is refused when TRUE,
        // while even 0xFFFF passes when FALSE.
        OI_BOOL le;
        OI_UINT16 result;
    } const cases[] = {
        {&link, 0x0040, TRUE, L2CAP_CONNECT_RESULT_SUCCESS},
        {&link, 0x007F, TRUE, L2CAP_CONNECT_RESULT_SUCCESS},
        {&link, 0x003F, TRUE, LE_CONNECT_RESULT_INVALID_SOURCE_CID},
        {&link, 0x0080, TRUE, LE_CONNECT_RESULT_INVALID_SOURCE_CID},
        {&link, 0x0000, TRUE, LE_CONNECT_RESULT_INVALID_SOURCE_CID},
        {&link, 0x0041, TRUE, LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED},
        {&other, 0x0041, TRUE, L2CAP_CONNECT_RESULT_SUCCESS},  // another link may use it
        {&link, 0x0001, FALSE, L2CAP_CONNECT_RESULT_INVALID_SOURCE_CID},
        {&link, 0x003F, FALSE, L2CAP_CONNECT_RESULT_INVALID_SOURCE_CID},
        {&link, 0xFFFF, FALSE, L2CAP_CONNECT_RESULT_SUCCESS},
        {&link, 0x0041, FALSE, L2CAP_CONNECT_RESULT_SOURCE_CID_ALLOCATED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OI_ConnectMan_CheckPeerSourceCid(c.link, c.cid, c.le), c.result) << std::hex << c.cid << " le " << int(c.le);
    }

    // Once closed, the CID is free again.
    OI_ChanMan_CloseChannel(existing, OI_L2CAP_DISCONNECT_REMOTE_REQUEST);
    // The same query gave SOURCE_CID_ALLOCATED in the table, so only the close can have changed
    // the answer.
    EXPECT_EQ(OI_ConnectMan_CheckPeerSourceCid(&link, 0x0041, TRUE), L2CAP_CONNECT_RESULT_SUCCESS);
}

TEST_F(ConnectMan, LeConnectRequestsAreCheckedBeforeAnyChannelIsMade) {
    OI_HCI_CONNECTION link{};
    OI_L2CAP_CHANNEL* existing;
    ASSERT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &existing, TRUE), OI_OK);
    existing->conn->link = &link;
    // Only the duplicate row proposes 0x0050.
    existing->conn->remoteCid = 0x0050;
    // Each failing row spoils one field and keeps the others acceptable, so its status points to a
    // single check. For example, MTU 22 goes with a valid MPS of 23.
    struct {
        const char* name;
        OI_UINT16 psm, cid, mtu, mps;
        OI_STATUS status;
        OI_UINT16 result;
    } const cases[] = {
        {"good", 0x80, 0x0040, 23, 23, OI_OK, 0x0000},
        {"LE_PSM 0", 0, 0x0040, 23, 23, OI_L2CAP_LE_LE_PSM_NOT_SUPPORTED, 0x0002},
        {"LE_PSM 256", 0x100, 0x0040, 23, 23, OI_L2CAP_LE_LE_PSM_NOT_SUPPORTED, 0x0002},
        {"fixed source CID", 0x80, 0x0005, 23, 23, OI_L2CAP_LE_INVALID_SOURCE_CID, 0x0009},
        {"duplicate source CID", 0x80, 0x0050, 23, 23, OI_L2CAP_LE_SOURCE_CID_ALREADY_REGISTERED, 0x000A},
        {"MTU below 23", 0x80, 0x0040, 22, 23, OI_L2CAP_LE_UNACCEPTABLE_PARAMS, 0x000B},
        {"MPS 0", 0x80, 0x0040, 100, 0, OI_L2CAP_LE_UNACCEPTABLE_PARAMS, 0x000B},
        {"MPS above 65533", 0x80, 0x0040, 100, 65534, OI_L2CAP_LE_UNACCEPTABLE_PARAMS, 0x000B},
    };
    for (const auto& c : cases) {
        // No row expects 0xFFFF, so a check that left the result unwritten would fail, even in the
        // good case, which expects 0x0000.
        OI_UINT16 result = 0xFFFF;
        EXPECT_EQ(LE_ConnectMan_CheckConnectReq(&link, c.psm, c.cid, c.mtu, c.mps, &result), c.status) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
}

}  // namespace
