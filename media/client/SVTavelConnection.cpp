/*
 * Routes the events of a raw tavel connection to two replaceable handlers, with one mutex guarding
 * the handlers and the invalidated flag. create() hooks handleEvent() to the raw connection; from
 * then on dictionaries go to the message handler and the connection-invalid error goes to the
 * invalidation handler. Set both handlers before resume(), because an event that finds no handler
 * is dropped. Sends go straight to the raw connection without taking the mutex.
 */
#include "media/client/SVTavelConnection.h"

#include "media/client/SVDefines.h"

using platform::tavel::Object;

std::shared_ptr<SVTavelConnection> SVTavelConnection::create(
    std::shared_ptr<platform::tavel::Connection> connection, platform::tavel::QueueRef queue) {
    if (!connection) return nullptr;
    std::shared_ptr<SVTavelConnection> self(new SVTavelConnection(std::move(connection), std::move(queue)));
    // The event handler holds only a weak reference. A strong one would form a cycle (this object
    // owns the connection, which owns the handler), and the destructor that cancels the connection
    // would not run.
    std::weak_ptr<SVTavelConnection> weak = self;
    self->connection_->setEventHandler([weak](const Object& event) {
        if (auto strong = weak.lock()) strong->handleEvent(event);
    });
    return self;
}

std::shared_ptr<SVTavelConnection> SVTavelConnection::connectToService(std::string_view serviceName,
                                                                       platform::tavel::QueueRef queue) {
    return create(platform::tavel::Connection::createServiceConnection(serviceName, queue), queue);
}

SVTavelConnection::SVTavelConnection(std::shared_ptr<platform::tavel::Connection> connection,
                                     platform::tavel::QueueRef queue)
    : connection_(std::move(connection)), queue_(std::move(queue)) {
    // With a null queue the connection keeps the target queue it already has.
    if (queue_) connection_->setTargetQueue(queue_);
}

SVTavelConnection::~SVTavelConnection() {
    connection_->cancel();
}

void SVTavelConnection::setMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    messageHandler_ = std::move(handler);
}

void SVTavelConnection::setInvalidationHandler(InvalidationHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void SVTavelConnection::resume() {
    connection_->resume();
}

void SVTavelConnection::invalidate() {
    connection_->cancel();
}

bool SVTavelConnection::isValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Turns false when handleEvent() sees the connection-invalid error; invalidate() itself does
    // not touch the flag.
    return !invalidated_;
}

void SVTavelConnection::handleEvent(const Object& event) {
    if (event.isDictionary()) {
        MessageHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied under the lock but called outside it, so a handler may replace itself or call
            // isValid() without deadlocking on the non-recursive mutex.
            handler = messageHandler_;
        }
        if (handler) handler(event);
        return;
    }
    if (event.asError() == platform::tavel::ErrorKind::ConnectionInvalid) {
        InvalidationHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The flag makes a repeated error a no-op, so the invalidation handler runs at most
            // once. Both stored handlers are given up here, which releases whatever they captured.
            if (invalidated_) return;
            invalidated_ = true;
            handler = std::move(invalidationHandler_);
            messageHandler_ = nullptr;
        }
        if (handler) handler();
    }
}

void SVTavelConnection::sendMessage(const Object& message) {
    connection_->send(message);
}

void SVTavelConnection::sendMessageWithReply(const Object& message, platform::tavel::QueueRef replyQueue,
                                             platform::tavel::Connection::ReplyHandler handler) {
    connection_->sendWithReply(message, std::move(replyQueue), std::move(handler));
}

Object SVTavelConnection::sendMessageWithReplySync(const Object& message, std::chrono::milliseconds timeout) {
    return connection_->sendWithReplySync(message, timeout);
}

platform::tavel::Object SVTavelMessageCreate(uint64_t id) {
    auto message = platform::tavel::Object::dictionary();
    message.set(kSVTavelMessageIDKey, platform::tavel::Object::uint64(id));
    return message;
}
