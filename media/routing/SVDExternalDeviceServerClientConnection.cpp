#include "media/routing/SVDExternalDeviceServerClientConnection.h"

#include <algorithm>
#include <sstream>

#include "media/client/SVVirtualVoiceInputClient.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDVirtualAudioInputServer.h"

namespace {

constexpr uint32_t kConsumerPage = 12;
constexpr uint32_t kVolumeIncrement = 233;
constexpr uint32_t kVolumeDecrement = 234;

std::string indented(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += "    ";
    }
    return out;
}

std::atomic<uint64_t> gVoiceInputOwnerCounter{0};

std::string describe(const SVPairedDevice& d) {
    return "<SVPairedDevice identifier=" + d.identifier.value_or("(null)") + " name=" + d.name.value_or("(null)") +
           " bundleIdentifier=" + d.bundleIdentifier.value_or("(null)") +
           " protocolVersion=" + std::to_string(d.protocolVersion) + ">";
}

}  // namespace

SVDExternalDeviceServerClientConnection::SVDExternalDeviceServerClientConnection(
    platform::streams::StreamPair streams, std::shared_ptr<platform::runloop::RunLoop> loop)
    : SVExternalClientConnection(std::move(streams), std::move(loop)),
      _serialQueue(
          platform::queue::Queue::createSerial("com.zelko.sonivo.SVDExternalDeviceServerClientConnection")),
      _voiceInputOwner(gVoiceInputOwnerCounter.fetch_add(1) + 1),
      _playbackQueueRequests(std::make_shared<SVPlaybackQueueSubscriptions>()) {}

SVDExternalDeviceServerClientConnection::~SVDExternalDeviceServerClientConnection() {
    unregisterAllVirtualVoiceInputDevices();
}

uint64_t SVDExternalDeviceServerClientConnection::addVirtualTouchDevice(std::shared_ptr<SVDVirtualTouchDevice> device) {
    uint64_t id = 0;
    if (!device) return 0;
    _serialQueue->sync([&] {
        if (_virtualTouchDevices.size() >= kMaxVirtualTouchDevices) return;
        id = ++_deviceIDCounter;
        _packedDeviceIDToDeviceIDMapping[id] = device->uniqueIdentifier();
        _virtualTouchDevices.push_back(std::move(device));
    });
    if (id == 0)
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceConnection(Server)] Refusing a touch device: %zu already registered",
                                kMaxVirtualTouchDevices);
    return id;
}

std::shared_ptr<SVDVirtualTouchDevice> SVDExternalDeviceServerClientConnection::virtualTouchDeviceWithID(
    uint64_t touchID) const {
    std::shared_ptr<SVDVirtualTouchDevice> found;
    _serialQueue->sync([&] {
        auto it = _packedDeviceIDToDeviceIDMapping.find(touchID);
        if (it == _packedDeviceIDToDeviceIDMapping.end()) return;
        for (const auto& d : _virtualTouchDevices)
            if (d->uniqueIdentifier() == it->second) {
                found = d;
                return;
            }
    });
    return found;
}

uint64_t SVDExternalDeviceServerClientConnection::addGameController(std::shared_ptr<SVEmulatedGameController> controller) {
    if (!controller) return 0;
    uint64_t id = 0;
    _serialQueue->sync([&] {
        if (_gameControllers.size() >= kMaxGameControllers) return;
        id = ++_gameControllerDeviceIDCounter;
        _gameControllers[id] = controller;
    });
    if (id == 0) {
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceConnection(Server)] Refusing a game controller: %zu already registered",
                                kMaxGameControllers);
        return 0;
    }
    // The connection outlives none of its controllers' calls: they reach it weakly.
    controller->setDelegate(std::shared_ptr<SVEmulatedGameControllerDelegate>(
        std::static_pointer_cast<SVDExternalDeviceServerClientConnection>(shared_from_this()), this));
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceConnection(Server)] Added gamecontroller with deviceID: %llu",
                              static_cast<unsigned long long>(id));
    return id;
}

