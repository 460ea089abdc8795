#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

// Named messages on a link from the daemon to a helper service of another process:
// {"kMsgId": name, "kMsgArgs": arguments}, the arguments left out when there are none.
constexpr const char* kTavelServiceMessageId = "kMsgId";
constexpr const char* kTavelServiceMessageArgs = "kMsgArgs";

class TavelServiceConnectionDelegate {
  public:
    virtual ~TavelServiceConnectionDelegate() = default;
    // `name` is empty when the message has none; `arguments` is null when missing.
    virtual void messageReceived(const std::string& name, const platform::tavel::Object& arguments) = 0;
    // The service went away and may come back; the connection stays usable.
    virtual void connectionInterrupted() = 0;
    // The connection can no longer be used.
    virtual void connectionInvalidated() = 0;
};

// The daemon's client of one named helper service. Events, replies and the delegate's calls
// run on the given queue, one at a time. Created suspended: the owner resumes it once its own
// set-up is done. After cancel() nothing may be sent; the completion runs on the queue once
// the connection is gone, and only then may the owner destroy the object.
class TavelServiceConnection {
  public:
    using ReplyHandler = std::function<void(const platform::tavel::Object& reply)>;
    // A synchronous send gives up after this long: a helper that never answers must not hold
    // the daemon's queue for good.
    static constexpr std::chrono::milliseconds kDefaultSyncTimeout{10000};

    TavelServiceConnection(TavelServiceConnectionDelegate* delegate, std::string serviceName,
                           std::shared_ptr<platform::queue::Queue> queue);
    ~TavelServiceConnection();
    TavelServiceConnection(const TavelServiceConnection&) = delete;
    TavelServiceConnection& operator=(const TavelServiceConnection&) = delete;

    void resume();
    void cancel(std::function<void()> completion);

    static platform::tavel::Object createMessage(std::string_view name, platform::tavel::Object arguments);
    // Without a handler the message goes one way.
    void sendMessage(std::string_view name, platform::tavel::Object arguments, ReplyHandler replyHandler = {});
    void sendRawMessage(const platform::tavel::Object& message, ReplyHandler replyHandler = {});
    // Blocks until the reply, which goes to the handler on the calling thread. False (logged,
    // handler not called) when the connection breaks or no reply comes within the timeout.
    bool sendMessageSync(std::string_view name, platform::tavel::Object arguments, const ReplyHandler& replyHandler,
                         std::chrono::milliseconds timeout = kDefaultSyncTimeout);
    bool sendRawMessageSync(const platform::tavel::Object& message, const ReplyHandler& replyHandler,
                            std::chrono::milliseconds timeout = kDefaultSyncTimeout);

    const std::string& serviceName() const { return shared_->serviceName; }
    // The service's process as the kernel and the registry know it; null before it answered.
    std::shared_ptr<const platform::tavel::PeerIdentity> peer() const;

  private:
    // What the connection's handlers reach; it outlives this object while the connection does.
    struct Shared {
        std::mutex m;
        TavelServiceConnectionDelegate* delegate = nullptr;
        std::function<void()> cancelCompletion;
        bool cancelled = false;
        // The connection runs its finaliser once it is invalid, which may come before cancel.
        bool finalized = false;
        std::string serviceName;
    };
    static void handleEvent(const std::shared_ptr<Shared>& shared, const platform::tavel::Object& event);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<platform::tavel::Connection> connection_;
};
