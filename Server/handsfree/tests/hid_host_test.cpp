// The HID host against a second whole stack on the same air that plays the HID device with
// raw L2CAP channels on the control and interrupt PSMs: connections from either side, the
// virtual HID device (in its socket form) carrying the descriptor, reports and report requests
// byte for byte, the boot-protocol handshake, suspend on idle, the virtual-cable unplug before
// unpairing and the device's end with the link.

#include <gtest/gtest.h>
#include <linux/uhid.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/handsfree/HidHostProfile.h"
#include "Server/handsfree/HidService.h"
#include "Server/handsfree/InputDevice.h"
#include "Server/handsfree/tests/SignpostWatch.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/hid/UserDevice.h"
#include "stack/hci/hci_connection.h"
#include "stack/profiles/hid_host.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/service_stack.h"
#include "testing/stack/two_stack_fixture.h"

namespace hidhosttest {

namespace hid = platform::hid;
using Bytes = std::vector<uint8_t>;

const Bytes kDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29,
                           0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};

// The records of a HID device: its HID record (protocol list, descriptor list, boot flag) and,
// when vendor is given, a Device ID record.
struct Records {
    bool boot = false;
    int vendor = -1;
    uint16_t product = 0;
};
void giveRecords(Device* device, const Records& r) {
    static OI_DATAELEM l2cap[2], protocols[1], pair[2], list[1];
    static std::string text;
    l2cap[0] = OI_ELEMENT_UUID16(0x0100);
    l2cap[1] = OI_ELEMENT_UINT16(0x0011);
    protocols[0] = OI_ELEMENT_SEQ(l2cap, 2);
    text.assign(kDescriptor.begin(), kDescriptor.end());
    pair[0] = OI_ELEMENT_UINT8(0x22);
    pair[1] = OI_ELEMENT_TEXT(text.data(), static_cast<OI_UINT16>(text.size()));
    list[0] = OI_ELEMENT_SEQ(pair, 2);
    std::map<uint16_t, OI_DATAELEM> hidAttributes = {{0x0004, OI_ELEMENT_SEQ(protocols, 1)},
                                                     {0x0206, OI_ELEMENT_SEQ(list, 1)}};
    if (r.boot) hidAttributes[0x020E] = OI_ELEMENT_BOOL(TRUE);
    device->setSdpAttributes(OI_ELEMENT_UUID16(0x1124), hidAttributes);
    if (r.vendor >= 0) {
        device->setSdpAttributes(OI_ELEMENT_UUID16(0x1200),
                                 {{0x0201, OI_ELEMENT_UINT16(static_cast<OI_UINT16>(r.vendor))},
                                  {0x0205, OI_ELEMENT_UINT16(1)},
                                  {0x0202, OI_ELEMENT_UINT16(r.product)},
                                  {0x0203, OI_ELEMENT_UINT16(0x0100)}});
    }
}

