// What the external-device server pushes to remotes: the broadcast primitives, the
// subscription message and its initial sync, the message chosen for each now-playing change,
// the supported-command filter and the relay of content transactions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDNowPlayingClient.h"
#include "media/core/SVDNowPlayingOriginClient.h"
#include "media/core/SVDNowPlayingPlayerClient.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDSonivoServer.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"

namespace {

constexpr const char* kRemoteCoreBundleIdentifier = "com.zelko.quorrelcore.tavel";
// The relay's pause after its sends, from the settings file the user writes.
constexpr double kMaxTransactionWaitSeconds = 5;

std::string bytes(const std::vector<uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

// A state naming only the player; the caller adds the one kind of change.
sonivo::protocol::SetState pathState(const SVPlayerPath& path) {
    sonivo::protocol::SetState state;
    state.set_player_path(bytes(path.externalRepresentation()));
    return state;
}

sonivo::protocol::SetState fullState(const SVNowPlayingState& given) {
    // Artwork is never pushed: it would dwarf everything else on the link.
    const SVNowPlayingState state = SVNowPlayingStateCopyWithoutArtwork(given);
    auto out = pathState(state.playerPath);
    out.set_supported_commands(bytes(SVCommandInfoArrayExternalRepresentation(state.supportedCommands)));
    out.set_playback_state(state.playbackState);
    if (state.playbackQueue) out.set_playback_queue(bytes(state.playbackQueue->externalRepresentation()));
    if (state.capabilities) out.set_queue_capabilities(state.capabilities->flags);
    out.set_display_name(state.displayName);
    return out;
}

SVProtocolMessage setState(const sonivo::protocol::SetState& state) {
    return SVProtocolMessage(kSVProtocolMessageTypeSetState, state);
}

SVProtocolMessage legacySetState(const SVNowPlayingState& state) {
    return setState(fullState(SVNowPlayingStateCreateLegacy(state)));
}

SVProtocolMessage setNowPlayingClient(const std::optional<SVNowPlayingClientRecord>& client) {
    sonivo::protocol::SetNowPlayingClient message;
    if (client) message.set_client(bytes(client->externalRepresentation()));
    return SVProtocolMessage(kSVProtocolMessageTypeSetNowPlayingClient, message);
}

SVProtocolMessage setNowPlayingPlayer(const SVPlayerPath& path) {
    sonivo::protocol::SetNowPlayingPlayer message;
    message.set_player_path(bytes(path.externalRepresentation()));
    return SVProtocolMessage(kSVProtocolMessageTypeSetNowPlayingPlayer, message);
}

SVProtocolMessage volumeControlAvailability(int32_t capabilities) {
    sonivo::protocol::VolumeControlAvailability message;
    message.set_capabilities(capabilities);
    return SVProtocolMessage(kSVProtocolMessageTypeVolumeControlAvailability, message);
}

SVProtocolMessage notificationMessage(const std::string& name, const platform::Value& userInfo) {
    sonivo::protocol::Notification message;
    message.set_name(name);
    if (userInfo.isDictionary()) message.set_user_info(bytes(SVUserInfoEncode(userInfo)));
    return SVProtocolMessage(kSVProtocolMessageTypeNotification, message);
}

bool supportsSharedQueue(const SVDExternalDeviceServerClientConnection& client) {
    auto info = client.deviceInfo();
    return info && info->supportsSharedQueue;
}

std::shared_ptr<SVDNowPlayingOriginClient> localOriginClient() {
    auto root = SVDSonivoServer::server();
    return root && root->nowPlayingServer() ? root->nowPlayingServer()->localOriginClient() : nullptr;
}

std::string keysOf(const std::vector<SVTransactionPacket>& packets) {
    std::string keys = "[";
    for (const auto& p : packets) keys += (keys.size() > 1 ? ", " : "") + p.identifier;
    return keys + "]";
}

}  // namespace

// ---- broadcasts -----------------------------------------------------------------------------

bool SVDLocalExternalDeviceRemoteServer::shouldSendStateUpdateMessageFromSource(
    uint32_t source, const SVDExternalDeviceServerClientConnection& client) {
    switch (source) {
        case kSourceNowPlaying:
            return client.registeredToNowPlayingUpdates.load();
        case kSourceVolume:
            return client.registeredVolumeControlAvailabilityUpdates.load();
        default:
            return true;
    }
}

void SVDLocalExternalDeviceRemoteServer::sendStateUpdateMessageFromSource(uint32_t source,
                                                                          const CreateBlock& create) {
    std::lock_guard<std::mutex> push(pushMutex_);
    std::optional<SVProtocolMessage> message;
    for (const auto& c : clients()) {
        if (!mayHear(*c) || !shouldSendStateUpdateMessageFromSource(source, *c)) continue;
        if (!message) message = create();
        if (message) sendToClient(*c, *message);
    }
}

void SVDLocalExternalDeviceRemoteServer::sendStateUpdateMessageFromSource(uint32_t source,
                                                                          const ClientPredicate& predicate,
                                                                          const ClientCreateBlock& trueCreate,
                                                                          const ClientCreateBlock& falseCreate) {
    std::lock_guard<std::mutex> push(pushMutex_);
    std::optional<SVProtocolMessage> messages[2];
    for (const auto& c : clients()) {
        if (!mayHear(*c) || !shouldSendStateUpdateMessageFromSource(source, *c)) continue;
        const bool group = predicate(*c);
        auto& message = messages[group ? 1 : 0];
        if (!message) message = group ? trueCreate(*c) : falseCreate(*c);
        if (message) sendToClient(*c, *message);
    }
}

void SVDLocalExternalDeviceRemoteServer::nowPlayingStateDidChange(const ClientCreateBlock& create,
                                                                  const ClientCreateBlock& createLegacy) {
    sendStateUpdateMessageFromSource(kSourceNowPlaying, supportsSharedQueue, create, createLegacy);
}

std::vector<SVCommandInfo> SVDLocalExternalDeviceRemoteServer::filteredSupportedCommandsForCommands(
    const std::vector<SVCommandInfo>& commands, const SVDExternalDeviceServerClientConnection& client) {
    auto info = client.deviceInfo();
    if (info && info->bundleIdentifier == kRemoteApplicationBundleIdentifier) return commands;
    static const std::set<uint32_t> reserved = {20, 21, 22, 23, 127, 128};
    std::vector<SVCommandInfo> kept;
    for (const auto& command : commands)
        if (!reserved.count(command.command)) kept.push_back(command);
    return kept;
}

// ---- subscriptions --------------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::handleClientUpdatesConfig(SVDExternalDeviceServerClientConnection& client,
                                                                   const SVProtocolMessage& message) {
    sonivo::protocol::ClientUpdatesConfig config;
    if (!message.decode(config)) {
        sendToClient(client, SVProtocolMessage::reply(message, kSVErrorCodeInvalidArgument));
        return;
    }
    // One exchange each, so two configs at once never both subscribe.
    const bool wasNowPlaying = client.registeredToNowPlayingUpdates.exchange(config.now_playing_updates());
    const bool wasVolume =
        client.registeredVolumeControlAvailabilityUpdates.exchange(config.volume_updates());
    if (wasNowPlaying != config.now_playing_updates()) {
        if (config.now_playing_updates())
            stateObserver_->beginReceivingUpdatesForSource(kSourceNowPlaying);
        else
            stateObserver_->stopReceivingUpdatesForSource(kSourceNowPlaying);
    }
    if (wasVolume != config.volume_updates()) {
        if (config.volume_updates())
            stateObserver_->beginReceivingUpdatesForSource(kSourceVolume);
        else
            stateObserver_->stopReceivingUpdatesForSource(kSourceVolume);
    }
    client.registeredKeyboardUpdates = config.keyboard_updates();

    const std::string who = client.description();
    if (!wasVolume && config.volume_updates()) {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Begin volume Sync for client %{public}s",
                                  who.c_str());
        auto origin = localOriginClient();
        if (int32_t capabilities = origin ? origin->volumeControlCapabilities() : 0)
            sendToClient(client, volumeControlAvailability(capabilities));
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] End volume Sync for client %{public}s",
                                  who.c_str());
    }
    if (!wasNowPlaying && config.now_playing_updates()) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Begin nowPlayingState Sync for client %{public}s",
                                  who.c_str());
        syncNowPlayingState(client);
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] End nowPlayingState Sync for client %{public}s",
                                  who.c_str());
    }
    sendToClient(client, SVProtocolMessage::reply(message, 0));
}

