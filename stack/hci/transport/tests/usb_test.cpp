// The USB transport over devices of a fake bus: finding and claiming the controller, the
// command, ACL and SCO send paths, reassembly of what the in-endpoints deliver, the delivery
// list, removal and shutdown, and the HCI initialisation over a virtual controller behind
// the device.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/prefs/Preferences.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/transport/usb.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/transport_fixture.h"
#include "testing/usb/FakeUsb.h"

namespace {

using hcitest::Bytes;
using zelko::testing::usb::FakeBus;
using zelko::testing::usb::FakeDevice;
namespace pk = platform::kdriver::usb;

// Bit 7 of an endpoint address marks the direction into the host. The transport's log lines call
// reads on the first packet type 4 and reads on the second type 2.
constexpr uint8_t kEventIn = 0x81, kAclIn = 0x82;

// The defaults describe a controller the transport accepts, so a test overrides just the property
// it is about. Two devices made with the defaults have identical ids and location.
pk::DeviceInfo controllerInfo(uint16_t vendor = 0x1234, uint16_t product = 0x5678, uint8_t cls = 0xE0,
                              const char* name = "Bluetooth USB Host Controller") {
    pk::DeviceInfo i;
    i.productName = name;
    i.vendorId = vendor;
    i.productId = product;
    i.deviceClass = cls;
    i.locationId = 0x14100000;
    return i;
}

// Events and ACL that reach the stack, seen through the passthrough handler (events) and the
// ACL callback table (data).
std::vector<Bytes> events;
std::vector<Bytes> aclData;
// Atomic, so that a terminator call on another thread can be counted while a test polls the value.
std::atomic<int> fatals;
// Puts the code and length bytes back in front of the parameters, so a recorded event compares
// directly with the bytes fed to the device. An event has at most 255 parameter bytes, so the
// length fits its byte.
void onPassthrough(OI_UINT8, OI_UINT16 code, OI_UINT16 length, const OI_BYTE* data) {
    Bytes b = {(OI_BYTE)code, (OI_BYTE)length};
    b.insert(b.end(), data, data + length);
    events.push_back(b);
}
const OI_HCI_CALLBACKS aclCallbacks = {
    [](OI_HCI_CONNECTION*) {},
    [](OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE* d, OI_UINT16 n) {
        // Copies the payload so it can be compared after the callback returns. The four header
        // bytes are not part of it, which is why tests compare from begin() + 4.
        aclData.emplace_back(d, d + n);
    },
    [](OI_UINT32, OI_UINT8) {},
    [](OI_HCI_CONNECTION*) {},
};

// Puts the transport on a fake bus and offers two ways up: start() brings up the transport alone,
// startScripted() also makes HCI ready for hand-written events and data.
class Usb : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        TransportFixture::SetUp();
        events.clear();
        aclData.clear();
        fatals = 0;
        // The terminator just counts, so a test can go on after a fatal error and check how many
        // there were.
        OI_Fatal_SetTerminator([](OI_TERMINATE_KIND, int) { ++fatals; });
        bus = std::make_shared<FakeBus>();
        bus->install();
        // Milliseconds that init() may wait for a controller. Kept short because the tests without
        // a usable device expect init() to fail.
        UsbTransport_SetDeviceWait(300);
    }
    void TearDown() override {
        // The base tear-down comes first, while the fake bus is still installed for whatever the
        // transport does with its device on the way down.
        TransportFixture::TearDown();
        OI_HCI_SetPassthroughHandler(nullptr, FALSE);
        FakeBus::uninstall();
        // The wait is not part of the fixture and would otherwise carry over to later tests.
        UsbTransport_SetDeviceWait(30000);
    }

    // The frame list time is 1000 for a full-speed bus and 125 for a high-speed one. The returned
    // pointer keeps the device alive, so a test can inspect it after it has been unplugged or
    // closed.
    std::shared_ptr<FakeDevice> plug(
        const pk::DeviceInfo& info = controllerInfo(),
        const pk::ConfigurationDescriptor& config = FakeDevice::bluetoothConfiguration(),
        uint32_t frameListTime = 1000) {
        auto d = std::make_shared<FakeDevice>(info, std::vector<pk::ConfigurationDescriptor>{config},
                                              frameListTime);
        bus->plug(d);
        return d;
    }

    // Calls the transport's init directly, without selection by name, and hands back its status so
    // that failures can be tested. The stack lock is held throughout, including the wait for a
    // device.
    OI_STATUS init() {
        OI_StackLock();
        HciTransport_Bind(&hciTransportUSB, &hciDriverUSB);
        OI_STATUS s = hciTransportUSB.init();
        OI_StackUnlock();
        // Set on success alone: a failed init leaves no running transport to stop.
        if (s == OI_OK) transportUp = true;
        return s;
    }
    // ASSERT_EQ returns from this function, not from the test that called it, and needs a void
    // function to do so.
    void start() { ASSERT_EQ(init(), OI_OK); }
    // The stack ready for data, its events going to the passthrough handler.
    void startScripted() {
        start();
        OI_StackLock();
        HciTransport_Bind(&hciTransportUSB, &hciDriverUSB);
        OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
        // The flag and state are set by hand instead of running the init chain, so no
        // initialisation commands appear among the device's recorded transfers.
        OI_HCI_SetState(OI_HCI_STATE_READY);
        OI_HCI_SetPassthroughHandler(onPassthrough, TRUE);
        OI_StackUnlock();
    }
    bool waitFor(const std::function<bool()>& done, int realMs = 3000) { return pumpUntil(done, realMs); }

    // The mbuf storage and the payload need to last only for this call; tests then read from the
    // device what went out. The header argument is the opcode for a command and the handle with
    // its flags for data.
    OI_STATUS sendPacket(OI_UINT8 type, OI_UINT16 header, const Bytes& payload) {
        OI_MBUF_STORAGE s;
        OI_MBUF_Init(&s.mbuf, 1);
        OI_MBUF_Append(&s.mbuf, payload.data(), (OI_UINT16)payload.size(), MBUF_KEEP);
        OI_StackLock();
        // Binding here lets a test send without having called init(), as the one without an active
        // device does.
        HciTransport_Bind(&hciTransportUSB, &hciDriverUSB);
        OI_STATUS r = OI_HCIIfc_SendPacket(type, header, &s.mbuf, (OI_UINT16)payload.size());
        OI_StackUnlock();
        return r;
    }

    std::shared_ptr<FakeBus> bus;
};

