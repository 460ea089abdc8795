// The A2DP source against a second whole stack on the same air whose AVDTP plays the sink:
// signalling and stream set-up in both directions, starting and suspending from either side,
// the sink's refusals, and the teardowns that end a stream.

#include <gtest/gtest.h>
#include <sbc/sbc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/tests/PluginProcess.h"
#include "Server/core/WorkQueue.h"
#include "Server/links/BTLinkManager.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/ServiceMask.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/tests/LogCapture.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/sdp_dataelem.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/service_stack.h"
#include "testing/stack/two_stack_fixture.h"

namespace a2dpprofiletest {

// The profile's owner for these tests: the A2DP bit, no pairing between the two stacks.
class SinkService : public Service {
  public:
    SinkService() : Service("A2DPTestService", kServiceA2DP) { registerProfile(A2DPProfile::instance()); }
    ~SinkService() override { getWorkQueue()->stop(); }
    void updateServiceSupport(Device* d) override {
        d->setServiceSupport(serviceMask(), kServiceSupportSupported, PropertyTime::now());
    }
    bool requiresPairing() override { return false; }
};

// An Audio Sink record with AVDTP 1.3 in its protocol list, as the peer's SDP would give it.
void giveSinkRecord(Device* device, uint16_t avdtpVersion) {
    static OI_DATAELEM l2cap[2], avdtp[2], protocols[2];
    l2cap[0] = OI_ELEMENT_UUID16(0x0100);
    l2cap[1] = OI_ELEMENT_UINT16(0x0019);
    avdtp[0] = OI_ELEMENT_UUID16(0x0019);
    avdtp[1] = OI_ELEMENT_UINT16(avdtpVersion);
    protocols[0] = OI_ELEMENT_SEQ(l2cap, 2);
    protocols[1] = OI_ELEMENT_SEQ(avdtp, 2);
    device->setSdpAttributes(OI_ELEMENT_UUID16(0x110B), {{0x0004, OI_ELEMENT_SEQ(protocols, 2)}});
}

class A2DPProfileTest : public service_test::ServiceStackFixture {
  protected:
    void SetUp() override {
        OI_AVDTP_RegisterDefaultConfig();
        service_test::ServiceStackFixture::SetUp();
        if (HasFatalFailure()) return;
        avdtptest::answers = avdtptest::Answers{};
        setSdpSeam({[](Device* d, SdpQueryListener* l) { l->sdpQueryComplete(d, 0); }, {}});
        service = std::make_unique<SinkService>();
        ASSERT_TRUE(addService(service.get()));
        ASSERT_NE(peerDevice(kServiceA2DP), nullptr);
        giveSinkRecord(device, 0x0103);
        startServices();
        ASSERT_TRUE(runUntil([&] { return A2DPProfile::instance()->state() == kProfileStarted; }));
        // The peer: a sink endpoint (SEID 1) whose AVDTP answers open, start, suspend and close
        // itself.
        ASSERT_EQ(peer("avdtp register 1"), std::vector<std::string>{"status 0"});
        ASSERT_EQ(peer("avdtp endpoint 1 1"), std::vector<std::string>{"seid 1"});
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- our log:\n" << log.text();
        // Whatever a test left up goes before the profile stops.
        if (services && A2DPProfile::instance()->connectedDeviceCount() > 0) {
            peer("avdtp disconnect");
            runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; });
        }
        service_test::ServiceStackFixture::TearDown();
        // The profile keeps its service until its next start: the service goes once no stack
        // runs that could call the profile.
        service.reset();
    }
    uint32_t state() { return A2DPProfile::instance()->streamState(peerAddr); }
    bool reaches(uint32_t s) {
        return runUntil([&] { return state() == s; });
    }
    uint16_t handle() { return A2DPProfile::instance()->streamHandle(peerAddr); }
    // The peer's last event that starts with prefix, waited for.
    std::string peerSaw(const std::string& prefix) { return waitPeer(prefix, 10000); }
    bool heard(int event) { return events.heard(std::to_string(event) + ":16:0"); }
    // Our side connects and sets the stream up: Open, the sink's stream handle 1.
    void openFromHere() {
        ASSERT_EQ(services->connectServices(device, kServiceA2DP), 0);
        configLine = peerSaw("av.setConfigInd ");
        ASSERT_NE(configLine, "");
        ASSERT_TRUE(reaches(kA2DPStreamOpen)) << "state " << state();
    }

    std::unique_ptr<SinkService> service;
    std::string configLine;  // the sink's SET_CONFIGURATION indication
    tethrad_test::LogCapture log{root};
};

