/*
 * Drives link modes, role switches and link policy from both ends: a test calls the device manager
 * API, then plays the controller by calling the event handlers itself. The fixture keeps the HCI
 * commands that go out, so checks compare their number and their parameter bytes, which are
 * little-endian. Callback answers land in file-level vectors that SetUp empties before each test.
 * Time moves only where a test advances it, so what is due before and after a deadline can be told
 * apart.
 */
#include <gtest/gtest.h>

#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/tests/devmgr_fixture.h"
#include "stack/runtime/osport.h"

namespace {

using namespace devmgrtest;

// An opcode is the command group shifted left by ten bits plus the command number: 0x0803 is group
// 2, command 3, and 0x0C37 is group 3, command 0x37.
constexpr OI_UINT16 OP_SNIFF = 0x0803;
constexpr OI_UINT16 OP_EXIT_SNIFF = 0x0804;
constexpr OI_UINT16 OP_WRITE_LSTO = 0x0C37;
constexpr OI_UINT16 OP_SET_ENCRYPTION = 0x0413;

struct SwitchResult {
    OI_STATUS status;
    OI_UINT8 role;
};
// The callbacks are plain functions with no context argument, so their results go to globals,
// which outlive a single test.
std::vector<SwitchResult> switches;
void onSwitch(OI_STATUS s, const BD_ADDR*, OI_UINT8 role) {
    switches.push_back({s, role});
}
std::vector<OI_STATUS> enforced;
void onEnforce(OI_STATUS s, const BD_ADDR*, OI_UINT32) {
    enforced.push_back(s);
}
std::vector<OI_STATUS> connects;
void onConnect(OI_STATUS s, const BD_ADDR*, OI_HCI_CONNECTION*) {
    connects.push_back(s);
}

class DevmgrModesTest : public DevmgrFixture {
  protected:
    void SetUp() override {
        DevmgrFixture::SetUp();
        switches.clear();
        enforced.clear();
        connects.clear();
    }
    // A connected link with a user, so no idle timer interferes.
    OI_HCI_CONNECTION* link(OI_UINT8 n, OI_UINT8 role, OI_UINT16 handle) {
        OI_HCI_CONNECTION* l = incomingLink(addr(n), handle, role);
        EXPECT_EQ(OI_LP_ConnectionAdded(l), OI_OK);
        // Drops everything sent so far, including commands for links made earlier, so create all
        // links before the action whose commands are counted.
        clearSent();
        return l;
    }
    // Feeds a Mode Change event straight to the handler, then runs the dispatcher so that queued
    // follow-up work is done before the caller checks. With a failing status, mode and interval
    // are passed on just the same.
    void modeChange(OI_HCI_CONNECTION* l, OI_UINT8 mode, OI_UINT16 interval, OI_STATUS status = OI_OK) {
        OI_HCIEventHandler_ModeChange(status, l, mode, interval);
        runDispatcher();
    }
};

TEST_F(DevmgrModesTest, SniffRequestsAreCheckedAgainstPolicyAndSupervisionTimeout) {
    OI_HCI_CONNECTION* l = link(1, 0, 0x0041);
    const BD_ADDR a = addr(1);
    // Bit 0 of the link policy allows role switches and bit 2 (0x0004) allows sniff. 0x0001
    // therefore refuses the request, while 0x0005 below lets it through.
    l->acl.linkPolicy = 0x0001;
    EXPECT_EQ(OI_DEVMGR_EnterSniff(&a, 800, 400, 1, 1), OI_DEVMGR_POLICY_VIOLATION);
    l->acl.linkPolicy = 0x0005;
    l->acl.supervisionTimeout = 800;
    // The minimum of 1000 slots is already above the supervision timeout of 800, so no interval
    // could fit. In the next request only the maximum of 2000 is too large, and it is lowered to
    // 800 (0x0320) while the minimum stays 400 (0x0190).
    EXPECT_EQ(OI_DEVMGR_EnterSniff(&a, 2000, 1000, 1, 1), OI_DEVMGR_BAD_INTERVAL);
    EXPECT_EQ(count(OP_SNIFF), 0u);
    ASSERT_EQ(OI_DEVMGR_EnterSniff(&a, 2000, 400, 1, 1), OI_OK);
    EXPECT_EQ(params(OP_SNIFF),
              (Bytes{0x41, 0x00, 0x20, 0x03, 0x90, 0x01, 1, 0, 1, 0}));  // max capped at 800
    // The pending flag shares the mode field with the mode itself, so comparing mode with a plain
    // value fails until the event has cleared the flag.
    EXPECT_TRUE(l->acl.mode & OI_HCI_MODE_CHANGE_PENDING);
    modeChange(l, 2, 800);
    EXPECT_EQ(l->acl.mode, 2);
    EXPECT_EQ(l->acl.modeInterval, 800);
    const BD_ADDR stranger = addr(9);
    EXPECT_EQ(OI_DEVMGR_EnterSniff(&stranger, 800, 400, 1, 1), OI_DEVMGR_NO_CONNECTION);
}

TEST_F(DevmgrModesTest, SupervisionTimeoutIsWrittenOnlyAsMaster) {
    OI_HCI_CONNECTION* master = link(1, 0, 0x0041);
    OI_HCI_CONNECTION* slave = link(2, 1, 0x0042);
    const BD_ADDR a = addr(1), b = addr(2);
    // The API takes milliseconds but the link stores slots of 0.625 ms: 5000 / 0.625 = 8000. That
    // value is a floor, so the write of 3200 below goes out as 8000 (0x1F40).
    ASSERT_EQ(OI_DEVMGR_SetLinkSupervisionTimeout(&a, 5000), OI_OK);
    EXPECT_EQ(master->acl.minSupervisionTimeout, 8000);
    ASSERT_EQ(OI_DEVMGR_WriteLinkSupervisionTimeout(master, 3200), OI_OK);
    EXPECT_EQ(params(OP_WRITE_LSTO), (Bytes{0x41, 0x00, 0x40, 0x1F}));
    ASSERT_EQ(OI_DEVMGR_SetLinkSupervisionTimeout(&b, 1000), OI_OK);
    // For a slave the value is only recorded on the link. The command count stays at the one write
    // made for the master.
    ASSERT_EQ(OI_DEVMGR_WriteLinkSupervisionTimeout(slave, 4000), OI_OK);
    EXPECT_EQ(slave->acl.supervisionTimeout, 4000);
    EXPECT_EQ(count(OP_WRITE_LSTO), 1u);
    // Shutting down replaces the requested timeout with 800 slots, still subject to the floor. The
    // slave asked for 1000 ms, or 1600 slots, so it gets 1600; the master gets 800 (0x0320) once
    // its floor is set to 0.
    OI_DEVMGR_SetShuttingDown();
    ASSERT_EQ(OI_DEVMGR_WriteLinkSupervisionTimeout(slave, 4000), OI_OK);
    EXPECT_EQ(slave->acl.supervisionTimeout, 1600);  // the device asked for more than 800
    master->acl.minSupervisionTimeout = 0;
    ASSERT_EQ(OI_DEVMGR_WriteLinkSupervisionTimeout(master, 3200), OI_OK);
    EXPECT_EQ(params(OP_WRITE_LSTO), (Bytes{0x41, 0x00, 0x20, 0x03}));
}

TEST_F(DevmgrModesTest, IdlePolicySniffsOnlyAfterQuietTime) {
    OI_HCI_CONNECTION* l = link(1, 0, 0x0041);
    const BD_ADDR a = addr(1);
    OI_HCI_POWER_POLICY policy{3, 800, 2};
    ASSERT_EQ(OI_DEVMGR_SetPowerSavingPolicy(&a, &policy), OI_OK);
    for (int i = 0; i < 6; ++i) {
        // No data really flows here, so the flag is set by hand. It has to be set again on every
        // pass because the device manager uses it up; otherwise the quiet period below would never
        // lead to a sniff request.
        l->acl.activitySeen = 1;  // traffic every second
        advanceMs(1000);
    }
    EXPECT_EQ(count(OP_SNIFF), 0u);
    advanceMs(4100);
    ASSERT_EQ(count(OP_SNIFF), 1u);
    EXPECT_EQ(params(OP_SNIFF), (Bytes{0x41, 0x00, 0x20, 0x03, 0x20, 0x03, 1, 0, 1, 0}));
    modeChange(l, 2, 800);
    // A link already in sniff stays quiet for longer than the policy needs, yet no second request
    // follows.
    advanceMs(5000);
    EXPECT_EQ(count(OP_SNIFF), 1u);
}

TEST_F(DevmgrModesTest, AnIntervalFarBelowTheWantedOneIsRenegotiated) {
    OI_HCI_CONNECTION* l = link(1, 0, 0x0041);
    const BD_ADDR a = addr(1);
    // With an idle time of 0 the sniff request goes out as soon as the policy is set, without any
    // time passing.
    OI_HCI_POWER_POLICY policy{2, 800, 0};
    ASSERT_EQ(OI_DEVMGR_SetPowerSavingPolicy(&a, &policy), OI_OK);
    ASSERT_EQ(count(OP_SNIFF), 1u);
    // Half of the wanted 800 is 400. An interval of 300 is under it, so the link must first leave
    // sniff, and only the return to active mode triggers the new request. 600 is over 400 and is
    // accepted.
    modeChange(l, 2, 300);  // below half of 800
    ASSERT_EQ(count(OP_EXIT_SNIFF), 1u);
    modeChange(l, 0, 0);
    ASSERT_EQ(count(OP_SNIFF), 2u);
    EXPECT_EQ(params(OP_SNIFF), (Bytes{0x41, 0x00, 0x20, 0x03, 0x20, 0x03, 1, 0, 1, 0}));
    modeChange(l, 2, 600);  // not below half: kept
    EXPECT_EQ(count(OP_EXIT_SNIFF), 1u);
    // A peer that refuses sniff is not asked again.
    modeChange(l, 0, 0);
    // The return to active mode just above may itself have sent a request, so the count is taken
    // after it and compared relatively.
    size_t before = count(OP_SNIFF);
    modeChange(l, 0, 0, OI_HCIERR_UNSUPPORTED_REMOTE_FEATURE);
    EXPECT_EQ(count(OP_SNIFF), before);
}

// ---- Role policy ---------------------------------------------------------------------

TEST_F(DevmgrModesTest, PagingWhileSlaveSwitchesThatLinkFirst) {
    OI_HCI_CONNECTION* slave = link(1, 1, 0x0041);
    const BD_ADDR peer = addr(2);
    ASSERT_EQ(OI_DEVMGR_CreateConnection(onConnect, &peer), OI_OK);
    runDispatcher();
    ASSERT_EQ(count(OP_SWITCH_ROLE), 1u);
    // The address goes out low byte first, followed by the wanted role, where 0 is master.
    EXPECT_EQ(params(OP_SWITCH_ROLE), (Bytes{0x01, 0x33, 0x07, 0xDC, 0x1B, 0x00, 0x00}));
    EXPECT_EQ(slave->acl.state, OI_HCI_SETTING_ROLE);
    // The page is held back for as long as the switch is unanswered. Once the role change arrives,
    // it goes out within the 200 ms advanced below.
    advanceMs(500);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 0u);
    const BD_ADDR a = addr(1);
    OI_HCIEventHandler_RoleChange(OI_OK, &a, 0);
    EXPECT_EQ(slave->acl.state, OI_HCI_CONNECTED);
    EXPECT_EQ(count(OP_WRITE_LSTO), 1u);  // master now: the supervision time-out is written
    advanceMs(200);
    EXPECT_EQ(count(OP_CREATE_CONNECTION), 1u);
}

