#include "stack/l2cap/sar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/l2cap/l2cap_fcs.h"
#include "stack/l2cap/l2cap_frame.h"
#include "testing/stack/runtime_fixture.h"

namespace {

using Bytes = std::vector<OI_BYTE>;

struct Delivery {
    std::string where;
    Bytes data;
    bool operator==(const Delivery&) const = default;
};

std::vector<Delivery> g_deliveries;
const OI_BYTE* g_lastSignallingData = nullptr;

void signalling(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    g_lastSignallingData = data;
    g_deliveries.push_back({"sig", Bytes(data, data + length)});
}
OI_STATUS flow(OI_L2CAP_CHANNEL*, const OI_BYTE* data, OI_UINT16 length) {
    g_deliveries.push_back({"flow", Bytes(data, data + length)});
    return OI_OK;
}
void owner(OI_UINT16, const OI_BYTE* data, OI_UINT16 length) {
    g_deliveries.push_back({"owner", Bytes(data, data + length)});
}

Bytes pdu(OI_UINT16 cid, const Bytes& payload) {
    Bytes out(4);
    L2CAP_WriteBasicHeader(out.data(), static_cast<OI_UINT16>(payload.size()), cid);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

class Sar : public runtime_test::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // Records other tests left on HCI's lists would point into their freed zones.
        OI_HCI_ResetConnectionLists();
        OI_L2CAP_RegisterDefaultConfig();
        ASSERT_EQ(OI_ChanMan_Init(), OI_OK);
        SAR_RECEIVERS receivers{&signalling, &flow};
        Sar_SetReceivers(&receivers);
        ASSERT_EQ(OI_L2CAP_AllocRxBuffer(&link), OI_OK);
        g_deliveries.clear();
    }
    void TearDown() override {
        BT_L2CAP_Recv_Terminate();
        Sar_SetReceivers(nullptr);
        OI_ChanMan_Terminate();
        RuntimeTest::TearDown();
    }
    void receive(OI_UINT8 boundary, const Bytes& bytes) {
        OI_L2CAP_HciDataReceived(&link, boundary, 0, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<OI_UINT16>(bytes.size()));
    }
    OI_L2CAP_CHANNEL* openChannel(OI_UINT16 inMtu = 100) {
        OI_L2CAP_CHANNEL* c = nullptr;
        EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE), OI_OK);
        c->conn->link = &link;
        c->conn->state = L2CAP_STATE_OPEN;
        c->conn->inMtu = inMtu;
        c->recvDataInd = &owner;
        return c;
    }

    OI_HCI_CONNECTION link{};
    runtime_test::LogCapture log;
};

TEST_F(Sar, WholePduIsDispatchedFromTheHciBuffer) {
    Bytes whole = pdu(L2CAP_CID_SIGNALLING, {1, 2, 3});
    receive(0, whole);
    EXPECT_EQ(g_deliveries, (std::vector<Delivery>{{"sig", {1, 2, 3}}}));
    EXPECT_EQ(g_lastSignallingData, whole.data() + 4);
}

