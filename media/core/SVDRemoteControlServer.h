#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/core/SVDDiagnostic.h"
#include "media/client/SVValues.h"
#include "media/core/SVDPhoneCallObserver.h"
#include "media/core/SVDRemoteControlCommand.h"
#include "media/core/SVDTavelReceiver.h"
#include "platform/queue/Queue.h"

// Send errors of commands.
enum : uint64_t {
    kSVDSendErrorNone = 0,
    kSVDSendErrorNoDestination = 1,
    kSVDSendErrorConnectionBroke = 2,
    kSVDSendErrorIgnored = 3,
    kSVDSendErrorLaunchFailed = 4,
    kSVDSendErrorExpired = 5,
    kSVDSendErrorCustomOriginGone = 6,
    // The app did not answer in time; a later answer is dropped.
    kSVDSendErrorTimedOut = 7,
    // The app already has as many commands waiting as it may.
    kSVDSendErrorQueueFull = 8,
};

inline constexpr const char* kSVDEntitlementAppLaunch = "com.zelko.sonivod.app-launch";

// Routes remote-control commands to the app that should get them and answers each once.
class SVDRemoteControlServer : public SVDTavelReceiver,
                               public std::enable_shared_from_this<SVDRemoteControlServer> {
  public:
    using Completion = std::function<void(uint64_t sendError, std::vector<uint8_t> statuses)>;
    using BroadcastCompletion =
        std::function<void(uint64_t sendError, std::vector<SVBroadcastCommandResponse> responses)>;
    static std::shared_ptr<SVDRemoteControlServer> create();
    ~SVDRemoteControlServer() override;

    void sendRemoteControlCommand(const SVDRemoteControlCommand& command, Completion completion = nullptr);
    // To every client that may be the now-playing app (or the one route of the command).
    void broadcastRemoteControlCommand(const SVDRemoteControlCommand& command, BroadcastCompletion completion);
    void sendRemoteControlCommand(const SVDRemoteControlCommand& command,
                                  const std::vector<std::shared_ptr<SVDSonivoClient>>& clients,
                                  BroadcastCompletion completion);
    // Drops the contexts that this client started.
    void clearContextsForClient(const std::shared_ptr<SVDSonivoClient>& client);
    bool isProcessingPlayCommand();
    std::vector<std::shared_ptr<SVDSonivoClient>> remoteControlClients();
    // The contexts, by id (diagnostics and tests).
    std::map<std::string, SVDRemoteControlContext> remoteControlContexts();
    void collectDiagnostic(SVDDiagnostic& diagnostic);
    // From the daemon's start on (see SVDSonivoServer.h).
    void drainOnMainQueue() { serialQueue_->setTarget(platform::queue::Queue::main()); }

    static constexpr const char* kAccessoryProcessNamesKey = SVDRemoteControlCommand::kAccessoryProcessNamesKey;
    // How long an app has to answer a command (shortened by tests).
    static std::chrono::milliseconds& commandTimeoutForTesting();
    // Contexts are kept per originating app up to this many (the least recently used go first),
    // and one unused this long is dropped.
    static constexpr size_t kMaximumContextsPerApp = 16;
    static std::chrono::seconds& contextIdleLifetimeForTesting();
    // Commands waiting for their app: at most this many per app; one waits at most
    // kQueuedCommandLifetime and is answered 5 when its app has not come by then.
    static constexpr size_t kMaximumQueuedCommandsPerApp = 32;
    static std::chrono::milliseconds& queuedCommandLifetimeForTesting();
    // A queued play command is sent again this often until the app plays (at most 5 times).
    static std::chrono::milliseconds& queuedPlayRetryIntervalForTesting();
    // The commands waiting for each app (diagnostics and tests).
    std::map<std::string, size_t> enqueuedCommandCounts();

  private:
    SVDRemoteControlServer();
    void installHandlers();
    void sendLocalCommand(const SVDRemoteControlCommand& command, Completion completion);
    void sendExternalCommand(const SVDRemoteControlCommand& command, Completion completion);
    bool shouldIgnoreCommand(const SVDRemoteControlCommand& command);
    void deliver(const SVDRemoteControlCommand& command, const std::shared_ptr<SVDSonivoClient>& destination,
                 Completion completion);
    std::optional<std::string> resolvedLocalDeviceDestinationAppDisplayIdentifier(
        const SVDRemoteControlCommand& command);
    std::shared_ptr<SVDSonivoClient> destinationClient(const SVDRemoteControlCommand& command);
    std::optional<std::string> contextuallyAwareDestinationAppDisplayID(const SVDRemoteControlCommand& command);
    // Finds or makes the command's context; none without a context id.
    SVDRemoteControlContext* _onQueue_contextForCommand(const SVDRemoteControlCommand& command, bool create);
    void _onQueue_expireContexts();

    // Command queues of apps that are not there yet.
    void enqueueCommand(SVDRemoteControlCommand command, const std::string& app, Completion completion);
    void sendQueuedCommandsForDestinationClient(const std::shared_ptr<SVDSonivoClient>& client);
    void sendQueuedCommands(std::vector<SVDRemoteControlCommand> commands, const std::shared_ptr<SVDSonivoClient>& client,
                            bool retry);
    void sendQueuedPlayCommand(std::vector<SVDRemoteControlCommand> remaining,
                               const std::shared_ptr<SVDSonivoClient>& client);
    // The removed commands are answered with `sendError`.
    void clearQueuedCommandsForApplication(const std::string& app, uint64_t sendError);

    // Commands sent to apps and not yet answered, by deadline, on serialQueue_: one timer for the
    // earliest rather than one per command, so that an answered command leaves nothing behind.
    class AnswerDeadlines;

    struct Context {
        SVDRemoteControlContext context;
        std::chrono::steady_clock::time_point lastUsed;
    };
    // Drains on the main queue once the daemon starts, where the clients' messages and the apps'
    // answers are handled: a command's bookkeeping then runs inline from arrival to reply
    // instead of waiting for another thread, and the state still has this one queue.
    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    // Held by the timer as well, so that a time-out still answers after the server went.
    const std::shared_ptr<AnswerDeadlines> deadlines_;
    std::map<std::string, Context> remoteControlContexts_;
    struct Queued {
        uint64_t id;
        SVDRemoteControlCommand command;
    };
    std::map<std::string, std::vector<Queued>> commandQueuesForDisplayIDs_;
    uint64_t nextQueuedID_ = 0;
    uint64_t canBeNowPlayingObserver_ = 0;
    // A counter of its own, not guarded by the serial queue: a play command would otherwise wait
    // for that queue twice on its way to the app.
    std::atomic<int32_t> playCommandsBeingProcessed_{0};
    std::unique_ptr<SVDPhoneCallObserver> callObserver_;
};
