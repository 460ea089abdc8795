// The external-device server's handling of what remotes send: the gates every message passes
// and the handlers of commands, device info, connection state, generic data, lyrics, waking the
// display, playback-queue requests and pairing.
#include <dlfcn.h>

#include <cstdlib>

#include "media/client/SVCryptoPairingSession.h"
#include "media/client/SVDefines.h"
#include "media/client/SVNowPlayingRequests.h"
#include "media/client/SVValues.h"
#include "media/client/SVVirtualVoiceInputClient.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDVirtualAudioInputServer.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"
#include "platform/devprops/DeviceProperties.h"

namespace {

// Longest device name a remote may give this device, in bytes.
constexpr size_t kMaxDeviceNameBytes = 255;

bool admittedBeforeVerify(uint32_t type) {
    switch (type) {
        case kSVProtocolMessageTypeDeviceInfo:
        case kSVProtocolMessageTypeCryptoPairing:
        case kSVProtocolMessageTypeConnectionStateShort:
        case kSVProtocolMessageTypeSetConnectionState:
            return true;
        default:
            return false;
    }
}

// Sealed for a verified encrypted connection, in the clear where the connection has no
// encryption.
void sendTo(SVDExternalDeviceServerClientConnection& client, SVProtocolMessage message) {
    SVDLocalExternalDeviceRemoteServer::sendToClient(client, std::move(message));
}

void postPairedDevicesDidChange() {
    if (auto root = SVDSonivoServer::server())
        root->postClientNotificationNamed(kSVTelevisionServicePairedDevicesDidChangeNotification);
}

}  // namespace

void SVDLocalExternalDeviceRemoteServer::clientConnectionDidReceiveMessage(
    SVExternalClientConnection& connection, const SVProtocolMessage& message) {
    auto client = registered(connection);
    if (!client) return;  // turned away or already disconnected
    if (!withinBudgetBeforeVerify(*client)) return;
    dispatch(*client, message);
}

bool SVDLocalExternalDeviceRemoteServer::withinBudgetBeforeVerify(
    SVDExternalDeviceServerClientConnection& client) {
    if (!client.unverified()) return true;
    if (client.receivedBeforeVerify.fetch_add(1) < limits_.messagesBeforeVerify) return true;
    endUnverified(client, "too many messages before verification");
    return false;
}

void SVDLocalExternalDeviceRemoteServer::endUnverified(SVDExternalDeviceServerClientConnection& client,
                                                       const char* why) {
    auto keep = registered(client);
    if (!keep) return;
    client.noteEndReason(why);
    client.close();
    disconnectClient(client);
}

std::shared_ptr<void> SVDLocalExternalDeviceRemoteServer::reserveWork(
    SVDExternalDeviceServerClientConnection& client, const char* what, size_t audioBytes) {
    auto token = client.reserveQueuedWork(audioBytes);
    if (!token && client.firstWorkRefusal())
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceServer] Refusing %{public}s of %{public}s: its work waiting "
                                "is at the bound; later refusals are not logged",
                                what, client.description().c_str());
    return token;
}

bool SVDLocalExternalDeviceRemoteServer::verifyClientVersionCompatibility(
    const SVDExternalDeviceServerClientConnection& client, int64_t& error) {
    auto info = client.deviceInfo();
    uint64_t protocolVersion = info ? info->protocolVersion : 0;
    std::string name = info && info->name ? *info->name : std::string("(unnamed)");
    if (protocolVersion < minimumSupportedProtocolVersion) {
        platform::log::logError(
            SVDLogGeneral(),
            "[ExternalDeviceServer] Client %{public}s is not compatible. Protocol version %llu is "
            "less than the required minimum version %llu",
            name.c_str(), static_cast<unsigned long long>(protocolVersion),
            static_cast<unsigned long long>(minimumSupportedProtocolVersion));
        error = kSVErrorCodeProtocolVersionUnsupported;
        return false;
    }
    if (info && info->bundleIdentifier == kRemoteApplicationBundleIdentifier) {
        uint64_t version = std::strtoull(info->bundleVersion.value_or("0").c_str(), nullptr, 10);
        if (version < minimumSupportedKelmothApplicationVersion) {
            platform::log::logError(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Client %{public}s is not compatible. Quorrel application "
                "version %llu is less than the required minimum version %llu",
                name.c_str(), static_cast<unsigned long long>(version),
                static_cast<unsigned long long>(minimumSupportedKelmothApplicationVersion));
            error = kSVErrorCodeApplicationVersionUnsupported;
            return false;
        }
    }
    return true;
}

