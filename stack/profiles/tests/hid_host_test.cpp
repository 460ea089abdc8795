// The HID host against a second whole stack that plays the HID device: it answers or opens
// PSMs 17 and 19 and writes raw HID messages, and what it receives is what our host sent.
// Connections both ways, the transactions with their answers and time-outs, boot reports,
// the idle timer, virtual cable unplug and both ways of disconnecting. Malformed messages go
// straight into the receive path.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stack/core/stack_reset.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/profiles/hid_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::Bytes;
using l2captest::field;
using l2captest::hex;
using l2captest::TwoStackFixture;
using l2captest::unhex;

// Added on the transport's thread, read by the test.
l2captest::EventLines events;
void add(const std::string& l) {
    events.push_back(l);
}
std::string n(unsigned v) {
    return std::to_string(v);
}

const OI_HIDHOST_CALLBACKS kCallbacks = {
    [](const BD_ADDR*, OI_HIDHOST_HANDLE h) { add("conind " + n(h)); },
    [](OI_HIDHOST_HANDLE h, OI_STATUS s) { add("cfm " + n(h) + " " + n(s)); },
    [](OI_HIDHOST_HANDLE h, OI_STATUS r) { add("disc " + n(h) + " " + n(r)); },
    [](OI_HIDHOST_HANDLE h) { add("unplug " + n(h)); },
    [](OI_HIDHOST_HANDLE, OI_UINT8 result, OI_UINT8 type, const OI_BYTE* d, OI_UINT16 len, OI_BOOL first,
       OI_BOOL last) {
        add("getreport " + n(result) + " " + n(type) + " " + n(first) + " " + n(last) + " " + hex(d, len));
    },
    [](OI_HIDHOST_HANDLE, OI_UINT8 result, const OI_BYTE*, OI_UINT16 len, OI_STATUS s) {
        add("setreport " + n(result) + " " + n(len) + " " + n(s));
    },
    nullptr,
    [](OI_HIDHOST_HANDLE, OI_UINT8 result, OI_STATUS s) { add("setprotocol " + n(result) + " " + n(s)); },
    nullptr,
    nullptr,
    [](OI_HIDHOST_HANDLE, const OI_BYTE* d, OI_UINT16 len, OI_BOOL first, OI_BOOL last) {
        add("input " + n(first) + " " + n(last) + " " + hex(d, len));
    },
    [](OI_HIDHOST_HANDLE, const OI_BYTE* d, OI_UINT16 len, OI_STATUS s) {
        add("output " + hex(d, len) + " " + n(s));
    },
    [](OI_HIDHOST_HANDLE, OI_UINT8 mods, const OI_BYTE* keys) {
        add("keyboard " + n(mods) + " " + hex(keys, 6));
    },
    [](OI_HIDHOST_HANDLE, OI_UINT8 buttons, OI_INT8 x, OI_INT8 y) {
        add("mouse " + n(buttons) + " " + std::to_string(x) + " " + std::to_string(y));
    },
    [](OI_HIDHOST_HANDLE h) { add("idle " + n(h)); },
};

size_t count(const std::string& prefix) {
    size_t c = 0;
    for (const auto& l : events.snapshot()) c += l.rfind(prefix, 0) == 0;
    return c;
}
std::string last(const std::string& prefix) {
    const std::vector<std::string> lines = events.snapshot();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->rfind(prefix, 0) == 0) return *it;
    return "";
}

OI_HIDHOST_CONNECT_PARAMS mtus(OI_UINT16 control, OI_UINT16 interrupt) {
    OI_HIDHOST_CONNECT_PARAMS p{};
    p.control = l2captest::paramsWith(control, 0, 0);
    p.interrupt = l2captest::paramsWith(interrupt, 0, 0);
    return p;
}

