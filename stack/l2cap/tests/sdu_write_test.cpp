// SDU framing through the transmit queues down to the recording HCI transport.

#include <gtest/gtest.h>

#include <vector>

#include "stack/hci/hci_flow.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/l2cap/sdu_write.h"
#include "stack/l2cap/tests/queue_fixture.h"
#include "stack/runtime/osport.h"

namespace {

using hcitest::Bytes;
using l2captest::QueueFixture;

// Byte i is i * 7 + 1 cut to eight bits, so pattern(3) is 1, 8, 15. As 7 is odd, the values repeat
// only after 256 bytes, and a lost, swapped or doubled segment shows when the rebuilt SDU is
// compared.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (OI_BYTE)(i * 7 + 1);
    return b;
}

// The caller's MBUF over a buffer the test keeps.
struct Sdu {
    // The MBUF is built over the member copy, not over the argument, so a temporary such as
    // pattern(48) may be passed. The size goes through a 16-bit cast, which limits an SDU here to
    // 65535 bytes.
    explicit Sdu(const Bytes& b) : bytes(b) {
        OI_MBUF_Init(&storage.mbuf, 1);
        OI_MBUF_Append(&storage.mbuf, bytes.data(), (OI_UINT16)bytes.size(), MBUF_KEEP);
    }
    OI_MBUF* mbuf() { return &storage.mbuf; }
    Bytes bytes;
    OI_MBUF_STORAGE storage;
};

class SduWrite : public QueueFixture {
  protected:
    void SetUp() override {
        QueueFixture::SetUp();
        // The largest MPS in these tests is 1000, so a frame stays below this size and one ACL
        // payload can be read as one whole PDU.
        OI_HCIFlow_State()->MaxAclDataPacketSize = 1021;  // every PDU in one piece
    }
    // A channel in the given mode, its queue made after the mode (the queue's kind follows it).
    OI_L2CAP_CHANNEL* channelInMode(OI_UINT8 mode, OI_UINT8 maxPackets, bool fcs = false) {
        OI_L2CAP_CHANNEL* c = openChannel(acl, 0, 0);
        c->conn->mode = mode;
        c->conn->fcs = fcs ? 1 : 0;
        c->conn->outMtu = 0xFFFF;  // the segmentation under test, not the peer's MTU
        L2CAP_TX_QUEUE* q = nullptr;
        // EXPECT is used because a gtest ASSERT can't appear in a function that returns a value.
        EXPECT_EQ(BT_L2CAP_Queue_Register(c->cid, maxPackets, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
        c->txQueue = q;
        return c;
    }
    // Everything the queues let go, the controller completing each round.
    std::vector<Bytes> pdus() {
        std::vector<Bytes> out;
        for (;;) {
            // One round may release only part of the queue, so schedule, collect and complete
            // repeat until a round sends nothing.
            BT_L2CAP_Queue_Schedule();
            auto sent = aclSent();
            // The packets were taken just above. Without this clearing they would be collected
            // again in the next round and the loop would never see an empty one.
            transport.packets.clear();
            if (sent.empty()) return out;
            for (auto& p : sent) out.push_back(p.payload);
            // Completing all that is outstanding gives the controller's buffers back. Otherwise
            // later rounds could stop for lack of them with packets still queued.
            numberOfCompletedPackets(acl, acl->outstandingPackets);
        }
    }
    OI_UINT32 queued(const OI_L2CAP_CHANNEL* c) { return OI_SList_Count(queueOf(c)->iFrames); }
};

// Basic mode sends an SDU as one frame. 48 bytes pass at an MTU of 48, 49 are refused, and the
// single PDU collected afterwards shows that the refused write queued nothing.
TEST_F(SduWrite, BasicModeUpToTheMtu) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 4, 5);
    c->conn->outMtu = 48;
    Sdu exact(pattern(48));
    EXPECT_EQ(OI_ConnectMan_WriteMBUF(c, exact.mbuf()), OI_STATUS_SEND_COMPLETE);
    Sdu over(pattern(49));
    EXPECT_EQ(OI_ConnectMan_WriteMBUF(c, over.mbuf()), OI_L2CAP_MTU_EXCEEDED);
    EXPECT_TRUE(logged("MTU size (48) exceeded! - data length = 49"));
    auto sent = pdus();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], pdu(c, pattern(48)));

    // With an FCS the header counts it and the frame ends with it.
    c->conn->fcs = 1;
    Sdu small(pattern(5));
    EXPECT_EQ(OI_ConnectMan_WriteMBUF(c, small.mbuf()), OI_STATUS_SEND_COMPLETE);
    sent = pdus();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 4u + 5 + 2);
    EXPECT_EQ(L2CAP_GetLE16(sent[0].data()), 7);
    // The FCS covers the 4-byte header and the 5 data bytes, so it is read at offset 4 + 5 = 9.
    EXPECT_TRUE(OI_L2CAP_CheckFcs(sent[0].data(), 4, sent[0].data() + 4, 5, L2CAP_GetLE16(sent[0].data() + 9)));
}

