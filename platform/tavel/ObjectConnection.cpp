/*
 * Turns method calls into dictionary messages on a Connection and back again. A RemoteProxy passes
 * a selector and arguments to ObjectConnection::send, which encodes them; on the receiving side
 * handleEvent gives the message to handleCall, which checks it against the exported interface and
 * invokes the exported object. The answer goes back through PendingReply and ends in finishCall,
 * which picks the caller's reply block or error handler. Interfaces, handlers and the exported
 * object are guarded by m_, which is released before user callbacks run. ObjectConnection and
 * ObjectListener each hold a reference to themselves from resume() until the ConnectionInvalid
 * event arrives.
 */
#include "platform/tavel/ObjectConnection.h"

#include <optional>

#include "platform/tavel/ValueBridge.h"

namespace platform::tavel {

namespace {
// These keys are the wire format, so both peers must agree on them. A call is {"$sel": "add",
// "$args": [1, 2]}; its answer is {"$reply": [3]} or {"$error": "text"}.
constexpr const char* kSelectorKey = "$sel";
constexpr const char* kArgumentsKey = "$args";
constexpr const char* kReplyKey = "$reply";
constexpr const char* kErrorKey = "$error";

platform::Error objectError(ObjectErrorCode code, std::string text) {
    return platform::Error::make(kObjectErrorDomain, code, std::move(text));
}

// Interruption and invalidation get codes of their own. A timeout and an unsent message share
// kObjectErrorReplyInvalid, so a caller can tell those two apart only by the text.
platform::Error errorFor(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::ConnectionInterrupted:
            return objectError(kObjectErrorInterrupted, errorDescription(kind));
        case ErrorKind::ConnectionInvalid:
            return objectError(kObjectErrorInvalid, errorDescription(kind));
        case ErrorKind::ReplyTimedOut:
        case ErrorKind::MessageNotSent:
            break;
    }
    return objectError(kObjectErrorReplyInvalid, errorDescription(kind));
}

// A platform::Value has no endpoint type, so an endpoint inside one is represented by a dictionary
// with this single key, whose value is an index into the argument's endpoint list.
constexpr const char* kEndpointMarkerKey = "$tavel.endpoint";

// The index a marker names, when `v` is one.
std::optional<uint64_t> markerIndex(const platform::Value& v) {
    const auto* d = v.asDictionary();
    if (!d || d->size() != 1 || d->begin()->first != kEndpointMarkerKey) return std::nullopt;
    return d->begin()->second.asUInt();
}

// Walks the value and swaps each marker for the endpoint it names. With two endpoints, marker 1
// becomes the second one, while marker 5 is out of range and becomes a null object.
Object encodeArgument(const platform::Value& v, const Argument::Endpoints& endpoints) {
    // Without endpoints no marker can be resolved, so a dictionary that merely looks like a marker
    // travels unchanged as plain data.
    if (endpoints.empty()) return toObject(v);
    if (auto index = markerIndex(v)) {
        if (*index < endpoints.size() && endpoints[*index]) return Object::endpoint(endpoints[*index]);
        return Object();
    }
    // Containers are rebuilt item by item because a marker may sit at any depth. The marker test
    // has to come first, since a marker is itself a dictionary.
    if (const auto* items = v.asArray()) {
        Array out;
        for (const auto& item : *items) out.push_back(encodeArgument(item, endpoints));
        return Object::array(std::move(out));
    }
    if (const auto* entries = v.asDictionary()) {
        Dictionary out;
        for (const auto& [k, item] : *entries) out.emplace(k, encodeArgument(item, endpoints));
        return Object::dictionary(std::move(out));
    }
    return toObject(v);
}

// Searches arrays and dictionaries recursively, stopping at the first endpoint found.
bool holdsEndpoint(const Object& o) {
    if (o.type() == Type::Endpoint) return true;
    if (const Array* items = o.asArray())
        for (const auto& item : *items)
            if (holdsEndpoint(item)) return true;
    if (const Dictionary* entries = o.asDictionary())
        for (const auto& [k, item] : *entries)
            if (holdsEndpoint(item)) return true;
    return false;
}

// Reverse of encodeArgument: moves endpoints out into the list and leaves markers in their place.
// The array [A, 7, B] with endpoints A and B becomes [marker 0, 7, marker 1] and the list {A, B}.
platform::Value decodeArgument(const Object& o, Argument::Endpoints& endpoints) {
    if (!holdsEndpoint(o)) return toValue(o);
    if (auto e = o.asEndpoint()) {
        endpoints.push_back(std::move(e));
        // The endpoint was appended just before, so its index is the new size minus one.
        return Argument::endpointMarker(endpoints.size() - 1);
    }
    if (const Array* items = o.asArray()) {
        platform::Value::Array out;
        for (const auto& item : *items) out.push_back(decodeArgument(item, endpoints));
        return platform::Value(std::move(out));
    }
    // holdsEndpoint is true only for endpoints, arrays and dictionaries, and the first two are
    // handled above. The unchecked dereference of asDictionary() below depends on that.
    platform::Value::Dictionary out;
    for (const auto& [k, item] : *o.asDictionary()) out.emplace(k, decodeArgument(item, endpoints));
    return platform::Value(std::move(out));
}

// Each argument is encoded against its own endpoint list, so marker indices start again at 0 for
// every argument.
Object encodeArguments(const Arguments& args) {
    Array items;
    items.reserve(args.size());
    for (const auto& a : args) items.push_back(encodeArgument(a, a.endpoints()));
    return Object::array(std::move(items));
}

// A null object or one that is no array gives an empty list. A call without "$args" therefore
// matches a method declared with zero arguments.
Arguments decodeArguments(const Object* o) {
    Arguments args;
    if (const Array* items = o ? o->asArray() : nullptr)
        for (const auto& item : *items) {
            Argument::Endpoints endpoints;
            platform::Value value = decodeArgument(item, endpoints);
            args.push_back(Argument::withEndpoints(std::move(value), std::move(endpoints)));
        }
    return args;
}

// Answers a call once: with the reply arguments, or with an error when the exported object
// lets the reply block go uncalled.
struct PendingReply {
    // Keeping the request gives send() what it needs to build the reply and find the connection,
    // however late the exported object answers.
    Object request;
    bool done = false;
    std::mutex m;
    void send(const char* key, Object value) {
        {
            // Copies of the reply block may be called from several threads. Whoever sets done
            // first sends; later calls, including the one from the destructor, return here. The
            // lock is dropped before the message is sent.
            std::lock_guard<std::mutex> lock(m);
            if (done) return;
            done = true;
        }
        Object reply = createReply(request);
        auto conn = request.remoteConnection();
        if (reply.isNull() || !conn) return;
        reply.set(key, std::move(value));
        conn->send(reply);
    }
    // Runs when the last copy of the reply block is gone. If an answer was already sent, done
    // makes this a no-op; otherwise the caller gets an error instead of waiting on.
    ~PendingReply() { send(kErrorKey, Object::string("the exported object did not reply")); }
};

// Turns a reply message (or a failure) into the caller's reply block or error handler.
void finishCall(const Object& r, const ReplyBlock& reply, const ErrorHandler& errorHandler) {
    if (auto kind = r.asError()) {
        if (errorHandler) errorHandler(errorFor(*kind));
        return;
    }
    if (const Object* e = r.get(kErrorKey)) {
        if (errorHandler)
            errorHandler(
                objectError(kObjectErrorReplyInvalid, std::string(e->asString().value_or("reply invalid"))));
        return;
    }
    if (reply) reply(decodeArguments(r.get(kReplyKey)));
}
}  // namespace