// Builds an event with counting parameters: event(0x0E, 4, 1) is 0E 04 01 02 03 04. The count must
// fit one byte, and the fill wraps past 255. Distinct neighbouring bytes make a lost or repeated
// piece visible.
Bytes event(OI_BYTE code, size_t params, OI_BYTE fill = 0) {
    Bytes b = {code, (OI_BYTE)params};
    for (size_t i = 0; i < params; ++i) b.push_back((OI_BYTE)(fill + i));
    return b;
}

// Handle and length are little-endian, and 0x20 sets the packet boundary flag above the 12-bit
// handle. The shift binds tighter than the or, so acl(0x42, 1000) starts 42 20 E8 03.
Bytes acl(OI_UINT16 handle, size_t length, OI_BYTE fill = 0) {
    Bytes b = {(OI_BYTE)handle, (OI_BYTE)(0x20 | handle >> 8), (OI_BYTE)length, (OI_BYTE)(length >> 8)};
    for (size_t i = 0; i < length; ++i) b.push_back((OI_BYTE)(fill + i));
    return b;
}

// Cuts the bytes into transfers of the given size, the last one shorter if need be: 257 bytes in
// chunks of 16 give sixteen full parts and one single byte. The chunk must not be zero, or the
// loop would not advance.
std::vector<Bytes> split(const Bytes& b, size_t chunk) {
    std::vector<Bytes> out;
    for (size_t at = 0; at < b.size(); at += chunk)
        out.emplace_back(b.begin() + (long)at, b.begin() + (long)std::min(b.size(), at + chunk));
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads the names from the kernel's task list. A thread that ends between the directory read and
// the open yields an empty name, which matches neither of the names looked for.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // Skips the "." and ".." entries, which are not threads.
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.push_back(n);
    }
    closedir(d);
    return names;
}

int countNamed(const std::string& name) {
    int n = 0;
    for (const auto& t : threadNames()) n += t == name;
    return n;
}

