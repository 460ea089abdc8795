#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tavel/Object.h"
#include "platform/tavel/PeerIdentity.h"
#include "platform/tavel/Queue.h"

namespace platform::tavel {

namespace detail {
class ConnectionCore;
}

// A connection of the named-service messaging: a client of a named service, a peer accepted
// by a listener, a listener (named or anonymous), or a client of an anonymous endpoint.
//
// Events go to the event handler on the target queue, one at a time and in order:
//  - a dictionary: a message from the peer;
//  - a connection object: a new peer (listeners only), suspended until resumed;
//  - error "connection interrupted": the service went away but may come back (clients of a
//    named service; the next send connects again);
//  - error "connection invalid": cancelled, never reachable, the peer is gone for good,
//    or the peer sent a malformed frame. No event follows it.
// Connections start suspended: nothing is connected, read or delivered before resume().
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using EventHandler = std::function<void(const Object& event)>;
    using ReplyHandler = std::function<void(const Object& replyOrError)>;

    // A client of the named service. A name nobody serves (and the service manager does not
    // hold) gives "connection invalid".
    static std::shared_ptr<Connection> createServiceConnection(std::string_view serviceName,
                                                               QueueRef targetQueue = nullptr);
    // A client of the named service served at the socket `path` (another root's service
    // directory), otherwise as createServiceConnection.
    static std::shared_ptr<Connection> createServiceConnectionAt(std::string path, std::string_view serviceName,
                                                                 QueueRef targetQueue = nullptr);
    // The listener of a named service: the socket handed over by the service manager when
    // there is one, else a socket of its own. Null (with the reason) when neither works.
    static std::shared_ptr<Connection> createServiceListener(std::string_view serviceName,
                                                             QueueRef targetQueue = nullptr,
                                                             std::string* error = nullptr);
    // A listener that has no name; reach it through createEndpoint().
    static std::shared_ptr<Connection> createAnonymousListener(QueueRef targetQueue = nullptr);
    // A client of the anonymous listener behind `endpoint`.
    static std::shared_ptr<Connection> createFromEndpoint(const std::shared_ptr<Endpoint>& endpoint,
                                                          QueueRef targetQueue = nullptr);
    // Wraps a listening socket (for instance one passed by the service manager).
    static std::shared_ptr<Connection> createListenerFromSocket(int listeningFd, std::string serviceName,
                                                                QueueRef targetQueue = nullptr);

    // Memory all connections of this process may buffer for frames they are still receiving
    // (64 MiB unless set). A connection whose next frame does not fit waits, unread, until
    // others give memory back; one alone always gets a whole frame.
    static void setInputBudget(size_t bytes);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void setEventHandler(EventHandler handler);
    void setTargetQueue(QueueRef queue);
    QueueRef targetQueue() const;
    // Per-connection context; the finaliser runs on the target queue with the context once
    // the connection object itself is gone.
    void setContext(void* context);
    void* context() const;
    void setFinalizer(std::function<void(void*)> finalizer);

    void resume();
    // Ends the connection: pending replies get "connection invalid", then the event handler
    // gets "connection invalid" once. Messages already handed to send() are flushed first.
    void cancel();

    // One-way message (a dictionary). A reply made with createReply() goes back to the
    // request it answers, whichever connection send() is called on.
    void send(const Object& message);
    // Sends and runs `handler` on `replyQueue` (the target queue when null) with the reply,
    // or with an error when the connection breaks before it comes.
    void sendWithReply(const Object& message, QueueRef replyQueue, ReplyHandler handler);
    // Sends and blocks the calling thread until the reply (or an error; "reply timed out"
    // when `timeout` passes first). Must not be called on the target queue for a reply that
    // that queue would have to produce.
    Object sendWithReplySync(const Object& message,
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Runs `block` on the target queue once every message sent before it has been handed
    // to the kernel.
    void sendBarrier(std::function<void()> block);

    // Endpoint of an anonymous listener (null for other connections).
    std::shared_ptr<Endpoint> createEndpoint();

    // The peer as the kernel knows it (null before a client has connected).
    std::shared_ptr<const PeerIdentity> peer() const;
    AuditToken auditToken() const { return peer(); }
    pid_t pid() const;
    uid_t euid() const;
    gid_t egid() const;
    // Whether the peer runs as root or as this process's own user: the only clients a
    // service's control side (driving it by hand, test hooks) answers.
    bool isRootOrOwnUser() const;
    // The peer's entitlement value, null when it has none.
    Object copyEntitlementValue(std::string_view name) const;
    // Does the peer hold entitlement `name` (with exactly `value` when given)?
    bool hasEntitlement(std::string_view name, const std::optional<Object>& value = std::nullopt) const;
    // Does the peer hold yes/no entitlement `name` as boolean true (PeerIdentity::isEntitled)?
    bool isEntitled(std::string_view name) const;

    // The service name (listeners and their peers, named clients); empty otherwise.
    const std::string& serviceName() const;

  private:
    friend class detail::ConnectionCore;
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace platform::tavel