class HidHostTest : public TwoStackFixture {
  protected:
    void SetUp() override {
        TwoStackFixture::SetUp();
        events.clear();
        OI_HIDHOST_CONFIG config{2};
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_HIDHost_Register(&config, &kCallbacks), OI_OK);
        }
    }
    void TearDown() override {
        if (handle) {
            OI_StackLock();
            OI_HIDHost_Disconnect(handle);
            OI_StackUnlock();
            waitHid("disc ");
        }
        OI_StackLock();
        EXPECT_EQ(OI_HIDHost_Deregister(), OI_OK);
        OI_StackUnlock();
        TwoStackFixture::TearDown();
    }
    bool waitHid(const std::string& prefix, size_t k = 1) {
        return waitOursUntil([&] { return count(prefix) >= k; }, 8000);
    }
    // The host connects to the device; our control and interrupt MTUs are 128 and 672.
    void connectOut() {
        peer("listen 17 accept");
        peer("listen 19 accept");
        OI_HIDHOST_CONNECT_PARAMS p = mtus(128, 672);
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_HIDHost_Connect(&peerAddr, &p, &handle), OI_OK);
        }
        ASSERT_TRUE(waitHid("cfm "));
        ASSERT_EQ(last("cfm "), "cfm " + n(handle) + " 0");
        std::string c1 = waitPeer("cfm "), c2 = waitPeer("cfm ");
        ASSERT_NE(c2, "");
        controlCid = field(c1, 1);
        interruptCid = field(c2, 1);
        // From here on time moves only when a test says so: a slow run must not time out
        // transactions that wait for the peer.
        autoTick = false;
    }
    std::string peerData(unsigned cid) {
        std::string prefix = "data " + n(cid) + " ";
        std::string line = waitPeer(prefix);
        return line.empty() ? "" : line.substr(prefix.size());
    }
    void device(unsigned cid, const std::string& message) { peer("write " + n(cid) + " " + message); }

    OI_HIDHOST_HANDLE handle = 0;
    unsigned controlCid = 0, interruptCid = 0;
};

TEST_F(HidHostTest, TheHostConnectsAndAsecondConnectIsRefused) {
    connectOut();
    OI_HIDHOST_HANDLE other = 0;
    BD_ADDR a{{1, 2, 3, 4, 5, 6}}, b{{6, 5, 4, 3, 2, 1}};
    OI_StackLock();
    EXPECT_EQ(OI_HIDHost_Connect(&peerAddr, nullptr, &other), OI_STATUS_ALREADY_CONNECTED);
    // Two entries: the second goes to a device that never answers, the third finds none free.
    EXPECT_EQ(OI_HIDHost_Connect(&a, nullptr, &other), OI_OK);
    EXPECT_EQ(OI_HIDHost_Connect(&b, nullptr, &other), OI_STATUS_NO_RESOURCES);
    OI_StackUnlock();
    EXPECT_EQ(countPeer("conind 17 "), 1u);
    EXPECT_EQ(countPeer("conind 19 "), 1u);
    // The page to the absent device fails in time and is reported once.
    autoTick = true;
    ASSERT_TRUE(waitHid("cfm " + n(other) + " ", 1)) << "no confirmation for the absent device";
    EXPECT_NE(last("cfm " + n(other)), "cfm " + n(other) + " 0");
}

TEST_F(HidHostTest, TheDeviceConnectsControlFirst) {
    peer("connect 19");
    std::string refused = waitPeer("cfm ");
    EXPECT_NE(field(refused, 4), 0u) << "interrupt before control: " << refused;
    peer("connect 17");
    ASSERT_TRUE(waitHid("conind "));
    handle = OI_HIDHOST_HANDLE(field(last("conind "), 1));
    OI_HIDHOST_CONNECT_PARAMS p = mtus(128, 672);
    OI_StackLock();
    EXPECT_EQ(OI_HIDHost_ConnectResponse(handle, &p, TRUE), OI_OK);
    EXPECT_EQ(OI_HIDHost_ConnectResponse(handle, &p, TRUE), OI_STATUS_INVALID_HANDLE) << "answered once";
    OI_StackUnlock();
    std::string c1 = waitPeer("cfm ");
    ASSERT_EQ(field(c1, 4), 0u) << c1;
    peer("connect 19");
    ASSERT_TRUE(waitHid("cfm "));
    EXPECT_EQ(last("cfm "), "cfm " + n(handle) + " 0");
    std::string c2 = waitPeer("cfm ");
    EXPECT_EQ(field(c2, 4), 0u) << c2;
    // A report from the device reaches the host.
    device(unsigned(field(c2, 1)), "a1010203");
    ASSERT_TRUE(waitHid("input "));
    EXPECT_EQ(last("input "), "input 1 1 010203");
}

