/*
 * Drives the L2CAP mode engines directly and records what they ask of the stack around them. The
 * service callbacks get no context pointer, so they find the running test through g_flow, which
 * must be set for as long as the services are installed. An I-frame is a heap record that
 * sendIFrames creates and hands to the engine. The engine gives it back through svc_retransmit,
 * for resend to send again, or ends it through svc_freePacket. The set live follows these records,
 * so TearDown can report one that was never freed.
 */
#include "stack/l2cap/tests/flow_fixture.h"

#include "stack/hci/hci_flow.h"
#include "stack/hci/le_host.h"
#include "stack/l2cap/le_flow.h"

namespace flowtest {

FlowFixture* g_flow = nullptr;

namespace {

// A failing sendStatus returns before anything is recorded, so sent holds the S-frames reported as
// gone. The PDU must reach two bytes past the basic header, because the control field is read from
// there.
OI_STATUS svc_sendSFrame(OI_L2CAP_CHANNEL*, const OI_BYTE* pdu, OI_UINT16 length) {
    if (!OI_SUCCESS(g_flow->sendStatus)) return g_flow->sendStatus;
    SentSFrame s{};
    s.pdu.assign(pdu, pdu + length);
    L2CAP_DecodeControl(L2CAP_GetLE16(pdu + L2CAP_HEADER_SIZE), &s.control);
    g_flow->sent.push_back(s);
    return OI_OK;
}

OI_STATUS svc_retransmit(void* packet) {
    // Packets handed back from newest to oldest end up oldest first: 3, then 2, then 1 leaves the
    // queue as 1, 2, 3.
    g_flow->queue.push_front(static_cast<FakePacket*>(packet));
    return OI_OK;
}

void svc_freePacket(void* packet) {
    auto* p = static_cast<FakePacket*>(packet);
    g_flow->live.erase(p);
    delete p;
}

OI_UINT16 svc_packetCid(const void* p) {
    return static_cast<const FakePacket*>(p)->cid;
}
OI_UINT8 svc_packetTxSeq(const void* p) {
    return static_cast<const FakePacket*>(p)->txSeq;
}
// The pointer leads into the record itself, so the count stays with the packet while it goes back
// to the queue and out again.
OI_UINT8* svc_packetRetryCount(void* p) {
    return &static_cast<FakePacket*>(p)->retryCount;
}
OI_BOOL svc_iFramesWaiting(OI_UINT16) {
    return g_flow->iFramesWaiting ? TRUE : FALSE;
}
void svc_setReady() {
    ++g_flow->readyCount;
}
OI_STATUS svc_disconnect(OI_UINT16 cid) {
    g_flow->disconnects.push_back(cid);
    return OI_OK;
}
OI_STATUS svc_disconnectLe(OI_UINT16 cid) {
    g_flow->leDisconnects.push_back(cid);
    return OI_OK;
}
OI_UINT32 svc_peerFeatures(const OI_HCI_CONNECTION*) {
    return g_flow->peerFeatures;
}

OI_STATUS svc_creditPacket(OI_HCI_CONNECTION*, OI_UINT8, OI_UINT16 cid, OI_UINT16 credits) {
    if (!OI_SUCCESS(g_flow->creditStatus)) return g_flow->creditStatus;
    g_flow->creditPackets.push_back({cid, credits});
    return OI_OK;
}

void owner(OI_UINT16, const OI_BYTE* data, OI_UINT16 length) {
    // Recorded before the hook runs, so a hook that closes the channel still finds this SDU in
    // delivered.
    g_flow->delivered.emplace_back(data, data + length);
    if (g_flow->onDelivery) g_flow->onDelivery(g_flow);
}

}  // namespace

void FlowFixture::SetUp() {
    HciFixture::SetUp();
    g_flow = this;
    // No controller has told its packet size: the MPS starts at its top.
    OI_HCIFlow_State()->MaxAclDataPacketSize = 0;
    BT_L2CAP_Flow_Reset();
    OI_L2CAP_RegisterDefaultConfig();
    ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
    // Filled by position: the order must follow the fields of the struct.
    const L2CAP_FLOW_SERVICES services = {svc_sendSFrame,     svc_retransmit,  svc_freePacket,
                                          svc_packetCid,      svc_packetTxSeq, svc_packetRetryCount,
                                          svc_iFramesWaiting, svc_setReady,    svc_disconnect,
                                          svc_disconnectLe,   nullptr,         svc_peerFeatures};
    BT_L2CAP_Flow_SetServices(&services);
    LE_HOST_SERVICES le{};
    le.signalFlowControlCredit = svc_creditPacket;
    LE_Host_Register(&le);
    const BD_ADDR addr = {{1, 2, 3, 4, 5, 6}};
    link = OI_HCI_AllocAclConnection(&addr, 0);
    ASSERT_NE(link, nullptr);
}

void FlowFixture::TearDown() {
    // Channels end first, while the services and g_flow are still there for callbacks this sets
    // off.
    OI_ChanMan_Terminate();
    // Queued packets are still in live, since svc_retransmit does not take them out. They are
    // removed here so that they neither count as leaked nor get deleted twice.
    for (FakePacket* p : queue) {
        live.erase(p);
        delete p;
    }
    queue.clear();
    EXPECT_TRUE(live.empty()) << live.size() << " sent I-frames were never freed";
    for (FakePacket* p : live) delete p;
    live.clear();
    BT_L2CAP_Flow_SetServices(nullptr);
    BT_L2CAP_Flow_Reset();
    LE_Host_Register(nullptr);
    // The connection lists outlive the zone; nothing of this test may stay on them.
    if (link) OI_HCI_ReleaseConnection(link);
    OI_HCI_ResetConnectionLists();
    g_flow = nullptr;
    HciFixture::TearDown();
}

// No signalling runs: the connection record is filled by hand to look open, and the mode is set up
// last, when link, MTU and peerFeatures are in place.
OI_L2CAP_CHANNEL* FlowFixture::openChannel(OI_UINT8 mode, OI_UINT32 features) {
    peerFeatures = features;
    OI_L2CAP_CHANNEL* c = nullptr;
    EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, mode == L2CAP_FLOW_MODE_LECREDIT),
              OI_OK);
    c->conn->link = link;
    c->conn->state = L2CAP_STATE_OPEN;
    c->conn->remoteCid = 0x0077;
    c->conn->inMtu = 1000;
    c->recvDataInd = owner;
    EXPECT_EQ(BT_L2CAP_Flow_InitChannel(c, mode, FALSE), OI_OK);
    // sendIFrames, recvI, recvS, resend and ertm act on the channel opened last.
    channel = c;
    return c;
}

