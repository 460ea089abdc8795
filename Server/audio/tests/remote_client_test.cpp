// The AVRCP profile against a second whole stack that speaks AVCTP by hand: the peer listens
// on (or opens) PSM 23 and writes AV/C frames built here byte by byte, and what it receives is
// what our target and controller put on the air. Connections run through the service manager
// as the daemon's do.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Server/audio/A2DPProfile.h"
#include "Server/audio/RemoteClient.h"
#include "Server/audio/tests/PluginProcess.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/ServiceMask.h"
#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/audio/AVRCPService.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/avrcp.h"
#include "stack/profiles/sdp_dataelem.h"
#include "stack/profiles/sdp_db.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/service_stack.h"
#include "testing/stack/two_stack_fixture.h"

namespace remoteclienttest {

using l2captest::field;
using l2captest::hex;

std::string n(unsigned v) {
    return std::to_string(v);
}

// Vendor-dependent operands: company, PDU, packet type 0, parameter length, parameters.
std::string meta(unsigned pdu, const std::string& params, unsigned packetType = 0) {
    char b[16];
    snprintf(b, sizeof b, "001958%02x%02x%04x", pdu, packetType, unsigned(params.size() / 2));
    return b + params;
}

class RemoteTestService : public Service {
  public:
    RemoteTestService() : Service("RemoteTestService", kServiceRemote) { registerProfile(RemoteClient::instance()); }
    ~RemoteTestService() override { getWorkQueue()->stop(); }
    void updateServiceSupport(Device* d) override {
        d->setServiceSupport(serviceMask(), kServiceSupportSupported, PropertyTime::now());
    }
    bool requiresPairing() override { return false; }
};

// The remote's target record (class 0x110C) with the A/V Remote Control profile at `version`.
void giveTargetRecord(Device* device, uint16_t version) {
    static OI_DATAELEM profile[2], profiles[1];
    profile[0] = OI_ELEMENT_UUID16(0x110E);
    profile[1] = OI_ELEMENT_UINT16(version);
    profiles[0] = OI_ELEMENT_SEQ(profile, 2);
    device->setSdpAttributes(OI_ELEMENT_UUID16(0x110C), {{0x0009, OI_ELEMENT_SEQ(profiles, 1)}});
}

class RemoteClientTest : public service_test::ServiceStackFixture {
  protected:
    void SetUp() override {
        OI_AVRCP_RegisterDefaultConfig();
        service_test::ServiceStackFixture::SetUp();
        if (HasFatalFailure()) return;
        // The daemon's stack start makes the SDP database; the records go there.
        OI_StackLock();
        const OI_STATUS database = OI_SDPDB_Init();
        OI_StackUnlock();
        ASSERT_EQ(database, OI_OK);
        setSdpSeam({[](Device* d, SdpQueryListener* l) { l->sdpQueryComplete(d, 0); }, {}});
        sdpQueries = 0;
        RemoteClient::instance()->setSdpRunnerForTests([this](Device*) { ++sdpQueries; });
        service = std::make_unique<RemoteTestService>();
        ASSERT_TRUE(addService(service.get()));
        ASSERT_NE(peerDevice(kServiceRemote), nullptr);
        addServices();
        startServices();
        ASSERT_TRUE(runUntil([&] { return RemoteClient::instance()->state() == kProfileStarted; }));
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- our log:\n" << log.text();
        if (services) {
            if (RemoteClient::instance()->getConnectedDeviceCount() > 0 && cid) {
                peer("disconnect " + n(cid));
                runUntil([] { return RemoteClient::instance()->getConnectedDeviceCount() == 0; });
            }
            RemoteClient::instance()->setCallActive(false);
            dropServices();
        }
        service_test::ServiceStackFixture::TearDown();
        RemoteClient::instance()->setSdpRunnerForTests({});
        // The profiles keep their services until their next start: these go once no stack runs
        // that could call the profiles.
        service.reset();
        sink.reset();
    }
    void managersRemoved() override {
        OI_StackLock();
        OI_SDPDB_Terminate();
        OI_StackUnlock();
    }
    virtual void dropServices() {}
    // Services a fixture adds beside the AVRCP one, before the stack starts.
    virtual void addServices() {}
    // Our side connects to the peer's PSM 23.
    void connectFromHere() {
        peer("listen 23 accept");
        ASSERT_EQ(services->connectServices(device, kServiceRemote), 0);
        std::string c = waitPeer("cfm ");
        ASSERT_NE(c, "");
        cid = field(c, 1);
        ASSERT_TRUE(runUntil([&] { return RemoteClient::instance()->mediaSession(device) != nullptr; }));
    }
    // The peer sends one AV/C frame in a single AVCTP packet (a command unless `response`).
    void send(unsigned label, bool response, const std::string& frame) {
        char b[8];
        snprintf(b, sizeof b, "%02x110e", label << 4 | (response ? 2 : 0));
        peer("write " + n(cid) + " " + b + frame);
    }
    // The next AVCTP packet the peer got: its first octet (label and type) and the frame.
    std::string received(int realMs = 5000) {
        std::string prefix = "data " + n(cid) + " ";
        std::string line = waitPeer(prefix, realMs);
        if (line.size() < prefix.size() + 6) return "";
        return line.substr(prefix.size(), 2) + " " + line.substr(prefix.size() + 6);
    }
    // A command from the peer and the frame our side answered it with.
    std::string ask(unsigned label, const std::string& frame) {
        send(label, false, frame);
        std::string r = received();
        return r.size() > 3 ? r.substr(3) : r;
    }
    // Our controller's command (label and frame) as the peer received it.
    struct Command {
        unsigned label = 0;
        std::string frame;
    };
    Command command() {
        std::string r = received();
        if (r.size() < 3) return {};
        return {unsigned(std::stoul(r.substr(0, 1), nullptr, 16)), r.substr(3)};
    }
    float volume() {
        float v = -1;
        return RemoteClient::instance()->getAbsoluteVolume(device, v) ? v : -1;
    }
    // Connected to a 1.4 target whose capabilities list volume changes and whose volume
    // registration was answered INTERIM `interim`: the label of that registration.
    unsigned withAbsoluteVolume(const std::string& interim) {
        giveTargetRecord(device, 0x0104);
        device->setLastAVRCPVersion(0x0104);
        connectFromHere();
        Command caps = command();
        EXPECT_EQ(caps.frame, "014800" + meta(0x10, "03"));
        send(caps.label, true, "0c4800" + meta(0x10, "0302010d"));
        Command reg = command();
        EXPECT_EQ(reg.frame, "034800" + meta(0x31, "0d00000000"));
        send(reg.label, true, "0f4800" + meta(0x31, "0d" + interim));
        return reg.label;
    }