void SVDLocalExternalDeviceRemoteServer::syncNowPlayingState(SVDExternalDeviceServerClientConnection& client) {
    auto origin = localOriginClient();
    if (!origin) return;
    // The picture is read from the now-playing tree first, and sent whole under the push lock,
    // so no change goes out in the middle of it and the tree's queues are never waited on
    // under that lock.
    std::vector<SVProtocolMessage> messages;
    const bool isNew = supportsSharedQueue(client);
    if (isNew) {
        for (const auto& app : origin->nowPlayingClients()) {
            for (const auto& player : app->playerClients()) {
                SVNowPlayingState state = player->nowPlayingState();
                state.displayName = app->displayName();
                state.supportedCommands = filteredSupportedCommandsForCommands(state.supportedCommands, client);
                messages.push_back(setState(fullState(state)));
            }
            if (auto active = app->activePlayerClient()) messages.push_back(setNowPlayingPlayer(active->playerPath()));
        }
    }
    if (auto app = origin->activeNowPlayingClient()) {
        if (isNew) {
            messages.push_back(setNowPlayingClient(app->client()));
        } else if (auto active = app->activePlayerClient()) {
            SVNowPlayingState state = active->nowPlayingState();
            state.supportedCommands = filteredSupportedCommandsForCommands(state.supportedCommands, client);
            messages.push_back(legacySetState(state));
        }
    }
    std::lock_guard<std::mutex> push(pushMutex_);
    for (auto& message : messages) sendToClient(client, std::move(message));
}

