#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "media/client/SVCryptoPairingSession.h"
#include "media/client/SVDefines.h"
#include "media/client/SVNowPlayingRequests.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "platform/notify/Notify.h"
#include "platform/objects/Date.h"
#include "platform/paths/paths.h"
#include "platform/plist/Codecs.h"
#include "platform/tavel/Socket.h"

namespace {

std::string serviceSocketPath() {
    return platform::paths::resolve(SVDLocalExternalDeviceRemoteServer::kServiceSocketPath);
}

// A duration from the user's settings file, kept within what a person would mean by it.
double boundedSeconds(double value, double maximum) {
    if (!std::isfinite(value) || value < 0) return 0;
    return std::min(value, maximum);
}

std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The user of the process that made the connection accepted on `fd`, as the kernel recorded it
// when the peer connected: it holds however soon the peer closes, and costs one call.
std::optional<uid_t> localPeerUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    return credentials.uid;
}

void postPairedDevicesDidChange() {
    if (auto root = SVDSonivoServer::server())
        root->postClientNotificationNamed(kSVTelevisionServicePairedDevicesDidChangeNotification);
}

}  // namespace

std::shared_ptr<SVDLocalExternalDeviceRemoteServer> SVDLocalExternalDeviceRemoteServer::create(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource,
    std::shared_ptr<SVDVolumeController> volumeController) {
    return create(std::move(dataSource), std::move(volumeController), Limits{});
}

std::shared_ptr<SVDLocalExternalDeviceRemoteServer> SVDLocalExternalDeviceRemoteServer::create(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController,
    Limits limits) {
    std::shared_ptr<SVDLocalExternalDeviceRemoteServer> server(
        new SVDLocalExternalDeviceRemoteServer(std::move(dataSource), std::move(volumeController), limits));
    server->stateObserver_->setDelegate(std::static_pointer_cast<SVDNowPlayingStateObserverDelegate>(server));
    server->installHandlers();
    server->sleepObserver_ = SVDSleepObserver::create();
    server->sleepObserver_->setDelegate(std::static_pointer_cast<SVDSleepObserverDelegate>(server));
    auto dialog = SVDPinPairingDialog::create();
    auto pairing = std::make_shared<SVDExternalDevicePairing>(
        std::static_pointer_cast<SVDExternalDevicePairingHost>(server), dialog, platform::queue::Queue::main());
    dialog->setDelegate(pairing);
    pairing->registerCallbacks();
    server->pairing_ = std::move(pairing);
    return server;
}

SVDLocalExternalDeviceRemoteServer::SVDLocalExternalDeviceRemoteServer(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController,
    Limits limits)
    : SVDExternalDeviceRemoteServer(std::move(dataSource), std::move(volumeController)),
      limits_(limits),
      timerQueue_(
          platform::queue::Queue::createSerial("com.zelko.Sonivo.SVExternalDeviceRemoteServer.Timers")),
      hidEventManager_(std::make_shared<SVDSystemHIDEventManager>()),
      stateObserver_(SVDNowPlayingStateObserver::create()) {}

SVDLocalExternalDeviceRemoteServer::~SVDLocalExternalDeviceRemoteServer() {
    stop();
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clients.swap(connectedClients_);
    }
    for (auto& c : clients) c->close();
    clients.clear();
    streamsThread_.reset();
}