int64_t SVDLocalExternalDeviceRemoteServer::gate(SVDExternalDeviceServerClientConnection& client,
                                                 const SVProtocolMessage& message,
                                                 std::shared_ptr<const SVPairedDevice>& deliveredInfo) {
    const uint32_t type = message.type;
    const bool verified = isVerified(client);
    if (client.cryptoEnabled()) {
        // Only pairing makes a remote known: before verify it may introduce itself, pair and end
        // the connection; after verify only what its session sealed counts as its own.
        if (verified ? !message.opened : !admittedBeforeVerify(type)) {
            // Before verify they are counted, and logged once when the remote goes.
            if (verified)
                platform::log::logError(SVDLogGeneral(),
                                        "[ExternalDeviceServer] ERROR: client not authorized");
            else
                client.noteRefusalReason("not allowed before verification");
            return kSVErrorCodeNotAuthorized;
        }
    }
    if ((type == kSVProtocolMessageTypeDeviceInfo || type == kSVProtocolMessageTypeDeviceInfoUpdate) &&
        !message.payload.empty()) {
        sonivo::protocol::DeviceInfo info;
        if (message.decode(info)) {
            auto device = std::make_shared<SVPairedDevice>(SVPairedDeviceFromProtocol(info));
            if (client.cryptoEnabled() && verified &&
                device->identifier != client.cryptoSession()->peerIdentifier()) {
                platform::log::logError(
                    SVDLogGeneral(),
                    "[ExternalDeviceServer] ERROR: device info of %{public}s names another "
                    "device; not taken",
                    client.description().c_str());
                return kSVErrorCodeNotAuthorized;
            }
            auto previous = client.deviceInfo();
            client.setDeviceInfo(device);
            client.setSupportedMessages(info.last_supported_message_type());
            // Once per connection and on change; an unverified remote's is in its summary.
            if (!client.unverified() && !(previous && *previous == *device))
                platform::log::logDefault(SVDLogGeneral(), "Received device info: %{public}s",
                                          device->name.value_or("(unnamed)").c_str());
            deliveredInfo = device;
        }
    }
    int64_t error = 0;
    if (!verifyClientVersionCompatibility(client, error)) {
        if (client.unverified())
            client.noteRefusalReason("incompatible");
        else
            platform::log::logError(SVDLogGeneral(), "[ExternalDeviceServer] ERROR: client is incompatible");
        return error;
    }
    return 0;
}

void SVDLocalExternalDeviceRemoteServer::dispatch(SVDExternalDeviceServerClientConnection& client,
                                                  const SVProtocolMessage& message) {
    std::shared_ptr<const SVPairedDevice> deliveredInfo;
    if (int64_t error = gate(client, message, deliveredInfo)) {
        client.sendMessage(SVProtocolMessage::reply(message, error));
        noteRefusalBeforeVerify(client);
        return;
    }
    switch (message.type) {
        case kSVProtocolMessageTypeUnknown:
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceServer] Unknown message attempting to be handled");
            break;
        case kSVProtocolMessageTypeSendCommand:
            handleReceivedCommand(client, message);
            break;
        case kSVProtocolMessageTypeDeviceInfo:
            handleDeviceInfoRequest(client, message);
            break;
        case kSVProtocolMessageTypeClientUpdatesConfig:
            handleClientUpdatesConfig(client, message);
            break;
        case kSVProtocolMessageTypeCryptoPairing:
            handlePairingMessage(client, message);
            break;
        case kSVProtocolMessageTypeConnectionStateShort: {
            sonivo::protocol::SetConnectionState state;
            state.set_state(2);
            SVProtocolMessage rebuilt(kSVProtocolMessageTypeSetConnectionState, state, message.identifier);
            rebuilt.encryptionType = message.encryptionType;
            rebuilt.opened = message.opened;
            dispatch(client, rebuilt);
            break;
        }
        case kSVProtocolMessageTypeDeviceInfoUpdate:
            if (deliveredInfo) handleDeviceInfoUpdate(client);
            break;
        case kSVProtocolMessageTypeSetConnectionState: {
            sonivo::protocol::SetConnectionState state;
            if (message.decode(state)) handleSetConnectionState(client, state.state());
            break;
        }
        case kSVProtocolMessageTypeWakeDevice:
            wakeDevice();
            break;
        case kSVProtocolMessageTypeGenericMessage:
            handleGenericMessage(client, message);
            break;
        case kSVProtocolMessageTypeLyricsEvent:
            handleLyricsEvent(client, message);
            break;
        case kSVProtocolMessageTypeRegisterHIDDevice:
            handleRegisterHIDDevice(client, message);
            break;
        case kSVProtocolMessageTypeButtonEvent:
        case kSVProtocolMessageTypeButtonEventAlternate:
            handleReceivedButtonEvent(client, message);
            break;
        case kSVProtocolMessageTypeTouchEvent:
        case kSVProtocolMessageTypeTouchEventAlternate:
            handleTouchEvent(client, message);
            break;
        case kSVProtocolMessageTypeGameControllerEvent:
        case kSVProtocolMessageTypeRegisterGameController:
        case kSVProtocolMessageTypeUnregisterGameController:
            handleGameControllerMessage(client, message);
            break;
        case kSVProtocolMessageTypeModifyOutputContextRequest:
            handleModifyOutputContextRequest(client, message);
            break;
        case kSVProtocolMessageTypeGetVolume:
            handleGetVolume(client, message);
            break;
        case kSVProtocolMessageTypeSetVolume:
            handleSetVolume(client, message);
            break;
        case kSVProtocolMessageTypePlaybackQueueRequest:
            handlePlaybackQueueRequest(client, message);
            break;
        case kSVProtocolMessageTypeRegisterVoiceInputDevice:
            handleRegisterVoiceInputDevice(client, message);
            break;
        case kSVProtocolMessageTypeVoiceInputAudio:
            handleReceivedVoiceInput(client, message);
            break;
        default:
            // Keyboard sessions, text input, hilite mode and every other type: taken, nothing sent.
            break;
    }
}