    std::unique_ptr<RemoteTestService> service;
    std::unique_ptr<Service> sink;
    unsigned cid = 0;
    int sdpQueries = 0;
    tethrad_test::LogCapture log{root};
};

// ---- absolute volume, controller side -----------------------------------------------------------

TEST_F(RemoteClientTest, AbsoluteVolumeFromCapabilitiesToNotificationsAndBack) {
    const unsigned reg = withAbsoluteVolume("40");
    ASSERT_TRUE(runUntil([&] { return log.contains("Received notification for absolute volume 0x40 (~50%)"); }));
    EXPECT_FLOAT_EQ(volume(), 0x40 / 127.0f);
    // CHANGED to the top, the reserved bit set: 7 bits are the volume; a new registration follows.
    send(reg, true, "0d4800" + meta(0x31, "0dff"));
    Command again = command();
    EXPECT_EQ(again.frame, "034800" + meta(0x31, "0d00000000"));
    EXPECT_TRUE(log.contains("Received notification for absolute volume 0x7f (~100%)"));
    EXPECT_FLOAT_EQ(volume(), 1.0f);

    // Local changes go out as SetAbsoluteVolume, clamped; the stored value moves only with the
    // remote's answer.
    struct Case {
        float local;
        const char* sent;
    };
    float stored = 1.0f;
    for (const Case& c : {Case{0.5f, "3f"}, Case{1.0f, "7f"}, Case{0.0f, "00"}, Case{2.5f, "7f"}, Case{-1.0f, "00"},
                          Case{NAN, "00"}, Case{0.25f, "1f"}}) {
        mediaQueue().sync([&] { RemoteClient::instance()->setAbsoluteVolume(device, c.local); });
        Command set = command();
        EXPECT_EQ(set.frame, "004800" + meta(0x50, c.sent)) << c.local;
        EXPECT_FLOAT_EQ(volume(), stored) << "unchanged before the answer";
        send(set.label, true, "094800" + meta(0x50, c.sent));
        stored = std::stoul(c.sent, nullptr, 16) / 127.0f;
        ASSERT_TRUE(runUntil([&] { return volume() == stored; })) << c.sent;
    }
    // A refused SetAbsoluteVolume keeps the stored volume.
    mediaQueue().sync([&] { RemoteClient::instance()->setAbsoluteVolume(device, 0.75f); });
    Command set = command();
    send(set.label, true, "0a4800" + meta(0x50, "01"));
    ASSERT_TRUE(runUntil([&] { return log.contains("Received invalid response for PDU 0x50"); }));
    EXPECT_FLOAT_EQ(volume(), stored);
    // Disconnection forgets it.
    peer("disconnect " + n(cid));
    ASSERT_TRUE(runUntil([&] { return RemoteClient::instance()->getConnectedDeviceCount() == 0; }));
    cid = 0;
    EXPECT_EQ(volume(), -1);
}

TEST_F(RemoteClientTest, NoVolumeWithoutVersion14OrTheVolumeEvent) {
    // 1.3: the check is skipped and no command goes out.
    giveTargetRecord(device, 0x0103);
    device->setLastAVRCPVersion(0x0103);
    connectFromHere();
    EXPECT_TRUE(runUntil([&] { return log.contains("with remote control version 0x103, brokenAbs 0"); }));
    EXPECT_EQ(received(300), "");
    EXPECT_EQ(volume(), -1);
    peer("disconnect " + n(cid));
    ASSERT_TRUE(runUntil([&] { return RemoteClient::instance()->getConnectedDeviceCount() == 0; }));

    // 1.4 whose events lack 0x0D: no registration, no volume.
    giveTargetRecord(device, 0x0104);
    connectFromHere();
    Command caps = command();
    send(caps.label, true, "0c4800" + meta(0x10, "03020102"));
    EXPECT_EQ(received(300), "");
    EXPECT_EQ(volume(), -1);
}

// A volume registration answered with anything but INTERIM or CHANGED turns absolute volume off.
TEST_F(RemoteClientTest, VolumeRegistrationRefusedTurnsItOff) {
    for (const char* answer : {"0a", "08", "0c"}) {
        const unsigned reg = withAbsoluteVolume("20");
        ASSERT_TRUE(runUntil([&] { return volume() > 0; }));
        send(reg, true, std::string(answer) + "4800" + meta(0x31, std::string(answer) == "0c" ? "0d20" : "01"));
        EXPECT_TRUE(runUntil([&] { return volume() == -1; })) << answer;
        peer("disconnect " + n(cid));
        ASSERT_TRUE(runUntil([&] { return RemoteClient::instance()->getConnectedDeviceCount() == 0; }));
    }
    cid = 0;
}

// "PTS"/"AVRCPControllerHack" on: volume 0 goes out as a MUTE press and release instead.
class PtsSettings : public DebugSettings {
  public:
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        if (section != "PTS" || key != "AVRCPControllerHack") return false;
        out = true;
        return true;
    }
};

