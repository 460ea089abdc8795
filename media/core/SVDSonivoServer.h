#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDSubServers.h"
#include "media/core/SVDTavelDispatch.h"
#include "media/core/SVDTransactionServer.h"
#include "platform/objects/Error.h"
#include "platform/procstate/ProcessStateMonitor.h"

class SVDRunAssertion;

// Statuses the daemon gives an application activity.
enum : int64_t {
    kSVApplicationActivityStatusBeginning = 1,
    kSVApplicationActivityStatusBegun = 2,
    kSVApplicationActivityStatusPreparationFailed = 3,
    kSVApplicationActivityStatusEnded = 4,
};

// The root of the daemon: owns every sub-server, the listener, the client registry and the
// fan-out of notifications to clients.
class SVDSonivoServer : public SVDTavelMessageHandling,
                        public SVDSonivoClientDelegate,
                        public SVDDeviceInfoObserving,
                        public SVDVirtualAudioInputServerDelegate,
                        public SVDExternalDeviceDelegate,
                        public std::enable_shared_from_this<SVDSonivoServer> {
  public:
    // (client, user info, out extra user info) -> include the client
    using Predicate = std::function<bool(const std::shared_ptr<SVDSonivoClient>&, const platform::Value&,
                                         std::optional<platform::Value>&)>;

    // The one instance, created on first use.
    static std::shared_ptr<SVDSonivoServer> server();
    // Tests: stops the instance and lets go of it, so the next server() builds a fresh one
    // (under the system root in force then). Holders of the old one keep it alive.
    static void resetSharedInstance();
    ~SVDSonivoServer() override;

    void start();
    void stop();

    // Accessors of the sub-servers.
    const std::shared_ptr<SVDNowPlayingServer>& nowPlayingServer() const { return nowPlayingServer_; }
    const std::shared_ptr<SVDRemoteControlServer>& remoteControlServer() const {
        return remoteControlServer_;
    }
    const std::shared_ptr<SVDAVRoutingServer>& routingServer() const { return routingServer_; }
    const std::shared_ptr<SVDTransactionServer>& transactionServer() const { return transactionServer_; }
    const std::shared_ptr<SVDBrowsableContentServer>& browsableContentServer() const {
        return browsableContentServer_;
    }
    const std::shared_ptr<SVDExternalDeviceRemoteServer>& externalDeviceServer() const {
        return externalDeviceServer_;
    }
    const std::shared_ptr<SVDVirtualAudioInputServer>& virtualAudioInputServer() const {
        return virtualAudioInputServer_;
    }
    std::optional<std::vector<SVOrigin>> availableOrigins() const;
    bool shouldSendCommandsDuringPhoneCall() const { return false; }
    // Contextual next/previous become the item or chapter command that fits what plays now.
    uint32_t resolveContextualCommandForCurrentNowPlaying(uint32_t command) const;
    // The order in which construction created the parts (for the diagnostic and tests).
    const std::vector<std::string>& constructionOrder() const { return constructionOrder_; }

    // ---- dispatch ----
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
    void clientDidOpenConnection(const std::shared_ptr<platform::tavel::Connection>& connection);

    // ---- registry ----
    void addClient(const std::shared_ptr<SVDSonivoClient>& client);
    void removeClient(const std::shared_ptr<SVDSonivoClient>& client);
    std::shared_ptr<SVDSonivoClient> clientForPID(pid_t pid) const;
    std::shared_ptr<SVDSonivoClient> clientForBundleIdentifier(const std::string& bundleIdentifier) const;
    std::shared_ptr<SVDSonivoClient> clientWithRegisteredCustomOrigin(
        const std::optional<SVOrigin>& origin) const;
    std::shared_ptr<SVDSonivoClient> clientForPlayerPath(const SVPlayerPath& path) const;
    std::vector<std::shared_ptr<SVDSonivoClient>> allClients() const;
    std::shared_ptr<SVDSonivoClient> mostRecentCanBeNowPlayingClient() const;
    std::shared_ptr<SVDSonivoClient> mostRecentPlayingClient() const { return nullptr; }
    std::shared_ptr<SVDSonivoClient> localNowPlayingClient() const;
    std::shared_ptr<SVDSonivoClient> systemMediaClient() const;
    std::shared_ptr<SVDSonivoClient> frontmostClient() const;
    std::shared_ptr<SVDSonivoClient> daemonClient() const;
    // What the daemon itself has of the apps' queues (it keeps its own record: the daemon has no
    // connection to itself).
    SVPlaybackQueueSubscriptions& daemonPlaybackQueueRequests();
    void sonivoClientInvalidated(const std::shared_ptr<SVDSonivoClient>& client) override;

    // ---- application activity ----
    // The current activity (a copy), or none. Beginning one, and the messages that drive it, come
    // with the activity messages; client clean-up already ends an invalidated creator's activity.
    std::optional<SVApplicationActivity> currentApplicationActivity() const;
    // None ends the current activity. Completion: none, or the error.
    void setCurrentApplicationActivity(std::optional<SVApplicationActivity> activity,
                                       std::function<void(std::optional<platform::Error>)> completion);

    // ---- run assertions ----
    std::shared_ptr<SVDRunAssertion> addRunAssertionWithName(const std::string& name);
    void removeRunAssertion(const std::shared_ptr<SVDRunAssertion>& assertion);
    size_t runAssertionCount() const;

    // ---- fan-out ----
    void postClientNotificationNamed(const std::string& name,
                                     const std::optional<SVPlayerPath>& playerPath = std::nullopt,
                                     platform::Value userInfo = {}, Predicate predicate = nullptr);

    // ---- delegate operations ----
    void virtualAudioInputServerDidUpdateRecordingState(SVDVirtualAudioInputServer& server, uint32_t state,
                                                        const SVDVirtualAudioInputServerDevice& device) override;
    void observerDidObserveNewDeviceInfo(SVDDeviceInfoObserver& observer, const SVPairedDevice& info) override;
    // A remote's command: its player path resolved against the existing players, then routed
    // like a local client's.
    // The report of 0xf12, collected from the root and each sub-server in turn.
    std::string collectDiagnosticReport();
    void collectDiagnostic(SVDDiagnostic& diagnostic);
    void externalDeviceServerDidReceiveCommand(SVDExternalDeviceRemoteServer& server,
                                               const SVDRemoteControlCommand& command,
                                               SVDRemoteControlServer::Completion completion) override;

    // The system media application's bundle identifier (configuration).
    static constexpr const char* kSystemMediaApplicationBundleIdentifier = "com.zelko.Music";

  private:
    SVDSonivoServer();
    void construct();
    void restoreNowPlayingClientState();
    void saveClientsList();
    void handleServerTavelMessage(const platform::tavel::Object& message,
                                  const std::shared_ptr<SVDSonivoClient>& client);
    void buildServerHandlers();
    void announceInvalidation(const std::shared_ptr<SVDSonivoClient>& client);

    // Server-level handlers.
    void handleCollectDiagnosticMessage(const platform::tavel::Object& message,
                                        const std::shared_ptr<SVDSonivoClient>& client);
    void handleSelectSourceMessage(const platform::tavel::Object& message,
                                   const std::shared_ptr<SVDSonivoClient>& client);
    void handleKeepAliveMessage(const platform::tavel::Object& message,
                                const std::shared_ptr<SVDSonivoClient>& client);
    void handlePostNotificationMessage(const platform::tavel::Object& message,
                                       const std::shared_ptr<SVDSonivoClient>& client);
    void handleGetMediaAppIsInstalledMessage(const platform::tavel::Object& message,
                                             const std::shared_ptr<SVDSonivoClient>& client);
    void handlePing(const platform::tavel::Object& message, const std::shared_ptr<SVDSonivoClient>& client);
    // False when the app prepares its queue first: the outcome then comes through `completion`.
    bool beginApplicationActivity(SVApplicationActivity& activity, std::optional<platform::Error>& outcome,
                                  std::function<void(std::optional<platform::Error>)> completion);
    void finishBeginningApplicationActivity(SVApplicationActivity& activity,
                                            const std::optional<platform::Error>& error);
    void endApplicationActivity(SVApplicationActivity& activity);
    void setApplicationActivityStatus(SVApplicationActivity& activity, int64_t status);
    void postAppActivityNotification(const char* name, const SVApplicationActivity& activity);
    void playerIsPlayingDidChange(const platform::Value& userInfo);
    void handleBeginApplicationActivityMessage(const platform::tavel::Object& message,
                                               const std::shared_ptr<SVDSonivoClient>& client);
    void handleGetCurrentApplicationActivityMessage(const platform::tavel::Object& message,
                                                    const std::shared_ptr<SVDSonivoClient>& client);
    void handleEndApplicationActivityMessage(const platform::tavel::Object& message,
                                             const std::shared_ptr<SVDSonivoClient>& client);
    void installSpeakerProtocolHandler();
    void handleSpeakerProtocolEvent(const platform::tavel::Object& event);
    void sendSonivoCommand(uint32_t command, const SVOrigin& origin);
    void handleGetSystemVolumeMessage(const platform::tavel::Object& message,
                                      const std::shared_ptr<SVDSonivoClient>& client);
    void handleSetSystemVolumeMessage(const platform::tavel::Object& message,
                                      const std::shared_ptr<SVDSonivoClient>& client);
    void handleGetCurrentDeviceInfoMessage(const platform::tavel::Object& message,
                                           const std::shared_ptr<SVDSonivoClient>& client);
    void handleGetSupportsSystemPairingMessage(const platform::tavel::Object& message,
                                               const std::shared_ptr<SVDSonivoClient>& client);

    std::shared_ptr<platform::tavel::Connection> listener_;
    // From start() on, drains on the main queue, as the now-playing server's (and through it its
    // origins', their clients' and players') and the remote-control server's do: the clients'
    // messages are handled there, so a message's look-ups of the clients, the origins and their
    // players run inline instead of waiting for pool threads one after another. Each state keeps
    // its own queue. Work on other queues that main waits for (sync, semaphores) must not sync
    // onto these.
    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::shared_ptr<platform::queue::Queue> connectionQueue_;
    std::shared_ptr<SVDAVRoutingDataSource> localRoutingDataSource_;
    std::shared_ptr<SVDNowPlayingServer> nowPlayingServer_;
    std::shared_ptr<SVDVolumeController> volumeController_;
    std::shared_ptr<SVDRemoteControlServer> remoteControlServer_;
    std::shared_ptr<SVDBrowsableContentServer> browsableContentServer_;
    std::shared_ptr<SVDExternalDeviceRemoteServer> externalDeviceServer_;
    std::shared_ptr<SVDAVRoutingServer> routingServer_;
    std::shared_ptr<SVDDeviceInfoObserver> deviceInfoObserver_;
    std::shared_ptr<SVDVirtualAudioInputServer> virtualAudioInputServer_;
    std::shared_ptr<SVDTransactionServer> transactionServer_;
    std::shared_ptr<SVDBackgroundTasks> tasks_;
    struct ActiveClient {
        std::shared_ptr<SVDSonivoClient> client;
        bool lingering;  // its connection ended, but it asked to be kept alive
    };
    std::vector<ActiveClient> activeClients_;  // one per connection, in the order they came
    std::vector<std::shared_ptr<platform::procstate::Monitor>> applicationStateMonitors_;
    std::atomic<bool> stopped_{false};  // a stopped server announces no more ends of apps
    std::set<std::shared_ptr<SVDRunAssertion>> runAssertions_;
    std::shared_ptr<platform::queue::Queue> notificationQueue_;
    SVDTavelHandlerTable serverHandlers_;
    std::vector<std::string> constructionOrder_;
    mutable std::mutex activityLock_;
    std::optional<SVApplicationActivity> currentApplicationActivity_;
    SVPlaybackQueueSubscriptions daemonPlaybackQueueRequests_;
    uint64_t playerIsPlayingObserver_ = 0;
};