// ---- local messages ------------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::installHandlers() {
    handlers_ = SVDTavelHandlerTable();
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
    auto with = [weak](auto body) {
        return [weak, body](const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) {
            if (auto self = weak.lock()) body(*self, message, client);
        };
    };
    using Object = platform::tavel::Object;
    using Client = std::shared_ptr<SVDSonivoClient>;
    const auto open = SVDTavelAccess::open();
    const auto pairing = SVDTavelAccess::entitled(kEntitlementPairing);
    const auto control = SVDTavelAccess::entitled(kEntitlementControl);

    handlers_.add(kSVTavelExternalDeviceGetInputModeMessage, open,
                  with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client&) {
                      if (!message.expectsReply()) return;
                      SVDTavelValue value;
                      value.bits = self.gameControllerInputMode_.load();
                      SVDTavelSendReplyWithValue(message, kSVTavelGameControllerInputModeKey,
                                                 kSVDTavelValueUInt64, value);
                  }));
    handlers_.add(kSVTavelExternalDeviceSetInputModeMessage, control,
                  with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client&) {
                      self.setGameControllerInputMode(static_cast<uint32_t>(
                          message.getUInt64(kSVTavelGameControllerInputModeKey).value_or(0)));
                      if (message.expectsReply()) SVDTavelSendReply(message, [](Object&) {});
                  }));
    handlers_.add(kSVTavelExternalDeviceDeletePairingIdentityMessage, pairing,
                  with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client&) {
                      std::shared_ptr<SVDExternalDevicePairingHandler> p;
                      {
                          std::lock_guard<std::mutex> lock(self.mutex_);
                          p = self.pairing_;
                      }
                      bool ok = p && p->deletePairingIdentity();
                      SVDTavelSendReplyWithErrorCode(message, ok ? 0 : 1);
                  }));
    handlers_.add(
        kSVTavelExternalDeviceGetPairedDevicesMessage, pairing,
        with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client&) {
            std::shared_ptr<SVDExternalDevicePairingHandler> p;
            {
                std::lock_guard<std::mutex> lock(self.mutex_);
                p = self.pairing_;
            }
            platform::Value::Array list;
            if (p) {
                for (auto device : p->pairedDevices()) {
                    SVPairedDeviceSetIsConnected(
                        device, device.identifier && self.clientForIdentifier(*device.identifier) != nullptr);
                    auto bytes = SVPairedDeviceCreateExternalRepresentation(device);
                    list.push_back(platform::Value::data(bytes.data(), bytes.size()));
                }
            }
            std::string encoded;
            platform::plist::codec::writeBinary(platform::Value(std::move(list)), encoded, nullptr);
            std::vector<uint8_t> data(encoded.begin(), encoded.end());
            SVDTavelValue value;
            value.data = &data;
            SVDTavelSendReplyWithValue(message, kSVTavelPairedExternalDevicesDataKey, kSVDTavelValueData,
                                       value);
        }));
    handlers_.add(kSVTavelExternalDeviceDeletePairedDeviceMessage, pairing,
                  with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client&) {
                      auto identifier = message.getString(kSVTavelPairedExternalDeviceKey);
                      bool ok = identifier && !identifier->empty() && self.unpair(std::string(*identifier));
                      SVDTavelSendReplyWithErrorCode(message, ok ? 0 : 1);
                  }));
    handlers_.add(kSVTavelExternalDeviceSetLoggingMessage,
                  SVDTavelAccess::entitled(kSVDEntitlementDiagnostics),
                  with([](SVDLocalExternalDeviceRemoteServer&, const Object& message, const Client&) {
                      SVProtocolMessageLogger::sharedLogger().setShouldLog(
                          message.getBool(kSVTavelExternalDeviceLoggingKey).value_or(false));
                  }));
    handlers_.add(
        kSVTavelExternalDeviceTelevisionEndpointMessage, control,
        with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client& client) {
            bool available = message.getBool(kSVTavelTelevisionEndpointAvailableKey).value_or(false);
            std::lock_guard<std::mutex> lock(self.mutex_);
            auto it = std::find(self.tvEndpoints_.begin(), self.tvEndpoints_.end(), client);
            if (available) {
                platform::log::logDefault(SVDLogGeneral(),
                                          "[ExternalDeviceServer] Adding television endpoint %{public}s",
                                          client->description().c_str());
                if (it == self.tvEndpoints_.end()) self.tvEndpoints_.push_back(client);
            } else {
                platform::log::logDefault(SVDLogGeneral(),
                                          "[ExternalDeviceServer] Removing television endpoint %{public}s",
                                          client->description().c_str());
                if (it != self.tvEndpoints_.end()) self.tvEndpoints_.erase(it);
            }
        }));
    handlers_.add(kSVTavelExternalDeviceCustomDataMessage, control,
                  with([](SVDLocalExternalDeviceRemoteServer& self, const Object& message, const Client&) {
                      sonivo::protocol::GenericMessage generic;
                      if (auto name = message.getString(kSVTavelCustomDataNameKey))
                          generic.set_key(std::string(*name));
                      if (const auto* data = message.getData(kSVTavelCustomDataKey))
                          generic.set_data(std::string(data->begin(), data->end()));
                      self.broadcast(SVProtocolMessage(kSVProtocolMessageTypeGenericMessage, generic));
                  }));
}

