#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/Notify.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"
#include "platform/telephony/CallObserver.h"

class SVDNowPlayingDataSource;
class SVDNowPlayingOriginClient;

class SVDNowPlayingDataSourceDelegate {
  public:
    virtual ~SVDNowPlayingDataSourceDelegate() = default;
    virtual void nowPlayingApplicationDidChange(SVDNowPlayingDataSource&) {}
    virtual void nowPlayingApplicationPlaybackStateDidChange(SVDNowPlayingDataSource&) {}
    virtual void anyApplicationPlaybackStateDidChange(SVDNowPlayingDataSource&) {}
};

// Where the local origin learns which app owns audio playback. The base only stores values;
// `create` makes the media-server-backed source.
class SVDNowPlayingDataSource {
  public:
    static std::shared_ptr<SVDNowPlayingDataSource> create(
        const std::shared_ptr<SVDNowPlayingOriginClient>& originClient);
    virtual ~SVDNowPlayingDataSource() = default;

    virtual bool nowPlayingApplicationIsPlaying() { return false; }
    virtual bool nowPlayingApplicationIsInterrupted() { return false; }
    virtual bool anyApplicationIsPlaying() { return false; }
    virtual std::optional<std::string> nowPlayingApplicationDisplayID() { return std::nullopt; }
    virtual pid_t nowPlayingApplicationPID() { return 0; }
    virtual std::optional<platform::Value> pickableRoutesForCategory(const std::string&) {
        return std::nullopt;
    }
    // Whether a command may be sent; only accessory commands can be declined.
    virtual bool shouldSendCommand(bool originatedFromAccessory) {
        (void)originatedFromAccessory;
        return true;
    }
    virtual std::string description() { return "<SVDNowPlayingDataSource>"; }

    std::shared_ptr<SVDNowPlayingDataSourceDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<SVDNowPlayingDataSourceDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  protected:
    std::weak_ptr<SVDNowPlayingDataSourceDelegate> delegate_;
};

// The last "some client is playing" report and the route picked at that moment.
struct SVDAnyAppPlaybackState {
    bool isPlaying = false;
    platform::Value pickedRoute;
};

// Reads the system audio controller and caches its answers until it reports a change.
class SVDMediaServerNowPlayingDataSource
    : public SVDNowPlayingDataSource,
      public std::enable_shared_from_this<SVDMediaServerNowPlayingDataSource> {
  public:
    static std::shared_ptr<SVDMediaServerNowPlayingDataSource> create();
    ~SVDMediaServerNowPlayingDataSource() override;

    bool nowPlayingApplicationIsPlaying() override;
    bool nowPlayingApplicationIsInterrupted() override;
    bool anyApplicationIsPlaying() override;
    std::optional<std::string> nowPlayingApplicationDisplayID() override;
    pid_t nowPlayingApplicationPID() override;
    bool shouldSendCommand(bool originatedFromAccessory) override;
    std::string description() override;

    std::optional<SVDAnyAppPlaybackState> cachedAnyAppPlaybackState();
    void setCachedAnyAppPlaybackState(std::optional<SVDAnyAppPlaybackState> state);
    // Lookups of the process of an app made so far (tests).
    unsigned processLookups() const { return processLookups_; }

    // The route name that counts for "any app is playing".
    static constexpr const char* kCountedRouteName = "HeadphonesBT";
    static constexpr const char* kRouteNameKey = "RouteName";

  private:
    SVDMediaServerNowPlayingDataSource();
    void startObserving();
    void stopObserving();
    void _nowPlayingAppDidChangeNotification();
    void _nowPlayingAppIsPlayingDidChangeNotification();
    void _someAppIsPlayingDidChangeNotification();
    void _mediaServicesWereReset();

    std::mutex mutex_;
    std::optional<std::string> cachedNowPlayingAppDisplayID_;
    pid_t cachedNowPlayingAppPID_ = -1;
    bool cachedNowPlayingAppIsPlaying_ = false;
    std::unique_ptr<platform::telephony::CallObserver> callObserver_;
    std::optional<SVDAnyAppPlaybackState> cachedAnyAppPlaybackState_;
    const std::shared_ptr<platform::queue::Queue> notificationQueue_;
    std::vector<platform::notify::Token> tokens_;
    platform::notify::Token resetToken_ = -1;
    unsigned processLookups_ = 0;
};
