/*
 * Serves one accepted client connection from construction to deletion. The constructor takes the
 * peer's pid, identity and access level from the connection and installs the handlers;
 * handleEvent() then passes messages to the subclass under the watchdog. When the connection turns
 * invalid, connectionClosed() runs, the session lets the connection go and the connection's
 * finalizer deletes the session. The free functions at the end log and answer messages that have
 * no handler.
 */
#include "Server/core/messaging/TavelSession.h"

#include "Server/core/messaging/TavelArgs.h"
#include "Server/core/messaging/TavelServer.h"
#include "Server/platform/LogCategories.h"

using platform::tavel::ErrorKind;
using platform::tavel::Object;

namespace {
platform::log::Log* tavelLog() {
    return logHandle(LogCategory::Tavel);
}
}  // namespace

TavelSession::TavelSession(uint64_t sessionNumber, std::shared_ptr<platform::tavel::Connection> connection,
                           std::shared_ptr<platform::queue::Queue> clientQueue)
    : sessionNumber_(sessionNumber),
      connection_(std::move(connection)),
      clientQueue_(std::move(clientQueue)),
      watchdog_(std::make_unique<TavelHandlingWatchdog>()),
      pid_(connection_->pid()),
      peer_(connection_->peer()) {
    // An empty identity stands in for a missing one, as peer() and hasEntitlement() dereference
    // peer_ without a check, the latter already a few lines below.
    if (!peer_) peer_ = std::make_shared<const platform::tavel::PeerIdentity>();
    connection_->setContext(this);
    // The connection owns the session through this, so a session must be created with new and not
    // be deleted elsewhere.
    connection_->setFinalizer([](void* context) { delete static_cast<TavelSession*>(context); });
    connection_->setEventHandler([this](const Object& event) { handleEvent(event); });
    connection_->setTargetQueue(clientQueue_);
    // The stronger entitlement is tested first: a process holding both gets 2, one with the system
    // entitlement alone 1, any other 0.
    accessLevel_ = hasEntitlement("com.zelko.bluetooth.internal") ? kTavelAccessLevelInternal
                   : hasEntitlement("com.zelko.bluetooth.system") ? kTavelAccessLevelSystem
                                                                  : kTavelAccessLevelDefault;
}

TavelSession::~TavelSession() {
    watchdog_.reset();
    // Uses the stored pid_, since connection_ is already empty when an invalid connection led
    // here.
    TavelServer::instance()->releaseClient(pid_);
}

bool TavelSession::logsUnwantedMessage() {
    // Each call counts one message, so call it once per message. For a summary the line is written
    // here and the result is false, which keeps the caller from logging the message too.
    const auto note = unwantedMessages_.note();
    using Verdict = platform::log::RepeatQuota::Verdict;
    if (note.verdict == Verdict::Summarise)
        platform::log::logError(tavelLog(), "Process %d has sent %llu messages that were unknown or refused",
                                static_cast<int>(pid_), static_cast<unsigned long long>(note.count));
    return note.verdict == Verdict::Write;
}

bool TavelSession::hasEntitlement(const char* name) const {
    return peer_->isEntitled(name);
}

void TavelSession::handleEvent(const Object& event) {
    if (event.isDictionary()) {
        watchdog_->begin();
        handleMessage(event);
        watchdog_->end();
        return;
    }
    if (auto error = event.asError()) {
        if (*error == ErrorKind::ConnectionInvalid) {
            platform::log::logDefault(tavelLog(), "Closed Tavel connection to session \"%{public}s\"",
                                      sessionName_.c_str());
            // Runs while connection_ is still set, so the subclass can use connection() here; the
            // closure below then takes it over. Resetting it in place could delete the session
            // inside its own member function.
            connectionClosed(false);
            // Dropping the last reference lets the connection go; its finaliser deletes us.
            clientQueue_->async([connection = std::move(connection_)] {});
            return;
        }
        platform::log::logError(tavelLog(), "Tavel connection error: %{public}s",
                                event.description().c_str());
        return;
    }
    platform::log::logError(tavelLog(), "Unexpected Tavel connection event: %{public}s",
                            event.description().c_str());
}

namespace {

// The id as received, whole, for the logs: a wrong type or a value beyond 16 bits is the
// client's fault to be found there.
std::string receivedIdText(const Object& message) {
    const Object* id = message.get(kRKMsgId);
    if (!id) return "(none)";
    if (auto v = id->asInt64()) return std::to_string(*v);
    if (auto v = id->asUInt64()) return std::to_string(*v);
    return id->description();
}

}  // namespace

void logUnhandledTavelMessage(const Object& message) {
    std::string id = receivedIdText(message);
    platform::log::logFault(tavelLog(), "Unknown RK MsgID %s", id.c_str());
    platform::log::logError(tavelLog(), "Unhandled Tavel message: %s", id.c_str());
}

void answerUnhandledTavelMessage(const Object& message, TavelSession* from) {
    // Decides both the log line and the answer: an unhandled integer id such as 9999 yields 102, a
    // missing or text id 3.
    bool wellFormed = tavelMessageId(message).has_value();
    if (from && !from->logsUnwantedMessage()) {
        // counted, not logged
    } else if (wellFormed)
        logUnhandledTavelMessage(message);
    else
        platform::log::logError(tavelLog(), "Malformed Tavel message: \"%s\" is not an integer: %s", kRKMsgId,
                                receivedIdText(message).c_str());
    // A client that waits for an answer is told at once; one-way messages stay unanswered.
    if (!message.expectsReply()) return;
    // The quota above limits log lines and not answers, so a client that waits gets its reply even
    // when nothing was logged.
    auto connection = message.remoteConnection();
    Object reply = platform::tavel::createReply(message);
    if (!connection || reply.isNull()) return;
    reply.set(kRKMsgArgResult,
              Object::int64(wellFormed ? kTavelResultUnknownMessage : kTavelResultBadArgument));
    connection->send(reply);
}

void TavelUnservedSession::handleMessage(const Object& message) {
    answerUnhandledTavelMessage(message, this);
}
