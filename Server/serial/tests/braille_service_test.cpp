// The braille service against a second whole stack on the same air whose RFCOMM plays the
// braille display: links from either side bridged to a terminal named through the service,
// bytes both ways, a terminal nobody reads holding the display back, the links it refuses,
// and the devices it cannot connect to.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "Server/serial/BrailleProfile.h"
#include "Server/serial/BrailleService.h"
#include "stack/hci/hci_connection.h"
#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/service_stack.h"
#include "testing/stack/spp_peer.h"
#include "testing/stack/two_stack_fixture.h"

namespace brailletest {

using Bytes = std::vector<uint8_t>;

constexpr OI_UINT8 kDisplayChannel = 5;

void peerSetUp() {
    OI_RFCOMM_RegisterDefaultConfig();
    spppeer::reset();
    spppeer::setEventSink([](const std::string& line) { l2captest::recorder.events.push_back(line); });
}
const l2captest::PeerVerbs kDisplayVerbs = {peerSetUp, spppeer::servePeerVerb};
const bool kDisplayRegistered = l2captest::addPeerVerbs(&kDisplayVerbs);

// A Serial Port record: L2CAP, then RFCOMM on `channel` (none: a list without RFCOMM).
void giveSerialRecord(Device* device, int channel) {
    static OI_DATAELEM l2cap[1], rfcomm[2], protocols[2];
    l2cap[0] = OI_ELEMENT_UUID16(0x0100);
    rfcomm[0] = OI_ELEMENT_UUID16(0x0003);
    rfcomm[1] = OI_ELEMENT_UINT8(static_cast<OI_UINT8>(channel));
    protocols[0] = OI_ELEMENT_SEQ(l2cap, 1);
    protocols[1] = OI_ELEMENT_SEQ(rfcomm, 2);
    device->setSdpAttributes(OI_ELEMENT_UUID16(0x1101),
                             {{0x0004, OI_ELEMENT_SEQ(protocols, channel < 0 ? 1 : 2)}});
}

struct Terminal {
    int fd = -1;
    explicit Terminal(const std::string& name) { fd = open(name.c_str(), O_RDWR | O_NOCTTY); }
    ~Terminal() {
        if (fd >= 0) close(fd);
    }
    Bytes read(size_t want, int seconds = 30) const {
        Bytes out;
        for (int i = 0; i < seconds * 10 && out.size() < want; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

class BrailleServiceTest : public service_test::ServiceStackFixture {
  protected:
    void SetUp() override {
        service_test::ServiceStackFixture::SetUp();
        if (HasFatalFailure()) return;
        OI_StackLock();
        OI_RFCOMM_RegisterDefaultConfig();
        if (!OI_SDPDB_IsInitialized()) OI_SDPDB_Init();
        OI_StackUnlock();
        DevicePeers peers;
        peers.isPaired = [](Device*) { return true; };
        setDevicePeers(peers);
        // This device class's service set lacks braille; the run turns it on the same way.
        DebugSettings::instance()->setBool("ServiceSettings", "braille", true);
        ASSERT_TRUE(addService(BrailleService::instance()));
        ASSERT_NE(peerDevice(BrailleService::kServiceMask), nullptr);
        startServices();
        ASSERT_TRUE(runUntil([] { return profile()->state() == kProfileStarted; }));
        ASSERT_NE(profile()->serverChannel(), 0);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- our log:\n" << log.text();
        if (services && profile()->hasConnectedDevices()) {
            peer("spp disconnect");
            runUntil([&] { return !profile()->hasConnectedDevices(); });
        }
        if (services) {
            stopServices();
            runUntil([] { return profile()->state() == kProfileStopped; });
            profile()->drainForTests();
        }
        service_test::ServiceStackFixture::TearDown();
    }
    static BrailleProfile* profile() { return BrailleProfile::instance(); }
    bool serviceConnected() {
        return (services->getConnectedServices(device) & BrailleService::kServiceMask) != 0;
    }
    std::string terminalName() {
        char name[256] = {};
        return services->getDeviceInfoString(device, BrailleService::kServiceMask, name, sizeof name) == 0
                   ? name
                   : "";
    }
    // What the display received so far, from its "spp data" lines.
    Bytes displayReceived() {
        peerEvents();
        Bytes out;
        for (const std::string& l : peerLog)
            if (l.rfind("spp data ", 0) == 0) {
                Bytes b = l2captest::unhex(l.substr(9));
                out.insert(out.end(), b.begin(), b.end());
            }
        return out;
    }
    void connectFromDisplay() {
        ASSERT_EQ(peer("spp connect " + std::to_string(profile()->serverChannel())),
                  std::vector<std::string>{"status 0"});
        ASSERT_NE(waitPeer("spp connected", 30000), "");
        ASSERT_TRUE(runUntil([&] { return serviceConnected() && !terminalName().empty(); }));
    }
    // Bytes both ways through the terminal.
    void exchange(const Terminal& t) {
        ASSERT_EQ(peer("spp text hello display"), std::vector<std::string>{"status 0"});
        const std::string hello = "hello display";
        EXPECT_EQ(t.read(hello.size()), Bytes(hello.begin(), hello.end()));
        const std::string typed = "dots 1-2-5\r";
        ASSERT_EQ(write(t.fd, typed.data(), typed.size()), ssize_t(typed.size()));
        ASSERT_TRUE(runUntil([&] { return displayReceived().size() >= typed.size(); }));
        EXPECT_EQ(displayReceived(), Bytes(typed.begin(), typed.end()));
    }

    tethrad_test::LogCapture log{root};
};

// The display opens the link: its terminal is named through the service and carries bytes
// both ways; the link's end takes the terminal away.
TEST_F(BrailleServiceTest, ALinkFromTheDisplayGetsATerminalUntilItCloses) {
    connectFromDisplay();
    const std::string name = terminalName();
    EXPECT_EQ(name.rfind("/dev/pts/", 0), 0u) << name;
    {
        Terminal t(name);
        ASSERT_GE(t.fd, 0);
        exchange(t);
    }
    // A program that closed the terminal leaves it working for the next one.
    {
        Terminal t(name);
        ASSERT_EQ(write(t.fd, "x", 1), 1);
        ASSERT_TRUE(runUntil([&] { return displayReceived().size() == 12; }));
    }
    ASSERT_EQ(peer("spp disconnect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(runUntil([&] { return !serviceConnected() && terminalName().empty(); }));
    profile()->drainForTests();
    EXPECT_TRUE(runUntil([&] { return access(name.c_str(), F_OK) != 0; }));
}

// This side opens the link to the display's serial port record.
TEST_F(BrailleServiceTest, ALinkFromHereReachesTheDisplaysChannel) {
    ASSERT_EQ(peer("spp listen " + std::to_string(kDisplayChannel)), std::vector<std::string>{"status 0"});
    giveSerialRecord(device, kDisplayChannel);
    ASSERT_EQ(services->connectServices(device, BrailleService::kServiceMask), 0);
    ASSERT_NE(waitPeer("spp connected", 30000), "");
    ASSERT_TRUE(runUntil([&] { return serviceConnected() && !terminalName().empty(); }));
    Terminal t(terminalName());
    ASSERT_GE(t.fd, 0);
    exchange(t);
    ASSERT_EQ(services->disconnectServices(device, BrailleService::kServiceMask), 0);
    ASSERT_NE(waitPeer("spp disconnected", 30000), "");
    ASSERT_TRUE(runUntil([&] { return !serviceConnected() && terminalName().empty(); }));
}

// Devices the profile cannot connect to, told before anything goes on the air.
TEST_F(BrailleServiceTest, ConnectingNeedsASerialPortRecordWithAChannel) {
    struct Case {
        const char* what;
        std::function<void(Device*)> give;
        const char* error;
        int32_t support;  // a record with a protocol list counts as support, channel or not
    };
    const Case cases[] = {
        {"no record", [](Device*) {}, "Braille service not supported by device", kServiceSupportUnsupported},
        {"no channel", [](Device* d) { giveSerialRecord(d, -1); }, "No rfcomm channel found for this profile",
         kServiceSupportSupported},
    };
    int n = 0;
    for (const Case& c : cases) {
        BD_ADDR a = peerAddr;
        a.addr[0] = static_cast<OI_UINT8>(a.addr[0] ^ (0x40 + ++n));
        Device* d = manager->getDevice(a, true);
        c.give(d);
        OI_StackLock();
        const int r = profile()->connect(d);
        OI_StackUnlock();
        EXPECT_EQ(r, kResultDisconnectedWhileConnecting) << c.what;
        EXPECT_TRUE(log.contains(c.error)) << c.what;
        BrailleService::instance()->updateServiceSupport(d);
        EXPECT_EQ(d->getServiceSupport(BrailleService::kServiceMask), c.support) << c.what;
    }
    OI_StackLock();
    EXPECT_EQ(profile()->connect(nullptr), 1);
    OI_StackUnlock();
    giveSerialRecord(device, kDisplayChannel);
    BrailleService::instance()->updateServiceSupport(device);
    EXPECT_EQ(device->getServiceSupport(BrailleService::kServiceMask), kServiceSupportSupported);
}

// With the power off the display's link is turned down.
TEST_F(BrailleServiceTest, ALinkWhileThePowerIsOffIsDenied) {
    power.state = 0;
    ASSERT_EQ(peer("spp connect " + std::to_string(profile()->serverChannel())),
              std::vector<std::string>{"status 0"});
    EXPECT_NE(waitPeer("spp connectfail", 30000), "");
    EXPECT_TRUE(runUntil([&] { return log.contains("Denying connection attempt"); }));
    EXPECT_FALSE(serviceConnected());
    power.state = kPowerOn;
}

// A terminal nobody reads stops the display through its credits; reading it lets everything
// through in order.
TEST_F(BrailleServiceTest, ATerminalNobodyReadsHoldsTheDisplayBack) {
    connectFromDisplay();
    Terminal t(terminalName());
    ASSERT_GE(t.fd, 0);
    Bytes all(300000);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 13 + i / 251);
    for (size_t off = 0; off < all.size(); off += 30000)
        ASSERT_EQ(peer("spp send " + l2captest::hex(all.data() + off, 30000)),
                  std::vector<std::string>{"status 0"});
    // The display's writes stop short of the whole while the terminal is unread.
    ASSERT_TRUE(runUntil([&] { return countPeer("spp sent") > 5; }));
    const size_t frames = all.size() / 30000 * ((30000 + 1006) / 1007);
    runUntil([&] { return false; }, 1500);
    EXPECT_LT(countPeer("spp sent"), frames);
    EXPECT_EQ(t.read(all.size(), 60), all);
    EXPECT_TRUE(runUntil([&] { return countPeer("spp sent") == frames; }));
}

}  // namespace brailletest
