/*
 * Allocates HCI connection records of the four kinds and checks how they are limited, found,
 * counted, walked, released and dumped. The tests set record fields directly in place of
 * controller events, then read the effect back through lookups, counts and iterators. Lists,
 * broadcast records, link policy and receive handlers are state shared by these calls, so tests
 * that change the policy or the handlers put them back at their end. Refused calls are judged by
 * captured log text and by an assertion count that grows through a test.
 */
#include "stack/hci/hci_connection.h"

#include <cstring>

#include "stack/hci/hci_config.h"
#include "stack/runtime/osport.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::HciFixture;

// The argument becomes the last byte, so equal arguments give equal addresses and different ones
// differ in that byte alone.
BD_ADDR addr(OI_UINT8 last) {
    return BD_ADDR{{0x00, 0x11, 0x22, 0x33, 0x44, last}};
}

// Wraps the raw bytes so that they can be returned by value. Callers pass b, a pointer into their
// own object, which must outlive the call.
struct LeAddr {
    OI_UINT8 b[OI_LE_ADDR_SIZE];
};

// The type goes into byte 0 and is part of the key: leAddr(1, 7) and leAddr(0, 7) share six
// address bytes but name different peers.
LeAddr leAddr(OI_UINT8 type, OI_UINT8 last) {
    return LeAddr{{type, 0xC0, 0x11, 0x22, 0x33, 0x44, last}};
}

class HciConnections : public HciFixture {};

TEST_F(HciConnections, NewRecordsStartAsTheirKindsRequire) {
    BD_ADDR a = addr(1);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CREATING_CONN);
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->kind, OI_HCI_CONN_ACL);
    EXPECT_EQ(acl->lmHandle, OI_HCI_INVALID_HANDLE);
    EXPECT_EQ(acl->acl.state, OI_HCI_CREATING_CONN);
    // 0x0005 is the policy bit 0x0004 with the role switch bit 0x0001 added.
    EXPECT_EQ(acl->acl.linkPolicy, 0x0005);
    EXPECT_EQ(acl->acl.role, OI_HCI_ROLE_UNKNOWN);
    EXPECT_EQ(acl->acl.supervisionTimeout, 32000);
    EXPECT_EQ(acl->acl.scoExitSniff, 1);
    EXPECT_EQ(memcmp(&acl->acl.bdAddr, &a, sizeof a), 0);
    // The broadcast records took the first two stack handles.
    EXPECT_EQ(acl->stackHandle, OI_HCI_PiconetBroadcastConnection()->stackHandle + 1);

    // The SCO record finds its ACL link by peer address, so the ACL record has to exist first for
    // aclLink to be set.
    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&a);
    ASSERT_NE(sco, nullptr);
    EXPECT_EQ(sco->sco.aclLink, acl);
    EXPECT_EQ(sco->sco.airMode, 0xFF);
    EXPECT_EQ(sco->sco.erroneousDataFilter, 1);
    EXPECT_EQ(sco->lmHandle, OI_HCI_INVALID_HANDLE);
    EXPECT_GT(sco->stackHandle, acl->stackHandle);

    LeAddr l = leAddr(1, 9);
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(l.b);
    ASSERT_NE(le, nullptr);
    // An LE record starts with handle 0, not OI_HCI_INVALID_HANDLE as ACL and SCO records do, so
    // comparing with the invalid handle does not reveal an unconnected LE link.
    EXPECT_EQ(le->lmHandle, 0);
    EXPECT_EQ(memcmp(le->le.leAddress, l.b, OI_LE_ADDR_SIZE), 0);

    OI_HCI_CONNECTION* other = OI_HCI_AllocOtherConnection(le);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->other.leLink, le);

    // The link-policy seed follows the device manager's word (bits 1 and 2) plus role switch.
    OI_HCI_SetDevmgrLinkPolicy(0x000F);
    BD_ADDR b = addr(2);
    // Of 0x000F only bits 1 and 2 are kept, which gives 0x0006; role switch adds 0x0001, hence
    // 0x0007. Bit 3 is dropped.
    EXPECT_EQ(OI_HCI_AllocAclConnection(&b, OI_HCI_ACCEPTING_CONNECT)->acl.linkPolicy, 0x0007);
    // Goes back to the word that yields 0x0005, the seed expected at the top of this test.
    OI_HCI_SetDevmgrLinkPolicy(0x0004);
}

