#include "media/core/SVDSonivoClient.h"

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDTaskAssertion.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDUtilities.h"
#include "platform/apps/Apps.h"
#include "platform/notify/NotificationCenter.h"

using platform::tavel::Object;

namespace {

// How long a remote control command keeps its target app running, and how close to that end a
// running assertion is no longer extended but replaced.
constexpr double kCommandAssertionSeconds = 10;
constexpr double kCommandAssertionReuseMargin = 2;

}  // namespace

std::shared_ptr<SVDSonivoClient> SVDSonivoClient::create(
    std::shared_ptr<platform::tavel::Connection> connection, std::optional<std::string> bundleIdentifier) {
    std::shared_ptr<SVDSonivoClient> client(
        new SVDSonivoClient(std::move(connection), std::move(bundleIdentifier)));
    std::weak_ptr<SVDSonivoClient> weak = client;
    client->connection_->setMessageHandler([weak](const Object& message) {
        auto self = weak.lock();
        if (!self) return;
        if (auto handler = self->messageHandler_.lock()) handler->handleTavelMessage(message, self);
    });
    client->connection_->setInvalidationHandler([weak] {
        if (auto self = weak.lock()) self->connectionInvalidated();
    });
    return client;
}

void SVDSonivoClient::resume() {
    connection_->resume();
}

SVDSonivoClient::SVDSonivoClient(std::shared_ptr<platform::tavel::Connection> connection,
                                 std::optional<std::string> bundleIdentifier)
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDSonivoClient")),
      connection_(SVTavelConnection::create(std::move(connection), platform::queue::Queue::main())),
      bundleIdentifier_(std::move(bundleIdentifier)),
      pid_(connection_->pid()),
      processName_(platform::apps::processName(pid_)) {}

SVDSonivoClient::~SVDSonivoClient() = default;

void SVDSonivoClient::connectionInvalidated() {
    auto self = shared_from_this();
    if (auto delegate = delegate_.lock()) {
        delegate->sonivoClientInvalidated(self);
        platform::notify::NotificationCenter::defaultCenter().post("SVDSonivoClientDidInvalidateNotification",
                                                                   this);
    }
}

pid_t SVDSonivoClient::pid() const {
    return pid_;
}

std::string SVDSonivoClient::processName() const {
    return processName_;
}

std::string SVDSonivoClient::displayName() const {
    return (bundleIdentifier_ ? *bundleIdentifier_ : processName()) + "-" + std::to_string(pid_);
}

std::string SVDSonivoClient::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("<SVDSonivoClient ") + address +
           ", bundleIdentifier = " + (bundleIdentifier_ ? *bundleIdentifier_ : "(null)") +
           ", pid = " + std::to_string(pid_) + ", processName = " + processName() + ">";
}

std::string SVDSonivoClient::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    auto yesNo = [](bool b) { return b ? "YES" : "NO"; };
    std::string origins;
    for (const auto& o : registeredCustomOrigins())
        origins += o.displayName + "(" + std::to_string(o.identifier) + ") ";
    auto assertion = currentTaskAssertion();
    std::string out;
    out += "processName: " + processName() + "\n";
    out += std::string("address: ") + address + "\n";
    out += "bundleIdentifier: " + (bundleIdentifier_ ? *bundleIdentifier_ : std::string("(null)")) + "\n";
    out += "pid: " + std::to_string(pid_) + "\n";
    out += "connection: " + std::string(connection_->isValid() ? "valid" : "invalid") + "\n";
    out += "currentTaskAssertion: " + (assertion ? assertion->description() : std::string("(null)")) + "\n";
    out += "registeredCustomOrigins: " + origins + "\n";
    out += "playbackQueueRequests: " + playbackQueueRequests_.description() + "\n";
    out += std::string("canBeNowPlayingApp: ") + yesNo(canBeNowPlayingApplication_) + "\n";
    out += "canBeNowPlayingTimestamp: " + canBeNowPlayingTimestamp_.iso8601() + "\n";
    out += "playbackStateSetToPlayTimestamp: " + playbackStateSetToPlayTimestamp_.iso8601() + "\n";
    std::string routes;
    for (const auto& route : applicationPickedRoutes())
        routes += (routes.empty() ? "" : ", ") + route.description();
    out += "routeDiscoveryMode: " + SVSonivoCopyRouteDiscoveryModeDescription(routeDiscoveryMode_) + "\n";
    out += "applicationPickedRoutes: (" + routes + ")\n";
    out +=
        "hardwareRemoteBehavior: " + SVSonivoCopyHardwareRemoteBehaviorDescription(hardwareRemoteBehavior_) +
        "\n";
    out += std::string("keepAlive: ") + yesNo(keepAlive_) + "\n";
    out +=
        std::string("hasRequestedLegacyNowPlayingInfo: ") + yesNo(hasRequestedLegacyNowPlayingInfo_) + "\n";
    return out;
}