// ---- changes --------------------------------------------------------------------------------

namespace {

// The legacy remotes' picture after the app or player changed: the active player's state.
std::optional<SVProtocolMessage> legacyActivePlayerState(const SVDExternalDeviceServerClientConnection& client) {
    auto root = SVDSonivoServer::server();
    auto player = root && root->nowPlayingServer() ? root->nowPlayingServer()->localActivePlayerClient() : nullptr;
    if (!player) return std::nullopt;
    SVNowPlayingState state = player->nowPlayingState();
    state.supportedCommands =
        SVDLocalExternalDeviceRemoteServer::filteredSupportedCommandsForCommands(state.supportedCommands, client);
    return legacySetState(state);
}

}  // namespace

void SVDLocalExternalDeviceRemoteServer::didReceiveNowPlayingClientChange(
    SVDNowPlayingStateObserver&, const std::optional<SVNowPlayingClientRecord>& client) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending nowPlayingClient Did Change %s",
                            client ? client->bundleIdentifier.c_str() : "(null)");
    nowPlayingStateDidChange([&](const auto&) { return std::optional(setNowPlayingClient(client)); },
                             legacyActivePlayerState);
}

void SVDLocalExternalDeviceRemoteServer::didReceiveNowPlayingPlayerChange(SVDNowPlayingStateObserver&,
                                                                          const SVPlayerPath& path) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending nowPlayingPlayer Did Change %s",
                            path.description().c_str());
    nowPlayingStateDidChange([&](const auto&) { return std::optional(setNowPlayingPlayer(path)); },
                             legacyActivePlayerState);
}

void SVDLocalExternalDeviceRemoteServer::didReceivePlaybackQueueChange(SVDNowPlayingStateObserver& observer,
                                                                       const SVNowPlayingState& state,
                                                                       bool isActivePlayer) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending playbackQueue Did Change %s",
                            state.playerPath.description().c_str());
    if (state.playbackQueue) {
        // What each remote holds of the queue, so later content transactions reach it.
        SVPlaybackQueueRequest request;
        request.location = state.playbackQueue->location;
        request.length = static_cast<int64_t>(state.playbackQueue->contentItems.size());
        request.includeMetadata = request.includeLyrics = request.includeLanguageOptions = request.includeInfo =
            true;
        for (const auto& c : clients())
            c->playbackQueueRequests()->subscribeToPlaybackQueue(state.playerPath, *state.playbackQueue, request);
    }
    didReceiveNowPlayingInfoChange(observer, state, isActivePlayer);
    nowPlayingStateDidChange(
        [&](const auto&) {
            auto out = pathState(state.playerPath);
            if (state.playbackQueue) {
                SVNowPlayingState copy = SVNowPlayingStateCopyWithoutArtwork(state);
                out.set_playback_queue(bytes(copy.playbackQueue->externalRepresentation()));
            }
            return std::optional(setState(out));
        },
        [&](const auto&) -> std::optional<SVProtocolMessage> {
            if (!isActivePlayer) return std::nullopt;
            platform::Value userInfo = platform::Value::dictionary(
                {{"kSVPlaybackQueueContextDataUserInfoKey",
                  platform::Value(platform::Value::Data(SVUserInfoEncode(platform::Value::dictionary({}))))}});
            return notificationMessage(kSVNowPlayingPlaybackQueueChangedNotification, userInfo);
        });
}