// Markers inside the value must index into the given list: position 0 is the first endpoint.
Argument Argument::withEndpoints(platform::Value value, Endpoints endpoints) {
    Argument a(std::move(value));
    a.endpoints_ = std::move(endpoints);
    return a;
}

Argument Argument::endpoint(std::shared_ptr<Endpoint> endpoint) {
    if (!endpoint) return Argument();
    return withEndpoints(endpointMarker(0), {std::move(endpoint)});
}

platform::Value Argument::endpointMarker(size_t index) {
    return platform::Value::dictionary({{kEndpointMarkerKey, uint64_t{index}}});
}

// Returns null both for a value that is no marker and for an index past the end of the list.
std::shared_ptr<Endpoint> Argument::endpointFor(const platform::Value& marker) const {
    auto index = markerIndex(marker);
    return index && *index < endpoints_.size() ? endpoints_[*index] : nullptr;
}

// Declaring the same selector again replaces its earlier entry. Returning *this allows chained
// declarations.
Interface& Interface::method(std::string selector, size_t argumentCount, bool hasReply) {
    methods_[std::move(selector)] = Method{argumentCount, hasReply};
    return *this;
}

// The pointer refers into methods_ and is valid only while that entry stays. handleCall and send
// therefore use it entirely under m_, where the interface cannot be replaced.
const Interface::Method* Interface::find(std::string_view selector) const {
    auto it = methods_.find(selector);
    return it == methods_.end() ? nullptr : &it->second;
}

