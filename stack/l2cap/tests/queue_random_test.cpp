// The queues under a long random mix of writes, completions, stalls, priority changes, flushes
// and drops on three links, with the controller's side checked after every step: every PDU
// that reaches it arrives whole, in one piece sequence of its own link, and in its channel's
// write order; when everything has gone, the queues hold no memory.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "stack/hci/hci_flow.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/tests/queue_fixture.h"
#include "stack/runtime/osport.h"

namespace {

using hcitest::Bytes;
using l2captest::QueueFixture;

class QueueRandom : public QueueFixture {};

// A payload that names its channel and its sequence number, then a pattern of them.
Bytes payloadFor(OI_UINT16 cid, OI_UINT16 seq, size_t size) {
    Bytes b(4 + size);
    L2CAP_SetLE16(b.data(), cid);
    L2CAP_SetLE16(b.data() + 2, seq);
    for (size_t i = 0; i < size; ++i) b[4 + i] = (OI_BYTE)(cid + seq + i);
    return b;
}

TEST_F(QueueRandom, EveryPduArrivesWholeAndInOrder) {
    OI_HCIFlow_State()->MaxLeDataPacketSize = 27;
    OI_HCI_CONNECTION* acl2 = newAcl(0x0043, 0x22);
    OI_UINT8 leAddr[OI_LE_ADDR_SIZE] = {0, 1, 2, 3, 4, 5, 6};
    OI_HCI_CONNECTION* le = OI_HCI_AllocLeConnection(leAddr);
    ASSERT_NE(le, nullptr);
    le->lmHandle = 0x0050;
    le->le.linkState = OI_HCI_CONNECTED;
    std::vector<OI_HCI_CONNECTION*> links = {acl, acl2, le};

    OI_MEMMGR_STATS baseline;
    ASSERT_TRUE(OI_MEMMGR_GetStats(&baseline));

    std::mt19937 rng(20261221);
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    std::vector<OI_L2CAP_CHANNEL*> channels;
    for (int i = 0; i < 6; ++i) {
        channels.push_back(openChannel(links[(size_t)i % 3], (OI_UINT8)(2 + pick(8)), (OI_UINT8)(1 + pick(14))));
    }
    std::map<OI_UINT16, OI_UINT16> nextSeq;  // per channel
    std::map<OI_UINT16, int> lastSeenSeq;     // per remote CID, at the controller
    std::map<OI_UINT16, Bytes> inProgress;   // per handle
    size_t checked = 0, pdus = 0;

    auto checkController = [&] {
        auto sent = aclSent();
        for (; checked < sent.size(); ++checked) {
            const l2captest::AclPiece& p = sent[checked];
            Bytes& cur = inProgress[p.handle];
            const bool continuation = p.boundary == 1;
            ASSERT_EQ(cur.empty(), !continuation) << (continuation ? "a continuation without a start"
                                                                   : "a new PDU in the middle of another")
                                                  << " on handle " << p.handle;
            cur.insert(cur.end(), p.payload.begin(), p.payload.end());
            ASSERT_GE(cur.size(), 4u);
            size_t total = 4u + L2CAP_GetLE16(cur.data());
            ASSERT_LE(cur.size(), total);
            if (cur.size() < total) continue;
            OI_UINT16 remote = L2CAP_GetLE16(cur.data() + 2);
            OI_UINT16 cid = L2CAP_GetLE16(cur.data() + 4);
            OI_UINT16 seq = L2CAP_GetLE16(cur.data() + 6);
            ASSERT_EQ(Bytes(cur.begin() + 4, cur.end()), payloadFor(cid, seq, cur.size() - 8));
            auto last = lastSeenSeq.find(remote);
            if (last != lastSeenSeq.end()) {
                ASSERT_GT((int)seq, last->second) << "out of order on " << remote;
            }
            lastSeenSeq[remote] = seq;
            cur.clear();
            ++pdus;
        }
    };

    for (int step = 0; step < 4000; ++step) {
        OI_L2CAP_CHANNEL* c = channels[pick(channels.size())];
        OI_HCI_CONNECTION* link = links[pick(links.size())];
        switch (pick(12)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                OI_UINT16 seq = nextSeq[c->cid];
                if (write(c, payloadFor(c->cid, seq, pick(120))) != OI_STATUS_WRITE_IN_PROGRESS) ++nextSeq[c->cid];
                break;
            }
            case 4:
            case 5:
                if (link->outstandingPackets)
                    numberOfCompletedPackets(link, (OI_UINT16)(1 + pick(link->outstandingPackets)));
                break;
            case 6:
                BT_L2CAP_Queue_Schedule();
                break;
            case 7:
                OI_L2CAP_StallLinkQueues(link, 0, pick(3) == 0);
                break;
            case 8:
                OI_L2CAP_SetChannelPriority(c->cid, (OI_UINT8)(1 + pick(19)),
                                            pick(2) ? L2CAP_NO_LATENCY : (OI_UINT32)(10 + pick(100)));
                break;
            case 9:
                if (pick(4) == 0) OI_L2CAP_FlushQueue(c->cid);
                else BT_L2CAP_Queue_DropHead(c->cid);
                break;
            case 10:
                advanceMs(100 * (1 + pick(50)));
                break;
            case 11:
                BT_L2CAP_Queue_Kick(pick(2) ? TRUE : FALSE);
                break;
        }
        checkController();
        if (HasFatalFailure()) return;
    }
    // Everything left goes out.
    OI_L2CAP_StallLinkQueues(acl, 0, FALSE);
    OI_L2CAP_StallLinkQueues(acl2, 0, FALSE);
    OI_L2CAP_StallLinkQueues(le, 0, FALSE);
    for (int i = 0; i < 2000 && (BT_L2CAP_Queue_State() != L2CAP_TXQ_EMPTY || BT_L2CAP_Queue_FragmentCount()); ++i) {
        for (OI_HCI_CONNECTION* l : links) {
            if (l->outstandingPackets) numberOfCompletedPackets(l, l->outstandingPackets);
        }
        BT_L2CAP_Queue_Kick(TRUE);
        BT_L2CAP_Queue_Schedule();
        checkController();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_EMPTY);
    for (auto& [handle, rest] : inProgress) EXPECT_TRUE(rest.empty()) << handle;
    EXPECT_GT(pdus, 300u);  // the mix really sent
    EXPECT_EQ(assertions(), 0);
    runDispatcher();
    for (OI_L2CAP_CHANNEL* c : channels) ASSERT_EQ(OI_ChanMan_FreeChannel(c), OI_OK);
    OI_MEMMGR_STATS after;
    ASSERT_TRUE(OI_MEMMGR_GetStats(&after));
    EXPECT_EQ(after.allocations, baseline.allocations) << "queues, channels or packets left behind";
}

}  // namespace