TEST_F(RemoteClientTest, MuteInsteadOfVolumeZeroWithTheTestOverride) {
    PtsSettings pts;
    struct Installed {
        explicit Installed(DebugSettings* s) { DebugSettings::install(s); }
        ~Installed() { DebugSettings::install(nullptr); }
    } installed(&pts);
    withAbsoluteVolume("40");
    mediaQueue().sync([&] { RemoteClient::instance()->setAbsoluteVolume(device, 0.0f); });
    EXPECT_EQ(command().frame, "00487c4300");
    EXPECT_EQ(command().frame, "00487cc300");
    // Other volumes are SetAbsoluteVolume as ever.
    mediaQueue().sync([&] { RemoteClient::instance()->setAbsoluteVolume(device, 0.5f); });
    EXPECT_EQ(command().frame, "004800" + meta(0x50, "3f"));
}

// Without cached records the check waits for SDP; failures retry four times per device, a
// time-out gives up at once.
TEST_F(RemoteClientTest, CapabilityCheckWaitsForSdpAndRetriesPerDevice) {
    connectFromHere();
    EXPECT_TRUE(log.contains("Delaying capability check for device"));
    EXPECT_EQ(sdpQueries, 1);
    RemoteClient* rc = RemoteClient::instance();
    Device* other = manager->getDevice(BD_ADDR{{1, 2, 3, 4, 5, 6}}, true);
    for (int i = 0; i < 4; ++i) {
        rc->sdpQueryComplete(device, 1);
        rc->sdpQueryComplete(other, 1);  // another device's tries are its own
    }
    EXPECT_EQ(sdpQueries, 1 + 8);
    EXPECT_FALSE(log.contains("Skipped queryDeviceCapabilities"));
    rc->sdpQueryComplete(device, 1);
    EXPECT_EQ(sdpQueries, 9);
    EXPECT_EQ(log.count("Skipped queryDeviceCapabilities, Absolute Volume may not set up properly."), 1u);
    // A new round starts from nothing; 307 ends it at once.
    rc->sdpQueryComplete(device, 1);
    EXPECT_EQ(sdpQueries, 10);
    rc->sdpQueryComplete(device, 307);
    EXPECT_EQ(sdpQueries, 10);
    EXPECT_EQ(log.count("Skipped queryDeviceCapabilities"), 2u);
    // Success runs the check: the record says 1.4 now.
    giveTargetRecord(device, 0x0104);
    rc->sdpQueryComplete(device, 0);
    EXPECT_EQ(command().frame, "014800" + meta(0x10, "03"));
    EXPECT_EQ(device->getLastAVRCPVersion(), 0x0104);
    // The other device's round ends too: the client outlives this test, its tries would not.
    rc->sdpQueryComplete(other, 307);
}

