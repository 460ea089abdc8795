// The enhanced-retransmission engine on the real transmit queue and receive path: what the
// controller is handed, and what the engine does with PDUs from it.

#include <gtest/gtest.h>

#include "stack/l2cap/ertm.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/sdu_write.h"
#include "stack/l2cap/tests/queue_fixture.h"

namespace {

using hcitest::Bytes;

struct Pdu {
    OI_UINT16 cid;
    L2CAP_ENHANCED_CONTROL control;
    Bytes payload;  // after the control field, FCS removed
    bool fcsOk;
};

class ErtmQueue : public l2captest::QueueFixture {
  protected:
    void SetUp() override {
        QueueFixture::SetUp();
        L2CAP_QUEUE_CLIENT client{};
        BT_L2CAP_Flow_FillQueueClient(&client);
        BT_L2CAP_Queue_SetClient(&client);
        openErtm();
        received.clear();
    }

    void openErtm() {
        channel = openChannel(acl, 0, 5);
        channel->conn->fcs = 1;
        channel->conn->inMtu = 200;
        // The largest SDU written here is 50 bytes: three frames of the send MPS.
        channel->conn->outMtu = 50;
        channel->recvDataInd = [](OI_UINT16, const OI_BYTE* d, OI_UINT16 n) {
            received.emplace_back(d, d + n);
        };
        ASSERT_EQ(BT_L2CAP_Flow_InitChannel(channel, L2CAP_FLOW_MODE_E_RETRANSMIT, FALSE), OI_OK);
        channel->conn->txParams = {4, 3, 1000, 1000, 20, 0};
        L2CAP_TX_QUEUE* q = nullptr;
        ASSERT_EQ(BT_L2CAP_Queue_Register(channel->cid, 5, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
        channel->txQueue = q;
    }

    OI_STATUS writeSdu(const Bytes& sdu) {
        OI_MBUF_STORAGE storage;
        OI_MBUF_Init(&storage.mbuf, OI_MBUF_MAX_STATIC_CELLS);
        OI_MBUF_Append(&storage.mbuf, sdu.data(), static_cast<OI_UINT16>(sdu.size()), MBUF_KEEP);
        return OI_ConnectMan_ErtmWriteMBUF(channel, &storage.mbuf);
    }

    // The PDUs handed to the controller since the last call, rebuilt from the ACL pieces.
    std::vector<Pdu> pdus() {
        std::vector<Bytes> whole;
        for (const l2captest::AclPiece& p : aclSent()) {
            if (p.boundary == 1 && !whole.empty()) {
                whole.back().insert(whole.back().end(), p.payload.begin(), p.payload.end());
            } else {
                whole.push_back(p.payload);
            }
        }
        transport.packets.clear();
        std::vector<Pdu> out;
        for (const Bytes& b : whole) {
            Pdu pdu{};
            pdu.cid = L2CAP_GetLE16(b.data() + 2);
            const OI_UINT16 length = static_cast<OI_UINT16>(b.size() - 4 - 2);
            OI_UINT16 fcs = 0;
            OI_FCS_Update(b.data(), b.size() - 2, &fcs);
            pdu.fcsOk =
                fcs == L2CAP_GetLE16(b.data() + b.size() - 2) && L2CAP_GetLE16(b.data()) == b.size() - 4;
            L2CAP_DecodeControl(L2CAP_GetLE16(b.data() + 4), &pdu.control);
            pdu.payload.assign(b.begin() + 6, b.begin() + 6 + (length - 2));
            out.push_back(pdu);
        }
        return out;
    }

    // A PDU from the peer with its FCS (spoilt when asked), through the receive path.
    void peerSends(OI_UINT16 control, const Bytes& rest = {}, bool badFcs = false) {
        Bytes pdu(4);
        L2CAP_WriteBasicHeader(pdu.data(), static_cast<OI_UINT16>(2 + rest.size() + 2), channel->cid);
        pdu.push_back(static_cast<OI_BYTE>(control & 0xFF));
        pdu.push_back(static_cast<OI_BYTE>(control >> 8));
        pdu.insert(pdu.end(), rest.begin(), rest.end());
        OI_UINT16 fcs = 0;
        OI_FCS_Update(pdu.data(), pdu.size(), &fcs);
        if (badFcs) fcs ^= 0x8000;
        pdu.push_back(static_cast<OI_BYTE>(fcs & 0xFF));
        pdu.push_back(static_cast<OI_BYTE>(fcs >> 8));
        OI_L2CAP_HciDataReceived(acl, 2, 0, pdu.data(), static_cast<OI_UINT16>(pdu.size()));
    }

    OI_L2CAP_CHANNEL* channel = nullptr;
    static std::vector<Bytes> received;
};

std::vector<Bytes> ErtmQueue::received;

TEST_F(ErtmQueue, SegmentsGoOutNumberedAndAreKeptUntilAcknowledged) {
    Bytes sdu(50);
    for (size_t i = 0; i < sdu.size(); ++i) sdu[i] = static_cast<OI_BYTE>(i);
    // Three of the queue's five places are taken: another SDU of the MTU would not fit.
    EXPECT_EQ(writeSdu(sdu), OI_OK);
    BT_L2CAP_Queue_Schedule();
    std::vector<Pdu> out = pdus();
    ASSERT_EQ(out.size(), 3u);  // 18 + 20 + 12 bytes of payload after the start frame's SDU length
    Bytes rebuilt;
    for (OI_UINT8 i = 0; i < 3; ++i) {
        EXPECT_TRUE(out[i].fcsOk);
        EXPECT_EQ(out[i].cid, channel->conn->remoteCid);
        EXPECT_FALSE(out[i].control.isSFrame);
        EXPECT_EQ(out[i].control.txSeq, i);
        EXPECT_EQ(out[i].control.reqSeq, 0);
        rebuilt.insert(rebuilt.end(), out[i].payload.begin() + (i == 0 ? 2 : 0), out[i].payload.end());
    }
    EXPECT_EQ(out[0].control.sar, L2CAP_SAR_START);
    EXPECT_EQ(out[2].control.sar, L2CAP_SAR_END);
    EXPECT_EQ(rebuilt, sdu);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 3);

    // The peer lost the second one.
    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_REJ, 1, FALSE, FALSE));
    BT_L2CAP_Queue_Schedule();
    out = pdus();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].control.txSeq, 1);
    EXPECT_EQ(out[1].control.txSeq, 2);
    EXPECT_EQ(out[0].control.sar, L2CAP_SAR_CONTINUATION);
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 2);

    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_RR, 3, FALSE, FALSE));
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);
}

