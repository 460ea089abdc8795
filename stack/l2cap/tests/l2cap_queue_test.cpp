// The transmit queues and the scheduler over the real HCI data path and flow control, with the
// recording transport: every piece HCI hands the transport is kept, and the controller's
// Number Of Completed Packets events are fed back as the receive path delivers them.

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "stack/classic/devmgr_internal.h"
#include "stack/classic/secmgr_internal.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/le_host.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/tests/queue_fixture.h"
#include "stack/runtime/osport.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::Bytes;
using l2captest::QueueFixture;

// Gives the suite its name and adds nothing to the fixture. A test here opens a channel with
// openChannel, which also makes its transmit queue, puts packets in it with write, and runs
// scheduler passes by hand through BT_L2CAP_Queue_Schedule or BT_L2CAP_Queue_Kick. The result is
// read back from what the transport recorded, from the queue state (EMPTY, READY or HALT) and from
// the fixture's lists of callbacks. Free controller buffers, link state and time are set directly,
// so the order of those settings and of the passes decides what each check sees.
class Queue : public QueueFixture {};

TEST_F(Queue, StartMakesTheFixedQueuesAndTerminateRemovesThem) {
    EXPECT_TRUE(BT_L2CAP_Queue_IsRunning());
    EXPECT_EQ(BT_L2CAP_Queue_Count(), 2);
    L2CAP_TX_QUEUE* sig = BT_L2CAP_Queue_Find(0x0001);
    L2CAP_TX_QUEUE* cl = BT_L2CAP_Queue_Find(0x0002);
    ASSERT_NE(sig, nullptr);
    ASSERT_NE(cl, nullptr);
    // The two fixed queues differ in depth and priority: 48 places at priority 10 for 0x0001, 5
    // places at priority 1 for 0x0002. The list is sorted by priority, which is why 0x0001 is
    // expected at its head.
    EXPECT_EQ(sig->maxPackets, 48);
    EXPECT_EQ(sig->priority, 10);
    EXPECT_EQ(cl->maxPackets, 5);
    EXPECT_EQ(cl->priority, 1);
    EXPECT_EQ(BT_L2CAP_Queue_Head(), sig);
    // A second start changes nothing.
    EXPECT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
    EXPECT_EQ(BT_L2CAP_Queue_Count(), 2);
}

