#include "media/routing/SVDNowPlayingStateObserver.h"

#include "media/client/SVDefines.h"
#include "media/client/SVSharedService.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDNowPlayingPlayerClient.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDSonivoServer.h"

using platform::notify::Notification;
using platform::notify::NotificationCenter;

namespace {

// The local origin's path of a notification; none for another origin or without a path.
std::optional<SVPlayerPath> localPathOf(const Notification& notification) {
    auto path = SVPlayerPathFromUserInfo(notification.userInfo);
    if (!path || !path->origin || !path->origin->isLocal()) return std::nullopt;
    return path;
}

}  // namespace

std::shared_ptr<SVDNowPlayingStateObserver> SVDNowPlayingStateObserver::create() {
    return std::shared_ptr<SVDNowPlayingStateObserver>(new SVDNowPlayingStateObserver());
}

SVDNowPlayingStateObserver::~SVDNowPlayingStateObserver() {
    stopAll();
}

void SVDNowPlayingStateObserver::stopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, token] : observedNowPlayingNotifications_)
        NotificationCenter::defaultCenter().removeObserver(token);
    observedNowPlayingNotifications_.clear();
    if (observedVolumeControlNotificationToken_)
        NotificationCenter::defaultCenter().removeObserver(observedVolumeControlNotificationToken_);
    observedVolumeControlNotificationToken_ = 0;
}

uint32_t SVDNowPlayingStateObserver::registeredForNowPlayingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registeredForNowPlayingCount_;
}

uint32_t SVDNowPlayingStateObserver::registeredForVolumeAvailabilityCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registeredForVolumeAvailabilityCount_;
}

void SVDNowPlayingStateObserver::beginReceivingUpdatesForSource(int64_t source) {
    if (source != kSourceNowPlaying && source != kSourceVolumeAvailability) return;
    std::weak_ptr<SVDNowPlayingStateObserver> weak = weak_from_this();
    auto observe = [weak](Handler handler) {
        return [weak, handler](const Notification& n) {
            if (auto self = weak.lock()) (self.get()->*handler)(n);
        };
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (source == kSourceNowPlaying) {
            if (registeredForNowPlayingCount_++ == 0) {
                platform::log::logDefault(SVDLogGeneral(),
                                          "[TelevisionStateObserver] Registering for Now Playing Updates");
                const std::pair<const char*, Handler> table[] = {
                    {kSVSonivoOriginNowPlayingApplicationDidChangeNotification,
                     &SVDNowPlayingStateObserver::nowPlayingClientDidChange},
                    {kSVSonivoActivePlayerDidChange, &SVDNowPlayingStateObserver::activePlayerDidChange},
                    {kSVSonivoPlayerSupportedCommandsDidChangeNotification,
                     &SVDNowPlayingStateObserver::supportedCommandsDidChange},
                    {kSVSonivoPlayerPlaybackStateDidChangeNotification,
                     &SVDNowPlayingStateObserver::playbackStateDidChange},
                    {kSVNowPlayingPlaybackQueueChangedNotification,
                     &SVDNowPlayingStateObserver::playbackQueueDidChange},
                    {kSVPlaybackQueueCapabilitiesChangedNotification,
                     &SVDNowPlayingStateObserver::playbackQueueCapabilitiesDidChange},
                    {kSVSonivoNowPlayingInfoDidChangeNotification,
                     &SVDNowPlayingStateObserver::nowPlayingInfoDidChange},
                    {kSVSonivoNowPlayingPlayerDidUnregister, &SVDNowPlayingStateObserver::passOn},
                    {kSVSonivoNowPlayingApplicationDidUnregister, &SVDNowPlayingStateObserver::passOn},
                    {kSVPlayerPlaybackQueueContentItemArtworkChangedNotification,
                     &SVDNowPlayingStateObserver::passOn},
                    {kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification,
                     &SVDNowPlayingStateObserver::volumeControlAvailabilityDidChange},
                };
                for (const auto& [name, handler] : table) {
                    bool observed = false;
                    for (const auto& entry : observedNowPlayingNotifications_)
                        observed |= entry.first == name;
                    if (observed) continue;
                    observedNowPlayingNotifications_.emplace_back(
                        name, NotificationCenter::defaultCenter().addObserver(name, nullptr, nullptr,
                                                                              observe(handler)));
                }
            }
        } else if (registeredForVolumeAvailabilityCount_++ == 0) {
            platform::log::logDefault(SVDLogGeneral(),
                                      "[TelevisionStateObserver] Registering for volume control updates");
            observedVolumeControlNotificationToken_ = NotificationCenter::defaultCenter().addObserver(
                kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification, nullptr, nullptr,
                observe(&SVDNowPlayingStateObserver::volumeControlAvailabilityDidChange));
        }
    }
    // The daemon's notifications reach this process's centre through its own client of itself,
    // which connects on first use.
    SVGetSharedService()->connect();
}

