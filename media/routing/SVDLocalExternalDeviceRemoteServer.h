#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/core/SVDSubServers.h"
#include "media/core/SVDTransactionServer.h"
#include "media/routing/SVDExternalDeviceNetworkServices.h"
#include "media/routing/SVDExternalDevicePairing.h"
#include "media/routing/SVDExternalDeviceServerClientConnection.h"
#include "media/routing/SVDHIDEventManager.h"
#include "media/routing/SVDNowPlayingStateObserver.h"
#include "media/routing/SVDSleepObserver.h"
#include "platform/streams/Streams.h"

// The external-device server: accepts remotes' stream connections on its streams thread, keeps
// the registry of connected remotes, runs the protocol on each connection and answers the local
// messages of group 0xf0000000.
//
// Remotes find the daemon through the network services it publishes per the user settings
// (DNS-SD), whose connections are encrypted once paired, or connect to the streaming
// remote-control service, without encryption: a Unix-domain socket at
// "/var/run/sonivod/ExternalDeviceService.socket" below the root, in the daemon's own 0700
// directory. It takes only processes of the daemon's own user or root (the credentials the
// kernel recorded for the connecting process), at most maxStreamingClients at once.
//
// An encrypted connection is trusted only through pairing: before verify it may send only
// device info, pairing steps and connection state; after verify only what its session sealed,
// and its identity is the verified peer's, not what its device info claims. Unverified
// connections are bounded in number and lifetime, one pair setup runs at a time, and each failed
// setup doubles the pause before the next may start.
class SVDLocalExternalDeviceRemoteServer
    : public SVDExternalDeviceRemoteServer,
      public SVExternalClientConnectionDelegate,
      public SVDExternalDeviceServerClientConnectionDelegate,
      public SVDNowPlayingStateObserverDelegate,
      public SVDTelevisionServerNetworkServiceDelegate,
      public SVDSleepObserverDelegate,
      public SVDExternalDevicePairingHost,
      public std::enable_shared_from_this<SVDLocalExternalDeviceRemoteServer> {
  public:
    static constexpr const char* kServiceSocketPath = "/var/run/sonivod/ExternalDeviceService.socket";
    static constexpr uint64_t minimumSupportedProtocolVersion = 1;
    static constexpr uint64_t minimumSupportedKelmothApplicationVersion = 74;
    static constexpr const char* kRemoteApplicationBundleIdentifier = "com.zelko.Quorrel";
    // Local entitlements of the group's messages.
    static constexpr const char* kEntitlementPairing = "com.zelko.sonivod.external-device-pairing";
    static constexpr const char* kEntitlementControl = "com.zelko.sonivod.external-device-control";

    // Bounds of the open listener.
    struct Limits {
        size_t maxConnectedClients = 32;  // all remotes at once
        size_t maxUnverifiedClients = 8;  // encrypted connections not yet verified
        // Connections of the streaming service: the rest of the slots stay for network remotes.
        size_t maxStreamingClients = 16;
        std::chrono::milliseconds unverifiedLifetime{60000};
        // A remote that has not sent its device info by then is dropped.
        std::chrono::milliseconds introductionTimeout{10000};
        std::chrono::milliseconds pairSetupTimeout{120000};  // a setup that stalls frees the slot
        // After each failed exchange setups wait, doubling from the first to the maximum;
        // after several failures in a row, at least the long pause (the PIN has 10,000 values).
        std::chrono::milliseconds firstFailureBackoff{1000};
        std::chrono::milliseconds maxFailureBackoff{60000};
        unsigned failuresBeforeLongBackoff = 3;
        std::chrono::milliseconds firstLongBackoff{5000};
        std::chrono::milliseconds maxLongBackoff{300000};
        // An encrypted remote is ended once this many of its messages were refused before it
        // was verified; a remote that keeps sending what it may not only fills the log.
        unsigned refusalsBeforeVerify = 4;
        // An encrypted remote is ended at the message past this many before it was verified,
        // admitted or not: introducing itself, pairing and its connection state take a few.
        unsigned messagesBeforeVerify = 16;
    };

    static std::shared_ptr<SVDLocalExternalDeviceRemoteServer> create(
        std::shared_ptr<SVDAVRoutingDataSource> dataSource,
        std::shared_ptr<SVDVolumeController> volumeController);
    static std::shared_ptr<SVDLocalExternalDeviceRemoteServer> create(
        std::shared_ptr<SVDAVRoutingDataSource> dataSource,
        std::shared_ptr<SVDVolumeController> volumeController, Limits limits);
    ~SVDLocalExternalDeviceRemoteServer() override;

    void start() override;
    void stop() override;
    bool isRunning() const;
    // The streaming service's socket path (below the root) while it serves, else "".
    std::string servicePath() const;
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> clients() const;
    std::vector<std::shared_ptr<SVDSonivoClient>> endpoints() const;
    uint32_t gameControllerInputMode() const { return gameControllerInputMode_.load(); }
    // Stores the mode and, when it changed, tells every remote.
    void setGameControllerInputMode(uint32_t mode);
    // The game-controller service lost its controllers: no input mode holds any more.
    void gameControllerConnectionDidInterrupt();
    void externalDeviceClientGameControllerPropertiesChanged(SVDExternalDeviceServerClientConnection& client,
                                                             uint64_t controllerID,
                                                             const platform::Value& properties) override;
    // Keeps the device awake a while for the remote's first requests.
    void externalDeviceClientDidIntroduce(SVDExternalDeviceServerClientConnection& client) override;
    // Injects keyboard events; tests may give another.
    void setHIDEventManager(std::shared_ptr<SVDHIDEventManager> manager) {
        hidEventManager_ = std::move(manager);
    }
    // The server owns an SVDExternalDevicePairing (PIN dialogs on the main queue); tests may give
    // another.
    void setPairing(std::shared_ptr<SVDExternalDevicePairingHandler> pairing);

    // SVDExternalDevicePairingHost.
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> externalDeviceClients() override {
        return clients();
    }
    void disconnectExternalDeviceClient(const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client,
                                        int64_t error) override {
        notifyAndDisconnectClients({client}, error, nullptr);
    }
    void wakeDevice(bool) override { wakeDevice(); }
    void externalDeviceClientPairingDidComplete(
        const std::shared_ptr<SVDExternalDeviceServerClientConnection>& client, bool established) override;

    // Local messages.
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
    void clearEndpointForClient(const std::shared_ptr<SVDSonivoClient>& client) override;
    void collectDiagnostic(SVDDiagnostic& diagnostic) override;

    // A connection that arrived on one of the server's services (encrypted when `cryptoEnabled`).
    void acceptConnection(platform::streams::StreamPair pair, bool cryptoEnabled);
    void clientConnectionDidReceiveMessage(SVExternalClientConnection& connection,
                                           const SVProtocolMessage& message) override;
    void clientConnectionDidDisconnect(SVExternalClientConnection& connection, int64_t error) override;
    // A connection accepted by one of the network services.
    void connectionBrowser(SVDRemoteControlNetworkService& service,
                           std::shared_ptr<platform::streams::InputStream> input,
                           std::shared_ptr<platform::streams::OutputStream> output) override;
    // Free slots for encrypted connections not yet verified.
    size_t networkConnectionRoom() override;
    const std::shared_ptr<SVDExternalDeviceNetworkServices>& networkServices() const {
        return networkServices_;
    }

    // Tells each connection (state 3 with `error`), waits for their answers (bounded), then
    // disconnects them; `completion` runs on the main queue after the pause that follows. A
    // connection already being disconnected this way is not told twice.
    void notifyAndDisconnectClients(
        std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> clients, int64_t error,
        std::function<void()> completion);
    // The system asks to sleep: remotes that understand it are told (115) and disconnected
    // before `completion` lets the system go on.
    void sleepObserverSystemWillSleep(SVDSleepObserver& observer, std::function<void()> completion) override;
    const std::shared_ptr<SVDSleepObserver>& sleepObserver() const { return sleepObserver_; }

    // Forgets a paired remote: its pairing is removed and its connection ends with 110. True
    // when the pairing (if any) was removed.
    bool unpair(const std::string& identifier);

    // The connection's identity: the verified peer's once verify succeeded, else what its
    // device info claims.
    static std::string identifierOfClient(const SVDExternalDeviceServerClientConnection& connection);
    static bool isVerified(const SVDExternalDeviceServerClientConnection& connection);
    // Whether the remote may be sent anything: not while an encrypted connection is unverified.
    static bool mayHear(const SVDExternalDeviceServerClientConnection& connection);
    // Sealed for a verified encrypted connection, in the clear where the connection has no
    // encryption.
    static bool sendToClient(SVDExternalDeviceServerClientConnection& client, SVProtocolMessage message);
    std::shared_ptr<SVDExternalDeviceServerClientConnection> clientForIdentifier(
        const std::string& identifier) const;

    // State push. Sources: 0 every remote, 1 those subscribed to now-playing updates, 2 those
    // subscribed to volume-control availability updates.
    enum : uint32_t { kSourceAll = 0, kSourceNowPlaying = 1, kSourceVolume = 2 };
    using CreateBlock = std::function<std::optional<SVProtocolMessage>()>;
    using ClientCreateBlock =
        std::function<std::optional<SVProtocolMessage>(const SVDExternalDeviceServerClientConnection&)>;
    using ClientPredicate = std::function<bool(const SVDExternalDeviceServerClientConnection&)>;
    static bool shouldSendStateUpdateMessageFromSource(uint32_t source,
                                                       const SVDExternalDeviceServerClientConnection& client);
    // One message, made on first need, to every qualifying remote.
    void sendStateUpdateMessageFromSource(uint32_t source, const CreateBlock& create);
    // One message per group of the predicate, each made from the first remote that needs it.
    void sendStateUpdateMessageFromSource(uint32_t source, const ClientPredicate& predicate,
                                          const ClientCreateBlock& trueCreate,
                                          const ClientCreateBlock& falseCreate);
    // Source 1, new remotes (shared queue) apart from legacy ones.
    void nowPlayingStateDidChange(const ClientCreateBlock& create, const ClientCreateBlock& createLegacy);
    // Commands only the maker's remote app may see are removed for every other remote.
    static std::vector<SVCommandInfo> filteredSupportedCommandsForCommands(
        const std::vector<SVCommandInfo>& commands, const SVDExternalDeviceServerClientConnection& client);

    void didReceiveNowPlayingClientChange(SVDNowPlayingStateObserver&,
                                          const std::optional<SVNowPlayingClientRecord>& client) override;
    void didReceiveNowPlayingPlayerChange(SVDNowPlayingStateObserver&, const SVPlayerPath& path) override;
    void didReceiveSupportedCommandsChange(SVDNowPlayingStateObserver&, const SVNowPlayingState& state,
                                           bool isActivePlayer) override;
    void didReceivePlayStateChange(SVDNowPlayingStateObserver&, const SVNowPlayingState& state,
                                   bool isActivePlayer) override;
    void didReceivePlaybackQueueChange(SVDNowPlayingStateObserver&, const SVNowPlayingState& state,
                                       bool isActivePlayer) override;
    void didReceivePlaybackQueueCapabilitiesChange(SVDNowPlayingStateObserver&, const SVNowPlayingState& state,
                                                   bool isActivePlayer) override;
    void didReceiveNowPlayingInfoChange(SVDNowPlayingStateObserver&, const SVNowPlayingState& state,
                                        bool isActivePlayer) override;
    void didReceiveNowPlayingNotification(SVDNowPlayingStateObserver&,
                                          const platform::notify::Notification& notification) override;
    void didReceiveVolumeControlCapabilitiesChange(SVDNowPlayingStateObserver&, int32_t capabilities) override;
    const std::shared_ptr<SVDNowPlayingStateObserver>& stateObserver() const { return stateObserver_; }

    // Pushes a volume change to every remote subscribed to volume updates.
    void handleVolumeDidChange(float volume, const std::optional<std::string>& endpointIdentifier,
                               const std::optional<std::string>& outputDeviceIdentifier);
    // Searches for output devices in flight (modify-output-context requests).
    size_t activeReconSessionCount() const;

  private:
    SVDLocalExternalDeviceRemoteServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                       std::shared_ptr<SVDVolumeController> volumeController, Limits limits);
    void installHandlers();
    void disconnectClient(SVExternalClientConnection& connection);
    std::shared_ptr<SVDExternalDeviceServerClientConnection> registered(
        SVExternalClientConnection& connection) const;
    void expireIfUnverified(const std::weak_ptr<SVDExternalDeviceServerClientConnection>& weak);
    void expireIfNotIntroduced(const std::weak_ptr<SVDExternalDeviceServerClientConnection>& weak);

    // Protocol dispatch.
    void dispatch(SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message);
    int64_t gate(SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message,
                 std::shared_ptr<const SVPairedDevice>& deliveredInfo);
    static bool verifyClientVersionCompatibility(const SVDExternalDeviceServerClientConnection& client,
                                                 int64_t& error);
    void handleReceivedCommand(SVDExternalDeviceServerClientConnection& client,
                               const SVProtocolMessage& message);
    void handleDeviceInfoRequest(SVDExternalDeviceServerClientConnection& client,
                                 const SVProtocolMessage& message);
    void handleDeviceInfoUpdate(SVDExternalDeviceServerClientConnection& client);
    void handleSetConnectionState(SVDExternalDeviceServerClientConnection& client, uint32_t state);
    void handleGenericMessage(SVDExternalDeviceServerClientConnection& client,
                              const SVProtocolMessage& message);
    void handleLyricsEvent(SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message);
    void handlePlaybackQueueRequest(SVDExternalDeviceServerClientConnection& client,
                                    const SVProtocolMessage& message);
    void handlePairingMessage(SVDExternalDeviceServerClientConnection& client,
                              const SVProtocolMessage& message);
    void wakeDevice();
    // Remote input.
    void handleRegisterHIDDevice(SVDExternalDeviceServerClientConnection& client,
                                 const SVProtocolMessage& message);
    void handleReceivedButtonEvent(SVDExternalDeviceServerClientConnection& client,
                                   const SVProtocolMessage& message);
    void handleTouchEvent(SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message);
    void handleGameControllerMessage(SVDExternalDeviceServerClientConnection& client,
                                     const SVProtocolMessage& message);
    void handleRegisterVoiceInputDevice(SVDExternalDeviceServerClientConnection& client,
                                        const SVProtocolMessage& message);
    void handleReceivedVoiceInput(SVDExternalDeviceServerClientConnection& client,
                                  const SVProtocolMessage& message);
    void releasePairSetup(SVDExternalDeviceServerClientConnection& client, bool failed);
    // Counts a refusal of an encrypted remote not yet verified, and ends it at the limit.
    void noteRefusalBeforeVerify(SVDExternalDeviceServerClientConnection& client);
    // Counts a message of an encrypted remote not yet verified; false (and the remote ended)
    // once it is past its budget.
    bool withinBudgetBeforeVerify(SVDExternalDeviceServerClientConnection& client);
    // Ends an encrypted remote that has not verified, for `why`, which its summary line gives.
    void endUnverified(SVDExternalDeviceServerClientConnection& client, const char* why);
    // Holds a block of work for `client` (with `audioBytes` of audio), or null, once logged,
    // when the remote's bounds are full.
    std::shared_ptr<void> reserveWork(SVDExternalDeviceServerClientConnection& client, const char* what,
                                      size_t audioBytes = 0);
    // State push.
    void handleClientUpdatesConfig(SVDExternalDeviceServerClientConnection& client,
                                   const SVProtocolMessage& message);
    void syncNowPlayingState(SVDExternalDeviceServerClientConnection& client);
    void registerCallbacks();
    void unregisterCallbacks();
    void relayTransaction(const std::shared_ptr<SVTransaction>& transaction,
                          const std::vector<SVTransactionPacket>& packets, const SVPlayerPath& path,
                          std::function<void()> completion);
    void handleDeviceInfoChangedNotification(const platform::notify::Notification& notification);
    // Volume and output contexts.
    void handleGetVolume(SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message);
    void handleSetVolume(SVDExternalDeviceServerClientConnection& client, const SVProtocolMessage& message);
    void handleModifyOutputContextRequest(SVDExternalDeviceServerClientConnection& client,
                                          const SVProtocolMessage& message);
    void handleSystemVolumeDidChangeNotification(const platform::notify::Notification& notification);
    void handleVolumeOutputContextVolumeDidChange();
    void observeVolumes();
    void stopObservingVolumes();
    // Sends `message` to every remote that may hear it (verified, or without encryption).
    void broadcast(const SVProtocolMessage& message);

    const Limits limits_;
    mutable std::mutex mutex_;  // the registry, the endpoints, the services, the pair-setup slot
    bool running_ = false;
    std::unique_ptr<SVRunLoopThread> streamsThread_;
    std::shared_ptr<platform::streams::Listener> streamingService_;
    std::pair<dev_t, ino_t> serviceSocket_{};  // the socket file it bound, removed at stop
    std::shared_ptr<SVDExternalDeviceNetworkServices> networkServices_;
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> connectedClients_;
    std::vector<std::shared_ptr<SVDSonivoClient>> tvEndpoints_;
    std::set<const void*> beingDisconnected_;
    // The connection whose pair setup is running, and when it began; none when free.
    std::weak_ptr<SVDExternalDeviceServerClientConnection> pairSetupOwner_;
    std::chrono::steady_clock::time_point pairSetupStarted_{};
    std::chrono::steady_clock::time_point pairSetupNotBefore_{};
    unsigned pairSetupFailures_ = 0;
    // The most work and voice audio one remote had queued at once, kept past its connection.
    size_t mostQueuedWork_ = 0, mostQueuedAudioBytes_ = 0;
    std::shared_ptr<SVDExternalDevicePairingHandler> pairing_;
    std::atomic<uint32_t> gameControllerInputMode_{0};
    std::shared_ptr<platform::queue::Queue> timerQueue_;
    std::shared_ptr<SVDHIDEventManager> hidEventManager_;
    std::shared_ptr<SVDNowPlayingStateObserver> stateObserver_;
    std::shared_ptr<SVDSleepObserver> sleepObserver_;
    // Orders broadcasts, the playback-state push and the initial sync: each goes out whole.
    std::mutex pushMutex_;
    std::vector<uint64_t> observers_;  // in-process notification observers while running
    int volumeChangeToken_ = -1;       // the output context's volume-change notification
    // The game-controller service's interruption notification.
    int gameControllerInterruptedToken_ = -1;
    // Device searches in flight, each held until its completion ran, with the remote it serves.
    struct ReconSession {
        const void* client;
        std::shared_ptr<void> search;
    };
    std::vector<ReconSession> _activeReconSessions;  // under mutex_
    // One sleep assertion serves every remote that introduces itself while it holds.
    std::mutex keepAwakeMutex_;
    std::shared_ptr<SVDSleepAssertion> keepAwake_;
    std::chrono::steady_clock::time_point keepAwakeUntil_{};
};