void SVDLocalExternalDeviceRemoteServer::handleReceivedCommand(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::SendCommand command;
    std::optional<SVDRemoteControlCommand> received;
    if (message.decode(command)) received = SVDRemoteControlCommand::initWithProtocolMessage(command);
    if (!received) {
        platform::log::logError(SVDLogGeneral(), "[ExternalDeviceServer] Unreadable command from %{public}s",
                                client.description().c_str());
        sendTo(client, SVProtocolMessage::reply(message, kSVErrorCodeInvalidArgument));
        return;
    }
    const std::string identifier = message.identifier;
    platform::log::logDefault(SVDLogGeneral(),
                              "[ExternalDeviceServer] Received command: %u with identifier %{public}s",
                              command.command(), identifier.c_str());
    // The two play commands.
    if (command.command() == 0 || command.command() == 2) wakeDevice();
    if (!delegate_) return;
    // Held until the command is answered.
    auto token = reserveWork(client, "commands");
    if (!token) {
        sendTo(client, SVProtocolMessage::reply(message, kSVErrorCodeLimitReached));
        return;
    }
    auto strong = registered(client);
    std::weak_ptr<SVDExternalDeviceServerClientConnection> weak = strong;
    uint32_t commandType = command.command();
    delegate_->externalDeviceServerDidReceiveCommand(
        *this, *received,
        [weak, identifier, commandType, token](uint64_t sendError, std::vector<uint8_t> statuses) {
            platform::log::logDefault(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Responding to command: %u with identifier %{public}s "
                "with statuses %zu bytes",
                commandType, identifier.c_str(), statuses.size());
            auto c = weak.lock();
            if (!c) return;
            sonivo::protocol::SendCommandResult result;
            result.set_send_error(sendError);
            result.set_statuses(std::string(statuses.begin(), statuses.end()));
            sendTo(*c, SVProtocolMessage(kSVProtocolMessageTypeSendCommandResult, result, identifier));
        });
}

void SVDLocalExternalDeviceRemoteServer::handleDeviceInfoRequest(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    // One answer waits at a time; the requests meanwhile are answered by it.
    if (client.deviceInfoAnswerPending.exchange(true)) return;
    auto token = reserveWork(client, "device info");
    if (!token) {
        client.deviceInfoAnswerPending = false;
        return;
    }
    std::weak_ptr<SVDExternalDeviceServerClientConnection> weak = registered(client);
    std::string identifier = message.identifier;
    // Shared by every copy of the block, so that it lets go of its hold before the next
    // request may take one.
    auto held = std::make_shared<std::shared_ptr<void>>(std::move(token));
    platform::queue::Queue::main()->async([weak, identifier, held] {
        held->reset();
        auto c = weak.lock();
        if (!c) return;
        // Requests from here on get an answer of their own.
        c->deviceInfoAnswerPending = false;
        sonivo::protocol::DeviceInfo info;
        SVPairedDeviceToProtocol(SVCreateCurrentDeviceInfo(), info);
        sendTo(*c, SVProtocolMessage(kSVProtocolMessageTypeDeviceInfo, info, identifier));
    });
}