// Priorities outside 1 to 19 are not refused but pulled to the nearest bound, so 0 becomes 1 and
// 25 becomes 19. A duplicate CID and a full table are refused.
TEST_F(Queue, RegistrationLimitsAndPriorityBounds) {
    L2CAP_TX_QUEUE* q;
    // The start has already registered 0x0001, so this is the duplicate case.
    EXPECT_EQ(BT_L2CAP_Queue_Register(0x0001, 4, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_STATUS_ALREADY_REGISTERED);
    ASSERT_EQ(BT_L2CAP_Queue_Register(0x0100, 4, 0, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
    EXPECT_EQ(q->priority, 1);
    ASSERT_EQ(BT_L2CAP_Queue_Register(0x0101, 4, 25, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
    EXPECT_EQ(q->priority, 19);
    EXPECT_EQ(BT_L2CAP_Queue_Head(), q);  // the highest priority stands first
    // Fills the table. The count already includes the two fixed queues and the two registered
    // above, so the loop adds only what is left up to L2CAP_MAX_TX_QUEUES.
    for (OI_UINT16 cid = 0x0102; BT_L2CAP_Queue_Count() < L2CAP_MAX_TX_QUEUES; ++cid)
        ASSERT_EQ(BT_L2CAP_Queue_Register(cid, 4, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
    EXPECT_EQ(BT_L2CAP_Queue_Register(0x0200, 4, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_STATUS_NO_RESOURCES);
    // The refused registration must leave no entry behind, so there is nothing to unregister.
    EXPECT_EQ(BT_L2CAP_Queue_Unregister(0x0200), OI_STATUS_CID_NOT_FOUND);
}

TEST_F(Queue, NewQueuesGoBehindTheirEquals) {
    L2CAP_TX_QUEUE* a;
    L2CAP_TX_QUEUE* b;
    L2CAP_TX_QUEUE* c;
    ASSERT_EQ(BT_L2CAP_Queue_Register(0x0100, 4, 5, nullptr, &a, L2CAP_NO_LATENCY), OI_OK);
    ASSERT_EQ(BT_L2CAP_Queue_Register(0x0101, 4, 5, nullptr, &b, L2CAP_NO_LATENCY), OI_OK);
    ASSERT_EQ(BT_L2CAP_Queue_Register(0x0102, 4, 7, nullptr, &c, L2CAP_NO_LATENCY), OI_OK);
    // Sorted by priority 10, 7, 5, 5, 1. The two queues of priority 5 keep the order in which they
    // were registered.
    EXPECT_EQ(queueOrder(), (std::vector<OI_UINT16>{0x0001, 0x0102, 0x0100, 0x0101, 0x0002}));
    // A priority set by the media path moves the queue to the head even above higher ones.
    ASSERT_EQ(OI_L2CAP_SetChannelPriority(0x0101, 20, 30), OI_OK);
    // Priority 20 is above the bound: it raises one assertion, yet the call still succeeds with
    // the value cut to 19.
    EXPECT_EQ(assertions(), 1);
    EXPECT_EQ(b->priority, 19);
    EXPECT_EQ(b->latency, 30u);
    EXPECT_EQ(queueOrder().front(), 0x0101);
    // Expediting also raises the priority, here from 5 to 10, and puts the queue at the head.
    ASSERT_EQ(BT_L2CAP_Queue_Expedite(0x0100), OI_OK);
    EXPECT_EQ(a->priority, 10);
    // List position no longer follows priority: 0x0100 with 10 stands before 0x0101 with 19,
    // because the latest move to the head wins.
    EXPECT_EQ(queueOrder(), (std::vector<OI_UINT16>{0x0100, 0x0101, 0x0001, 0x0102, 0x0002}));
    EXPECT_EQ(OI_L2CAP_SetChannelPriority(0x0300, 5, 0), OI_STATUS_CID_NOT_FOUND);
    EXPECT_EQ(BT_L2CAP_Queue_Expedite(0x0300), OI_STATUS_CID_NOT_FOUND);
    EXPECT_EQ(BT_L2CAP_Queue_Touch(0x0300), OI_STATUS_CID_NOT_FOUND);
}

TEST_F(Queue, PacketsReachTheControllerWithTheirBoundaryFlags) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    // SEND_COMPLETE means the packet was queued and the queue still has room. Nothing reaches the
    // transport until a pass runs.
    ASSERT_EQ(write(c, Bytes{1, 2, 3}), OI_STATUS_SEND_COMPLETE);
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_READY);
    BT_L2CAP_Queue_Schedule();
    auto sent = aclSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].handle, acl->lmHandle);
    EXPECT_EQ(sent[0].boundary, 2);  // first, automatically flushable
    EXPECT_EQ(sent[0].payload, pdu(c, Bytes{1, 2, 3}));
    // Three payload bytes plus the four bytes of the L2CAP header.
    EXPECT_EQ(c->bytesSent, 7u);
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_EMPTY);
    // The transport has finished with the packet, but the controller has not reported it complete,
    // so it still counts against the link.
    EXPECT_EQ(acl->outstandingPackets, 1);

    // A reliable packet is non-flushable when the controller knows the flag.
    setNonFlushable(true);
    ASSERT_EQ(write(c, Bytes{4}, /*reliable=*/true), OI_STATUS_SEND_COMPLETE);
    BT_L2CAP_Queue_Schedule();
    ASSERT_EQ(aclSent().size(), 2u);
    EXPECT_EQ(aclSent()[1].boundary, 0);
    setNonFlushable(false);
    // Without controller support the reliable request falls back to the flushable start flag 2
    // instead of failing.
    ASSERT_EQ(write(c, Bytes{5}, /*reliable=*/true), OI_STATUS_SEND_COMPLETE);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(aclSent()[2].boundary, 2);
}

// With four places, the write that takes the last one returns OI_OK instead of SEND_COMPLETE: the
// packet is accepted, and the writer must wait for the completion callback before writing again.
TEST_F(Queue, AQueueFillsAndTellsTheWriterWhenRoomReturns) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    EXPECT_EQ(write(c, Bytes{1}), OI_STATUS_SEND_COMPLETE);
    EXPECT_EQ(write(c, Bytes{2}), OI_STATUS_SEND_COMPLETE);
    EXPECT_EQ(write(c, Bytes{3}), OI_STATUS_SEND_COMPLETE);
    EXPECT_EQ(write(c, Bytes{4}), OI_OK);  // the last place
    // This packet is refused and not queued, which is why only four packets are counted at the
    // end.
    EXPECT_EQ(write(c, Bytes{5}), OI_STATUS_WRITE_IN_PROGRESS);
    EXPECT_TRUE(completions.empty());
    // One packet leaves: the write completes from the dispatcher, once.
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(aclSent().size(), 1u);
    // The pass only posts the completion. The writer hears of it when the dispatcher runs, not
    // from inside the scheduler.
    EXPECT_TRUE(completions.empty());
    runDispatcher();
    EXPECT_EQ(completions, (std::vector<OI_UINT16>{c->cid}));
    // Three packets remain but no buffer is free, so the scheduler halts until it is kicked.
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    setFreeSlots(8);
    BT_L2CAP_Queue_Kick(FALSE);
    runDispatcher();
    EXPECT_EQ(aclSent().size(), 4u);
    // The later packets also free places, but no writer was waiting for them, so no second
    // completion follows.
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(Queue, WritesNeedALiveLinkAndAQueue) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    // One row per link condition; breakIt changes a live link into the state under test.
    struct Case {
        const char* name;
        void (*breakIt)(OI_HCI_CONNECTION*);
        OI_STATUS expected;
    };
    const Case cases[] = {
        {"disconnecting", [](OI_HCI_CONNECTION* l) { l->acl.state = OI_HCI_DISC_IN_PROGRESS; }, OI_STATUS_INVALID_HANDLE},
        {"disconnected", [](OI_HCI_CONNECTION* l) { l->acl.state = OI_HCI_DISCONNECTED; }, OI_STATUS_INVALID_HANDLE},
        {"mode unknown", [](OI_HCI_CONNECTION* l) { l->acl.mode = 0xFF; }, OI_STATUS_INVALID_HANDLE},
        {"live", [](OI_HCI_CONNECTION*) {}, OI_STATUS_SEND_COMPLETE},
    };
    for (const Case& k : cases) {
        // Each row starts from a live link, so the damage done by the row before it does not carry
        // over.
        acl->acl.state = OI_HCI_CONNECTED;
        acl->acl.mode = 0;
        k.breakIt(acl);
        EXPECT_EQ(write(c, Bytes{1}), k.expected) << k.name;
    }
    acl->acl.state = OI_HCI_CONNECTED;
    acl->acl.mode = 0;
    // A zeroed record that HCI did not allocate must be refused as well.
    OI_HCI_CONNECTION stranger{};
    EXPECT_EQ(writeOn(c, &stranger, Bytes{1}), OI_STATUS_INVALID_HANDLE);
    // Opening a channel with zero places makes no queue for it, so the write gets past the link
    // check and fails on the queue lookup.
    OI_L2CAP_CHANNEL* noQueue = openChannel(acl, 0, 0);
    EXPECT_EQ(write(noQueue, Bytes{1}), OI_STATUS_CID_NOT_FOUND);
}

// Moves the injected allocation failure one step further on each round, so that the write breaks
// off at different points.
TEST_F(Queue, OutOfMemoryLeavesNothingQueued) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    for (int after = 0; after < 3; ++after) {
        OI_MEMMGR_FailAfter(after);
        OI_STATUS s = write(c, Bytes{1, 2, 3});
        // Lifts the injected failure before anything else runs, so that only the write is
        // affected.
        OI_MEMMGR_FailAfter(-1);
        if (s == OI_STATUS_OUT_OF_MEMORY) {
            // A write that fails part of the way must not leave a half-built packet in the queue.
            EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u) << after;
        } else {
            EXPECT_EQ(s, OI_STATUS_SEND_COMPLETE);
            // If the write succeeded, its packet is sent now so that the next round starts with an
            // empty queue.
            BT_L2CAP_Queue_Schedule();
        }
    }
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
}

// Equal priorities do not take turns: the queue standing first is emptied before its equal is
// served. 'L' is written after 'm' but leaves before it, because it belongs to the earlier queue.
TEST_F(Queue, HigherPriorityGoesFirstAndEqualsKeepTheirOrder) {
    OI_L2CAP_CHANNEL* low = openChannel(acl, 8, 3);
    OI_L2CAP_CHANNEL* high = openChannel(acl, 8, 9);
    OI_L2CAP_CHANNEL* low2 = openChannel(acl, 8, 3);
    write(low, Bytes{'l'});
    write(low2, Bytes{'m'});
    write(high, Bytes{'h'});
    write(low, Bytes{'L'});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids(), (std::vector<OI_UINT16>{high->conn->remoteCid, low->conn->remoteCid, low->conn->remoteCid,
                                                   low2->conn->remoteCid}));
}

