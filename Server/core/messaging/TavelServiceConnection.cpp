/*
 * Wraps one client connection to a named helper service: builds the dictionaries that go out and
 * turns the events that come in into delegate calls. The constructor ties the connection's event
 * handler and finalizer to a separately owned Shared block, so they keep working when the wrapper
 * is gone. That block holds the delegate, the flags and the pending completion under its mutex.
 * The completion is started by whichever of cancel() and the finalizer comes second.
 */
#include "Server/core/messaging/TavelServiceConnection.h"

#include "Server/platform/LogCategories.h"

using platform::tavel::ErrorKind;
using platform::tavel::Object;

namespace {
platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}
}  // namespace

TavelServiceConnection::TavelServiceConnection(TavelServiceConnectionDelegate* delegate, std::string serviceName,
                                               std::shared_ptr<platform::queue::Queue> queue)
    : shared_(std::make_shared<Shared>()), queue_(std::move(queue)) {
    shared_->delegate = delegate;
    shared_->serviceName = std::move(serviceName);
    connection_ = platform::tavel::Connection::createServiceConnection(shared_->serviceName, queue_);
    // The handlers capture this copy and not `this`, so each closure keeps Shared alive by itself
    // and an event that arrives after the wrapper's destruction still finds valid state.
    std::shared_ptr<Shared> shared = shared_;
    connection_->setEventHandler([shared](const Object& event) { handleEvent(shared, event); });
    connection_->setContext(shared_.get());
    connection_->setFinalizer([shared](void*) {
        platform::log::logDebug(tavelLog(), "TavelServiceConnection (%{public}s) finalized",
                                shared->serviceName.c_str());
        std::function<void()> completion;
        {
            std::lock_guard<std::mutex> lock(shared->m);
            // Setting the flag and taking the completion under one lock settles the race with
            // cancel(): if cancel() came first, its completion is found here, otherwise cancel()
            // sees the flag and starts it itself.
            shared->finalized = true;
            completion = std::move(shared->cancelCompletion);
            shared->cancelCompletion = nullptr;
        }
        if (completion) completion();
    });
}

TavelServiceConnection::~TavelServiceConnection() {
    {
        std::lock_guard<std::mutex> lock(shared_->m);
        shared_->delegate = nullptr;
    }
    // An owner that did not cancel still must not leave a live connection behind.
    if (connection_) {
        {
            std::lock_guard<std::mutex> lock(shared_->m);
            // Marks the ConnectionInvalid event that follows as the owner's doing, so
            // handleEvent() does not log it as an error.
            shared_->cancelled = true;
        }
        connection_->cancel();
    }
}

void TavelServiceConnection::resume() {
    if (connection_) connection_->resume();
}

void TavelServiceConnection::cancel(std::function<void()> completion) {
    // Once the completion is handed over it may run at once on another thread and delete this
    // object (an owner's release does): what is needed after that is taken first.
    const std::shared_ptr<Shared> shared = shared_;
    const std::shared_ptr<platform::queue::Queue> queue = queue_;
    // Leaves connection_ null, which is how the other methods recognise a cancelled connection:
    // later sends are refused with a log line, resume() does nothing and the destructor does not
    // cancel again.
    const std::shared_ptr<platform::tavel::Connection> connection = std::move(connection_);
    std::function<void()> now;
    {
        std::lock_guard<std::mutex> lock(shared->m);
        // Has to be set before connection->cancel() below, because handleEvent() reports the
        // resulting invalid event to the delegate as a loss unless the flag is already up.
        shared->cancelled = true;
        if (shared->finalized)
            now = std::move(completion);
        else
            shared->cancelCompletion = std::move(completion);
    }
    // Already gone (the service was never reachable, or ended the link): nothing more will
    // come, so the completion runs now, on the queue as it would have, and outside the lock,
    // which the destructor it may run takes too.
    if (now) {
        if (queue)
            queue->async(std::move(now));
        else
            now();
    }
    if (connection) connection->cancel();
}

