// The SCO side on the HCI layer's test transport: parameter fall-back and its retry rule,
// plain SCO packet types, the sniff exit before a set-up, rejections the stack makes by itself
// and the erroneous-data filter.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "stack/classic/sco.h"
#include "stack/classic/tests/devmgr_fixture.h"

namespace {

using namespace devmgrtest;

enum : OI_UINT16 {
    OP_SETUP_SYNC = 0x0428,
    OP_REJECT_SYNC = 0x042A,
    OP_EXIT_SNIFF = 0x0804,
};

// Filled by the callback tables below, whose lambdas capture nothing and therefore need a global.
// SetUp replaces it for each test.
struct Seen {
    std::vector<OI_STATUS> completes;
    int indications = 0;
    std::vector<OI_UINT8> received;
} seen;

// The slots are connect completion, disconnected and connectIndication. The middle one does
// nothing but has to be present, since registration refuses a table without it.
const OI_DEVMGR_SCO_CALLBACKS kTable = {
    [](OI_STATUS s, OI_HCI_CONNECTION*, const BD_ADDR*) { seen.completes.push_back(s); },
    [](OI_STATUS, OI_HCI_CONNECTION*, OI_STATUS) {},
    [](const BD_ADDR*, OI_UINT32) { ++seen.indications; },
};
// Only the data callback is set. It keeps the packet status alone, which is enough to tell which
// packets passed the filter.
const OI_DEVMGR_SCO_APP_CALLBACKS kApp = {
    nullptr, [](OI_HCI_CONNECTION*, OI_UINT8 st, const OI_BYTE*, OI_UINT16, void*) { seen.received.push_back(st); },
    nullptr, nullptr, nullptr,
};

OI_DEVMGR_NEIGHBOURS neighbours{};

class ScoTest : public DevmgrFixture {
  protected:
    // The SCO entries are in the neighbour table before the device manager receives it, and
    // ScoInit comes last. No callbacks are registered here, because one test checks the behaviour
    // without them.
    void SetUp() override {
        DevmgrFixture::SetUp();
        seen = Seen{};
        neighbours = OI_DEVMGR_NEIGHBOURS{};
        OI_DEVMGR_ScoFillNeighbours(&neighbours);
        OI_DEVMGR_SetNeighbours(&neighbours);
        OI_DEVMGR_ScoInit();
    }
    // Sets the link's packet capabilities by hand, so a test decides which packet types the set-up
    // may choose from.
    OI_HCI_CONNECTION* voiceReadyLink(OI_UINT8 last, OI_UINT16 handle, bool ev3, bool hv23) {
        OI_HCI_CONNECTION* link = incomingLink(addr(last), handle);
        link->acl.supportsEv3 = ev3;
        link->acl.supportsHv2Hv3 = hv23;
        return link;
    }
    // Clears the sent commands first, so that every count afterwards belongs to this set-up. The
    // dispatcher run gives the set-up the chance to send its command.
    void create(OI_UINT8 last) {
        BD_ADDR a = addr(last);
        clearSent();
        ASSERT_EQ(OI_DEVMGR_ScoCreateConnection(&a), OI_OK);
        runDispatcher();
    }
    // In the set-up command 15 bytes precede the packet types: handle 2, two bandwidths of 4 each,
    // latency 2, voice setting 2 and retransmission effort 1. The low byte comes first, so 0xBE,
    // 0x02 reads as 0x02BE.
    static OI_UINT16 packetTypes(const Bytes& p) { return (OI_UINT16)(p[15] | p[16] << 8); }
};

TEST_F(ScoTest, NothingWithoutARegisteredTable) {
    voiceReadyLink(1, 0x41, true, true);
    BD_ADDR a = addr(1);
    // The link is up and capable of voice, so the missing table is the only reason for the
    // refusal.
    EXPECT_EQ(OI_DEVMGR_ScoCreateConnection(&a), OI_DEVMGR_SCO_NOT_REGISTERED);
    OI_DEVMGR_SCO_CALLBACKS noDisconnect = kTable;
    noDisconnect.disconnected = nullptr;
    EXPECT_EQ(OI_DEVMGR_RegisterScoCallbacks(&noDisconnect, nullptr), OI_STATUS_INVALID_PARAMETERS);
    // This registration names one device. A second one for the same device is refused, and a
    // device without a link cannot have one at all.
    EXPECT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, &a), OI_OK);
    EXPECT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, &a), OI_DEVMGR_SCO_ALREADY_REGISTERED);
    BD_ADDR unknown = addr(9);
    EXPECT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, &unknown), OI_DEVMGR_NO_CONNECTION);
    EXPECT_EQ(OI_DEVMGR_ScoCreateConnection(&a), OI_OK);
}