TEST_F(DevmgrModesTest, ASlaveThatRefusesTheSwitchGetsQosAtMostThreeMoreTimes) {
    OI_HCI_CONNECTION* slave = link(1, 1, 0x0041);
    link(3, 0, 0x0043);  // a second link, so the slave one is not alone
    const BD_ADDR a = addr(1);
    // Only the slave link needs a command; the other one is master already, hence the count of
    // one.
    OI_DEVMGR_MakeLinksMasterOnly(1);
    ASSERT_EQ(count(OP_SWITCH_ROLE), 1u);
    OI_HCIEventHandler_RoleChange(OI_HCIERR_COMMAND_DISALLOWED, &a, 1);
    ASSERT_EQ(count(OP_QOS_SETUP), 1u);
    // After handle, flags and service type come four 32-bit values: token rate 11200 (0x2BC0),
    // peak bandwidth 0, latency 20000 (0x4E20) and delay variation 0.
    EXPECT_EQ(params(OP_QOS_SETUP),
              (Bytes{0x41, 0x00, 0, 0, 0xC0, 0x2B, 0, 0, 0, 0, 0, 0, 0x20, 0x4E, 0, 0, 0, 0, 0, 0}));
    // Each answer grants a latency of 30000, worse than the 20000 asked for, so the setup is tried
    // again. Five such answers give three retries, making four commands with the first one; after
    // that the limit is logged.
    for (int i = 0; i < 5; ++i) OI_HCI_GetQosSetupHook()(OI_OK, slave, 0, 0, 11200, 0, 30000, 0);
    EXPECT_EQ(count(OP_QOS_SETUP), 4u);
    EXPECT_TRUE(logged("QOS setup retry limited exceeded"));
}