class HidHostTest : public service_test::ServiceStackFixture {
  protected:
    void SetUp() override {
        service_test::ServiceStackFixture::SetUp();
        if (HasFatalFailure()) return;
        DevicePeers peers;
        peers.isPaired = [](Device*) { return true; };
        setDevicePeers(peers);
        DebugSettings::instance()->setBool("ServiceSettings", "hid", true);
        ASSERT_TRUE(addService(HidService::instance()));
        ASSERT_NE(peerDevice(HidService::kServiceMask), nullptr);
        profile()->setUnplugWaitForTests(HidHostProfile::kUnplugWaitMs);
        startServices();
        ASSERT_TRUE(runUntil([] { return profile()->state() == kProfileStarted; }));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- our log:\n" << log.text();
        reader.reset();
        if (services && hasLink()) {
            peer("drop");
            runUntil([&] { return !hasLink(); });
        }
        service_test::ServiceStackFixture::TearDown();
    }
    static HidHostProfile* profile() { return HidHostProfile::instance(); }
    bool hasLink() {
        StackLockGuard stack;
        return profile()->inputDeviceForDevice(device) != nullptr;
    }
    std::string socketPath() {
        StackLockGuard stack;
        InputDevice* input = profile()->inputDeviceForDevice(device);
        return input ? input->socketPath() : std::string();
    }
    // The peer opens control then interrupt to us; our side accepts both.
    void connectFromPeer() {
        auto c = peer("connect 17");
        ASSERT_EQ(c.size(), 1u);
        ASSERT_EQ(c[0].rfind("cid ", 0), 0u) << c[0];
        peerControl = static_cast<OI_UINT16>(std::stoul(c[0].substr(4)));
        // As a device does: the interrupt channel once the control channel is open.
        const std::string open = waitPeer("cfm " + std::to_string(peerControl) + " ", 10000);
        ASSERT_NE(open, "");
        ASSERT_EQ(open.substr(open.rfind(' ')), " 0") << open;
        auto i = peer("connect 19");
        ASSERT_EQ(i.size(), 1u);
        peerInterrupt = static_cast<OI_UINT16>(std::stoul(i[0].substr(4)));
        ASSERT_TRUE(runUntil([&] { return hasLink() && (services->getConnectedServices(device) & 0x20); }));
    }
    // A reader on the virtual device's socket, past its descriptor.
    void openReader() {
        std::string path;
        ASSERT_TRUE(runUntil([&] { return !(path = socketPath()).empty(); }));
        reader = hid::UserDeviceReader::connect(path);
        ASSERT_NE(reader, nullptr);
        Bytes descriptor;
        std::string name, uniq;
        ASSERT_TRUE(readerDo([&] { return reader->readCreate(descriptor, name, uniq, 10000); }));
        EXPECT_EQ(descriptor, kDescriptor);
        EXPECT_EQ(uniq, bdAddrToString(peerAddr));
    }
    // Runs a blocking reader call on a thread of its own while our stack runs.
    bool readerDo(const std::function<bool()>& call) {
        std::atomic<int> result{-1};
        std::thread t([&] { result = call() ? 1 : 0; });
        runUntil([&] { return result.load() >= 0; }, 30000);
        t.join();
        return result == 1;
    }
    void write(OI_UINT16 cid, const std::string& hexBytes) {
        ASSERT_EQ(peer("write " + std::to_string(cid) + " " + hexBytes),
                  std::vector<std::string>{"status 0"});
    }
    std::string peerData(OI_UINT16 cid) { return waitPeer("data " + std::to_string(cid) + " ", 10000); }

    OI_UINT16 peerControl = 0, peerInterrupt = 0;
    std::unique_ptr<hid::UserDeviceReader> reader;
    tethrad_test::LogCapture log{root};
};

// The keyboard connects; the reader gets its descriptor and every report byte for byte, a
// feature read goes to the keyboard and its answer back, a feature write and an output report
// reach it; the link's loss removes the virtual device.
TEST_F(HidHostTest, IncomingKeyboardCarriesReportsAndRequestsAndGoesWithTheLink) {
    giveRecords(device, {});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    ASSERT_NO_FATAL_FAILURE(openReader());

    const std::string report = "010004000000000000";
    write(peerInterrupt, "a1" + report);
    Bytes got;
    ASSERT_TRUE(readerDo([&] { return reader->readInput(got, 10000); }));
    EXPECT_EQ(l2captest::hex(got), report);

    Bytes answer;
    int err = -1;
    std::thread feature([&] { reader->getReport(hid::ReportKind::Feature, 5, answer, err, 15000); });
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 4305");
    write(peerControl, "a3051122");
    runUntil([&] { return err >= 0; });
    feature.join();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(l2captest::hex(answer), "051122");

    std::thread set([&] { reader->setReport(hid::ReportKind::Feature, 2, {0x02, 0x07}, err, 15000); });
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 530207");
    err = -1;
    write(peerControl, "00");
    runUntil([&] { return err >= 0; });
    set.join();
    EXPECT_EQ(err, 0);

    ASSERT_TRUE(reader->output({0x01, 0x02}));
    EXPECT_EQ(peerData(peerInterrupt), "data " + std::to_string(peerInterrupt) + " a20102");

    const std::string path = socketPath();
    peer("drop");
    ASSERT_TRUE(runUntil([&] { return !hasLink() && !(services->getConnectedServices(device) & 0x20); }));
    uhid_event ev{};
    EXPECT_FALSE(readerDo([&] { return reader->next(ev, 10000); }));
    EXPECT_TRUE(runUntil([&] { return ::access(path.c_str(), F_OK) != 0; }));
}

