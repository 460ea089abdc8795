#include "media/core/SVDRemoteControlServer.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "media/core/SVDUtilities.h"
#include "platform/prefs/Preferences.h"

namespace {

using platform::tavel::Object;

// The accessory-protocol daemons and the Bluetooth remote-control agent, by process name: a
// setting of the daemon's domain, these by default.
bool originatedFromAccessory(const SVDRemoteControlCommandRecord& command) {
    std::vector<std::string> names{"accessoryd", "iap2d", "avrcpagent"};
    if (auto setting =
            platform::prefs::copyValue(SVDRemoteControlServer::kAccessoryProcessNamesKey,
                                       platform::prefs::Domain(SVDNowPlayingServer::kPreferencesDomain));
        setting && setting->isArray()) {
        names.clear();
        for (const auto& v : *setting->asArray())
            if (v.asString()) names.push_back(*v.asString());
    }
    return std::find(names.begin(), names.end(), command.senderID) != names.end();
}

bool isPlayCommand(uint32_t type) {
    return type == 0 || type == 2;
}

// The sender as the kernel knows it: never what the message claims.
std::string senderOf(const std::shared_ptr<SVDSonivoClient>& client) {
    return client->bundleIdentifier().value_or(client->processName());
}

SVDRemoteControlCommandRecord commandFromMessage(const Object& message,
                                                 const std::shared_ptr<SVDSonivoClient>& client) {
    SVDRemoteControlCommandRecord command;
    command.commandType = static_cast<uint32_t>(message.getUInt64(kSVTavelCommandKey).value_or(0));
    if (const auto* options = message.getData(kSVTavelCommandOptionsKey)) command.optionsData = *options;
    command.playerPath = SVDSonivoServer::server()->nowPlayingServer()->resolveExistingPlayerPath(
        SVPlayerPathCreateFromMessage(message));
    command.senderID = senderOf(client);
    if (auto id = message.getString(kSVTavelNowPlayingDisplayIDKey))
        command.destinationAppDisplayID = std::string(*id);
    command.appOptions = message.getUInt64("SVTAVEL_COMMAND_APP_OPTIONS_KEY").value_or(0);
    command.destinationAppProcessID =
        static_cast<pid_t>(message.getInt64("SVTAVEL_NOWPLAYING_PID_KEY").value_or(0));
    return command;
}

}  // namespace

std::chrono::milliseconds& SVDRemoteControlServer::commandTimeoutForTesting() {
    static std::chrono::milliseconds timeout{10000};
    return timeout;
}

std::shared_ptr<SVDRemoteControlServer> SVDRemoteControlServer::create() {
    auto server = std::shared_ptr<SVDRemoteControlServer>(new SVDRemoteControlServer());
    server->installHandlers();
    return server;
}