void SVDLocalExternalDeviceRemoteServer::handleDeviceInfoUpdate(
    SVDExternalDeviceServerClientConnection& client) {
    // Only a verified remote's info is its own; an unproved one could rename another's pairing.
    auto info = client.deviceInfo();
    if (info && client.cryptoEnabled() && isVerified(client)) {
        SVExternalDevicePairingSession session(*info);
        platform::Error error;
        if (!session.open() || !session.updatePeer(&error))
            platform::log::logError(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Could not update the pairing of %{public}s: %{public}s",
                client.description().c_str(), error.description().c_str());
    }
    postPairedDevicesDidChange();
}

void SVDLocalExternalDeviceRemoteServer::handleSetConnectionState(
    SVDExternalDeviceServerClientConnection& client, uint32_t state) {
    if (state == 3) {
        if (client.cryptoEnabled() && isVerified(client)) {
            unpair(identifierOfClient(client));
            return;
        }
        // A remote that never proved who it is may end its own connection, and nothing more.
        if (client.unverified()) {
            endUnverified(client, "on its request; no pairing removed");
            return;
        }
        platform::log::logDefault(
            SVDLogGeneral(), "[ExternalDeviceServer] Ending %{public}s on its request; no pairing removed",
            client.description().c_str());
        auto keep = registered(client);
        client.close();
        disconnectClient(client);
    } else if (state == 2) {
        if (uint32_t mode = gameControllerInputMode_.load()) {
            sonivo::protocol::RegisterForGameControllerEvents events;
            events.set_input_mode(mode);
            sendTo(client, SVProtocolMessage(kSVProtocolMessageTypeRegisterForGameControllerEvents, events));
        }
        postPairedDevicesDidChange();
    }
}

void SVDLocalExternalDeviceRemoteServer::handleGenericMessage(SVDExternalDeviceServerClientConnection& client,
                                                              const SVProtocolMessage& message) {
    sonivo::protocol::GenericMessage generic;
    if (!message.decode(generic)) return;
    if (generic.key() == kSVGenericMessageSetNameKey) {
        const std::string& name = generic.data();
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Changing name to %{public}s",
                                  name.c_str());
        bool ok =
            !name.empty() && name.size() <= kMaxDeviceNameBytes && name.find('\0') == std::string::npos &&
            platform::devprops::setAnswer(platform::devprops::kUserAssignedDeviceName, platform::Value(name));
        if (!ok)
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Could not set device name to %{public}s",
                                    name.c_str());
        return;
    }
    if (generic.key().empty()) {
        sendTo(client, SVProtocolMessage::reply(message, 0));
        return;
    }
    auto targets = endpoints();
    if (targets.empty()) return;
    auto out = platform::tavel::Object::dictionary();
    out.set(kSVTavelMessageIDKey, platform::tavel::Object::uint64(kSVTavelExternalDeviceCustomDataMessage));
    out.set(kSVTavelCustomDataNameKey, platform::tavel::Object::string(generic.key()));
    out.set(kSVTavelCustomDataKey,
            platform::tavel::Object::data(generic.data().data(), generic.data().size()));
    for (const auto& endpoint : targets) {
        platform::log::logDefault(
            SVDLogGeneral(), "[ExternalDeviceServer] Sending custom data %{public}s to endpoint %{public}s",
            generic.key().c_str(), endpoint->description().c_str());
        if (endpoint->connection()) endpoint->connection()->sendMessage(out);
    }
}

void SVDLocalExternalDeviceRemoteServer::handleLyricsEvent(SVDExternalDeviceServerClientConnection& client,
                                                           const SVProtocolMessage& message) {
    sonivo::protocol::LyricsEvent event;
    if (!message.decode(event)) return;
    SVLyricsEvent lyrics = SVLyricsEvent::fromProtocol(event);
    SVSonivoSendLyricsEvent(lyrics, std::nullopt);
    if (!lyrics.endDate) {
        if (!client.addLyricsEvent(lyrics))
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Too many open lyrics events from %{public}s",
                                    client.description().c_str());
    } else {
        client.removeLyricsEvent(lyrics);
    }
}