TEST_F(HidHostTest, GetReportWithItsSegmentsAndErrors) {
    connectOut();
    // Report id 5 of the input reports, no size, then feature report 3 with a size of 64.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_GetReport(handle, OI_HID_REPORT_INPUT, 5, 0xFFFF), OI_OK);
        EXPECT_EQ(OI_HIDHost_GetReport(handle, OI_HID_REPORT_INPUT, 5, 0xFFFF), OI_BUSY_FAIL);
        EXPECT_EQ(OI_HIDHost_SetProtocol(handle, 0), OI_BUSY_FAIL);
    }
    EXPECT_EQ(peerData(controlCid), "4105");
    // An answer of exactly our control MTU (128) is followed by an empty DATC segment.
    Bytes body(127);
    for (size_t i = 0; i < body.size(); ++i) body[i] = OI_BYTE(i);
    device(controlCid, "a1" + hex(body));
    device(controlCid, "b1");
    ASSERT_TRUE(waitHid("getreport ", 2));
    EXPECT_EQ(events[events.size() - 2], "getreport 0 1 1 0 " + hex(body));
    EXPECT_EQ(events.back(), "getreport 0 1 0 1 ");

    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_GetReport(handle, OI_HID_REPORT_FEATURE, 3, 64), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "4b034000");
    device(controlCid, "02");  // HANDSHAKE invalid report id
    ASSERT_TRUE(waitHid("getreport ", 3));
    EXPECT_EQ(events.back(), "getreport 2 0 1 1 ");

    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_GetReport(handle, OI_HID_REPORT_OUTPUT, -1, 0xFFFF), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "42");
    device(controlCid, "00");  // a successful HANDSHAKE carries no report
    ASSERT_TRUE(waitHid("getreport ", 4));
    EXPECT_EQ(events.back(), "getreport 14 0 1 1 ");
}

TEST_F(HidHostTest, SetReportAndSetProtocolAnswers) {
    connectOut();
    const OI_BYTE report[] = {0x01, 0x07};
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_SetReport(handle, OI_HID_REPORT_OUTPUT, report, 2), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "520107");
    device(controlCid, "00");
    ASSERT_TRUE(waitHid("setreport "));
    EXPECT_EQ(last("setreport "), "setreport 0 2 0");
    // A device that answers with DATA gets result 15.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_SetReport(handle, OI_HID_REPORT_FEATURE, report, 2), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "530107");
    device(controlCid, "a300");
    ASSERT_TRUE(waitHid("setreport ", 2));
    EXPECT_EQ(last("setreport "), "setreport 15 2 0");

    // Boot protocol, then boot reports on the interrupt channel.
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_SetProtocol(handle, OI_HID_PROTOCOL_BOOT), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "70");
    device(controlCid, "00");
    ASSERT_TRUE(waitHid("setprotocol "));
    EXPECT_EQ(last("setprotocol "), "setprotocol 0 0");
    device(interruptCid, "a10102000405060708090a");
    device(interruptCid, "a10201fe05");
    ASSERT_TRUE(waitHid("mouse "));
    EXPECT_EQ(last("keyboard "), "keyboard 2 040506070809");
    EXPECT_EQ(last("mouse "), "mouse 1 -2 5");
    EXPECT_EQ(count("input "), 0u);

    // Output reports go on the interrupt channel.
    const OI_BYTE leds[] = {0x01, 0x02};
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_SendData(handle, OI_HID_REPORT_OUTPUT, leds, 2), OI_OK);
    }
    EXPECT_EQ(peerData(interruptCid), "a20102");
    ASSERT_TRUE(waitHid("output "));
    EXPECT_EQ(last("output "), "output 0102 0");
}

TEST_F(HidHostTest, AnUnansweredTransactionTimesOutAfterThreeSeconds) {
    connectOut();
    autoTick = false;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_SetProtocol(handle, OI_HID_PROTOCOL_BOOT), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "70");
    advance(2900);
    pumpUntil([] { return false; }, 20);
    EXPECT_EQ(count("setprotocol "), 0u);
    advance(200);
    ASSERT_TRUE(waitHid("setprotocol "));
    EXPECT_EQ(last("setprotocol "), "setprotocol 15 2604");
    // The slot is free again; a late answer finds no transaction.
    device(controlCid, "00");
    OI_StackLock();
    EXPECT_EQ(OI_HIDHost_SetProtocol(handle, OI_HID_PROTOCOL_REPORT), OI_OK);
    OI_StackUnlock();
}

TEST_F(HidHostTest, TheIdleTimerWaitsForThirtyQuietSeconds) {
    connectOut();
    autoTick = false;
    auto settle = [&] { pumpUntil([] { return false; }, 20); };
    // The timer started with the connection: thirty quiet seconds end it, once.
    advance(30100);
    ASSERT_TRUE(waitHid("idle "));
    advance(60000);
    settle();
    EXPECT_EQ(count("idle "), 1u);
    // A report starts it again; traffic within the period restarts it at the period's end.
    device(interruptCid, "a1ff");
    ASSERT_TRUE(waitHid("input "));
    advance(20000);
    device(interruptCid, "a1fe");
    ASSERT_TRUE(waitHid("input ", 2));
    advance(10100);
    settle();
    EXPECT_EQ(count("idle "), 1u) << "activity restarted it";
    advance(29800);
    settle();
    EXPECT_EQ(count("idle "), 1u);
    advance(300);
    ASSERT_TRUE(waitHid("idle ", 2));
    advance(60000);
    settle();
    EXPECT_EQ(count("idle "), 2u);
}