bool SVDSonivoClient::hasEntitlement(std::string_view name) const {
    return connection_->connection()->isEntitled(name);
}

std::optional<Object> SVDSonivoClient::entitlements() const {
    auto peer = connection_->connection()->peer();
    // Without the executable the registry could not be asked: the entitlements are unknown.
    if (!peer || peer->executablePath.empty()) return std::nullopt;
    return peer->entitlements;
}

void SVDSonivoClient::setCanBeNowPlayingApplication(bool value) {
    if (value == canBeNowPlayingApplication_) return;
    canBeNowPlayingApplication_ = value;
    if (value) canBeNowPlayingTimestamp_ = platform::Date::now();
    platform::notify::NotificationCenter::defaultCenter().post("SVDSonivoClientCanBeNowPlayingAppDidChange",
                                                               this);
}

void SVDSonivoClient::setRouteDiscoveryMode(uint32_t mode) {
    if (mode == routeDiscoveryMode_) return;
    routeDiscoveryMode_ = mode;
    platform::log::logDefault(SVDLogGeneral(), "Client switched route discovery mode to: %lu",
                              (unsigned long)mode);
}

void SVDSonivoClient::setOutputDeviceDiscoveryMode(uint32_t mode) {
    if (mode == outputDeviceDiscoveryMode_) return;
    outputDeviceDiscoveryMode_ = mode;
    platform::log::logDefault(SVDLogGeneral(), "Client switched output device discovery mode to: %lu",
                              (unsigned long)mode);
}

bool SVDSonivoClient::hasRequestedLegacyNowPlayingInfo() const {
    bool result = false;
    serialQueue_->sync([&] {
        if (!hasRequestedLegacyNowPlayingInfo_) {
            std::string name = processName();
            for (const char* daemon : kSVDAccessoryProtocolDaemonNames)
                if (name == daemon)
                    const_cast<SVDSonivoClient*>(this)->hasRequestedLegacyNowPlayingInfo_ = true;
        }
        result = hasRequestedLegacyNowPlayingInfo_;
    });
    return result;
}

void SVDSonivoClient::setHasRequestedLegacyNowPlayingInfo(bool value) {
    serialQueue_->sync([&] { hasRequestedLegacyNowPlayingInfo_ = value; });
}

std::vector<platform::Value> SVDSonivoClient::applicationPickedRoutes() const {
    std::vector<platform::Value> routes;
    serialQueue_->sync([&] { routes = applicationPickedRoutes_; });
    return routes;
}

void SVDSonivoClient::setApplicationPickedRoutes(std::vector<platform::Value> routes) {
    serialQueue_->sync([&] { applicationPickedRoutes_ = std::move(routes); });
}

std::shared_ptr<SVDTaskAssertion> SVDSonivoClient::currentTaskAssertion() const {
    std::lock_guard<std::mutex> lock(assertionMutex_);
    return currentTaskAssertion_;
}

void SVDSonivoClient::setCurrentTaskAssertion(std::shared_ptr<SVDTaskAssertion> assertion) {
    std::shared_ptr<SVDTaskAssertion> previous;
    {
        std::lock_guard<std::mutex> lock(assertionMutex_);
        previous = std::exchange(currentTaskAssertion_, std::move(assertion));
    }
    // `previous` ends here, outside the lock.
}

bool SVDSonivoClient::logsUnwantedMessage() {
    const auto note = unwantedMessages_.note();
    using Verdict = platform::log::RepeatQuota::Verdict;
    if (note.verdict == Verdict::Summarise)
        platform::log::logError(SVDLogGeneral(), "Client %{public}s has sent %llu messages that were unknown or refused",
                                displayName().c_str(), static_cast<unsigned long long>(note.count));
    return note.verdict == Verdict::Write;
}

