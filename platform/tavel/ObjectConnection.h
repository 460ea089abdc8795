#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"
#include "platform/tavel/Connection.h"

// The object form of the messaging: an exported object answers the named methods of an
// interface, each call carrying an argument list and getting exactly one reply (when the
// method has one); the other side calls through a proxy.
namespace platform::tavel {

// One argument of a call or reply: a core value that may hold endpoints of anonymous
// listeners. An endpoint has no core equivalent, so the value holds a marker (endpointMarker)
// at each place where one goes, and the argument keeps the endpoints the markers name.
class Argument : public platform::Value {
  public:
    using Endpoints = std::vector<std::shared_ptr<Endpoint>>;
    using platform::Value::Value;
    Argument() = default;
    Argument(const platform::Value& value) : platform::Value(value) {}
    Argument(platform::Value&& value) : platform::Value(std::move(value)) {}

    // `value` with markers for the endpoints, in the order of `endpoints`.
    static Argument withEndpoints(platform::Value value, Endpoints endpoints);
    // One endpoint as a whole argument (none gives null).
    static Argument endpoint(std::shared_ptr<Endpoint> endpoint);
    // The marker of the `index`-th endpoint.
    static platform::Value endpointMarker(size_t index);

    // The endpoint that `marker` (a part of this argument's value) names; null for any
    // other value.
    std::shared_ptr<Endpoint> endpointFor(const platform::Value& marker) const;
    std::shared_ptr<Endpoint> asEndpoint() const { return endpointFor(*this); }
    const Endpoints& endpoints() const { return endpoints_; }

  private:
    Endpoints endpoints_;
};

using Arguments = std::vector<Argument>;
using ReplyBlock = std::function<void(Arguments replyArguments)>;
using ErrorHandler = std::function<void(const platform::Error& error)>;

// Errors handed to proxy error handlers.
constexpr const char* kObjectErrorDomain = "TavelErrorDomain";
enum ObjectErrorCode : int64_t {
    kObjectErrorInterrupted = 4097,   // "connection interrupted"
    kObjectErrorInvalid = 4099,       // "connection invalid"
    kObjectErrorReplyInvalid = 4101,  // the peer could not run the call or never replied
};

// The methods of an interface: selector, number of arguments, whether a reply block follows.
class Interface {
  public:
    struct Method {
        size_t argumentCount = 0;
        bool hasReply = true;
    };
    Interface() = default;
    explicit Interface(std::string name) : name_(std::move(name)) {}
    Interface& method(std::string selector, size_t argumentCount, bool hasReply = true);
    const Method* find(std::string_view selector) const;
    const std::string& name() const { return name_; }
    bool empty() const { return methods_.empty(); }

  private:
    std::string name_;
    std::map<std::string, Method, std::less<>> methods_;
};

// What an exported object does with a call. `reply` must be called once for methods that
// have a reply; one dropped uncalled answers the caller with kObjectErrorReplyInvalid.
class ExportedObject {
  public:
    virtual ~ExportedObject() = default;
    virtual void invoke(const std::string& selector, Arguments arguments, ReplyBlock reply) = 0;
};

// An exported object made of one function per selector.
class MethodTable : public ExportedObject {
  public:
    using Method = std::function<void(Arguments arguments, ReplyBlock reply)>;
    MethodTable& on(std::string selector, Method method);
    void invoke(const std::string& selector, Arguments arguments, ReplyBlock reply) override;

  private:
    std::map<std::string, Method, std::less<>> methods_;
};

class ObjectConnection;

// Calls methods of the remote object. Proxies made with an error handler call it (on the
// connection's queue) instead of the reply when the call fails; synchronous proxies block
// until the reply, which then runs on the calling thread.
class RemoteProxy {
  public:
    void invoke(const std::string& selector, Arguments arguments, ReplyBlock reply = nullptr);