// ---- the target -----------------------------------------------------------------------------------

// Each operation's answer echoes the operation byte with the response code; only presses are
// dispatched, and of releases only those of Rewind and Fast Forward.
TEST_F(RemoteClientTest, PassThroughAnswersAndDispatch) {
    connectFromHere();
    struct Case {
        const char* op;
        const char* code;
        const char* dispatched;  // the command's log name, or null
    };
    const Case cases[] = {
        {"41", "08", "Volume Up"}, {"42", "08", "Volume Down"}, {"43", "08", "Mute"},   {"44", "09", "Play"},
        {"c4", "09", nullptr},     {"45", "09", "Stop"},        {"46", "09", "Pause"},  {"48", "09", "Rewind"},
        {"c8", "09", "Rewind"},    {"49", "09", "Fast Forward"}, {"c9", "09", "Fast Forward"},
        {"4b", "09", "Next Track"}, {"cb", "09", nullptr},      {"4c", "09", "Previous Track"},
        {"4d", "08", nullptr},     {"00", "08", nullptr},
    };
    unsigned label = 0;
    for (const Case& c : cases) {
        const size_t before = log.count("Received AVRCP ");
        EXPECT_EQ(ask(label, std::string("00487c") + c.op + "00"), std::string(c.code) + "487c" + c.op + "00") << c.op;
        settle();
        EXPECT_EQ(log.count("Received AVRCP "), before + (c.dispatched ? 1 : 0)) << c.op;
        if (c.dispatched) {
            EXPECT_TRUE(log.contains(std::string("Received AVRCP ") + c.dispatched + " command")) << c.op;
        }
        label = (label + 1) % 16;
    }
    EXPECT_EQ(RemoteClient::passThroughCommand(0xC9).code, 510);
    EXPECT_EQ(RemoteClient::passThroughCommand(0xC8).code, 512);
    EXPECT_EQ(RemoteClient::passThroughCommand(0x48).code, 511);
    EXPECT_EQ(RemoteClient::passThroughCommand(0xC4).code, 0);
}

// A car kit's Play during a call waits for its end, Pause is dropped; headphones are not held.
TEST_F(RemoteClientTest, PlayFromACarKitWaitsForTheCallToEnd) {
    device->setDeviceType(RemoteClient::kDeviceTypeCarStereo, PropertyTime::now());
    connectFromHere();
    RemoteClient::instance()->setCallActive(true);
    ask(0, "00487c4400");
    ask(1, "00487c4600");
    settle();
    EXPECT_TRUE(log.contains("AVRCP Play received during call session, queueing resumption after session ends"));
    EXPECT_TRUE(log.contains("AVRCP Pause received during call session, ignoring"));
    EXPECT_FALSE(log.contains("An AVRCP Play command was pending"));
    RemoteClient::instance()->setCallActive(false);
    settle();
    EXPECT_EQ(log.count("An AVRCP Play command was pending for"), 1u);
    // Once sent it is gone.
    RemoteClient::instance()->setCallActive(false);
    settle();
    EXPECT_EQ(log.count("An AVRCP Play command was pending for"), 1u);

    device->setDeviceType(0, PropertyTime::now());
    RemoteClient::instance()->setCallActive(true);
    ask(2, "00487c4400");
    settle();
    EXPECT_EQ(log.count("received during call session"), 2u);
}