void SVDLocalExternalDeviceRemoteServer::handleTavelMessage(const platform::tavel::Object& message,
                                                            const std::shared_ptr<SVDSonivoClient>& client) {
    uint64_t raw = SVDTavelMessageID(message);
    uint64_t id = SVDTavelMessageGroup(raw) | (raw & 0xff);
    // Ids of the group without a handler are dropped without a reply.
    handlers_.dispatch(id, message, client);
}

void SVDLocalExternalDeviceRemoteServer::clearEndpointForClient(
    const std::shared_ptr<SVDSonivoClient>& client) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[ExternalDeviceServer] Removing television endpoint for client %{public}s",
                              client->description().c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    tvEndpoints_.erase(std::remove(tvEndpoints_.begin(), tvEndpoints_.end(), client), tvEndpoints_.end());
}

void SVDLocalExternalDeviceRemoteServer::collectDiagnostic(SVDDiagnostic& diagnostic) {
    std::lock_guard<std::mutex> lock(mutex_);
    diagnostic.connectedExternalDevices.clear();
    size_t work = mostQueuedWork_, audio = mostQueuedAudioBytes_;
    for (const auto& c : connectedClients_) {
        diagnostic.connectedExternalDevices.push_back(c->debugDescription());
        work = std::max(work, c->mostQueuedWork());
        audio = std::max(audio, c->mostQueuedAudioBytes());
    }
    diagnostic.mostQueuedWorkOfARemote =
        std::to_string(work) + " blocks, " + std::to_string(audio) + " bytes of voice audio";
    diagnostic.televisionEndpoints.clear();
    for (const auto& e : tvEndpoints_) diagnostic.televisionEndpoints.push_back(e->description());
    if (networkServices_ && networkServices_->acceptGate()) {
        const auto& gate = *networkServices_->acceptGate();
        auto counts = gate.counts();
        diagnostic.networkConnections = "seen=" + std::to_string(counts.seen) +
                                        " turnedAway=" + std::to_string(counts.turnedAway) +
                                        " pending=" + std::to_string(counts.pending) +
                                        " peakPending=" + std::to_string(counts.peakPending) + "/" +
                                        std::to_string(gate.limits().maxPending) +
                                        " heldBackSources=" + std::to_string(counts.heldBack);
    }
}

std::vector<std::shared_ptr<SVDSonivoClient>> SVDLocalExternalDeviceRemoteServer::endpoints() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tvEndpoints_;
}

void SVDLocalExternalDeviceRemoteServer::setPairing(std::shared_ptr<SVDExternalDevicePairingHandler> pairing) {
    std::lock_guard<std::mutex> lock(mutex_);
    pairing_ = std::move(pairing);
}