TEST_F(DevmgrModesTest, EncryptedSwitchWithoutPauseTurnsEncryptionOffAndOn) {
    OI_HCI_CONNECTION* slave = link(1, 1, 0x0041);
    const BD_ADDR a = addr(1);
    slave->acl.encryption = 1;
    ASSERT_EQ(startRoleSwitch(onSwitch, slave, 0), OI_OK);
    // The full opcode list shows that the switch is held back until encryption is reported off.
    ASSERT_EQ(transport.opcodes(), (std::vector<OI_UINT16>{OP_SET_ENCRYPTION}));
    EXPECT_EQ(params(OP_SET_ENCRYPTION), (Bytes{0x41, 0x00, 0x00}));
    OI_DEVMGR_EncryptionChanged(OI_OK, slave, FALSE);
    EXPECT_EQ(count(OP_SWITCH_ROLE), 1u);
    OI_HCIEventHandler_RoleChange(OI_OK, &a, 0);
    EXPECT_EQ(params(OP_SET_ENCRYPTION), (Bytes{0x41, 0x00, 0x01}));
    // The role has changed by now, but the caller is not answered until encryption is back on, so
    // it never hears of success on an unencrypted link.
    EXPECT_TRUE(switches.empty());
    OI_DEVMGR_EncryptionChanged(OI_OK, slave, TRUE);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].status, OI_OK);
    EXPECT_EQ(switches[0].role, 0);
    EXPECT_EQ(slave->acl.state, OI_HCI_CONNECTED);
}