// The peer asks for frames again and then acknowledges them before the copies leave: its first
// copies arrived after all. The copies stay behind; a receiver whose window moved on could take
// a late one for a frame far ahead.
TEST_F(ErtmQueue, RetransmissionsAcknowledgedWhileQueuedDoNotGo) {
    EXPECT_EQ(writeSdu(Bytes(50, 4)), OI_OK);
    BT_L2CAP_Queue_Schedule();
    ASSERT_EQ(pdus().size(), 3u);
    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_REJ, 0, FALSE, FALSE));
    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_RR, 2, FALSE, FALSE));
    BT_L2CAP_Queue_Schedule();
    std::vector<Pdu> out = pdus();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].control.isSFrame);
    EXPECT_EQ(out[0].control.txSeq, 2);
    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_RR, 3, FALSE, FALSE));
    EXPECT_EQ(BT_L2CAP_Ertm_UnackedCount(channel->cid), 0);
    BT_L2CAP_Queue_Schedule();
    EXPECT_TRUE(pdus().empty());
}

TEST_F(ErtmQueue, WindowHoldsFramesBackUntilAcknowledged) {
    EXPECT_EQ(writeSdu(Bytes(14, 1)), OI_STATUS_SEND_COMPLETE);
    for (int i = 0; i < 4; ++i) writeSdu(Bytes(14, 1));
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(pdus().size(), 4u);  // window 4
    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_RR, 2, FALSE, FALSE));
    BT_L2CAP_Queue_Schedule();
    std::vector<Pdu> out = pdus();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control.txSeq, 4);
}