// ---- lifecycle -----------------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::start() {
    SVDExternalDeviceRemoteServer::start();
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    if (!networkServices_) {
        networkServices_ = SVDExternalDeviceNetworkServices::create();
        networkServices_->setConnectionDelegate(
            std::static_pointer_cast<SVDTelevisionServerNetworkServiceDelegate>(shared_from_this()));
    }
    networkServices_->start();
    registerCallbacks();
    observeVolumes();
    {
        std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
        platform::notify::registerDispatch(kSVGameControllerDaemonProxyInterrupted,
                                           gameControllerInterruptedToken_, platform::queue::Queue::main(),
                                           [weak](int) {
                                               if (auto self = weak.lock())
                                                   self->gameControllerConnectionDidInterrupt();
                                           });
    }
    if (!streamsThread_) {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Creating stream runloop...");
        streamsThread_ = std::make_unique<SVRunLoopThread>("sonivod.streams");
    }
    // The streaming service runs without encryption, so it is a local socket in the daemon's
    // own directory, which nobody else may enter, and takes only this daemon's own user and
    // root by the credentials the kernel recorded for the connecting process. Nothing of a
    // connection is read before it is taken.
    std::string error;
    const std::string path = serviceSocketPath();
    const std::string directory = path.substr(0, path.rfind('/'));
    int fd = -1;
    if (!platform::paths::makePrivateDirectory(directory))
        error = "cannot make " + directory + " the daemon's own: " + std::strerror(errno);
    else
        fd = platform::tavel::socket::listenAt(path, error, 0600);
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
    if (fd >= 0)
        streamingService_ = platform::streams::Listener::adopt(
            streamsThread_->loop(), fd,
            [weak](platform::streams::StreamPair pair) {
                auto user = localPeerUser(pair.input->nativeSocket());
                if (!user || (*user != 0 && *user != ::geteuid())) {
                    platform::log::logError(
                        SVDLogGeneral(),
                        "[ExternalDeviceServer] Turning away a peer of %{public}s on the streaming service",
                        user ? ("user " + std::to_string(*user)).c_str() : "no known user");
                    pair.input->close();
                    pair.output->close();
                    return;
                }
                if (auto self = weak.lock()) self->acceptConnection(std::move(pair), false);
            },
            error);
    struct stat bound {};
    if (!streamingService_) {
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceServer] Streaming service not started: %{public}s",
                                error.c_str());
    } else if (::lstat(path.c_str(), &bound) == 0) {
        serviceSocket_ = {bound.st_dev, bound.st_ino};
        platform::log::logDefault(
            SVDLogGeneral(),
            "[ExternalDeviceServer] Streaming remote-control service listening at %{public}s", path.c_str());
    }
    running_ = true;
}

void SVDLocalExternalDeviceRemoteServer::stop() {
    std::shared_ptr<platform::streams::Listener> service;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        running_ = false;
        service.swap(streamingService_);
    }
    if (networkServices_) networkServices_->stop();
    unregisterCallbacks();
    stopObservingVolumes();
    if (gameControllerInterruptedToken_ >= 0) platform::notify::cancel(gameControllerInterruptedToken_);
    gameControllerInterruptedToken_ = -1;
    if (service) {
        service->close();
        // Only the socket this server bound: never one another daemon put there since.
        const std::string path = serviceSocketPath();
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && serviceSocket_ == std::pair{st.st_dev, st.st_ino})
            ::unlink(path.c_str());
        serviceSocket_ = {};
    }
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Stopped");
}

bool SVDLocalExternalDeviceRemoteServer::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::string SVDLocalExternalDeviceRemoteServer::servicePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamingService_ ? serviceSocketPath() : std::string();
}

// ---- the registry --------------------------------------------------------------------------

std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>>
SVDLocalExternalDeviceRemoteServer::clients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectedClients_;
}

bool SVDLocalExternalDeviceRemoteServer::isVerified(
    const SVDExternalDeviceServerClientConnection& connection) {
    auto session = connection.cryptoSession();
    return session && session->isValid() && session->peerIdentifier();
}