// For example, name "ping" with null arguments gives {"kMsgId": "ping"}; handleEvent() does the
// reverse and hands the delegate a null Object when the arguments key is missing.
Object TavelServiceConnection::createMessage(std::string_view name, Object arguments) {
    Object message = Object::dictionary();
    message.set(kTavelServiceMessageId, Object::string(name));
    if (!arguments.isNull()) message.set(kTavelServiceMessageArgs, std::move(arguments));
    return message;
}

void TavelServiceConnection::sendMessage(std::string_view name, Object arguments, ReplyHandler replyHandler) {
    sendRawMessage(createMessage(name, std::move(arguments)), std::move(replyHandler));
}

void TavelServiceConnection::sendRawMessage(const Object& message, ReplyHandler replyHandler) {
    // After cancel() the message is dropped and the reply handler is never called, so a caller
    // must not wait for it.
    if (!connection_) {
        platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) send after cancel",
                                shared_->serviceName.c_str());
        return;
    }
    if (replyHandler)
        connection_->sendWithReply(message, queue_, std::move(replyHandler));
    else
        connection_->send(message);
}

bool TavelServiceConnection::sendMessageSync(std::string_view name, Object arguments, const ReplyHandler& replyHandler,
                                             std::chrono::milliseconds timeout) {
    return sendRawMessageSync(createMessage(name, std::move(arguments)), replyHandler, timeout);
}

bool TavelServiceConnection::sendRawMessageSync(const Object& message, const ReplyHandler& replyHandler,
                                                std::chrono::milliseconds timeout) {
    if (!connection_) {
        platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) send after cancel",
                                shared_->serviceName.c_str());
        return false;
    }
    Object reply = connection_->sendWithReplySync(message, timeout);
    if (reply.isError()) {
        platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) got no reply: %{public}s",
                                shared_->serviceName.c_str(), reply.description().c_str());
        return false;
    }
    if (replyHandler) replyHandler(reply);
    return true;
}

std::shared_ptr<const platform::tavel::PeerIdentity> TavelServiceConnection::peer() const {
    // Also null after cancel(), since the connection has been moved out by then.
    return connection_ ? connection_->peer() : nullptr;
}

void TavelServiceConnection::handleEvent(const std::shared_ptr<Shared>& shared, const Object& event) {
    TavelServiceConnectionDelegate* delegate;
    bool cancelled;
    {
        // The lock covers the copying alone. Delegate calls are made without it, so a delegate may
        // call cancel() from inside a callback, which would otherwise lock the same non-recursive
        // mutex twice.
        std::lock_guard<std::mutex> lock(shared->m);
        delegate = shared->delegate;
        cancelled = shared->cancelled;
    }
    // Read without the lock: the name is set in the constructor before the handlers are installed
    // and does not change afterwards.
    const char* name = shared->serviceName.c_str();
    if (event.isDictionary()) {
        if (!delegate) return;
        const Object* args = event.get(kTavelServiceMessageArgs);
        delegate->messageReceived(std::string(event.getString(kTavelServiceMessageId).value_or("")),
                                  args ? *args : Object());
        return;
    }
    if (auto error = event.asError()) {
        if (*error == ErrorKind::ConnectionInterrupted) {
            platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) interrupted", name);
            if (delegate) delegate->connectionInterrupted();
        } else if (*error == ErrorKind::ConnectionInvalid) {
            // The owner's own cancel ends here too: that one is not news.
            if (cancelled) return;
            platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) invalidated", name);
            if (delegate) delegate->connectionInvalidated();
        } else {
            platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) error: %{public}s", name,
                                    event.description().c_str());
        }
        return;
    }
    platform::log::logError(tavelLog(), "TavelServiceConnection (%{public}s) event: %{public}s", name,
                            event.description().c_str());
}
