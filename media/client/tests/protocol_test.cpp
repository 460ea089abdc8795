// The external-device protocol's envelope and framing, the remote fields of the paired-device
// record and the external-device user settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "media/client/SVPairedDevice.h"
#include "media/client/SVProtocolMessage.h"
#include "media/client/SVUserSettings.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

// Builds a message whose fields are set to recognisable values. The negative error means a round
// trip that dropped the sign would fail in expectSame, and payloadSize lets a caller make a frame
// as long as it needs.
SVProtocolMessage sample(uint32_t type, std::string identifier, size_t payloadSize = 3) {
    SVProtocolMessage m;
    m.type = type;
    m.identifier = std::move(identifier);
    m.encryptionType = 1;
    m.error = -7;
    m.payload.assign(payloadSize, 'p');
    return m;
}

// Uses EXPECT rather than ASSERT, so one differing field does not hide the others.
void expectSame(const SVProtocolMessage& a, const SVProtocolMessage& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.identifier, b.identifier);
    EXPECT_EQ(a.encryptionType, b.encryptionType);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.payload, b.payload);
}

TEST(ProtocolFraming, MessagesComeOutWholeHoweverTheStreamIsSplit) {
    std::string stream;
    // The default-constructed message in the middle must still come out as a message of its own,
    // and the 70000-byte payload is larger than the fixed chunk sizes below, so its frame has to
    // be gathered over many appends.
    std::vector<SVProtocolMessage> sent = {sample(15, "a"), SVProtocolMessage(), sample(44, "c", 70000)};
    for (const auto& m : sent) stream += SVProtocolFrameEncode(m);
    // Chunks of 1 and 3 bytes split the 4-byte length header itself, while stream.size() delivers
    // everything in one append, so the inner loop must then take three messages from a single
    // buffer.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        SVProtocolFrameReader reader;
        std::vector<SVProtocolMessage> got;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            size_t n = std::min(chunk, stream.size() - at);
            reader.append(reinterpret_cast<const uint8_t*>(stream.data() + at), n);
            SVProtocolMessage m;
            std::string error;
            // Declared outside the loop because its last value matters: both NeedMore and Error
            // end the loop, and only NeedMore is acceptable here.
            SVProtocolFrameReader::Result r;
            while ((r = reader.next(m, error)) == SVProtocolFrameReader::Result::Message) got.push_back(m);
            ASSERT_EQ(r, SVProtocolFrameReader::Result::NeedMore) << error;
        }
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) expectSame(got[i], sent[i]);
        // Once the last message is out, no header or body bytes may remain in the buffer.
        EXPECT_EQ(reader.bufferedSize(), 0u);
    }
}

