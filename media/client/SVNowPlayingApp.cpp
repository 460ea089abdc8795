/*
 * Holds a media app's end of its link to the daemon. connect() opens the connection and proves it
 * with a ping before handing the object out. After that, traffic runs both ways: the setters build
 * messages and, except for setCanBeNowPlaying(), wait in request() for an error code, while
 * handleMessage() answers what the daemon sends. Callers and the connection's queue share the two
 * handlers, so mutex_ guards them.
 */
#include "media/client/SVNowPlayingApp.h"

#include <unistd.h>

#include "media/client/SVDefines.h"
#include "platform/plist/PropertyList.h"

using platform::tavel::Object;

namespace {

// Bounds the wait in request(); the ping in connect() uses the caller's timeout instead.
constexpr auto kReplyTimeout = std::chrono::seconds(10);

}  // namespace

std::shared_ptr<SVNowPlayingApp> SVNowPlayingApp::connect(std::chrono::milliseconds timeout) {
    std::shared_ptr<SVNowPlayingApp> app(new SVNowPlayingApp());
    app->queue_ = platform::queue::Queue::createSerial("com.zelko.sonivo.SVNowPlayingApp");
    app->connection_ = SVTavelConnection::connectToService(kSVSonivoServiceName, app->queue_);
    // The app owns the connection, which holds this handler, so a strong pointer here would form a
    // cycle and the destructor would never run. lock() also keeps the app alive while a message is
    // handled.
    std::weak_ptr<SVNowPlayingApp> weak = app;
    app->connection_->setMessageHandler([weak](const Object& message) {
        if (auto self = weak.lock()) self->handleMessage(message);
    });
    // Comes after the handler is set, so that no early message finds the connection without one.
    app->connection_->resume();
    // A dictionary is answer enough; its content is not read. On failure the app goes out of scope
    // and its destructor invalidates the connection.
    if (!app->connection_->sendMessageWithReplySync(SVTavelMessageCreate(kSVTavelPingMessage), timeout)
             .isDictionary())
        return nullptr;
    return app;
}

SVNowPlayingApp::~SVNowPlayingApp() {
    if (connection_) connection_->invalidate();
}

void SVNowPlayingApp::setCommandHandler(CommandHandler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    commandHandler_ = std::move(handler);
}

void SVNowPlayingApp::setPlaybackQueueRequestHandler(PlaybackQueueRequestHandler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    requestHandler_ = std::move(handler);
}

void SVNowPlayingApp::handleMessage(const Object& message) {
    // A command sent without asking for a reply is dropped here and never reaches the handler.
    if (!message.expectsReply()) return;
    const uint64_t id = message.getUInt64(kSVTavelMessageIDKey).value_or(0);
    Object reply = platform::tavel::createReply(message);
    if (id == kSVTavelRemoteControlCommandMessage) {
        // Copied under the lock but called outside it, so a handler may call setCommandHandler()
        // itself without deadlocking on mutex_.
        CommandHandler handler;
        {
            std::lock_guard<std::mutex> g(mutex_);
            handler = commandHandler_;
        }
        // Stays an empty dictionary when the options are absent, do not parse or are of another
        // kind.
        platform::Value options(platform::Value::Dictionary{});
        if (const auto* data = message.getData(kSVTavelCommandOptionsKey))
            if (auto parsed = platform::plist::parse(*data); parsed && parsed->isDictionary()) options = *parsed;
        if (handler) {
            // A handler that returns no statuses still yields an encoded empty array; without a
            // handler the key is left out.
            platform::Value statuses(platform::Value::Array{});
            for (int64_t s : handler(static_cast<uint32_t>(message.getUInt64(kSVTavelCommandKey).value_or(0)), options))
                statuses.append(platform::Value(s));
            if (auto data = platform::plist::serializeData(statuses, platform::plist::Format::Binary))
                reply.set(kSVTavelCommandStatusesDataKey, Object::data(*data));
        }
    } else if (id == kSVTavelPlaybackQueueRequestMessage) {
        PlaybackQueueRequestHandler handler;
        {
            std::lock_guard<std::mutex> g(mutex_);
            handler = requestHandler_;
        }
        auto request = SVPlaybackQueueRequestCreateFromMessage(message);
        if (!request) {
            reply.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeInvalidArgument));
        } else {
            // No handler, or one with nothing to give, still answers kSVErrorCodeNoError, just
            // without a queue.
            if (handler)
                if (auto queue = handler(*request)) SVAddPlaybackQueueToTavelMessage(reply, *queue);
            reply.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeNoError));
        }
    } else {
        reply.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeUnsupportedOperation));
    }
    if (auto peer = message.remoteConnection()) peer->send(reply);
}

uint64_t SVNowPlayingApp::request(Object message) {
    Object reply = connection_->sendMessageWithReplySync(message, kReplyTimeout);
    // Anything but a dictionary means the send failed, whereas a dictionary without an error code
    // counts as success.
    if (!reply.isDictionary()) return kSVErrorCodeSendFailed;
    return reply.getUInt64(kSVTavelErrorCodeKey).value_or(kSVErrorCodeNoError);
}

void SVNowPlayingApp::setCanBeNowPlaying(bool value) {
    Object message = SVTavelMessageCreate(0xf003);
    message.set(kSVTavelNowPlayingAppEnabledKey, Object::boolean(value));
    connection_->sendMessage(message);
}

uint64_t SVNowPlayingApp::setPlaybackState(SVPlaybackState state) {
    Object message = SVTavelMessageCreate(0xf00d);
    message.set(kSVTavelPlaybackStateKey, Object::uint64(state));
    return request(message);
}

uint64_t SVNowPlayingApp::setPlaybackQueue(const SVPlaybackQueue& queue) {
    Object message = SVTavelMessageCreate(0xf005);
    SVAddPlaybackQueueToTavelMessage(message, queue);
    return request(message);
}

uint64_t SVNowPlayingApp::updatePlaybackQueue(const SVPlaybackQueue& queue) {
    Object message = SVTavelMessageCreate(0xf026);
    // A merge names its player: this app's own.
    SVNowPlayingClientRecord self;
    self.processIdentifier = ::getpid();
    SVPlayerPathAddToMessage(message, SVPlayerPath{SVOrigin::localOrigin(), self, std::nullopt});
    SVAddPlaybackQueueToTavelMessage(message, queue);
    return request(message);
}

uint64_t SVNowPlayingApp::setSupportedCommands(const std::vector<SVCommandInfo>& commands) {
    Object message = SVTavelMessageCreate(0xf00003);
    message.set("SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY", Object::data(SVCommandInfoArrayExternalRepresentation(commands)));
    return request(message);
}