void SVDSonivoClient::addRegisteredCustomOrigin(const SVOrigin& origin) {
    auto self = shared_from_this();
    serialQueue_->async([self, origin] {
        self->registeredCustomOrigins_[origin.identifier] = origin;
        platform::log::logDefault(SVDLogGeneral(), "Custom origin registered: %s",
                                  origin.displayName.c_str());
    });
}

void SVDSonivoClient::removeRegisteredCustomOrigin(const SVOrigin& origin) {
    auto self = shared_from_this();
    serialQueue_->async([self, origin] {
        self->registeredCustomOrigins_.erase(origin.identifier);
        platform::log::logDefault(SVDLogGeneral(), "Custom origin removed: %s", origin.displayName.c_str());
    });
}

std::vector<SVOrigin> SVDSonivoClient::registeredCustomOrigins() const {
    std::vector<SVOrigin> origins;
    serialQueue_->sync([&] {
        for (const auto& [id, o] : registeredCustomOrigins_) origins.push_back(o);
    });
    return origins;
}

bool SVDSonivoClient::hasRegisteredCustomOrigin(const SVOrigin& origin) const {
    bool found = false;
    serialQueue_->sync([&] { found = registeredCustomOrigins_.count(origin.identifier) != 0; });
    return found;
}

SVNowPlayingClientRecord SVDSonivoClient::createNowPlayingClient() const {
    SVNowPlayingClientRecord record;
    record.processIdentifier = pid_;
    if (bundleIdentifier_) record.bundleIdentifier = *bundleIdentifier_;
    return record;
}

void SVDSonivoClient::postNotification(const std::shared_ptr<SVNotification>& notification) {
    if (pid_ == ::getpid()) {
        // The daemon's own client: no need to cross the messaging layer.
        platform::notify::NotificationCenter::defaultCenter().post(notification->name(), nullptr,
                                                                   notification->userInfo());
        return;
    }
    auto message = notification->cachedMessage();
    if (!message) {
        message = SVNotificationMessageCreate(notification->name(), notification->userInfo());
        notification->setCachedMessage(*message);
    }
    if (!notification->queue()) {
        connection_->sendMessage(*message);
        return;
    }
    auto connection = connection_;
    notification->queue()->async([connection, m = *message] { connection->sendMessage(m); });
}

void SVDSonivoClient::sendRemoteControlCommand(
    const SVDRemoteControlCommand& command,
    std::function<void(uint64_t, std::vector<uint8_t>)> completion) {
    Object message = Object::dictionary();
    message.set(kSVTavelMessageIDKey, Object::uint64(kSVTavelRemoteControlCommandMessage));
    message.set(kSVTavelCommandKey, Object::uint64(command.commandType()));
    if (auto options = command.optionsData()) message.set(kSVTavelCommandOptionsKey, Object::data(*options));
    SVPlayerPath path = command.playerPath();
    if (path.origin && path.origin->isLocal() && path.client && path.client->processIdentifier == 0)
        path.client->processIdentifier = pid_;
    SVPlayerPathAddToMessage(message, path);

    if (command.commandType() != kSVCommandPrewarm) {
        const platform::Date now = platform::Date::now();
        auto current = currentTaskAssertion();
        std::optional<platform::Date> until = current ? current->invalidationDate() : std::nullopt;
        // The previous command's assertion on this client still holds for a while: it is extended
        // rather than a new one asked of the service for every command. Near its end it is not
        // reused, so that its timer cannot end it under the new command.
        if (current && current->type() == kSVDTaskAssertionTypeSendCommand && !current->bundleID() &&
            current->pid() == pid_ && current->isValid() && until &&
            until->secondsSinceReference - now.secondsSinceReference > kCommandAssertionReuseMargin) {
            current->setName("Sending remote control command " + command.description());
            current->invalidateOnDate(platform::Date{now.secondsSinceReference + kCommandAssertionSeconds});
        } else {
            platform::log::logDebug(SVDLogGeneral(), "Taking process assertion for client %s.",
                                    description().c_str());
            auto assertion = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeSendCommand, pid_);
            if (assertion->isValid()) {
                assertion->setName("Sending remote control command " + command.description());
                assertion->invalidateOnDate(platform::Date{now.secondsSinceReference + kCommandAssertionSeconds});
                setCurrentTaskAssertion(assertion);
            } else {
                platform::log::logDebug(SVDLogGeneral(), "Failed to acquire task assertion for client %s.",
                                        description().c_str());
            }
        }
    }

    if (!completion) {
        connection_->sendMessage(message);
        return;
    }
    SVDTrace(0x2ba50054);
    std::string bundle = bundleIdentifier_.value_or("(null)");
    SVDTavelSendMessageWithReply(
        connection_->connection(), message, platform::queue::Queue::main(),
        [completion, bundle](const Object& answer) {
            SVDTrace(0x2ba50058);
            if (SVDTavelIsConnectionError(answer)) {
                platform::log::logDefault(
                    SVDLogGeneral(), "Error sending remote control command to %{public}s. %{public}s",
                    bundle.c_str(), platform::tavel::errorDescription(*answer.asError()));
                completion(kSVErrorCodeSendFailed, {});
                return;
            }
            const auto* statuses = answer.getData(kSVTavelCommandStatusesDataKey);
            completion(kSVErrorCodeNoError, statuses ? *statuses : std::vector<uint8_t>{});
        });
}