// Each input report is marked with the time it was taken, the start of its way to the reader.
TEST_F(HidHostTest, EachInputReportIsMarkedWithTheTimeItArrived) {
    giveRecords(device, {});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    ASSERT_NO_FATAL_FAILURE(openReader());
    SignpostWatch marks(SignpostEvent::HidInputReport);
    const auto now = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    for (const std::string report : {"010004000000000000", "010000000000000000"}) {
        const uint64_t before = now();
        write(peerInterrupt, "a1" + report);
        Bytes got;
        ASSERT_TRUE(readerDo([&] { return reader->readInput(got, 10000); }));
        EXPECT_EQ(l2captest::hex(got), report);
        const std::vector<uint64_t> points = marks.points();
        ASSERT_EQ(points.size(), 1u);
        EXPECT_GE(points[0], before);
        EXPECT_LE(points[0], now());
        marks.clear();
    }
}

// A feature read the keyboard never answers fails when the stack's answer timer runs out; one
// pending when the link goes fails with the link.
TEST_F(HidHostTest, UnansweredAndCutOffRequestsFail) {
    giveRecords(device, {});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    ASSERT_NO_FATAL_FAILURE(openReader());
    Bytes answer;
    int err = -1;
    ASSERT_TRUE(readerDo([&] { return reader->getReport(hid::ReportKind::Feature, 5, answer, err, 15000); }));
    EXPECT_NE(err, 0);
    EXPECT_TRUE(log.contains("HID handshake failed with error 15"));

    err = -1;
    std::thread feature([&] { reader->getReport(hid::ReportKind::Input, 1, answer, err, 15000); });
    EXPECT_NE(peerData(peerControl), "");
    peer("drop");
    runUntil([&] { return err >= 0 || !hasLink(); });
    feature.join();
    EXPECT_NE(err, 0);
}

// A boot keyboard gets SET_PROTOCOL(report) and its virtual device is scheduled only once the
// keyboard answered.
TEST_F(HidHostTest, BootKeyboardIsScheduledAfterTheProtocolAnswer) {
    giveRecords(device, {.boot = true});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 71");
    std::string path;
    ASSERT_TRUE(runUntil([&] { return !(path = socketPath()).empty(); }));
    reader = hid::UserDeviceReader::connect(path);
    ASSERT_NE(reader, nullptr);
    Bytes descriptor;
    std::string name, uniq;
    EXPECT_FALSE(readerDo([&] { return reader->readCreate(descriptor, name, uniq, 300); }));
    write(peerControl, "00");
    ASSERT_TRUE(readerDo([&] { return reader->readCreate(descriptor, name, uniq, 10000); }));
    EXPECT_EQ(descriptor, kDescriptor);
}

// Our side opens control, then interrupt; the device's virtual device follows.
TEST_F(HidHostTest, OutgoingConnectionOpensBothChannels) {
    giveRecords(device, {});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    peer("listen 17 accept");
    peer("listen 19 accept");
    ASSERT_EQ(services->connectServices(device, HidService::kServiceMask), 0);
    ASSERT_TRUE(runUntil([&] { return hasLink() && (services->getConnectedServices(device) & 0x20); }));
    EXPECT_NE(socketPath(), "");
}