struct RetryCase {
    OI_STATUS failure;
    bool retried;
};
// GoogleTest finds this by its name and prints the case in words instead of raw bytes when a test
// fails.
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << "failure " << c.failure << (c.retried ? " retried" : " final");
}

class ScoRetryTest : public ScoTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(ScoRetryTest, AFailedEscoAttemptRetriesUnlessTheFailureRulesItOut) {
    ASSERT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, nullptr), OI_OK);
    voiceReadyLink(2, 0x42, true, true);
    create(2);
    ASSERT_EQ(count(OP_SETUP_SYNC), 1u);
    EXPECT_EQ(packetTypes(params(OP_SETUP_SYNC)), 0x02BE);  // the built-in set
    cs(OP_SETUP_SYNC);
    BD_ADDR a = addr(2);
    OI_HCI_CONNECTION* pending = OI_HCI_PendingScoFromAddr(&a);
    ASSERT_TRUE(pending);
    // Delivers the failure to the pending record, as the controller's completion event would; 2 is
    // the eSCO link type.
    OI_HCIEventHandler_ScoConnectionComplete(pending, &a, 2, GetParam().failure);
    if (GetParam().retried) {
        // The one-element built-in list is used up: plain SCO without EDR packets.
        ASSERT_EQ(count(OP_SETUP_SYNC), 2u);
        // This differs from the 0x03C7 of a link without HV2 and HV3 only in the lowest bit, HV1.
        EXPECT_EQ(packetTypes(params(OP_SETUP_SYNC)), 0x03C6);
        // The user hears nothing of the failed first attempt while the second is under way.
        EXPECT_TRUE(seen.completes.empty());
    } else {
        EXPECT_EQ(count(OP_SETUP_SYNC), 1u);
        EXPECT_EQ(seen.completes, std::vector<OI_STATUS>{GetParam().failure});
        // A final failure also ends the set-up, so the device no longer counts as busy.
        EXPECT_FALSE(OI_DEVMGR_ScoSetupInProgress(&a));
    }
}

// The first two are plain HCI errors, 713 and 731, for which other packet types may help. The four
// named ones end the set-up at the first failure.
INSTANTIATE_TEST_SUITE_P(Failures, ScoRetryTest,
                         testing::Values(RetryCase{700 + 0x0D, true}, RetryCase{700 + 0x1F, true},
                                         RetryCase{OI_HCIERR_UNKNOWN_CONNECTION_IDENTIFIER, false},
                                         RetryCase{OI_HCIERR_CONNECTION_TIMEOUT, false},
                                         RetryCase{OI_HCIERR_MAX_NUM_OF_CONNECTIONS, false},
                                         RetryCase{OI_HCIERR_MAX_NUM_OF_SCO_CONNECTIONS, false}));

TEST_F(ScoTest, WithoutEv3PlainScoAtOnceAndHv1OnlyWhenNoOtherLinkExists) {
    ASSERT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, nullptr), OI_OK);
    voiceReadyLink(3, 0x43, false, false);
    create(3);
    ASSERT_EQ(count(OP_SETUP_SYNC), 1u);
    EXPECT_EQ(packetTypes(params(OP_SETUP_SYNC)), 0x03C7);
    BD_ADDR a = addr(3);
    // The same 713 that leads to a retry after an eSCO attempt is final here, as plain SCO is the
    // last thing to try.
    OI_HCIEventHandler_ScoConnectionComplete(OI_HCI_PendingScoFromAddr(&a), &a, 0, 700 + 0x0D);
    EXPECT_EQ(seen.completes, std::vector<OI_STATUS>{700 + 0x0D});
    // A second ACL link: HV1 would be needed, so the set-up fails without a command.
    voiceReadyLink(4, 0x44, false, false);
    create(3);
    EXPECT_EQ(count(OP_SETUP_SYNC), 0u);
    // create still got OI_OK, so this failure reaches the user through the completion callback and
    // not through the return value.
    ASSERT_EQ(seen.completes.size(), 2u);
    EXPECT_EQ(seen.completes[1], OI_STATUS_NO_RESOURCES);
}