std::shared_ptr<SVEmulatedGameController> SVDExternalDeviceServerClientConnection::gameControllerWithID(
    uint64_t controllerID) const {
    std::shared_ptr<SVEmulatedGameController> found;
    _serialQueue->sync([&] {
        auto it = _gameControllers.find(controllerID);
        if (it != _gameControllers.end()) found = it->second;
    });
    return found;
}

void SVDExternalDeviceServerClientConnection::removeGameController(uint64_t controllerID) {
    _serialQueue->sync([&] { _gameControllers.erase(controllerID); });
}

void SVDExternalDeviceServerClientConnection::gameControllerPropertiesDidChange(SVEmulatedGameController& controller,
                                                                                const platform::Value& properties) {
    uint64_t id = 0;
    _serialQueue->sync([&] {
        for (const auto& [key, value] : _gameControllers)
            if (value.get() == &controller) id = key;
    });
    if (id == 0) return;
    if (auto delegate = _serverDelegate.lock())
        delegate->externalDeviceClientGameControllerPropertiesChanged(*this, id, properties);
}

void SVDExternalDeviceServerClientConnection::addVolumeEvent(SVHIDButtonEvent event) {
    _serialQueue->sync([&] {
        SVHIDButtonEvent* slot = event.usage == kVolumeIncrement   ? &_lastVolumeIncrementEvent
                                 : event.usage == kVolumeDecrement ? &_lastVolumeDecrementEvent
                                                                   : nullptr;
        if (!slot) return;
        *slot = event.down ? event : SVHIDButtonEvent{};
    });
}

void SVDExternalDeviceServerClientConnection::flushVolumeEvents(const std::function<void(SVHIDButtonEvent)>& callback) {
    bool increment = false, decrement = false;
    _serialQueue->sync([&] {
        increment = _lastVolumeIncrementEvent.usagePage != 0;
        decrement = _lastVolumeDecrementEvent.usagePage != 0;
    });
    if (increment) callback({kConsumerPage, kVolumeIncrement, false});
    if (decrement) callback({kConsumerPage, kVolumeDecrement, false});
}

bool SVDExternalDeviceServerClientConnection::addLyricsEvent(SVLyricsEvent event) {
    bool added = false;
    _serialQueue->sync([&] {
        if (_lyricsEvents.size() >= kMaxLyricsEvents) return;
        _lyricsEvents.push_back(std::move(event));
        added = true;
    });
    if (!added)
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceConnection(Server)] Not keeping a lyrics event: %zu already open",
                                kMaxLyricsEvents);
    return added;
}

void SVDExternalDeviceServerClientConnection::removeLyricsEvent(const SVLyricsEvent& event) {
    _serialQueue->sync([&] {
        auto it = std::find_if(_lyricsEvents.begin(), _lyricsEvents.end(), [&](const SVLyricsEvent& e) {
            return e.tokenIdentifier == event.tokenIdentifier;
        });
        if (it != _lyricsEvents.end()) _lyricsEvents.erase(it);
    });
}

void SVDExternalDeviceServerClientConnection::flushLyricsEvents(
    const std::function<void(const SVLyricsEvent&)>& callback) {
    std::vector<SVLyricsEvent> events;
    _serialQueue->sync([&] { events.swap(_lyricsEvents); });
    for (const auto& e : events) callback(e);
}

bool SVDExternalDeviceServerClientConnection::reserveVirtualVoiceInputDevice() {
    bool reserved = false;
    _serialQueue->sync([&] {
        if (_registeredVirtualVoiceInputDevices.size() + _pendingVirtualVoiceInputDevices >=
            kMaxVirtualVoiceInputDevices)
            return;
        ++_pendingVirtualVoiceInputDevices;
        reserved = true;
    });
    return reserved;
}

void SVDExternalDeviceServerClientConnection::releaseVirtualVoiceInputReservation() {
    _serialQueue->sync([&] {
        if (_pendingVirtualVoiceInputDevices > 0) --_pendingVirtualVoiceInputDevices;
    });
}

