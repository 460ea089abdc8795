/*
 * Connects a delegate in this process to the audio system's authorization service and carries
 * requests and tokens between them. setDelegate opens the connection and exports two handlers on
 * it; a call from the service becomes an AuthorizationRequest, which goes to the delegate. The
 * request answers over the same connection, which it holds weakly, so replacing the delegate also
 * cuts off requests handed out earlier. The session's mutex guards replacement only, as the
 * handlers work on captured copies.
 */
#include "platform/audio/OutputDeviceAuthorization.h"

#include <cstdio>

namespace platform::audio {

namespace authorization {
// The number matches the arguments passed with each call. The methods marked false are those used
// here without a reply.
platform::tavel::Interface serviceInterface() {
    return platform::tavel::Interface("OutputDeviceAuthorizationService")
        .method(kRespondToRequest, 2)
        .method(kCancelRequest, 1, false);
}
platform::tavel::Interface delegateInterface() {
    return platform::tavel::Interface("OutputDeviceAuthorizationSessionDelegate")
        .method(kDidProvideRequest, 1, false)
        .method(kShouldRetryRequest, 2);
}
}  // namespace authorization

AuthorizationRequest::AuthorizationRequest(platform::Value description,
                                           std::weak_ptr<platform::tavel::ObjectConnection> connection)
    : description_(std::move(description)), connection_(std::move(connection)) {}

std::string AuthorizationRequest::identifier() const {
    const std::string* s = description_.getString(kIdentifierKey);
    return s ? *s : std::string();
}

std::optional<OutputDevice> AuthorizationRequest::outputDevice() const {
    const platform::Value* d = description_.get(kOutputDeviceKey);
    return d ? OutputDevice::fromValue(*d) : std::nullopt;
}

std::string AuthorizationRequest::tokenType() const {
    const std::string* s = description_.getString(kTokenTypeKey);
    return s ? *s : std::string();
}

int64_t AuthorizationRequest::status() const { return description_.getInt(kStatusKey).value_or(0); }

std::string AuthorizationRequest::description() const {
    auto device = outputDevice();
    return "<AuthorizationRequest " + identifier() + " device=" + (device ? device->description() : "(null)") +
           " tokenType=" + tokenType() + ">";
}

// With the connection gone, completion runs at once on the caller's thread with false; otherwise
// it runs later, from the reply or the error handler. An empty completion is allowed.
void AuthorizationRequest::respondWithToken(const std::string& token, std::function<void(bool)> completion) {
    auto c = connection_.lock();
    if (!c) {
        if (completion) completion(false);
        return;
    }
    c->remoteObjectProxyWithErrorHandler([completion](const platform::Error&) {
         if (completion) completion(false);
     })->invoke(authorization::kRespondToRequest, {platform::Value(identifier()), platform::Value(token)},
                [completion](platform::tavel::Arguments a) {
                    // An empty reply or a first value that is not a true boolean counts as a
                    // refusal.
                    if (completion) completion(!a.empty() && a[0].asBool() == true);
                });
}

// Does nothing once the connection is gone, and the caller is not told.
void AuthorizationRequest::cancel() {
    if (auto c = connection_.lock()) c->remoteObjectProxy()->invoke(authorization::kCancelRequest, {platform::Value(identifier())});
}

OutputDeviceAuthorizationSession& OutputDeviceAuthorizationSession::shared() {
    // Never deleted, so the session stays usable while other static objects are being destroyed at
    // exit.
    static auto* session = new OutputDeviceAuthorizationSession();
    return *session;
}

void OutputDeviceAuthorizationSession::setDelegate(std::weak_ptr<AuthorizationSessionDelegate> delegate,
                                                   std::shared_ptr<platform::queue::Queue> queue) {
    // Declared before the lock so that it is destroyed after the unlock: this function's reference
    // to the old connection is not dropped while the mutex is held.
    std::shared_ptr<platform::tavel::ObjectConnection> old;
    std::lock_guard<std::mutex> lock(m_);
    delegate_ = delegate;
    queue_ = queue;
    old = std::move(connection_);
    if (old) old->invalidate();
    // The old connection has already been let go here, so an expired delegate leaves the session
    // disconnected.
    if (delegate.expired()) return;
    auto c = platform::tavel::ObjectConnection::createServiceConnection(kOutputDeviceAuthorizationServiceName);
    if (!c) return;
    c->setRemoteObjectInterface(authorization::serviceInterface());
    c->setExportedInterface(authorization::delegateInterface());
    // The handlers are reached through the connection's exported table, so a strong pointer in
    // them would let the connection keep itself alive.
    std::weak_ptr<platform::tavel::ObjectConnection> weakConnection = c;
    auto table = std::make_shared<platform::tavel::MethodTable>();
    table
        ->on(authorization::kDidProvideRequest,
             [delegate, queue, weakConnection](platform::tavel::Arguments a, platform::tavel::ReplyBlock) {
                 auto request = std::make_shared<AuthorizationRequest>(a[0], weakConnection);
                 // The delegate is looked up when the block runs, not when it is queued, so one
                 // destroyed in between is skipped. Without a queue the block runs on the thread
                 // that called the handler.
                 auto deliver = [delegate, request] {
                     if (auto d = delegate.lock()) d->outputDeviceAuthorizationSessionDidProvideAuthorizationRequest(request);
                 };
                 if (queue)
                     queue->async(deliver);
                 else
                     deliver();
             })
        .on(authorization::kShouldRetryRequest,
            [delegate, weakConnection](platform::tavel::Arguments a, platform::tavel::ReplyBlock reply) {
                // Lives only for this call, so the delegate must not keep a reference to it. The
                // delegate is asked directly, not through the queue, because the reply needs its
                // answer; a vanished delegate means no retry.
                AuthorizationRequest request(a[0], weakConnection);
                const std::string* reason = a[1].asString();
                auto d = delegate.lock();
                bool retry = d && d->outputDeviceAuthorizationSessionShouldRetryAuthorizationRequest(
                                      request, reason ? *reason : std::string());
                if (reply) reply({platform::Value(retry)});
            });
    c->setExportedObject(table);
    // Comes after the interfaces and handlers are set, so that an incoming request finds them in
    // place.
    c->resume();
    connection_ = std::move(c);
}

std::string formatHardwareAddress(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 6) return {};
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

}  // namespace platform::audio