TEST_F(ScoTest, ALinkInSniffLeavesItBeforeTheSetUpAndGoesOnAtTheModeChange) {
    ASSERT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, nullptr), OI_OK);
    OI_HCI_CONNECTION* link = voiceReadyLink(5, 0x45, true, true);
    // Mode 2 is sniff. 800 slots of 0.625 ms make 500 ms, so the check after 300 ms falls inside
    // one sniff interval.
    link->acl.mode = 2;
    link->acl.modeInterval = 800;  // slots: a wait of 8 ticks
    create(5);
    EXPECT_EQ(count(OP_EXIT_SNIFF), 1u);
    EXPECT_EQ(count(OP_SETUP_SYNC), 0u);
    advanceMs(300);
    EXPECT_EQ(count(OP_SETUP_SYNC), 0u);
    link->acl.mode = 0;  // the Mode Change to active
    // The call carries only the link, so the new mode has to be stored in it beforehand.
    OI_DEVMGR_ScoModeChanged(link);
    runDispatcher();
    EXPECT_EQ(count(OP_SETUP_SYNC), 1u);
}

TEST_F(ScoTest, RequestsTheStackRejectsByItselfAreCountedUntilTheirCompletion) {
    voiceReadyLink(6, 0x46, true, true);
    BD_ADDR a = addr(6), stranger = addr(7);
    clearSent();
    // No table with connectIndication: rejected on the air with limited resources.
    OI_HCIEventHandler_ScoConnectionRequest(&a, 0x200404, 2);
    ASSERT_EQ(count(OP_REJECT_SYNC), 1u);
    // The reject reason is the last byte of the command, after the address.
    EXPECT_EQ(params(OP_REJECT_SYNC).back(), 0x0D);
    // The question is asked about another device and still answered with yes: a rejection that
    // awaits its completion blocks set-ups for all devices.
    EXPECT_TRUE(OI_DEVMGR_ScoSetupInProgress(&stranger));
    // Its failed completion has no record and makes no callback.
    ASSERT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, nullptr), OI_OK);
    // The rejected request never got a connection record, so the completion comes with a null
    // record and only the address.
    OI_HCIEventHandler_ScoConnectionComplete(nullptr, &a, 2, 700 + 0x0D);
    EXPECT_FALSE(OI_DEVMGR_ScoSetupInProgress(&stranger));
    EXPECT_TRUE(seen.completes.empty());
    // Now offered to the user; a request from a device without an ACL link is refused.
    OI_HCIEventHandler_ScoConnectionRequest(&a, 0x200404, 2);
    EXPECT_EQ(seen.indications, 1);
    OI_HCIEventHandler_ScoConnectionRequest(&stranger, 0x200404, 0);
    EXPECT_EQ(seen.indications, 1);
    EXPECT_EQ(count(0x040A), 1u);  // a SCO request is refused with Reject Connection Request
    // The stranger's request was refused and never offered, so there is nothing to accept.
    EXPECT_EQ(OI_DEVMGR_ScoConnectAccept(&stranger, TRUE), OI_DEVMGR_NO_SUCH_CONNECTION);
    // Busy for another device while the offer is open; the same device may create.
    EXPECT_EQ(OI_DEVMGR_ScoCreateConnection(&stranger), OI_DEVMGR_BUSY);
}

TEST_F(ScoTest, ErroneousPacketsAreDroppedUntilTheFilterIsSwitchedOff) {
    ASSERT_EQ(OI_DEVMGR_RegisterScoApp(&kApp, nullptr, nullptr), OI_OK);
    OI_HCI_CONNECTION* link = voiceReadyLink(8, 0x48, true, true);
    BD_ADDR a = addr(8);
    // Allocates the voice record directly and ties it to its ACL link, in place of a full set-up.
    OI_HCI_CONNECTION* voice = OI_HCI_AllocScoConnection(&a);
    ASSERT_TRUE(voice);
    voice->sco.aclLink = link;
    const OI_BYTE data[4] = {1, 2, 3, 4};
    // The last argument is the packet status: 0 passes, 1 marks erroneous data and is dropped
    // while the filter is on.
    OI_DEVMGR_ScoDataReceived(voice, data, 4, 0);
    OI_DEVMGR_ScoDataReceived(voice, data, 4, 1);
    EXPECT_EQ(seen.received, std::vector<OI_UINT8>{0});
    OI_DEVMGR_SetScoErroneousDataFilter(voice, FALSE);
    OI_DEVMGR_ScoDataReceived(voice, data, 4, 1);
    EXPECT_EQ(seen.received, (std::vector<OI_UINT8>{0, 1}));
    // An ACL link is no voice link, so the call is turned down with a log entry.
    OI_DEVMGR_SetScoErroneousDataFilter(link, TRUE);
    EXPECT_TRUE(logged("Invalid voice handle"));
}

