#include "media/core/SVDNowPlayingPlayerClient.h"

#include <cfloat>
#include <cstdio>

#include "media/core/SVDLog.h"
#include "media/core/SVDUtilities.h"

std::shared_ptr<SVDNowPlayingPlayerClient> SVDNowPlayingPlayerClient::initWithPlayerPath(
    const SVPlayerPath& path) {
    return std::shared_ptr<SVDNowPlayingPlayerClient>(new SVDNowPlayingPlayerClient(path));
}

SVDNowPlayingPlayerClient::SVDNowPlayingPlayerClient(const SVPlayerPath& path)
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDNowPlayingPlayerClient")),
      player_(path.player.value_or(SVPlayerRecord::defaultPlayer())),
      playerPath_(path) {
    playerPath_.player = player_;
}

SVPlayerPath SVDNowPlayingPlayerClient::playerPath() {
    return SVDSyncOnQueue(serialQueue_, [&] { return playerPath_; });
}

void SVDNowPlayingPlayerClient::updatePlayerPath(const SVPlayerPath& path) {
    SVDSyncOnQueue(serialQueue_, [&] {
        playerPath_ = path;
        playerPath_.player = player_;
    });
}

void SVDNowPlayingPlayerClient::setPlaybackQueueRequester(SVDPlaybackQueueRequester requester) {
    SVDSyncOnQueue(serialQueue_, [&] { requester_ = std::move(requester); });
}

SVPlaybackState SVDNowPlayingPlayerClient::_onQueue_effectivePlaybackState() const {
    if (playbackState_ != kSVPlaybackStateUnknown) return playbackState_;
    if (inferredPlaybackState_ != kSVPlaybackStateUnknown) return inferredPlaybackState_;
    const SVContentItem* first = playbackQueue_ ? playbackQueue_->contentItemForOffset(0) : nullptr;
    return SVContentItemPlaybackRate(first) > FLT_EPSILON ? kSVPlaybackStatePlaying : kSVPlaybackStateUnknown;
}

void SVDNowPlayingPlayerClient::_onQueue_pushState() {
    if (pushDepth_++ > 0) return;
    pushStatePlaybackState_ = _onQueue_effectivePlaybackState();
    pushStateIsPlaying_ = SVPlaybackStateIsAdvancing(pushStatePlaybackState_);
}

void SVDNowPlayingPlayerClient::_onQueue_popState() {
    if (pushDepth_ == 0 || --pushDepth_ > 0) return;
    const SVPlaybackState state = _onQueue_effectivePlaybackState();
    const bool playing = SVPlaybackStateIsAdvancing(state);
    const auto delegate = delegate_.lock();
    if (state != pushStatePlaybackState_) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s playbackState changed from "
            "%{public}s to %{public}s",
            playerPath_.description().c_str(),
            SVPlaybackStateCopyDescription(pushStatePlaybackState_).c_str(),
            SVPlaybackStateCopyDescription(state).c_str());
        if (delegate) delegate->playbackStateDidChange(*this, state, playerPath_);
    }
    if (playing != pushStateIsPlaying_) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s isPlayingState changed to "
            "%{public}s",
            playerPath_.description().c_str(), playing ? "true" : "false");
        if (delegate) delegate->isPlayingDidChange(*this, playing, playerPath_);
    }
}

std::vector<uint8_t> SVDNowPlayingPlayerClient::supportedRemoteControlCommandsData() {
    return SVDSyncOnQueue(serialQueue_, [&] { return supportedRemoteControlCommandsData_; });
}

void SVDNowPlayingPlayerClient::setSupportedRemoteControlCommandsData(const std::vector<uint8_t>& data) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (data == supportedRemoteControlCommandsData_) return;
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path \"%{public}s\" is setting SupportedCommands",
            playerPath_.description().c_str());
        supportedRemoteControlCommands_.reset();
        supportedRemoteControlCommandsData_ = data;
        if (auto delegate = delegate_.lock())
            delegate->supportedCommandsDidChange(*this, supportedRemoteControlCommandsData_, playerPath_);
    });
}

