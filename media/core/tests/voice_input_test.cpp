// Virtual voice input through the real daemon: companions' microphones (device clients) and
// the recording apps (endpoints), each its own process.
#include "media/client/SVVirtualVoiceInputDevice.h"
#include "media/core/tests/DaemonFixture.h"

namespace sonivod_testing {
namespace {

constexpr const char* kRecording = "<key>com.zelko.sonivod.voice-input-recording</key><true/>";

std::string descriptorHex(const std::string& name) {
    SVVirtualVoiceInputDeviceDescriptor d;
    d.name = name;
    d.sampleRate = 16000;
    return hexOf(d.externalRepresentation());
}

class VoiceInputTest : public MediaAppTest {
  protected:
    void SetUp() override {
        startDaemon();
        recorder_ = app("com.example.recorder", kRecording);
        ASSERT_EQ(errorOf(ask(*recorder_, "0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:1")), "0");
    }
    // Connects a device of `c`; its identifier ("0" when refused) and the reply's error.
    static std::pair<std::string, std::string> connect(Child& c, const std::string& name) {
        std::string reply = ask(c, "0xf0000000002 SVTAVEL_VOICE_INPUT_DESCRIPTOR_DATA_KEY=x:" + descriptorHex(name));
        return {valueOf(reply, "SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY"), errorOf(reply)};
    }
    static std::string devices(Child& c) {
        std::string reply = ask(c, "0xf0000000001");
        auto at = reply.find("devices=");
        return at == std::string::npos ? "none" : reply.substr(at + 8);
    }
    static void voice(Child& c, const std::string& id, const std::string& hex) {
        c.send("oneway 0xf0000000005 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:" + id + " SVTAVEL_VOICE_DATA_KEY=x:" + hex);
        c.expect("sent");
    }
    // The id of the next message the endpoint got, with the device id it carried ("none").
    static std::string nextRelay(Child& c) {
        std::string line = c.expect("message ");
        return line.substr(8, line.find(' ', 8) - 8) + "/" + valueOf(line, "SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY");
    }
    std::unique_ptr<Child> recorder_;
};

TEST_F(VoiceInputTest, DevicesComeAndGoWithIdentifiersNeverUsedAgain) {
    auto remote = client();
    auto [first, e1] = connect(*remote, "mic A");
    auto [second, e2] = connect(*remote, "mic B");
    ASSERT_EQ(e1, "0");
    ASSERT_EQ(e2, "0");
    EXPECT_EQ(std::stoul(second), std::stoul(first) + 1);
    // The endpoint hears each connection as sent: no identifier in it.
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    EXPECT_EQ(devices(*recorder_), first + ":0," + second + ":0,");

    EXPECT_EQ(errorOf(ask(*remote, "0xf0000000003 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:" + first)), "0");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000003) + "/" + first);
    // Gone already, and never a device at all: nothing reaches the endpoint.
    EXPECT_EQ(errorOf(ask(*remote, "0xf0000000003 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:" + first)), "22");
    EXPECT_EQ(errorOf(ask(*remote, "0xf0000000003 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:0")), "22");
    auto [third, e3] = connect(*remote, "mic C");
    EXPECT_EQ(std::stoul(third), std::stoul(second) + 1);
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    EXPECT_EQ(devices(*remote), second + ":0," + third + ":0,");
}

TEST_F(VoiceInputTest, BadDescriptorsMakeNoDeviceAndTellNoEndpoint) {
    auto remote = client();
    struct Case {
        const char* what;
        std::string arguments;
    };
    SVVirtualVoiceInputDeviceDescriptor noChannels;
    std::vector<uint8_t> bytes = noChannels.externalRepresentation();
    const Case cases[] = {
        {"missing", ""},
        {"not a property list", " SVTAVEL_VOICE_INPUT_DESCRIPTOR_DATA_KEY=x:0102"},
        {"oversized", " SVTAVEL_VOICE_INPUT_DESCRIPTOR_DATA_KEY=x:" + std::string(2 * 17 * 1024, 'a')},
    };
    for (const auto& c : cases) {
        std::string reply = ask(*remote, "0xf0000000002" + c.arguments);
        EXPECT_EQ(errorOf(reply), "2") << c.what;
        EXPECT_EQ(valueOf(reply, "SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY"), "0") << c.what;
    }
    EXPECT_EQ(devices(*remote), "");
    // The first thing the endpoint hears is a good device's connection.
    connect(*remote, "good");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
}