TEST_F(ScoTest, AnIncomingRequestDuringOurOwnSetUpLosesWhenWeAreMasterAndWinsWhenSlave) {
    ASSERT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, nullptr), OI_OK);
    for (OI_UINT8 role : {0, 1}) {
        SCOPED_TRACE(role ? "slave" : "master");
        // Each role gets its own address and handle, 0x10 with 0x50 and 0x11 with 0x51, because
        // the first round's link still exists in the second.
        const OI_UINT8 last = (OI_UINT8)(0x10 + role);
        OI_HCI_CONNECTION* link = incomingLink(addr(last), (OI_UINT16)(0x50 + role), role);
        link->acl.supportsEv3 = 1;
        create(last);
        ASSERT_EQ(count(OP_SETUP_SYNC), 1u);
        BD_ADDR a = addr(last);
        // Taken after create, so it includes the reference our own set-up holds; the slave round
        // expects it to be given back.
        OI_UINT8 refs = link->acl.refs;
        OI_HCIEventHandler_ScoConnectionRequest(&a, 0x200404, 2);
        if (role == 0) {
            EXPECT_EQ(count(OP_REJECT_SYNC), 1u);
            EXPECT_EQ(seen.indications, 0);
            // Our set-up goes on: its completion is reported.
            OI_HCIEventHandler_ScoConnectionComplete(nullptr, &a, 2, 700 + 0x0D);  // the rejection's
            OI_HCIEventHandler_ScoConnectionComplete(OI_HCI_PendingScoFromAddr(&a), &a, 2,
                                                     OI_HCIERR_CONNECTION_TIMEOUT);
            // Only our own failure is listed: the rejection's completion just above made no
            // callback.
            EXPECT_EQ(seen.completes, std::vector<OI_STATUS>{OI_HCIERR_CONNECTION_TIMEOUT});
        } else {
            EXPECT_EQ(count(OP_REJECT_SYNC), 0u);
            // The counter is not reset between the rounds. The master round left it at 0, so this
            // one comes from the slave round.
            EXPECT_EQ(seen.indications, 1);
            EXPECT_EQ(OI_HCI_PendingScoFromAddr(&a), nullptr);  // our pending record is gone
            EXPECT_EQ(link->acl.refs, refs - 1);
            EXPECT_EQ(OI_DEVMGR_ScoConnectAccept(&a, TRUE), OI_OK);
            // Accepting sends one 0x0429 command in answer to the peer's request, in place of our
            // own set-up.
            EXPECT_EQ(count(0x0429), 1u);
        }
    }
}

TEST_F(ScoTest, ADeferredSetUpCanBeCancelled) {
    ASSERT_EQ(OI_DEVMGR_RegisterScoCallbacks(&kTable, nullptr), OI_OK);
    OI_HCI_CONNECTION* link = voiceReadyLink(0x20, 0x60, true, true);
    link->acl.mode = 2;
    link->acl.modeInterval = 400;
    // Nothing is waiting yet, so there is nothing to cancel.
    EXPECT_EQ(OI_DEVMGR_ScoCancelDeferredConnect(), OI_DEVMGR_NO_CONNECTION);
    create(0x20);
    // The link is in sniff, so create only put the set-up off. The first cancel removes it and the
    // next finds nothing.
    EXPECT_EQ(OI_DEVMGR_ScoCancelDeferredConnect(), OI_OK);
    EXPECT_EQ(OI_DEVMGR_ScoCancelDeferredConnect(), OI_DEVMGR_NO_CONNECTION);
    // 400 slots are 250 ms, so two seconds are well past any wait for the mode change. A cancelled
    // set-up neither sends its command nor calls back.
    advanceMs(2000);
    EXPECT_EQ(count(OP_SETUP_SYNC), 0u);
    EXPECT_TRUE(seen.completes.empty());
}

}  // namespace