void SVDLocalExternalDeviceRemoteServer::handlePlaybackQueueRequest(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::PlaybackQueueRequest asked;
    std::optional<SVPlaybackQueueRequest> request;
    if (message.decode(asked))
        request = SVPlaybackQueueRequest::fromExternalRepresentation(
            std::vector<uint8_t>(asked.request().begin(), asked.request().end()));
    auto root = SVDSonivoServer::server();
    if (!request || !root || !root->nowPlayingServer()) {
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceServer] Unreadable playback queue request from %{public}s",
                                client.description().c_str());
        sendTo(client, SVProtocolMessage::reply(message, kSVErrorCodeInvalidArgument));
        return;
    }
    std::optional<SVPlayerPath> given;
    if (!asked.player_path().empty())
        given = SVPlayerPath::fromExternalRepresentation(
            std::vector<uint8_t>(asked.player_path().begin(), asked.player_path().end()));
    const SVPlayerPath path = root->nowPlayingServer()->resolveExistingPlayerPath(
        SVNowPlayingPlayerPathGetResolvedExternalDevicePlayerPath(given, SVOrigin::localOrigin()));
    // Held until the request is answered.
    auto token = reserveWork(client, "playback queue requests");
    if (!token) {
        sendTo(client, SVProtocolMessage::reply(message, kSVErrorCodeLimitReached));
        return;
    }
    client.playbackQueueRequests()->addRequest(path, *request);
    std::weak_ptr<SVDExternalDeviceServerClientConnection> weak = registered(client);
    SVProtocolMessage bare = SVProtocolMessage::reply(message, 0);
    const SVPlaybackQueueRequest kept = *request;
    SVSonivoRequestNowPlayingPlaybackQueueForPlayer(
        kept, path, platform::queue::Queue::main(),
        [weak, bare, kept, path, token](std::optional<SVPlaybackQueue> queue, uint64_t error) mutable {
            auto c = weak.lock();
            if (!c) return;
            if (error != kSVErrorCodeNoError || !queue) {
                platform::log::logError(
                    SVDLogGeneral(),
                    "[ExternalDeviceServer] Playback queue request %{public}s of %{public}s "
                    "failed: %{public}s",
                    bare.identifier.c_str(), c->description().c_str(), SVErrorCodeDescription(error));
                if (kept.requestIdentifier)
                    c->playbackQueueRequests()->removeRequest(path, *kept.requestIdentifier);
                bare.error = static_cast<int64_t>(error ? error : kSVErrorCodeClientConnectionBroken);
                sendTo(*c, std::move(bare));
                return;
            }
            c->playbackQueueRequests()->subscribeToPlaybackQueue(path, *queue, kept);
            sonivo::protocol::SetState state;
            const auto pathBytes = path.externalRepresentation();
            const auto queueBytes = queue->externalRepresentation();
            state.set_player_path(std::string(pathBytes.begin(), pathBytes.end()));
            state.set_playback_queue(std::string(queueBytes.begin(), queueBytes.end()));
            sendTo(*c, SVProtocolMessage(kSVProtocolMessageTypeSetState, state, bare.identifier));
        });
}

void SVDLocalExternalDeviceRemoteServer::wakeDevice() {
    // The home-screen shell's undim operation, when that shell is loaded in this process.
    using Undim = void (*)();
    if (auto undim = reinterpret_cast<Undim>(::dlsym(RTLD_DEFAULT, "JQSUndimScreen"))) undim();
}

void SVDLocalExternalDeviceRemoteServer::handlePairingMessage(SVDExternalDeviceServerClientConnection& client,
                                                              const SVProtocolMessage& message) {
    std::shared_ptr<SVDExternalDevicePairingHandler> p;
    const char* refusal = nullptr;
    {
        // Decided under the lock, answered after it: a send may end the connection, whose
        // removal takes the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        p = pairing_;
        const auto now = std::chrono::steady_clock::now();
        auto owner = pairSetupOwner_.lock();
        // A setup that stalled gives up its slot.
        if (owner && owner.get() != &client && now - pairSetupStarted_ >= limits_.pairSetupTimeout)
            owner.reset();
        if (!p)
            refusal = "pairing is not available";
        else if (owner && owner.get() != &client)
            refusal = "another pairing is in progress";
        else if (!owner && now < pairSetupNotBefore_)
            refusal = "waiting after failed pairings";
        if (!refusal && !owner) {
            for (const auto& c : connectedClients_)
                if (c.get() == &client) pairSetupOwner_ = c;
            pairSetupStarted_ = now;
        }
    }
    if (refusal) {
        // The reason in the remote's summary, with the count of refusals, when it goes.
        if (client.unverified())
            client.noteRefusalReason(refusal);
        else if (client.refusedBeforeVerify.load() == 0)
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Pairing of %{public}s refused: %{public}s",
                                    client.description().c_str(), refusal);
        client.sendMessage(SVProtocolMessage::reply(message, kSVErrorCodePairingNotAllowed));
        noteRefusalBeforeVerify(client);
        return;
    }
    switch (p->handlePairingMessage(client, message)) {
        case SVDExternalDevicePairingHandler::Step::Continue:
            break;
        case SVDExternalDevicePairingHandler::Step::Verified:
            releasePairSetup(client, false);
            break;
        case SVDExternalDevicePairingHandler::Step::Failed:
            releasePairSetup(client, true);
            break;
    }
}