// Metadata commands answered on the spot, against the bytes AV/C and AVRCP give them.
TEST_F(RemoteClientTest, MetadataCommandsAnsweredWithoutTheMediaSystem) {
    connectFromHere();
    struct Case {
        const char* what;
        unsigned ctype;
        unsigned pdu;
        const char* params;
        const char* answer;  // response code and operands
    };
    const Case cases[] = {
        {"company", 1, 0x10, "02", "0c4800001958100000050201001958"},
        {"events", 1, 0x10, "03", "0c48000019581000000903070102080 90a0b0c"},
        {"unknown capability", 1, 0x10, "04", "0a480000195810000001" "01"},
        {"attributes", 1, 0x11, "", "0c480000195811000003020203"},
        {"repeat values", 1, 0x12, "02", "0c48000019581200000403010203"},
        {"shuffle values", 1, 0x12, "03", "0c480000195812000003020102"},
        {"equaliser values", 1, 0x12, "01", "0848000019581200 0000"},
        {"invalid attribute values", 1, 0x12, "05", "0a48000019581200000101"},
        {"set bad repeat alone", 0, 0x14, "010204", "0a48000019581400000101"},
        {"set bad repeat, good shuffle", 0, 0x14, "0202040302", "09480000195814000000"},
        {"set equaliser", 0, 0x14, "010102", "08480000195814000000"},
        {"playback position", 3, 0x31, "0500000000", "08480000195831000000"},
        {"volume changed is the controller's", 3, 0x31, "0d00000000", "08480000195831000000"},
        {"invalid event", 3, 0x31, "0e00000000", "0a48000019583100000101"},
        {"abort", 0, 0x41, "20", "09480000195841000000"},
        // Only scopes 1 to 3 hold playable items: rejected with invalid scope at once.
        {"play item from the player list", 0, 0x74, "0001000000000000000000", "0a4800001958740000010a"},
        {"play item, unknown scope", 0, 0x74, "0401000000000000000000", "0a4800001958740000010a"},
    };
    unsigned label = 0;
    for (const Case& c : cases) {
        std::string expected;
        for (const char* p = c.answer; *p; ++p)
            if (*p != ' ') expected += *p;
        char head[8];
        snprintf(head, sizeof head, "%02x4800", c.ctype);
        EXPECT_EQ(ask(label, head + meta(c.pdu, c.params)), expected) << c.what;
        label = (label + 1) % 16;
    }
    EXPECT_TRUE(log.contains("Received notification registration request for unimplemented event 5"));
    EXPECT_TRUE(log.contains("Received notification registration request for invalid event 14"));
}


// ---- with the media system's AVRCP service --------------------------------------------------------

// A real tools/avrcpservice answers the bridge of the connected device's session.
class RemoteMediaTest : public RemoteClientTest {
  protected:
    void SetUp() override {
        namespace avrcp = platform::audio::avrcp;
        root.writeFile("/etc/tavel/entitlements.d/tests.plist",
                       audio_test::entitlementsFor(audio_test::selfPath(), avrcp::kClientEntitlement));
        root.writeFile("/etc/tavel/entitlements.d/avrcpservice.plist",
                       audio_test::entitlementsFor(audio_test::besideTest("avrcpservice"), avrcp::kServiceEntitlement));
        media = std::make_unique<audio_test::PluginProcess>(audio_test::besideTest("avrcpservice"),
                                                            std::vector<std::string>{});
        ASSERT_EQ(media->readLine(), "ready");
        RemoteClientTest::SetUp();
        if (HasFatalFailure()) return;
        connectFromHere();
    }
    void TearDown() override {
        RemoteClientTest::TearDown();
        media.reset();
    }
    void control(const std::string& line) {
        media->command(line);
        ASSERT_NE(media->waitFor("done"), "") << line;
    }
    // Answer frames to metadata commands: the response code, then PDU, packet type and
    // parameters (hex).
    struct Answer {
        std::string code, pdu, packet, params;
    };
    static Answer parse(const std::string& frame) {
        if (frame.size() < 20) return {frame, "", "", ""};
        return {frame.substr(0, 2), frame.substr(12, 2), frame.substr(14, 2), frame.substr(20)};
    }
    std::unique_ptr<audio_test::PluginProcess> media;
};