// The first letter of name also selects the allocator and the state field to change, so a row for
// a new list needs a letter of its own and a matching case.
struct LimitCase {
    const char* name;
    int limit;
    const char* message;
};

TEST_F(HciConnections, EachListRefusesPastItsLimitCountingDisconnectedMembers) {
    const LimitCase cases[] = {
        {"ACL", 7, "Max ACL connections reached - refusing to allocate acl connection record"},
        {"SCO", 3, "Max SCO connections reached - refusing to allocate sco connection record"},
        {"LE", 16, "Max LE connections reached - refusing to allocate LE connection record"},
        {"OTHER", 10, "Max OTHER connections reached - refusing to allocate OTHER connection record"},
    };
    // Records from earlier rows stay allocated, so a later row also shows that the limits are
    // counted per list: the SCO row runs with seven ACL records still present.
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OI_HCI_CONNECTION*> made;
        // The index becomes the last address byte, which gives the records of one row distinct
        // peers.
        auto alloc = [&](int i) -> OI_HCI_CONNECTION* {
            BD_ADDR a = addr((OI_UINT8)i);
            LeAddr l = leAddr(0, (OI_UINT8)i);
            switch (c.name[0]) {
                case 'A':
                    return OI_HCI_AllocAclConnection(&a, OI_HCI_CREATING_CONN);
                case 'S':
                    return OI_HCI_AllocScoConnection(&a);
                case 'L':
                    return OI_HCI_AllocLeConnection(l.b);
                default:
                    return OI_HCI_AllocOtherConnection(nullptr);
            }
        };
        for (int i = 0; i < c.limit; ++i) {
            made.push_back(alloc(i));
            ASSERT_NE(made.back(), nullptr) << i;
        }
        // A gone link still holds its place until it is released.
        if (c.name[0] == 'A') made[0]->acl.state = OI_HCI_DISCONNECTED;
        if (c.name[0] == 'L') made[0]->le.linkState = OI_HCI_DISCONNECTED;
        // Clearing here ensures that the message found below comes from the refused call.
        logs.clear();
        // Address 100 is new to the list, so the refusal can come from the count and not from a
        // duplicate peer.
        EXPECT_EQ(alloc(100), nullptr);
        EXPECT_TRUE(logged(c.message));
        // Release opens one place and the next allocation takes it; for ACL the list goes from 7
        // to 6 and back to 7.
        OI_HCI_ReleaseConnection(made[0]);
        EXPECT_NE(alloc(101), nullptr);
    }
}

TEST_F(HciConnections, HandleLookupOrder) {
    BD_ADDR a = addr(1);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&a);
    LeAddr l = leAddr(0, 1);
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(l.b);
    OI_HCI_CONNECTION* other = OI_HCI_AllocOtherConnection(nullptr);
    acl->lmHandle = 0x0010;
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0010), acl);
    // The record keeps its lmHandle but stops matching, so a handle number used again does not
    // lead to the gone link.
    acl->acl.state = OI_HCI_DISCONNECTED;
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0010), nullptr);
    // Handles are given out from the lowest precedence up and are not cleared, so each newcomer
    // competes with those before it: LE wins over OTHER, then SCO over both. Reordering this list
    // breaks the test.
    for (OI_HCI_CONNECTION* c : {other, le, sco}) {
        c->lmHandle = 0x0010;
        EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0010), c);
    }
    OI_HCI_ActiveBroadcastConnection()->lmHandle = 0x0702;
    OI_HCI_PiconetBroadcastConnection()->lmHandle = 0x0703;
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0702), OI_HCI_ActiveBroadcastConnection());
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0703), OI_HCI_PiconetBroadcastConnection());
    // Gives one number to an OTHER link and a broadcast record at once; the link wins, so the
    // broadcast records are consulted after it.
    other->lmHandle = 0x0702;
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0702), other);
    EXPECT_EQ(OI_HCI_ConnectionFromHandle(0x0999), nullptr);
}