const std::vector<SVCommandInfo>& SVDNowPlayingPlayerClient::_onQueue_supportedCommands() {
    if (!supportedRemoteControlCommands_) {
        // Undecodable data reads as no commands.
        supportedRemoteControlCommands_ =
            SVCommandInfoArrayFromExternalRepresentation(supportedRemoteControlCommandsData_)
                .value_or(std::vector<SVCommandInfo>{});
        if (!supportedRemoteControlCommandsData_.empty())
            platform::log::logDefault(
                SVDLogGeneral(),
                "[SVDNowPlayingPlayerClient] Client at path \"%{public}s\" is deserializing "
                "SupportedCommands: %{public}zu commands",
                playerPath_.description().c_str(), supportedRemoteControlCommands_->size());
    }
    return *supportedRemoteControlCommands_;
}

std::vector<SVCommandInfo> SVDNowPlayingPlayerClient::supportedRemoteControlCommands() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_supportedCommands(); });
}

std::optional<SVPlaybackQueue> SVDNowPlayingPlayerClient::playbackQueue() {
    return SVDSyncOnQueue(serialQueue_, [&] { return playbackQueue_; });
}

void SVDNowPlayingPlayerClient::setPlaybackQueue(const std::shared_ptr<const SVPlaybackQueue>& queue) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (queue == setQueue_) return;
        _onQueue_pushState();
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s is setting playbackQueue "
            "%{public}s",
            playerPath_.description().c_str(), queue ? queue->description().c_str() : "(null)");
        setQueue_ = queue;
        if (queue)
            playbackQueue_ = *queue;
        else
            playbackQueue_.reset();
        if (auto delegate = delegate_.lock())
            delegate->playbackQueueDidChange(*this, playbackQueue_.value_or(SVPlaybackQueue{}), playerPath_);
        _onQueue_popState();
    });
}

std::shared_ptr<const SVPlaybackQueueCapabilities> SVDNowPlayingPlayerClient::playbackQueueCapabilities() {
    return SVDSyncOnQueue(serialQueue_, [&] { return playbackQueueCapabilities_; });
}

void SVDNowPlayingPlayerClient::setPlaybackQueueCapabilities(
    const std::shared_ptr<const SVPlaybackQueueCapabilities>& capabilities) {
    SVDSyncOnQueue(serialQueue_, [&] {
        const bool equal =
            capabilities == playbackQueueCapabilities_ ||
            (capabilities && playbackQueueCapabilities_ && *capabilities == *playbackQueueCapabilities_);
        if (equal) return;
        platform::log::logDefault(SVDLogGeneral(),
                                  "[SVDNowPlayingPlayerClient] Client at path %{public}s is setting "
                                  "playbackQueueCapabilities with: %{public}s",
                                  playerPath_.description().c_str(),
                                  capabilities ? std::to_string(capabilities->flags).c_str() : "(null)");
        playbackQueueCapabilities_ = capabilities;
        if (auto delegate = delegate_.lock())
            delegate->playbackQueueCapabilitiesDidChange(*this, capabilities, playerPath_);
    });
}

SVPlaybackState SVDNowPlayingPlayerClient::playbackState() {
    return SVDSyncOnQueue(serialQueue_, [&] { return _onQueue_effectivePlaybackState(); });
}

void SVDNowPlayingPlayerClient::setPlaybackState(SVPlaybackState state) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (state == playbackState_) return;
        _onQueue_pushState();
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s setting playback state from "
            "%{public}s to %{public}s",
            playerPath_.description().c_str(), SVPlaybackStateCopyDescription(playbackState_).c_str(),
            SVPlaybackStateCopyDescription(state).c_str());
        playbackState_ = state;
        _onQueue_popState();
    });
}

SVPlaybackState SVDNowPlayingPlayerClient::inferredPlaybackState() {
    return SVDSyncOnQueue(serialQueue_, [&] { return inferredPlaybackState_; });
}

void SVDNowPlayingPlayerClient::setInferredPlaybackState(SVPlaybackState state) {
    SVDSyncOnQueue(serialQueue_, [&] {
        if (state == inferredPlaybackState_) return;
        _onQueue_pushState();
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s is setting inferred playback "
            "state from %{public}s to %{public}s",
            playerPath_.description().c_str(), SVPlaybackStateCopyDescription(inferredPlaybackState_).c_str(),
            SVPlaybackStateCopyDescription(state).c_str());
        inferredPlaybackState_ = state;
        _onQueue_popState();
    });
}