std::string SVDLocalExternalDeviceRemoteServer::identifierOfClient(
    const SVDExternalDeviceServerClientConnection& connection) {
    if (connection.cryptoEnabled()) {
        // What an encrypted connection's device info claims is not an identity until verified.
        auto session = connection.cryptoSession();
        return session && session->isValid() ? session->peerIdentifier().value_or("") : std::string();
    }
    auto info = connection.deviceInfo();
    return info && info->identifier ? *info->identifier : std::string();
}

std::shared_ptr<SVDExternalDeviceServerClientConnection>
SVDLocalExternalDeviceRemoteServer::clientForIdentifier(const std::string& identifier) const {
    if (identifier.empty()) return nullptr;
    for (const auto& c : clients())
        if (identifierOfClient(*c) == identifier) return c;
    return nullptr;
}

std::shared_ptr<SVDExternalDeviceServerClientConnection> SVDLocalExternalDeviceRemoteServer::registered(
    SVExternalClientConnection& connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connectedClients_)
        if (c.get() == &connection) return c;
    return nullptr;
}

void SVDLocalExternalDeviceRemoteServer::acceptConnection(platform::streams::StreamPair pair,
                                                          bool cryptoEnabled) {
    std::shared_ptr<SVDExternalDeviceServerClientConnection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!streamsThread_) return;
        size_t unverified = 0, streaming = 0;
        for (const auto& c : connectedClients_) {
            if (!c->cryptoEnabled())
                ++streaming;
            else if (!isVerified(*c))
                ++unverified;
        }
        const char* why = nullptr;
        size_t count = 0;
        if (connectedClients_.size() >= limits_.maxConnectedClients) {
            why = "remotes connected";
            count = connectedClients_.size();
        } else if (cryptoEnabled && unverified >= limits_.maxUnverifiedClients) {
            why = "remotes waiting to verify";
            count = unverified;
        } else if (!cryptoEnabled && streaming >= limits_.maxStreamingClients) {
            why = "remotes on the streaming service";
            count = streaming;
        }
        if (why) {
            // Turned away before any connection exists: nothing of it is left to release.
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Turning away %{public}s: %zu %{public}s",
                                    pair.input ? pair.input->peerAddress().c_str() : "(none)", count, why);
            if (pair.input) pair.input->close();
            if (pair.output) pair.output->close();
            return;
        }
        connection = std::make_shared<SVDExternalDeviceServerClientConnection>(std::move(pair),
                                                                               streamsThread_->loop());
        connection->setCryptoEnabled(cryptoEnabled);
        connectedClients_.push_back(connection);
    }
    connection->setDelegate(std::static_pointer_cast<SVExternalClientConnectionDelegate>(shared_from_this()));
    connection->setServerDelegate(
        std::static_pointer_cast<SVDExternalDeviceServerClientConnectionDelegate>(shared_from_this()));
    if (!connection->unverified())
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Client connected: %{public}s",
                                  connection->description().c_str());
    connection->start();
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weakSelf = weak_from_this();
    std::weak_ptr<SVDExternalDeviceServerClientConnection> weakClient = connection;
    timerQueue_->after(limits_.introductionTimeout, [weakSelf, weakClient] {
        if (auto self = weakSelf.lock()) self->expireIfNotIntroduced(weakClient);
    });
    if (cryptoEnabled) {
        timerQueue_->after(limits_.unverifiedLifetime, [weakSelf, weakClient] {
            if (auto self = weakSelf.lock()) self->expireIfUnverified(weakClient);
        });
    }
}

size_t SVDLocalExternalDeviceRemoteServer::networkConnectionRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!streamsThread_ || connectedClients_.size() >= limits_.maxConnectedClients) return 0;
    size_t unverified = 0;
    for (const auto& c : connectedClients_)
        if (c->cryptoEnabled() && !isVerified(*c)) ++unverified;
    return std::min(limits_.maxConnectedClients - connectedClients_.size(),
                    unverified >= limits_.maxUnverifiedClients ? 0 : limits_.maxUnverifiedClients - unverified);
}