// A joined thread leaves the task list a moment after the join returns.
bool threadsGone() {
    // The limit turns a thread that never ends into a failed expectation instead of a hang.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (countNamed("USBNotify") + countNamed("USBDelivery") > 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- finding and claiming ----

TEST_F(Usb, OpensTheControllerAndClaimsItsTwoInterfaces) {
    // Plugged in first, so the search has to pass over a device it cannot use to reach the
    // controller.
    auto other = plug(controllerInfo(0x1111, 0x2222, 0x09, "Keyboard"));
    auto d = plug();
    start();
    EXPECT_TRUE(d->isOpen());
    EXPECT_FALSE(other->isOpen());
    EXPECT_EQ(d->configuration(), 1);
    // The map goes from interface number to alternate setting: interface 0 at setting 0, and the
    // SCO interface 1 at setting 2.
    EXPECT_EQ(d->claimed(), (std::map<uint8_t, uint8_t>{{0, 0}, {1, 2}}));
    // Both reads stay posted, sized in whole packets past the largest event and 2047 bytes.
    EXPECT_TRUE(waitFor([&] { return d->readsPosted(kEventIn) == 1 && d->readsPosted(kAclIn) == 1; }));
    EXPECT_EQ(hciTransportUSB.getTransportInfo(nullptr, nullptr, nullptr), 2048);
    EXPECT_EQ(hciTransportUSB.pollInit(), OI_OK);
    EXPECT_EQ(hciTransportUSB.willSleep(), OI_OK);
}

// The command index is the interface number expected in the control request of a command. For an
// unusable device it is not looked at.
struct DeviceCase {
    const char* what;
    pk::DeviceInfo info;
    pk::ConfigurationDescriptor config;
    uint32_t frameListTime;
    bool usable;
    uint16_t commandIndex;
};

// Removes just setting 2 of interface 1, so the interface itself is still there but not the
// setting the transport claims.
pk::ConfigurationDescriptor withoutScoAlternate() {
    auto c = FakeDevice::bluetoothConfiguration();
    c.interfaces.erase(
        std::remove_if(c.interfaces.begin(), c.interfaces.end(),
                       [](const pk::InterfaceDescriptor& i) { return i.number == 1 && i.alternate == 2; }),
        c.interfaces.end());
    return c;
}

// Here the setting exists, but its SCO out endpoint has no room for data.
pk::ConfigurationDescriptor withEmptyScoAlternate() {
    auto c = FakeDevice::bluetoothConfiguration();
    for (auto& i : c.interfaces) {
        if (i.number == 1 && i.alternate == 2) i.endpoints[1].maxPacketSize = 0;
    }
    return c;
}

// The first interface in the list is the HCI one. The extra endpoint is of an ordinary type, so
// its presence is the reason for the refusal.
pk::ConfigurationDescriptor withFourEndpoints() {
    auto c = FakeDevice::bluetoothConfiguration();
    c.interfaces[0].endpoints.push_back({0x84, pk::TransferType::Bulk, 64, 0});
    return c;
}

// Changes a type and keeps the number of endpoints, so the refusal does not come from the count.
pk::ConfigurationDescriptor withIsochronousOnHci() {
    auto c = FakeDevice::bluetoothConfiguration();
    c.interfaces[0].endpoints[2].type = pk::TransferType::Isochronous;
    return c;
}

TEST_F(Usb, WhichDevicesAreUsed) {
    // Refused devices stay close to an accepted one, so each shows a single condition. The vendor
    // pair differs in the product id: 0x8202 is looked up on interfaces 2 and 3, while 0x8204 is
    // looked up on 0 and 1, which this configuration lacks.
    const DeviceCase cases[] = {
        {"class 0xE0", controllerInfo(), FakeDevice::bluetoothConfiguration(), 1000, true, 0},
        {"class 0xEF at high speed", controllerInfo(0x1234, 0x5678, 0xEF),
         FakeDevice::bluetoothConfiguration(), 125, true, 0},
        {"class 0xFF", controllerInfo(0x1234, 0x5678, 0xFF), FakeDevice::bluetoothConfiguration(), 1000, true,
         0},
        {"vendor modules use interfaces 2 and 3", controllerInfo(0x5A4B, 0x8202),
         FakeDevice::bluetoothConfiguration(2, 3), 1000, true, 2},
        {"another product of that vendor keeps 0 and 1", controllerInfo(0x5A4B, 0x8204),
         FakeDevice::bluetoothConfiguration(2, 3), 1000, false, 0},
        {"other name", controllerInfo(0x1234, 0x5678, 0xE0, "Bluetooth"),
         FakeDevice::bluetoothConfiguration(), 1000, false, 0},
        {"other class", controllerInfo(0x1234, 0x5678, 0x09), FakeDevice::bluetoothConfiguration(), 1000,
         false, 0},
        {"frame list time 500", controllerInfo(), FakeDevice::bluetoothConfiguration(), 500, false, 0},
        {"no SCO alternate setting 2", controllerInfo(), withoutScoAlternate(), 1000, false, 0},
        {"SCO out of packet size 0", controllerInfo(), withEmptyScoAlternate(), 1000, false, 0},
        {"four endpoints on the HCI interface", controllerInfo(), withFourEndpoints(), 1000, false, 0},
        {"an isochronous endpoint on the HCI interface", controllerInfo(), withIsochronousOnHci(), 1000,
         false, 0},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh bus for each case keeps the previous device from being found instead.
        bus = std::make_shared<FakeBus>();
        bus->install();
        auto d = plug(c.info, c.config, c.frameListTime);
        OI_STATUS s = init();
        if (!c.usable) {
            EXPECT_EQ(s, OI_FAIL);
            // A device that was examined and refused must be left closed and with nothing claimed.
            EXPECT_FALSE(d->isOpen());
            EXPECT_TRUE(d->claimed().empty());
            continue;
        }
        ASSERT_EQ(s, OI_OK);
        // A command without parameters is enough to see which interface the request is addressed
        // to.
        EXPECT_EQ(sendPacket(HCI_PACKET_COMMAND, 0x0C03, {}), OI_HCI_TX_COMPLETE);
        ASSERT_EQ(d->controls().size(), 1u);
        EXPECT_EQ(d->controls()[0].index, c.commandIndex);
        stopTransport();
        EXPECT_FALSE(d->isOpen());
    }
}

TEST_F(Usb, TheVendorQuirkIdsComeFromTheSetting) {
    // The ids are stored before start(). With interfaces 2 and 3 alone in its configuration, this
    // device can be claimed only if the setting makes the transport look there; otherwise it would
    // search 0 and 1 and fail.
    platform::prefs::Domain domain(USB_QUIRK_DOMAIN, platform::prefs::User::Any);
    ASSERT_TRUE(platform::prefs::setValue(USB_QUIRK_VENDOR_KEY, platform::Value(0x0A0B), domain));
    ASSERT_TRUE(platform::prefs::setValue(
        USB_QUIRK_PRODUCTS_KEY, platform::Value(platform::Value::Array{platform::Value(0x0C0D)}), domain));
    auto d = plug(controllerInfo(0x0A0B, 0x0C0D), FakeDevice::bluetoothConfiguration(2, 3));
    start();
    EXPECT_EQ(d->claimed(), (std::map<uint8_t, uint8_t>{{2, 0}, {3, 2}}));
}

TEST_F(Usb, NoControllerEndsInitWithFailureAfterTheWait) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(init(), OI_FAIL);
    // Only a lower bound is checked, as a loaded machine may take longer. The steady clock is not
    // affected by changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(logged("no usable Bluetooth controller found"));
    // A failed init must also end the threads it started.
    EXPECT_TRUE(threadsGone());
}