// Sequences of ACL fragments (boundary code, bytes) and what reaches the signalling channel.
TEST_F(Sar, FragmentsAreRebuiltOrDropped) {
    struct Case {
        const char* name;
        std::vector<std::pair<OI_UINT8, Bytes>> packets;
        std::vector<Delivery> expected;
        const char* logged;
    };
    const Bytes big = pdu(1, Bytes(49, 7));  // above the 48-byte buffer
    const Case cases[] = {
        {"header split 3 + 1", {{2, {0x03, 0x00, 0x01}}, {1, {0x00, 9, 8, 7}}}, {{"sig", {9, 8, 7}}}, nullptr},
        {"header split 1 + 1 + 2", {{0, {0x02}}, {1, {0x00}}, {1, {0x01, 0x00}}, {1, {5, 6}}}, {{"sig", {5, 6}}},
         nullptr},
        {"three fragments", {{2, {0x05, 0x00, 0x01, 0x00, 1}}, {1, {2, 3}}, {1, {4, 5}}}, {{"sig", {1, 2, 3, 4, 5}}},
         nullptr},
        {"header above the buffer", {{2, Bytes(big.begin(), big.begin() + 10)}, {1, Bytes(big.begin() + 10, big.end())}},
         {}, "CONTINUE packet with no FIRST packet - discarding this CONTINUE packet"},
        {"payload above the header", {{2, {0x01, 0x00, 0x01, 0x00, 1, 2}}}, {},
         "Packet size of 2 exceeds the payload length 1"},
        {"continuation overshoots", {{2, {0x03, 0x00, 0x01, 0x00, 1}}, {1, {2, 3, 4}}, {1, {5}}}, {},
         "Received data 4 exceeds size in L2CAP header 3"},
        {"completed header above the buffer", {{2, {0x31, 0x00}}, {1, {0x01, 0x00, 1}}}, {},
         "Length in L2CAP header 49 exceeds MTU 48"},
        {"completed header below the fragment", {{2, {0x01, 0x00}}, {1, {0x01, 0x00, 1, 2}}}, {},
         "Packet size of 2 exceeds the expected payload length 1"},
        {"a new first ends the previous PDU", {{2, {0x04, 0x00, 0x01, 0x00, 1}}, {2, pdu(1, {7})}}, {{"sig", {7}}},
         "SAR: Rcvd FIRST packet, previous packet incomplete.  Discarding previous packet."},
        {"continuation alone", {{1, {1, 2, 3}}}, {}, "CONTINUE packet with no FIRST packet - discarding this CONTINUE packet"},
        {"zero length", {{2, {}}}, {}, "SAR, HciEvent_AclDataPacketReceived received zero-length packet, ignoring"},
        {"bad boundary code", {{4, pdu(1, {1})}}, {}, "Invalid packet boundary flag - dropping packet"},
        {"boundary code 3 bypasses reassembly", {{3, pdu(1, {1})}}, {}, "Can't find channel 43, dropping packet."},
        {"CID 0", {{2, pdu(0, {1})}}, {}, nullptr},
        {"unknown dynamic CID", {{2, pdu(0x0141, {1})}}, {}, "Data received for invalid CID 321, ignoring packet"},
    };
    for (const auto& c : cases) {
        g_deliveries.clear();
        log.clear();
        for (const auto& [boundary, bytes] : c.packets) receive(boundary, bytes);
        EXPECT_EQ(g_deliveries, c.expected) << c.name;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.name;
        }
        // Whatever happened, the next PDU goes through.
        g_deliveries.clear();
        receive(2, pdu(1, {0x42}));
        EXPECT_EQ(g_deliveries, (std::vector<Delivery>{{"sig", {0x42}}})) << c.name;
    }
}