// The idle notification suspends only the maker's devices; their next report sends
// EXIT_SUSPEND first.
TEST_F(HidHostTest, IdleSuspendsOnlyTheMakersDevices) {
    giveRecords(device, {.vendor = 0x1234, .product = 1});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    EXPECT_TRUE(services->canSystemSleep());
    {
        StackLockGuard stack;
        EXPECT_FALSE(profile()->isSuspended(device));
    }
    device->setHIDInfo(ByteBuffer::create(kDescriptor.data(), kDescriptor.size()), 76, 1, 614, 1);
    EXPECT_TRUE(services->canSystemSleep());
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 13");
    {
        StackLockGuard stack;
        EXPECT_TRUE(profile()->isSuspended(device));
    }
    write(peerInterrupt, "a10100");
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 14");
    EXPECT_TRUE(runUntil([&] {
        StackLockGuard stack;
        return !profile()->isSuspended(device);
    }));
}

// Unpairing a connected special product sends the two-byte unplug report and waits for its
// confirmation; a device that never confirms holds the unpairing back at most the limit.
TEST_F(HidHostTest, UnpairingUnplugsTheVirtualCableFirst) {
    giveRecords(device, {.vendor = 76, .product = 615});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    std::atomic<bool> done{false};
    std::thread unpair([&] {
        profile()->deviceUnpaired(device, 0);
        done = true;
    });
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 534003");
    write(peerControl, "00");
    runUntil([&] { return done.load(); });
    unpair.join();
    EXPECT_TRUE(log.contains("HID recanted Successfully"));

    // Reset by the unplug: no longer one of the maker's, so the plain unplug control goes out.
    EXPECT_EQ(HidService::instance()->setDeviceCustomProperty(device, HidService::kVirtualCableUnplugKey, ""),
              0);
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 15");
    EXPECT_EQ(
        HidService::instance()->setDeviceCustomProperty(device, "BT_KEY_HID_VIRTUAL_CABLE_UNPLUG_X", ""), 2);

    giveRecords(device, {.vendor = 76, .product = 1});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    profile()->setUnplugWaitForTests(300);
    done = false;
    std::thread unanswered([&] {
        profile()->deviceUnpaired(device, 0);
        done = true;
    });
    EXPECT_EQ(peerData(peerControl), "data " + std::to_string(peerControl) + " 5341");
    runUntil([&] { return done.load(); });
    unanswered.join();
    EXPECT_TRUE(log.contains("HID timedout waiting to recant"));
}

// Requests of a virtual device without a link, and set-report of an input report, fail
// without anything sent.
TEST_F(HidHostTest, RequestsWithoutALinkOrOfTheWrongKindFail) {
    InputDevice stray(profile());
    EXPECT_FALSE(profile()->getReport(&stray, 3, 1));
    EXPECT_FALSE(profile()->setReport(&stray, 3, 1, Bytes{1}.data(), 1));
    EXPECT_EQ(HidService::instance()->setDeviceCustomProperty(device, HidService::kVirtualCableUnplugKey, ""),
              1);
    giveRecords(device, {});
    ASSERT_EQ(HidService::instance()->parseReportDescriptor(device), 0);
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    InputDevice* input = nullptr;
    {
        StackLockGuard stack;
        input = profile()->inputDeviceForDevice(device);
    }
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE(profile()->setReport(input, 1, 1, Bytes{1, 2}.data(), 2));
    EXPECT_EQ(input->setReportRequest(0, 1, Bytes{1, 2}.data(), 2), InputDevice::kStatusError);
    write(peerInterrupt, "a10100");
    EXPECT_EQ(countPeer("data " + std::to_string(peerControl)), 0u);
}

}  // namespace hidhosttest

namespace hidhosttest {

// Without SDP records the handshake waits for a query; one that fails leaves the link up
// without a virtual device (and its answer, which may come at once, takes the stack lock
// without deadlocking the stack thread).
TEST_F(HidHostTest, HandshakeWaitsForSdpAndAFailedQueryLeavesNoVirtualDevice) {
    ASSERT_NO_FATAL_FAILURE(connectFromPeer());
    ASSERT_TRUE(runUntil([&] { return log.contains("SDP failed to complete on device"); }));
    EXPECT_TRUE(log.contains("Delaying handshake for device"));
    EXPECT_TRUE(hasLink());
    EXPECT_EQ(socketPath(), "");
}

}  // namespace hidhosttest