void SVDNowPlayingStateObserver::stopReceivingUpdatesForSource(int64_t source) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (source == kSourceNowPlaying) {
        if (registeredForNowPlayingCount_ > 0) --registeredForNowPlayingCount_;
        if (registeredForNowPlayingCount_ == 0) {
            for (const auto& [name, token] : observedNowPlayingNotifications_)
                NotificationCenter::defaultCenter().removeObserver(token);
            observedNowPlayingNotifications_.clear();
            platform::log::logDefault(SVDLogGeneral(),
                                      "[TelevisionStateObserver] Unregistering for Now Playing Updates");
        }
    } else if (source == kSourceVolumeAvailability) {
        if (registeredForVolumeAvailabilityCount_ > 0) --registeredForVolumeAvailabilityCount_;
        if (registeredForVolumeAvailabilityCount_ == 0 && observedVolumeControlNotificationToken_) {
            NotificationCenter::defaultCenter().removeObserver(observedVolumeControlNotificationToken_);
            observedVolumeControlNotificationToken_ = 0;
            platform::log::logDefault(SVDLogGeneral(),
                                      "[TelevisionStateObserver] Unregistering for volume control updates");
        }
    }
}

void SVDNowPlayingStateObserver::notifyVolumeAvailabilityDidChange(int32_t capabilities) {
    if (auto delegate = delegate_.lock())
        delegate->didReceiveVolumeControlCapabilitiesChange(*this, capabilities);
}

void SVDNowPlayingStateObserver::nowPlayingClientDidChange(const Notification& n) {
    auto path = localPathOf(n);
    if (!path) return;
    if (auto delegate = delegate_.lock()) delegate->didReceiveNowPlayingClientChange(*this, path->client);
}

void SVDNowPlayingStateObserver::activePlayerDidChange(const Notification& n) {
    auto path = localPathOf(n);
    if (!path) return;
    if (auto delegate = delegate_.lock()) delegate->didReceiveNowPlayingPlayerChange(*this, *path);
}

void SVDNowPlayingStateObserver::stateDidChange(
    const Notification& n, const char* what,
    void (SVDNowPlayingStateObserverDelegate::*operation)(SVDNowPlayingStateObserver&,
                                                          const SVNowPlayingState&, bool)) {
    auto path = localPathOf(n);
    if (!path) return;
    auto result = SVDSonivoServer::server()->nowPlayingServer()->queryPlayerPath(path);
    if (!result.playerClient) {
        platform::log::logDefault(SVDLogGeneral(),
                                  "[TelevisionStateObserver] %s changed but could not query %{public}s", what,
                                  path->description().c_str());
        return;
    }
    if (auto delegate = delegate_.lock())
        (delegate.get()->*operation)(*this, result.playerClient->nowPlayingState(), result.isActivePlayer);
}

void SVDNowPlayingStateObserver::supportedCommandsDidChange(const Notification& n) {
    stateDidChange(n, "supportedCommands",
                   &SVDNowPlayingStateObserverDelegate::didReceiveSupportedCommandsChange);
}
void SVDNowPlayingStateObserver::playbackStateDidChange(const Notification& n) {
    stateDidChange(n, "playbackState", &SVDNowPlayingStateObserverDelegate::didReceivePlayStateChange);
}
void SVDNowPlayingStateObserver::playbackQueueDidChange(const Notification& n) {
    stateDidChange(n, "playbackQueue", &SVDNowPlayingStateObserverDelegate::didReceivePlaybackQueueChange);
}
void SVDNowPlayingStateObserver::playbackQueueCapabilitiesDidChange(const Notification& n) {
    stateDidChange(n, "playbackQueueCapabilities",
                   &SVDNowPlayingStateObserverDelegate::didReceivePlaybackQueueCapabilitiesChange);
}
void SVDNowPlayingStateObserver::nowPlayingInfoDidChange(const Notification& n) {
    stateDidChange(n, "nowPlayingInfo", &SVDNowPlayingStateObserverDelegate::didReceiveNowPlayingInfoChange);
}

void SVDNowPlayingStateObserver::passOn(const Notification& n) {
    if (!localPathOf(n)) return;
    if (auto delegate = delegate_.lock()) delegate->didReceiveNowPlayingNotification(*this, n);
}

void SVDNowPlayingStateObserver::volumeControlAvailabilityDidChange(const Notification& n) {
    if (!localPathOf(n)) return;
    SVPlayerPath local;
    local.origin = SVOrigin::localOrigin();
    auto result = SVDSonivoServer::server()->nowPlayingServer()->queryPlayerPath(local);
    notifyVolumeAvailabilityDidChange(result.originClient ? result.originClient->volumeControlCapabilities()
                                                          : 0);
}