void SVDLocalExternalDeviceRemoteServer::externalDeviceClientDidIntroduce(SVDExternalDeviceServerClientConnection&) {
    const double seconds =
        boundedSeconds(SVUserSettings::currentSettings().externalDeviceSleepAssertionOnClientConnectDuration(), 300);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(keepAwakeMutex_);
    // A connection costs no assertion of its own (each is a file and a process-wide lock): the
    // one held is renewed only once less than half its time is left, so however many remotes
    // arrive, at most two are taken per period.
    if (keepAwake_ && keepAwakeUntil_ - now > millis(seconds) / 2) return;
    auto fresh = SVDSleepAssertion::initWithName("com.zelko.Sonivo.Television.KeepAlive10SecondsForUser", seconds);
    if (!fresh) return;
    // The new one covers the rest of the old one's time; one that already timed out is gone.
    if (keepAwake_ && keepAwakeUntil_ > now) keepAwake_->invalidate();
    keepAwake_ = std::move(fresh);
    keepAwakeUntil_ = now + millis(seconds);
}

void SVDLocalExternalDeviceRemoteServer::expireIfNotIntroduced(
    const std::weak_ptr<SVDExternalDeviceServerClientConnection>& weak) {
    auto client = weak.lock();
    if (!client || client->deviceInfo() || !registered(*client)) return;
    if (client->unverified()) {
        endUnverified(*client, "no device info in time");
        return;
    }
    platform::log::logError(
        SVDLogGeneral(), "[ExternalDeviceServer] Dropping %{public}s: no device info within %lld ms",
        client->description().c_str(), static_cast<long long>(limits_.introductionTimeout.count()));
    client->close();
    disconnectClient(*client);
}

void SVDLocalExternalDeviceRemoteServer::expireIfUnverified(
    const std::weak_ptr<SVDExternalDeviceServerClientConnection>& weak) {
    auto client = weak.lock();
    if (!client || isVerified(*client) || !registered(*client)) return;
    endUnverified(*client, "not verified in time");
}

void SVDLocalExternalDeviceRemoteServer::connectionBrowser(
    SVDRemoteControlNetworkService& /*service*/, std::shared_ptr<platform::streams::InputStream> input,
    std::shared_ptr<platform::streams::OutputStream> output) {
    // Not logged: until it verifies, the remote's whole connection is one line when it goes.
    acceptConnection({std::move(input), std::move(output)}, true);
}

void SVDLocalExternalDeviceRemoteServer::clientConnectionDidDisconnect(SVExternalClientConnection& connection,
                                                                       int64_t) {
    auto keep = registered(connection);
    if (!(keep && keep->unverified()))
        platform::log::logDefault(
            SVDLogGeneral(),
            "[ExternalDeviceServer] SVExternalClientConnection did disconnect client: %{public}s",
            connection.description().c_str());
    disconnectClient(connection);
}

