#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/tavel/Connection.h"

// A peer connection served on one queue: incoming messages go to the message handler, the
// end of the connection to the invalidation handler (once). Used by the daemon for each
// client and by clients for their connection to the daemon.
class SVTavelConnection : public std::enable_shared_from_this<SVTavelConnection> {
  public:
    using MessageHandler = std::function<void(const platform::tavel::Object& message)>;
    using InvalidationHandler = std::function<void()>;

    // Wraps a raw connection (for instance one accepted by a listener). Not resumed.
    static std::shared_ptr<SVTavelConnection> create(std::shared_ptr<platform::tavel::Connection> connection,
                                                     platform::tavel::QueueRef queue);
    // A connection to a named service (the daemon's by default). Not resumed.
    static std::shared_ptr<SVTavelConnection> connectToService(std::string_view serviceName,
                                                               platform::tavel::QueueRef queue);
    ~SVTavelConnection();

    void setMessageHandler(MessageHandler handler);
    void setInvalidationHandler(InvalidationHandler handler);
    void resume();
    void invalidate();
    bool isValid() const;

    pid_t pid() const { return connection_->pid(); }
    const std::shared_ptr<platform::tavel::Connection>& connection() const { return connection_; }
    const platform::tavel::QueueRef& queue() const { return queue_; }

    void sendMessage(const platform::tavel::Object& message);
    void sendMessageWithReply(const platform::tavel::Object& message, platform::tavel::QueueRef replyQueue,
                              platform::tavel::Connection::ReplyHandler handler);
    // Bounded: a reply that does not come within `timeout` gives the "reply timed out" error.
    platform::tavel::Object sendMessageWithReplySync(const platform::tavel::Object& message,
                                                     std::chrono::milliseconds timeout);

  private:
    SVTavelConnection(std::shared_ptr<platform::tavel::Connection> connection,
                      platform::tavel::QueueRef queue);
    void handleEvent(const platform::tavel::Object& event);

    std::shared_ptr<platform::tavel::Connection> connection_;
    platform::tavel::QueueRef queue_;
    mutable std::mutex mutex_;
    MessageHandler messageHandler_;
    InvalidationHandler invalidationHandler_;
    bool invalidated_ = false;
};

// A message to the daemon: a dictionary carrying only its message id.
platform::tavel::Object SVTavelMessageCreate(uint64_t id);
