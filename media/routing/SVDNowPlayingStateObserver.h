#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVValues.h"
#include "platform/notify/NotificationCenter.h"

class SVDNowPlayingStateObserver;

// Told of the local origin's now-playing changes while updates are received. Every operation
// may be left as it is.
class SVDNowPlayingStateObserverDelegate {
  public:
    virtual ~SVDNowPlayingStateObserverDelegate() = default;
    virtual void didReceiveNowPlayingClientChange(SVDNowPlayingStateObserver&,
                                                  const std::optional<SVNowPlayingClientRecord>&) {}
    virtual void didReceiveNowPlayingPlayerChange(SVDNowPlayingStateObserver&, const SVPlayerPath&) {}
    virtual void didReceiveSupportedCommandsChange(SVDNowPlayingStateObserver&, const SVNowPlayingState&,
                                                   bool /*isActivePlayer*/) {}
    virtual void didReceivePlayStateChange(SVDNowPlayingStateObserver&, const SVNowPlayingState&, bool) {}
    virtual void didReceivePlaybackQueueChange(SVDNowPlayingStateObserver&, const SVNowPlayingState&, bool) {}
    virtual void didReceivePlaybackQueueCapabilitiesChange(SVDNowPlayingStateObserver&,
                                                           const SVNowPlayingState&, bool) {}
    virtual void didReceiveNowPlayingInfoChange(SVDNowPlayingStateObserver&, const SVNowPlayingState&, bool) {
    }
    // A player or app unregistered, or artwork changed.
    virtual void didReceiveNowPlayingNotification(SVDNowPlayingStateObserver&,
                                                  const platform::notify::Notification&) {}
    virtual void didReceiveVolumeControlCapabilitiesChange(SVDNowPlayingStateObserver&, int32_t) {}
};

// Watches the now-playing notifications inside the daemon (posted on the in-process centre by
// the daemon's own client of itself), keeps those about the local origin and hands the
// affected player's current state to its delegate. It observes only while subscribed.
class SVDNowPlayingStateObserver : public std::enable_shared_from_this<SVDNowPlayingStateObserver> {
  public:
    enum Source : int64_t { kSourceNowPlaying = 1, kSourceVolumeAvailability = 2 };

    static std::shared_ptr<SVDNowPlayingStateObserver> create();
    ~SVDNowPlayingStateObserver();
    // Other sources are accepted and ignored; stops never go below 0.
    void beginReceivingUpdatesForSource(int64_t source);
    void stopReceivingUpdatesForSource(int64_t source);
    void notifyVolumeAvailabilityDidChange(int32_t capabilities);

    std::weak_ptr<SVDNowPlayingStateObserverDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SVDNowPlayingStateObserverDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    uint32_t registeredForNowPlayingCount() const;
    uint32_t registeredForVolumeAvailabilityCount() const;

  private:
    SVDNowPlayingStateObserver() = default;
    using Handler = void (SVDNowPlayingStateObserver::*)(const platform::notify::Notification&);
    void stopAll();
    void nowPlayingClientDidChange(const platform::notify::Notification&);
    void activePlayerDidChange(const platform::notify::Notification&);
    void supportedCommandsDidChange(const platform::notify::Notification&);
    void playbackStateDidChange(const platform::notify::Notification&);
    void playbackQueueDidChange(const platform::notify::Notification&);
    void playbackQueueCapabilitiesDidChange(const platform::notify::Notification&);
    void nowPlayingInfoDidChange(const platform::notify::Notification&);
    void passOn(const platform::notify::Notification&);
    void volumeControlAvailabilityDidChange(const platform::notify::Notification&);
    // The player's state for one of the five state changes; `what` names it in the log.
    void stateDidChange(const platform::notify::Notification& notification, const char* what,
                        void (SVDNowPlayingStateObserverDelegate::*operation)(SVDNowPlayingStateObserver&,
                                                                              const SVNowPlayingState&,
                                                                              bool));

    mutable std::mutex mutex_;  // the counts and registrations
    std::vector<std::pair<std::string, uint64_t>> observedNowPlayingNotifications_;
    uint64_t observedVolumeControlNotificationToken_ = 0;
    uint32_t registeredForNowPlayingCount_ = 0;
    uint32_t registeredForVolumeAvailabilityCount_ = 0;
    std::weak_ptr<SVDNowPlayingStateObserverDelegate> delegate_;
};
