// Framing and recovery of the H4 transports against the virtual controller: bytes injected
// on the wire as a faulty controller would send them.

#include <gtest/gtest.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/uart.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/transport_fixture.h"

namespace {

using hcitest::TransportFixture;
namespace vc = zelko::testing::vcontroller;

std::vector<OI_UINT8> hardwareErrors;
std::vector<OI_UINT32> inquiryCompletes;
int terminations;

void recordHardwareError(OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16) {
    hardwareErrors.push_back((OI_UINT8)p[0]);
}
void recordInquiryComplete(OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16) {
    inquiryCompletes.push_back((OI_UINT32)p[0]);
}

class Framing : public TransportFixture {
  protected:
    void SetUp() override {
        TransportFixture::SetUp();
        hardwareErrors.clear();
        inquiryCompletes.clear();
        terminations = 0;
        OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++terminations; });
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, recordHardwareError);
        OI_HCI_SetEventHandler(OI_HCIEV_INQUIRY_COMPLETE, recordInquiryComplete);
    }
    void start(const std::string& kind) {
        if (kind == "VIRT") {
            static int n = 0;  // each case its own controller and pipes
            std::string base = root.path() + "/ctrl" + std::to_string(n++);
            ASSERT_TRUE(controller->openFifos(base));
            startTransport("VIRT:VIRT:" + base);
        } else {
            std::string pty = controller->openPty();
            ASSERT_FALSE(pty.empty());
            startTransport(kind + ":POSIX:" + pty);
        }
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    }
    bool waitHardwareErrors(size_t n, int ms = 3000) {
        return pumpUntil([n] { return hardwareErrors.size() >= n; }, ms);
    }
};

// H4BC and the virtual controller turn framing errors into a Hardware Error event with a code.
struct ErrorCase {
    const char* transport;
    vc::Bytes bytes;
    OI_UINT64 thenAdvanceMs;
    OI_UINT8 code;
};

TEST_F(Framing, FramingErrorsBecomeHardwareErrorEvents) {
    const ErrorCase cases[] = {
        {"VIRT", {0x07, 0x01}, 0, 240},                    // no debug packets on the virtual link
        {"VIRT", {0x02, 0x01, 0x00, 0xED, 0x07}, 0, 244},  // 4 + 2029 = 2033 bytes
        {"VIRT", {0x04, 0x0E}, 2000, 241},                 // the controller goes silent mid-packet
        {"H4BC", {0x09}, 0, 240},
        {"H4BC", {0x04, 0xFF, 0x00}, 0, 0},  // 2 + 255 fits: no error, still waiting
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(std::string(c.transport) + " code " + std::to_string(c.code));
        TearDown();
        SetUp();
        start(c.transport);
        controller->injectToHost(c.bytes);
        if (c.code == 0) {
            EXPECT_FALSE(waitHardwareErrors(1, 200));
            continue;
        }
        if (c.thenAdvanceMs) {
            ASSERT_TRUE(advanceUntil(c.thenAdvanceMs, [] { return !hardwareErrors.empty(); }));
        } else {
            ASSERT_TRUE(waitHardwareErrors(1));
        }
        EXPECT_EQ(hardwareErrors, std::vector<OI_UINT8>{c.code});
    }
}

// An event shorter than its fields, with a success status, is dropped and logged: no owner
// sees slots that nothing filled. The inquiry complete after it shows the stream kept step.
TEST_F(Framing, TruncatedEventIsDroppedNotDispatched) {
    static int versionCompletes;
    versionCompletes = 0;
    for (const char* kind : {"H4", "VIRT"}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        OI_HCI_SetEventHandler(OI_HCIEV_REMOTE_VERSION_COMPLETE,
                               [](OI_UINT8, const OI_HCI_EVENT_PARAM*, OI_UINT16) { ++versionCompletes; });
        start(kind);
        controller->injectToHost({0x04, 0x0C, 0x01, 0x00, 0x04, 0x01, 0x01, 0x00});
        ASSERT_TRUE(pumpUntil([] { return inquiryCompletes.size() == 1; }, 3000));
        EXPECT_EQ(versionCompletes, 0);
        EXPECT_TRUE(logged("short event dropped, event 0x0C: 1 of 8 parameter bytes"));
        EXPECT_TRUE(hardwareErrors.empty());
    }
}

TEST_F(Framing, PacketsSplitAcrossReadsArriveWhole) {
    start("VIRT");
    controller->injectToHost({0x04, 0x01});
    pumpUntil([] { return false; }, 30);
    controller->injectToHost({0x01});
    pumpUntil([] { return false; }, 30);
    controller->injectToHost({0x00, 0x04, 0x01, 0x01, 0x00});  // the rest, then a second event
    ASSERT_TRUE(pumpUntil([] { return inquiryCompletes.size() == 2; }, 3000));
    EXPECT_EQ(inquiryCompletes, (std::vector<OI_UINT32>{OI_OK, OI_OK}));
    EXPECT_TRUE(hardwareErrors.empty());
}