bool SVDNowPlayingPlayerClient::isPlaying() {
    return SVDSyncOnQueue(serialQueue_,
                          [&] { return SVPlaybackStateIsAdvancing(_onQueue_effectivePlaybackState()); });
}

bool SVDNowPlayingPlayerClient::hasNowPlayingData() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        return playbackQueue_.has_value() || playbackQueueCapabilities_ != nullptr ||
               !_onQueue_supportedCommands().empty();
    });
}

SVNowPlayingState SVDNowPlayingPlayerClient::nowPlayingState() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        SVNowPlayingState state;
        state.playerPath = playerPath_;
        state.supportedCommands = _onQueue_supportedCommands();
        state.playbackState = _onQueue_effectivePlaybackState();
        state.playbackQueue = playbackQueue_;
        state.capabilities = playbackQueueCapabilities_;
        if (playerPath_.client) state.displayName = playerPath_.client->displayName;
        return state;
    });
}

void SVDNowPlayingPlayerClient::updatePlaybackQueue(const SVPlaybackQueue& queue, bool notifyObservers) {
    SVDSyncOnQueue(serialQueue_, [&] { _onQueue_updatePlaybackQueue(queue, notifyObservers); });
}

void SVDNowPlayingPlayerClient::updatePlaybackQueueWithItem(const SVContentItem& item, bool notifyObservers) {
    SVDSyncOnQueue(serialQueue_, [&] {
        _onQueue_updatePlaybackQueue(SVPlaybackQueue::withContentItem(item), notifyObservers);
    });
}

void SVDNowPlayingPlayerClient::_onQueue_updatePlaybackQueue(const SVPlaybackQueue& queue,
                                                             bool notifyObservers) {
    if (notifyObservers)
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s is updating playbackQueue "
            "%{public}s",
            playerPath_.description().c_str(), queue.description().c_str());
    const std::optional<SVPlaybackQueue> previous = playbackQueue_;
    SVPlaybackQueue incoming = queue;
    // Sharper artwork already held is not replaced by a smaller picture of the same item.
    if (playbackQueue_) {
        for (const auto& held : playbackQueue_->contentItems) {
            if (!held.artworkData) continue;
            for (auto& item : incoming.contentItems)
                if (item.identifier == held.identifier &&
                    held.artworkWidth * held.artworkWidth > item.artworkWidth * item.artworkWidth)
                    item.artworkData.reset();
        }
    }
    if (!playbackQueue_) playbackQueue_ = SVPlaybackQueue{};
    playbackQueue_->merge(incoming);
    const auto delegate = delegate_.lock();
    if (notifyObservers && delegate)
        delegate->playbackQueueContentItemsDidChange(*this, queue.contentItems, playerPath_);
    std::vector<SVContentItem> gained;
    for (const auto& item : playbackQueue_->contentItems) {
        if (!item.artworkData) continue;
        const SVContentItem* before =
            previous ? previous->contentItemWithIdentifier(item.identifier) : nullptr;
        if (!before || !before->artworkData) gained.push_back(item);
    }
    if (delegate) delegate->playbackQueueArtworkContentItemsDidChange(*this, gained, playerPath_);
}

void SVDNowPlayingPlayerClient::requestArtworkForContentItems(const std::vector<SVContentItem>& items) {
    if (items.empty()) return;
    SVDSyncOnQueue(serialQueue_, [&] {
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s is being asked to make "
            "artworkRequest for %{public}zu items",
            playerPath_.description().c_str(), items.size());
        std::vector<SVContentItem> wanted;
        for (const auto& item : items) {
            bool inFlight = false;
            for (const auto& [id, records] : inFlightArtworkRequests_)
                for (const auto& record : records)
                    if ((item.artworkIdentifier && record.artworkIdentifier == item.artworkIdentifier) ||
                        record.contentItemIdentifer == item.identifier)
                        inFlight = true;
            if (inFlight)
                platform::log::logDefault(
                    SVDLogGeneral(),
                    "[SVDNowPlayingPlayerClient] Client at path %{public}s already has an in "
                    "flight artworkRequest for %{public}s",
                    playerPath_.description().c_str(), item.identifier.c_str());
            else
                wanted.push_back(item);
        }
        _onQueue_sendArtworkRequests(wanted);
    });
}