// The queue has one place. The write that takes it returns OI_OK instead of
// OI_STATUS_SEND_COMPLETE, and the next is turned away with its 3 bytes still in the MBUF, so the
// same MBUF can be written again later.
TEST_F(SduWrite, AFailedBasicWriteLeavesTheCallersMbufUnread) {
    OI_L2CAP_CHANNEL* c = openChannel(acl, 1, 5);
    Sdu first(pattern(3));
    EXPECT_EQ(OI_ConnectMan_WriteMBUF(c, first.mbuf()), OI_OK);  // the last place
    Sdu second(pattern(3));
    EXPECT_EQ(OI_ConnectMan_WriteMBUF(c, second.mbuf()), OI_STATUS_WRITE_IN_PROGRESS);
    EXPECT_EQ(OI_MBUF_NumBytes(second.mbuf()), 3);
    EXPECT_TRUE(logged("OI_ConnectMan_WriteMBUF"));
}

TEST_F(SduWrite, EnhancedRetransmissionSegmentSizes) {
    struct Case {
        // The expected sizes count the 4-byte L2CAP header within this limit, along with the
        // control field, the SDU length and the FCS.
        OI_UINT16 mps;
        bool fcs;
        OI_UINT16 sdu;
        std::vector<std::pair<OI_UINT16, OI_UINT8>> segments;  // payload bytes, SAR
    };
    // With 1000 and no FCS, an unsegmented frame holds 1000 - 4 - 2 = 994 bytes. One byte more
    // forces a start segment, whose SDU length field leaves 992, and 3 bytes follow. With 100 and
    // an FCS, the start holds 100 - 4 - 2 - 2 - 2 = 90, a continuation 92, and the end takes the
    // remaining 68 of 250.
    const Case cases[] = {
        {1000, false, 994, {{994, L2CAP_SAR_UNSEGMENTED}}},
        {1000, false, 995, {{992, L2CAP_SAR_START}, {3, L2CAP_SAR_END}}},
        {100, true, 250, {{90, L2CAP_SAR_START}, {92, L2CAP_SAR_CONTINUATION}, {68, L2CAP_SAR_END}}},
        {100, false, 1, {{1, L2CAP_SAR_UNSEGMENTED}}},
    };
    for (const Case& k : cases) {
        OI_L2CAP_CHANNEL* c = channelInMode(3, 10, k.fcs);
        Sdu sdu(pattern(k.sdu));
        OI_STATUS s = L2CAP_Ertm_WriteSdu(c, sdu.mbuf(), k.mps, 10);
        EXPECT_EQ(s, OI_STATUS_SEND_COMPLETE) << k.mps << "/" << k.sdu;
        auto sent = pdus();
        // This must stop the test on a mismatch, since the loop below indexes k.segments by the
        // number of frames sent.
        ASSERT_EQ(sent.size(), k.segments.size()) << k.mps << "/" << k.sdu;
        Bytes rebuilt;
        for (size_t i = 0; i < sent.size(); ++i) {
            const Bytes& f = sent[i];
            L2CAP_ENHANCED_CONTROL control;
            L2CAP_DecodeControl(L2CAP_GetLE16(f.data() + 4), &control);
            EXPECT_FALSE(control.isSFrame);
            EXPECT_EQ(control.sar, k.segments[i].second) << i;
            // Data starts after the 4-byte header and the 2-byte control field. A start segment
            // has the 2-byte SDU length in between, which moves it to 8.
            size_t at = 6;
            if (control.sar == L2CAP_SAR_START) {
                EXPECT_EQ(L2CAP_GetLE16(f.data() + 6), k.sdu);
                at = 8;
            }
            size_t data = f.size() - at - (k.fcs ? 2 : 0);
            EXPECT_EQ(data, k.segments[i].first) << i;
            EXPECT_EQ(L2CAP_GetLE16(f.data()), f.size() - 4);
            EXPECT_LE(f.size() - 4, (size_t)k.mps);  // the MPS bounds every frame
            rebuilt.insert(rebuilt.end(), f.begin() + (long)at, f.begin() + (long)(at + data));
        }
        EXPECT_EQ(rebuilt, pattern(k.sdu));
        // Each case opens its own channel, because the FCS setting differs between them.
        ASSERT_EQ(OI_ChanMan_FreeChannel(c), OI_OK);
    }
}

