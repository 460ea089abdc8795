// ACL data both ways over a real link of the virtual air: the stack on one controller through
// the named pipes, a raw host on the other, the link paged by the stack.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::TransportFixture;
namespace vc = zelko::testing::vcontroller;

// Filled by the data callback and read by the test. It is global because the callback table holds
// plain functions that cannot capture.
std::vector<Bytes> delivered;

const OI_HCI_CALLBACKS callbacks = {
    [](OI_HCI_CONNECTION*) {},
    [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE* d, OI_UINT16 n) {
        // Copies the bytes, so the test can compare them after the callback has returned.
        delivered.emplace_back(d, d + n);
    },
    [](OI_UINT32, OI_UINT8) {},
    [](OI_HCI_CONNECTION*) {},
};

// A host that speaks raw H4 to the peer controller.
struct RawHost {
    // The test opens and closes this descriptor; the struct does not own it.
    int fd = -1;
    Bytes in;
    void send(const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), (ssize_t)b.size()); }
    // Reads until a packet of `type` (and event code, for events) arrives; returns it.
    Bytes next(OI_UINT8 type, OI_UINT8 code = 0, int timeoutMs = 3000) {
        // Drains the buffered packets first and reads more when no whole one is left, since one
        // read can bring part of a packet or several.
        for (;;) {
            while (in.size() >= 3) {
                // Header size after the type byte: 2 for events, 4 for ACL data, 3 otherwise. The
                // length is read below only once the header is complete.
                size_t header = in[0] == 4 ? 2 : in[0] == 2 ? 4 : 3;
                if (in.size() < 1 + header) break;
                // ACL data has a 16-bit little-endian length, the others a single byte. An ACL
                // packet with 3 payload bytes takes 1 + 4 + 3 = 8 in all.
                size_t payload = in[0] == 4 ? in[2] : in[0] == 2 ? (size_t)(in[3] | in[4] << 8) : in[3];
                size_t total = 1 + header + payload;
                if (in.size() < total) break;
                Bytes p(in.begin(), in.begin() + (long)total);
                // A packet that does not match is dropped for good, so callers must ask for
                // packets in the order in which they arrive.
                in.erase(in.begin(), in.begin() + (long)total);
                if (p[0] == type && (type != 4 || p[1] == code)) return p;
            }
            pollfd pfd = {fd, POLLIN, 0};
            // The time limit applies to one wait, not to the whole call. Time-out, error and end
            // of stream all return an empty packet.
            if (::poll(&pfd, 1, timeoutMs) <= 0) return {};
            OI_BYTE buf[1024];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return {};
            in.insert(in.end(), buf, buf + n);
        }
    }
};

class DataOverTheAir : public TransportFixture {};

TEST_F(DataOverTheAir, AclBothWaysWithCompletedPackets) {
    delivered.clear();
    vc::Controller& peer = air.addController();
    RawHost host;
    host.fd = peer.openSocketPair();
    ASSERT_GE(host.fd, 0);
    host.send({0x01, 0x1A, 0x0C, 0x01, 0x02});  // page scan on
    ASSERT_FALSE(host.next(4, 0x0E).empty());
    host.send({0x01, 0x05, 0x0C, 0x03, 0x02, 0x00, 0x02});  // accept every connection
    ASSERT_FALSE(host.next(4, 0x0E).empty());

    std::string base = root.path() + "/ctrl";
    ASSERT_TRUE(controller->openFifos(base));
    startTransport("VIRT:VIRT:" + base);
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);

    BD_ADDR addr;
    // The controller keeps its address in wire order, lowest byte first, while BD_ADDR has the
    // highest first, hence the reversal.
    for (int i = 0; i < 6; ++i) addr.addr[i] = peer.address().wire[5 - i];
    {
        stacktest::StackLockScope stackLock;
        OI_HCI_SetCallbackTable(&callbacks, nullptr);
        ASSERT_EQ(OI_HCI_SendEventCommand(OI_HCI_CMD_CREATE_CONNECTION, &addr, 0xCC18, 1, 0, 0, 1), OI_OK);
    }
    OI_HCI_CONNECTION* link = nullptr;
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Waits for the handle as well as the record, since a record can exist while its
            // handle is still invalid.
            link = OI_HCI_AclConnectionFromAddr(&addr);
            return link && link->lmHandle != OI_HCI_INVALID_HANDLE;
        },
        10000));
    Bytes complete = host.next(4, 0x03);
    // One type byte, two header bytes and 11 parameters. Byte 3 is the status and bytes 4 and 5
    // the handle, which is the peer's own number and may differ from the stack's.
    ASSERT_EQ(complete.size(), 14u);
    ASSERT_EQ(complete[3], 0x00);
    OI_UINT16 peerHandle = (OI_UINT16)(complete[4] | complete[5] << 8);

    // Out: eight packets fill the controller's buffers; its completions give them back.
    {
        stacktest::StackLockScope stackLock;
        link->acl.state = OI_HCI_CONNECTED;
        for (int i = 0; i < 8; ++i) {
            // The final digit tells the packets apart, so the peer can check their order.
            OI_BYTE payload[5] = {'h', 'e', 'l', 'l', (OI_BYTE)('0' + i)};
            OI_MBUF_STORAGE s;
            OI_MBUF_Init(&s.mbuf, 1);
            OI_MBUF_Append(&s.mbuf, payload, 5, MBUF_KEEP);
            ASSERT_EQ(OI_HCIAPI_WriteAclData(link, 2, 0, &s.mbuf), OI_OK);
        }
        EXPECT_FALSE(OI_HCIFlow_State()->readyToTransmitAcl);
    }
    for (int i = 0; i < 8; ++i) {
        Bytes p = host.next(2);
        // One type byte, four header bytes and five of payload; the digit is therefore at index 9.
        ASSERT_EQ(p.size(), 10u) << i;
        EXPECT_EQ(p[9], '0' + i);
    }
    // Waits until the eight slots are back, which also means that the link has nothing
    // outstanding.
    ASSERT_TRUE(pumpUntil([] { return OI_HCIFlow_State()->curNumAclSlotsAvail == 8; }));
    EXPECT_EQ(link->outstandingPackets, 0);
    EXPECT_TRUE(OI_HCIFlow_State()->readyToTransmitAcl);

    // In: the peer's packet reaches L2CAP's slot whole.
    host.send({0x02, (OI_BYTE)peerHandle, (OI_BYTE)(0x20 | peerHandle >> 8), 0x03, 0x00, 'a', 'b', 'c'});
    // The 0x20 in the packet sent above is the boundary flag, sharing a byte with the upper handle
    // bits. It marks the start of an L2CAP packet.
    ASSERT_TRUE(pumpUntil([] { return !delivered.empty(); }));
    EXPECT_EQ(delivered[0], (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(controller->violations(), std::vector<std::string>{});
    ::close(host.fd);
}

}  // namespace