bool SVDExternalDeviceServerClientConnection::addRegisteredVirtualVoiceInputDevice(uint32_t deviceID) {
    bool added = false;
    _serialQueue->sync([&] {
        if (_pendingVirtualVoiceInputDevices > 0) --_pendingVirtualVoiceInputDevices;
        if (_registeredVirtualVoiceInputDevices.size() >= kMaxVirtualVoiceInputDevices) return;
        _registeredVirtualVoiceInputDevices.push_back(deviceID);
        added = true;
    });
    if (!added) return false;
    auto weak = std::weak_ptr<SVExternalClientConnection>(shared_from_this());
    SVVirtualVoiceInputSetRecordingStateCallback(
        deviceID, platform::queue::Queue::main(), [weak](uint32_t state) {
            auto self = weak.lock();
            if (!self || state == self->voiceRecordingState()) return;
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceConnection(Server)] Setting new voice recording state: %u on "
                                      "client: %{public}s",
                                      state, self->description().c_str());
            self->setVoiceRecordingState(state);
            sonivo::protocol::SetRecordingState message;
            message.set_state(state);
            self->sendMessage(SVProtocolMessage(kSVProtocolMessageTypeSetRecordingState, message));
        });
    return true;
}

std::vector<uint32_t> SVDExternalDeviceServerClientConnection::registeredVirtualVoiceInputDevices() const {
    std::vector<uint32_t> ids;
    _serialQueue->sync([&] { ids = _registeredVirtualVoiceInputDevices; });
    return ids;
}

void SVDExternalDeviceServerClientConnection::unregisterAllVirtualVoiceInputDevices() {
    std::vector<uint32_t> ids = registeredVirtualVoiceInputDevices();
    for (uint32_t id : ids) SVVirtualVoiceInputSetRecordingStateCallback(id, nullptr, nullptr);
    if (ids.empty()) return;
    auto root = SVDSonivoServer::server();
    auto server = root ? root->virtualAudioInputServer() : nullptr;
    if (!server) return;
    // Later, on the main queue: it may be releasing this connection now.
    platform::queue::Queue::main()->async([server, ids, owner = _voiceInputOwner] {
        for (uint32_t id : ids)
            server->disconnectRemoteDevice(SVVirtualVoiceInputDeviceDisconnectedMessage(id), owner);
    });
}

std::shared_ptr<void> SVDExternalDeviceServerClientConnection::reserveQueuedWork(size_t audioBytes) {
    auto budget = _workBudget;
    {
        std::lock_guard<std::mutex> lock(budget->mutex);
        if (budget->work >= kMaxQueuedWork || audioBytes > kMaxQueuedAudioBytes - budget->audio) return nullptr;
        ++budget->work;
        budget->audio += audioBytes;
        budget->mostWork = std::max(budget->mostWork, budget->work);
        budget->mostAudio = std::max(budget->mostAudio, budget->audio);
    }
    // The token holds the budget, not the connection: a block may outlive its remote.
    return std::shared_ptr<void>(budget.get(), [budget, audioBytes](void*) {
        std::lock_guard<std::mutex> lock(budget->mutex);
        --budget->work;
        budget->audio -= audioBytes;
    });
}

size_t SVDExternalDeviceServerClientConnection::mostQueuedWork() const {
    std::lock_guard<std::mutex> lock(_workBudget->mutex);
    return _workBudget->mostWork;
}

size_t SVDExternalDeviceServerClientConnection::mostQueuedAudioBytes() const {
    std::lock_guard<std::mutex> lock(_workBudget->mutex);
    return _workBudget->mostAudio;
}

bool SVDExternalDeviceServerClientConnection::unverified() const {
    if (!cryptoEnabled()) return false;
    auto session = cryptoSession();
    return !(session && session->isValid() && session->peerIdentifier());
}

std::string SVDExternalDeviceServerClientConnection::endReason() const {
    std::lock_guard<std::mutex> lock(_endMutex);
    return _endReason;
}

void SVDExternalDeviceServerClientConnection::noteEndReason(const std::string& why) {
    std::lock_guard<std::mutex> lock(_endMutex);
    if (_endReason.empty()) _endReason = why;
}