// This side connects: DISCOVER, then GET_ALL_CAPABILITIES for a sink of AVDTP 1.3, then
// SET_CONFIGURATION with SBC (three capabilities less delay reporting, which the sink lacks),
// OPEN; a START from here streams, a SUSPEND from here goes back to Open.
TEST_F(A2DPProfileTest, ThisSideSetsTheStreamUpStartsAndSuspendsIt) {
    openFromHere();
    const std::string config = configLine;
    EXPECT_EQ(l2captest::field(config, 2), 1u) << "the sink's SEID: " << config;
    EXPECT_EQ(config.find("8:"), std::string::npos) << "no delay reporting for a sink without it: " << config;
    EXPECT_NE(config.find(" 7:0:0:4:"), std::string::npos) << "SBC: " << config;
    EXPECT_TRUE(A2DPProfile::instance()->initiatedConnection(peerAddr));
    EXPECT_TRUE(log.contains("Querying stream capabilities of endpoint 1 on device"));
    EXPECT_FALSE(log.contains("Failed to get all capabilities"));

    ASSERT_EQ(A2DPProfile::instance()->startMediaConnection(device), 0);
    ASSERT_TRUE(reaches(kA2DPStreamStreaming));
    EXPECT_TRUE(runUntil([&] { return heard(A2DPProfile::kServiceEventStreamingStarted); }));
    ASSERT_NE(peerSaw("av.startInd "), "");

    ASSERT_EQ(A2DPProfile::instance()->suspendStream(device), 0);
    ASSERT_TRUE(reaches(kA2DPStreamOpen));
    EXPECT_TRUE(runUntil([&] { return heard(A2DPProfile::kServiceEventStreamingStopped); }));
    ASSERT_NE(peerSaw("av.suspendInd "), "");
    // Stopping a stream that no longer streams reports nothing more.
    mediaQueue().sync([&] { EXPECT_EQ(A2DPProfile::instance()->stopStreaming(peerAddr), 1); });
}