TEST_F(SduWrite, EnhancedRetransmissionRejects) {
    OI_L2CAP_CHANNEL* c = channelInMode(3, 10);
    Sdu empty(Bytes{});
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, empty.mbuf(), 100, 4), OI_L2CAP_CONMAN_DEFAULT);
    Sdu big(pattern(401));
    // The window carries at most 100 * 4 = 400 bytes by this check, so 401 is the first size
    // refused.
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, big.mbuf(), 100, 4), OI_L2CAP_MTU_EXCEEDED);
    EXPECT_TRUE(logged("Error, packet too large (exceeds MaxPDUSize * window)"));
    // The peer's MTU bounds the SDU whatever the window would carry.
    c->conn->outMtu = 300;
    Sdu overMtu(pattern(301));
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, overMtu.mbuf(), 100, 10), OI_L2CAP_MTU_EXCEEDED);
    EXPECT_TRUE(logged("MTU size (300) exceeded! - data length = 301"));
    Sdu atMtu(pattern(300));
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, atMtu.mbuf(), 100, 10), OI_STATUS_SEND_COMPLETE);
    // Emptying the queue here lets the count of 0 further down prove that the refused writes left
    // nothing behind.
    pdus();
    // An MPS with no room for data would never finish the SDU.
    Sdu one(pattern(1));
    // The header, control field and SDU length take 4 + 2 + 2 = 8 bytes, so a start segment would
    // carry no data at all.
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, one.mbuf(), 8, 4), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(queued(c), 0u);
    // Without the mode engine the sizes are not known.
    EXPECT_EQ(OI_ConnectMan_ErtmWriteMBUF(c, one.mbuf()), OI_STATUS_NOT_CONFIGURED);
}