// More bytes at once than several reads take: on the pipe the driver reads again while the
// buffer comes back full, on the terminal it waits before each read; either way every event
// arrives once, in order, whatever the read boundaries cut.
TEST_F(Framing, BurstOfManyReadsArrivesWhole) {
    for (const char* kind : {"VIRT", "H4BC"}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        start(kind);
        vc::Bytes burst;
        std::vector<OI_UINT32> expected;
        for (int i = 0; i < 3000; ++i) {
            OI_UINT8 status = i % 7 == 6 ? 0x0C : 0x00;
            burst.insert(burst.end(), {0x04, 0x01, 0x01, status});
            expected.push_back(status ? OI_HCI_ErrorToStatus(status) : OI_OK);
        }
        controller->injectToHost(burst);
        ASSERT_TRUE(pumpUntil([&] { return inquiryCompletes.size() >= expected.size(); }, 10000));
        EXPECT_EQ(inquiryCompletes, expected);
        EXPECT_TRUE(hardwareErrors.empty());
    }
}

// Small events and the largest an event can be, in one burst: reads end inside headers and
// payloads of either, and the last event's first bytes come in a read of their own before its
// rest. Each event arrives once, in order, with its own bytes.
TEST_F(Framing, MixedSizesCutByReadsArriveWholeInOrder) {
    static std::vector<int> seen;  // an inquiry complete's status, or 1000 + a result's tag
    for (const char* kind : {"VIRT", "H4BC"}) {
        SCOPED_TRACE(kind);
        TearDown();
        SetUp();
        seen.clear();
        OI_HCI_SetEventHandler(OI_HCIEV_INQUIRY_COMPLETE,
                               [](OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16) {
                                   seen.push_back((int)(p[0] == OI_OK ? 0 : 1));
                               });
        OI_HCI_SetEventHandler(OI_HCIEV_INQUIRY_RESULT, [](OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16) {
            const OI_HCI_INQUIRY_RESPONSE* r = (const OI_HCI_INQUIRY_RESPONSE*)p[0];
            // The tag is in the address and in the first and last bytes of the extended data.
            int tag = r->addr.addr[5];
            bool whole = r->eir && r->eir[0] == tag && r->eir[239] == (OI_BYTE)(tag ^ 0xFF);
            seen.push_back(whole ? 1000 + tag : -1);
        });
        start(kind);
        // An extended inquiry result: 255 parameter bytes, the most an event holds.
        auto result = [](int tag) {
            vc::Bytes e = {0x04, 0x2F, 0xFF, 0x01, (OI_UINT8)tag, 0, 0, 0, 0, (OI_UINT8)tag};
            e.resize(3 + 15, 0x00);
            for (int i = 0; i < 240; ++i)
                e.push_back(i == 0 ? (OI_UINT8)tag : i == 239 ? (OI_UINT8)(tag ^ 0xFF) : 0x5A);
            return e;
        };
        vc::Bytes burst;
        std::vector<int> expected;
        for (int i = 0; i < 200; ++i) {
            if (i % 3 == 1) {
                vc::Bytes e = result(i);
                burst.insert(burst.end(), e.begin(), e.end());
                expected.push_back(1000 + i);
            } else {
                OI_UINT8 status = i % 5 == 4 ? 0x0C : 0x00;
                burst.insert(burst.end(), {0x04, 0x01, 0x01, status});
                expected.push_back(status ? 1 : 0);
            }
        }
        vc::Bytes last = result(201);
        burst.insert(burst.end(), last.begin(), last.begin() + 2);
        controller->injectToHost(burst);
        ASSERT_TRUE(pumpUntil([&] { return seen.size() >= expected.size(); }, 20000));
        pumpUntil([] { return false; }, 30);  // the first bytes of the last event are read alone
        controller->injectToHost(vc::Bytes(last.begin() + 2, last.end()));
        expected.push_back(1201);
        ASSERT_TRUE(pumpUntil([&] { return seen.size() >= expected.size(); }, 20000));
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(hardwareErrors.empty());
    }
}