TEST_F(DevmgrModesTest, ASwitchAskedForDuringAModeChangeIsAnswered) {
    OI_HCI_CONNECTION* slave = link(1, 1, 0x0041);
    const BD_ADDR a = addr(1);
    ASSERT_EQ(OI_DEVMGR_EnterSniff(&a, 800, 800, 1, 1), OI_OK);
    // The switch is accepted although a mode change is pending, and is remembered instead of sent.
    // It has to wait for active mode, which takes an extra exit from sniff when the pending change
    // succeeds.
    ASSERT_EQ(startRoleSwitch(onSwitch, slave, 0), OI_OK);
    EXPECT_EQ(count(OP_SWITCH_ROLE), 0u);
    modeChange(slave, 2, 800);  // the pending change ends in sniff: out again, then switch
    ASSERT_EQ(count(OP_EXIT_SNIFF), 1u);
    modeChange(slave, 0, 0);
    ASSERT_EQ(count(OP_SWITCH_ROLE), 1u);
    OI_HCIEventHandler_RoleChange(OI_OK, &a, 0);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].status, OI_OK);

    // A failed mode change answers the waiting switch with its failure.
    OI_HCI_CONNECTION* other = link(2, 1, 0x0042);
    const BD_ADDR b = addr(2);
    ASSERT_EQ(OI_DEVMGR_EnterSniff(&b, 800, 800, 1, 1), OI_OK);
    ASSERT_EQ(startRoleSwitch(onSwitch, other, 0), OI_OK);
    modeChange(other, 0, 0, OI_HCIERR_COMMAND_DISALLOWED);
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[1].status, OI_HCIERR_COMMAND_DISALLOWED);
}