TEST_F(SduWrite, LeCreditKFrames) {
    OI_L2CAP_CHANNEL* c = channelInMode(5, 15);
    c->conn->outMtu = 100;
    Sdu sdu(pattern(40));
    // The 23 bytes include the 4-byte header: the first frame has 23 - 4 - 2 = 17 bytes for data,
    // later ones have 19.
    EXPECT_EQ(LE_L2CAP_WriteSdu(c, sdu.mbuf(), 23), OI_STATUS_SEND_COMPLETE);
    auto sent = pdus();
    ASSERT_EQ(sent.size(), 3u);
    // 17, 19 and 4 SDU bytes; the first also carries the SDU length.
    EXPECT_EQ(L2CAP_GetLE16(sent[0].data()), 19);
    EXPECT_EQ(L2CAP_GetLE16(sent[0].data() + 4), 40);
    EXPECT_EQ(L2CAP_GetLE16(sent[1].data()), 19);
    EXPECT_EQ(L2CAP_GetLE16(sent[2].data()), 4);
    // The first frame loses its header and SDU length, 6 bytes, while the others lose only the
    // 4-byte header.
    Bytes rebuilt(sent[0].begin() + 6, sent[0].end());
    for (size_t i = 1; i < 3; ++i) rebuilt.insert(rebuilt.end(), sent[i].begin() + 4, sent[i].end());
    EXPECT_EQ(rebuilt, pattern(40));
    for (auto& f : sent) EXPECT_EQ(L2CAP_GetLE16(f.data() + 2), c->conn->remoteCid);

    Sdu empty(Bytes{});
    EXPECT_EQ(LE_L2CAP_WriteSdu(c, empty.mbuf(), 23), OI_L2CAP_CONMAN_DEFAULT);
    Sdu over(pattern(101));
    EXPECT_EQ(LE_L2CAP_WriteSdu(c, over.mbuf(), 23), OI_L2CAP_MTU_EXCEEDED);
    Sdu tiny(pattern(3));
    // 6 bytes are used up by the header and the SDU length, which leaves no room for data in the
    // first frame.
    EXPECT_EQ(LE_L2CAP_WriteSdu(c, tiny.mbuf(), 6), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(queued(c), 0u);
}

TEST_F(SduWrite, ASegmentedSduIsQueuedWholeOrNotAtAll) {
    OI_L2CAP_CHANNEL* c = channelInMode(5, 15);
    c->conn->outMtu = 100;
    // Memory failing at every step of the write: never a part of the SDU in the queue.
    int whole = 0;
    for (int after = 0; after < 40; ++after) {
        Sdu sdu(pattern(40));
        OI_MEMMGR_FailAfter(after);
        OI_STATUS s = LE_L2CAP_WriteSdu(c, sdu.mbuf(), 23);
        // Failing ends right after the write, so the counting and flushing below run with memory
        // working again.
        OI_MEMMGR_FailAfter(-1);
        OI_UINT32 n = queued(c);
        if (s == OI_STATUS_OUT_OF_MEMORY) {
            EXPECT_EQ(n, 0u) << after;
            EXPECT_EQ(OI_MBUF_NumBytes(sdu.mbuf()), 40) << after;  // rewound for a retry
        } else {
            ASSERT_EQ(s, OI_STATUS_SEND_COMPLETE) << after;
            EXPECT_EQ(n, 3u) << after;
            ++whole;
        }
        // Each round needs an empty queue. Packets left from a successful round would add to the
        // next count of 3 and spoil the check for 0.
        OI_L2CAP_FlushQueue(c->cid);
    }
    // If every round ran out of memory, the loop would pass without ever seeing a whole SDU
    // queued.
    EXPECT_GT(whole, 0);
}

TEST_F(SduWrite, AnSduWithoutRoomWaitsAndItsWriterIsTold) {
    OI_L2CAP_CHANNEL* c = channelInMode(3, 3);
    Sdu one(pattern(10));
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, one.mbuf(), 100, 10), OI_STATUS_SEND_COMPLETE);
    Sdu three(pattern(250));  // three segments, two places left
    // Without an FCS the segments are 92, 94 and 64 bytes. Two would fit beside the one already
    // queued, but the SDU is refused as a whole, so the count stays at 1.
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, three.mbuf(), 100, 10), OI_STATUS_WRITE_IN_PROGRESS);
    EXPECT_EQ(queued(c), 1u);
    EXPECT_TRUE(logged("Failed to send packet. Bailing."));
    EXPECT_EQ(OI_MBUF_NumBytes(three.mbuf()), 250);
    pdus();
    runDispatcher();
    // The refused writer is called once, after the queue has drained and the dispatcher has run.
    // That is its cue to write the same MBUF again.
    EXPECT_EQ(completions, (std::vector<OI_UINT16>{c->cid}));
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, three.mbuf(), 100, 10), OI_OK);
    EXPECT_EQ(pdus().size(), 3u);
    // An SDU of more segments than the queue holds still goes into an empty queue.
    Sdu many(pattern(600));
    // 600 bytes make 92 + 5 * 94 + 38, seven segments for three places. Refusing this on an empty
    // queue would leave the writer waiting forever, as no draining could make enough room.
    EXPECT_EQ(L2CAP_Ertm_WriteSdu(c, many.mbuf(), 100, 10), OI_OK);
    EXPECT_EQ(pdus().size(), 7u);
}

