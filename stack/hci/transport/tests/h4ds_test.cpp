// The deep-sleep UART transport against a peer that speaks its control messages: link
// establishment, the wake-up and sleep handshakes, HCI traffic over a driver that finishes
// every write inside the call, and input that is neither.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/transport.h"
#include "stack/runtime/fatal.h"
#include "testing/stack/hci_fixture.h"

namespace {

using hcitest::Bytes;
using hcitest::HciFixture;

const Bytes kPrefix = {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50};

Bytes control(const std::string& body) {
    Bytes m = kPrefix;
    for (size_t i = 0; i < 4; ++i) m.push_back(i < body.size() ? (OI_BYTE)body[i] : 0);
    return m;
}

Bytes wire;
OI_BYTE driverBuffer[64];
OI_UINT16 driverBufferSize = sizeof driverBuffer;
OI_STATUS writeResult = OI_HCI_TX_COMPLETE;

HciDriver_t testDriver() {
    HciDriver_t d{};
    d.id = 1;
    d.name = "POSIX";
    d.open = [](OI_UINT32 argument, const char*) {
        EXPECT_EQ(argument, 0u);  // 8 data bits, RTS/CTS
        HciTransport_DriverEvent(driverBuffer, driverBufferSize, OI_HCITRANS_INITIALIZING);
        return OI_OK;
    };
    d.close = [] { return OI_OK; };
    d.write = [](const OI_BYTE* b, OI_UINT32 n) {
        wire.insert(wire.end(), b, b + n);
        return writeResult;
    };
    return d;
}
HciDriver_t driver = testDriver();

std::vector<OI_UINT8> hardwareErrors;
void onHardwareError(OI_UINT8, const OI_HCI_EVENT_PARAM* p, OI_UINT16) {
    hardwareErrors.push_back((OI_UINT8)p[0]);
}
const Bytes kHardwareError = {0x04, 0x10, 0x01, 0x07};

class H4DS : public HciFixture {
  protected:
    void SetUp() override {
        HciFixture::SetUp();
        wire.clear();
        hardwareErrors.clear();
        OI_HCI_SetEventHandler(OI_HCIEV_HARDWARE_ERROR, onHardwareError);
        driverBufferSize = sizeof driverBuffer;
        writeResult = OI_HCI_TX_COMPLETE;
        HciTransport_Bind(&hciTransportH4DS, &driver);
        OI_HCIIfc_SetTransportSend(OI_HCIIfc_Send);
    }
    void TearDown() override {
        hciTransportH4DS.terminate();
        HciTransport_Bind(nullptr, nullptr);
        HciFixture::TearDown();
    }
    void feed(const Bytes& b) { hciTransportH4DS.driverReceive(b.data(), (OI_UINT32)b.size()); }
    void peer(const std::string& body) { feed(control(body)); }
    // What the host wrote since the last look.
    Bytes take() {
        Bytes out;
        out.swap(wire);
        return out;
    }
    static Bytes wakeSequence() {
        Bytes out;
        for (int i = 0; i < 10; ++i) {
            Bytes t = control("tick");
            out.insert(out.end(), t.begin(), t.end());
        }
        Bytes z = control(""), wu = control("wu");
        out.insert(out.end(), z.begin(), z.end());
        out.insert(out.end(), wu.begin(), wu.end());
        return out;
    }
    // Start-up to an active, awake link.
    void establish() {
        ASSERT_EQ(hciTransportH4DS.init(), OI_STATUS_INITIALIZATION_PENDING);
        runDispatcher();
        // The sync waits for the link to wake: the wake-up sequence goes first.
        EXPECT_EQ(take(), wakeSequence());
        EXPECT_EQ(hciTransportH4DS.pollInit(), OI_STATUS_INITIALIZATION_PENDING);
        peer("ia");
        runDispatcher();
        EXPECT_EQ(take(), control("sync"));
        peer("sync");
        runDispatcher();
        EXPECT_EQ(take(), control("Sack"));
        peer("Sack");
        runDispatcher();
        EXPECT_EQ(take(), control("conf"));
        peer("conf");
        runDispatcher();
        EXPECT_EQ(take(), control("Cack"));
        EXPECT_EQ(hciTransportH4DS.pollInit(), OI_STATUS_INITIALIZATION_PENDING);
        peer("Cack");
        ASSERT_EQ(hciTransportH4DS.pollInit(), OI_OK);
    }
    // From an active link through the sleep handshake to an asleep one.
    void fallAsleep() {
        establish();
        take();
        advanceMs(300);
        advanceMs(300);
        peer("yms");
        advanceMs(300);
        take();
    }
};

TEST_F(H4DS, LinkEstablishmentRetriesSyncUntilAnswered) {
    ASSERT_EQ(hciTransportH4DS.init(), OI_STATUS_INITIALIZATION_PENDING);
    runDispatcher();
    take();
    peer("ia");
    runDispatcher();
    EXPECT_EQ(take(), control("sync"));
    advanceMs(300);
    EXPECT_EQ(take(), control("sync"));
}

TEST_F(H4DS, CommandWrittenInsideTheDriverCallIsComplete) {
    establish();
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x0C03, 0), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(take(), (Bytes{0x01, 0x03, 0x0C, 0x00}));
    // A buffer smaller than the packet: every piece completes in the call, the send too.
    driverBufferSize = 2;
    hciTransportH4DS.driverEvent(driverBuffer, driverBufferSize, OI_OK);
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x0C03, 0), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(take(), (Bytes{0x01, 0x03, 0x0C, 0x00}));
    // Nothing is left writing: the next command goes out at once.
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x1001, 0), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(take(), (Bytes{0x01, 0x01, 0x10, 0x00}));
}