TEST_F(Usb, AControllerPluggedInDuringTheWaitIsUsed) {
    // Long enough that the wait is still running when the other thread plugs the device in.
    UsbTransport_SetDeviceWait(5000);
    std::shared_ptr<FakeDevice> d;
    // init() blocks this thread while it waits, so the controller has to be plugged in from
    // another one.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!bus->attached()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d = std::make_shared<FakeDevice>(
            controllerInfo(), std::vector<pk::ConfigurationDescriptor>{FakeDevice::bluetoothConfiguration()});
        bus->plug(d);
    });
    OI_STATUS s = init();
    // Joined before the assertion can return, because destroying a joinable std::thread ends the
    // process. The join also makes the other thread's write to d visible here.
    later.join();
    ASSERT_EQ(s, OI_OK);
    EXPECT_TRUE(d->isOpen());
}

// ---- sending ----

TEST_F(Usb, CommandsAclAndScoGoOutOnTheirPipes) {
    auto d = plug();
    // Fixes the bus frame so that the start frames of the SCO transfers can be predicted.
    d->setCurrentFrame(5000);
    start();
    EXPECT_EQ(sendPacket(HCI_PACKET_COMMAND, 0x0C13, {0x41, 0x42}), OI_HCI_TX_COMPLETE);
    ASSERT_EQ(d->controls().size(), 1u);
    auto c = d->controls()[0];
    // 0x21 is a class request to an interface, from host to device.
    EXPECT_EQ(c.requestType, 0x21);
    EXPECT_EQ(c.request, 0xE0);
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.index, 0);
    // Opcode 0x0C13 goes out low byte first, followed by the parameter length 2 and the
    // parameters. The packet type is not among the bytes; the pipe implies it.
    EXPECT_EQ(c.data, (Bytes{0x13, 0x0C, 0x02, 0x41, 0x42}));

    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (OI_BYTE)i;
    EXPECT_EQ(sendPacket(HCI_PACKET_ACL, 0x2042, payload), OI_HCI_TX_COMPLETE);
    ASSERT_EQ(d->bulkOut().size(), 1u);
    // The header is the handle with its flags and then the length, both little-endian: 300 is
    // 0x012C, sent as 2C 01.
    EXPECT_EQ(d->bulkOut()[0], join({{0x42, 0x20, 0x2C, 0x01}, payload}));

    // 46 payload bytes and the 3-byte header: 49 bytes in frames of 24, 24 and 1.
    EXPECT_EQ(sendPacket(HCI_PACKET_SCO, 0x0010, Bytes(46, 0x55)), OI_HCI_TX_COMPLETE);
    EXPECT_EQ(sendPacket(HCI_PACKET_SCO, 0x0010, Bytes(20, 0x66)), OI_HCI_TX_COMPLETE);
    auto iso = d->isoOut();
    ASSERT_EQ(iso.size(), 2u);
    EXPECT_EQ(iso[0].endpoint, 0x03);
    EXPECT_EQ(iso[0].frames, (std::vector<uint16_t>{24, 24, 1}));
    // A SCO header has two handle bytes but a single length byte.
    EXPECT_EQ(iso[0].data, join({{0x10, 0x00, 46}, Bytes(46, 0x55)}));
    // Behind the bus: two frames ahead of it; the next transfer 16 frames later.
    EXPECT_EQ(iso[0].startFrame, 5002u);
    // Counted from the previous transfer, 5002 + 16. Counting from bus frame 5000 again would give
    // 5002 and overlap the first transfer.
    EXPECT_EQ(iso[1].startFrame, 5018u);
    EXPECT_EQ(iso[1].frames, (std::vector<uint16_t>{23}));
}

