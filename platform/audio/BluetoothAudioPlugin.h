#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

// The link between the audio system's Bluetooth plug-in and the Bluetooth daemon. The plug-in
// serves the named service below; the daemon connects once per audio device, publishes the
// device and exchanges property, start, stop and command messages with it. The audio itself
// travels in two shared-memory rings the plug-in makes, and new audio is announced by a
// 'data' signal on a datagram socket the daemon hands over in its Publish message.
namespace platform::audio::btaudio {

inline constexpr const char* kServiceName = "com.zelko.audio.bluetooth-plugin";
// The daemon talks only to a plug-in whose process holds this (boolean) entitlement.
inline constexpr const char* kPluginEntitlement = "com.zelko.bluetooth.audio-plugin";

// Message numbers (the "kBTAudioMsgId" of every message).
enum MsgId : int64_t {
    kMsgInvalidMin = 0,
    kMsgPublishEndpoint = 1,
    kMsgPublish = 2,
    kMsgPropertyChanged = 3,
    kMsgClose = 4,
    kMsgClosed = 5,
    kMsgStartAudio = 6,
    kMsgAudioAvailable = 7,
    kMsgStopAudio = 8,
    kMsgTransportReady = 9,
    kMsgSelectCodec = 10,
    kMsgAudioContentType = 11,
    kMsgSelectScoDataSource = 12,
    kMsgScoRouteReason = 13,
    kMsgInvalidMax = 14,
};
// "BTAudioMsgIdPublish" ...; "BTAudioMsgIdUnknown" outside 0..14.
const char* messageName(int64_t id);

inline constexpr const char* kMsgIdKey = "kBTAudioMsgId";
inline constexpr const char* kMsgArgsKey = "kBTAudioMsgArgs";
inline constexpr const char* kArgDeviceType = "kBTAudioMsgArgDeviceType";
inline constexpr const char* kArgDeviceProperties = "kBTAudioMsgArgDeviceProperties";
inline constexpr const char* kArgDeviceSignalingPort = "kBTAudioMsgArgDeviceSignalingPort";
// Seen from the daemon: "Output" is the ring of audio it sends over Bluetooth (it reads it),
// "Input" the ring of audio it received (it writes it).
inline constexpr const char* kArgSharedMemoryOutput = "kBTAudioMsgArgDeviceSharedMemoryOutput";
inline constexpr const char* kArgSharedMemoryInput = "kBTAudioMsgArgDeviceSharedMemoryInput";

constexpr uint32_t fourCharCode(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}
inline constexpr uint32_t kTransportACL = fourCharCode("tacl");
inline constexpr uint32_t kTransportSCO = fourCharCode("tsco");

// The signalling message: a 24-byte header (message id 0 in its last four bytes) and one u32
// code, in host byte order.
inline constexpr size_t kSignalHeaderSize = 24;
inline constexpr size_t kSignalSize = 28;
inline constexpr uint32_t kSignalData = fourCharCode("data");
inline constexpr uint32_t kSignalStop = fourCharCode("stop");
std::array<uint8_t, kSignalSize> encodeSignal(uint32_t code);
// The code of a well-formed signalling message; nothing for any other datagram.
std::optional<uint32_t> decodeSignal(const uint8_t* bytes, size_t size);

// The ring region: a 40-byte header (capacity, read offset, write offset, used, overflow flag,
// the marker) and the data area.
inline constexpr char kRingMarker[] = "BT::AudioRingBuffer";
inline constexpr size_t kRingMarkerOffset = 17;
inline constexpr size_t kRingHeaderSize = 40;
// A zeroed region with the header of a ring of `capacity` bytes (made even); null when the
// capacity is 0 or the region cannot be made.
std::shared_ptr<platform::tavel::SharedMemory> createRingRegion(uint32_t capacity);

// The plug-in's side: serves kServiceName, one device per connection.
class PluginService {
  public:
    struct Event {
        enum class Kind {
            Published,        // properties: the whole dictionary; type: the transport code
            PropertyChanged,  // properties: the changed entries
            CloseRequested,   // answered with Closed unless setAnswerClose(false)
            TransportReady,
            Gone,             // the daemon's connection ended
            Unexpected,       // a message the plug-in does not take; id says which
        } kind;
        uint64_t device = 0;
        int64_t type = 0;
        int64_t id = 0;
        platform::tavel::Object properties;
    };
    using EventHandler = std::function<void(const Event&)>;

    // Events run on `queue`, one at a time. The service lives as long as that queue delivers
    // its events (the plug-in program's whole life).
    PluginService(EventHandler handler, platform::tavel::QueueRef queue);
    ~PluginService();
    PluginService(const PluginService&) = delete;
    PluginService& operator=(const PluginService&) = delete;

    // Takes the service name (the socket of the service manager when it holds one).
    bool start(std::string* error = nullptr);
    void setAnswerClose(bool answer);

    // Makes fresh rings (0 leaves one out) and sends StartAudio. False for an unknown device.
    bool startAudio(uint64_t device, uint32_t sendCapacity, uint32_t receiveCapacity);
    bool stopAudio(uint64_t device);
    bool sendMessage(uint64_t device, int64_t id, const platform::tavel::Object& arguments = {});
    bool sendProperties(uint64_t device, const platform::tavel::Object& entries);
    // Writes one signalling message to the device's port.
    bool signal(uint64_t device, uint32_t code);
    // The rings of the last StartAudio (null when none).
    std::shared_ptr<platform::tavel::SharedMemory> sendRegion(uint64_t device) const;
    std::shared_ptr<platform::tavel::SharedMemory> receiveRegion(uint64_t device) const;
    // The device's properties as published and changed since.
    platform::tavel::Object properties(uint64_t device) const;

  private:
    struct Device {
        std::shared_ptr<platform::tavel::Connection> connection;
        std::shared_ptr<platform::tavel::FileDescriptor> port;
        std::shared_ptr<platform::tavel::SharedMemory> send, receive;
        platform::tavel::Object properties = platform::tavel::Object::dictionary();
    };
    void accept(const std::shared_ptr<platform::tavel::Connection>& peer);
    void received(uint64_t device, const platform::tavel::Object& event);
    std::shared_ptr<platform::tavel::Connection> connectionOf(uint64_t device) const;

    EventHandler handler_;
    platform::tavel::QueueRef queue_;
    std::shared_ptr<platform::tavel::Connection> listener_;
    mutable std::mutex m_;
    std::map<uint64_t, Device> devices_;
    uint64_t nextDevice_ = 1;
    bool answerClose_ = true;
};

}  // namespace platform::audio::btaudio