void SVDLocalExternalDeviceRemoteServer::didReceiveNowPlayingInfoChange(SVDNowPlayingStateObserver&,
                                                                        const SVNowPlayingState& state,
                                                                        bool isActivePlayer) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending nowPlayingInfo Did Change %s",
                            state.playerPath.description().c_str());
    nowPlayingStateDidChange([](const auto&) { return std::optional<SVProtocolMessage>(); },
                             [&](const auto&) -> std::optional<SVProtocolMessage> {
                                 if (!isActivePlayer) return std::nullopt;
                                 return legacySetState(state);
                             });
}

void SVDLocalExternalDeviceRemoteServer::didReceivePlaybackQueueCapabilitiesChange(SVDNowPlayingStateObserver&,
                                                                                   const SVNowPlayingState& state,
                                                                                   bool) {
    platform::log::logDebug(SVDLogGeneral(),
                            "[ExternalDeviceServer] Sending PlaybackQueueCapabilities Did Change %s",
                            state.playerPath.description().c_str());
    nowPlayingStateDidChange(
        [&](const auto&) {
            auto out = pathState(state.playerPath);
            out.set_queue_capabilities(state.capabilities ? state.capabilities->flags : 0);
            return std::optional(setState(out));
        },
        [](const auto&) { return std::optional<SVProtocolMessage>(); });
}

void SVDLocalExternalDeviceRemoteServer::didReceiveSupportedCommandsChange(SVDNowPlayingStateObserver&,
                                                                           const SVNowPlayingState& state,
                                                                           bool isActivePlayer) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending supportedCommands Did Change %s",
                            state.playerPath.description().c_str());
    nowPlayingStateDidChange(
        [&](const SVDExternalDeviceServerClientConnection& first) {
            auto out = pathState(state.playerPath);
            out.set_supported_commands(bytes(SVCommandInfoArrayExternalRepresentation(
                filteredSupportedCommandsForCommands(state.supportedCommands, first))));
            return std::optional(setState(out));
        },
        [&](const SVDExternalDeviceServerClientConnection& first) -> std::optional<SVProtocolMessage> {
            if (!isActivePlayer) return std::nullopt;
            SVNowPlayingState filtered = state;
            filtered.supportedCommands = filteredSupportedCommandsForCommands(state.supportedCommands, first);
            return legacySetState(filtered);
        });
}

void SVDLocalExternalDeviceRemoteServer::didReceivePlayStateChange(SVDNowPlayingStateObserver&,
                                                                   const SVNowPlayingState& state,
                                                                   bool isActivePlayer) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending playbackState Did Change %s",
                            state.playerPath.description().c_str());
    std::lock_guard<std::mutex> push(pushMutex_);
    for (const auto& c : clients()) {
        if (!mayHear(*c) || !shouldSendStateUpdateMessageFromSource(kSourceNowPlaying, *c)) continue;
        auto info = c->deviceInfo();
        const uint32_t version = info ? info->sharedQueueVersion : 0;
        const std::string bundle = info ? info->bundleIdentifier.value_or("") : std::string();
        std::optional<sonivo::protocol::SetState> out;
        if (version == 0 || bundle == kRemoteApplicationBundleIdentifier || bundle == kRemoteCoreBundleIdentifier) {
            // These remotes know no seeking state: it shows as playing.
            const uint32_t shown =
                state.playbackState == kSVPlaybackStateSeeking ? kSVPlaybackStatePlaying : state.playbackState;
            if (version != 0) {
                out = pathState(state.playerPath);
            } else if (isActivePlayer) {
                out = fullState(SVNowPlayingStateCreateLegacy(state));
            }
            if (out) out->set_playback_state(shown);
        } else {
            out = pathState(state.playerPath);
            out->set_playback_state(state.playbackState);
        }
        if (out) sendToClient(*c, setState(*out));
    }
}

void SVDLocalExternalDeviceRemoteServer::didReceiveNowPlayingNotification(
    SVDNowPlayingStateObserver&, const platform::notify::Notification& notification) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending nowPlayingNotification %{public}s",
                            notification.name.c_str());
    auto message = notificationMessage(notification.name, notification.userInfo);
    sendStateUpdateMessageFromSource(kSourceNowPlaying, [&] { return std::optional(message); });
}

void SVDLocalExternalDeviceRemoteServer::didReceiveVolumeControlCapabilitiesChange(SVDNowPlayingStateObserver&,
                                                                                   int32_t capabilities) {
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] Sending volumeControlCapabilities %{public}d",
                            capabilities);
    sendStateUpdateMessageFromSource(kSourceVolume,
                                     [&] { return std::optional(volumeControlAvailability(capabilities)); });
}