// The sink connects and configures within the 2 s: no DISCOVER follows; its OPEN opens, its
// START streams, its SUSPEND returns to Open.
TEST_F(A2DPProfileTest, TheSinkSetsTheStreamUpAndDrivesIt) {
    ASSERT_EQ(peer("avdtp connect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamConnecting));
    EXPECT_FALSE(A2DPProfile::instance()->initiatedConnection(peerAddr));
    ASSERT_EQ(peer("avdtp discover"), std::vector<std::string>{"status 0"});
    const std::string found = peerSaw("av.discoverCfm ");
    ASSERT_NE(found, "");
    // Joint stereo is not what our SBC endpoints take: refused with UNSUPPORTED_CONFIGURATION.
    ASSERT_EQ(peer("avdtp setconfig 2 1"), (std::vector<std::string>{"status 0 handle 1"}));
    const std::string refused = peerSaw("av.setConfigCfm ");
    EXPECT_EQ(l2captest::field(refused, 4), 0x29u) << refused;
    EXPECT_EQ(state(), kA2DPStreamConnecting);
    // Our SBC endpoints come first (SEIDs 1 and 2): the sink configures the second, in stereo.
    ASSERT_EQ(peer("avdtp setconfig 2 1 stereo"), (std::vector<std::string>{"status 0 handle 1"}));
    ASSERT_TRUE(reaches(kA2DPStreamConfigured)) << "state " << state();
    ASSERT_NE(peerSaw("av.setConfigCfm "), "");
    ASSERT_EQ(peer("avdtp open 1"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamOpen));
    ASSERT_NE(peerSaw("av.openCfm "), "");
    // Every reconfiguration is refused with NOT_SUPPORTED_COMMAND.
    ASSERT_EQ(peer("avdtp reconfig 1"), std::vector<std::string>{"status 0"});
    const std::string reconfigured = peerSaw("av.reconfigureCfm ");
    EXPECT_EQ(l2captest::field(reconfigured, 4), 0x19u) << reconfigured;
    // The delayed DISCOVER finds the stream configured and sends nothing.
    advance(2500);
    settle();
    EXPECT_EQ(waitPeer("av.discoverCfm ", 500), "");
    EXPECT_FALSE(log.contains("Attempting to initiate discover"));

    ASSERT_EQ(peer("avdtp start 1"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamStreaming));
    ASSERT_NE(peerSaw("av.startCfm "), "");
    ASSERT_EQ(peer("avdtp suspend 1"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamOpen));
    EXPECT_TRUE(log.contains("Received suspend streaming request from device"));
}

// A sink that starts the stream itself asks for play: its media session sends the media
// system's service "SendCommand" 0 with the sink's address, and goes when the sink does.
TEST_F(A2DPProfileTest, ASinksOwnStartIsAPlayCommandToTheMediaSystem) {
    root.writeFile("/etc/tavel/entitlements.d/tests.plist",
                   audio_test::entitlementsFor(audio_test::selfPath(), "com.zelko.private.avrcp.allowed"));
    root.writeFile("/etc/tavel/entitlements.d/avrcpservice.plist",
                   audio_test::entitlementsFor(audio_test::besideTest("avrcpservice"), "com.zelko.private.avrcp.service"));
    audio_test::PluginProcess media(audio_test::besideTest("avrcpservice"), {});
    ASSERT_EQ(media.readLine(), "ready");
    ASSERT_EQ(peer("avdtp connect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamConnecting));
    ASSERT_EQ(peer("avdtp discover"), std::vector<std::string>{"status 0"});
    ASSERT_NE(peerSaw("av.discoverCfm "), "");
    ASSERT_EQ(peer("avdtp setconfig 2 1 stereo"), (std::vector<std::string>{"status 0 handle 1"}));
    ASSERT_TRUE(reaches(kA2DPStreamConfigured));
    ASSERT_NE(peerSaw("av.setConfigCfm "), "");
    ASSERT_EQ(peer("avdtp open 1"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamOpen));
    ASSERT_NE(peerSaw("av.openCfm "), "");
    EXPECT_FALSE(A2DPProfile::instance()->hasMediaSession(device));
    ASSERT_EQ(peer("avdtp start 1"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamStreaming));
    EXPECT_EQ(media.waitFor("SendCommand"), "SendCommand 0 " + bdAddrToString(peerAddr));
    EXPECT_TRUE(A2DPProfile::instance()->hasMediaSession(device));
    peer("avdtp disconnect");
    ASSERT_TRUE(runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; }));
    EXPECT_FALSE(A2DPProfile::instance()->hasMediaSession(device));
}

// A stream that starts in AAC is marked for the link manager's adaptive bitrate, and the link
// manager, told of the stream as the daemon core tells it, reads the mark and adapts the
// stream's bitrate; an SBC stream is neither.
TEST_F(A2DPProfileTest, AnAacStreamIsMarkedAacActiveWhenItStarts) {
    struct Case {
        const char* setconfig;
        bool aacActive;
    };
    const Case cases[] = {{"avdtp setconfig 2 1 stereo", false}, {"avdtp setconfig 3 1 aac", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setconfig);
        ASSERT_EQ(peer("avdtp connect"), std::vector<std::string>{"status 0"});
        ASSERT_TRUE(reaches(kA2DPStreamConnecting));
        ASSERT_EQ(peer(c.setconfig), (std::vector<std::string>{"status 0 handle 1"}));
        ASSERT_TRUE(reaches(kA2DPStreamConfigured)) << "state " << state();
        ASSERT_NE(peerSaw("av.setConfigCfm "), "");
        // The peer sends one command at a time: the open goes once its last one is answered.
        std::vector<std::string> opened = peer("avdtp open 1");
        for (int i = 0; i < 200 && opened == std::vector<std::string>{"status 118"}; ++i) {
            waitOursUntil([] { return false; }, 20);
            opened = peer("avdtp open 1");
        }
        ASSERT_EQ(opened, std::vector<std::string>{"status 0"});
        ASSERT_TRUE(reaches(kA2DPStreamOpen));
        auto aacActive = [&] {
            MutexGuard g(A2DPProfile::instance()->lock());
            return A2DPProfile::instance()->streamConfigs().isAACActive(handle());
        };
        EXPECT_FALSE(aacActive());
        // The sink's open is followed by its media channel: a start before that is up is refused.
        int started = A2DPProfile::instance()->startMediaConnection(device);
        for (int i = 0; i < 200 && started != 0; ++i) {
            waitOursUntil([] { return false; }, 20);
            started = A2DPProfile::instance()->startMediaConnection(device);
        }
        ASSERT_EQ(started, 0);
        ASSERT_TRUE(reaches(kA2DPStreamStreaming));
        EXPECT_EQ(aacActive(), c.aacActive);
        BTLinkManager links;
        links.audioStreamingChanged(device, true, BTLinkManager::kStreamA2dp);
        links.drain();
        EXPECT_EQ(links.adaptiveBitrateActive(), c.aacActive);
        links.audioStreamingChanged(device, false, BTLinkManager::kStreamA2dp);
        links.drain();
        peer("avdtp disconnect");
        ASSERT_TRUE(runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; }));
    }
}