TEST_F(Usb, SendFailuresAreNeverReportedAsSent) {
    auto d = plug();
    start();
    // Outside a send of the HCI layer there is no packet to take.
    OI_StackLock();
    // Calls the record directly, bypassing OI_HCIIfc_SendPacket, which is what supplies the
    // packet. Neither success status may come back, since the caller would take the command as
    // sent.
    OI_STATUS s = hciTransportUSB.send(HCI_PACKET_COMMAND, 0x0C03, 0);
    OI_StackUnlock();
    EXPECT_NE(s, OI_HCI_TX_COMPLETE);
    EXPECT_NE(s, OI_OK);
    EXPECT_TRUE(d->controls().empty());

    // One byte more than the 2048 that getTransportInfo reports. It is refused as a bad parameter
    // before anything is submitted, and it is not fatal.
    EXPECT_EQ(sendPacket(HCI_PACKET_ACL, 0x2042, Bytes(2049)), OI_STATUS_INVALID_PARAMETERS);
    EXPECT_TRUE(d->bulkOut().empty());
    EXPECT_EQ(fatals, 0);

    // A type USB cannot carry and a submission the bus refuses both end the stack.
    EXPECT_EQ(sendPacket(7, 0x00F0, {}), OI_HCITRANS_INTERNAL_ERROR);
    EXPECT_EQ(fatals, 1);
    // Fails one submission. The fatal count then goes from 1 to 2, which shows that this failure
    // reported its own error.
    d->failSubmissions(1);
    EXPECT_EQ(sendPacket(HCI_PACKET_ACL, 0x2042, Bytes(4)), OI_HCITRANS_IO_ERROR);
    EXPECT_EQ(fatals, 2);
    EXPECT_TRUE(logged("OI_HCIIfc_FatalErrorDetected"));
    EXPECT_TRUE(d->controls().empty());
    EXPECT_TRUE(d->bulkOut().empty());
}

TEST_F(Usb, SendWithoutAnActiveDeviceFails) {
    // Nothing was plugged in and init() was not called, so the send has to notice that no device
    // is active.
    EXPECT_EQ(sendPacket(HCI_PACKET_COMMAND, 0x0C03, {}), OI_HCITRANS_IO_ERROR);
}