TEST(ProtocolFraming, OversizedAndUndecodableFramesFailTheStreamForGood) {
    // Largest payload that still fits a frame, and one byte more.
    SVProtocolMessage big = sample(1, "x", 0);
    // The 16 bytes allowed for the rest of the envelope are only a starting guess. The two loops
    // then adjust the payload until the serialized size meets the limit, and the assertion
    // confirms that it was hit exactly.
    big.payload.assign(kSVProtocolMaxFrameSize - 16, 'b');
    while (big.serialize().size() < kSVProtocolMaxFrameSize) big.payload.push_back('b');
    while (big.serialize().size() > kSVProtocolMaxFrameSize) big.payload.pop_back();
    ASSERT_EQ(big.serialize().size(), kSVProtocolMaxFrameSize);
    std::string frame = SVProtocolFrameEncode(big);
    // The limit applies to the serialized message alone; the 4-byte length header comes on top of
    // it.
    ASSERT_EQ(frame.size(), kSVProtocolMaxFrameSize + 4);
    SVProtocolFrameReader ok;
    ok.append(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    SVProtocolMessage m;
    std::string error;
    EXPECT_EQ(ok.next(m, error), SVProtocolFrameReader::Result::Message);
    big.payload.push_back('b');
    // The encoder reports a message that is too large by returning an empty string, not a
    // truncated frame.
    EXPECT_TRUE(SVProtocolFrameEncode(big).empty());

    // The byte strings are built with explicit lengths because they contain zero bytes, at which a
    // plain C string would end. The length is big-endian: 00 10 00 01 announces 1048577 bytes. In
    // the last case the length 2 is acceptable, but ff ff is a varint that never ends, so the body
    // cannot be parsed.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"length over the maximum", std::string("\x00\x10\x00\x01", 4)},
        {"largest length", std::string("\xff\xff\xff\xff", 4)},
        {"no envelope", std::string("\x00\x00\x00\x02\xff\xff", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVProtocolFrameReader reader;
        // A well-formed frame follows the bad bytes, so a reader that skipped ahead and resumed
        // would return Message on the second call instead of Error.
        std::string stream = c.bytes + SVProtocolFrameEncode(sample(15, "after"));
        reader.append(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
        EXPECT_EQ(reader.next(m, error), SVProtocolFrameReader::Result::Error);
        EXPECT_FALSE(error.empty());
        // Nothing after a bad frame is trusted.
        EXPECT_EQ(reader.next(m, error), SVProtocolFrameReader::Result::Error);
    }
}

// protoc, reading the .proto file itself, decodes what the library frames.
TEST(ProtocolFraming, ProtocDecodesTheEnvelopeOfAFrame) {
    zelko::testing::ScratchRoot root;
    sonivo::protocol::DeviceInfo info;
    info.set_name("Lounge");
    info.set_protocol_version(3);
    SVProtocolMessage m(kSVProtocolMessageTypeDeviceInfo, info, "req-7");
    m.error = 108;
    std::string frame = SVProtocolFrameEncode(m);
    // protoc expects a bare message on its standard input, so the length header is cut off first.
    std::string body = root.writeFile("/frame.bin", frame.substr(kSVProtocolFrameHeaderSize));
    std::string src = std::string(ZELKO_SOURCE_DIR) + "/media/client";
    // Runs protoc through the shell and returns the text it prints. If the pipe cannot be opened
    // the text is empty, so the searches below fail; if protoc exits with an error, the pclose
    // check fails.
    auto decode = [&](const std::string& type, const std::string& path) {
        std::string command = "protoc --decode=sonivo.protocol." + type + " -I " + src + " " + src +
                              "/SonivoProtocol.proto < " + path;
        FILE* p = ::popen(command.c_str(), "r");
        std::string text;
        if (!p) return text;
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
        EXPECT_EQ(::pclose(p), 0) << text;
        return text;
    };
    std::string text = decode("ProtocolMessage", body);
    EXPECT_NE(text.find("type: 15"), std::string::npos) << text;
    EXPECT_NE(text.find("identifier: \"req-7\""), std::string::npos) << text;
    EXPECT_NE(text.find("error_code: 108"), std::string::npos) << text;
    // The payload is the typed message, which protoc decodes too.
    text = decode("DeviceInfo", root.writeFile("/inner.bin", m.payload));
    EXPECT_NE(text.find("name: \"Lounge\""), std::string::npos) << text;
    EXPECT_NE(text.find("protocol_version: 3"), std::string::npos) << text;
}

TEST(ProtocolMessage, ARejectionCarriesTheRequestIdentifierAndNoInnerMessage) {
    sonivo::protocol::ButtonEvent button;
    button.set_usage_page(12);
    button.set_usage(233);
    button.set_down(true);
    SVProtocolMessage request(kSVProtocolMessageTypeButtonEvent, button, "req-1");
    sonivo::protocol::ButtonEvent back;
    // Shows that the request really carries a payload, so the empty payload of the reply below
    // means it was not copied over.
    ASSERT_TRUE(request.decode(back));
    EXPECT_EQ(back.usage(), 233u);
    SVProtocolMessage reply = SVProtocolMessage::reply(request, 101);
    EXPECT_EQ(reply.identifier, "req-1");
    EXPECT_EQ(reply.error, 101);
    EXPECT_TRUE(reply.payload.empty());
}

TEST(PairedDeviceRemoteFields, SurviveTheProtocolAndThePropertyList) {
    SVPairedDevice device;
    device.identifier = "D1";
    device.name = "Remote";
    device.bundleIdentifier = "com.zelko.Quorrel";
    device.bundleVersion = "74";
    // The largest 64-bit value would come back changed if either form narrowed it to 32 bits or
    // passed it through a double.
    device.protocolVersion = UINT64_MAX;
    device.supportsSharedQueue = true;
    device.sharedQueueVersion = 3;
    device.bluetoothAddress = "00:1B:DC:0F:10:20";
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(device, info);
    EXPECT_EQ(SVPairedDeviceFromProtocol(info), device);
    auto back = SVPairedDeviceCreateFromExternalRepresentation(SVPairedDeviceCreateExternalRepresentation(device));
    // Stops the test before the result is dereferenced if the external representation could not be
    // read back.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, device);
}

TEST(ExternalDeviceSettings, DefaultsAndUnusableDurations) {
    zelko::testing::ScratchRoot root;
    auto& s = SVUserSettings::currentSettings();
    // The defaults have to be read before the setters below run, since s is a reference to the
    // settings object they change.
    EXPECT_FALSE(s.shouldInitializeGenericLumoskService());
    EXPECT_FALSE(s.shouldInitializeTelevisionLumoskService());
    EXPECT_FALSE(s.usePeerToPeerExternalDeviceConnections());
    EXPECT_EQ(s.transactionWaitDurationOnNetworkSend(), 0.5);
    EXPECT_EQ(s.externalDeviceSleepAssertionOnClientConnectDuration(), 10);
    EXPECT_EQ(s.externalDeviceDisconnectWaitDuration(), 5);
    EXPECT_EQ(s.externalDeviceDisconnectSleepDuration(), 1);
    s.setShouldInitializeGenericLumoskService(true);
    EXPECT_TRUE(s.shouldInitializeGenericLumoskService());
    // NaN needs its own case because it compares false with everything, so a check for values
    // below zero would let it through. After each of the three, the getter must still give the
    // default of 5.
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        s.setExternalDeviceDisconnectWaitDuration(bad);
        EXPECT_EQ(s.externalDeviceDisconnectWaitDuration(), 5) << bad;
    }
    // A usable value must still take effect after the rejected ones. 0.25 is exact in binary, so
    // comparing for equality is sound.
    s.setExternalDeviceDisconnectWaitDuration(0.25);
    EXPECT_EQ(s.externalDeviceDisconnectWaitDuration(), 0.25);
}

}  // namespace