std::string textHex(const std::string& text) {
    return hex(reinterpret_cast<const OI_BYTE*>(text.data()), text.size());
}
std::string entryHex(unsigned id, const std::string& value) {
    char b[32];
    snprintf(b, sizeof b, "%08x006a%04x", id, unsigned(value.size()));
    return b + textHex(value);
}

TEST_F(RemoteMediaTest, PlayAndPauseReachTheServiceWithTheDevicesAddress) {
    const std::string address = device->addressString();
    EXPECT_EQ(ask(0, "00487c4400"), "09487c4400");
    EXPECT_EQ(media->waitFor("SendCommand"), "SendCommand 0 " + address);
    EXPECT_EQ(ask(1, "00487c4600"), "09487c4600");
    EXPECT_EQ(media->waitFor("SendCommand"), "SendCommand 1 " + address);
    EXPECT_EQ(ask(2, "00487cc900"), "09487cc900");  // Fast Forward released: the seek ends
    EXPECT_EQ(media->waitFor("SendCommand"), "SendCommand 9 " + address);
}

// The media-player commands on the control channel carry the media system's status: a player it
// does not have is REJECTED with 0x11; a track it does not hold is REJECTED with its status too.
TEST_F(RemoteMediaTest, MediaPlayerCommandsCarryTheMediaSystemsStatus) {
    EXPECT_EQ(ask(0, "004800" + meta(0x60, "7777")), "0a4800" + meta(0x60, "11"));
    const std::string answer = ask(1, "004800" + meta(0x74, "01" "efbeadde00000000" "0000"));
    EXPECT_EQ(answer.substr(0, 20), "0a480000195874000001");
    EXPECT_NE(answer.substr(20), "04");
}

// The whole track in three packets, each sent on the controller's continue; a title cut at 256
// bytes keeps its last character whole.
TEST_F(RemoteMediaTest, LongTrackAttributesGoOutThroughContinuation) {
    const std::string title = std::string(255, 't') + "\xC3\xA9" + "tail";
    const std::string artist(300, 'r'), album(300, 'l');
    control("add " + title + " " + artist + " " + album + " Genre 100");
    for (int i = 0; i < 3; ++i) control("next");
    const std::string all = "014800" + meta(0x20, "0000000000000000" "00");
    Answer a = parse(ask(0, all));
    ASSERT_EQ(a.code + a.pdu + a.packet, "0c2001") << a.params;
    EXPECT_TRUE(RemoteClient::instance()->hasPendingContinuation(device, 0x20));
    std::string params = a.params;
    unsigned label = 1;
    while (a.packet != "03") {
        a = parse(ask(label++, "004800" + meta(0x40, "20")));
        ASSERT_EQ(a.code + a.pdu, "0c20");
        ASSERT_TRUE(a.packet == "02" || a.packet == "03") << a.packet;
        params += a.params;
        ASSERT_LT(label, 8u);
    }
    EXPECT_FALSE(RemoteClient::instance()->hasPendingContinuation(device, 0x20));
    EXPECT_EQ(params, "07" + entryHex(1, std::string(255, 't')) + entryHex(2, std::string(256, 'r')) +
                          entryHex(3, std::string(256, 'l')) + entryHex(4, "4") + entryHex(5, "4") +
                          entryHex(6, "Genre") + entryHex(7, "100000"));

    // Asked again and aborted after the first part: the table goes, a continue finds nothing.
    a = parse(ask(label++, all));
    ASSERT_EQ(a.packet, "01");
    EXPECT_EQ(ask(label++, "004800" + meta(0x41, "20")), "09480000195841000000");
    EXPECT_FALSE(RemoteClient::instance()->hasPendingContinuation(device, 0x20));
    EXPECT_EQ(parse(ask(label++, "004800" + meta(0x40, "20"))).code, "0a");
}

TEST_F(RemoteMediaTest, SelectedAttributesNumbersAndUnknownIds) {
    // Title and playing time of the first track, an unknown id skipped; only unknown ids:
    // rejected.
    Answer a = parse(ask(0, "014800" + meta(0x20, "0000000000000000" "03" "00000001" "00000009" "00000007")));
    EXPECT_EQ(a.code + a.packet, "0c00");
    EXPECT_EQ(a.params, "02" + entryHex(1, "Morning Light") + entryHex(7, "215000"));
    EXPECT_TRUE(log.contains("Request for unknown attribute attributeID 9"));
    EXPECT_EQ(ask(1, "014800" + meta(0x20, "0000000000000000" "01" "00000008")), "0a48000019582000000101");
    // A failed reply sends empty values, numbers included.
    control("fail GetElementAttributes 3");
    a = parse(ask(2, "014800" + meta(0x20, "0000000000000000" "02" "00000001" "00000004")));
    EXPECT_EQ(a.params, "02" + entryHex(1, "") + entryHex(4, ""));
}

