#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SonivoProtocol.pb.h"

// Message type numbers of the external-device protocol.
enum : uint32_t {
    kSVProtocolMessageTypeUnknown = 0,
    kSVProtocolMessageTypeSendCommand = 1,
    kSVProtocolMessageTypeSendCommandResult = 2,
    kSVProtocolMessageTypeRegisterHIDDevice = 6,
    kSVProtocolMessageTypeRegisterHIDDeviceResult = 7,
    kSVProtocolMessageTypeButtonEvent = 8,
    kSVProtocolMessageTypeTouchEvent = 10,
    kSVProtocolMessageTypeDeviceInfo = 15,
    kSVProtocolMessageTypeClientUpdatesConfig = 16,
    kSVProtocolMessageTypeGameControllerEvent = 18,
    kSVProtocolMessageTypeRegisterGameController = 19,
    kSVProtocolMessageTypeRegisterGameControllerResponse = 20,
    kSVProtocolMessageTypeUnregisterGameController = 21,
    kSVProtocolMessageTypeRegisterForGameControllerEvents = 22,
    kSVProtocolMessageTypeGameControllerPropertiesChanged = 23,
    kSVProtocolMessageTypeRegisterVoiceInputDevice = 28,
    kSVProtocolMessageTypeRegisterVoiceInputDeviceResponse = 29,
    kSVProtocolMessageTypeSetRecordingState = 30,
    kSVProtocolMessageTypeVoiceInputAudio = 31,
    kSVProtocolMessageTypePlaybackQueueRequest = 32,
    kSVProtocolMessageTypeCryptoPairing = 34,
    kSVProtocolMessageTypeConnectionStateShort = 36,
    kSVProtocolMessageTypeDeviceInfoUpdate = 37,
    kSVProtocolMessageTypeSetConnectionState = 38,
    kSVProtocolMessageTypeWakeDevice = 41,
    kSVProtocolMessageTypeGenericMessage = 42,
    kSVProtocolMessageTypeButtonEventAlternate = 39,
    kSVProtocolMessageTypeTouchEventAlternate = 43,
    kSVProtocolMessageTypeLyricsEvent = 44,
    kSVProtocolMessageTypeSetState = 4,
    kSVProtocolMessageTypeNotification = 5,
    kSVProtocolMessageTypeVolumeControlAvailability = 45,
    kSVProtocolMessageTypeSetNowPlayingClient = 46,
    kSVProtocolMessageTypeSetNowPlayingPlayer = 47,
    kSVProtocolMessageTypeModifyOutputContextRequest = 48,
    kSVProtocolMessageTypeGetVolume = 49,
    kSVProtocolMessageTypeGetVolumeResult = 50,
    kSVProtocolMessageTypeSetVolume = 51,
    kSVProtocolMessageTypeVolumeDidChange = 52,
    kSVProtocolMessageTypeTransaction = 53,
};

enum : uint32_t {
    kSVProtocolEncryptionTypeNone = 0,
    kSVProtocolEncryptionTypeSession = 1,
};

// One message of the protocol: the envelope, with its typed message serialized in `payload`.
struct SVProtocolMessage {
    uint32_t type = kSVProtocolMessageTypeUnknown;
    std::string identifier;
    uint32_t encryptionType = kSVProtocolEncryptionTypeNone;
    int64_t error = 0;
    std::string payload;
    // Set by the receiving connection when its session opened the payload: the message was
    // sealed by the peer the session verified. Never on the wire.
    bool opened = false;

    SVProtocolMessage() = default;
    SVProtocolMessage(uint32_t messageType, const google::protobuf::MessageLite& inner,
                      std::string messageIdentifier = {})
        : type(messageType), identifier(std::move(messageIdentifier)), payload(inner.SerializeAsString()) {}

    // A bare message answering `request`: no inner message, the request's identifier and type,
    // the error (0: an empty acknowledgement).
    static SVProtocolMessage reply(const SVProtocolMessage& request, int64_t error);

    // The typed message; false when the payload is not one.
    template <class M>
    bool decode(M& out) const {
        return out.ParseFromString(payload);
    }

    std::string serialize() const;
    static std::optional<SVProtocolMessage> parse(const uint8_t* bytes, size_t size);
    std::string description() const;
};

// Frames on the stream: a 4-byte big-endian length, then the serialized envelope.
inline constexpr size_t kSVProtocolFrameHeaderSize = 4;
inline constexpr size_t kSVProtocolMaxFrameSize = 1024 * 1024;  // the envelope, not counting the header

// The frame of a message; empty when the message is over kSVProtocolMaxFrameSize.
std::string SVProtocolFrameEncode(const SVProtocolMessage& message);

// Cuts a byte stream into messages, however it was split.
class SVProtocolFrameReader {
  public:
    enum class Result { NeedMore, Message, Error };

    void append(const uint8_t* bytes, size_t size);
    // The next whole message; Error (for good: the stream cannot be resynchronised) for a
    // length over the maximum or an envelope that does not decode.
    Result next(SVProtocolMessage& out, std::string& error);
    size_t bufferedSize() const { return buffer_.size() - offset_; }

  private:
    std::string buffer_;
    size_t offset_ = 0;
    bool failed_ = false;
};