TEST_F(Sar, NullCidIsLoggedWithInternalError) {
    receive(2, pdu(0, {1}));
    bool seen = false;
    for (const auto& r : log.records()) seen = seen || (r.hasStatus && r.status == OI_STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(seen);
}

TEST_F(Sar, ChannelDataGoesToItsOwnerOrModeEngine) {
    OI_L2CAP_CHANNEL* basic = openChannel(4);
    receive(2, pdu(basic->cid, {1, 2, 3, 4}));
    receive(2, pdu(basic->cid, {1, 2, 3, 4, 5}));  // above the channel's own MTU
    EXPECT_EQ(g_deliveries, (std::vector<Delivery>{{"owner", {1, 2, 3, 4}}}));
    EXPECT_EQ(basic->bytesReceived, 4u);

    // Another link's data for this channel is ignored.
    OI_HCI_CONNECTION other{};
    ASSERT_EQ(OI_L2CAP_AllocRxBuffer(&other), OI_OK);
    Bytes onOther = pdu(basic->cid, {9});
    OI_L2CAP_HciDataReceived(&other, 2, 0, onOther.data(), static_cast<OI_UINT16>(onOther.size()));
    EXPECT_EQ(g_deliveries.size(), 1u);

    // Not open yet: nothing reaches the owner.
    basic->conn->state = L2CAP_STATE_CONFIG;
    receive(2, pdu(basic->cid, {1}));
    EXPECT_EQ(g_deliveries.size(), 1u);

    g_deliveries.clear();
    OI_L2CAP_CHANNEL* ertm = openChannel();
    ertm->conn->mode = 3;
    receive(2, pdu(ertm->cid, {0x00, 0x00, 7}));
    EXPECT_EQ(g_deliveries, (std::vector<Delivery>{{"flow", {0x00, 0x00, 7}}}));
}

std::vector<Bytes> g_fixed;
void fixedRecv(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) { g_fixed.emplace_back(data, data + length); }

TEST_F(Sar, FixedChannelsTakeDataOnlyOnTheLinksTheyAllow) {
    g_fixed.clear();
    BD_ADDR addr{{1, 2, 3, 4, 5, 6}};
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&addr, 0);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(OI_L2CAP_AllocRxBuffer(acl), OI_OK);
    OI_L2CAP_CHANNEL* att;
    OI_L2CAP_CHANNEL* smp;
    ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0004, 3, 16, 3, &att, &fixedRecv), OI_OK);
    ASSERT_EQ(OI_ChanMan_AllocateFixedChannel(0x0006, 2, 8, 8, &smp, &fixedRecv), OI_OK);
    Bytes toAtt = pdu(0x0004, {1, 2});
    OI_L2CAP_HciDataReceived(acl, 2, 0, toAtt.data(), static_cast<OI_UINT16>(toAtt.size()));
    EXPECT_EQ(g_fixed, (std::vector<Bytes>{{1, 2}}));
    EXPECT_EQ(att->bytesReceived, 2u);

    // SMP is LE only: the ACL link is refused.
    Bytes toSmp = pdu(0x0006, {3});
    OI_L2CAP_HciDataReceived(acl, 2, 0, toSmp.data(), static_cast<OI_UINT16>(toSmp.size()));
    EXPECT_EQ(g_fixed.size(), 1u);
    EXPECT_TRUE(log.contains("Fixed Channel 0x00000006 on wrong physical link 0x00000001, should be 0x00000002"));
    OI_L2CAP_FreeRxBuffer(acl);
    OI_HCI_ReleaseConnection(acl);
}

TEST_F(Sar, TransmissionsMarkOnlyAclLinksActive) {
    BD_ADDR addr{{1, 2, 3, 4, 5, 7}};
    OI_HCI_CONNECTION* acl = OI_HCI_AllocAclConnection(&addr, 0);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(OI_L2CAP_AllocRxBuffer(acl), OI_OK);
    acl->acl.activitySeen = 0;
    OI_L2CAP_HciTxActivity(acl);
    EXPECT_EQ(acl->acl.activitySeen, 1);
    OI_L2CAP_HciTxActivity(&link);  // not an ACL link: nothing to do, nothing touched
    EXPECT_EQ(link.acl.activitySeen, 0);
    OI_L2CAP_FreeRxBuffer(acl);
    OI_HCI_ReleaseConnection(acl);
}

std::vector<OI_UINT16> g_flushed;
void flushed(OI_UINT16 cid) { g_flushed.push_back(cid); }

TEST_F(Sar, FlushReachesOpenChannelsWithAFiniteFlushTimeout) {
    g_flushed.clear();
    OI_L2CAP_CHANNEL* finite = openChannel();
    finite->conn->flushTimeout = 40;
    finite->flushOccurredCb = &flushed;
    OI_L2CAP_CHANNEL* infinite = openChannel();  // 0xFFFF
    infinite->flushOccurredCb = &flushed;
    OI_L2CAP_CHANNEL* configuring = openChannel();
    configuring->conn->flushTimeout = 40;
    configuring->conn->state = L2CAP_STATE_CONFIG;
    configuring->flushOccurredCb = &flushed;
    OI_HCI_CONNECTION other{};
    OI_L2CAP_HciFlushOccurred(&other);
    OI_L2CAP_HciFlushOccurred(&link);
    EXPECT_EQ(g_flushed, (std::vector<OI_UINT16>{finite->cid}));
    EXPECT_EQ(finite->flushCount, 1u);
    EXPECT_EQ(infinite->flushCount, 0u);
}