// A write is answered "write again at once" only while an SDU of the MTU still fits: the frames
// of one SDU are queued all or none, so the writer told so must not then hear "full".
TEST_F(ErtmQueue, AWriterIsToldToGoOnOnlyWhileAWholeSduFits) {
    EXPECT_EQ(writeSdu(Bytes(14, 1)), OI_STATUS_SEND_COMPLETE);  // 1 of 5 places
    EXPECT_EQ(writeSdu(Bytes(14, 2)), OI_STATUS_SEND_COMPLETE);  // 2: three more still fit
    EXPECT_EQ(writeSdu(Bytes(14, 3)), OI_OK);                    // 3: the writer waits
    EXPECT_EQ(writeSdu(Bytes(50, 4)), OI_STATUS_WRITE_IN_PROGRESS);
    BT_L2CAP_Queue_Schedule();
    EXPECT_EQ(pdus().size(), 3u);
    EXPECT_EQ(writeSdu(Bytes(50, 4)), OI_OK);
}

TEST_F(ErtmQueue, ReceivedFramesAreDeliveredAndAcknowledged) {
    peerSends(L2CAP_EncodeIFrameControl(0, 0, L2CAP_SAR_UNSEGMENTED, FALSE), {7, 8, 9});
    EXPECT_EQ(received, (std::vector<Bytes>{{7, 8, 9}}));
    advanceMs(100);  // the acknowledgement timer
    BT_L2CAP_Queue_Schedule();
    std::vector<Pdu> out = pdus();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].fcsOk);
    EXPECT_TRUE(out[0].control.isSFrame);
    EXPECT_EQ(out[0].control.function, L2CAP_SFRAME_RR);
    EXPECT_EQ(out[0].control.reqSeq, 1);
    // A frame with a broken FCS never reaches the engine.
    Bytes bad = {0x06,
                 0x00,
                 static_cast<OI_BYTE>(channel->cid & 0xFF),
                 static_cast<OI_BYTE>(channel->cid >> 8),
                 0x02,
                 0x00,
                 1,
                 2,
                 0,
                 0};
    OI_L2CAP_HciDataReceived(acl, 2, 0, bad.data(), static_cast<OI_UINT16>(bad.size()));
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(ErtmQueue, PollAfterRetransmissionTimeoutGoesThroughTheQueue) {
    writeSdu(Bytes(10, 3));
    BT_L2CAP_Queue_Schedule();
    pdus();
    advanceMs(1000);
    BT_L2CAP_Queue_Schedule();
    std::vector<Pdu> out = pdus();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].control.isSFrame);
    EXPECT_TRUE(out[0].control.poll);
    // Answered with F = 1 and nothing acknowledged: the frame goes again.
    peerSends(L2CAP_EncodeSFrameControl(L2CAP_SFRAME_RR, 0, FALSE, TRUE));
    BT_L2CAP_Queue_Schedule();
    out = pdus();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].control.txSeq, 0);
    EXPECT_FALSE(out[0].control.isSFrame);
}