// Waiting time can override priority. A queue without a latency is served first after a long wait,
// and a queue with one as soon as its own latency has passed.
TEST_F(Queue, AStarvedQueueIsServedBeforeHigherPriorities) {
    OI_L2CAP_CHANNEL* low = openChannel(acl, 8, 1);
    OI_L2CAP_CHANNEL* high = openChannel(acl, 8, 9);
    OI_L2CAP_CHANNEL* timed = openChannel(acl, 8, 2, 30);
    write(low, Bytes{'l'});
    // The priority 1 packet has now waited 4100 ms, long enough to go before the fresh packet of
    // priority 9.
    advanceMs(4100);
    write(high, Bytes{'h'});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids(), (std::vector<OI_UINT16>{low->conn->remoteCid, high->conn->remoteCid}));

    // A latency of 30 ms: served first once 30 ms have passed since it was last served.
    transport.packets.clear();
    // Restarts the latency clock of this queue. Without it the 4100 ms above would count, and the
    // queue would be overdue at once.
    ASSERT_EQ(BT_L2CAP_Queue_Touch(timed->cid), OI_OK);
    write(high, Bytes{'h'});
    write(timed, Bytes{'t'});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids(), (std::vector<OI_UINT16>{high->conn->remoteCid, timed->conn->remoteCid}));
    transport.packets.clear();
    // 100 ms is more than the latency of 30 ms, so the same two writes now leave in the opposite
    // order.
    advanceMs(100);
    write(high, Bytes{'h'});
    write(timed, Bytes{'t'});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids(), (std::vector<OI_UINT16>{timed->conn->remoteCid, high->conn->remoteCid}));
}

// Continuation pieces carry no channel of their own, so two PDUs mixed on one link could not be
// put together again by the receiver. Pieces on different links may alternate.
TEST_F(Queue, LongPdusGoInControllerBuffersWithoutInterleavingOnTheirLink) {
    OI_HCI_CONNECTION* other = newAcl(0x0043, 0x22);
    OI_L2CAP_CHANNEL* a = openChannel(acl, 8, 9);
    OI_L2CAP_CHANNEL* b = openChannel(acl, 8, 9);
    OI_L2CAP_CHANNEL* c = openChannel(other, 8, 10);
    Bytes big(60);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (OI_BYTE)i;
    write(a, big);  // 64 bytes: two pieces of 27 and one of 10
    write(b, Bytes{'b'});
    // One free buffer per pass limits each pass to one piece, which gives the scheduler a chance
    // to interleave between passes.
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();  // the first piece
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 1u);
    write(c, Bytes{'c'});
    // While the first PDU is in pieces, nothing else starts on its link; the other link's
    // packet may go in between.
    for (int i = 0; i < 6; ++i) {
        // Four packets are left after the first piece: two pieces of a, one packet of b and one of
        // c. Six passes with one buffer each are enough for them.
        setFreeSlots(1);
        BT_L2CAP_Queue_Schedule();
    }
    auto sent = aclSent();
    std::vector<Bytes> onFirst;
    for (auto& s : sent) {
        if (s.handle == acl->lmHandle) onFirst.push_back(s.payload);
    }
    // a's three pieces, then b's packet: nothing of b came between them.
    ASSERT_EQ(onFirst.size(), 4u);
    EXPECT_EQ(onFirst[0].size(), 27u);
    EXPECT_EQ(onFirst[1].size(), 27u);
    EXPECT_EQ(onFirst[2].size(), 10u);
    Bytes joined;
    for (int i = 0; i < 3; ++i) joined.insert(joined.end(), onFirst[(size_t)i].begin(), onFirst[(size_t)i].end());
    // The joined pieces must give the PDU byte for byte, header included; a piece lost, repeated
    // or swapped would show here.
    EXPECT_EQ(joined, pdu(a, big));
    EXPECT_EQ(onFirst[3], pdu(b, Bytes{'b'}));
    std::vector<OI_UINT8> flags;
    for (auto& s : sent) {
        if (s.handle == acl->lmHandle) flags.push_back(s.boundary);
    }
    // Flag 2 starts a PDU and 1 continues it: a's three pieces give 2, 1, 1 and b's packet gives
    // 2.
    EXPECT_EQ(flags, (std::vector<OI_UINT8>{2, 1, 1, 2}));
    ASSERT_EQ(sent.size(), 5u);
    // The other link's channel has priority 10 against 9 and goes second, between the pieces of a.
    EXPECT_EQ(sent[1].handle, other->lmHandle);
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 0u);
    // The count covers the whole PDU with its header, 60 + 4, not the number of pieces.
    EXPECT_EQ(a->bytesSent, 64u);
}

namespace busyafter {
// The transport hook is a plain function pointer, so its state lives in globals that keep their
// values between tests. A test that installs the hook must reset all four.
int calls, busyAt;
std::vector<OI_UINT16> headers;
std::vector<Bytes> sent;
// Takes packets, but answers call number busyAt busy after it has read the bytes.
OI_STATUS send(OI_UINT8, OI_UINT16 header, OI_UINT16 length) {
    Bytes b(length);
    // The bytes are read before the answer is chosen, so a busy answer comes after the payload has
    // already been consumed.
    OI_HciIfc_CopyPayload(b.data());
    // Returns before recording, so headers and sent hold only the pieces that were accepted.
    if (++calls == busyAt) return OI_BUSY_FAIL;
    headers.push_back(header);
    sent.push_back(b);
    return OI_HCI_TX_COMPLETE;
}
}  // namespace busyafter

// A busy answer can come after the bytes were read out. The scheduler must then offer the same
// piece again from its start, with the same boundary flag.
TEST_F(Queue, ABusyTransportThatReadThePieceGetsItAgainWhole) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    Bytes big(60);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (OI_BYTE)i;
    for (int busyAt : {1, 2}) {  // the first piece, then a continuation
        busyafter::calls = 0;
        busyafter::busyAt = busyAt;
        busyafter::headers.clear();
        busyafter::sent.clear();
        OI_HCIIfc_SetTransportSend(&busyafter::send);
        write(c, big);
        BT_L2CAP_Queue_Schedule();
        // The pass stops at the busy answer: nothing was accepted when call 1 is busy, one piece
        // when call 2 is.
        EXPECT_EQ(busyafter::sent.size(), (size_t)busyAt - 1);
        BT_L2CAP_Queue_Schedule();
        Bytes joined;
        for (const Bytes& b : busyafter::sent) joined.insert(joined.end(), b.begin(), b.end());
        // If the bytes read by the busy call were taken as sent, the joined PDU would have a gap
        // here.
        EXPECT_EQ(joined, pdu(c, big)) << busyAt;
        ASSERT_FALSE(busyafter::headers.empty());
        // The boundary flag sits in bits 12 and 13 of the ACL header. The first accepted piece
        // must still be marked as a start, even when an earlier attempt at it was refused.
        EXPECT_EQ((busyafter::headers[0] >> 12) & 3, 2) << busyAt;
        // Gives the controller's buffers back so that the second round starts with none in use.
        numberOfCompletedPackets(acl, acl->outstandingPackets);
    }
}