void SVDLocalExternalDeviceRemoteServer::disconnectClient(SVExternalClientConnection& connection) {
    std::shared_ptr<SVDExternalDeviceServerClientConnection> removed;
    std::shared_ptr<SVDExternalDevicePairingHandler> pairing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(connectedClients_.begin(), connectedClients_.end(),
                               [&](const auto& c) { return c.get() == &connection; });
        if (it == connectedClients_.end()) return;  // already cleaned up
        removed = *it;
        connectedClients_.erase(it);
        mostQueuedWork_ = std::max(mostQueuedWork_, removed->mostQueuedWork());
        mostQueuedAudioBytes_ = std::max(mostQueuedAudioBytes_, removed->mostQueuedAudioBytes());
        if (pairSetupOwner_.lock() == removed) {
            // Leaving in the middle of an exchange frees the slot; it is not a failure.
            pairSetupOwner_.reset();
        }
        pairing = pairing_;
    }
    if (removed->unverified()) {
        // The one line of a remote that never verified: who it said it was, what it sent and
        // why it went.
        auto info = removed->deviceInfo();
        // The name as far as a short line takes it: the remote chose it.
        std::string said = info ? info->name.value_or("(unnamed)").substr(0, 64) : "no device info";
        std::string why = removed->endReason();
        std::string refusal = removed->firstRefusalBeforeVerify();
        platform::log::logError(
            SVDLogGeneral(),
            "[ExternalDeviceServer] %{public}s (%{public}s): %u messages refused before verification "
            "(first refused: %{public}s) of %u received; ended: %{public}s",
            removed->description().c_str(), said.c_str(), removed->refusedBeforeVerify.load(),
            refusal.empty() ? "none" : refusal.c_str(), removed->receivedBeforeVerify.load(),
            why.empty() ? "it closed" : why.c_str());
    } else {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Removing client: %{public}s",
                                  removed->description().c_str());
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Unregistering client dependencies: %{public}s",
                                  removed->description().c_str());
    }
    if (pairing) pairing->connectionEnded(*removed);
    // Its subscriptions end with it.
    if (removed->registeredToNowPlayingUpdates.exchange(false))
        stateObserver_->stopReceivingUpdatesForSource(kSourceNowPlaying);
    if (removed->registeredVolumeControlAvailabilityUpdates.exchange(false))
        stateObserver_->stopReceivingUpdatesForSource(kSourceVolume);
    // The app is not left showing lyrics of a remote that is gone.
    removed->flushLyricsEvents([](const SVLyricsEvent& event) {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Ending lyrics event %{public}s",
                                  event.tokenIdentifier.c_str());
        SVSonivoSendLyricsEvent(event.endedAt(platform::Date::now().secondsSinceReference), std::nullopt);
    });
    auto hid = hidEventManager_;
    removed->flushVolumeEvents([hid](SVHIDButtonEvent event) {
        hid->dispatchHIDEvent(platform::hid::KeyboardEvent{event.usagePage, event.usage, event.down, 0,
                                                           platform::hid::absoluteTime()});
    });
    postPairedDevicesDidChange();
}

// ---- forced disconnection ------------------------------------------------------------------