void SVDLocalExternalDeviceRemoteServer::noteRefusalBeforeVerify(
    SVDExternalDeviceServerClientConnection& client) {
    if (!client.cryptoEnabled() || isVerified(client)) return;
    if (client.refusedBeforeVerify.fetch_add(1) + 1 < limits_.refusalsBeforeVerify) return;
    endUnverified(client, "too many refusals");
}

void SVDLocalExternalDeviceRemoteServer::externalDeviceClientPairingDidComplete(
    const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client, bool established) {
    if (client) releasePairSetup(*client, !established);
}

void SVDLocalExternalDeviceRemoteServer::releasePairSetup(SVDExternalDeviceServerClientConnection& client,
                                                          bool failed) {
    if (failed && client.unverified())
        client.noteRefusalReason("pairing failed");
    else if (failed)
        platform::log::logError(SVDLogGeneral(), "[ExternalDeviceServer] Pairing of %{public}s failed",
                                client.description().c_str());
    else
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] %{public}s verified as %{public}s, device info: %{public}s",
                                  client.description().c_str(), identifierOfClient(client).c_str(),
                                  client.deviceInfo() ? client.deviceInfo()->name.value_or("(unnamed)").c_str()
                                                      : "(none)");
    std::lock_guard<std::mutex> lock(mutex_);
    if (pairSetupOwner_.lock().get() == &client) pairSetupOwner_.reset();
    if (failed) {
        ++pairSetupFailures_;
        auto doubled = [](std::chrono::milliseconds first, std::chrono::milliseconds most, unsigned times) {
            for (unsigned i = 0; i < times && first < most; ++i) first *= 2;
            return std::min(first, most);
        };
        auto backoff = doubled(limits_.firstFailureBackoff, limits_.maxFailureBackoff, pairSetupFailures_ - 1);
        if (pairSetupFailures_ >= limits_.failuresBeforeLongBackoff)
            backoff = std::max(backoff, doubled(limits_.firstLongBackoff, limits_.maxLongBackoff,
                                                pairSetupFailures_ - limits_.failuresBeforeLongBackoff));
        pairSetupNotBefore_ = std::chrono::steady_clock::now() + backoff;
    } else {
        pairSetupFailures_ = 0;
    }
}

// ---- remote input --------------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::handleRegisterHIDDevice(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::RegisterHIDDevice registration;
    if (!message.decode(registration)) return;
    SVVirtualTouchDeviceDescriptor descriptor;
    descriptor.screenWidth = registration.screen_width();
    descriptor.screenHeight = registration.screen_height();
    descriptor.isIntegratedDisplay = registration.integrated_display();
    platform::log::logDefault(
        SVDLogGeneral(), "[ExternalDeviceServer] Registering HID device with descriptor: %gx%g",
        static_cast<double>(descriptor.screenWidth), static_cast<double>(descriptor.screenHeight));
    uint64_t identifier = client.addVirtualTouchDevice(std::make_shared<SVDVirtualTouchDevice>(descriptor));
    sonivo::protocol::RegisterHIDDeviceResult result;
    if (identifier == 0) {
        // The connection's bound on touch devices.
        result.set_error_code(kSVErrorCodeLimitReached);
    } else {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Registered new virtual touch device with ID %llu",
                                  static_cast<unsigned long long>(identifier));
        result.set_device_identifier(static_cast<int64_t>(identifier));
    }
    sendTo(client,
           SVProtocolMessage(kSVProtocolMessageTypeRegisterHIDDeviceResult, result, message.identifier));
}

void SVDLocalExternalDeviceRemoteServer::handleReceivedButtonEvent(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::ButtonEvent button;
    if (!message.decode(button)) return;
    platform::hid::KeyboardEvent event{button.usage_page(), button.usage(), button.down(), 0,
                                       platform::hid::absoluteTime()};
    if (button.usage() == 4) {
        // The voice key speaks for the remote's microphone.
        auto devices = client.registeredVirtualVoiceInputDevices();
        event.senderID = devices.empty() ? 0 : devices.front();
    } else if (button.usage_page() == 12 && (button.usage() == 233 || button.usage() == 234)) {
        // A held volume key is released for the remote if it goes away.
        client.addVolumeEvent(SVHIDButtonEvent{button.usage_page(), button.usage(), button.down()});
    }
    if (auto hid = hidEventManager_) hid->dispatchHIDEvent(event);
}