std::vector<OI_UINT16> FlowFixture::sendIFrames(int n) {
    std::vector<OI_UINT16> controls;
    for (int i = 0; i < n; ++i) {
        auto* p = new FakePacket{channel->cid, 0, 0};
        EXPECT_EQ(BT_L2CAP_Ertm_NextTxSeq(channel->cid, &p->txSeq), OI_OK);
        OI_UINT16 control = 0;
        EXPECT_EQ(BT_L2CAP_Flow_BuildIFrameControl(channel, &control, L2CAP_SAR_UNSEGMENTED, p->txSeq), 2);
        controls.push_back(control);
        // Entered before IFrameSent, because from that call on the engine may free the packet.
        live.insert(p);
        EXPECT_EQ(BT_L2CAP_Ertm_IFrameSent(p), OI_OK);
    }
    return controls;
}

// Builds the PDU from the control field on, without a basic header. A START frame also carries the
// SDU length, low byte first: payload {2} with sduLength 3 gives the two control bytes, then 03 00
// 02.
OI_STATUS FlowFixture::recvI(OI_UINT8 txSeq, OI_UINT8 reqSeq, OI_UINT8 sar, const Bytes& payload,
                             OI_BOOL final, OI_UINT16 sduLength) {
    Bytes pdu(2);
    L2CAP_SetLE16(pdu.data(), L2CAP_EncodeIFrameControl(txSeq, reqSeq, sar, final));
    if (sar == L2CAP_SAR_START) {
        pdu.push_back(static_cast<OI_BYTE>(sduLength & 0xFF));
        pdu.push_back(static_cast<OI_BYTE>(sduLength >> 8));
    }
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    return BT_L2CAP_Flow_RecvData(channel->cid, pdu.data(), static_cast<OI_UINT16>(pdu.size()));
}

OI_STATUS FlowFixture::recvS(OI_UINT8 function, OI_UINT8 reqSeq, OI_BOOL poll, OI_BOOL final) {
    Bytes pdu(2);
    L2CAP_SetLE16(pdu.data(), L2CAP_EncodeSFrameControl(function, reqSeq, poll, final));
    return BT_L2CAP_Flow_RecvData(channel->cid, pdu.data(), 2);
}

std::vector<int> FlowFixture::queuedTxSeqs() const {
    std::vector<int> out;
    for (const FakePacket* p : queue) out.push_back(p->txSeq);
    return out;
}

int FlowFixture::resend() {
    int n = 0;
    while (!queue.empty()) {
        FakePacket* p = queue.front();
        queue.pop_front();
        OI_UINT16 control = 0;
        // The TxSeq stays the packet's own. The control field is built although its value is not
        // looked at, because building it also takes a pending F-bit out of the channel's state.
        BT_L2CAP_Flow_BuildIFrameControl(channel, &control, L2CAP_SAR_UNSEGMENTED, p->txSeq);
        EXPECT_EQ(BT_L2CAP_Ertm_IFrameSent(p), OI_OK);
        ++n;
    }
    return n;
}

std::vector<std::string> FlowFixture::sFrames() const {
    // Indexed by the S-frame function code, 0 to 3, so the order matters.
    static const char* const names[] = {"RR", "REJ", "RNR", "SREJ"};
    std::vector<std::string> out;
    for (const SentSFrame& s : sent) {
        std::string text = std::string(names[s.control.function]) + " " + std::to_string(s.control.reqSeq);
        if (s.control.poll) text += " P";
        if (s.control.final) text += " F";
        out.push_back(text);
    }
    return out;
}

}  // namespace flowtest
