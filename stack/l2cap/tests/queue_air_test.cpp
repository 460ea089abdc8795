// The transmit queues and the TxLoop thread over a real controller: the stack on the virtual
// controller through its named pipes, the link paged to a second controller whose host only
// listens. The TxLoop runs on its own thread here; the controller checks that the host never
// sends beyond the buffers it announced.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "stack/classic/policymgr.h"
#include "stack/hci/hci_flow.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_queue.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

using hcitest::Bytes;
namespace vc = zelko::testing::vcontroller;

class QueueOverTheAir : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        TransportFixture::SetUp();
        // Small controller buffers: PDUs go in pieces and the pool runs dry often.
        controller->setBufferSizes(27, 4, 64, 8, 27, 4);
        peer = &air.addController();
        hostFd = peer->openSocketPair();
        ASSERT_GE(hostFd, 0);
        writeHost({0x01, 0x1A, 0x0C, 0x01, 0x02});              // page scan on
        writeHost({0x01, 0x05, 0x0C, 0x03, 0x02, 0x00, 0x02});  // accept every connection
        std::string base = root.path() + "/ctrl";
        ASSERT_TRUE(controller->openFifos(base));
        startTransport("VIRT:VIRT:" + base);
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);

        {
            stacktest::StackLockScope stackLock;
            OI_POLICYMGR_RegisterDefaultConfig();
            ASSERT_EQ(OI_POLICYMGR_Init(nullptr), OI_OK);
            OI_L2CAP_RegisterDefaultConfig();
            ASSERT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
        }
        connect();
    }
    void TearDown() override {
        OI_StackLock();
        OI_L2CAP_TerminateTxLoop();
        OI_POLICYMGR_Terminate();
        OI_StackUnlock();
        if (hostFd >= 0) ::close(hostFd);
        TransportFixture::TearDown();
    }
    void writeHost(const Bytes& b) { ASSERT_EQ(::write(hostFd, b.data(), b.size()), (ssize_t)b.size()); }

    void connect() {
        for (int i = 0; i < 6; ++i) addr.addr[i] = peer->address().wire[5 - i];
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &addr, 0xCC18, 1, 0, 0, 1),
                      OI_OK);
        }
        ASSERT_TRUE(pumpUntil(
            [&] {
                link = OI_HCI_AclConnectionFromAddr(&addr);
                return link && link->lmHandle != OI_HCI_INVALID_HANDLE;
            },
            10000));
        OI_StackLock();
        link->acl.state = OI_HCI_CONNECTED;
        OI_StackUnlock();
    }

    OI_L2CAP_CHANNEL* openChannel(OI_UINT8 priority, OI_UINT16 remoteCid) {
        OI_L2CAP_CHANNEL* c = nullptr;
        EXPECT_EQ(OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE), OI_OK);
        c->conn->link = link;
        c->conn->state = L2CAP_STATE_OPEN;
        c->conn->remoteCid = remoteCid;
        L2CAP_TX_QUEUE* q = nullptr;
        EXPECT_EQ(BT_L2CAP_Queue_Register(c->cid, 20, priority, nullptr, &q, L2CAP_NO_LATENCY), OI_OK);
        c->txQueue = q;
        return c;
    }

    OI_STATUS write(OI_L2CAP_CHANNEL* c, const Bytes& payload) {
        Bytes frame(L2CAP_HEADER_SIZE);
        L2CAP_WriteBasicHeader(frame.data(), (OI_UINT16)payload.size(), c->conn->remoteCid);
        frame.insert(frame.end(), payload.begin(), payload.end());
        OI_MBUF_STORAGE storage;
        OI_MBUF_Init(&storage.mbuf, 1);
        OI_MBUF_Append(&storage.mbuf, frame.data(), (OI_UINT16)frame.size(), MBUF_KEEP);
        L2CAP_PACKET_REQUEST r{};
        r.channel = c;
        r.mbuf = &storage.mbuf;
        return BT_L2CAP_Queue_WritePacket(&r, link, 0, c->cid);
    }

    // The L2CAP PDUs the peer controller handed its host, rebuilt from the ACL pieces.
    std::vector<Bytes> receivedPdus(size_t* pieces = nullptr, size_t* largest = nullptr) const {
        std::vector<Bytes> out;
        Bytes current;
        for (const vc::Packet& p : peer->sent()) {
            if (p.type != 2 || p.data.size() < 4) continue;
            if (pieces) ++*pieces;
            size_t n = p.data.size() - 4;
            if (largest && n > *largest) *largest = n;
            OI_UINT8 pb = (p.data[1] >> 4) & 3;
            if (pb != 1 && !current.empty()) {
                out.push_back(current);
                current.clear();
            }
            current.insert(current.end(), p.data.begin() + 4, p.data.end());
        }
        if (!current.empty()) out.push_back(current);
        return out;
    }

    vc::Controller* peer = nullptr;
    int hostFd = -1;
    BD_ADDR addr{};
    OI_HCI_CONNECTION* link = nullptr;
};

Bytes filled(size_t n, OI_BYTE tag) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (OI_BYTE)(tag + i);
    return b;
}

TEST_F(QueueOverTheAir, TheTxLoopDeliversByPriorityInControllerSizedPieces) {
    OI_L2CAP_CHANNEL* bulk = nullptr;
    OI_L2CAP_CHANNEL* urgent = nullptr;
    {
        stacktest::StackLockScope stackLock;
        bulk = openChannel(3, 0x0041);
        urgent = openChannel(9, 0x0042);
        // Twelve PDUs of 100 bytes: 48 pieces through 4 controller buffers.
        for (int i = 0; i < 10; ++i)
            ASSERT_NE(write(bulk, filled(96, (OI_BYTE)i)), OI_STATUS_WRITE_IN_PROGRESS);
        ASSERT_NE(write(urgent, filled(96, 0xA0)), OI_STATUS_WRITE_IN_PROGRESS);
        ASSERT_NE(write(urgent, filled(96, 0xB0)), OI_STATUS_WRITE_IN_PROGRESS);
    }  // the TxLoop takes over from here

    ASSERT_TRUE(pumpUntil(
        [&] {
            size_t n = 0;
            receivedPdus(&n);
            return n == 12u * 4;
        },
        10000));
    size_t pieces = 0, largest = 0;
    std::vector<Bytes> pdus = receivedPdus(&pieces, &largest);
    EXPECT_EQ(pieces, 12u * 4);
    EXPECT_LE(largest, 27u);
    // The urgent channel's PDUs went first, each channel's in the order written.
    std::vector<OI_UINT16> cids;
    for (const Bytes& p : pdus) {
        ASSERT_EQ(p.size(), 100u);
        cids.push_back(L2CAP_GetLE16(p.data() + 2));
    }
    EXPECT_EQ(cids[0], 0x0042);
    EXPECT_EQ(cids[1], 0x0042);
    int next = 0;
    for (const Bytes& p : pdus) {
        if (L2CAP_GetLE16(p.data() + 2) != 0x0041) continue;
        EXPECT_EQ(Bytes(p.begin() + 4, p.end()), filled(96, (OI_BYTE)next)) << next;
        ++next;
    }
    EXPECT_EQ(next, 10);
    // Completed Packets gave every buffer back; the host never sent beyond the four.
    ASSERT_TRUE(pumpUntil([] { return OI_HCIFlow_State()->curNumAclSlotsAvail == 4; }));
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
    OI_StackLock();
    EXPECT_EQ(BT_L2CAP_Queue_State(), L2CAP_TXQ_EMPTY);
    EXPECT_EQ(bulk->bytesSent, 1000u);
    OI_StackUnlock();
}

}  // namespace