void SVDLocalExternalDeviceRemoteServer::notifyAndDisconnectClients(
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> clients, int64_t error,
    std::function<void()> completion) {
    auto& settings = SVUserSettings::currentSettings();
    const double wait = boundedSeconds(settings.externalDeviceDisconnectWaitDuration(), 30);
    const double pause = boundedSeconds(settings.externalDeviceDisconnectSleepDuration(), 30);
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> qualifying;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : clients) {
            if (error == kSVErrorCodeSystemSleep) {
                auto info = c->deviceInfo();
                bool remoteApp = info && info->bundleIdentifier == kRemoteApplicationBundleIdentifier &&
                                 std::strtoull(info->bundleVersion.value_or("0").c_str(), nullptr, 10) > 165;
                bool core = info && info->bundleIdentifier == "com.zelko.quorrelcore.tavel";
                if (!remoteApp && !core) continue;
            }
            // One forced disconnection per connection at a time.
            if (!beingDisconnected_.insert(c.get()).second) continue;
            qualifying.push_back(std::move(c));
        }
    }
    auto worker =
        platform::queue::Queue::createSerial("com.zelko.Sonivo.SVTelevisionRemoteServer.WorkerQueue");
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
    worker->async([weak, qualifying, error, wait, pause, completion, worker]() mutable {
        struct Answers {
            std::mutex lock;
            std::condition_variable changed;
            size_t count = 0;
        };
        auto answers = std::make_shared<Answers>();
        for (const auto& c : qualifying) {
            platform::log::logDefault(
                SVDLogGeneral(),
                "[ExternalDeviceServer] Notifying and Disconnecting client %{public}s. Error: "
                "%{public}s",
                c->description().c_str(), SVErrorCodeDescription(static_cast<uint64_t>(error)));
            sonivo::protocol::SetConnectionState state;
            state.set_state(3);
            SVProtocolMessage message(kSVProtocolMessageTypeSetConnectionState, state);
            message.error = error;
            if (c->cryptoEnabled() && isVerified(*c))
                message.encryptionType = kSVProtocolEncryptionTypeSession;
            platform::log::logDefault(
                SVDLogGeneral(), "[ExternalDeviceServer] Notify and disconnect notifying client %{public}s",
                c->description().c_str());
            std::string description = c->description();
            c->sendMessage(
                std::move(message), millis(wait) + std::chrono::milliseconds(100),
                [answers, description](std::optional<SVProtocolMessage>, int64_t) {
                    platform::log::logDefault(
                        SVDLogGeneral(),
                        "[ExternalDeviceServer] Notify and disconnect response from client %{public}s",
                        description.c_str());
                    std::lock_guard<std::mutex> lock(answers->lock);
                    ++answers->count;
                    answers->changed.notify_all();
                });
        }
        {
            std::unique_lock<std::mutex> lock(answers->lock);
            if (!answers->changed.wait_for(lock, millis(wait),
                                           [&] { return answers->count >= qualifying.size(); }))
                platform::log::logDefault(
                    SVDLogGeneral(), "[ExternalDeviceServer] Notify and Disconnect timeout after %lf seconds",
                    wait);
        }
        platform::queue::Queue::main()->async([weak, qualifying, pause, completion] {
            auto self = weak.lock();
            if (self) {
                for (const auto& c : qualifying) {
                    c->close();
                    self->disconnectClient(*c);
                }
                std::lock_guard<std::mutex> lock(self->mutex_);
                for (const auto& c : qualifying) self->beingDisconnected_.erase(c.get());
            }
            platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Sleeping for %lf seconds",
                                      pause);
            platform::queue::Queue::main()->after(millis(pause), [pause, completion] {
                platform::log::logDefault(SVDLogGeneral(),
                                          "[ExternalDeviceServer] Continuing after %lf second sleep", pause);
                if (completion) completion();
            });
        });
    });
}

void SVDLocalExternalDeviceRemoteServer::sleepObserverSystemWillSleep(SVDSleepObserver&,
                                                                      std::function<void()> completion) {
    notifyAndDisconnectClients(clients(), kSVErrorCodeSystemSleep, std::move(completion));
}

bool SVDLocalExternalDeviceRemoteServer::unpair(const std::string& identifier) {
    std::shared_ptr<SVDExternalDevicePairingHandler> p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        p = pairing_;
    }
    bool removed = p && p->removePairedDevice(identifier);
    if (!removed)
        platform::log::logError(SVDLogGeneral(),
                                "[ExternalDeviceServer] Could not remove the pairing of %{public}s",
                                identifier.c_str());
    if (auto client = clientForIdentifier(identifier))
        notifyAndDisconnectClients({client}, kSVErrorCodeUnpaired, nullptr);
    else
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] No active connection to disconnect");
    postPairedDevicesDidChange();
    return removed;
}

bool SVDLocalExternalDeviceRemoteServer::mayHear(const SVDExternalDeviceServerClientConnection& connection) {
    return !connection.cryptoEnabled() || isVerified(connection);
}

bool SVDLocalExternalDeviceRemoteServer::sendToClient(SVDExternalDeviceServerClientConnection& client,
                                                      SVProtocolMessage message) {
    if (client.cryptoEnabled() && isVerified(client)) message.encryptionType = kSVProtocolEncryptionTypeSession;
    return client.sendMessage(std::move(message));
}

void SVDLocalExternalDeviceRemoteServer::broadcast(const SVProtocolMessage& message) {
    // An encrypted connection hears nothing until it verified, and then only sealed.
    for (const auto& c : clients())
        if (mayHear(*c)) sendToClient(*c, message);
}