TEST_F(H4DS, SleepHandshakeThenPeerWakesTheLink) {
    establish();
    take();
    // Activity from the handshake itself keeps the link up one period, then "yms" goes out.
    advanceMs(300);
    advanceMs(300);
    EXPECT_EQ(take(), control("yms"));
    peer("yms");
    advanceMs(300);
    EXPECT_EQ(take(), Bytes{});
    // Asleep: a command waits in the backlog, an HCI event from the peer is dropped.
    feed(kHardwareError);
    runDispatcher();
    EXPECT_TRUE(hardwareErrors.empty());
    // The peer wakes the link: a full wake-up sequence and an "ia".
    peer("wu");
    runDispatcher();
    Bytes expected = wakeSequence();
    Bytes ia = control("ia");
    expected.insert(expected.end(), ia.begin(), ia.end());
    EXPECT_EQ(take(), expected);
}

TEST_F(H4DS, CommandWhileAsleepWakesTheLinkAndGoesOutOnIa) {
    fallAsleep();
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x0C03, 0), OI_OK);  // queued
    runDispatcher();
    EXPECT_EQ(take(), wakeSequence());
    peer("ia");
    runDispatcher();
    EXPECT_EQ(take(), (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(H4DS, WakeUpGivesUpAfterFiftyUnansweredAttempts) {
    int fatals = 0;
    static int* counter;
    counter = &fatals;
    OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++*counter; });
    fallAsleep();
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x0C03, 0), OI_OK);
    runDispatcher();
    // Every 300 ms without an answer the wake-up sequence goes out again, fifty times in all.
    Bytes one = wakeSequence();
    size_t sequences = 0;
    for (int i = 0; i < 60; ++i) {
        Bytes w = take();
        for (auto it = w.begin(); (it = std::search(it, w.end(), one.begin(), one.end())) != w.end(); it += one.size())
            ++sequences;
        advanceMs(300);
    }
    EXPECT_EQ(sequences, 50u);
    EXPECT_EQ(fatals, 0);
    // The peer counts as dead: the next event ends the stack instead of waking again.
    peer("ia");
    runDispatcher();
    EXPECT_GE(fatals, 1);  // the test's terminator returns, so later events may end it again
    EXPECT_TRUE(logged("H4DS has entered the PEER IDLE state"));
    OI_Fatal_SetTerminator(nullptr);
}