// A registration is answered INTERIM with the value now, and CHANGED when the player changes.
TEST_F(RemoteMediaTest, RegisteredEventsGetInterimThenChanged) {
    EXPECT_EQ(ask(3, "034800" + meta(0x31, "0100000000")), "0f480000195831000002" "0100");
    control("play");
    EXPECT_EQ(received(), "32 0d480000195831000002" "0101");
    // Registered again: the state now, then the next change.
    EXPECT_EQ(ask(4, "034800" + meta(0x31, "0100000000")), "0f480000195831000002" "0101");
    control("pause");
    EXPECT_EQ(received(), "42 0d480000195831000002" "0102");

    // Settings: both pairs in AVRCP's numbers.
    EXPECT_EQ(ask(5, "034800" + meta(0x31, "0800000000")), "0f480000195831000006" "0802020103" "01");
    control("repeat all");
    EXPECT_EQ(received(), "52 0d480000195831000006" "0802020303" "01");
    // Track: its UID.
    Answer a = parse(ask(6, "034800" + meta(0x31, "0200000000")));
    EXPECT_EQ(a.code + a.params.substr(0, 2), "0f02");
    control("next");
    a = parse(received().substr(3));
    EXPECT_EQ(a.code + a.params.substr(0, 2), "0d02");
}

TEST_F(RemoteMediaTest, SettingsAndPlayStatusFromThePlayer) {
    control("repeat all");
    control("shuffle off");
    EXPECT_EQ(ask(0, "014800" + meta(0x13, "03020302")), "0c4800001958130000050202030301");
    EXPECT_EQ(ask(1, "014800" + meta(0x13, "0101")), "08480000195813000000");
    EXPECT_EQ(ask(2, "014800" + meta(0x13, "0107")), "0a48000019581300000101");
    // Repeat 4 is turned down, shuffle 2 goes through: only shuffle changes.
    EXPECT_EQ(ask(3, "004800" + meta(0x14, "0202040302")), "09480000195814000000");
    EXPECT_EQ(media->waitFor("SetSettings"), "SetSettings -1 3");
    // Stopped at the start of the first track, 215 s long.
    EXPECT_EQ(ask(4, "014800" + meta(0x30, "")), "0c480000195830000009" "000347d8" "00000000" "00");
}

// Support from the SDP records: none cached is unknown; a remote-control record without a
// profile list, or a device that is only an audio source, does not support it.
TEST(RemoteServiceSupport, FromTheCachedRecords) {
    static OI_DATAELEM profile[2], profiles[1];
    profile[0] = OI_ELEMENT_UUID16(0x110E);
    profile[1] = OI_ELEMENT_UINT16(0x0106);
    profiles[0] = OI_ELEMENT_SEQ(profile, 2);
    const OI_DATAELEM list = OI_ELEMENT_SEQ(profiles, 1);
    const OI_DATAELEM name = OI_ELEMENT_UINT16(1);
    struct Case {
        const char* what;
        std::vector<std::pair<uint16_t, uint16_t>> records;  // class, attribute
        int32_t support;
    };
    const Case cases[] = {
        {"no records", {}, kServiceSupportUnknown},
        {"remote control without a profile list", {{0x110E, 0x0100}}, kServiceSupportUnsupported},
        {"remote control", {{0x110E, 0x0009}}, kServiceSupportSupported},
        {"remote control and a sink", {{0x110E, 0x0009}, {0x110B, 0x0009}}, kServiceSupportSupported},
        {"only an audio source", {{0x110E, 0x0009}, {0x110A, 0x0009}}, kServiceSupportUnsupported},
        {"source and sink", {{0x110E, 0x0009}, {0x110A, 0x0009}, {0x110B, 0x0009}}, kServiceSupportSupported},
    };
    for (const Case& c : cases) {
        Device device(BD_ADDR{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x14}});
        for (const auto& [cls, attribute] : c.records)
            device.setSdpAttributes(OI_ELEMENT_UUID16(cls), {{attribute, attribute == 0x0009 ? list : name}});
        RemoteService::instance()->updateServiceSupport(&device);
        EXPECT_EQ(device.getServiceSupport(RemoteService::kServiceMask), c.support) << c.what;
    }
}