// A new PDU and the rest of a started one compete on the same link. The rest must win even when
// the admission check for new packets would let the new one through.
TEST_F(Queue, TheRestOfAStartedPduGoesBeforeAnyOtherOnItsLink) {
    busyafter::calls = 0;
    busyafter::busyAt = 2;
    busyafter::headers.clear();
    busyafter::sent.clear();
    OI_HCIIfc_SetTransportSend(&busyafter::send);
    OI_UINT8 leAddr[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(leAddr);
    ASSERT_NE(le, nullptr);
    le->lmHandle = 0x0050;
    le->le.linkState = OI_HCI_CONNECTED;
    // An unmetered link does not draw on the LE buffer pool, so the pool's ready flag does not
    // hold back its new packets.
    le->le.unmetered = 1;
    OI_L2CAP_CHANNEL* c = openChannel(le, 8, 5);
    write(c, Bytes(60, 'x'));
    write(c, Bytes{1});
    BT_L2CAP_Queue_Schedule();  // the first piece, then the transport is busy
    // The second call was answered busy and not recorded, so one header is present while the rest
    // of the PDU waits as a fragment.
    ASSERT_EQ(busyafter::headers.size(), 1u);
    ASSERT_EQ(BT_L2CAP_Queue_FragmentCount(), 1u);
    // Another LE link's completions leave the pool's flag down; the unmetered link's new PDU
    // would pass admission, but the started one's rest must go first.
    OI_HCIFlow_State()->readyToTransmitLe = 0;
    BT_L2CAP_Queue_Schedule();
    std::vector<OI_UINT8> boundaries;
    for (OI_UINT16 h : busyafter::headers) boundaries.push_back((OI_UINT8)((h >> 12) & 3));
    // Three pieces of the 64-byte PDU and one for the short PDU. Both continuations must come
    // before the next start.
    ASSERT_EQ(boundaries.size(), 4u);
    EXPECT_EQ(boundaries[1], 1);
    EXPECT_EQ(boundaries[2], 1);
    EXPECT_NE(boundaries[3], 1);
}

// With 8 buffers and one link the limit is 8 - 1 + 1 = 8, so 8 of 12 packets leave. Three
// completions let out 3 more, and the last 8 completions let out the one that remains.
TEST_F(Queue, FlowControlStallsAndCompletedPacketsResume) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 20, 5);
    for (int i = 0; i < 12; ++i) write(c, Bytes{(OI_BYTE)i});
    BT_L2CAP_Queue_Schedule();
    // One link alone may fill every buffer but keeps the limit total - n + 1.
    EXPECT_EQ(aclSent().size(), 8u);
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    numberOfCompletedPackets(acl, 3);  // HCI tells L2CAP through its callback table
    // No pass is started by hand here: the completion event itself restarts the halted scheduler.
    EXPECT_EQ(aclSent().size(), 11u);
    numberOfCompletedPackets(acl, 8);
    EXPECT_EQ(aclSent().size(), 12u);
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_EMPTY);
}

TEST_F(Queue, ReservedPriorityChannelsKeepBuffersOnTheirLinks) {
    // Two ACL links, 8 buffers, one reserved-priority channel on the other link: a normal
    // channel's link may hold 8 - 2 + 1 - 2 = 5 packets.
    OI_HCI_CONNECTION* other = newAcl(0x0043, 0x22);
    OI_L2CAP_CHANNEL* normal = openChannel(acl, 20, 5);
    OI_L2CAP_CHANNEL* reserved = openChannel(other, 20, 12);
    for (int i = 0; i < 10; ++i) write(normal, Bytes{(OI_BYTE)i});
    BT_L2CAP_Queue_Schedule();
    // Ten packets were queued and buffers are still free, but the link stops at its limit of 5.
    EXPECT_EQ(acl->outstandingPackets, 5);
    OI_UINT16 k = 0;
    // Channels are counted per link: the priority 12 channel counts on its own link and not on the
    // one with the priority 5 channel.
    EXPECT_EQ(OI_ChanMan_CountPriorityChannels(other, &k), 1);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(OI_ChanMan_CountPriorityChannels(acl, &k), 0);
    // The reserved channel still finds its buffers.
    write(reserved, Bytes{'r'});
    write(reserved, Bytes{'r'});
    BT_L2CAP_Queue_Schedule();
    // Five buffers are held by the normal link, so these two still fit within the eight.
    EXPECT_EQ(other->outstandingPackets, 2);
}

// The reservation also works inside a single link: a low-priority channel may not take the last
// two buffers while a reserved-priority channel is open there, even if that one has nothing
// queued.
TEST_F(Queue, ABulkChannelLeavesBuffersForItsLinksReservedChannel) {
    OI_L2CAP_CHANNEL* bulk = openChannel(acl, 20, 3);
    OI_L2CAP_CHANNEL* urgent = openChannel(acl, 4, 12);
    for (int i = 0; i < 20; ++i) write(bulk, Bytes{1});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(acl->outstandingPackets, 6);  // two of eight kept
    write(urgent, Bytes{2});
    write(urgent, Bytes{3});
    write(urgent, Bytes{4});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(acl->outstandingPackets, 8);
    // Two urgent packets take the two buffers kept for them. The third finds all eight in use and
    // waits.
    EXPECT_EQ(OI_SList_Count(queueOf(urgent)->iFrames), 1u);
}

// Busy is temporary, so the packet stays at its place for another try. Any other transport error
// loses it, so that one bad packet does not block its queue.
TEST_F(Queue, HciBusyEndsThePassAndKeepsThePacket) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    write(c, Bytes{1});
    transport.mode = hcitest::TestTransport::Fail;
    transport.failStatus = OI_BUSY_FAIL;
    BT_L2CAP_Queue_Schedule();
    // READY, not HALT: no event needs to arrive first, and the next pass simply tries again.
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_READY);
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 1u);
    // Another failure drops the packet.
    transport.failStatus = OI_HCITRANS_IO_ERROR;
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
    EXPECT_TRUE(logged("Send packet fail with status"));
    transport.mode = hcitest::TestTransport::SyncComplete;
}