void SVDLocalExternalDeviceRemoteServer::handleTouchEvent(SVDExternalDeviceServerClientConnection& client,
                                                          const SVProtocolMessage& message) {
    sonivo::protocol::TouchEvent touch;
    if (!message.decode(touch)) return;
    SVHIDTouchEvent event;
    if (!SVHIDTouchEventFromData(reinterpret_cast<const uint8_t*>(touch.event().data()), touch.event().size(),
                                 &event))
        return;
    uint64_t identifier = static_cast<uint64_t>(touch.device_identifier());
    if (auto device = client.virtualTouchDeviceWithID(identifier)) device->handleTouchEvent(event);
    if (auto controller = client.gameControllerWithID(identifier))
        controller->handleInputState(touch.event());
}

void SVDLocalExternalDeviceRemoteServer::handleGameControllerMessage(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    if (message.type == kSVProtocolMessageTypeGameControllerEvent) {
        sonivo::protocol::GameControllerEvent event;
        if (!message.decode(event)) return;
        if (auto controller =
                client.gameControllerWithID(static_cast<uint64_t>(event.controller_identifier())))
            controller->handleInputState(event.state());
    } else if (message.type == kSVProtocolMessageTypeRegisterGameController) {
        sonivo::protocol::RegisterGameController registration;
        if (!message.decode(registration)) return;
        auto properties = platform::Value::dictionary(
            {{"name", platform::Value(registration.properties().name())},
             {"profile", platform::Value(static_cast<int64_t>(registration.properties().profile()))}});
        uint64_t identifier =
            client.addGameController(std::make_shared<SVEmulatedGameController>(properties));
        sonivo::protocol::RegisterGameControllerResponse response;
        response.set_controller_identifier(static_cast<int64_t>(identifier));
        sendTo(client, SVProtocolMessage(kSVProtocolMessageTypeRegisterGameControllerResponse, response,
                                         message.identifier));
    } else {
        sonivo::protocol::UnregisterGameController unregistration;
        if (message.decode(unregistration))
            client.removeGameController(static_cast<uint64_t>(unregistration.controller_identifier()));
    }
}

void SVDLocalExternalDeviceRemoteServer::handleRegisterVoiceInputDevice(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::RegisterVoiceInputDevice registration;
    if (!message.decode(registration)) return;
    std::weak_ptr<SVDExternalDeviceServerClientConnection> weak = registered(client);
    const std::string identifier = message.identifier;
    auto reply = [weak, identifier](uint32_t deviceID, int64_t error) {
        auto c = weak.lock();
        if (!c) return;
        sonivo::protocol::RegisterVoiceInputDeviceResponse response;
        response.set_device_identifier(deviceID);
        response.set_error_code(error);
        sendTo(*c, SVProtocolMessage(kSVProtocolMessageTypeRegisterVoiceInputDeviceResponse, response,
                                     identifier));
    };
    // Pending registrations count against the remote's bound, so a flood is refused here, at
    // once, and never queues work; one line says so for the connection.
    if (!client.reserveVirtualVoiceInputDevice()) {
        if (client.firstVoiceInputRefusal())
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Refusing voice input devices of %{public}s over "
                                    "its %zu; later refusals are not logged",
                                    client.description().c_str(),
                                    SVDExternalDeviceServerClientConnection::kMaxVirtualVoiceInputDevices);
        reply(0, kSVErrorCodeLimitReached);
        return;
    }
    auto descriptor = SVVirtualVoiceInputDeviceDescriptor::fromExternalRepresentation(
        std::vector<uint8_t>(registration.descriptor().begin(), registration.descriptor().end()));
    if (!descriptor) {
        client.releaseVirtualVoiceInputReservation();
        if (client.firstVoiceInputRefusal())
            platform::log::logError(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Error registering new virtual voice input device. "
                "%{public}s",
                "The descriptor could not be read");
        reply(0, kSVErrorCodeInvalidArgument);
        return;
    }
    platform::log::logDefault(
        SVDLogGeneral(),
        "[ExternalDeviceServer] Registering new virtual voice input device with descriptor: %{public}s",
        descriptor->description().c_str());
    auto root = SVDSonivoServer::server();
    auto server = root ? root->virtualAudioInputServer() : nullptr;
    if (!server) {
        client.releaseVirtualVoiceInputReservation();
        reply(0, kSVErrorCodeSendFailed);
        return;
    }
    // The daemon's own server, in this process, with the remote as the owner and its own budget;
    // on the main queue, where the server relays to the recording endpoints.
    platform::queue::Queue::main()->async([weak, server, owner = client.voiceInputOwner(),
                                           message = SVVirtualVoiceInputDeviceConnectedMessage(*descriptor),
                                           reply] {
        uint64_t code = 0;
        uint32_t deviceID = server->connectRemoteDevice(message, owner, code);
        int64_t error = static_cast<int64_t>(code);
        auto c = weak.lock();
        if (error == 0 && !(c && c->addRegisteredVirtualVoiceInputDevice(deviceID))) {
            // The remote went meanwhile: the device must not outlive its purpose.
            server->disconnectRemoteDevice(SVVirtualVoiceInputDeviceDisconnectedMessage(deviceID), owner);
            deviceID = 0;
            error = kSVErrorCodeLimitReached;
        } else if (error != 0 && c) {
            c->releaseVirtualVoiceInputReservation();
        }
        if (error) {
            platform::log::logError(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Error registering new virtual voice input device. "
                "%{public}s",
                ("error " + std::to_string(error)).c_str());
        } else {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[ExternalDeviceServer] Successfully registered new virtual voice "
                                      "input device with ID %u",
                                      deviceID);
        }
        reply(deviceID, error);
    });
}