void SVDSonivoClient::relayTavelMessage(const Object& message, bool andReply,
                                        std::function<void(Object&)> resultCallback) {
    // Only a client without a connection answers 4; one whose connection died (a keep-alive client
    // kept after its process ended) gets the send's connection error below, answered as 1.
    if (!connection_) {
        if (andReply) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoClientConnection);
        return;
    }
    uint64_t id = SVDTavelMessageID(message);
    auto assertion = SVDTaskAssertion::initWithType(kSVDTaskAssertionTypeRelayMessage, pid_);
    if (assertion->isValid()) {
        assertion->setName("Relaying Tavel message " + std::to_string(id) + " to client " + description());
        setCurrentTaskAssertion(assertion);
        assertion->invalidateOnDate(
            platform::Date{platform::Date::now().secondsSinceReference + (andReply ? 29 : 10)});
    } else {
        platform::log::logDebug(SVDLogGeneral(), "Failed to acquire process assertion for client %s.",
                                description().c_str());
    }
    Object relayed = Object::dictionary();
    SVDTavelCopyMessageEntries(relayed, message);
    std::weak_ptr<SVDSonivoClient> weak = weak_from_this();
    // One ending per relay: the app's answer, its broken connection or the time-out, whichever
    // comes first; whatever comes later is dropped.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto finish = [weak, message, andReply, resultCallback, assertion, done](const Object& received) {
        if (done->exchange(true)) return;
        Object answer = received;
        if (resultCallback) resultCallback(answer);
        if (andReply) {
            bool broken = SVDTavelIsConnectionError(answer);
            SVDTavelSendReply(message, [&](Object& reply) {
                if (broken)
                    reply.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeClientConnectionBroken));
                else
                    SVDTavelCopyMessageEntries(reply, answer);
            });
        }
        platform::log::logDebug(SVDLogGeneral(), "Invalidating process assertion %s",
                                assertion->description().c_str());
        assertion->invalidate();
        if (auto self = weak.lock()) self->setCurrentTaskAssertion(nullptr);
    };
    if (andReply || resultCallback)
        platform::queue::Queue::main()->after(relayTimeoutForTesting(), [finish, id] {
            platform::log::logError(SVDLogGeneral(), "Relayed message %llu was not answered in time",
                                    static_cast<unsigned long long>(id));
            Object timedOut = Object::dictionary();
            timedOut.set(kSVTavelErrorCodeKey, Object::uint64(kSVErrorCodeTimedOut));
            finish(timedOut);
        });
    SVDTavelSendMessageWithReply(connection_->connection(), relayed, platform::queue::Queue::main(),
                                 [finish](const Object& received) { finish(received); });
}

std::chrono::milliseconds& SVDSonivoClient::relayTimeoutForTesting() {
    static std::chrono::milliseconds timeout{10000};
    return timeout;
}