// ---- receiving ----

TEST_F(Usb, EventsAreReassembledAcrossShortTransfers) {
    auto d = plug();
    startScripted();
    Bytes longest = event(0xFF, 255, 7);  // 257 bytes: the largest event there is
    Bytes hwError = {0x10, 0x01, 0x07};
    // The header split from its parameters, a long event in 16-byte transfers, two in one.
    d->feed(kEventIn, {0x10});
    d->feed(kEventIn, {0x01, 0x07});
    // 257 bytes make 17 transfers, the last holding a single byte, so the end of the event has to
    // come from its length byte and not from the transfer size.
    for (const Bytes& part : split(longest, 16)) d->feed(kEventIn, part);
    // Nine bytes in one transfer: what remains after the first event's three must be taken as the
    // start of the next.
    d->feed(kEventIn, join({hwError, event(0x0E, 4, 1)}));
    ASSERT_TRUE(waitFor([] { return events.size() == 4; }));
    EXPECT_EQ(events[0], hwError);
    EXPECT_EQ(events[1], longest);
    EXPECT_EQ(events[2], hwError);
    EXPECT_EQ(events[3], event(0x0E, 4, 1));
    EXPECT_FALSE(logged("OI_HCIIfc_DataErrorDetected"));
}

// Adds what ACL data needs to be delivered: callbacks, flow control limits and a connection for
// handle 0x42. Data for the tests below is sent on that handle.
class UsbAcl : public Usb {
  protected:
    void SetUp() override {
        Usb::SetUp();
        device = plug();
        startScripted();
        OI_StackLock();
        OI_HCI_SetCallbackTable(&aclCallbacks, nullptr);
        OI_HCIFlow_Init(1021, 64, 251, 8, 8, 8, FALSE);
        OI_HCIFlow_State()->MaxAclDataPacketSize = 1021;
        // Connection Complete has to reach the stack's own event handling to create the link, so
        // the passthrough that startScripted() turned on is switched off. The events vector is
        // therefore not filled in these tests.
        OI_HCI_SetPassthroughHandler(nullptr, FALSE);
        OI_StackUnlock();
        // A link for handle 0x42 (Connection Complete through the transport).
        device->feed(kEventIn, {0x03, 11, 0x00, 0x42, 0x00, 1, 2, 3, 4, 5, 6, 0x01, 0x00});
        ASSERT_TRUE(waitFor([] {
            OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(0x42);
            // The predicate also marks the link connected as soon as the lookup finds it, because
            // the rest of the connection setup is not played through here.
            if (c) c->acl.state = OI_HCI_CONNECTED;
            return c != nullptr;
        }));
    }
    std::shared_ptr<FakeDevice> device;
};

TEST_F(UsbAcl, AclIsReassembledAndSeveralInOneTransferKeepTheirOrder) {
    Bytes big = acl(0x42, 1000, 3);
    // 1004 bytes with the header: fifteen transfers of 64 and one of 44.
    for (const Bytes& part : split(big, 64)) device->feed(kAclIn, part);
    device->feed(kAclIn, join({acl(0x42, 2, 0xA0), acl(0x42, 3, 0xB0)}));
    // The header of the next packet split across transfers.
    Bytes last = acl(0x42, 5, 0xC0);
    // Three of the four header bytes: the high byte of the length is still missing, so the
    // packet's size cannot be known until the next transfer.
    device->feed(kAclIn, Bytes(last.begin(), last.begin() + 3));
    device->feed(kAclIn, Bytes(last.begin() + 3, last.end()));
    ASSERT_TRUE(waitFor([] { return aclData.size() == 4; }));
    EXPECT_EQ(aclData[0], Bytes(big.begin() + 4, big.end()));
    EXPECT_EQ(aclData[1], (Bytes{0xA0, 0xA1}));
    EXPECT_EQ(aclData[2], (Bytes{0xB0, 0xB1, 0xB2}));
    EXPECT_EQ(aclData[3], (Bytes{0xC0, 0xC1, 0xC2, 0xC3, 0xC4}));
}