TEST_F(Framing, DuringTheResetOnlyCommandsGoOutAndOneErrorIsReported) {
    start("VIRT");
    controller->setResponding(false);
    controller->injectToHost({0x07});
    ASSERT_TRUE(waitHardwareErrors(1));
    controller->injectToHost({0x08});  // a second framing error while the reset is awaited
    pumpUntil([] { return false; }, 50);
    EXPECT_EQ(hardwareErrors.size(), 1u);

    OI_StackLock();
    EXPECT_EQ(OI_HCIIfc_Send(HCI_PACKET_ACL, 0x0001, 0), OI_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(OI_HCI_Reset(nullptr), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(pumpUntil([this] {
        auto r = receivedOpcodes();
        return !r.empty() && r.back() == 0x0C03;
    }));

    // No answer within five seconds: the next bytes end the stack.
    advance(5000);
    EXPECT_EQ(terminations, 0);
    controller->injectToHost({0x04});
    ASSERT_TRUE(pumpUntil([] { return terminations > 0; }, 3000));
}

TEST_F(Framing, ResetCompletionEndsTheRecovery) {
    start("VIRT");
    controller->injectToHost({0x07});
    ASSERT_TRUE(waitHardwareErrors(1));
    controller->injectToHost({0x04, 0x01, 0x01, 0x00});  // dropped while the reset is awaited
    OI_StackLock();
    OI_HCI_Reset(nullptr);
    OI_StackUnlock();
    ASSERT_TRUE(pumpUntil([this] {
        auto s = controller->sent();
        return !s.empty() && s.back().eventCode() == 0x0E && s.back().data.size() > 4 &&
               s.back().data[3] == 0x03;
    }));
    controller->injectToHost({0x04, 0x01, 0x01, 0x00});
    ASSERT_TRUE(pumpUntil([] { return inquiryCompletes.size() == 1; }, 3000));
    OI_StackLock();
    EXPECT_EQ(OI_HCIIfc_Send(HCI_PACKET_ACL, 0x0001, 0), OI_HCI_TX_COMPLETE);
    OI_StackUnlock();
}

TEST_F(Framing, H4ResynchronisesWithItsOwnReset) {
    start("H4");
    size_t before = receivedOpcodes().size();
    controller->setResponding(false);
    controller->injectToHost({0x00, 0x04, 0x01, 0x01, 0x00});  // the bytes after the bad type are ignored
    // Half a second after the error the transport resets the controller itself.
    ASSERT_TRUE(advanceUntil(500, [&] { return receivedOpcodes(before).size() >= 1; }));
    OI_StackLock();
    EXPECT_EQ(OI_HCIIfc_Send(HCI_PACKET_COMMAND, 0x0C03, 0), OI_STATUS_RESET_IN_PROGRESS);
    OI_StackUnlock();
    // Unanswered, it tries again after two seconds; answered, the stack hears of the reset.
    controller->setResponding(true);
    ASSERT_TRUE(advanceUntil(2000, [] { return OI_HCI_GetState() == OI_HCI_STATE_RESET_PENDING; }));
    for (OI_UINT16 op : receivedOpcodes(before)) EXPECT_EQ(op, 0x0C03);
    EXPECT_TRUE(inquiryCompletes.empty());
    EXPECT_TRUE(hardwareErrors.empty());
}

TEST_F(Framing, H4bcDebugDataIsTracedNotRouted) {
    start("H4BC");
    vc::Bytes debug = {0x07, 0x01};
    debug.resize(2 + 62, 0x33);
    controller->injectToHost(debug);
    controller->injectToHost({0x04, 0x01, 0x01, 0x00});
    ASSERT_TRUE(pumpUntil([] { return inquiryCompletes.size() == 1; }, 3000));
    EXPECT_TRUE(hardwareErrors.empty());
}

TEST_F(Framing, H4bcWakeLineDropsAfterIdleness) {
    root.writeFile("/dev/btwake", "");
    start("H4BC");
    EXPECT_TRUE(OI_Uart_WakeIsOn());
    advance(400);  // the first sleep check that finds 200 ms without a write
    EXPECT_FALSE(OI_Uart_WakeIsOn());
    OI_StackLock();
    OI_HCI_Reset(nullptr);
    EXPECT_TRUE(OI_Uart_WakeIsOn());  // raised before the write
    OI_StackUnlock();
    pumpUntil([this] { return controller->received().back().opcode() == 0x0C03; });
    advance(400);
    EXPECT_FALSE(OI_Uart_WakeIsOn());
}

TEST_F(Framing, VirtualDriverNeedsItsPipes) {
    HciTransport_Bind(&hciTransportVirt, &hciDriverVirt);
    hciDriverVirt.options = "";
    OI_StackLock();
    EXPECT_EQ(HciDriver_OpenVirtual(), OI_FAIL);
    std::string missing = root.path() + "/nothing";
    hciDriverVirt.options = missing.c_str();
    EXPECT_EQ(HciDriver_OpenVirtual(), OI_HCITRANS_CANNOT_CONNECT_TO_DEVICE);
    OI_StackUnlock();
    hciDriverVirt.options = "";
}

}  // namespace