TEST_F(HciConnections, AddressLookups) {
    BD_ADDR a = addr(1), b = addr(2);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    EXPECT_EQ(OI_HCI_AclConnectionFromAddr(&a), acl);
    EXPECT_EQ(OI_HCI_AclConnectionFromAddr(&b), nullptr);
    EXPECT_EQ(OI_HCI_AclConnectionFromAddr(nullptr), nullptr);

    OI_HCI_CONNECTION* sco = OI_HCI_AllocScoConnection(&a);
    // Pending means that the SCO record still has no handle. Any SCO lookup that must also find
    // established links has to use the second function.
    EXPECT_EQ(OI_HCI_PendingScoFromAddr(&a), sco);
    EXPECT_EQ(OI_HCI_ScoConnectionFromAddr(&a), sco);
    sco->lmHandle = 5;
    EXPECT_EQ(OI_HCI_PendingScoFromAddr(&a), nullptr);
    // The SCO record itself is untouched, yet it can no longer be found by address once its ACL
    // link is disconnected.
    acl->acl.state = OI_HCI_DISCONNECTED;
    EXPECT_EQ(OI_HCI_ScoConnectionFromAddr(&a), nullptr);
    EXPECT_EQ(OI_HCI_AclConnectionFromAddr(&a), nullptr);

    // An LE peer is found by its identity address once known, and by its connection address.
    LeAddr conn = leAddr(1, 7), identity = leAddr(0, 8);
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(conn.b);
    // Writing the identity address is not enough: the lookup ignores it until identityResolved is
    // set.
    memcpy(le->le.identityAddress, identity.b, OI_LE_ADDR_SIZE);
    EXPECT_EQ(OI_HCI_LeConnectionFromAddr(identity.b), nullptr);
    le->le.identityResolved = 1;
    EXPECT_EQ(OI_HCI_LeConnectionFromAddr(identity.b), le);
    EXPECT_EQ(OI_HCI_LeConnectionFromAddr(conn.b), le);
    // Once resolved, the identity address is preferred over the connection address as the peer's
    // address.
    EXPECT_EQ(memcmp(OI_HCI_LeConnectionAddr(le), identity.b, OI_LE_ADDR_SIZE), 0);
    LeAddr otherType = leAddr(0, 7);  // same 6 bytes, other address type
    EXPECT_EQ(OI_HCI_LeConnectionFromAddr(otherType.b), nullptr);
    le->le.linkState = OI_HCI_DISCONNECTED;
    EXPECT_EQ(OI_HCI_LeConnectionFromAddr(conn.b), nullptr);
    EXPECT_EQ(OI_HCI_LeConnectionAddr(le), nullptr);
}

TEST_F(HciConnections, CountsAndKinds) {
    BD_ADDR a = addr(1), b = addr(2);
    OI_HCI_CONNECTION* x = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    OI_HCI_CONNECTION* y = OI_HCI_AllocAclConnection(&b, OI_HCI_CONNECTED);
    LeAddr l1 = leAddr(0, 1), l2 = leAddr(0, 2);
    OI_HCI_CONNECTION* le1 = OI_HCI_AllocLeConnection(l1.b);
    OI_HCI_CONNECTION* le2 = OI_HCI_AllocLeConnection(l2.b);
    OI_HCI_CONNECTION* other = OI_HCI_AllocOtherConnection(le1);
    y->acl.state = OI_HCI_DISCONNECTED;
    // Outstanding work on x makes it busy; y is disconnected and drops out of both ACL counts.
    x->acl.pendingWork = 1;
    // The pending total skips disconnected links, so the result is 3 and not 3 + 4 = 7.
    le1->le.txPending = 3;
    le2->le.txPending = 4;
    le2->le.linkState = OI_HCI_DISCONNECTED;
    EXPECT_EQ(OI_HCI_NumAclConnections(), 1);
    EXPECT_EQ(OI_HCI_NumBusyAclConnections(), 1);
    EXPECT_EQ(OI_HCI_NumLeConnections(), 1);
    EXPECT_EQ(OI_HCI_LeTxPendingCount(), 3u);
    EXPECT_EQ(OI_HCI_NumOtherConnections(), 1);
    other->other.state = OI_HCI_DISCONNECTED;
    EXPECT_EQ(OI_HCI_NumOtherConnections(), 0);
    EXPECT_EQ(OI_HCI_ConnectionKind(x), 1);
    EXPECT_EQ(OI_HCI_ConnectionKind(le1), 3);
    // Zero is a real kind here, the one reported for an OTHER link.
    EXPECT_EQ(OI_HCI_ConnectionKind(other), 0);
    EXPECT_TRUE(OI_HCI_IsOtherConnection(other));
    EXPECT_FALSE(OI_HCI_IsAclConnection(nullptr));
    EXPECT_FALSE(OI_HCI_IsLeConnection(x));
}