std::string SVDExternalDeviceServerClientConnection::firstRefusalBeforeVerify() const {
    std::lock_guard<std::mutex> lock(_endMutex);
    return _firstRefusal;
}

void SVDExternalDeviceServerClientConnection::noteRefusalReason(const char* why) {
    std::lock_guard<std::mutex> lock(_endMutex);
    if (_firstRefusal.empty()) _firstRefusal = why;
}

bool SVDExternalDeviceServerClientConnection::logsEnd(const char* why) {
    if (!unverified()) return true;
    noteEndReason(why);
    return false;
}

std::shared_ptr<const SVPairedDevice> SVDExternalDeviceServerClientConnection::deviceInfo() const {
    std::shared_ptr<const SVPairedDevice> info;
    _serialQueue->sync([&] { info = _deviceInfo; });
    return info;
}
void SVDExternalDeviceServerClientConnection::setDeviceInfo(std::shared_ptr<const SVPairedDevice> info) {
    bool first = false;
    std::shared_ptr<SVDExternalDeviceServerClientConnectionDelegate> delegate;
    _serialQueue->sync([&] {
        first = !_deviceInfo && info;
        _deviceInfo.swap(info);
        if (first) delegate = _serverDelegate.lock();
    });
    if (delegate) delegate->externalDeviceClientDidIntroduce(*this);
}
uint32_t SVDExternalDeviceServerClientConnection::supportedMessages() const {
    uint32_t last = 0;
    _serialQueue->sync([&] { last = _supportedMessages; });
    return last;
}
void SVDExternalDeviceServerClientConnection::setSupportedMessages(uint32_t lastSupportedMessageType) {
    _serialQueue->sync([&] { _supportedMessages = lastSupportedMessageType; });
}
std::shared_ptr<void> SVDExternalDeviceServerClientConnection::pinPairingToken() const {
    std::shared_ptr<void> token;
    _serialQueue->sync([&] { token = _pinPairingToken; });
    return token;
}
void SVDExternalDeviceServerClientConnection::setPinPairingToken(std::shared_ptr<void> token) {
    _serialQueue->sync([&] { _pinPairingToken.swap(token); });
}
void SVDExternalDeviceServerClientConnection::setServerDelegate(
    std::weak_ptr<SVDExternalDeviceServerClientConnectionDelegate> delegate) {
    _serialQueue->sync([&] { _serverDelegate = std::move(delegate); });
}

std::string SVDExternalDeviceServerClientConnection::debugDescription() const {
    auto info = deviceInfo();
    std::ostringstream touch, voice;
    size_t touchCount = 0;
    bool hasDelegate = false;
    _serialQueue->sync([&] {
        touchCount = _virtualTouchDevices.size();
        hasDelegate = !_serverDelegate.expired();
    });
    touch << "(" << touchCount << " devices)";
    voice << "(";
    for (uint32_t id : registeredVirtualVoiceInputDevices()) voice << " " << id;
    voice << " )";
    std::string queued;
    {
        std::lock_guard<std::mutex> lock(_workBudget->mutex);
        queued = std::to_string(_workBudget->work) + " blocks, " + std::to_string(_workBudget->audio) +
                 " bytes of voice audio (most " + std::to_string(_workBudget->mostWork) + ", " +
                 std::to_string(_workBudget->mostAudio) + ")";
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "SVDExternalDeviceServerClientConnection " + std::string(address) +
           " {\n    credentials = (null)\n    deviceInfo = " + indented(info ? describe(*info) : "(null)") +
           "\n    lastSupportedMessageType = " + std::to_string(supportedMessages()) +
           "\n    virtualTouchDevices = " + touch.str() +
           "\n    registeredVirtualVoiceInputDevices = " + voice.str() +
           "\n    playbackQueueRequests = <SVPlaybackQueueSubscriptions>\n    sessionPeer = (null)\n    "
           "pinPairingToken = " +
           (pinPairingToken() ? "<token>" : "(null)") +
           "\n    serverDelegate = " + (hasDelegate ? "<server>" : "(null)") +
           "\n    queuedWork = " + queued + "\n}";
}