TEST_F(DevmgrModesTest, EnforcementWritesThePolicyOnceAndWaitsForARunningSwitch) {
    OI_HCI_CONNECTION* l = link(1, 0, 0x0041);
    const BD_ADDR a = addr(1);
    l->acl.linkPolicy = 0x0005;
    // The link's 0x0005 already contains the requested 0x0004, so with FALSE the request succeeds
    // without a command. With TRUE, below, the policy becomes exactly 0x0004 and loses the role
    // switch bit.
    ASSERT_EQ(OI_DEVMGR_EnforceLinkPolicy(onEnforce, &a, FALSE, 0x0004, 0), OI_OK);
    runDispatcher();
    EXPECT_EQ(enforced, (std::vector<OI_STATUS>{OI_OK}));
    EXPECT_EQ(count(OP_WRITE_LINK_POLICY), 0u);  // same policy: nothing to write

    ASSERT_EQ(OI_DEVMGR_EnforceLinkPolicy(onEnforce, &a, TRUE, 0x0004, 0), OI_OK);
    runDispatcher();
    EXPECT_EQ(params(OP_WRITE_LINK_POLICY), (Bytes{0x41, 0x00, 0x04, 0x00}));
    EXPECT_EQ(l->acl.state, OI_HCI_ENFORCING_POLICY);
    // The link stays in the enforcing state until this command completes; only then does the
    // second callback arrive.
    cc(OP_WRITE_LINK_POLICY, 0, {0x41, 0x00});
    EXPECT_EQ(enforced, (std::vector<OI_STATUS>{OI_OK, OI_OK}));
    EXPECT_EQ(l->acl.state, OI_HCI_CONNECTED);

    // A link busy with a role switch: the enforcement gives up after max(2 s, 32000 slots = 20 s).
    OI_HCI_CONNECTION* slave = link(2, 1, 0x0042);
    const BD_ADDR b = addr(2);
    ASSERT_EQ(startRoleSwitch(onSwitch, slave, 0), OI_OK);
    ASSERT_EQ(OI_DEVMGR_EnforceLinkPolicy(onEnforce, &b, TRUE, 0x0004, 0), OI_OK);
    advanceMs(19500);
    EXPECT_EQ(enforced.size(), 2u);
    advanceMs(700);
    EXPECT_EQ(enforced.back(), OI_BUSY_FAIL);
    // Giving up ends the enforcement alone. The role switch is still under way and its own
    // callback has not run.
    EXPECT_EQ(slave->acl.state, OI_HCI_SETTING_ROLE);
    EXPECT_TRUE(switches.empty());
}