TEST_F(HciConnections, IteratorsWalkTheirListAndRestartOnAForeignCursor) {
    BD_ADDR a = addr(1), b = addr(2);
    OI_HCI_CONNECTION* x = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    OI_HCI_CONNECTION* y = OI_HCI_AllocAclConnection(&b, OI_HCI_CONNECTED);
    std::vector<OI_HCI_CONNECTION*> seen;
    // A null cursor starts at the head. The call moves the cursor itself and returns false past
    // the end; records come in allocation order.
    OI_HCI_CONNECTION* cursor = nullptr;
    while (OI_HCI_NextAclConnection(&cursor)) seen.push_back(cursor);
    EXPECT_EQ(seen, (std::vector<OI_HCI_CONNECTION*>{x, y}));
    LeAddr l = leAddr(0, 1);
    // An LE record is no member of the ACL list. The iterator raises one assertion and starts
    // again from x, so a wrong cursor can make a loop visit records twice.
    cursor = OI_HCI_AllocLeConnection(l.b);
    EXPECT_TRUE(OI_HCI_NextAclConnection(&cursor));
    EXPECT_EQ(cursor, x);
    EXPECT_EQ(assertions(), 1);
}

TEST_F(HciConnections, FailedReceiveStateLeavesTheListsAsTheyWere) {
    // The receive-state handler now refuses, so allocation has to undo whatever it had already
    // done for the record.
    OI_HCI_SetRxBufferHandlers([](OI_HCI_CONNECTION*) { return OI_STATUS_NO_RESOURCES; }, nullptr);
    BD_ADDR a = addr(1);
    LeAddr l = leAddr(0, 1);
    EXPECT_EQ(OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED), nullptr);
    EXPECT_TRUE(logged("Out of memory - unable to allocate acl connection record"));
    EXPECT_EQ(OI_HCI_AllocLeConnection(l.b), nullptr);
    EXPECT_EQ(OI_HCI_AllocOtherConnection(nullptr), nullptr);
    OI_HCI_CONNECTION* cursor = nullptr;
    // Walking from null finds nothing, which shows that no half-made record stayed linked.
    EXPECT_FALSE(OI_HCI_NextAclConnection(&cursor));
    EXPECT_FALSE(OI_HCI_NextLeConnection(&cursor));
    // Removing the handlers leaves memory as the one cause of failure in the second half.
    OI_HCI_SetRxBufferHandlers(nullptr, nullptr);
    OI_MEMMGR_STATS stats;
    ASSERT_TRUE(OI_MEMMGR_GetStats(&stats));
    OI_UINT32 before = (OI_UINT32)stats.allocations;
    // The next allocation fails until -1 turns the failure off again. The unchanged allocation
    // count then shows that nothing leaked.
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED), nullptr);
    OI_MEMMGR_FailAfter(-1);
    ASSERT_TRUE(OI_MEMMGR_GetStats(&stats));
    EXPECT_EQ(stats.allocations, before);
}

TEST_F(HciConnections, ReleaseFreesOnlyWhatWasAllocated) {
    logs.clear();
    OI_HCI_ReleaseConnection(nullptr);
    EXPECT_TRUE(logged("connection handle is null"));
    EXPECT_EQ(assertions(), 1);

    OI_MEMMGR_STATS before, after;
    ASSERT_TRUE(OI_MEMMGR_GetStats(&before));
    // Broadcast records are not heap blocks. Releasing one raises an assertion and leaves it
    // usable, and the allocation count stays put.
    OI_HCI_ReleaseConnection(OI_HCI_ActiveBroadcastConnection());
    OI_HCI_ReleaseConnection(OI_HCI_PiconetBroadcastConnection());
    // The count accumulates: one for the null release and one for each broadcast record.
    EXPECT_EQ(assertions(), 3);
    ASSERT_TRUE(OI_MEMMGR_GetStats(&after));
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(OI_HCI_ActiveBroadcastConnection()->kind, OI_HCI_CONN_ACTIVE_BROADCAST);

    // Blocks still hung on a released ACL record are reported, then freed anyway.
    BD_ADDR a = addr(1);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    acl->acl.heapBlock[0] = OI_Malloc(10);
    OI_HCI_ReleaseConnection(acl);
    EXPECT_EQ(assertions(), 4);
    ASSERT_TRUE(OI_MEMMGR_GetStats(&after));
    // Back to the earlier count, so both the record and the block hung on it were freed.
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(OI_HCI_NumAclConnections(), 0);
}