// A sink that connects and stays silent is discovered and configured 2 s later.
TEST_F(A2DPProfileTest, ASilentSinkIsConfiguredTwoSecondsAfterItConnected) {
    ASSERT_EQ(peer("avdtp connect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamConnecting));
    EXPECT_TRUE(log.contains("Delaying A2DP endpoint discovery 2 seconds"));
    advance(2100);
    ASSERT_NE(peerSaw("av.setConfigInd "), "");
    ASSERT_TRUE(reaches(kA2DPStreamOpen));
}

// On a stream this side opened, the sink's delay report reaches the stream's latency, and its
// ABORT takes the whole signalling channel down.
TEST_F(A2DPProfileTest, TheSinksRequestsOnAnOpenStream) {
    openFromHere();
    ASSERT_EQ(peer("avdtp delay 1 1500"), std::vector<std::string>{"status 0"});
    EXPECT_TRUE(runUntil([&] {
        MutexGuard g(A2DPProfile::instance()->lock());
        return A2DPProfile::instance()->streamConfigs().getLatency(handle()) == 150000;
    }));
    // The peer sends one command at a time: the abort goes once our delay answer is in.
    std::vector<std::string> aborted = peer("avdtp abort 1");
    for (int i = 0; i < 200 && aborted == std::vector<std::string>{"status 118"}; ++i) {
        waitOursUntil([] { return false; }, 20);
        aborted = peer("avdtp abort 1");
    }
    ASSERT_EQ(aborted, std::vector<std::string>{"status 0"});
    ASSERT_NE(peerSaw("av.disconnectInd "), "") << "the abort ends the signalling channel";
    EXPECT_TRUE(runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; }));
    EXPECT_EQ(handle(), 0u) << "the record went with the channel";
}

// disconnectDevice without a stream handle still closes the signalling channel; a
// disconnection reported twice never takes the count below 0.
TEST_F(A2DPProfileTest, DisconnectingWithoutAStreamClosesTheSignallingChannel) {
    ASSERT_EQ(peer("avdtp connect"), std::vector<std::string>{"status 0"});
    ASSERT_TRUE(reaches(kA2DPStreamConnecting));
    EXPECT_EQ(handle(), 0u);
    mediaQueue().sync([&] { A2DPProfile::instance()->disconnectDevice(peerAddr); });
    ASSERT_NE(peerSaw("av.disconnectInd "), "");
    EXPECT_TRUE(runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; }));
    mediaQueue().sync([&] { A2DPProfile::instance()->disconnectCB(peerAddr, 0x13); });
    EXPECT_EQ(A2DPProfile::instance()->connectedDeviceCount(), 0);
}