// A Disconnection Complete hands the link's buffers back before L2CAP hears of it, and the pass
// this starts finds the link's packets still queued: they are dropped, and that is no failure.
TEST_F(Queue, PacketsOfALinkThatJustWentAwayAreDroppedQuietly) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    write(c, Bytes{1});
    write(c, Bytes{2});
    ASSERT_EQ(OI_SList_Count(queueOf(c)->iFrames), 2u);
    const OI_UINT8 state = acl->acl.state;
    // Only the link state changes here, so the packets stay queued and the next pass has to deal
    // with them.
    acl->acl.state = OI_HCI_DISCONNECTED;
    const size_t sentBefore = aclSent().size();
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
    // The packets are dropped before they reach the transport.
    EXPECT_EQ(aclSent().size(), sentBefore);
    EXPECT_FALSE(logged("Send packet fail with status"));
    acl->acl.state = state;
}

// With a maximum packet size of zero HCI makes no progress on the packet. If it were kept as a
// started PDU, each pass would find the same bytes waiting.
TEST_F(Queue, APacketHciTakesNothingOfIsDroppedNotOfferedForEver) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    OI_HCIFlow_State()->MaxAclDataPacketSize = 0;
    write(c, Bytes{1});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 0u);
    // Five bytes: one of payload and four of header.
    EXPECT_TRUE(logged("HCI took no byte of a packet of 5 bytes"));
}

namespace synccomplete {
// The link whose packets are reported complete. The test must set it before it installs this
// transport.
OI_HCI_CONNECTION* link;
std::vector<Bytes> sent;
// A transport whose controller reports the packet complete before the send returns.
OI_STATUS send(OI_UINT8, OI_UINT16, OI_UINT16 length) {
    Bytes b(length);
    OI_HciIfc_CopyPayload(b.data());
    sent.push_back(b);
    ++link->outstandingPackets;  // what HCI counts once the send returns
    --OI_HCIFlow_State()->curNumAclSlotsAvail;
    ++OI_HCIFlow_State()->totalNumOutstandingTransmits;
    // The event as it comes from the controller: code 0x13, 5 parameter bytes, 1 handle, the
    // handle with its low byte first, then a count of 1 in two bytes.
    Bytes ev = {0x13, 5, 1, (OI_BYTE)link->lmHandle, (OI_BYTE)(link->lmHandle >> 8), 1, 0};
    OI_HCIFlow_NumCompletedPackets(ev.data(), (OI_UINT16)ev.size());
    // Takes back the counts made ahead above. HCI counts the packet itself once this function
    // returns, and without this step it would be counted twice.
    ++OI_HCIFlow_State()->curNumAclSlotsAvail;
    --link->outstandingPackets;
    --OI_HCIFlow_State()->totalNumOutstandingTransmits;
    return OI_HCI_TX_COMPLETE;
}
}  // namespace synccomplete

// The completion arrives inside the send, while the pass is still working on the packet. A nested
// pass at that moment could send the same packet again or change the order.
TEST_F(Queue, CompletionsReportedDuringASendDoNotStartASecondPass) {
    synccomplete::link = acl;
    synccomplete::sent.clear();
    OI_HCIIfc_SetTransportSend(&synccomplete::send);
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    // A pending mode change holds the link's data, so the first pass sends nothing and ends in
    // HALT, the state in which a kick would run a pass.
    acl->acl.mode = OI_HCI_MODE_CHANGE_PENDING;
    for (int i = 0; i < 6; ++i) write(c, Bytes{(OI_BYTE)i});
    BT_L2CAP_Queue_Schedule();
    ASSERT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    acl->acl.mode = 0;
    // A single buffer is enough for all six packets, because each one is given back before its
    // send returns.
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();  // as the TxLoop runs it, from HALT: HCI's kick comes during the send
    ASSERT_EQ(synccomplete::sent.size(), 6u);
    // Comparing each PDU by position catches a packet that was repeated, skipped or moved.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(synccomplete::sent[(size_t)i], pdu(c, Bytes{(OI_BYTE)i})) << i;
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_EMPTY);
}

TEST_F(Queue, TransmitNotReadyWithoutLeDataIsNotFatal) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    write(c, Bytes{1});
    // The flow accounting says no while the scheduler's own view said yes.
    OI_HCIFlow_State()->aclTransportReady = 0;
    // The two flags are set against each other: the scheduler admits the packet by this one, and
    // HCI then refuses it by the other.
    OI_HCIFlow_State()->readyToTransmitAcl = 1;
    BT_L2CAP_Queue_Schedule();
    EXPECT_FALSE(logged("Fatal error"));
    EXPECT_TRUE(logged("HCI refused a packet the scheduler admitted"));
    // A refusal is not a transport failure, so the packet is kept.
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 1u);
    // Held until HCI reports it may transmit again.
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    OI_HCIFlow_State()->aclTransportReady = 1;
    BT_L2CAP_Queue_Kick(FALSE);
    EXPECT_EQ(aclSent().size(), 1u);
}

// Removing a channel must clear both places where its data can wait: the queue itself and the list
// of PDUs already started.
TEST_F(Queue, UnregisterDropsQueuedPacketsAndFragments) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes(60, 'x'));
    write(c, Bytes{1});
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 1u);
    EXPECT_EQ(OI_ChanMan_FreeChannel(c), OI_OK);
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 0u);
    EXPECT_EQ(BT_L2CAP_Queue_Find(c->cid), nullptr);
    setFreeSlots(8);
    BT_L2CAP_Queue_Kick(TRUE);
    // Only the piece sent before the channel was freed. Neither the rest of that PDU nor the
    // second packet may follow.
    EXPECT_EQ(aclSent().size(), 1u);
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_EMPTY);
}

// Queued packets and fragments hold a pointer to their link. The scheduler has to notice that the
// link is no longer allocated and drop them before HCI sees it.
TEST_F(Queue, ALinkThatWentAwayIsNeverHandedToHci) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes(60, 'x'));
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();
    ASSERT_EQ(BT_L2CAP_Queue_FragmentCount(), 1u);
    write(c, Bytes{1});
    OI_HCI_ReleaseConnection(acl);  // the records still point at it
    // The fixture's pointer is cleared because the record it named has been released.
    acl = nullptr;
    setFreeSlots(8);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(aclSent().size(), 1u);
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 0u);
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
    // The channel still names the released link, so its pointer is cleared by hand before the test
    // ends.
    c->conn->link = nullptr;
}

