/*
 * Accepts peer connections, gives each a device number, turns their messages into events for one
 * handler, and sends messages and signals back. What is known of a device (connection, signalling
 * port, properties, audio rings) sits in one map guarded by a mutex, and the handler and the sends
 * run with that mutex released. A peer has to publish itself before signal() can work, because the
 * publish message brings the port. startAudio() creates shared-memory rings and passes them to the
 * peer; stopAudio() lets go of them.
 */
#include "platform/audio/BluetoothAudioPlugin.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform::audio::btaudio {

using platform::tavel::Object;

// The position in the table is the id, so the order matters: 2 gives "BTAudioMsgIdPublish". Ids
// outside the table, negative ones too, get the unknown name.
const char* messageName(int64_t id) {
    static const char* const kNames[] = {
        "BTAudioMsgIdInvalidMin",       "BTAudioMsgIdPublishEndpoint",  "BTAudioMsgIdPublish",
        "BTAudioMsgIdPropertyChanged",  "BTAudioMsgIdClose",            "BTAudioMsgIdClosed",
        "BTAudioMsgIdStartAudio",       "BTAudioMsgIdAudioAvailable",   "BTAudioMsgIdStopAudio",
        "BTAudioMsgIdTransportReady",   "BTAudioMsgIdSelectCodec",      "BTAudioMsgIdAudioContentType",
        "BTAudioMsgIdSelectScoDataSource", "BTAudioMsgIdScoRouteReason", "BTAudioMsgIdInvalidMax",
    };
    if (id < 0 || id >= static_cast<int64_t>(std::size(kNames))) return "BTAudioMsgIdUnknown";
    return kNames[id];
}

// Builds a zeroed message with its size in the header and the code right after the header, both in
// the host's byte order.
std::array<uint8_t, kSignalSize> encodeSignal(uint32_t code) {
    std::array<uint8_t, kSignalSize> m{};
    const uint32_t size = kSignalSize;
    std::memcpy(m.data() + 4, &size, 4);  // the header's size field, as a Mach header has it
    std::memcpy(m.data() + kSignalHeaderSize, &code, 4);
    return m;
}

// Takes only a message of exactly the encoded size whose last header word is 0. The fields are
// copied out with memcpy because the bytes may not be aligned for a 32-bit read.
std::optional<uint32_t> decodeSignal(const uint8_t* bytes, size_t size) {
    if (!bytes || size != kSignalSize) return std::nullopt;
    uint32_t id;
    std::memcpy(&id, bytes + kSignalHeaderSize - 4, 4);
    if (id != 0) return std::nullopt;
    uint32_t code;
    std::memcpy(&code, bytes + kSignalHeaderSize, 4);
    return code;
}

std::shared_ptr<platform::tavel::SharedMemory> createRingRegion(uint32_t capacity) {
    // Rounds down to an even size: 4097 becomes 4096, and 1 becomes 0, which is refused next.
    capacity &= ~1u;
    if (capacity == 0) return nullptr;
    auto region = platform::tavel::SharedMemory::create(kRingHeaderSize + capacity);
    if (!region || !region->data()) return nullptr;
    uint8_t* p = region->data();
    // Written low byte first whatever the host's order: 4096 is stored as 00 10 00 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(capacity >> (8 * i));
    // The marker goes in without its terminating zero.
    std::memcpy(p + kRingMarkerOffset, kRingMarker, sizeof(kRingMarker) - 1);
    return region;
}

PluginService::PluginService(EventHandler handler, platform::tavel::QueueRef queue)
    : handler_(std::move(handler)), queue_(std::move(queue)) {}

PluginService::~PluginService() {
    if (listener_) listener_->cancel();
    std::map<uint64_t, Device> devices;
    {
        std::lock_guard lock(m_);
        // Emptying the map under the lock and cancelling outside it means that received(), which
        // takes the same lock, can't be blocked by this. A late error finds no device and raises
        // no Gone event.
        devices.swap(devices_);
    }
    for (auto& [id, d] : devices) d.connection->cancel();
}