MethodTable& MethodTable::on(std::string selector, Method method) {
    methods_[std::move(selector)] = std::move(method);
    return *this;
}

// The table is read without a lock, so registration with on() has to be finished before calls can
// arrive.
void MethodTable::invoke(const std::string& selector, Arguments arguments, ReplyBlock reply) {
    auto it = methods_.find(selector);
    if (it != methods_.end()) it->second(std::move(arguments), std::move(reply));
    // An unknown selector drops the reply block, which answers the caller with an error.
}

// The proxy holds the connection weakly. Once that is gone, the error handler runs directly on the
// calling thread and the reply block is dropped uncalled.
void RemoteProxy::invoke(const std::string& selector, Arguments arguments, ReplyBlock reply) {
    auto conn = connection_.lock();
    if (!conn) {
        if (errorHandler_) errorHandler_(errorFor(ErrorKind::ConnectionInvalid));
        return;
    }
    conn->send(selector, std::move(arguments), std::move(reply), errorHandler_, synchronous_);
}

ObjectConnection::ObjectConnection(std::shared_ptr<Connection> connection, QueueRef queue)
    : connection_(std::move(connection)),
      queue_(queue ? std::move(queue) : platform::queue::Queue::createSerial("com.zelko.tavel.object")) {}

ObjectConnection::~ObjectConnection() = default;

// A null connection gives null, so a failed creation passes straight through the factories below.
// install() is called here and not in the constructor because weak_from_this() is empty until a
// shared_ptr owns the object.
std::shared_ptr<ObjectConnection> ObjectConnection::wrap(std::shared_ptr<Connection> connection,
                                                         QueueRef queue) {
    if (!connection) return nullptr;
    std::shared_ptr<ObjectConnection> oc(new ObjectConnection(std::move(connection), std::move(queue)));
    oc->install();
    return oc;
}

std::shared_ptr<ObjectConnection> ObjectConnection::createServiceConnection(std::string_view serviceName,
                                                                            QueueRef queue) {
    return wrap(Connection::createServiceConnection(serviceName), std::move(queue));
}

std::shared_ptr<ObjectConnection> ObjectConnection::createFromEndpoint(
    const std::shared_ptr<Endpoint>& endpoint, QueueRef queue) {
    return wrap(Connection::createFromEndpoint(endpoint), std::move(queue));
}

void ObjectConnection::install() {
    connection_->setTargetQueue(queue_);
    // A strong reference in the handler would form a cycle, since this object owns the connection
    // and the connection holds the handler.
    std::weak_ptr<ObjectConnection> weak = weak_from_this();
    connection_->setEventHandler([weak](const Object& event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
}

void ObjectConnection::setExportedInterface(Interface interface) {
    std::lock_guard<std::mutex> lock(m_);
    exportedInterface_ = std::move(interface);
}
void ObjectConnection::setExportedObject(std::shared_ptr<ExportedObject> object) {
    std::lock_guard<std::mutex> lock(m_);
    exportedObject_ = std::move(object);
}
std::shared_ptr<ExportedObject> ObjectConnection::exportedObject() const {
    std::lock_guard<std::mutex> lock(m_);
    return exportedObject_;
}
void ObjectConnection::setRemoteObjectInterface(Interface interface) {
    std::lock_guard<std::mutex> lock(m_);
    remoteInterface_ = std::move(interface);
}
void ObjectConnection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_);
    interruptionHandler_ = std::move(handler);
}
void ObjectConnection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_);
    invalidationHandler_ = std::move(handler);
}

