#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/core/SVDPhoneCallObserver.h"
#include "media/core/SVDTavelReceiver.h"
#include "platform/queue/Queue.h"

// Send errors of commands.
enum : uint64_t {
    kSVDSendErrorNone = 0,
    kSVDSendErrorNoDestination = 1,
    kSVDSendErrorConnectionBroke = 2,
    kSVDSendErrorIgnored = 3,
    kSVDSendErrorCustomOriginGone = 6,
    // The app did not answer in time; a later answer is dropped.
    kSVDSendErrorTimedOut = 7,
};

// Routes remote-control commands to the app that should get them and answers each once.
class SVDRemoteControlServer : public SVDTavelReceiver,
                               public std::enable_shared_from_this<SVDRemoteControlServer> {
  public:
    using Completion = std::function<void(uint64_t sendError, std::vector<uint8_t> statuses)>;
    static std::shared_ptr<SVDRemoteControlServer> create();

    void sendRemoteControlCommand(const SVDRemoteControlCommandRecord& command, Completion completion);
    void clearContextsForClient(const std::shared_ptr<SVDSonivoClient>&) {}
    bool isProcessingPlayCommand();
    std::vector<std::shared_ptr<SVDSonivoClient>> remoteControlClients();

    // Preference (array of process names) of the senders whose commands count as an accessory's.
    static constexpr const char* kAccessoryProcessNamesKey = "AccessoryProcessNames";
    // How long an app has to answer a command (shortened by tests).
    static std::chrono::milliseconds& commandTimeoutForTesting();

  private:
    SVDRemoteControlServer();
    void installHandlers();
    void sendLocalCommand(const SVDRemoteControlCommandRecord& command, Completion completion);
    void deliver(const SVDRemoteControlCommandRecord& command,
                 const std::shared_ptr<SVDSonivoClient>& destination, Completion completion);
    std::shared_ptr<SVDSonivoClient> destinationClient(const SVDRemoteControlCommandRecord& command);

    const std::shared_ptr<platform::queue::Queue> serialQueue_;
    int32_t playCommandsBeingProcessed_ = 0;
    std::unique_ptr<SVDPhoneCallObserver> callObserver_;
};