TEST_F(UsbAcl, AnAnnouncedLengthBeyondTheBufferIsRefusedAndPassedOver) {
    // 5000 bytes announced: more than a packet buffer holds. Its bytes follow; the packet
    // behind them still arrives.
    Bytes huge = acl(0x42, 5000, 9);
    auto parts = split(huge, 64);
    // 5004 bytes leave 12 for the last part, and the small packet's 6 follow in the same transfer.
    // Passing over one byte too many or too few would lose the packet behind.
    parts.back() = join({parts.back(), acl(0x42, 2, 0xE0)});
    for (const Bytes& part : parts) device->feed(kAclIn, part);
    ASSERT_TRUE(waitFor([] { return aclData.size() == 1; }));
    EXPECT_EQ(aclData[0], (Bytes{0xE0, 0xE1}));
    EXPECT_TRUE(logged("announces 5004 bytes, more than the 4096 it may hold"));
    EXPECT_TRUE(logged("OI_HCIIfc_DataErrorDetected"));
    // An oversized announcement is reported as a data error and does not end the stack.
    EXPECT_EQ(fatals, 0);
}

TEST_F(Usb, AFailedReadDropsThePartialPacketAndReadingGoesOn) {
    struct Case {
        uint8_t endpoint;
        Bytes partial, next;
        const char* status;
    } cases[] = {
        {kEventIn, {0x0E, 0x04, 0x01}, {0x10, 0x01, 0x05}, "OI_HCITRANS_EVENT_DATA_ERROR"},
        {kEventIn, {0x0E}, {0x10, 0x01, 0x06}, "OI_HCITRANS_EVENT_DATA_ERROR"},
    };
    auto d = plug();
    startScripted();
    size_t seen = 0;
    for (const Case& c : cases) {
        d->feed(c.endpoint, c.partial);
        // If the partial bytes were kept, the first case would join into 0E 04 01 10 01 05, a
        // complete but wrong event. The second would become an event announcing 16 parameters and
        // wait for more.
        d->failRead(c.endpoint, pk::Result::Error);
        d->feed(c.endpoint, c.next);
        // Events accumulate over the cases, so each one waits for exactly one more than before.
        ASSERT_TRUE(waitFor([&] { return events.size() == seen + 1; }));
        EXPECT_EQ(events[seen], c.next);
        ++seen;
    }
    EXPECT_TRUE(logged("USB read of packet type 4 failed: error"));
    EXPECT_TRUE(logged("OI_HCIIfc_DataErrorDetected"));
    EXPECT_EQ(fatals, 0);
}

TEST_F(Usb, AReadThatCannotBePostedAgainEndsTheStack) {
    auto d = plug();
    startScripted();
    // The read posted at start is already with the bus and can still complete. It is the next one,
    // posted after the event arrives, that is refused.
    d->failSubmissions();
    d->feed(kEventIn, {0x10, 0x01, 0x07});
    ASSERT_TRUE(waitFor([] { return fatals > 0; }, 20000));  // the fatal path syncs the file systems first
    EXPECT_TRUE(logged("USB: restarting the read of packet type 4 failed"));
    EXPECT_TRUE(waitFor([] { return events.size() == 1; }));  // what was read still arrives
}

TEST_F(UsbAcl, AFailedAclReadReportsAnAclDataError) {
    Bytes p = acl(0x42, 8, 1);
    // Six of twelve bytes. Were they kept, the five bytes of the next packet would make eleven and
    // nothing would be delivered.
    device->feed(kAclIn, Bytes(p.begin(), p.begin() + 6));
    device->failRead(kAclIn, pk::Result::Stall);
    device->feed(kAclIn, acl(0x42, 1, 0x77));
    ASSERT_TRUE(waitFor([] { return aclData.size() == 1; }));
    EXPECT_EQ(aclData[0], (Bytes{0x77}));
    EXPECT_TRUE(logged("USB read of packet type 2 failed: stall"));
}