SVDRemoteControlServer::SVDRemoteControlServer()
    : serialQueue_(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDRemoteControlServer")),
      callObserver_(std::make_unique<SVDPhoneCallObserver>()) {}

bool SVDRemoteControlServer::isProcessingPlayCommand() {
    return SVDSyncOnQueue(serialQueue_, [&] { return playCommandsBeingProcessed_ != 0; });
}

std::vector<std::shared_ptr<SVDSonivoClient>> SVDRemoteControlServer::remoteControlClients() {
    std::vector<std::shared_ptr<SVDSonivoClient>> clients;
    for (const auto& client : SVDSonivoServer::server()->allClients())
        if (client->canBeNowPlayingApplication()) clients.push_back(client);
    return clients;
}

void SVDRemoteControlServer::sendRemoteControlCommand(const SVDRemoteControlCommandRecord& command,
                                                      Completion completion) {
    // A path without an origin named an origin that is not registered: no local app gets it.
    if (command.playerPath.origin && command.playerPath.origin->isLocal()) {
        sendLocalCommand(command, std::move(completion));
        return;
    }
    auto destination = SVDSonivoServer::server()->clientWithRegisteredCustomOrigin(command.playerPath.origin);
    if (!destination) {
        // A path whose origin went with its connection resolves without one.
        const std::string origin = command.playerPath.origin ? command.playerPath.origin->displayName : "(none)";
        platform::log::logDefault(
            SVDLogGeneral(),
            "The client that registered the custom origin %{public}s no longer exists, so this "
            "command will be ignored.",
            origin.c_str());
        if (completion) completion(kSVDSendErrorCustomOriginGone, {});
        return;
    }
    deliver(command, destination, std::move(completion));
}

std::shared_ptr<SVDSonivoClient> SVDRemoteControlServer::destinationClient(
    const SVDRemoteControlCommandRecord& command) {
    auto root = SVDSonivoServer::server();
    if (command.destinationAppProcessID != 0) return root->clientForPID(command.destinationAppProcessID);
    if (command.destinationAppDisplayID)
        return root->clientForBundleIdentifier(*command.destinationAppDisplayID);
    if (command.commandType == 116)
        if (auto media = root->systemMediaClient()) return media;
    if (command.playerPath.client && command.playerPath.client->processIdentifier > 0)
        if (auto named = root->clientForPID(command.playerPath.client->processIdentifier)) return named;
    return root->localNowPlayingClient();
}

void SVDRemoteControlServer::sendLocalCommand(const SVDRemoteControlCommandRecord& command,
                                              Completion completion) {
    size_t calls = 0;
    callObserver_->numberOfActivePhoneCalls([&](size_t n) { calls = n; });
    if (calls > 0 && SVDCommandIsIgnorableDuringCall(command.commandType)) {
        platform::log::logDefault(SVDLogGeneral(), "Command ignored because of device state: %{public}s",
                                  command.description().c_str());
        if (completion) completion(kSVDSendErrorIgnored, {});
        return;
    }
    if (originatedFromAccessory(command)) {
        auto local = SVDSonivoServer::server()->nowPlayingServer()->localOriginClient();
        auto source = local ? local->nowPlayingDataSource() : nullptr;
        if (source && !source->shouldSendCommand(true)) {
            platform::log::logDefault(SVDLogGeneral(), "Command ignored because of device state: %{public}s",
                                      command.description().c_str());
            if (completion) completion(kSVDSendErrorIgnored, {});
            return;
        }
    }
    auto destination = destinationClient(command);
    if (!destination || !destination->canBeNowPlayingApplication()) {
        platform::log::logDefault(
            SVDLogGeneral(),
            "No destination client can be found for command %s, and the option to launch the "
            "app was not included. Dropping command.",
            command.description().c_str());
        if (completion) completion(kSVDSendErrorNoDestination, {});
        return;
    }
    deliver(command, destination, std::move(completion));
}

void SVDRemoteControlServer::deliver(const SVDRemoteControlCommandRecord& command,
                                     const std::shared_ptr<SVDSonivoClient>& destination,
                                     Completion completion) {
    // Exactly one answer: the app's, its broken connection, or the time-out, whichever is first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    const bool play = isPlayCommand(command.commandType);
    if (play) SVDSyncOnQueue(serialQueue_, [&] { ++playCommandsBeingProcessed_; });
    std::weak_ptr<SVDRemoteControlServer> weak = weak_from_this();
    auto finish = [weak, done, play, completion](uint64_t error, std::vector<uint8_t> statuses) {
        if (done->exchange(true)) return;
        if (auto self = weak.lock())
            if (play)
                SVDSyncOnQueue(self->serialQueue_, [&] {
                    if (self->playCommandsBeingProcessed_ > 0) --self->playCommandsBeingProcessed_;
                });
        if (completion) completion(error, std::move(statuses));
    };
    serialQueue_->after(commandTimeoutForTesting(), [finish] { finish(kSVDSendErrorTimedOut, {}); });
    destination->sendRemoteControlCommand(command, [finish](uint64_t error, std::vector<uint8_t> statuses) {
        finish(error == 0 ? kSVDSendErrorNone : kSVDSendErrorConnectionBroke, std::move(statuses));
    });
}

void SVDRemoteControlServer::installHandlers() {
    std::weak_ptr<SVDRemoteControlServer> weak = weak_from_this();
    handlers_.add(
        0xf00001, SVDTavelAccess::open(), [weak](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
            auto self = weak.lock();
            if (!self) return;
            SVDTrace(0x2BA5002C);
            const auto command = commandFromMessage(m, c);
            platform::log::logDefault(SVDLogGeneral(), "Received command from client %{public}s: %{public}s",
                                      c->displayName().c_str(), command.description().c_str());
            self->sendRemoteControlCommand(command, [m](uint64_t error, std::vector<uint8_t> statuses) {
                SVDTrace(0x2BA50030);
                SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
                    reply.set("SVTAVEL_COMMAND_SEND_ERROR_KEY", Object::uint64(error));
                    if (!statuses.empty()) reply.set(kSVTavelCommandStatusesDataKey, Object::data(statuses));
                });
            });
        });
    handlers_.add(
        0xf00002, SVDTavelAccess::open(), [](const Object& m, const std::shared_ptr<SVDSonivoClient>&) {
            auto r = SVDSonivoServer::server()->nowPlayingServer()->queryExistingPlayerPathForTavelMessage(m);
            const auto data = r.playerClient ? r.playerClient->supportedRemoteControlCommandsData()
                                             : std::vector<uint8_t>{};
            SVDTavelSendReplyWithBlock(m, [&](Object& reply) {
                if (r.playerClient) reply.set("SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY", Object::data(data));
                reply.set(kSVTavelErrorCodeKey, Object::uint64(r.error));
            });
        });
    handlers_.add(
        0xf00003, SVDTavelAccess::open(), [](const Object& m, const std::shared_ptr<SVDSonivoClient>& c) {
            auto nowPlaying = SVDSonivoServer::server()->nowPlayingServer();
            auto r = nowPlaying->queryPlayerPathForTavelMessage(m, c);
            // On a custom origin only the registering connection publishes.
            if (r.playerPath.origin && !r.playerPath.origin->isLocal() &&
                !c->hasRegisteredCustomOrigin(*r.playerPath.origin) &&
                !c->hasEntitlement(kSVDEntitlementNowPlayingControl))
                return void(SVDTavelSendReplyWithErrorCode(m, kSVErrorCodeNotEntitled));
            const auto* data = m.getData("SVTAVEL_SUPPORTED_COMMANDS_DATA_KEY");
            if (r.nowPlayingClient && r.playerClient) {
                platform::log::logDefault(SVDLogGeneral(), "Setting supported commands for %{public}s",
                                          c->bundleIdentifier().value_or("").c_str());
                r.playerClient->setSupportedRemoteControlCommandsData(data ? *data : std::vector<uint8_t>{});
            } else {
                platform::log::logError(
                    SVDLogGeneral(),
                    "ERROR: now playing client could not be found for setting supported commands");
            }
            SVDTavelSendReplyWithErrorCode(m, r.error);
        });
    handlers_.addUnsupported(0xf00004);
}