TEST_F(Sar, FcsIsCheckedAndRemoved) {
    OI_L2CAP_CHANNEL* c = openChannel();
    c->conn->fcs = 1;
    // The FCS covers the header as sent, whose length counts the FCS.
    Bytes frame = pdu(c->cid, {0x11, 0x22, 0x33});
    L2CAP_WriteBasicHeader(frame.data(), 5, c->cid);
    OI_UINT16 fcs = 0;
    ASSERT_EQ(OI_FCS_Update(frame.data(), static_cast<OI_UINT32>(frame.size()), &fcs), OI_OK);
    Bytes payload(frame.begin() + 4, frame.end());
    payload.push_back(static_cast<OI_BYTE>(fcs & 0xFF));
    payload.push_back(static_cast<OI_BYTE>(fcs >> 8));
    receive(2, pdu(c->cid, payload));
    EXPECT_EQ(g_deliveries, (std::vector<Delivery>{{"owner", {0x11, 0x22, 0x33}}}));

    g_deliveries.clear();
    for (size_t bit = 0; bit < payload.size() * 8; ++bit) {
        Bytes bad = payload;
        bad[bit / 8] ^= static_cast<OI_BYTE>(1 << (bit % 8));
        receive(2, pdu(c->cid, bad));
    }
    receive(2, pdu(c->cid, {0x01}));  // shorter than the FCS itself
    receive(2, pdu(c->cid, {}));
    EXPECT_TRUE(g_deliveries.empty());
}

TEST_F(Sar, BufferFollowsTheLargestIncomingMtu) {
    EXPECT_EQ(Sar_Capacity(&link), 48);
    OI_L2CAP_CHANNEL* c = openChannel(300);
    ASSERT_EQ(OI_Sar_SetMTU(&link), OI_OK);
    EXPECT_EQ(Sar_Capacity(&link), 300);
    Bytes large = pdu(c->cid, Bytes(300, 5));
    receive(2, Bytes(large.begin(), large.begin() + 150));
    receive(1, Bytes(large.begin() + 150, large.end()));
    ASSERT_EQ(g_deliveries.size(), 1u);
    EXPECT_EQ(g_deliveries[0].data, Bytes(300, 5));

    // Shrinking below what is already received drops that PDU and keeps the new size.
    g_deliveries.clear();
    receive(2, Bytes(large.begin(), large.begin() + 104));
    c->conn->inMtu = 60;
    ASSERT_EQ(OI_Sar_SetMTU(&link), OI_OK);
    EXPECT_EQ(Sar_Capacity(&link), 60);
    receive(1, Bytes(large.begin() + 104, large.end()));
    EXPECT_TRUE(g_deliveries.empty());

    // Closing the channel brings the buffer back to 48.
    OI_ChanMan_CloseChannel(c, OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
    ASSERT_EQ(OI_Sar_SetMTU(&link), OI_OK);
    EXPECT_EQ(Sar_Capacity(&link), 48);
}

TEST_F(Sar, PduInProgressSurvivesAGrowingBuffer) {
    OI_L2CAP_CHANNEL* c = openChannel(40);
    Bytes part = pdu(1, Bytes(40, 3));
    receive(2, Bytes(part.begin(), part.begin() + 20));
    c->conn->inMtu = 200;
    ASSERT_EQ(OI_Sar_SetMTU(&link), OI_OK);
    receive(1, Bytes(part.begin() + 20, part.end()));
    EXPECT_EQ(g_deliveries, (std::vector<Delivery>{{"sig", Bytes(40, 3)}}));
}

TEST_F(Sar, FailedGrowthKeepsAUsableBuffer) {
    openChannel(500);
    OI_MEMMGR_FailAfter(0);
    EXPECT_EQ(OI_Sar_SetMTU(&link), OI_STATUS_OUT_OF_MEMORY);
    OI_MEMMGR_FailAfter(-1);
    EXPECT_EQ(Sar_Capacity(&link), 48);
    receive(2, pdu(1, Bytes(48, 1)));
    EXPECT_EQ(g_deliveries.size(), 1u);
}

}  // namespace