void SVDLocalExternalDeviceRemoteServer::handleReceivedVoiceInput(
    SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message) {
    sonivo::protocol::VoiceInputAudio audio;
    if (!message.decode(audio)) return;
    auto devices = client.registeredVirtualVoiceInputDevices();
    // Without a microphone of its own the remote's audio has nowhere to go.
    if (devices.empty()) return;
    auto root = SVDSonivoServer::server();
    auto server = root ? root->virtualAudioInputServer() : nullptr;
    if (!server) return;
    // Judged here, before a copy is queued: an oversized packet is never taken.
    const size_t size = audio.audio().size();
    if (size > SVDVirtualAudioInputServer::kMaxVoiceDataSize) {
        if (client.firstVoiceDataDrop())
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Dropping voice audio of %{public}s: %zu bytes is "
                                    "over %zu; later drops are not logged",
                                    client.description().c_str(), size,
                                    SVDVirtualAudioInputServer::kMaxVoiceDataSize);
        return;
    }
    auto token = reserveWork(client, "voice audio", size);
    if (!token) return;
    // In order, after the device's registration, and off the streams thread.
    platform::queue::Queue::main()->async(
        [server, owner = client.voiceInputOwner(), token,
         message = SVVirtualVoiceInputAudioDataMessage(
             devices.front(), std::vector<uint8_t>(audio.audio().begin(), audio.audio().end()), audio.time(),
             audio.gain())] { server->receiveRemoteVoiceData(message, owner); });
}

void SVDLocalExternalDeviceRemoteServer::externalDeviceClientGameControllerPropertiesChanged(
    SVDExternalDeviceServerClientConnection& client, uint64_t controllerID,
    const platform::Value& properties) {
    sonivo::protocol::GameControllerPropertiesChanged changed;
    changed.set_controller_identifier(static_cast<int64_t>(controllerID));
    if (const std::string* name = properties.getString("name")) changed.mutable_properties()->set_name(*name);
    if (auto profile = properties.getInt("profile"))
        changed.mutable_properties()->set_profile(static_cast<uint32_t>(*profile));
    sendTo(client, SVProtocolMessage(kSVProtocolMessageTypeGameControllerPropertiesChanged, changed));
}

void SVDLocalExternalDeviceRemoteServer::gameControllerConnectionDidInterrupt() {
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Game controller service interrupted");
    setGameControllerInputMode(0);
}

void SVDLocalExternalDeviceRemoteServer::setGameControllerInputMode(uint32_t mode) {
    // One exchange, so two setters never both see the old value and both broadcast.
    uint32_t old = gameControllerInputMode_.exchange(mode);
    if (old == mode) return;
    platform::log::logDefault(SVDLogGeneral(),
                              "[ExternalDeviceServer] Setting game controller input mode to %u", mode);
    sonivo::protocol::RegisterForGameControllerEvents events;
    events.set_input_mode(mode);
    broadcast(SVProtocolMessage(kSVProtocolMessageTypeRegisterForGameControllerEvents, events));
}