TEST_F(Queue, PurgeAndDropHeadFreeOnlyTheirPackets) {
    OI_HCI_CONNECTION* other = newAcl(0x0043, 0x22);
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes(60, 'x'));
    // The same queue now holds packets for two links, which lets the purge be checked for dropping
    // by link and not by channel.
    writeOn(c, other, Bytes{'o'});
    write(c, Bytes{'a'});
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();
    BT_L2CAP_Queue_PurgeFragments(acl);
    // This removes only the unsent rest of the long PDU. The queued packets are dealt with by the
    // next call.
    EXPECT_EQ(BT_L2CAP_Queue_FragmentCount(), 0u);
    BT_L2CAP_Queue_PurgeLink(c->cid, acl);
    // 'a' belonged to the purged link and is gone; 'o' on the other link stays.
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 1u);
    EXPECT_EQ(BT_L2CAP_Queue_DropHead(c->cid), OI_OK);
    // Dropping a queued packet tells its owner through the cancel callback, with the channel's
    // CID.
    EXPECT_EQ(cancels, (std::vector<OI_UINT16>{c->cid}));
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
    // On an empty queue the call still returns OI_OK and only logs. An error status is kept for an
    // unknown CID.
    EXPECT_EQ(BT_L2CAP_Queue_DropHead(c->cid), OI_OK);
    EXPECT_TRUE(logged("Invalid packet"));
    EXPECT_EQ(BT_L2CAP_Queue_DropHead(0x0300), OI_STATUS_CID_NOT_FOUND);
}

TEST_F(Queue, AStallHoldsDynamicChannelsAndLiftingItWakesTheScheduler) {
    OI_L2CAP_CHANNEL* a = openChannel(acl, 8, 5);
    OI_L2CAP_CHANNEL* b = openChannel(acl, 8, 5);
    // The CID given is the one channel left out of the stall. Passing 0, as below, leaves none
    // out.
    OI_L2CAP_StallLinkQueues(acl, b->cid, TRUE);
    EXPECT_TRUE(queueOf(a)->stalled);
    EXPECT_FALSE(queueOf(b)->stalled);
    write(a, Bytes{'a'});
    write(b, Bytes{'b'});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids(), (std::vector<OI_UINT16>{b->conn->remoteCid}));
    // A stalled queue that still holds a packet leaves the scheduler in HALT, not EMPTY.
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    OI_L2CAP_StallLinkQueues(acl, 0, FALSE);
    // Lifting the stall marks a pass as due but does not run it; the packet leaves with the next
    // Schedule.
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_READY);
    EXPECT_TRUE(OI_L2CAP_TxPending());
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids().size(), 2u);
}

// A kick runs a pass only from HALT. In READY a pass is already due, so the kick does nothing.
TEST_F(Queue, KickRunsAPassOnlyWhenOneIsDue) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes{1});
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_READY);
    BT_L2CAP_Queue_Kick(TRUE);  // already READY: left to the TxLoop
    EXPECT_EQ(aclSent().size(), 0u);
    BT_L2CAP_Queue_Kick(FALSE);
    EXPECT_EQ(aclSent().size(), 0u);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(aclSent().size(), 1u);
    acl->acl.mode = OI_HCI_MODE_CHANGE_PENDING;  // held until the mode change
    write(c, Bytes{2});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    acl->acl.mode = 0;
    // From HALT the kick sends at once; no call to Schedule is needed.
    BT_L2CAP_Queue_Kick(FALSE);
    EXPECT_EQ(aclSent().size(), 2u);
}

TEST_F(Queue, BasicModeWithFcsAppendsTheFrameCheck) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    c->conn->fcs = 1;
    write(c, Bytes{1, 2, 3});
    BT_L2CAP_Queue_Schedule();
    ASSERT_EQ(aclSent().size(), 1u);
    Bytes frame = aclSent()[0].payload;
    // Four header bytes, three of payload and two of frame check.
    ASSERT_EQ(frame.size(), 4u + 3 + 2);
    // The frame check comes last, low byte first, and covers the header as well as the payload.
    OI_UINT16 fcs = (OI_UINT16)(frame[7] | frame[8] << 8);
    EXPECT_TRUE(OI_L2CAP_CheckFcs(frame.data(), 4, frame.data() + 4, 3, fcs));
}

// The timer runs from the latest write, not the first. At 58 s the first packet is long overdue,
// but only 29 s have passed since the second write; another 1.1 s makes 30.1 s and it fires.
TEST_F(Queue, SendTimeoutFiresWhenNothingLeaves) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5, L2CAP_NO_LATENCY, true);
    setFreeSlots(0);
    write(c, Bytes{1});
    advanceMs(29000);
    write(c, Bytes{2});  // re-arms
    advanceMs(29000);
    EXPECT_TRUE(timeouts.empty());
    advanceMs(1100);
    EXPECT_EQ(timeouts, (std::vector<OI_UINT16>{c->cid}));
    // A packet that leaves cancels it.
    timeouts.clear();
    write(c, Bytes{3});
    setFreeSlots(8);
    BT_L2CAP_Queue_Schedule();
    // Longer than the timeout: the write of the third packet armed the timer again, and sending
    // must have stopped it.
    advanceMs(31000);
    EXPECT_TRUE(timeouts.empty());
}

// The callback belongs to the second packet, but one more is outstanding on the link when that
// packet leaves. The countdown therefore starts at 2, and the callback comes with the second
// completion.
TEST_F(Queue, CompletionCallbackWaitsForThePacketsOutstanding) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes{1});
    write(c, Bytes{2}, false, &onLinkComplete);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(acl->completionCountdown, 2);
    numberOfCompletedPackets(acl, 1);
    EXPECT_EQ(linkCompletions, 0);
    numberOfCompletedPackets(acl, 1);
    EXPECT_EQ(linkCompletions, 1);
}

TEST_F(Queue, DumpNamesTheState) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    write(c, Bytes{1});
    // Clears earlier output so that the checks see only what the dump writes.
    logs.clear();
    OI_L2CAP_DumpQueues();
    EXPECT_TRUE(logged("TxQ State: READY"));
    EXPECT_TRUE(logged("Frame number 0"));
    EXPECT_TRUE(logged("L2CAP data dump:"));  // the channels follow
}