void SVDLocalExternalDeviceRemoteServer::handleDeviceInfoChangedNotification(
    const platform::notify::Notification& notification) {
    const auto* data = notification.userInfo.getData(kSVPairedDeviceUserInfoKey);
    if (!data) return;
    auto device = SVPairedDeviceCreateFromExternalRepresentation(*data);
    if (!device) return;
    sonivo::protocol::DeviceInfo info;
    SVPairedDeviceToProtocol(*device, info);
    SVProtocolMessage message(kSVProtocolMessageTypeDeviceInfoUpdate, info);
    sendStateUpdateMessageFromSource(kSourceAll, [&] { return std::optional(message); });
}

// ---- transactions ---------------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::registerCallbacks() {
    auto root = SVDSonivoServer::server();
    if (!root || !root->transactionServer()) return;
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
    for (uint64_t name : {kSVTransactionNameArtwork, kSVTransactionNameLyrics, kSVTransactionNameLanguageOptions,
                          kSVTransactionNameInfo, kSVTransactionNameMetadata, kSVTransactionNameContentItems,
                          kSVTransactionNamePlaybackQueueRequests})
        root->transactionServer()->setTransactionCallback(
            [weak](const std::shared_ptr<SVTransaction>& transaction, const std::vector<SVTransactionPacket>& packets,
                   const SVPlayerPath& path, std::function<void()> completion) {
                if (auto self = weak.lock())
                    self->relayTransaction(transaction, packets, path, std::move(completion));
                else
                    completion();
            },
            name);
}

void SVDLocalExternalDeviceRemoteServer::unregisterCallbacks() {
    auto root = SVDSonivoServer::server();
    if (!root || !root->transactionServer()) return;
    for (uint64_t name = kSVTransactionNameArtwork; name <= kSVTransactionNamePlaybackQueueRequests; ++name)
        root->transactionServer()->setTransactionCallback(nullptr, name);
}

void SVDLocalExternalDeviceRemoteServer::relayTransaction(const std::shared_ptr<SVTransaction>& transaction,
                                                          const std::vector<SVTransactionPacket>& packets,
                                                          const SVPlayerPath& path,
                                                          std::function<void()> completion) {
    const uint64_t name = transaction->name();
    const char* nameText = SVTransactionNameDescription(name);
    platform::log::logDebug(SVDLogGeneral(), "[ExternalDeviceServer] %sTransaction received packets %s", nameText,
                            keysOf(packets).c_str());
    const bool answers = name == kSVTransactionNamePlaybackQueueRequests;
    const auto requestIDs = answers ? SVDContentItemRequestIDs() : SVDContentItemRequestIDsFromPackets(packets);
    for (const auto& c : clients()) {
        if (!mayHear(*c)) continue;
        std::vector<SVTransactionPacket> matching;
        if (answers) {
            for (const auto& packet : packets)
                if (c->playbackQueueRequests()->hasRequestIdentifier(path, packet.identifier))
                    matching.push_back(packet);
        } else {
            auto subscribed = c->playbackQueueRequests()->subscribedContentItemsIdentifiers(path, name, requestIDs);
            for (const auto& packet : packets)
                if (subscribed.count(packet.identifier)) matching.push_back(packet);
        }
        if (matching.empty()) continue;
        platform::log::logDefault(SVDLogGeneral(),
                                  answers ? "[ExternalDeviceServer] %{public}s Transaction sending client %{public}s "
                                            "subscribed packets %{public}s for playerPath: %{public}s"
                                          : "[ExternalDeviceServer] %{public}s Transaction sending client %{public}s "
                                            "subscribed packets %{public}s to playerPath: %{public}s",
                                  nameText, c->description().c_str(), keysOf(matching).c_str(),
                                  path.description().c_str());
        sonivo::protocol::Transaction message;
        message.set_name(name);
        message.set_packets(bytes(SVTransactionPacketsExternalRepresentation(matching)));
        message.set_player_path(bytes(path.externalRepresentation()));
        // The connection queues the frame at once (or drops a remote that stopped reading), so
        // nothing stays pending past this call.
        sendToClient(*c, SVProtocolMessage(kSVProtocolMessageTypeTransaction, message));
    }
    auto root = SVDSonivoServer::server();
    double wait = root && root->transactionServer() ? root->transactionServer()->transactionWaitDuration() : 0;
    if (!std::isfinite(wait) || wait < 0) wait = 0;
    wait = std::min(wait, kMaxTransactionWaitSeconds);
    platform::queue::Queue::main()->after(std::chrono::milliseconds(static_cast<int64_t>(wait * 1000)),
                                          [completion = std::move(completion)] { completion(); });
}
