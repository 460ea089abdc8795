#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/client/SVValues.h"
#include "media/core/SVDNowPlayingClient.h"
#include "media/core/SVDNowPlayingDataSource.h"
#include "platform/queue/Queue.h"

class SVDNowPlayingOriginClient;
class SVDSonivoClient;

class SVDNowPlayingOriginClientDelegate {
  public:
    virtual ~SVDNowPlayingOriginClientDelegate() = default;
    virtual void activeNowPlayingClientDidChange(SVDNowPlayingOriginClient&,
                                                 const std::shared_ptr<SVDNowPlayingClient>&,
                                                 const std::shared_ptr<SVDNowPlayingClient>&) {}
    virtual void anyAppIsPlayingDidChange(SVDNowPlayingOriginClient&, bool, const SVOrigin&) {}
    virtual void clientDidRegister(SVDNowPlayingOriginClient&, const std::shared_ptr<SVDNowPlayingClient>&,
                                   const SVPlayerPath&) {}
    virtual void clientDidUnregister(SVDNowPlayingOriginClient&, const std::shared_ptr<SVDNowPlayingClient>&,
                                     const SVPlayerPath&) {}
    virtual void currentRouteVolumeControlCapabilitiesDidChange(SVDNowPlayingOriginClient&, int32_t) {}
};

// Whether two client records name the same app: by pid when both have one, else by display ID.
bool SVDClientRecordsMatch(const SVNowPlayingClientRecord& a, const SVNowPlayingClientRecord& b);

// The daemon's record of one origin: its apps, which of them is the active now-playing app
// (override, then activity, then explicit, then inferred), and its route's volume control.
class SVDNowPlayingOriginClient : public SVDNowPlayingDataSourceDelegate,
                                  public std::enable_shared_from_this<SVDNowPlayingOriginClient> {
  public:
    static std::shared_ptr<SVDNowPlayingOriginClient> initWithOrigin(const SVOrigin& origin);

    const SVOrigin& origin() const { return origin_; }
    const SVPlayerPath& playerPath() const { return playerPath_; }
    int32_t volumeControlCapabilities();
    void setVolumeControlCapabilities(int32_t capabilities);
    void flipVolumeControlCapabilityFlag(int32_t flags, bool enable);
    std::vector<std::shared_ptr<SVDNowPlayingClient>> nowPlayingClients();
    bool anyAppIsPlaying();
    std::shared_ptr<SVDNowPlayingClient> activeNowPlayingClient();
    void setActiveNowPlayingClient(const std::shared_ptr<SVDNowPlayingClient>& client) {
        setNowPlayingClient(client);
    }
    void setNowPlayingClient(const std::shared_ptr<SVDNowPlayingClient>& client);
    void setInferredNowPlayingClient(const std::shared_ptr<SVDNowPlayingClient>& client);
    void setOverrideClient(const std::shared_ptr<SVDSonivoClient>& client);
    // Applied once the activity's app runs (at most 20 s later); `applied` runs after that.
    void setActivity(const std::optional<SVApplicationActivity>& activity,
                     std::function<void()> applied = {});
    void setNowPlayingDisplayID(const std::string& displayID);
    std::shared_ptr<SVDNowPlayingClient> nowPlayingClientForClient(
        const std::optional<SVNowPlayingClientRecord>& record);
    std::shared_ptr<SVDNowPlayingClient> existingNowPlayingClientForClient(
        const SVNowPlayingClientRecord& record);
    std::shared_ptr<SVDNowPlayingClient> existingNowPlayingClientForPid(pid_t pid);
    std::shared_ptr<SVDNowPlayingClient> existingNowPlayingClientForDisplayID(const std::string& displayID);
    std::shared_ptr<SVDNowPlayingClient> existingNowPlayingClientForPlayerPath(const SVPlayerPath& path);
    void removeNowPlayingClientForClient(const SVNowPlayingClientRecord& record);
    void setNowPlayingDataSource(const std::shared_ptr<SVDNowPlayingDataSource>& dataSource);
    std::shared_ptr<SVDNowPlayingDataSource> nowPlayingDataSource() const { return nowPlayingDataSource_; }

    std::optional<SVApplicationActivity> activity();
    std::shared_ptr<SVDSonivoClient> overrideClient();
    std::shared_ptr<SVDNowPlayingClient> inferredNowPlayingClient();
    std::shared_ptr<SVDNowPlayingClient> nowPlayingClient();
    std::shared_ptr<SVDNowPlayingOriginClientDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<SVDNowPlayingOriginClientDelegate>& delegate) {
        delegate_ = delegate;
    }
    // The delegates given to the apps and players made on this origin.
    void setTreeDelegates(std::weak_ptr<SVDNowPlayingClientDelegate> clientDelegate,
                          std::weak_ptr<SVDNowPlayingPlayerClientDelegate> playerDelegate);
    const std::shared_ptr<platform::queue::Queue>& serialQueue() const { return serialQueue_; }
    std::string description();

    // The inferred state from the data source: 4 interrupted, else 1 playing, else 2 paused.
    static SVPlaybackState stateFromDataSource(SVDNowPlayingDataSource& dataSource);

    void nowPlayingApplicationDidChange(SVDNowPlayingDataSource&) override;
    void nowPlayingApplicationPlaybackStateDidChange(SVDNowPlayingDataSource&) override;
    void anyApplicationPlaybackStateDidChange(SVDNowPlayingDataSource&) override;

  private:
    explicit SVDNowPlayingOriginClient(const SVOrigin& origin);
    std::shared_ptr<SVDNowPlayingClient> _onQueue_activeNowPlayingClient();
    std::shared_ptr<SVDNowPlayingClient> _onQueue_nowPlayingClientForClient(
        const SVNowPlayingClientRecord& record);
    std::shared_ptr<SVDNowPlayingClient> _onQueue_existing(const SVNowPlayingClientRecord& record) const;
    bool _onQueue_anyAppIsPlaying();
    void _onQueue_setActivity(const std::optional<SVApplicationActivity>& activity);
    void _onQueue_pushState();
    void _onQueue_popState();
    void _reloadNowPlayingClientFromDataSource(const std::shared_ptr<SVDNowPlayingDataSource>& dataSource);

    const SVOrigin origin_;
    SVPlayerPath playerPath_;
    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::vector<std::shared_ptr<SVDNowPlayingClient>> nowPlayingClients_;
    int32_t volumeControlCapabilities_ = 0;
    bool pushStateAnyAppIsPlaying_ = false;
    std::optional<SVApplicationActivity> activity_;
    std::shared_ptr<SVDSonivoClient> overrideClient_;
    std::shared_ptr<SVDNowPlayingDataSource> nowPlayingDataSource_;
    std::weak_ptr<SVDNowPlayingOriginClientDelegate> delegate_;
    std::weak_ptr<SVDNowPlayingClientDelegate> clientDelegate_;
    std::weak_ptr<SVDNowPlayingPlayerClientDelegate> playerDelegate_;
    std::shared_ptr<SVDNowPlayingClient> inferredNowPlayingClient_;
    std::shared_ptr<SVDNowPlayingClient> nowPlayingClient_;
    std::shared_ptr<SVDNowPlayingClient> pushStateNowPlayingClient_;
    int pushDepth_ = 0;
};