std::shared_ptr<RemoteProxy> ObjectConnection::remoteObjectProxy() {
    auto p = std::make_shared<RemoteProxy>();
    p->connection_ = weak_from_this();
    return p;
}
std::shared_ptr<RemoteProxy> ObjectConnection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    auto p = remoteObjectProxy();
    p->errorHandler_ = std::move(handler);
    return p;
}
std::shared_ptr<RemoteProxy> ObjectConnection::synchronousRemoteObjectProxyWithErrorHandler(
    ErrorHandler handler) {
    auto p = remoteObjectProxyWithErrorHandler(std::move(handler));
    p->synchronous_ = true;
    return p;
}

void ObjectConnection::resume() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (invalidated_) return;
        // Keeps the object alive while events can arrive, even if the user drops every reference.
        // handleEvent releases it on ConnectionInvalid; setting it after that event would leave
        // nothing to clear it, hence the check above.
        self_ = shared_from_this();
    }
    connection_->resume();
}

// Only cancels the connection. The invalidation handler and the release of self_ follow when
// handleEvent receives ConnectionInvalid.
void ObjectConnection::invalidate() {
    connection_->cancel();
}

void ObjectConnection::addBarrierBlock(std::function<void()> block) {
    connection_->sendBarrier(std::move(block));
}

platform::Value ObjectConnection::valueForEntitlement(std::string_view name) const {
    return toValue(connection_->copyEntitlementValue(name));
}

void ObjectConnection::handleEvent(const Object& event) {
    if (event.isDictionary()) {
        if (event.contains(kSelectorKey)) handleCall(event);
        return;
    }
    auto kind = event.asError();
    if (!kind) return;
    if (*kind == ErrorKind::ConnectionInterrupted) {
        std::function<void()> h;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Copied, not moved, because a connection may be interrupted more than once. Calling
            // the copy after unlocking lets the handler use the setters, which take m_ too.
            h = interruptionHandler_;
        }
        if (h) h();
    } else if (*kind == ErrorKind::ConnectionInvalid) {
        std::function<void()> h;
        std::shared_ptr<ObjectConnection> self;
        std::shared_ptr<ExportedObject> exported;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Makes the invalidation path run once, however many such events arrive.
            if (invalidated_) return;
            invalidated_ = true;
            h = std::move(invalidationHandler_);
            interruptionHandler_ = nullptr;
            // The exported object lives as long as the connection serves it.
            exported = std::move(exportedObject_);
            // The members are moved into locals so that their destructors run after m_ is released
            // and after the handler returns. The event lambda still holds its own reference, so
            // this object outlives the call.
            self = std::move(self_);
        }
        if (h) h();
    }
}

void ObjectConnection::handleCall(const Object& message) {
    std::string selector(message.getString(kSelectorKey).value_or(""));
    Arguments args = decodeArguments(message.get(kArgumentsKey));
    std::shared_ptr<ExportedObject> object;
    bool allowed;
    {
        std::lock_guard<std::mutex> lock(m_);
        object = exportedObject_;
        const Interface::Method* m = exportedInterface_.find(selector);
        // A call needs an exported object, a declared selector and the exact argument count. A
        // sender waiting for an answer is also refused when the method has none: hasReply false
        // with expectsReply() true gives "no such method". An empty exported interface refuses
        // everything.
        allowed = object && m && m->argumentCount == args.size() && (m->hasReply || !message.expectsReply());
    }
    auto pending = message.expectsReply() ? std::make_shared<PendingReply>() : nullptr;
    if (pending) pending->request = message;
    if (!allowed) {
        if (pending) pending->send(kErrorKey, Object::string("no such method: " + selector));
        return;
    }
    // Stays empty when the sender expects no answer, even for a method declared with a reply.
    // Otherwise the lambda shares ownership of pending, so the exported object may answer after
    // this function has returned.
    ReplyBlock reply;
    if (pending)
        reply = [pending](Arguments replyArgs) { pending->send(kReplyKey, encodeArguments(replyArgs)); };
    object->invoke(selector, std::move(args), std::move(reply));
}

