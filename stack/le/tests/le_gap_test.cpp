/*
 * Drives LE GAP through whole connection lifetimes with the test acting as the controller:
 * creation, cancel and restart, the setup steps up to the ready notification, parameter updates,
 * disconnection, and the callback and white-list registries. A test calls LE GAP, checks the
 * parameters of the HCI command that went out, feeds back the controller's answer and compares the
 * recorded notifications with the expected lines. The order of these answers matters, since each
 * one moves the pending creation or the link's readyState on. HCI errors appear in the
 * notifications as 700 plus the code, so 0x08 reads 708 and 0x16 reads 722.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_init.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_whitelist.h"
#include "stack/le/tests/le_fixture.h"
#include "stack/runtime/dispatch.h"

namespace letest {
namespace {

// Reads a little-endian parameter. The checked access makes a missing or short command fail the
// test with an exception instead of reading past its end.
OI_UINT16 u16At(const Bytes& b, size_t at) {
    return (OI_UINT16)(b.at(at) | b.at(at + 1) << 8);
}

using Heard = std::vector<std::string>;

class LeGap : public LeFixture {};

// ---- Creating a connection ---------------------------------------------------------------

TEST_F(LeGap, CreationParametersFollowFromTheIntervalAndLatency) {
    // The expected values are in the controller's units, with n the interval divided by 1.25 ms
    // and cut. For one address the maximum is n and the minimum n - 8, held at 8 unless n itself
    // is smaller: 19 ms gives n = 15 and 8..15, 50 ms gives 40 and 32..40. The timeout, in units
    // of 10 ms, is 3 * maximum * (latency + 1): 3 * 40 * 2 = 240 for the row with latency 1, and 3
    // * 24 = 72 for the white list.
    struct Case {
        const char* name;
        bool whiteList;
        OI_UINT16 intervalMs, latency;
        OI_STATUS status;
        OI_UINT16 min, max, timeout;
    };
    const Case cases[] = {
        {"white list, 20 ms", true, 20, 0, OI_OK, 8, 24, 72},
        {"one address, n = 15", false, 19, 0, OI_OK, 8, 15, 45},
        {"one address, n = 6 keeps its own minimum", false, 8, 0, OI_OK, 6, 6, 18},
        {"one address, n = 40", false, 50, 1, OI_OK, 32, 40, 240},
        {"latency 3 at 75 ms", false, 75, 3, OI_STATUS_INVALID_PARAMETERS, 0, 0, 0},
        {"a long interval leaves no room for the latency", false, 3999, 0, OI_STATUS_INVALID_PARAMETERS, 0, 0, 0},
        {"interval below 7.5 ms", false, 7, 0, OI_STATUS_INVALID_PARAMETERS, 0, 0, 0},
        {"interval above 4 s", false, 4002, 0, OI_STATUS_INVALID_PARAMETERS, 0, 0, 0},
        {"latency above 500", false, 20, 501, OI_STATUS_INVALID_PARAMETERS, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A creation left from the previous row would make the next one fail as already in
        // progress.
        LE_GAP_ResetConnectionState();
        // Lets a refused row prove that nothing was sent, as lastCommand then finds no older
        // creation.
        transport.packets.clear();
        // The white-list call takes no interval or latency; the row's 20 ms and 0 name the values
        // it uses by itself.
        const OI_STATUS s = c.whiteList ? LE_GAP_StartAutoConnect(0, 0)
                                        : LE_GAP_CreateConnection(kPeer, 0x60, 0x30, c.intervalMs, c.latency, 12);
        ASSERT_EQ(s, c.status);
        const Bytes p = lastCommand(0x200D);
        if (c.status != OI_OK) {
            EXPECT_TRUE(p.empty());
            EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);
            continue;
        }
        // LE Create Connection has 25 octets of parameters: scan interval and window at 0 and 2,
        // filter policy at 4, peer type at 5, peer address at 6, own type at 12, then the
        // connection parameters from 13 on.
        ASSERT_EQ(p.size(), 25u);
        EXPECT_EQ(p[4], c.whiteList ? 1 : 0) << "filter policy";
        EXPECT_EQ(u16At(p, 13), c.min);
        EXPECT_EQ(u16At(p, 15), c.max);
        EXPECT_EQ(u16At(p, 17), c.latency);
        EXPECT_EQ(u16At(p, 19), c.timeout);
        // The minimum event length is 2, while the maximum is the 12 passed by the caller.
        EXPECT_EQ(u16At(p, 21), 2);
        EXPECT_EQ(u16At(p, 23), 12);
        // The saved copy must carry the computed timeout too, as a restart works from this
        // structure.
        EXPECT_EQ(LE_GAP_PendingCreation()->ConnectionInProgressStruct.supervisionTO, c.timeout);
    }
}

TEST_F(LeGap, WhiteListCreationRangesAtTheEdges) {
    struct Case {
        OI_UINT16 intervalMs;
        OI_UINT16 min, max;
    };
    // Restarted white-list creations carry the caller's interval: n - 8 .. n + 8, n .. n + 16
    // when n - 8 is 6 or less.
    for (const Case& c : {Case{12, 9, 25}, Case{13, 10, 26}, Case{30, 16, 32}}) {
        SCOPED_TRACE(c.intervalMs);
        LE_GAP_ResetConnectionState();
        ASSERT_EQ(LE_GAP_StartAutoConnect(0, 0), OI_OK);
        // Re-issue the pending white-list creation with another interval through a restart.
        auto* p = const_cast<LE_GAP_PENDING_CREATION*>(LE_GAP_PendingCreation());
        // Changes the interval in the saved creation, because starting an auto connection offers
        // no argument for it.
        p->ConnectionInProgressStruct.connectionInt = c.intervalMs;
        ASSERT_EQ(LE_GAP_RestartConnection(0), OI_OK);
        // A restart first cancels. The new creation goes out only after the cancel has completed
        // and the old creation has ended with status 0x02, so both answers are needed here.
        commandComplete(0x200E, 0);
        connectionComplete(0x02, 0, 0, kPeer);
        const Bytes cmd = lastCommand(0x200D);
        ASSERT_EQ(cmd.size(), 25u);
        EXPECT_EQ(cmd[4], 1);
        EXPECT_EQ(u16At(cmd, 13), c.min);
        EXPECT_EQ(u16At(cmd, 15), c.max);
        EXPECT_EQ(count("cancelled"), 0u) << "a restart is not a cancel";
    }
}

TEST_F(LeGap, CreationChecksComeInOrderAndChangeNothing) {
    // The scan values are valid from 4 to 0x4000; 3 and 0x4001 lie just outside.
    EXPECT_EQ(LE_GAP_CreateConnection(kPeer, 3, 0x30, 20, 0, 12), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_TRUE(logged("Invalid scan interval 3"));
    EXPECT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x4001, 20, 0, 12), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_TRUE(logged("Invalid scan window 16385"));
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_OK);
    const size_t sent = countCommands(0x200D);
    // One creation at a time: another address and the white list are both turned away, no command
    // goes out, and the saved address is still that of the first call.
    EXPECT_EQ(LE_GAP_CreateConnection(kPeer2, 0x60, 0x30, 20, 0, 12), OI_DEVMGR_CONNECTION_LIST_FULL);
    EXPECT_EQ(LE_GAP_StartAutoConnect(0, 0), OI_DEVMGR_CONNECTION_LIST_FULL);
    EXPECT_EQ(countCommands(0x200D), sent);
    EXPECT_EQ(memcmp(LE_GAP_PendingCreation()->ConnectionInProgressStruct.address, kPeer, 7), 0);

    ASSERT_EQ(LE_GAP_CancelConnect(), OI_OK);
    EXPECT_TRUE(LE_GAP_IsCancelInProgress());
    LE_GAP_ResetConnectionState();
    auto* p = const_cast<LE_GAP_PENDING_CREATION*>(LE_GAP_PendingCreation());
    // Sets the cancel flag without a creation, which shows that an unfinished cancel alone blocks
    // a new creation and has its own error, OI_DEVMGR_BUSY.
    p->lCancelConnectionInProgress = 1;
    EXPECT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_DEVMGR_BUSY);
    LE_GAP_ResetConnectionState();

    // A link to the address exists: 133, while another address may be connected.
    OI_HCI_CONNECTION* c = slaveLink(0x40, kPeer);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_STATUS_ALREADY_CONNECTED);
    EXPECT_EQ(LE_GAP_CreateConnection(kPeer2, 0x60, 0x30, 20, 0, 12), OI_OK);
}

// The preconditions are taken away one after another and restored before the next, so each error
// can only come from the one that is missing.
TEST_F(LeGap, AutoConnectNeedsInitiatingStateCentralRoleAndAWhiteList) {
    ASSERT_EQ(LE_GAP_ClearRole(LE_ROLE_CENTRAL), OI_OK);
    EXPECT_EQ(LE_GAP_StartAutoConnect(0, 0), LE_GAP_AUTO_CONNECT_ROLE_ERROR);
    ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_CENTRAL), OI_OK);
    // Setting a role that is already set is an error, not a silent success, so callers have to
    // expect this status.
    EXPECT_EQ(LE_GAP_SetRole(LE_ROLE_CENTRAL), LE_GAP_ROLE_ALREADY_SET_ERROR);
    LE_GAP_SetWhiteListSize(0);
    EXPECT_EQ(LE_GAP_StartAutoConnect(0, 0), LE_GAP_AUTO_CONNECT_WHITELIST_ERROR);
    LE_GAP_SetWhiteListSize(4);
    // 0xBF is 0xFF without bit 6, which the initiating check depends on here.
    const OI_UINT8 noInitiating[8] = {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    LE_GAP_SetSupportedStates(noInitiating);
    EXPECT_EQ(LE_GAP_StartAutoConnect(0, 0), OI_DEVMGR_NO_SUPPORT);
    EXPECT_TRUE(countCommands(0x200D) == 0);
    const OI_UINT8 all[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    LE_GAP_SetSupportedStates(all);
    ASSERT_EQ(LE_GAP_StartAutoConnect(0, 0), OI_OK);
    const Bytes p = lastCommand(0x200D);
    // The two zero arguments select defaults: 204 * 0.625 = 127.5 ms between scans and 108 * 0.625
    // = 67.5 ms of scanning.
    EXPECT_EQ(u16At(p, 0), 204);
    EXPECT_EQ(u16At(p, 2), 108);
    EXPECT_EQ(p[5], 0) << "no peer address type";
}

TEST_F(LeGap, ACreationRejectedByCommandStatusReportsNoRecord) {
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_OK);
    // Has to come before any event helper, because those first accept waiting commands with status
    // 0. Error 0x0C becomes 712, and the address comes from the saved creation, since no link
    // record exists.
    commandStatus(0x200D, 0x0C);
    EXPECT_EQ(heard, (Heard{"complete 00:112233445566 none 712"}));
    EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);
}

// ---- Cancel and restart ------------------------------------------------------------------

TEST_F(LeGap, CancelEndsTheCreationAndTellsEveryTable) {
    // Without a creation there is nothing to cancel, and the call says so instead of sending the
    // command.
    EXPECT_EQ(LE_GAP_CancelConnect(), OI_DEVMGR_NO_CONNECTION);
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_OK);
    ASSERT_EQ(LE_GAP_CancelConnect(), OI_OK);
    EXPECT_EQ(LE_GAP_CancelConnect(), OI_OK) << "a second plain cancel only waits for the first";
    EXPECT_EQ(countCommands(0x200E), 1u);
    // The end of the cancel command brings only "cancelled"; the creation itself ends with the
    // Connection Complete of status 0x02, which adds the "complete" line with 702.
    commandComplete(0x200E, 0);
    EXPECT_EQ(heard, (Heard{"cancelled 0"}));
    connectionComplete(0x02, 0, 0, kPeer);
    EXPECT_EQ(heard, (Heard{"cancelled 0", "complete 00:112233445566 none 702"}));
    EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);
    EXPECT_FALSE(LE_GAP_IsCancelInProgress());

    // Nothing left to cancel: the controller's 0x0C ends the creation too.
    heard.clear();
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_OK);
    ASSERT_EQ(LE_GAP_CancelConnect(), OI_OK);
    // In this case no Connection Complete follows, so this answer alone must clear the creation.
    // It is still told as "cancelled 0", and there is no "complete" line.
    commandComplete(0x200E, 0x0C);
    EXPECT_EQ(heard, (Heard{"cancelled 0"}));
    EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);
}

TEST_F(LeGap, ARestartReissuesTheSavedCreation) {
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_OK);
    // The argument 1 limits the restart to white-list creations; for this one the call succeeds
    // and does nothing.
    ASSERT_EQ(LE_GAP_RestartConnection(1), OI_OK);
    EXPECT_EQ(countCommands(0x200E), 0u) << "only-for-filter does not restart a one-address creation";
    ASSERT_EQ(LE_GAP_RestartConnection(0), OI_OK);
    // A repeated restart joins the one already under way, so the cancel command is not sent twice.
    EXPECT_EQ(LE_GAP_RestartConnection(0), OI_OK);
    EXPECT_EQ(countCommands(0x200E), 1u);
    commandComplete(0x200E, 0);
    connectionComplete(0x02, 0, 0, kPeer);
    EXPECT_EQ(countCommands(0x200D), 2u);
    // The whole exchange stays hidden from the tables: to them the creation never stopped.
    EXPECT_TRUE(heard.empty()) << heard.front();
    EXPECT_TRUE(LE_GAP_PendingCreation()->lConnectionInProgress);
    const Bytes p = lastCommand(0x200D);
    EXPECT_EQ(p[4], 0);
    EXPECT_EQ(p[11], 0x11) << "the saved address, most significant byte last on the wire";

    // A plain cancel while the restart's cancel is outstanding turns it into a cancel.
    ASSERT_EQ(LE_GAP_RestartConnection(0), OI_OK);
    ASSERT_EQ(LE_GAP_CancelConnect(), OI_OK);
    commandComplete(0x200E, 0);
    connectionComplete(0x02, 0, 0, kPeer);
    // Still 2, so the second restart was dropped and no third creation went out; the tables now
    // hear the usual two lines of a cancel.
    EXPECT_EQ(countCommands(0x200D), 2u);
    EXPECT_EQ(heard, (Heard{"cancelled 0", "complete 00:112233445566 none 702"}));
}

TEST_F(LeGap, AFailedCreationAbandonsAPendingRestart) {
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 12), OI_OK);
    ASSERT_EQ(LE_GAP_RestartConnection(0), OI_OK);
    // The creation fails by itself while the restart's cancel is still outstanding. Nothing is
    // told yet; the notification waits for the cancel's answer, which then reports "cancelled 0"
    // and not a failed completion.
    connectionComplete(0x3E, 0, 0, kPeer);  // failed to be established, before the cancel landed
    EXPECT_TRUE(logged("Unexpected error code"));
    EXPECT_TRUE(heard.empty());
    commandComplete(0x200E, 0x0C);
    EXPECT_EQ(heard, (Heard{"cancelled 0"}));
    EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);
}

// ---- The setup sequence ------------------------------------------------------------------

const Bytes kAll = {0x3F, 0x01, 0, 0, 0, 0, 0, 0};   // data length extension and LE 2M
const Bytes kNone = {0x01, 0x00, 0, 0, 0, 0, 0, 0};  // encryption only

// Walks a link through version, features, PHY and length up to ready. Steps are left out where one
// side lacks the feature, and every row must end in LE_GAP_READY_IDLE with exactly one ready line.
TEST_F(LeGap, SetupPathsOfANewLink) {
    struct Case {
        const char* name;
        OI_UINT8 role;
        OI_UINT8 lmpVersion;
        bool localSlaveExchange;
        // An empty list means that the features must not be requested in this row.
        Bytes features;
        OI_UINT8 featuresStatus;
        bool phyUpdate;
        // The state right after the features answer, or after the version when the features are
        // skipped.
        OI_UINT32 stateAfterFeatures;
        Heard heard;
    };
    const Case cases[] = {
        {"2M and longer packets wait for the PHY", 1, 9, true, kAll, 0, true, LE_GAP_READY_WAIT_FOR_PHY,
         {"complete 00:112233445566 rec 0", "ready 64 0"}},
        {"no 2M, no longer packets: ready at once", 1, 9, true, kNone, 0, false, LE_GAP_READY_IDLE,
         {"complete 00:112233445566 rec 0", "ready 64 0"}},
        {"a remote older than 4.1 skips the features", 1, 6, true, {}, 0, false, LE_GAP_READY_IDLE,
         {"complete 00:112233445566 rec 0", "ready 64 0"}},
        {"a slave without slave-initiated exchange skips them", 1, 9, false, {}, 0, false, LE_GAP_READY_IDLE,
         {"complete 00:112233445566 rec 0", "ready 64 0"}},
        {"unsupported remote feature counts as none", 1, 9, true, kAll, 0x1A, false, LE_GAP_READY_IDLE,
         {"complete 00:112233445566 rec 0", "ready 64 0"}},
        {"another features error ends the setup with it", 1, 9, true, kAll, 0x08, false, LE_GAP_READY_IDLE,
         {"complete 00:112233445566 rec 0", "ready 64 708"}},
        {"a master whose encryption is refused goes on", 0, 9, true, kAll, 0, true, LE_GAP_READY_WAIT_FOR_PHY,
         {"complete 00:112233445566 rec 0", "ready 64 0"}},
        {"only the longer packets: ready once the length has settled", 0, 9, true, {0x21, 0, 0, 0, 0, 0, 0, 0}, 0,
         false, LE_GAP_READY_WAIT_FOR_LENGTH, {"complete 00:112233445566 rec 0", "ready 64 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        transport.packets.clear();
        auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
        // 0x37 is 0x3F without bit 3, the slave-initiated feature exchange. A slave may then not
        // ask for the features, so its setup ends after the version.
        info->leLocalFeatures[0] = c.localSlaveExchange ? 0x3F : 0x37;
        connectionComplete(0, 0x40, c.role, kPeer);
        OI_HCI_CONNECTION* l = link(0x40);
        ASSERT_NE(l, nullptr);
        // This holds for the master row too: with no delay set, its encryption is tried and
        // refused inside the connection event, so it has already reached the version step.
        EXPECT_EQ(l->le.readyState, LE_GAP_READY_WAIT_FOR_VERSION);
        EXPECT_EQ(countCommands(0x041D), 1u);
        versionComplete(0x40, c.lmpVersion);
        if (!c.features.empty()) {
            // Only the version answer sends this request, never the connection event itself.
            EXPECT_EQ(countCommands(0x2016), 1u);
            EXPECT_EQ(l->le.readyState, LE_GAP_READY_WAIT_FOR_FEATURES);
            featuresComplete(0x40, c.features, c.featuresStatus);
        } else {
            EXPECT_EQ(countCommands(0x2016), 0u);
        }
        EXPECT_EQ(l->le.readyState, c.stateAfterFeatures);
        if (c.phyUpdate) {
            // The ready line must not come before the PHY is settled, or users of the link would
            // start in the middle of the setup.
            EXPECT_EQ(count("ready"), 0u);
            phyComplete(0x40, 0, 2, 2);
            EXPECT_EQ(l->le.txPhy, 2u);
        }
        // The status check leaves out the rows with a features error: there the setup is already
        // over and no length is awaited.
        if (LE_GAP_LinkLengthUsable(l) && c.featuresStatus == 0) {
            // Longer packets wait for the controllers' lengths to settle.
            EXPECT_EQ(l->le.readyState, LE_GAP_READY_WAIT_FOR_LENGTH);
            EXPECT_EQ(count("ready"), 0u);
            lengthChange(0x40, 251, 2120, 251, 2120);
        }
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(l->le.readyState, LE_GAP_READY_IDLE);
        // Gives handle 0x40 back for the next row. The "disc" line this adds is removed when the
        // next row clears the list.
        disconnectionComplete(0x40, 0x13);
        ASSERT_EQ(link(0x40), nullptr);
    }
    EXPECT_EQ(assertions(), 0);
}

TEST_F(LeGap, ANewLinkRecordStartsWithTheDefaults) {
    // Uses an event length of 20 so that it can be told from the 12 a link otherwise gets.
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer, 0x60, 0x30, 20, 0, 20), OI_OK);
    connectionComplete(0, 0x41, 0, kPeer, 16, 0, 72);
    OI_HCI_CONNECTION* l = link(0x41);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->le.ceLength, 20) << "the CE length of the creation outstanding";
    // Until the controller reports something else, a link has 27 octets, 328 us and LE 1M in both
    // directions.
    EXPECT_EQ(l->le.txOctets, 27);
    EXPECT_EQ(l->le.rxTime, 328);
    EXPECT_EQ(l->le.txPhy, 1u);
    EXPECT_EQ(l->le.linkState, OI_HCI_CONNECTED);
    EXPECT_EQ(l->le.localAddress[1], 0xA0);
    // The event length 20 is 20 * 625 = 12500 us: 12500 / 956 = 13 exchanges of 27 octets, or 351
    // octets per interval. The interval 16 is 20 ms, so the next line comes to 351 * 8 * 50 / 1000
    // = 140 kbit/s.
    EXPECT_EQ(l->le.bytesPerInterval, LE_GAP_CalculateBytesPerInterval(27, 27, 20 * 625, 1, 1));
    EXPECT_EQ(l->le.throughputKbps, LE_GAP_CalculateThroughput(27, 27, 20 * 625, 20, 1, 1));
    // A master link is the result of the creation and ends it, unlike the slave link below.
    EXPECT_FALSE(LE_GAP_PendingCreation()->lConnectionInProgress);

    // A slave link leaves a pending creation alone; it takes that creation's CE length too.
    ASSERT_EQ(LE_GAP_CreateConnection(kPeer2, 0x60, 0x30, 20, 0, 20), OI_OK);
    connectionComplete(0, 0x42, 1, kPeer);
    EXPECT_TRUE(LE_GAP_PendingCreation()->lConnectionInProgress);
    ASSERT_NE(link(0x42), nullptr);
    EXPECT_EQ(link(0x42)->le.ceLength, 20);
}

TEST_F(LeGap, ThroughputArithmetic) {
    // An exchange is a packet, its answer and 300 us of gaps, and only whole exchanges count: 7500
    // / 956 = 7, so 189 octets. The 251-octet lines give 3 exchanges on LE 1M and 5 on LE 2M.
    EXPECT_EQ(LE_GAP_CalculateBytesPerInterval(27, 27, 7500, 1, 1), 27u * (7500 / (328 + 328 + 300)));
    EXPECT_EQ(LE_GAP_CalculateBytesPerInterval(251, 251, 7500, 1, 1), 251u * (7500 / (2120 + 80 + 300)));
    EXPECT_EQ(LE_GAP_CalculateBytesPerInterval(251, 251, 7500, 2, 2), 251u * (7500 / (1064 + 44 + 300)));
    // One exchange needs 2500 us and does not fit into 1000. The result is then 27 and not 0, so a
    // link never seems unable to carry data.
    EXPECT_EQ(LE_GAP_CalculateBytesPerInterval(251, 251, 1000, 1, 1), 27u) << "smaller than one pair";
    // 33 is 1000 / 30 cut to whole events a second: 189 * 8 * 33 = 49896, so 49 kbit/s.
    EXPECT_EQ(LE_GAP_CalculateThroughput(27, 27, 7500, 30, 1, 1), (27u * 7 * 8 * 33) / 1000);
    // An interval of 0 gives 0 and must not reach the division.
    EXPECT_EQ(LE_GAP_CalculateThroughput(27, 27, 7500, 0, 1, 1), 0u);
}

TEST_F(LeGap, FailedSetupStepsStillEndInAReadyNotification) {
    // Read Remote Used Features refused by Command Status: ready with the error.
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    versionComplete(0x40, 9);
    ASSERT_EQ(l->le.readyState, LE_GAP_READY_WAIT_FOR_FEATURES);
    // The features request was sent while the version event ran and is still unanswered, so it can
    // be refused here; the next event helper would have accepted it.
    commandStatus(0x2016, 0x0C);
    EXPECT_EQ(heard.back(), "ready 64 712");
    EXPECT_EQ(l->le.readyState, LE_GAP_READY_IDLE);

    // A failed PHY update on a link waiting for it goes on on LE 1M; a collision waits.
    heard.clear();
    OI_HCI_CONNECTION* m = slaveLink(0x41, kPeer2);
    versionComplete(0x41, 9);
    featuresComplete(0x41, kAll);
    ASSERT_EQ(m->le.readyState, LE_GAP_READY_WAIT_FOR_PHY);
    // 0x23 is a collision of procedures: the link keeps waiting, because another PHY event can
    // still follow. Any code that ended the wait here would skip that result.
    phyComplete(0x41, 0x23);
    EXPECT_EQ(m->le.readyState, LE_GAP_READY_WAIT_FOR_PHY);
    EXPECT_EQ(m->le.phyReady, 0);
    // 0x1F is not a collision, so the setup goes on to the length step and the record stays at PHY
    // 1.
    phyComplete(0x41, 0x1F);
    EXPECT_EQ(m->le.readyState, LE_GAP_READY_WAIT_FOR_LENGTH);
    lengthChange(0x41, 251, 2120, 251, 2120);
    EXPECT_EQ(heard.back(), "ready 65 0");
    EXPECT_EQ(m->le.txPhy, 1u);

    // A failed version read leaves the link waiting until it goes down.
    heard.clear();
    // Handle 0x40 still belongs to the link of the first part.
    disconnectionComplete(0x40, 0x13);
    OI_HCI_CONNECTION* v = slaveLink(0x40, kPeer);
    // Status 0x08 on the version read sends no ready line, not even one with an error; the tables
    // learn of the end only from the disconnection.
    versionComplete(0x40, 9, 0x08);
    EXPECT_EQ(v->le.readyState, LE_GAP_READY_WAIT_FOR_VERSION);
    EXPECT_EQ(count("ready"), 0u);
    disconnectionComplete(0x40, 0x08);
    EXPECT_EQ(heard.back(), "disc 64 708");
}

TEST_F(LeGap, AMasterWaitingForEncryptionIsReportedOnlyWhenItsWaitEnds) {
    // The delay puts the encryption request of a new master link on a timer, which opens the
    // waiting state that this test looks at.
    LE_GAP_SetForceConnectionDelay(250);
    connectionComplete(0, 0x40, 0, kPeer);
    OI_HCI_CONNECTION* l = link(0x40);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->le.awaitingEncryption, 1);
    // The tables have not heard of the link yet, so a "disc" line would name a link unknown to
    // them.
    EXPECT_TRUE(heard.empty());
    // Down before the delayed request: a failed completion, not a disconnection.
    disconnectionComplete(0x40, 0x08);
    EXPECT_EQ(heard, (Heard{"complete 00:112233445566 none 708"}));
    // Well past the 250 ms; a timer left running would work on a record that is gone.
    advanceMs(1000);  // the cancelled request does not run for the gone link
    EXPECT_EQ(heard.size(), 1u);

    // The request runs after the delay; refused, the link is reported after its version.
    heard.clear();
    connectionComplete(0, 0x41, 0, kPeer);
    // The two steps lie on either side of the 250 ms: at 200 the request has not run, at 400 it
    // has.
    advanceMs(200);
    EXPECT_EQ(link(0x41)->le.awaitingEncryption, 1);
    advanceMs(200);
    EXPECT_EQ(link(0x41)->le.awaitingEncryption, 0) << "the delayed request ran and was refused";
    EXPECT_EQ(countCommands(0x041D), 0u) << "the version request waits its own delay";
    // The version request has a timer of its own that starts after the refusal, so it appears only
    // by 800 ms.
    advanceMs(400);
    EXPECT_EQ(countCommands(0x041D), 1u);
    EXPECT_TRUE(heard.empty());
    versionComplete(0x41, 6);
    // LMP version 6 skips the features, so the delayed "complete" and the "ready" come from the
    // same event, in this order.
    EXPECT_EQ(heard, (Heard{"complete 00:112233445566 rec 0", "ready 65 0"}));
}

TEST_F(LeGap, EncryptionOutcomesOfAWaitingMaster) {
    LE_GAP_SetForceConnectionDelay(100);
    connectionComplete(0, 0x40, 0, kPeer);
    OI_HCI_CONNECTION* l = link(0x40);
    ASSERT_EQ(l->le.awaitingEncryption, 1);
    // A MIC failure suppresses every notification until the link goes down.
    LE_GAP_EncryptionStatus(l, OI_HCIERR_CONNECTION_TERMINATED_DUE_TO_MIC_FAILURE);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(l->le.awaitingEncryption, 1);
    // Success: reported now, setup from the version on, reported once however often told.
    LE_GAP_EncryptionStatus(l, OI_OK);
    // Told twice on purpose; the second call must add neither a line nor a setup step.
    LE_GAP_EncryptionStatus(l, OI_OK);
    EXPECT_EQ(heard, (Heard{"complete 00:112233445566 rec 0"}));
    EXPECT_EQ(l->le.readyState, LE_GAP_READY_WAIT_FOR_VERSION);
    versionComplete(0x40, 6);
    EXPECT_EQ(heard.back(), "ready 64 0");

    // LE Start Encryption refused by Command Status ends the wait as a failure would.
    heard.clear();
    connectionComplete(0, 0x41, 0, kPeer2);
    OI_HCI_CONNECTION* m = link(0x41);
    ASSERT_EQ(m->le.awaitingEncryption, 1);
    // Calls the handler directly with the LE Start Encryption opcode and a pointer to the handle
    // the command was for, because this setup sends no such command itself.
    LE_GAP_CommandStatusHandler(0x2019, OI_HCIERR_COMMAND_DISALLOWED, &m->lmHandle);
    EXPECT_EQ(m->le.awaitingEncryption, 0);
    EXPECT_EQ(m->le.readyState, LE_GAP_READY_WAIT_FOR_VERSION);
    versionComplete(0x41, 6);
    // After a refusal "complete" waits for the version, while after a success it came at once.
    EXPECT_EQ(heard, (Heard{"complete 01:C12233445577 rec 0", "ready 65 0"}));
}

// ---- Disconnection -----------------------------------------------------------------------

TEST_F(LeGap, LocalDisconnectionAndTheRecordsHolds) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    EXPECT_EQ(LE_GAP_Disconnect(nullptr), OI_DEVMGR_NO_SUCH_CONNECTION);
    ASSERT_EQ(LE_GAP_Disconnect(l), OI_OK);
    const Bytes p = lastCommand(0x0406);
    // The handle in little-endian order and the reason 0x13, the remote user ending the
    // connection.
    EXPECT_EQ(p, (Bytes{0x40, 0x00, 0x13}));
    EXPECT_EQ(LE_GAP_Disconnect(l), OI_OK);
    EXPECT_EQ(countCommands(0x0406), 1u) << "a link being disconnected is not asked again";

    // A hold keeps the record's memory past the end of the link. The handle stops finding it at
    // once, so a holder may read the record but cannot reach the link through a lookup.
    LE_GAP_HoldConnection(l);
    disconnectionComplete(0x40, 0x16);
    EXPECT_EQ(heard.back(), "disc 64 722");
    EXPECT_TRUE(OI_HCI_IsLeConnection(l)) << "held by ATT or SMP";
    EXPECT_EQ(link(0x40), nullptr) << "but no longer a link";
    // Releasing the last hold of a link that is already down frees the record, so the pointer must
    // not be read through after this.
    LE_GAP_UnholdConnection(l);
    EXPECT_FALSE(OI_HCI_IsLeConnection(l));
    LE_GAP_UnholdConnection(nullptr);
    EXPECT_TRUE(logged("This command is only available to LE devices."));
}

TEST_F(LeGap, ALinkLetGoWhileItsLossIsToldStaysValidForEveryTable) {
    // The first table drops the last hold; the next one must still find a valid link (the
    // companion link looks its peer up by it), and the record goes once all have heard.
    static OI_HCI_CONNECTION* held;
    static bool validForSecond;
    held = slaveLink(0x40, kPeer);
    validForSecond = false;
    // The second place in the table is the disconnection callback.
    static const LE_GAP_CALLBACKS first = {nullptr, [](OI_HCI_CONNECTION* c, OI_STATUS) { LE_GAP_UnholdConnection(c); },
                                           nullptr, nullptr, nullptr};
    static const LE_GAP_CALLBACKS second = {
        nullptr, [](OI_HCI_CONNECTION* c, OI_STATUS) { validForSecond = c == held && OI_HCI_IsLeConnection(c); },
        nullptr, nullptr, nullptr};
    // The order of registration matters: the table that lets go has to be called before the one
    // that checks the link.
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&first), OI_OK);
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&second), OI_OK);
    LE_GAP_HoldConnection(held);
    disconnectionComplete(0x40, 0x13);
    LE_GAP_UnregisterCallbacks(&first);
    LE_GAP_UnregisterCallbacks(&second);
    EXPECT_TRUE(validForSecond);
    EXPECT_FALSE(OI_HCI_IsLeConnection(held));
}

TEST_F(LeGap, DisconnectAllCallsBackOnceWhenTheLastLinkIsGone) {
    static int done;
    done = 0;
    // Without links the request is refused and its callback dropped; done is still 0 further down.
    EXPECT_EQ(LE_GAP_DisconnectAll([](OI_STATUS) { ++done; }), OI_STATUS_NOT_CONNECTED);
    slaveLink(0x40, kPeer);
    slaveLink(0x41, kPeer2);
    // Any status other than OI_OK would add 100, so the later comparison with 1 checks both the
    // number of calls and the status.
    ASSERT_EQ(LE_GAP_DisconnectAll([](OI_STATUS s) { done += s == OI_OK ? 1 : 100; }), OI_OK);
    EXPECT_EQ(countCommands(0x0406), 2u);
    disconnectionComplete(0x40, 0x16);
    EXPECT_EQ(done, 0);
    disconnectionComplete(0x41, 0x16);
    EXPECT_EQ(done, 1);
    // The callback is used up after the last link: a later connection that ends does not call it
    // again.
    slaveLink(0x42, kPeer);
    disconnectionComplete(0x42, 0x13);
    EXPECT_EQ(done, 1);
}

TEST_F(LeGap, GettersOnLinksAndOthers) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer2);
    OI_UINT16 interval = 0;
    EXPECT_EQ(LE_GAP_GetConnectionInterval(l, nullptr), OI_STATUS_INVALID_PARAMETERS);
    // The getters that return a status tell a null link by an error, while LE_GAP_GetInterval can
    // only answer 0.
    EXPECT_EQ(LE_GAP_GetConnectionInterval(nullptr, &interval), LE_GAP_GETCONNINT_INVALIDHANDLE);
    ASSERT_EQ(LE_GAP_GetConnectionInterval(l, &interval), OI_OK);
    EXPECT_EQ(interval, 24);
    EXPECT_TRUE(LE_GAP_IsSlave(l));
    EXPECT_EQ(LE_GAP_GetLatency(l), 0);
    EXPECT_EQ(LE_GAP_GetSupervisionTimeout(l), 72);
    EXPECT_EQ(LE_GAP_GetInterval(nullptr), 0);
    OI_UINT8 a[7], id[7];
    EXPECT_EQ(LE_GAP_GetRemoteAddress(nullptr, a, id), LE_GAP_GETADDR_INVALIDHANDLE);
    ASSERT_EQ(LE_GAP_GetRemoteAddress(l, a, id), OI_OK);
    EXPECT_EQ(addressText(a), "01:C12233445577");
    // The identity stays all zero until it has been resolved.
    EXPECT_EQ(addressText(id), "00:000000000000");
    // Once resolved, the identity takes the place of the address used on the air, and a caller who
    // wants only one address may pass null for the other.
    l->le.identityResolved = 1;
    memcpy(l->le.identityAddress, kPeer, 7);
    ASSERT_EQ(LE_GAP_GetRemoteAddress(l, a, nullptr), OI_OK);
    EXPECT_EQ(addressText(a), "00:112233445566");
    // The record still exists here; the getter answers 0 because of the disabled state, not
    // because the link is gone.
    ASSERT_EQ(LE_GAP_Terminate(), OI_OK);
    EXPECT_EQ(LE_GAP_GetInterval(l), 0) << "LE GAP not enabled";
    EXPECT_EQ(LE_GAP_Terminate(), OI_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(LE_GAP_Enable(), OI_OK);
    EXPECT_EQ(LE_GAP_Enable(), OI_STATUS_ALREADY_INITIALIZED);
}

// ---- Connection updates ------------------------------------------------------------------

TEST_F(LeGap, MasterUpdatesOneAtATimeAndSendTheLastOneSaved) {
    connectionComplete(0, 0x40, 0, kPeer);
    OI_HCI_CONNECTION* l = link(0x40);
    ASSERT_NE(l, nullptr);
    heard.clear();
    // The minimum 40 is above the maximum 30. In the next call the timeout of 4 * 10 = 40 ms is
    // shorter than the interval of up to 50 ms.
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(l, 40, 30, 0, 400, 0, 12), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(l, 24, 40, 0, 4, 0, 12), OI_STATUS_INVALID_PARAMETERS);
    ASSERT_EQ(LE_GAP_UpdateConnectionParameters(l, 24, 40, 0, 400, 0, 16), OI_OK);
    EXPECT_EQ(l->le.updatePending, 1);
    // The event length waits beside the current one and takes effect only when the controller
    // reports success.
    EXPECT_EQ(l->le.pendingCeLength, 16);
    ASSERT_EQ(LE_GAP_UpdateConnectionParameters(l, 80, 100, 1, 500, 0, 12), OI_OK);
    // There is one place for a saved update, so this call overwrites the one before it. In the
    // log, 60 and 72 * 1.25 are 75 and 90 ms, and 600 * 10 is 6000 ms.
    ASSERT_EQ(LE_GAP_UpdateConnectionParameters(l, 60, 72, 2, 600, 0, 12), OI_OK);
    EXPECT_EQ(countCommands(0x2013), 1u);
    EXPECT_TRUE(logged("Controller connection update pending, saving: interval 75ms-90ms, timeout=6000ms, CE 0-12"));

    updateComplete(0x40, 0, 40, 0, 400);
    EXPECT_EQ(heard, (Heard{"params 64 40 0 400 16"}));
    EXPECT_EQ(l->le.ceLength, 16);
    // The completion itself sends the saved update, after the tables have heard the new values.
    EXPECT_EQ(countCommands(0x2013), 2u);
    const Bytes p = lastCommand(0x2013);
    EXPECT_EQ(u16At(p, 2), 60) << "the third update replaced the second";
    EXPECT_EQ(u16At(p, 8), 600);
    // The saved timeout is back at 0 once the saved update has gone out, so it is not sent a
    // second time.
    EXPECT_EQ(l->le.savedTimeout, 0);

    // A failed completion still takes the controller's values and tells every table.
    updateComplete(0x40, 0x22, 48, 2, 600);
    // The event length stays at 16: the 12 of the failed update is not taken over.
    EXPECT_EQ(heard.back(), "params 64 48 2 600 16");
    EXPECT_EQ(l->le.connInterval, 48);
    EXPECT_EQ(l->le.updatePending, 0);
    EXPECT_EQ(assertions(), 0) << "a response time-out is expected";

    // A refused update frees the way for the saved one.
    ASSERT_EQ(LE_GAP_UpdateConnectionParameters(l, 24, 40, 0, 400, 0, 12), OI_OK);
    ASSERT_EQ(LE_GAP_UpdateConnectionParameters(l, 30, 40, 0, 400, 0, 12), OI_OK);
    commandStatus(0x2013, 0x12);
    // Two commands from before, the refused one and the saved one sent in its place.
    EXPECT_EQ(countCommands(0x2013), 4u);
    EXPECT_EQ(u16At(lastCommand(0x2013), 2), 30);
    EXPECT_EQ(l->le.updatePending, 1);
}

TEST_F(LeGap, UpdatesOfSlavesAndStrangers) {
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    // The direct call needs the master role, as only a master can use this command; the general
    // call below picks the way by role.
    EXPECT_EQ(LE_GAP_SendConnectionUpdate(l, 24, 40, 0, 400, 0, 12), OI_STATUS_INVALID_ROLE);
    EXPECT_EQ(LE_GAP_SendConnectionUpdate(nullptr, 24, 40, 0, 400, 0, 12), OI_DEVMGR_NO_SUCH_CONNECTION);
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(nullptr, 24, 40, 0, 400, 0, 12), OI_DEVMGR_NO_SUCH_CONNECTION);
    // A slave asks its master through LE signalling, whose policy refuses a 4 s supervision
    // timeout in a request of ours.
    EXPECT_EQ(LE_GAP_UpdateConnectionParameters(l, 24, 40, 0, 400, 0, 12), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(countCommands(0x2013), 0u);
    // The slave hears the master's update.
    updateComplete(0x40, 0, 36, 0, 300);
    // The 12 is the link's own event length, as the controller's event does not carry one.
    EXPECT_EQ(heard.back(), "params 64 36 0 300 12");
    // No link has handle 0x55, so the event is logged and no table is told.
    updateComplete(0x55, 0, 36, 0, 300);
    EXPECT_TRUE(logged("We are not tracking this LM handle..."));
}

// ---- Callback tables and registries ------------------------------------------------------

std::vector<int> order;
// Each N makes a function of its own that writes its number, so the list order shows which tables
// ran and when.
template <int N>
void readyAs(OI_HCI_CONNECTION*, OI_STATUS) {
    order.push_back(N);
}
// A variable template gives each N a table with its own address, and tables are told apart by
// address. Only the ready entry is set; the null ones are skipped.
template <int N>
const LE_GAP_CALLBACKS kTable = {nullptr, nullptr, nullptr, nullptr, readyAs<N>};

TEST_F(LeGap, CallbackTablesKeepOneEntryEachAndAtMostEight) {
    // The recorder takes one of the eight places and would make the last registration fail.
    LE_GAP_UnregisterCallbacks(&kRecorder);
    const LE_GAP_CALLBACKS* tables[] = {&kTable<1>, &kTable<2>, &kTable<3>, &kTable<4>,
                                        &kTable<5>, &kTable<6>, &kTable<7>, &kTable<8>};
    for (const LE_GAP_CALLBACKS* t : tables) ASSERT_EQ(LE_GAP_RegisterCallbacks(t), OI_OK);
    // Works on a full list too, because a table already present needs no new place.
    EXPECT_EQ(LE_GAP_RegisterCallbacks(&kTable<1>), OI_OK) << "already registered";
    EXPECT_EQ(LE_GAP_RegisterCallbacks(&kTable<9>), LE_GAP_CALLBACK_MAX_ERROR);
    EXPECT_TRUE(logged("Can't add anymore callbacks."));
    // Removes tables 4 to 8 and leaves 1, 2, 3. Taking out 1 then moves 3 into its place, which
    // gives 3, 2: the order of registration does not survive a removal.
    for (int i = 3; i < 8; ++i) LE_GAP_UnregisterCallbacks(tables[i]);
    LE_GAP_UnregisterCallbacks(&kTable<9>);  // not in the list
    LE_GAP_UnregisterCallbacks(&kTable<1>);
    order.clear();
    LE_GAP_NotifyConnectionReady(nullptr, OI_OK);
    EXPECT_EQ(order, (std::vector<int>{3, 2})) << "the last table moved into the first's place";
    LE_GAP_UnregisterCallbacks(&kTable<2>);
    LE_GAP_UnregisterCallbacks(&kTable<3>);
    // Puts the fixture's table back for TearDown.
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&kRecorder), OI_OK);
}

TEST_F(LeGap, ACallbackMayUnregisterTablesDuringTheWalk) {
    // Sits between tables 1 and 2 and removes the one already called, which is the case that
    // shifts entries behind the walk.
    static const LE_GAP_CALLBACKS leaving = {
        nullptr, nullptr, nullptr, nullptr, [](OI_HCI_CONNECTION*, OI_STATUS) {
            order.push_back(0);
            LE_GAP_UnregisterCallbacks(&kTable<1>);
        }};
    LE_GAP_UnregisterCallbacks(&kRecorder);
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&kTable<1>), OI_OK);
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&leaving), OI_OK);
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&kTable<2>), OI_OK);
    order.clear();
    LE_GAP_NotifyConnectionReady(nullptr, OI_OK);
    LE_GAP_NotifyConnectionReady(nullptr, OI_OK);
    // The first walk calls 1 and 0. Removing 1 moves table 2 into the first place, which the walk
    // has already passed, so 2 is first called in the second walk, followed by 0 again.
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 0}));
    LE_GAP_UnregisterCallbacks(&leaving);
    LE_GAP_UnregisterCallbacks(&kTable<2>);
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&kRecorder), OI_OK);
}

int addressChanges;
// Each callback adds its own power of two, so the sum tells which ones ran, and a double call
// would show as well.
template <int N>
void addressChanged() {
    addressChanges += N;
}

TEST_F(LeGap, AddressChangeListAndParameterRequestHandler) {
    addressChanges = 0;
    const LE_GAP_ADDRESS_CHANGE_CB fns[] = {addressChanged<1>,  addressChanged<2>,  addressChanged<4>,
                                            addressChanged<8>,  addressChanged<16>, addressChanged<32>,
                                            addressChanged<64>, addressChanged<128>};
    for (auto f : fns) ASSERT_EQ(LE_GAP_RegisterAddressChangeCallback(f), OI_OK);
    EXPECT_EQ(LE_GAP_RegisterAddressChangeCallback(fns[0]), OI_OK);
    // The ninth callback is refused; registering the first one again just above needed no place.
    EXPECT_EQ(LE_GAP_RegisterAddressChangeCallback(addressChanged<256>), LE_GAP_ADDADDR_MAXCB_ERROR);
    LE_GAP_UnregisterAddressChangeCallback(fns[0]);
    LE_GAP_NotifyAddressChange();
    // 1 to 128 add up to 255, less the 1 of the callback removed.
    EXPECT_EQ(addressChanges, 254);

    static int requests;
    requests = 0;
    OI_HCI_CONNECTION* l = slaveLink(0x40, kPeer);
    // Without a handler the relay reports it, so the caller learns that nobody will answer the
    // request.
    EXPECT_EQ(LE_GAP_ParamRequestRelay(l, 1, 24, 40, 0, 400), OI_STATUS_NOT_REGISTERED);
    auto handler = [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT16, OI_UINT16, OI_UINT16, OI_UINT16) { ++requests; };
    ASSERT_EQ(LE_GAP_RegisterParamRequestHandler(handler), OI_OK);
    // The same handler may register again; a different one is refused while this one is in place.
    EXPECT_EQ(LE_GAP_RegisterParamRequestHandler(handler), OI_OK);
    EXPECT_EQ(LE_GAP_RegisterParamRequestHandler(
                  [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT16, OI_UINT16, OI_UINT16, OI_UINT16) {}),
              OI_STATUS_ALREADY_REGISTERED);
    EXPECT_EQ(LE_GAP_ParamRequestRelay(l, 1, 24, 40, 0, 400), OI_OK);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(LE_GAP_RespondParamRequest(nullptr, 1, 1, 24, 40, 0, 400, 12), OI_DEVMGR_NO_SUCH_CONNECTION);
}

}  // namespace
}  // namespace letest

namespace letest {
namespace {

TEST_F(LeGap, AMasterAcceptsAParameterRequestWithAnUpdateOfItsOwn) {
    // Static for the handler, which is a plain function without captures.
    static OI_HCI_CONNECTION* asked;
    static OI_UINT8 askedId;
    asked = nullptr;
    ASSERT_EQ(LE_GAP_RegisterParamRequestHandler([](OI_HCI_CONNECTION* c, OI_UINT8 id, OI_UINT16, OI_UINT16,
                                                     OI_UINT16, OI_UINT16) {
                  asked = c;
                  askedId = id;
              }),
              OI_OK);
    connectionComplete(0, 0x40, 0, kPeer);
    OI_HCI_CONNECTION* l = link(0x40);
    ASSERT_NE(l, nullptr);
    // The slave's request, as the LE signalling layer relays it.
    ASSERT_EQ(LE_GAP_ParamRequestRelay(l, 7, 24, 40, 0, 400), OI_OK);
    ASSERT_EQ(asked, l);
    EXPECT_EQ(askedId, 7);
    // Accepted: the update goes out with the CE length of the answer (the response itself finds
    // no signalling channel: this fixture has no L2CAP).
    EXPECT_EQ(LE_GAP_RespondParamRequest(l, 7, 1, 24, 40, 0, 400, 16), OI_STATUS_CID_NOT_FOUND);
    const Bytes p = lastCommand(0x2013);
    ASSERT_EQ(p.size(), 14u);
    EXPECT_EQ(u16At(p, 2), 24);
    // The event length of the answer is used for both the minimum and the maximum, unlike a
    // creation, where the minimum is 2.
    EXPECT_EQ(u16At(p, 10), 16);
    EXPECT_EQ(u16At(p, 12), 16);
    // Rejected: nothing is sent.
    EXPECT_EQ(LE_GAP_RespondParamRequest(l, 8, 0, 24, 40, 0, 400, 16), OI_STATUS_CID_NOT_FOUND);
    EXPECT_EQ(countCommands(0x2013), 1u);
    // Null takes the handler out, so that the next registration is not refused as a second one.
    ASSERT_EQ(LE_GAP_RegisterParamRequestHandler(nullptr), OI_OK);
}

TEST_F(LeGap, WhiteListChangesGoToTheControllerWithinItsCapacity) {
    EXPECT_EQ(LE_WhiteList_GetCapacity(), 4);
    // Succeeds as soon as the command is on its way; the controller's answer is played separately.
    ASSERT_EQ(LE_WhiteList_Add(kPeer), OI_OK);
    commandComplete(0x2011, 0);
    EXPECT_EQ(LE_WhiteList_Add(kPeer), OI_OK) << "already there";
    EXPECT_EQ(countCommands(0x2011), 1u);
    // The type comes first, then the address from its least significant octet.
    EXPECT_EQ(lastCommand(0x2011), (Bytes{0x00, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(LE_WhiteList_Contains(kPeer));
    // With kPeer these fill the capacity of 4.
    const OI_UINT8 more[3][7] = {{1, 0xC0, 1, 1, 1, 1, 1}, {1, 0xC0, 2, 2, 2, 2, 2}, {1, 0xC0, 3, 3, 3, 3, 3}};
    for (const auto& a : more) ASSERT_EQ(LE_WhiteList_Add(a), OI_OK);
    // Refused before the controller has answered the last three, so entries still being added
    // already count against the capacity.
    EXPECT_EQ(LE_WhiteList_Add(kPeer2), OI_STATUS_NO_RESOURCES);
    for (int i = 0; i < 3; ++i) commandComplete(0x2011, 0);
    // Removes the entry added first and checks that the one added last is still found, so the
    // removal must not lose entries behind the gap.
    ASSERT_EQ(LE_WhiteList_Remove(kPeer), OI_OK);
    commandComplete(0x2012, 0);
    EXPECT_FALSE(LE_WhiteList_Contains(kPeer));
    EXPECT_TRUE(LE_WhiteList_Contains(more[2]));
    EXPECT_EQ(LE_WhiteList_GetCount(), 3);
    ASSERT_EQ(LE_WhiteList_Clear(), OI_OK);
    commandComplete(0x2010, 0);
    EXPECT_EQ(LE_WhiteList_GetCount(), 0);
    EXPECT_EQ(countCommands(0x2010), 1u);
    // A new capacity forgets the table.
    ASSERT_EQ(LE_WhiteList_Add(kPeer), OI_OK);
    commandComplete(0x2011, 0);
    LE_GAP_SetWhiteListSize(2);
    EXPECT_EQ(LE_WhiteList_GetCapacity(), 2);
    EXPECT_FALSE(LE_WhiteList_Contains(kPeer));
}

}  // namespace
}  // namespace letest
