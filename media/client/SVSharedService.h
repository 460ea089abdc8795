#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "media/client/SVTavelConnection.h"

// The process's one connection to sonivod, opened on first use. Notifications the daemon
// sends arrive on the in-process notification centre under their own names.
class SVSharedService {
  public:
    // Bounded: an unanswered request gives the "reply timed out" error.
    platform::tavel::Object sendMessageWithReplySync(const platform::tavel::Object& message,
                                                     std::chrono::milliseconds timeout);
    void sendMessage(const platform::tavel::Object& message);
    // The reply (or the connection's error) arrives on `queue`.
    void sendMessageWithReply(const platform::tavel::Object& message, platform::tavel::QueueRef queue,
                              platform::tavel::Connection::ReplyHandler handler);
    // Opens the connection now, so that the daemon's notifications start to arrive.
    void connect() { connection(); }
    // Tests: ends the connection, so the next message opens one to the daemon serving then.
    void disconnect();

  private:
    friend SVSharedService* SVGetSharedService();
    SVSharedService() = default;
    std::shared_ptr<SVTavelConnection> connection();

    std::mutex mutex_;
    std::shared_ptr<SVTavelConnection> connection_;
};

SVSharedService* SVGetSharedService();