void ObjectConnection::send(const std::string& selector, Arguments arguments, ReplyBlock reply,
                            ErrorHandler errorHandler, bool synchronous) {
    bool known;
    {
        std::lock_guard<std::mutex> lock(m_);
        const Interface::Method* m = remoteInterface_.find(selector);
        // An empty remote interface means nothing was declared and lets any call through, unlike
        // the exported side. Once something is declared, selector and argument count must match.
        known = remoteInterface_.empty() || (m && m->argumentCount == arguments.size());
    }
    if (!known) {
        if (errorHandler)
            queue_->async([errorHandler, selector] {
                errorHandler(objectError(kObjectErrorReplyInvalid, "no such method: " + selector));
            });
        return;
    }
    Object message = Object::dictionary();
    message.set(kSelectorKey, Object::string(selector));
    message.set(kArgumentsKey, encodeArguments(arguments));
    // With nobody waiting for an answer the message goes one way, and the error handler learns
    // nothing about its fate.
    if (!reply && !synchronous) {
        connection_->send(message);
        return;
    }
    // Blocks until the answer or an error is there, then runs the callback on the calling thread
    // before returning. This path is taken even without a reply block, so errors still reach the
    // handler.
    if (synchronous) {
        Object r = connection_->sendWithReplySync(message);
        finishCall(r, reply, errorHandler);
        return;
    }
    connection_->sendWithReply(
        message, queue_, [reply, errorHandler](const Object& r) { finishCall(r, reply, errorHandler); });
}

std::shared_ptr<ObjectListener> ObjectListener::wrap(std::shared_ptr<Connection> listener) {
    if (!listener) return nullptr;
    std::shared_ptr<ObjectListener> l(new ObjectListener(std::move(listener)));
    std::weak_ptr<ObjectListener> weak = l;
    l->listener_->setEventHandler([weak](const Object& event) {
        auto self = weak.lock();
        if (!self) return;
        if (auto peer = event.asConnection()) {
            Delegate d;
            {
                std::lock_guard<std::mutex> lock(self->m_);
                // Copied under the lock and called outside it, so the delegate may itself call
                // setDelegate().
                d = self->delegate_;
            }
            auto oc = ObjectConnection::wrap(peer);
            // A peer is turned away when no delegate is set or the delegate returns false. An
            // accepted connection must be resumed or stored by the delegate, as the local
            // reference ends here.
            if (!d || !d(*self, oc)) oc->invalidate();
        } else if (event.asError() == ErrorKind::ConnectionInvalid) {
            std::lock_guard<std::mutex> lock(self->m_);
            self->delegate_ = nullptr;
            // Ends the self-reference taken in resume(). The local self was declared before the
            // lock, so it is destroyed after it and m_ is never destroyed while held.
            auto keep = std::move(self->self_);
        }
    });
    return l;
}

std::shared_ptr<ObjectListener> ObjectListener::createServiceListener(std::string_view serviceName,
                                                                      std::string* error) {
    return wrap(Connection::createServiceListener(serviceName, nullptr, error));
}

std::shared_ptr<ObjectListener> ObjectListener::createAnonymousListener() {
    return wrap(Connection::createAnonymousListener());
}

ObjectListener::~ObjectListener() = default;

void ObjectListener::setDelegate(Delegate delegate) {
    std::lock_guard<std::mutex> lock(m_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<Endpoint> ObjectListener::endpoint() {
    return listener_->createEndpoint();
}

void ObjectListener::resume() {
    {
        std::lock_guard<std::mutex> lock(m_);
        // Lets a resumed listener go on accepting peers without an outside owner, until the
        // ConnectionInvalid event that follows invalidate().
        self_ = shared_from_this();
    }
    listener_->resume();
}

void ObjectListener::invalidate() {
    listener_->cancel();
}

}  // namespace platform::tavel