// ---- absolute volume with the A2DP sink's audio device ----------------------------------------

class SinkTestService : public Service {
  public:
    SinkTestService() : Service("SinkTestService", kServiceA2DP) { registerProfile(A2DPProfile::instance()); }
    ~SinkTestService() override { getWorkQueue()->stop(); }
    void updateServiceSupport(Device* d) override {
        d->setServiceSupport(serviceMask(), kServiceSupportSupported, PropertyTime::now());
    }
    bool requiresPairing() override { return false; }
};

// The peer is also an A2DP sink whose stream has its audio device at a real plug-in: the sink's
// volume becomes the device's, and the plug-in's volume goes to the sink as SetAbsoluteVolume.
class RemoteVolumeTest : public RemoteClientTest {
  protected:
    void addServices() override {
        OI_AVDTP_RegisterDefaultConfig();
        avdtptest::answers = avdtptest::Answers{};  // also links the peer's "avdtp" verbs in
        sink = std::make_unique<SinkTestService>();
        ASSERT_TRUE(addService(sink.get()));
        device->setServiceSupport(kServiceA2DP, kServiceSupportSupported, PropertyTime::now());
        static OI_DATAELEM l2cap[2], avdtp[2], protocols[2];
        l2cap[0] = OI_ELEMENT_UUID16(0x0100);
        l2cap[1] = OI_ELEMENT_UINT16(0x0019);
        avdtp[0] = OI_ELEMENT_UUID16(0x0019);
        avdtp[1] = OI_ELEMENT_UINT16(0x0103);
        protocols[0] = OI_ELEMENT_SEQ(l2cap, 2);
        protocols[1] = OI_ELEMENT_SEQ(avdtp, 2);
        device->setSdpAttributes(OI_ELEMENT_UUID16(0x110B), {{0x0004, OI_ELEMENT_SEQ(protocols, 2)}});
    }
    void dropServices() override {
        if (A2DPProfile::instance()->connectedDeviceCount() > 0) {
            peer("avdtp disconnect");
            runUntil([] { return A2DPProfile::instance()->connectedDeviceCount() == 0; });
        }
        runUntil([] { return A2DPProfile::instance()->state() != kProfileStarting; });
    }
};

TEST_F(RemoteVolumeTest, TheSinksVolumeAndThePluginsGoBothWays) {
    ASSERT_TRUE(runUntil([] { return A2DPProfile::instance()->state() == kProfileStarted; }));
    ASSERT_EQ(peer("avdtp register 1"), std::vector<std::string>{"status 0"});
    ASSERT_EQ(peer("avdtp endpoint 1 1"), std::vector<std::string>{"seid 1"});
    root.writeFile("/etc/tavel/entitlements.d/audioplugin.plist", audio_test::pluginEntitlements());
    audio_test::PluginProcess plugin(audio_test::besideTest("audioplugin"), {});
    ASSERT_EQ(plugin.readLine(), "ready");
    // The stream and its audio device first, then AVRCP and the sink's volume 0x40.
    ASSERT_EQ(services->connectServices(device, kServiceA2DP), 0);
    ASSERT_NE(waitPeer("av.setConfigInd ", 10000), "");
    ASSERT_TRUE(runUntil([&] { return A2DPProfile::instance()->streamState(peerAddr) == kA2DPStreamOpen; }));
    const std::string published = plugin.waitFor("published ");
    ASSERT_NE(published, "");
    const std::string id = published.substr(10, published.find(' ', 10) - 10);
    withAbsoluteVolume("40");
    ASSERT_TRUE(runUntil([&] { return volume() > 0; }));
    settle();
    std::string update = plugin.waitFor("property " + id + " ");
    for (int i = 0; i < 5 && update.find("VolumeScalar") == std::string::npos; ++i)
        update = plugin.waitFor("property " + id + " ");
    EXPECT_NE(update.find("\"kBTAudioMsgPropertyVolumeScalar\":0.50"), std::string::npos) << update;

    // The plug-in's volume: SetAbsoluteVolume 0x1f to the sink.
    plugin.command("property " + id + " {\"kBTAudioMsgPropertyVolumeScalar\": 0.25}");
    Command set = command();
    EXPECT_EQ(set.frame, "004800" + meta(0x50, "1f"));
}

}  // namespace remoteclienttest