// A real plug-in that starts audio as soon as the stream's device is published: its StartAudio
// starts the stream, each of its 'data' signals wakes the sender, and the sink receives RTP
// packets (payload type 96, sequence from 1) of SBC frames that all decode.
TEST_F(A2DPProfileTest, ThePluginsAudioReachesTheSinkAsMediaPackets) {
    root.writeFile("/etc/tavel/entitlements.d/audioplugin.plist", audio_test::pluginEntitlements());
    audio_test::PluginProcess plugin(audio_test::besideTest("audioplugin"), {"--auto"});
    ASSERT_EQ(plugin.readLine(), "ready");
    // The plug-in starts audio the moment the stream is open: the stream may go straight on.
    ASSERT_EQ(services->connectServices(device, kServiceA2DP), 0);
    ASSERT_NE(peerSaw("av.setConfigInd "), "");
    ASSERT_NE(plugin.waitFor("published "), "");
    ASSERT_TRUE(reaches(kA2DPStreamStreaming)) << "state " << state();
    ASSERT_NE(peerSaw("av.startInd "), "");

    // "av.media H SEQ TS LEN PT MARKER ERR"
    const std::string first = peerSaw("av.media ");
    ASSERT_NE(first, "") << "no media packet reached the sink";
    EXPECT_EQ(l2captest::field(first, 2), 1u) << first;
    EXPECT_EQ(l2captest::field(first, 5), 96u) << first;
    EXPECT_EQ(l2captest::field(first, 7), 0u) << first;
    ASSERT_NE(peerSaw("av.media "), "") << "only one packet came";

    const std::vector<std::string> last = peer("avdtp last");
    ASSERT_EQ(last.size(), 1u);
    const std::vector<uint8_t> payload = l2captest::unhex(last[0].substr(5));
    ASSERT_GT(payload.size(), 1u);
    const unsigned frames = payload[0] & 0x0F;
    EXPECT_GT(frames, 0u);
    sbc_t decoder{};
    ASSERT_EQ(sbc_init(&decoder, 0), 0);
    size_t at = 1;
    unsigned decoded = 0;
    while (at < payload.size()) {
        uint8_t pcm[4096];
        size_t written = 0;
        const ssize_t used = sbc_decode(&decoder, payload.data() + at, payload.size() - at, pcm, sizeof pcm, &written);
        ASSERT_GT(used, 0) << "frame " << decoded << " of " << last[0];
        EXPECT_EQ(written, 512u);  // 128 stereo samples of 16 bits
        at += static_cast<size_t>(used);
        ++decoded;
    }
    sbc_finish(&decoder);
    EXPECT_EQ(decoded, frames) << "the payload header counts the frames";
}

}  // namespace a2dpprofiletest

namespace a2dpprofiletest {

// A controller with or without transmit power control, as far as the packet types go.
class PowerControlChip : public Chipset {
  public:
    explicit PowerControlChip(bool on) : on_(on) {}
    bool supportsEpaOrPerPowerControl() override { return on_; }

  private:
    bool on_;
};

// HCI Change Connection Packet Type on the new link: 2 Mb/s EDR but no 3 Mb/s with power
// control, basic rate only without.
TEST_F(A2DPProfileTest, ANewLinksPacketTypesReachTheController) {
    for (bool powerControl : {true, false}) {
        PowerControlChip chip(powerControl);
        struct Installed {
            explicit Installed(Chipset* c) { Chipset::install(c); }
            ~Installed() { Chipset::install(nullptr); }
        } installed(&chip);
        openFromHere();
        const auto sent = controller->sentCommand(0x040F);
        ASSERT_TRUE(sent.has_value());
        ASSERT_EQ(sent->size(), 4u);
        EXPECT_EQ((*sent)[2] | (*sent)[3] << 8, powerControl ? 0xEE1C : 0xFF1E);
        peer("avdtp disconnect");
        ASSERT_TRUE(runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; }));
    }
}

// A connect to a sink while a handler holds the profile's lock (another sink streaming, say):
// `connect` runs under the stack lock, which the handler takes next, so it must reach the sink
// without waiting for the profile's lock. The handler lets go once the sink saw the connect, or
// after a long wait that only a connect blocked on its lock runs out.
TEST_F(A2DPProfileTest, AConnectReachesTheSinkWhileAHandlerHoldsTheProfileLock) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, sinkSawIt = false, letGo = false;
    ASSERT_TRUE(mediaQueue().async([&] {
        MutexGuard profile(A2DPProfile::instance()->lock());
        std::unique_lock<std::mutex> l(m);
        held = true;
        cv.notify_all();
        const bool inTime = cv.wait_for(l, std::chrono::seconds(20), [&] { return sinkSawIt; });
        letGo = true;
        cv.notify_all();
        l.unlock();
        // What a handler does next, in the order they all keep.
        if (inTime) {
            StackLockGuard stack;
        }
    }));
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return held; });
    }
    // No early return until the handler let go: it uses this frame's lock and flags.
    EXPECT_EQ(services->connectServices(device, kServiceA2DP), 0);
    const std::string connected = waitPeer("av.connectInd", 20000);
    bool inTime = false;
    {
        std::unique_lock<std::mutex> l(m);
        inTime = !letGo;
        sinkSawIt = true;
        cv.notify_all();
        cv.wait(l, [&] { return letGo; });
    }
    EXPECT_NE(connected, "");
    EXPECT_TRUE(inTime) << "the connect waited for the profile's lock";
    // The stream is then set up as any other this side connects.
    ASSERT_TRUE(reaches(kA2DPStreamOpen)) << "state " << state();
    EXPECT_TRUE(A2DPProfile::instance()->initiatedConnection(peerAddr));
}

}  // namespace a2dpprofiletest