TEST_F(DevmgrModesTest, MasterPreferredStartsSwitchesOnce) {
    link(1, 1, 0x0041);
    link(2, 0, 0x0042);
    OI_DEVMGR_SetMasterPreferred(TRUE);
    // The repeated call must not send a second command for a link whose switch is still
    // unanswered.
    OI_DEVMGR_SetMasterPreferred(TRUE);
    EXPECT_EQ(count(OP_SWITCH_ROLE), 1u);
}

TEST_F(DevmgrModesTest, AfterTheLastOtherLinkLeavesTheSingleLinkMayBeSwitchedAgain) {
    OI_HCI_CONNECTION* keep = link(1, 0, 0x0041);
    OI_HCI_CONNECTION* other = link(2, 0, 0x0042);
    const BD_ADDR a = addr(1);
    ASSERT_EQ(OI_DEVMGR_AcceptRoleSwitchSingleConnection(&a, 1), OI_OK);
    // While two links exist, bit 0 is taken out of the policy, so the peer cannot switch roles.
    // When the other link is gone, the earlier consent for a single connection applies and the bit
    // comes back: 0x0004 becomes 0x0005.
    OI_DEVMGR_MakeLinksMasterOnly(0);
    EXPECT_EQ(keep->acl.linkPolicy & 1, 0);
    clearSent();
    ASSERT_EQ(OI_LP_DisconnectReq(other, 0x13), OI_OK);
    OI_DEVMGR_DisconnectLink(other, 0x13);
    disconnectionComplete(other, 0x16);
    EXPECT_EQ(keep->acl.linkPolicy & 1, 1);
    EXPECT_EQ(params(OP_WRITE_LINK_POLICY), (Bytes{0x41, 0x00, 0x05, 0x00}));
}

TEST_F(DevmgrModesTest, ALinkGoingDownAnswersItsRoleSwitchAndEnforcement) {
    OI_HCI_CONNECTION* slave = link(1, 1, 0x0041);
    ASSERT_EQ(startRoleSwitch(onSwitch, slave, 0), OI_OK);
    // The waiting caller gets the general no-connection status, not the controller's disconnect
    // reason 0x08.
    disconnectionComplete(slave, 0x08);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].status, OI_DEVMGR_NO_CONNECTION);
}

TEST_F(DevmgrModesTest, IdleLinksGoToSniffAtOnceWhenAsked) {
    OI_HCI_CONNECTION* waiting = link(1, 0, 0x0041);
    link(2, 0, 0x0042);
    const BD_ADDR a = addr(1);
    ASSERT_EQ(OI_DEVMGR_SetAutoSniff(&a, 30, 800, 400, 1, 1), OI_OK);
    EXPECT_EQ(OI_DEVMGR_SetAutoSniff(&a, 30, 800, 400, 1, 1), OI_STATUS_ALREADY_REGISTERED);
    // The stored policy is replaced by hand so that its 640 (0x0280) differs from the registered
    // 800 and 400. The bytes below show that the immediate request uses the stored policy for both
    // limits.
    waiting->acl.powerPolicy = OI_HCI_POWER_POLICY{3, 640, 30};
    // FALSE means a link still had to be sent to sniff; TRUE comes once none is left waiting. The
    // second link has no power policy here and is not asked.
    EXPECT_FALSE(OI_DEVMGR_SniffIdleLinksNow());
    ASSERT_EQ(count(OP_SNIFF), 1u);
    EXPECT_EQ(params(OP_SNIFF), (Bytes{0x41, 0x00, 0x80, 0x02, 0x80, 0x02, 1, 0, 1, 0}));
    modeChange(waiting, 2, 640);
    EXPECT_TRUE(OI_DEVMGR_SniffIdleLinksNow());
    advanceMs(31000);  // the timer went with the request
    EXPECT_EQ(count(OP_SNIFF), 1u);
}

}  // namespace