  private:
    friend class ObjectConnection;
    std::weak_ptr<ObjectConnection> connection_;
    ErrorHandler errorHandler_;
    bool synchronous_ = false;
};

class ObjectConnection : public std::enable_shared_from_this<ObjectConnection> {
  public:
    // A client of a named service.
    static std::shared_ptr<ObjectConnection> createServiceConnection(std::string_view serviceName,
                                                                     QueueRef queue = nullptr);
    // A client of an anonymous listener.
    static std::shared_ptr<ObjectConnection> createFromEndpoint(const std::shared_ptr<Endpoint>& endpoint,
                                                                QueueRef queue = nullptr);
    // Wraps a message connection that nobody has resumed yet.
    static std::shared_ptr<ObjectConnection> wrap(std::shared_ptr<Connection> connection,
                                                  QueueRef queue = nullptr);
    ~ObjectConnection();

    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    std::shared_ptr<ExportedObject> exportedObject() const;
    void setRemoteObjectInterface(Interface interface);
    std::shared_ptr<RemoteProxy> remoteObjectProxy();
    std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(ErrorHandler handler);
    std::shared_ptr<RemoteProxy> synchronousRemoteObjectProxyWithErrorHandler(ErrorHandler handler);
    // Run on the connection's queue.
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    void resume();
    // Ends the connection; the invalidation handler runs once, pending calls fail.
    void invalidate();
    // Runs `block` on the connection's queue once every call sent before it has gone out.
    void addBarrierBlock(std::function<void()> block);

    pid_t processIdentifier() const { return connection_->pid(); }
    uid_t effectiveUserIdentifier() const { return connection_->euid(); }
    gid_t effectiveGroupIdentifier() const { return connection_->egid(); }
    AuditToken auditToken() const { return connection_->auditToken(); }
    // The peer's entitlement as a core value (null when it has none).
    platform::Value valueForEntitlement(std::string_view name) const;
    const std::shared_ptr<Connection>& connection() const { return connection_; }
    const QueueRef& queue() const { return queue_; }

  private:
    friend class RemoteProxy;
    ObjectConnection(std::shared_ptr<Connection> connection, QueueRef queue);
    void install();
    void handleEvent(const Object& event);
    void handleCall(const Object& message);
    void send(const std::string& selector, Arguments arguments, ReplyBlock reply, ErrorHandler errorHandler,
              bool synchronous);

    std::shared_ptr<Connection> connection_;
    QueueRef queue_;
    mutable std::mutex m_;
    Interface exportedInterface_;
    Interface remoteInterface_;
    std::shared_ptr<ExportedObject> exportedObject_;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
    bool invalidated_ = false;
    std::shared_ptr<ObjectConnection> self_;  // from resume until invalid
};

// A listener of the object form. The delegate decides per new connection; it sets the
// interfaces and exported object and resumes the connection when it accepts. A refused
// connection is closed.
class ObjectListener : public std::enable_shared_from_this<ObjectListener> {
  public:
    using Delegate =
        std::function<bool(ObjectListener& listener, const std::shared_ptr<ObjectConnection>& connection)>;
    static std::shared_ptr<ObjectListener> createServiceListener(std::string_view serviceName,
                                                                 std::string* error = nullptr);
    static std::shared_ptr<ObjectListener> createAnonymousListener();
    // Wraps a message listener (for instance the one the service manager's check-in gave).
    static std::shared_ptr<ObjectListener> wrap(std::shared_ptr<Connection> listener);
    ~ObjectListener();

    void setDelegate(Delegate delegate);
    std::shared_ptr<Endpoint> endpoint();
    void resume();
    void invalidate();
    const std::shared_ptr<Connection>& connection() const { return listener_; }

  private:
    explicit ObjectListener(std::shared_ptr<Connection> listener) : listener_(std::move(listener)) {}
    std::shared_ptr<Connection> listener_;
    std::mutex m_;
    Delegate delegate_;
    std::shared_ptr<ObjectListener> self_;  // from resume until invalid
};

}  // namespace platform::tavel