TEST_F(HidHostTest, TheInterruptChannelsOwnMtuEndsItsReports) {
    connectOut();
    // 300 octets: longer than the control channel's 128, shorter than the interrupt's 672.
    Bytes body(299, 0x5A);
    device(interruptCid, "a1" + hex(body));
    ASSERT_TRUE(waitHid("input "));
    EXPECT_EQ(last("input "), "input 1 1 " + hex(body));
}

TEST_F(HidHostTest, VirtualCableUnplugBothWays) {
    connectOut();
    device(controlCid, "15");
    ASSERT_TRUE(waitHid("unplug "));
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_SendControl(handle, OI_HID_CONTROL_VIRTUAL_CABLE_UNPLUG), OI_OK);
    }
    EXPECT_EQ(peerData(controlCid), "15");
    // The device then closes interrupt and control; the host hears once.
    peer("disconnect " + n(interruptCid));
    peer("disconnect " + n(controlCid));
    ASSERT_TRUE(waitHid("disc "));
    EXPECT_EQ(count("disc "), 1u);
    handle = 0;
}

TEST_F(HidHostTest, TheHostDisconnectsInterruptFirst) {
    connectOut();
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HIDHost_Disconnect(handle), OI_OK);
        EXPECT_EQ(OI_HIDHost_Disconnect(handle), OI_STATUS_NOT_CONNECTED);
    }
    ASSERT_TRUE(waitHid("disc "));
    EXPECT_EQ(count("disc "), 1u);
    const std::string first = waitPeer("ind "), second = waitPeer("ind ");
    EXPECT_EQ(field(first, 1), interruptCid);
    EXPECT_EQ(field(second, 1), controlCid);
    OI_StackLock();
    EXPECT_EQ(OI_HIDHost_Disconnect(handle), OI_STATUS_INVALID_HANDLE);
    OI_StackUnlock();
    handle = 0;
}

// ---- The receive path alone ------------------------------------------------------------------

class HidRecvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(OI_MEMMGR_Init(nullptr), OI_OK);
        OI_L2CAP_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        events.clear();
        OI_HIDHOST_CONFIG config{1};
        ASSERT_EQ(OI_HIDHost_Register(&config, &kCallbacks), OI_OK);
        ASSERT_EQ(HIDHost_AddTestConnection(&addr, 0x40, 0x41, 48, OI_HID_PROTOCOL_BOOT), OI_OK);
    }
    void TearDown() override { OI_Stack_ResetAll(); }
    void feed(OI_UINT16 cid, const std::string& h) {
        Bytes b = unhex(h);
        HIDHost_RecvDataInd(cid, b.data(), OI_UINT16(b.size()));
    }
    BD_ADDR addr{{9, 8, 7, 6, 5, 4}};
};

TEST_F(HidRecvTest, BootReportsAreLengthChecked) {
    struct Case {
        std::string message;
        std::string expected;  // "" = dropped
    } cases[] = {
        {"a1010200040000000000", "keyboard 2 040000000000"},
        {"a10102000400000000", ""},  // 8 octets: too short
        {"a1020105fb", "mouse 1 5 -5"},
        {"a1020105", ""},              // 3 octets
        {"a1", ""},                    // empty
        {"a103010203", ""},            // unknown report id
        {"b1010200040000000000", ""},  // a continuation
        {"a2010200040000000000", ""},  // output report type
        {"10", ""},                    // not DATA on the interrupt channel
        // 47 octets after the header: a full segment of the 48-octet MTU, so not the last one.
        {"a1010200" + std::string(88, '0'), ""},
    };
    for (const Case& c : cases) {
        events.clear();
        feed(0x41, c.message);
        std::string got = events.empty() ? "" : events.back();
        EXPECT_EQ(got, c.expected) << c.message;
    }
}

TEST_F(HidRecvTest, ControlMessagesWithoutATransactionAreIgnored) {
    for (const char* m : {"00", "a1ff", "0f", "70"}) feed(0x40, m);
    feed(0x40, "");
    feed(0x99, "00");  // no such channel
    EXPECT_TRUE(events.empty());
    // Each pending kind takes exactly one answer.
    HIDHost_SetTestTransaction(0x40, OI_HID_MSG_SET_PROTOCOL);
    feed(0x40, "a1");  // not a HANDSHAKE: 15, and the protocol falls back to report
    feed(0x40, "00");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "setprotocol 15 0");
    feed(0x41, "a1020105fb");
    EXPECT_EQ(events.back(), "input 1 1 020105fb") << "report protocol after the failed SET_PROTOCOL";
}

}  // namespace