// Supervisory frames and retransmission need a queue set up for them. On a basic queue the calls
// must return their error, or FALSE for the query, and leave a log line.
TEST_F(Queue, RetransmissionCallsOnABasicQueueAreRefused) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    Bytes frame = pdu(c, Bytes{1});
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_MBUF_Append(&storage.mbuf, frame.data(), (OI_UINT16)frame.size(), MBUF_KEEP);
    L2CAP_PACKET_REQUEST r{};
    r.cid = c->cid;
    r.link = acl;
    r.mbuf = &storage.mbuf;
    EXPECT_EQ(BT_L2CAP_Queue_AddSFrame(&r), OI_L2CAP_QUEUE_SUPERVISION_ERROR);
    L2CAP_PACKET packet{};
    packet.cid = c->cid;
    EXPECT_EQ(BT_L2CAP_Queue_Retransmit(&packet), OI_L2CAP_QUEUE_RETRANS_ERROR);
    EXPECT_TRUE(logged("Can't retransmit a basic flow control channel."));
    EXPECT_FALSE(BT_L2CAP_Queue_HasIFrames(c->cid));
    EXPECT_TRUE(logged("Why is this called with a channel where retransmission isn't enabled ?"));
    EXPECT_EQ(BT_L2CAP_Queue_SetMode(0x0300), OI_STATUS_CID_NOT_FOUND);
}

TEST_F(Queue, SetModeRebuildsTheQueueAndDropsWhatIsQueued) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    write(c, Bytes{1});
    // SetMode takes only the CID and reads the mode from the channel, so the mode has to be
    // changed first.
    c->conn->mode = 3;
    ASSERT_EQ(BT_L2CAP_Queue_SetMode(c->cid), OI_OK);
    // The queue record stays the same across mode changes, so this pointer is still good after the
    // second SetMode. Its contents are rebuilt.
    L2CAP_TX_QUEUE* q = queueOf(c);
    EXPECT_TRUE(q->retransmitEnabled);
    EXPECT_NE(q->sFrames, nullptr);
    EXPECT_EQ(OI_SList_Count(q->iFrames), 0u);
    EXPECT_TRUE(logged("Warning there is packets queued in the basic queue. This will drop packets"));
    c->conn->mode = 0;
    ASSERT_EQ(BT_L2CAP_Queue_SetMode(c->cid), OI_OK);
    EXPECT_FALSE(q->retransmitEnabled);
    EXPECT_EQ(q->sFrames, nullptr);
    // Back in basic mode the queue sends as before.
    EXPECT_EQ(write(c, Bytes{2}), OI_STATUS_SEND_COMPLETE);
    BT_L2CAP_Queue_Schedule();
    // One packet only: the one written before the first mode change was dropped and does not come
    // back.
    EXPECT_EQ(aclSent().size(), 1u);
}

TEST_F(Queue, FlushingAFullQueueTellsTheWriter) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 2, 5);
    write(c, Bytes{1});
    // Takes the last of two places, so from here on a writer is waiting for the completion.
    EXPECT_EQ(write(c, Bytes{2}), OI_OK);
    ASSERT_EQ(OI_L2CAP_FlushTxQueue(c->cid), OI_OK);
    runDispatcher();
    // The flush has to complete that write, or the writer would wait for packets that will never
    // be sent.
    EXPECT_EQ(completions, (std::vector<OI_UINT16>{c->cid}));
    EXPECT_EQ(OI_SList_Count(queueOf(c)->iFrames), 0u);
    // A queue with room left has nobody waiting.
    write(c, Bytes{3});
    ASSERT_EQ(OI_L2CAP_FlushQueue(c->cid), OI_OK);
    runDispatcher();
    // Still the one completion from before: the flushed queue had a free place, so no writer was
    // waiting.
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(OI_L2CAP_FlushQueue(0x0300), OI_STATUS_CID_NOT_FOUND);
}

TEST_F(Queue, MovingChannelsToAnotherLink) {
    OI_HCI_CONNECTION* other = newAcl(0x0043, 0x22);
    OI_L2CAP_CHANNEL* moved = openChannel(acl, 8, 5);
    OI_L2CAP_CHANNEL* kept = openChannel(acl, 8, 5);
    write(moved, Bytes(60, 'm'));
    write(moved, Bytes{1});
    write(kept, Bytes{2});
    setFreeSlots(1);
    BT_L2CAP_Queue_Schedule();  // the first piece of the long PDU
    // The CID given names the channel that stays; the other channel of the old link moves.
    BT_L2CAP_Queue_MoveLink(acl, other, kept->cid);
    EXPECT_EQ(moved->conn->link, other);
    EXPECT_EQ(kept->conn->link, acl);
    setFreeSlots(8);
    BT_L2CAP_Queue_Schedule();
    std::vector<OI_UINT16> handles;
    for (auto& p : aclSent()) handles.push_back(p.handle);
    // The rest of the started PDU and the queued one follow the channel to the new link.
    EXPECT_EQ(handles, (std::vector<OI_UINT16>{0x0042, 0x0043, 0x0043, 0x0043, 0x0042}));
}

namespace externalsend {
std::vector<Bytes> sent;
OI_STATUS send(OI_UINT16, OI_UINT8, OI_MBUF* mbuf, OI_UINT16 length) {
    Bytes b(length);
    // This transport is handed the buffer itself and pulls the bytes from it, unlike the HCI
    // transports above, which call OI_HciIfc_CopyPayload.
    OI_MBUF_PullBytes(b.data(), mbuf, length);
    sent.push_back(b);
    return OI_HCI_TX_COMPLETE;
}
}  // namespace externalsend

// Packets on such a link are counted against the slots of its own transport, not against the ACL
// or LE buffers of the controller.
TEST_F(Queue, LinksOfTheExternalTransportAreAdmitted) {
    externalsend::sent.clear();
    OI_HCIFlow_AddExternalTransport(7, 2, 64, &externalsend::send);
    OI_UINT8 leAddr[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(leAddr);
    ASSERT_NE(le, nullptr);
    OI_HCI_CONNECTION* other = OI_HCI_AllocOtherConnection(le);
    ASSERT_NE(other, nullptr);
    // Ties the link to the transport registered above under the same number, 7.
    other->other.transportId = 7;
    other->lmHandle = 0x0100;
    OI_L2CAP_CHANNEL* c = openChannel(other, 8, 5);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(write(c, Bytes{(OI_BYTE)i}), OI_STATUS_SEND_COMPLETE);
    BT_L2CAP_Queue_Schedule();
    // Two slots on the external transport: two go, the third waits for its completion.
    ASSERT_EQ(externalsend::sent.size(), 2u);
    EXPECT_EQ(externalsend::sent[0], pdu(c, Bytes{0}));
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT);
    // Frees both slots. The scheduler is in HALT, so the completion event itself sends the third
    // packet.
    numberOfCompletedPackets(other, 2);
    EXPECT_EQ(externalsend::sent.size(), 3u);
    EXPECT_EQ(assertions(), 0);
}