TEST_F(SduWrite, TheCompletionMarkerGoesWithTheFirstPacket) {
    OI_L2CAP_CHANNEL* c = channelInMode(5, 15);
    c->conn->outMtu = 100;
    c->nextCompletionMarker = &QueueFixture::onLinkComplete;
    Sdu sdu(pattern(40));
    ASSERT_EQ(LE_L2CAP_WriteSdu(c, sdu.mbuf(), 23), OI_STATUS_SEND_COMPLETE);
    // The marker is used up by the write, so a later SDU does not carry it again.
    EXPECT_EQ(c->nextCompletionMarker, nullptr);
    auto* first = static_cast<L2CAP_PACKET*>(OI_SList_PeekHead(queueOf(c)->iFrames));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->completionCallback, &QueueFixture::onLinkComplete);
    auto* second = static_cast<L2CAP_PACKET*>(OI_SList_First(queueOf(c)->iFrames)->next->item);
    EXPECT_EQ(second->completionCallback, nullptr);
}

TEST_F(SduWrite, FixedChannels) {
    OI_L2CAP_CHANNEL* att;
    ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0004, 3, 8, 8, &att, nullptr), OI_OK);
    ASSERT_NE(queueOf(att), nullptr);
    // A fixed channel keeps its MTU in its own part, not in conn, and the 23 and 24 byte writes
    // test both sides of it.
    att->fixed->mtu = 23;
    Sdu sdu(pattern(23));
    EXPECT_EQ(OI_ConnectMan_FixedWriteMBUF(acl, 0x0004, sdu.mbuf()), OI_STATUS_SEND_COMPLETE);
    auto sent = pdus();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(L2CAP_GetLE16(sent[0].data()), 23);
    EXPECT_EQ(L2CAP_GetLE16(sent[0].data() + 2), 0x0004);
    Sdu over(pattern(24));
    EXPECT_EQ(OI_ConnectMan_FixedWriteMBUF(acl, 0x0004, over.mbuf()), OI_L2CAP_MTU_EXCEEDED);
    OI_L2CAP_CHANNEL* co = openChannel(acl, 4, 5);
    // A connection-oriented CID and one with no channel allocated here get the same status.
    EXPECT_EQ(OI_ConnectMan_FixedWriteMBUF(acl, co->cid, sdu.mbuf()), OI_L2CAP_FIXCHAN_WRONG_TYPE);
    EXPECT_EQ(OI_ConnectMan_FixedWriteMBUF(acl, 0x0007, sdu.mbuf()), OI_L2CAP_FIXCHAN_WRONG_TYPE);
    EXPECT_TRUE(logged("is not a fixed channel"));
    // Freeing the fixed channel takes its queue with it.
    ASSERT_EQ(OI_ChanMan_FreeChannel(att), OI_OK);
    EXPECT_EQ(BT_L2CAP_Queue_Find(0x0004), nullptr);
}

}  // namespace