// The handler is set before resume, so no peer can arrive without one. On failure nothing is
// listening and start may be called again.
bool PluginService::start(std::string* error) {
    listener_ = platform::tavel::Connection::createServiceListener(kServiceName, queue_, error);
    if (!listener_) return false;
    listener_->setEventHandler([this](const Object& event) {
        if (auto peer = event.asConnection()) accept(peer);
    });
    listener_->resume();
    return true;
}

void PluginService::setAnswerClose(bool answer) {
    std::lock_guard lock(m_);
    answerClose_ = answer;
}

void PluginService::accept(const std::shared_ptr<platform::tavel::Connection>& peer) {
    uint64_t id;
    {
        std::lock_guard lock(m_);
        id = nextDevice_++;
        // The entry must exist before the peer is resumed, because received() drops messages for
        // unknown devices. Numbers only count up, so a late message can't reach a newer device.
        devices_[id].connection = peer;
    }
    peer->setTargetQueue(queue_);
    peer->setEventHandler([this, id](const Object& event) { received(id, event); });
    peer->resume();
}

// Updates the device under the lock and then calls the handler without it, so the handler may call
// back into methods such as sendMessage() or startAudio(), which take the lock themselves.
void PluginService::received(uint64_t device, const Object& event) {
    Event e;
    e.device = device;
    if (event.isError()) {
        if (event.asError() != platform::tavel::ErrorKind::ConnectionInvalid) return;
        {
            std::lock_guard lock(m_);
            // Nothing erased means the device was already removed, so Gone is reported at most
            // once for it.
            if (devices_.erase(device) == 0) return;
        }
        e.kind = Event::Kind::Gone;
        handler_(e);
        return;
    }
    auto id = event.getInt64(kMsgIdKey);
    // A message without an id is dropped silently, while one with an unknown id is reported as
    // Unexpected.
    if (!id) return;
    e.id = *id;
    const Object* args = event.get(kMsgArgsKey);
    bool answerClose = false;
    {
        std::lock_guard lock(m_);
        auto it = devices_.find(device);
        if (it == devices_.end()) return;
        Device& d = it->second;
        switch (*id) {
            case kMsgPublish: {
                const Object* props = args ? args->get(kArgDeviceProperties) : nullptr;
                const Object* port = args ? args->get(kArgDeviceSignalingPort) : nullptr;
                auto type = args ? args->getInt64(kArgDeviceType) : std::nullopt;
                // Properties, an open port and a type are all required. If one is missing, the
                // device keeps what an earlier publish gave it.
                if (!props || !props->isDictionary() || !port || port->fd() < 0 || !type) {
                    e.kind = Event::Kind::Unexpected;
                    break;
                }
                // The device keeps its own duplicate, so the port stays open after the message is
                // gone. If duplicating fails, Published is still reported, but signal() returns
                // false.
                int fd = ::fcntl(port->fd(), F_DUPFD_CLOEXEC, 0);
                d.port = fd >= 0 ? std::make_shared<platform::tavel::FileDescriptor>(fd) : nullptr;
                d.properties = *props;
                e.kind = Event::Kind::Published;
                e.type = *type;
                e.properties = *props;
                break;
            }
            case kMsgPropertyChanged:
                if (!args || !args->isDictionary()) {
                    e.kind = Event::Kind::Unexpected;
                    break;
                }
                // Merges the entries: names absent from the message keep their values. The event
                // carries just the changes, and properties() returns the merged set.
                for (const auto& [name, value] : *args->asDictionary()) d.properties.set(name, value);
                e.kind = Event::Kind::PropertyChanged;
                e.properties = *args;
                break;
            case kMsgClose:
                e.kind = Event::Kind::CloseRequested;
                // Read here under the lock and acted on after the handler has run, so the handler
                // learns of the request before the peer gets its answer. The device stays in the
                // map until its connection ends.
                answerClose = answerClose_;
                break;
            case kMsgTransportReady: e.kind = Event::Kind::TransportReady; break;
            default: e.kind = Event::Kind::Unexpected; break;
        }
    }
    handler_(e);
    if (answerClose) sendMessage(device, kMsgClosed);
}