TEST_F(HciConnections, ReleaseTellsL2capAndLeGap) {
    // Static because a lambda used as a plain function pointer cannot capture; it is zeroed by
    // hand since it outlives the test.
    static int freed;
    freed = 0;
    OI_HCI_SetRxBufferHandlers(nullptr, [](OI_HCI_CONNECTION*) { ++freed; });
    BD_ADDR a = addr(1);
    LeAddr l = leAddr(0, 1);
    OI_HCI_ReleaseConnection(OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED));
    OI_HCI_ReleaseConnection(OI_HCI_AllocLeConnection(l.b));
    OI_HCI_ReleaseConnection(OI_HCI_AllocOtherConnection(nullptr));
    OI_HCI_ReleaseConnection(OI_HCI_AllocScoConnection(&a));
    EXPECT_EQ(freed, 3);  // SCO links keep no receive state
    OI_HCI_SetRxBufferHandlers(nullptr, nullptr);
}

TEST_F(HciConnections, ReadinessToTransmit) {
    BD_ADDR a = addr(1);
    LeAddr l = leAddr(0, 1);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(l.b);
    EXPECT_TRUE(OI_HCI_AclReadyToTransmit(acl));
    // The pending flag is a bit set beside the mode number, here 2, so code that compares modes
    // has to mask it out.
    acl->acl.mode = OI_HCI_MODE_CHANGE_PENDING | 2;
    EXPECT_FALSE(OI_HCI_AclReadyToTransmit(acl));
    EXPECT_TRUE(OI_HCI_LeReadyToTransmit(le));
    // A pending encryption change holds back LE data until it is settled.
    le->le.encryptionState = OI_HCI_LE_ENC_PEND;
    EXPECT_FALSE(OI_HCI_LeReadyToTransmit(le));
    EXPECT_TRUE(OI_HCI_LeReadyToTransmit(acl));  // another kind is reported and counts as ready
    EXPECT_EQ(assertions(), 1);
}

TEST_F(HciConnections, TopologyDump) {
    OI_HCI_AllocOtherConnection(nullptr);
    logs.clear();
    OI_HCI_DumpTopology();
    // With no ACL link to list, not even the heading is printed.
    EXPECT_TRUE(logs.empty());

    BD_ADDR a = addr(1);
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&a, OI_HCI_CONNECTED);
    acl->lmHandle = 12;
    acl->acl.role = 1;
    acl->acl.mode = 2;
    acl->acl.gentleMasterWaiting = 1;
    OI_HCI_DumpTopology();
    // Heading, column line, one row for the link, the waiting note caused by gentleMasterWaiting,
    // and the closing rule.
    ASSERT_EQ(logs.size(), 5u);
    EXPECT_EQ(logs[0], "-Topology------------");
    // The row is compared with its exact column widths. Handle 12, role 1 and mode 2 appear as 12,
    // SLAVE and sniff, while the peer address is masked.
    EXPECT_EQ(logs[2], "     12     <private>    0    CONNECTED           SLAVE  sniff   Encryption off\n");
    EXPECT_EQ(logs[3], "Gentle Master waiting for security on this link\n");
    EXPECT_EQ(logs[4], "---------------------");
    // State texts are padded to the column width; 7 is the last state, and a number beyond it
    // gives a plain word.
    EXPECT_STREQ(OI_HCI_AclStateText(7), "DISCONNECTED     ");
    EXPECT_STREQ(OI_HCI_AclStateText(8), "unknown");
}

}  // namespace
