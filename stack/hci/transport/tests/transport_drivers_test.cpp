// The H4 transport's segmentation and backlog over a driver that finishes writes later, the
// POSIX driver's terminal settings and bounds, and the kernel pipes' item checks.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/kdriver/HciService.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/uart.h"
#include "stack/hci/transport/zelkobt.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/transport_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::TransportFixture;
namespace kd = platform::kdriver;

// A driver whose writes end when the test says, with a 16-byte write buffer.
struct SlowDriver {
    static inline OI_BYTE buffer[16];
    static inline std::vector<Bytes> writes;
    static OI_STATUS open(OI_UINT32, const char*) {
        HciTransport_DriverEvent(buffer, sizeof buffer, OI_HCITRANS_INITIALIZING);
        return OI_OK;
    }
    static OI_STATUS close() { return OI_OK; }
    static OI_STATUS write(const OI_BYTE* b, OI_UINT32 n) {
        writes.emplace_back(b, b + n);
        return OI_OK;
    }
};
HciDriver_t slowDriver = {1,
                          "POSIX",
                          "",
                          nullptr,
                          SlowDriver::open,
                          nullptr,
                          SlowDriver::close,
                          SlowDriver::write,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

std::vector<std::pair<OI_UINT8, OI_STATUS>> completions;

class Drivers : public TransportFixture {
  protected:
    void SetUp() override {
        TransportFixture::SetUp();
        SlowDriver::writes.clear();
        completions.clear();
    }
    OI_STATUS send(OI_UINT8 type, OI_UINT16 header, const Bytes& payload) {
        OI_MBUF_STORAGE s;
        OI_MBUF_Init(&s.mbuf, 1);
        OI_MBUF_Append(&s.mbuf, payload.data(), (OI_UINT16)payload.size(), MBUF_KEEP);
        return OI_HCIIfc_SendPacket(type, header, &s.mbuf, (OI_UINT16)payload.size());
    }
    void writeDone() { HciTransport_DriverEvent(SlowDriver::buffer, sizeof SlowDriver::buffer, OI_OK); }
};

TEST_F(Drivers, H4SegmentsLargePacketsAndKeepsTwoInBacklog) {
    HciTransport_Bind(&hciTransportH4, &slowDriver);
    ASSERT_EQ(hciTransportH4.init(), OI_STATUS_INITIALIZATION_PENDING);
    advance(500);
    ASSERT_EQ(OI_HCIIfc_PollInit(), OI_OK);

    ASSERT_EQ(send(HCI_PACKET_COMMAND, 0x0C03, {}), OI_OK);  // written, completion later
    EXPECT_EQ(send(HCI_PACKET_COMMAND, 0x0C14, {}), OI_BUSY_FAIL);
    Bytes big(40, 0xAB);
    EXPECT_EQ(send(HCI_PACKET_ACL, 0x2042, big), OI_OK);     // backlog 1
    EXPECT_EQ(send(HCI_PACKET_SCO, 0x0050, {1, 2}), OI_OK);  // backlog 2
    EXPECT_EQ(send(HCI_PACKET_ACL, 0x1042, {3}), OI_BUSY_FAIL);
    ASSERT_EQ(SlowDriver::writes.size(), 1u);
    EXPECT_EQ(SlowDriver::writes[0], (Bytes{0x01, 0x03, 0x0C, 0x00}));

    // Each finished write posts its completion and starts the next piece of at most 16 bytes.
    for (int i = 0; i < 6; ++i) writeDone();
    Bytes acl;
    for (size_t i = 1; i < SlowDriver::writes.size(); ++i) {
        EXPECT_LE(SlowDriver::writes[i].size(), 16u);
        acl.insert(acl.end(), SlowDriver::writes[i].begin(), SlowDriver::writes[i].end());
    }
    Bytes expected = {0x02, 0x42, 0x20, 40, 0};
    expected.insert(expected.end(), big.begin(), big.end());
    expected.insert(expected.end(), {0x03, 0x50, 0x00, 2, 1, 2});
    EXPECT_EQ(acl, expected);
    hciTransportH4.terminate();
}

TEST_F(Drivers, H4LargerThanTheBufferGoesOutTypeByteFirst) {
    HciTransport_Bind(&hciTransportH4, &slowDriver);
    ASSERT_EQ(hciTransportH4.init(), OI_STATUS_INITIALIZATION_PENDING);
    advance(500);
    Bytes big(30, 0x11);
    ASSERT_EQ(send(HCI_PACKET_ACL, 0x2042, big), OI_OK);
    ASSERT_EQ(SlowDriver::writes.size(), 1u);
    EXPECT_EQ(SlowDriver::writes[0], Bytes{0x02});
    writeDone();
    writeDone();
    writeDone();
    // The other 34 bytes in pieces of the buffer's size.
    ASSERT_EQ(SlowDriver::writes.size(), 4u);
    EXPECT_EQ(SlowDriver::writes[1].size(), 16u);
    EXPECT_EQ(SlowDriver::writes[2].size(), 16u);
    EXPECT_EQ(SlowDriver::writes[3].size(), 2u);
    hciTransportH4.terminate();
}

// A run that ends with a packet half segmented and another in the backlog leaves nothing behind:
// terminate gives their memory back, and the stack's reset (the zone gone with them) makes the
// next run start clean instead of freeing the last run's blocks.
TEST_F(Drivers, H4LeavesNothingOfARunToTheNext) {
    auto startWithWritesPending = [this] {
        HciTransport_Bind(&hciTransportH4, &slowDriver);
        ASSERT_EQ(hciTransportH4.init(), OI_STATUS_INITIALIZATION_PENDING);
        advance(500);
        ASSERT_EQ(send(HCI_PACKET_ACL, 0x2042, Bytes(30, 0x11)), OI_OK);  // segmented
        ASSERT_EQ(send(HCI_PACKET_SCO, 0x0050, {1, 2}), OI_OK);           // in the backlog
    };
    OI_MEMMGR_STATS before, after;
    ASSERT_TRUE(OI_MEMMGR_GetStats(&before));
    startWithWritesPending();
    hciTransportH4.terminate();
    ASSERT_TRUE(OI_MEMMGR_GetStats(&after));
    EXPECT_EQ(after.allocations, before.allocations);

    startWithWritesPending();
    // The next case of this process: the zone and everything in it are gone.
    TearDown();
    SetUp();
    SlowDriver::writes.clear();
    HciTransport_Bind(&hciTransportH4, &slowDriver);
    ASSERT_EQ(hciTransportH4.init(), OI_STATUS_INITIALIZATION_PENDING);
    advance(500);
    ASSERT_EQ(send(HCI_PACKET_COMMAND, 0x0C03, {}), OI_OK);
    writeDone();
    EXPECT_EQ(SlowDriver::writes.size(), 1u);  // nothing of the last run's backlog
    EXPECT_FALSE(logged("not in the zone"));
    hciTransportH4.terminate();
}

// A transport that only learns the driver's write buffer.
OI_BYTE* announced;
const HciTransport_t bufferProbe = [] {
    HciTransport_t t{};
    t.id = 1;
    t.name = "probe";
    t.driverEvent = [](OI_BYTE* b, OI_UINT16, OI_STATUS) { announced = b; };
    t.driverReceive = [](const OI_BYTE*, OI_UINT32) -> OI_UINT32 { return 5; };
    return t;
}();

TEST_F(Drivers, PosixDriverSettingsAndBounds) {
    HciTransport_Bind(&bufferProbe, &hciDriverPosix);
    EXPECT_EQ(hciDriverPosix.open(3, ""), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_EQ(hciDriverPosix.write(nullptr, 0), OI_HCI_TX_COMPLETE);  // nothing to write
    EXPECT_EQ(hciDriverPosix.open(0, (root.path() + "/nonexistent").c_str()),
              OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE);

    std::string pty = controller->openPty();
    ASSERT_FALSE(pty.empty());
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(hciDriverPosix.open(1, (pty + ",115200").c_str()), OI_OK);
        EXPECT_EQ(OI_Uart_Settings()->speed, 115200u);
        EXPECT_TRUE(OI_Uart_Settings()->parity);
        EXPECT_FALSE(OI_Uart_Settings()->rtsCts);
        ASSERT_NE(announced, nullptr);
        // More than the write buffer holds is refused instead of read from beyond it.
        EXPECT_EQ(hciDriverPosix.write(announced, OI_UART_BUFFER_SIZE + 1), OI_HCITRANS_IO_ERROR);
        EXPECT_EQ(hciDriverPosix.close(), OI_OK);  // the receive thread was waiting for data

        ASSERT_EQ(hciDriverPosix.open(0, pty.c_str()), OI_OK);
        EXPECT_EQ(OI_Uart_Settings()->speed, OI_UART_DEFAULT_SPEED);  // 2,400,000 as a number
        EXPECT_TRUE(OI_Uart_Settings()->rtsCts);
        EXPECT_EQ(hciDriverPosix.close(), OI_OK);
    }
}

TEST_F(Drivers, KernelPipeItemsAreBounded) {
    static int terminations;
    terminations = 0;
    OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++terminations; });
    std::string sock = root.path() + "/hci.sock";
    ASSERT_TRUE(controller->listenUnix(sock));
    writeDeviceTree(sock, 64);
    startTransport("ZELKOBT");
    EXPECT_EQ(OI_HCIIfc_GetTransportInfo(nullptr, nullptr, nullptr), 63);

    OI_StackLock();
    OI_HCI_SetState(OI_HCI_STATE_READY);
    EXPECT_EQ(send(HCI_PACKET_ACL, 0x2001, Bytes(59, 0)), OI_HCI_TX_COMPLETE);  // 64 bytes: fits
    EXPECT_EQ(send(HCI_PACKET_ACL, 0x2001, Bytes(60, 0)), OI_STATUS_INVALID_PARAMETERS);
    OI_StackUnlock();

    // The service itself refuses empty and oversized items.
    kd::kd_connect_t conn;
    ASSERT_EQ(kd::KDServiceOpen(kd::kHciServiceName, 0, &conn), kd::kKDReturnSuccess);
    auto item = [](OI_UINT16 length) {
        Bytes b = {(OI_BYTE)length, (OI_BYTE)(length >> 8), 0, 0};
        b.resize(4 + OI_MAX(length, (OI_UINT16)1), 0x01);
        return b;
    };
    for (OI_UINT16 length : {(OI_UINT16)0, (OI_UINT16)65}) {
        Bytes b = item(length);
        kd::PipeDescriptor d = {0, 1, {0, 0}, (uint32_t)b.size(), (uint64_t)(uintptr_t)b.data()};
        kd::PipeResult r;
        size_t outSize = sizeof r;
        ASSERT_EQ(kd::KDConnectCallMethod(conn, kd::kMethodWrite, &d, sizeof d, &r, &outSize),
                  kd::kKDReturnSuccess);
        EXPECT_EQ(r.status, kd::kKDReturnBadArgument) << length;
        EXPECT_EQ(r.items, 0u);
    }
    stopTransport();
    EXPECT_EQ(terminations, 0);  // the receive thread ended quietly
}

}  // namespace