// Returns a shared pointer so that the caller can send without the lock, even if the device is
// removed meanwhile.
std::shared_ptr<platform::tavel::Connection> PluginService::connectionOf(uint64_t device) const {
    std::lock_guard lock(m_);
    auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second.connection;
}

// True means that the device was known and the message was handed to its connection, not that the
// peer received it. Null arguments leave the key out altogether.
bool PluginService::sendMessage(uint64_t device, int64_t id, const Object& arguments) {
    auto c = connectionOf(device);
    if (!c) return false;
    Object message = Object::dictionary();
    message.set(kMsgIdKey, Object::int64(id));
    if (!arguments.isNull()) message.set(kMsgArgsKey, arguments);
    c->send(message);
    return true;
}

bool PluginService::sendProperties(uint64_t device, const Object& entries) {
    return sendMessage(device, kMsgPropertyChanged, entries);
}

// A capacity of 0 means that the direction isn't wanted. Both rings are created before the device
// is touched, so a failure leaves any earlier rings in place.
bool PluginService::startAudio(uint64_t device, uint32_t sendCapacity, uint32_t receiveCapacity) {
    auto send = sendCapacity ? createRingRegion(sendCapacity) : nullptr;
    auto receive = receiveCapacity ? createRingRegion(receiveCapacity) : nullptr;
    if ((sendCapacity && !send) || (receiveCapacity && !receive)) return false;
    {
        std::lock_guard lock(m_);
        auto it = devices_.find(device);
        if (it == devices_.end()) return false;
        // Stored before the message goes out, so both regions can be fetched by the time the peer
        // reacts.
        it->second.send = send;
        it->second.receive = receive;
    }
    Object args = Object::dictionary();
    if (send) args.set(kArgSharedMemoryOutput, Object::sharedMemory(send));
    if (receive) args.set(kArgSharedMemoryInput, Object::sharedMemory(receive));
    return sendMessage(device, kMsgStartAudio, args);
}

bool PluginService::stopAudio(uint64_t device) {
    if (!sendMessage(device, kMsgStopAudio)) return false;
    std::lock_guard lock(m_);
    auto it = devices_.find(device);
    // Drops only the references held here; anyone still holding a region keeps it mapped.
    if (it != devices_.end()) it->second.send = it->second.receive = nullptr;
    return true;
}

bool PluginService::signal(uint64_t device, uint32_t code) {
    std::shared_ptr<platform::tavel::FileDescriptor> port;
    {
        std::lock_guard lock(m_);
        auto it = devices_.find(device);
        if (it == devices_.end() || !it->second.port) return false;
        // Sharing the port keeps the descriptor open during the send below, even if the device
        // disappears after the lock is released.
        port = it->second.port;
    }
    auto m = encodeSignal(code);
    // Doesn't wait: a full socket buffer gives false at once. MSG_NOSIGNAL turns a closed peer
    // into a failed send where SIGPIPE could otherwise end the process.
    return ::send(port->get(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// Null stands both for an unknown device and for a direction with no ring, before startAudio() or
// after stopAudio().
std::shared_ptr<platform::tavel::SharedMemory> PluginService::sendRegion(uint64_t device) const {
    std::lock_guard lock(m_);
    auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second.send;
}

std::shared_ptr<platform::tavel::SharedMemory> PluginService::receiveRegion(uint64_t device) const {
    std::lock_guard lock(m_);
    auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second.receive;
}

Object PluginService::properties(uint64_t device) const {
    std::lock_guard lock(m_);
    auto it = devices_.find(device);
    return it == devices_.end() ? Object() : it->second.properties;
}

}  // namespace platform::audio::btaudio
