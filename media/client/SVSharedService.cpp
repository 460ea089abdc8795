/*
 * Holds the process's connection to the daemon and sends messages over it. Each send asks
 * connection() for the current one, which is reused while valid and replaced otherwise. Incoming
 * messages that parse as notifications are posted in-process, and others are dropped.
 */
#include "media/client/SVSharedService.h"

#include "media/client/SVDefines.h"
#include "media/client/SVNotification.h"
#include "platform/notify/NotificationCenter.h"

SVSharedService* SVGetSharedService() {
    // Initialised once even when first calls race, and not deleted, so it stays usable while other
    // statics are destroyed at exit.
    static SVSharedService* service = new SVSharedService();
    return service;
}

std::shared_ptr<SVTavelConnection> SVSharedService::connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection that ended (the daemon restarted) is replaced by a fresh one.
    if (connection_ && connection_->isValid()) return connection_;
    // The mutex is held until the new connection is resumed, so two first callers cannot open two.
    connection_ = SVTavelConnection::connectToService(
        kSVSonivoServiceName, platform::queue::Queue::createSerial("com.zelko.sonivo.sharedService"));
    connection_->setMessageHandler([](const platform::tavel::Object& message) {
        std::string name;
        platform::Value userInfo;
        if (SVNotificationMessageParse(message, name, userInfo))
            platform::notify::NotificationCenter::defaultCenter().post(name, nullptr, userInfo);
    });
    connection_->resume();
    return connection_;
}

platform::tavel::Object SVSharedService::sendMessageWithReplySync(const platform::tavel::Object& message,
                                                                  std::chrono::milliseconds timeout) {
    // The lock ends when connection() returns, so waiting for a reply does not block other
    // senders.
    return connection()->sendMessageWithReplySync(message, timeout);
}

void SVSharedService::disconnect() {
    std::shared_ptr<SVTavelConnection> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old.swap(connection_);
    }
    // Invalidated after the lock is released; a sender arriving meanwhile opens a new connection.
    if (old) old->invalidate();
}

void SVSharedService::sendMessage(const platform::tavel::Object& message) {
    connection()->sendMessage(message);
}

void SVSharedService::sendMessageWithReply(const platform::tavel::Object& message,
                                           platform::tavel::QueueRef queue,
                                           platform::tavel::Connection::ReplyHandler handler) {
    connection()->sendMessageWithReply(message, std::move(queue), std::move(handler));
}