TEST_F(H4DS, BacklogHoldsTwoPacketsWhileAsleepAndRefusesAThird) {
    fallAsleep();
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x0C03, 0), OI_OK);
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x1001, 0), OI_OK);
    int before = assertions();
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x1009, 0), OI_BUSY_FAIL);
    EXPECT_EQ(assertions(), before + 1);
    EXPECT_TRUE(logged("backlog queue is full, busy fail"));
    // Once awake both held packets go out, in order; the refused one never does.
    runDispatcher();
    take();
    peer("ia");
    runDispatcher();
    EXPECT_EQ(take(), (Bytes{0x01, 0x03, 0x0C, 0x00, 0x01, 0x01, 0x10, 0x00}));
}

TEST_F(H4DS, HciEventDeliveredWhenAwake) {
    establish();
    Bytes in = {0x00};  // a zero byte before the packet is dropped
    in.insert(in.end(), kHardwareError.begin(), kHardwareError.end());
    feed(in);
    runDispatcher();
    EXPECT_EQ(hardwareErrors, (std::vector<OI_UINT8>{0x07}));
}

TEST_F(H4DS, TruncatedEventIsDroppedNotDispatched) {
    static int versionCompletes;
    versionCompletes = 0;
    OI_HCI_SetEventHandler(OI_HCIEV_REMOTE_VERSION_COMPLETE,
                           [](OI_UINT8, const OI_HCI_EVENT_PARAM*, OI_UINT16) { ++versionCompletes; });
    establish();
    Bytes in = {0x04, 0x0C, 0x01, 0x00};  // success status, then nothing of the handle and versions
    in.insert(in.end(), kHardwareError.begin(), kHardwareError.end());
    feed(in);
    runDispatcher();
    EXPECT_EQ(versionCompletes, 0);
    EXPECT_TRUE(logged("short event dropped, event 0x0C: 1 of 8 parameter bytes"));
    EXPECT_EQ(hardwareErrors, (std::vector<OI_UINT8>{0x07}));
}

TEST_F(H4DS, BadInput) {
    establish();
    take();
    struct Case {
        const char* name;
        Bytes bytes;
        const char* log;
    };
    const Case cases[] = {
        {"unknown first body byte", {0x40, 0x0A, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0x50, 'q', 'a', 0, 0}, nullptr},
        {"broken prefix", {0x40, 0x0A, 0xF1}, nullptr},
        {"stray byte", {0x7F}, "garbage received when searching for new packet identifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.bytes);
        runDispatcher();
        EXPECT_EQ(take(), Bytes{});
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
    // Still in step after the garbage: a "wu" while awake is answered with "ia".
    peer("wu");
    runDispatcher();
    EXPECT_EQ(take(), control("ia"));
    // A packet announcing 641 bytes starts resynchronisation by HCI_Reset.
    feed({0x02, 0x01, 0x00, 0x7D, 0x02});  // 4 header bytes + 637
    EXPECT_TRUE(logged("RxPacketHeader - bogus packet length (641)"));
    EXPECT_EQ(hciTransportH4DS.send(HCI_PACKET_COMMAND, 0x1001, 0), OI_STATUS_RESET_IN_PROGRESS);
    advanceMs(500);
    Bytes w = take();
    Bytes reset = {0x01, 0x03, 0x0C, 0x00};
    EXPECT_NE(std::search(w.begin(), w.end(), reset.begin(), reset.end()), w.end());
}

TEST_F(H4DS, WillSleepSendsYmsWhenAwake) {
    establish();
    take();
    EXPECT_EQ(hciTransportH4DS.willSleep(), OI_BUSY_FAIL);
    EXPECT_EQ(take(), control("yms"));
}

}  // namespace