// A peer sending random frames while we write SDUs and time passes: mostly frames a peer could
// send (its own TxSeq in order, now and then repeated or ahead; acknowledgements of what we
// sent; any SAR, SDU lengths beyond the MTU), some with a random control field or a broken
// FCS. The engine may close the channel but never misbehaves, and what it delivers always fits
// the channel's MTU.
TEST_F(ErtmQueue, RandomFramesFromThePeerNeverBreakTheEngine) {
    OI_UINT32 seed = 0x2545F491;
    auto next = [&seed](OI_UINT32 bound) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed % bound;
    };
    int reopened = 0;
    OI_UINT8 peerTx = 0, ourNextTx = 0, lastReq = 0;
    for (int step = 0; step < 4000; ++step) {
        OI_L2CAP_CHANNEL* c = nullptr;
        const OI_UINT16 cid = channel->cid;
        if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &c)) || c != channel || !c->conn ||
            c->conn->state != L2CAP_STATE_OPEN || c->conn->mode != L2CAP_FLOW_MODE_E_RETRANSMIT) {
            // Closed by a violation: the peer carries on with a new channel. One still waiting
            // for its Disconnection Response is ended here, so channels do not pile up.
            if (OI_SUCCESS(OI_ChanMan_GetChannel(cid, &c)) && c == channel) OI_ChanMan_CloseChannel(c, OI_OK);
            ++reopened;
            openErtm();
            if (HasFatalFailure()) return;
            peerTx = ourNextTx = lastReq = 0;
        }
        const OI_UINT8 reqSeq = next(2) ? ourNextTx : lastReq;
        const OI_UINT32 action = next(20);
        if (action < 2) {
            writeSdu(Bytes(1 + next(60), static_cast<OI_BYTE>(step)));
        } else if (action < 4) {
            advanceMs(next(1500));
        } else if (action < 5) {
            // Any control field at all.
            Bytes rest(next(30));
            for (OI_BYTE& b : rest) b = static_cast<OI_BYTE>(next(256));
            peerSends(static_cast<OI_UINT16>(next(0x10000)), rest);
        } else if (action < 9) {
            // RR, RNR or REJ; a selective reject names a frame we sent and the peer has not
            // acknowledged, when there is one.
            static const OI_UINT8 kFunctions[] = {L2CAP_SFRAME_RR, L2CAP_SFRAME_RR, L2CAP_SFRAME_RNR, L2CAP_SFRAME_REJ};
            OI_UINT8 function = kFunctions[next(4)];
            if (next(6) == 0 && lastReq != ourNextTx) function = L2CAP_SFRAME_SREJ;
            peerSends(L2CAP_EncodeSFrameControl(function, function == L2CAP_SFRAME_SREJ ? lastReq : reqSeq,
                                                next(4) == 0, FALSE));
            if (function != L2CAP_SFRAME_SREJ) lastReq = reqSeq;
        } else {
            OI_UINT8 tx = peerTx;
            const OI_UINT32 order = next(20);
            if (order == 0) tx = static_cast<OI_UINT8>((peerTx + 63) % 64);           // a repeat
            else if (order == 1) tx = static_cast<OI_UINT8>((peerTx + 1 + next(3)) % 64);  // ahead
            else peerTx = static_cast<OI_UINT8>((peerTx + 1) % 64);
            const OI_UINT8 sar = static_cast<OI_UINT8>(next(4));
            Bytes rest;
            if (sar == L2CAP_SAR_START) {
                const OI_UINT16 sduLength = static_cast<OI_UINT16>(next(8) == 0 ? 201 + next(100) : 1 + next(100));
                rest = {static_cast<OI_BYTE>(sduLength & 0xFF), static_cast<OI_BYTE>(sduLength >> 8)};
            }
            // Our MPS here is 11 (a 27-byte controller buffer); now and then a frame exceeds it.
            rest.resize(rest.size() + next(next(20) == 0 ? 30 : 10), static_cast<OI_BYTE>(step));
            peerSends(L2CAP_EncodeIFrameControl(tx, reqSeq, sar, FALSE), rest, next(15) == 0);
            lastReq = reqSeq;
        }
        BT_L2CAP_Queue_Schedule();
        // The controller sends what it was given and frees its buffers.
        const OI_UINT16 pieces = static_cast<OI_UINT16>(aclSent().size());
        std::vector<Pdu> sent = pdus();
        if (pieces) numberOfCompletedPackets(acl, pieces);
        for (const Pdu& out : sent) {
            if (!out.control.isSFrame && out.control.txSeq == ourNextTx) ourNextTx = (ourNextTx + 1) % 64;
        }
    }
    for (const Bytes& sdu : received) EXPECT_LE(sdu.size(), 200u);
    // Random control fields break the protocol now and then; some channels must have closed,
    // and plausible frames must have been delivered.
    EXPECT_GT(reopened, 0);
    EXPECT_GT(received.size(), 100u);
}

}  // namespace