void SVDNowPlayingPlayerClient::artworkDidChangeForContentItems(const std::vector<SVContentItem>& items) {
    if (items.empty()) return;
    SVDSyncOnQueue(serialQueue_, [&] { _onQueue_sendArtworkRequests(items); });
}

void SVDNowPlayingPlayerClient::_onQueue_sendArtworkRequests(const std::vector<SVContentItem>& items) {
    SVPlaybackQueueRequest request;
    std::vector<SVDNowPlayingPlayerClientArtworkRequest> records;
    for (const auto& item : items) {
        if (!playbackQueue_ || !playbackQueue_->contentItemWithIdentifier(item.identifier)) continue;
        request.contentItemIdentifiers.push_back(item.identifier);
        records.emplace_back(item);
        platform::log::logDefault(
            SVDLogGeneral(),
            "[SVDNowPlayingPlayerClient] Client at path %{public}s is making artworkRequest for "
            "%{public}s",
            playerPath_.description().c_str(), item.identifier.c_str());
    }
    if (request.contentItemIdentifiers.empty()) return;
    request.includeArtwork = true;
    request.artworkWidth = 600;
    request.artworkHeight = 600;
    request.cachingPolicy = 4;
    if (!request.includesArtwork()) return;
    char number[32];
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(++nextRequestNumber_));
    const std::string requestID =
        "artwork-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" + number;
    request.requestIdentifier = requestID;
    std::weak_ptr<SVDNowPlayingPlayerClient> weak = weak_from_this();
    auto completion = [weak, requestID](std::optional<SVPlaybackQueue> queue) {
        if (auto self = weak.lock()) self->_onQueue_artworkRequestDidComplete(requestID, queue);
    };
    if (requester_) {
        requester_(request, playerPath_, serialQueue_, completion);
    } else {
        auto delegate = delegate_.lock();
        if (!delegate || !delegate->sendPlaybackQueueRequest(*this, request, playerPath_, serialQueue_, completion))
            return;
    }
    inFlightArtworkRequests_[requestID] = std::move(records);
    // An app that never answers must not keep its items blocked for good.
    serialQueue_->after(kArtworkRequestTimeout, [weak, requestID] {
        if (auto self = weak.lock()) self->inFlightArtworkRequests_.erase(requestID);
    });
}

void SVDNowPlayingPlayerClient::_onQueue_artworkRequestDidComplete(
    const std::string& requestID, const std::optional<SVPlaybackQueue>& queue) {
    // A late answer (after the time-out) or a second one is dropped.
    if (inFlightArtworkRequests_.erase(requestID) == 0) return;
    if (!queue) return;
    _onQueue_updatePlaybackQueue(*queue, false);
}

std::map<std::string, std::vector<SVDNowPlayingPlayerClientArtworkRequest>>
SVDNowPlayingPlayerClient::inFlightArtworkRequests() {
    return SVDSyncOnQueue(serialQueue_, [&] { return inFlightArtworkRequests_; });
}

std::string SVDNowPlayingPlayerClient::description() {
    return SVDSyncOnQueue(serialQueue_, [&] {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
        std::string commands;
        if (supportedRemoteControlCommands_)
            commands = std::to_string(supportedRemoteControlCommands_->size()) + " commands";
        else
            commands = "<" + std::to_string(supportedRemoteControlCommandsData_.size()) + " bytes>";
        return std::string("SVDNowPlayingPlayerClient ") + address +
               " {\n  playerPath = " + playerPath_.description() +
               "\n  playbackState = " + SVPlaybackStateCopyDescription(playbackState_) +
               "\n  inferredPlaybackState = " + SVPlaybackStateCopyDescription(inferredPlaybackState_) +
               "\n  supportedCommands = " + commands + "\n  capabilities = " +
               (playbackQueueCapabilities_ ? std::to_string(playbackQueueCapabilities_->flags) : "(null)") +
               "\n  playbackQueue = " + (playbackQueue_ ? playbackQueue_->description() : "(null)") +
               "\n  playbackQueueClient = " + std::to_string(inFlightArtworkRequests_.size()) +
               " in flight\n}";
    });
}
