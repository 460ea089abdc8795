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
        channel = openChannel(acl, 0, 5);
        channel->conn->fcs = 1;
        channel->conn->inMtu = 200;
        channel->recvDataInd = [](OI_UINT16, const OI_BYTE* d, OI_UINT16 n) {
            received.emplace_back(d, d + n);
        };
        ASSERT_EQ(BT_L2CAP_Flow_InitChannel(channel, L2CAP_FLOW_MODE_E_RETRANSMIT, FALSE), OI_OK);
        channel->conn->txParams = {4, 3, 1000, 1000, 20, 0};
        L2CAP_TX_QUEUE* q = nullptr;
        ASSERT_EQ(BT_L2CAP_Queue_Register(channel->cid, 5, 5, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
        channel->txQueue = q;
        received.clear();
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

    // A PDU from the peer with its FCS, through the receive path.
    void peerSends(OI_UINT16 control, const Bytes& rest = {}) {
        Bytes pdu(4);
        L2CAP_WriteBasicHeader(pdu.data(), static_cast<OI_UINT16>(2 + rest.size() + 2), channel->cid);
        pdu.push_back(static_cast<OI_BYTE>(control & 0xFF));
        pdu.push_back(static_cast<OI_BYTE>(control >> 8));
        pdu.insert(pdu.end(), rest.begin(), rest.end());
        OI_UINT16 fcs = 0;
        OI_FCS_Update(pdu.data(), pdu.size(), &fcs);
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
    EXPECT_EQ(writeSdu(sdu), OI_STATUS_SEND_COMPLETE);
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

}  // namespace