TEST_F(VoiceInputTest, RecordingTakesTheEntitlementAndOneEntryPerEndpoint) {
    auto remote = client();
    // Unentitled, a client hears no microphone.
    auto eavesdropper = app("com.example.eavesdropper");
    EXPECT_EQ(errorOf(ask(*eavesdropper, "0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:1")), "7");
    // Declared twice, still told once per message.
    EXPECT_EQ(errorOf(ask(*recorder_, "0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:1")), "0");
    auto [id, e] = connect(*remote, "mic");
    ASSERT_EQ(e, "0");
    voice(*remote, id, "0a0b");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    std::string packet = recorder_->expect("message ");
    EXPECT_NE(packet.find(std::to_string(0xf0000000005)), std::string::npos) << packet;
    EXPECT_NE(packet.find("0a0b"), std::string::npos) << packet;

    EXPECT_EQ(errorOf(ask(*recorder_, "0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:0")), "0");
    voice(*remote, id, "0c0d");
    // Back as an endpoint: the next thing it hears is a new device, not the packet it missed.
    ask(*recorder_, "0xf0000000006 SVTAVEL_VOICE_RECORDING_ENDPOINT_AVAILABLE_KEY=b:1");
    connect(*remote, "mic 2");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    EXPECT_FALSE(eavesdropper->has("message ", 0));
}

TEST_F(VoiceInputTest, OnlyOwnersAndEndpointsActOnADevice) {
    auto remote = client();
    auto [id, e] = connect(*remote, "mic");
    ASSERT_EQ(e, "0");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    auto other = app("com.example.other");
    // Another client neither disconnects the device, nor speaks into it, nor sets its state.
    EXPECT_EQ(errorOf(ask(*other, "0xf0000000003 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:" + id)), "22");
    voice(*other, id, "eeee");
    EXPECT_EQ(errorOf(ask(*other, "0xf0000000004 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:" + id +
                                      " SVTAVEL_VOICE_RECORDING_STATE=u:1")),
              "7");
    EXPECT_EQ(devices(*other), id + ":0,");
    // Oversized voice from the owner is dropped too.
    voice(*remote, id, std::string(2 * (64 * 1024 + 1), '1'));
    voice(*remote, id, "0102");
    std::string packet = recorder_->expect("message ");
    EXPECT_NE(packet.find("0102"), std::string::npos) << packet;

    // The endpoint reports recording: every client hears it.
    EXPECT_EQ(errorOf(ask(*recorder_, "0xf0000000004 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:" + id +
                                          " SVTAVEL_VOICE_RECORDING_STATE=u:1")),
              "0");
    std::string note = other->expect("notify kSVVirtualVoiceInputRecordingStateDidChangeNotification");
    EXPECT_NE(note.find("kSVVirtualVoiceInputDeviceIDUserInfoKey = " + id + ";"), std::string::npos) << note;
    EXPECT_NE(note.find("kSVVirtualVoiceInputRecordingStateUserInfoKey = 1;"), std::string::npos) << note;
    EXPECT_EQ(devices(*other), id + ":1,");
    EXPECT_EQ(errorOf(ask(*recorder_, "0xf0000000004 SVTAVEL_VOICE_INPUT_DEVICE_ID_KEY=u:999999 "
                                      "SVTAVEL_VOICE_RECORDING_STATE=u:1")),
              "22");
}

TEST_F(VoiceInputTest, AClientThatGoesTakesItsDevicesSilently) {
    auto remote = client();
    auto [id, e] = connect(*remote, "mic");
    ASSERT_EQ(e, "0");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
    remote.reset();
    auto other = client();
    // The daemon sees the connection end in its own time; the list empties without a message.
    for (int i = 0; i < 500 && devices(*other) != ""; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(devices(*other), "");
    connect(*other, "next");
    EXPECT_EQ(nextRelay(*recorder_), std::to_string(0xf0000000002) + "/none");
}

TEST_F(VoiceInputTest, DevicesPerClientAreBounded) {
    auto remote = client();
    for (size_t i = 0; i < 8u; ++i)
        ASSERT_EQ(connect(*remote, "mic").second, "0") << i;
    auto [id, e] = connect(*remote, "one too many");
    EXPECT_EQ(e, "14");
    EXPECT_EQ(id, "0");
    // Another client still may.
    auto other = client();
    EXPECT_EQ(connect(*other, "mic").second, "0");
}

TEST_F(VoiceInputTest, OneRelayAssertionServesAStreamOfVoice) {
    auto remote = client();
    auto [id, e] = connect(*remote, "mic");
    ASSERT_EQ(e, "0");
    for (int i = 0; i < 20; ++i) voice(*remote, id, "00ff");
    for (int i = 0; i < 21; ++i) ASSERT_FALSE(recorder_->expect("message ").empty()) << i;
    std::string text = log();
    size_t taken = 0;
    for (size_t at = text.find("Taking relay assertion"); at != std::string::npos;
         at = text.find("Taking relay assertion", at + 1))
        ++taken;
    EXPECT_EQ(taken, 1u);
}

TEST_F(VoiceInputTest, IdsOutsideTheGroupsHandlersGetNoAnswer) {
    EXPECT_FALSE(requestOrNothing(message(0xf0000000007)).has_value());
    EXPECT_FALSE(requestOrNothing(message(0xf0000000000)).has_value());
}

}  // namespace
}  // namespace sonivod_testing