TEST_F(Usb, AFullDeliveryListDropsTheNewPacketAndSaysSo) {
    auto d = plug();
    startScripted();
    // The stack lock held: the delivery thread takes the first packet and waits for it.
    OI_StackLock();
    d->feed(kEventIn, event(0x10, 1, 0));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // An empty list means the delivery thread has taken the first event. It is also empty before
    // that event is listed, hence the pause after the loop.
    while (UsbTransport_Listed() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // With one event in the thread's hands, 100 of these fill the list and number 101 finds no
    // room.
    for (int i = 1; i <= 101; ++i) d->feed(kEventIn, event(0x10, 1, (OI_BYTE)i));
    while (UsbTransport_DroppedPackets() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Checked while the lock is still held, since the thread starts to empty the list once it is
    // released.
    EXPECT_EQ(UsbTransport_Listed(), 100u);
    OI_StackUnlock();
    // The one the thread held plus the 100 listed.
    ASSERT_TRUE(waitFor([] { return events.size() == 101; }));
    EXPECT_EQ(UsbTransport_DroppedPackets(), 1u);
    // Everything listed arrived, in order; only the newest was lost.
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(events[(size_t)i], event(0x10, 1, (OI_BYTE)i));
    EXPECT_TRUE(waitFor(
        [&] { return logged("USB delivery list full: dropped packet type 4 length 3 (1 dropped)"); }));
}

// ---- removal and shutdown ----

TEST_F(Usb, RemovingTheControllerTakesTheTransportDown) {
    // Two identical controllers. The test does not assume which one the transport picks but asks
    // the devices.
    auto spare = plug(controllerInfo());
    auto d = plug(controllerInfo());
    start();
    // Unequal means exactly one of the two is open.
    ASSERT_TRUE(spare->isOpen() != d->isOpen());
    auto active = spare->isOpen() ? spare : d;
    auto idle = active == spare ? d : spare;
    bus->unplug(idle);
    EXPECT_TRUE(waitFor([&] { return logged("USB device removed"); }));
    EXPECT_EQ(fatals, 0);
    // Removing the unused controller must leave the active one working.
    EXPECT_EQ(sendPacket(HCI_PACKET_COMMAND, 0x0C03, {}), OI_HCI_TX_COMPLETE);

    bus->unplug(active);
    // Both removals logged and the transport taken down. The read that the unplug fails may
    // complete before or after the removal is handled, so the fatal can follow the second
    // removal line: wait for it rather than for the line alone. The fatal path flushes the file
    // systems first (sync), which takes seconds on a machine busy writing.
    ASSERT_TRUE(waitFor(
        [&] {
            // Counts lines because the first removal is already in the log, so logged() would be
            // true at once.
            return std::count_if(logs.begin(), logs.end(), [](const std::string& l) {
                       return l.find("USB device removed") != std::string::npos;
                   }) == 2 &&
                   fatals > 0;
        },
        20000));
    EXPECT_FALSE(active->isOpen());
    // The failed read and the removal have the same cause and must lead to a single fatal error.
    EXPECT_EQ(fatals, 1);
    EXPECT_TRUE(logged("USB transport down"));
    EXPECT_EQ(sendPacket(HCI_PACKET_COMMAND, 0x0C03, {}), OI_HCITRANS_IO_ERROR);
}

TEST_F(Usb, TerminateJoinsBothThreadsAndClosesTheDevice) {
    auto d = plug();
    start();
    EXPECT_GE(countNamed("USBNotify"), 1);
    EXPECT_GE(countNamed("USBDelivery"), 1);
    // Packets in flight when it stops are freed with the records.
    d->feed(kEventIn, {0x0E, 0x10, 0x01});
    stopTransport();
    EXPECT_TRUE(threadsGone());
    EXPECT_FALSE(d->isOpen());
    EXPECT_TRUE(logged("USB transport terminating"));
    // A second start finds the controller again.
    start();
    // Stopping must leave no state that keeps the same device from being claimed again.
    EXPECT_TRUE(d->isOpen());
}

// ---- the whole stack over a controller behind the device ----

TEST_F(Usb, HciInitialisationRunsOverTheDevice) {
    auto d = plug();
    // Connects the device to the virtual controller before the transport starts, so the first
    // command already has something to answer it.
    d->linkController(controller->openSocketPair(), 16);  // events in 16-byte transfers
    // Started by name like the other transports, not through init(), and followed by the real init
    // chain in place of the hand-set state.
    startTransport("USB");
    EXPECT_EQ(runInitChain(), OI_HCI_STATE_READY);
    EXPECT_EQ(receivedOpcodes(), hcitest::kInitOpcodes);
    EXPECT_TRUE(controller->violations().empty());
    for (const auto& c : d->controls()) {
        EXPECT_EQ(c.requestType, 0x21);
        EXPECT_EQ(c.request, 0xE0);
    }
    // One control transfer for each opcode of the init sequence: nothing was sent twice or in
    // addition.
    EXPECT_EQ(d->controls().size(), hcitest::kInitOpcodes.size());
    EXPECT_FALSE(logged("OI_HCIIfc_DataErrorDetected"));
}

}  // namespace
