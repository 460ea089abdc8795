#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVTavelConnection.h"
#include "media/client/SVValues.h"

// The app side of now playing: a media app publishes its own state to the daemon and answers
// the commands and playback-queue requests the daemon sends it, over one connection. What it
// publishes is always its own (the daemon takes the sender's identity), on its default player.
class SVNowPlayingApp : public std::enable_shared_from_this<SVNowPlayingApp> {
  public:
    // A command and its options (a dictionary, empty without options) -> status numbers.
    using CommandHandler = std::function<std::vector<int64_t>(uint32_t command, const platform::Value& options)>;
    // A request -> the part of the queue it asks for, or none (the daemon keeps what it has).
    using PlaybackQueueRequestHandler = std::function<std::optional<SVPlaybackQueue>(const SVPlaybackQueueRequest&)>;

    // None when the daemon does not answer within `timeout`.
    static std::shared_ptr<SVNowPlayingApp> connect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    ~SVNowPlayingApp();

    // Handlers run on the app's own queue; without one, commands are answered with no statuses
    // and requests with nothing.
    void setCommandHandler(CommandHandler handler);
    void setPlaybackQueueRequestHandler(PlaybackQueueRequestHandler handler);

    // Each answers the daemon's error code (0 success), or kSVErrorCodeSendFailed when the
    // daemon did not answer.
    void setCanBeNowPlaying(bool value);
    uint64_t setPlaybackState(SVPlaybackState state);
    uint64_t setPlaybackQueue(const SVPlaybackQueue& queue);
    uint64_t updatePlaybackQueue(const SVPlaybackQueue& queue);
    uint64_t setSupportedCommands(const std::vector<SVCommandInfo>& commands);

    pid_t daemonPID() const { return connection_->pid(); }

  private:
    SVNowPlayingApp() = default;
    void handleMessage(const platform::tavel::Object& message);
    uint64_t request(platform::tavel::Object message);

    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<SVTavelConnection> connection_;
    mutable std::mutex mutex_;
    CommandHandler commandHandler_;
    PlaybackQueueRequestHandler requestHandler_;
};