TEST_F(Queue, LeCreditQueuesIgnoreStallsAndUnmeteredLinksSkipThePool) {
    OI_UINT8 leAddr[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(leAddr);
    ASSERT_NE(le, nullptr);
    le->lmHandle = 0x0050;
    le->le.linkState = OI_HCI_CONNECTED;
    // Opened without a queue, so that one can be registered by hand after the channel's mode is
    // set to 5.
    OI_L2CAP_CHANNEL* credit = openChannel(le, 0, 0);
    credit->conn->mode = 5;
    L2CAP_TX_QUEUE* q = nullptr;
    ASSERT_EQ(BT_L2CAP_Queue_Register(credit->cid, 15, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
    OI_L2CAP_CHANNEL* basic = openChannel(le, 8, 5);
    OI_L2CAP_StallLinkQueues(le, 0, TRUE);
    // The stall does mark the credit queue too. The scheduler ignores the mark for this mode, so
    // its packet leaves while the basic channel's is held.
    EXPECT_TRUE(q->stalled);
    write(credit, Bytes{'c'});
    write(basic, Bytes{'b'});
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(sentCids(), (std::vector<OI_UINT16>{credit->conn->remoteCid}));
    OI_L2CAP_StallLinkQueues(le, 0, FALSE);
    // An unmetered link sends with the LE pool empty.
    OI_HCIFlow_State()->curNumLeSlotsAvail = 0;
    // Works out the LE ready flag again after the slot count was changed directly.
    OI_HCIFlow_UpdateLeReady(nullptr);
    BT_L2CAP_Queue_Schedule();
    // The stall is gone, but the basic packet is now held because the pool is empty.
    EXPECT_EQ(sentCids().size(), 1u);
    le->le.unmetered = 1;
    BT_L2CAP_Queue_Kick(TRUE);
    EXPECT_EQ(sentCids().size(), 2u);
}

namespace lesecurity {
// The callback table L2CAP registered, kept so that the test can call it as the security manager
// would. It is null while none is registered.
const LE_SECURITY_CALLBACKS* entry;
OI_STATUS registerEntry(const LE_SECURITY_CALLBACKS* e) {
    entry = e;
    return OI_OK;
}
OI_STATUS unregisterEntry(const LE_SECURITY_CALLBACKS*) {
    entry = nullptr;
    return OI_OK;
}
}  // namespace lesecurity

TEST_F(Queue, LinkEventsKickAHaltedScheduler) {
    // L2CAP registers with the LE security manager when there is one.
    LE_HOST_SERVICES services{};
    services.securityRegisterCallbacks = &lesecurity::registerEntry;
    services.securityUnregisterCallbacks = &lesecurity::unregisterEntry;
    LE_Host_Register(&services);
    // An Init while L2CAP is running changes nothing, so it has to be stopped first for the new
    // start to see the LE services.
    OI_L2CAP_TerminateTxLoop();
    ASSERT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
    ASSERT_NE(lesecurity::entry, nullptr);
    ASSERT_NE(devmgr.modeChangeHook, nullptr);
    ASSERT_NE(secmgr.encryptionChange, nullptr);
    OI_L2CAP_AllocRxBuffer(acl);
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);

    // The handlers have different signatures, so each row wraps its call in a function without
    // arguments.
    struct Event {
        const char* name;
        std::function<void()> fire;
    };
    const Event events[] = {
        {"mode change", [&] { devmgr.modeChangeHook(OI_OK, acl, 0, 0); }},
        {"encryption on", [&] { secmgr.encryptionChange(OI_OK, acl, TRUE); }},
        {"LE encryption", [&] { lesecurity::entry->encryptionChanged(acl, OI_OK, TRUE, nullptr); }},
    };
    size_t expected = 0;
    for (const Event& e : events) {
        acl->acl.mode = OI_HCI_MODE_CHANGE_PENDING;  // data held
        write(c, Bytes{1});
        BT_L2CAP_Queue_Schedule();
        ASSERT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_HALT) << e.name;
        // Makes the link able to send again without telling the scheduler, so the packet can leave
        // only if the event itself runs a pass.
        acl->acl.mode = 0;
        e.fire();
        EXPECT_EQ(aclSent().size(), ++expected) << e.name;
    }
    // Encryption going off lets nothing new go.
    acl->acl.mode = OI_HCI_MODE_CHANGE_PENDING;
    write(c, Bytes{1});
    BT_L2CAP_Queue_Schedule();
    acl->acl.mode = 0;
    // The link could send by now, but encryption going off must not run a pass, so the packet
    // stays queued.
    secmgr.encryptionChange(OI_OK, acl, FALSE);
    EXPECT_EQ(aclSent().size(), expected);
    OI_L2CAP_TerminateTxLoop();
    // Stopping L2CAP must also withdraw its callbacks from the security manager.
    EXPECT_EQ(lesecurity::entry, nullptr);
    // The services record is local to this test, so it is withdrawn before the test ends. L2CAP is
    // then started again without it.
    LE_Host_Register(nullptr);
    ASSERT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
}

// ---- The TxLoop thread -------------------------------------------------------------------

TEST_F(Queue, TheTxLoopSendsWhenTheLockIsReleased) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes{1});
    EXPECT_TRUE(OI_L2CAP_TxPending());
    // Releasing the lock wakes the TxLoop; it takes the lock and runs the pass.
    ASSERT_TRUE(waitUnlocked([&] { return aclSent().size() == 1; }));
}

// Each round stops L2CAP with a packet possibly still queued, then starts it again. Queues, thread
// and counts must begin afresh every time.
TEST_F(Queue, StartTerminateStartAgain) {
    for (int round = 0; round < 3; ++round) {
        OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
        write(c, Bytes{(OI_BYTE)round});
        OI_L2CAP_TerminateTxLoop();  // joins the thread, frees whatever is queued
        EXPECT_FALSE(BT_L2CAP_Queue_IsRunning());
        // The fixed queues go as well, not only those of open channels.
        EXPECT_EQ(BT_L2CAP_Queue_Find(0x0001), nullptr);
        ASSERT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
        OI_L2CAP_AllocRxBuffer(acl);
    }
    // Only the two fixed queues: the channels opened in the rounds left no queue behind.
    EXPECT_EQ(BT_L2CAP_Queue_Count(), 2);
    OI_L2CAP_CHANNEL* c = openChannel(acl, 8, 5);
    write(c, Bytes{9});
    // Shows that the thread made by the last start is alive and wakes when the lock is released.
    ASSERT_TRUE(waitUnlocked([&] { return aclSent().size() == 1; }));
}

}  // namespace
