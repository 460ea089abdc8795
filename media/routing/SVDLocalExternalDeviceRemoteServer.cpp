#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "platform/paths/paths.h"

namespace {

std::string servicePortFile() {
    return platform::paths::resolve(SVDLocalExternalDeviceRemoteServer::kServicePortPath);
}

}  // namespace

std::shared_ptr<SVDLocalExternalDeviceRemoteServer> SVDLocalExternalDeviceRemoteServer::create(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController) {
    std::shared_ptr<SVDLocalExternalDeviceRemoteServer> server(
        new SVDLocalExternalDeviceRemoteServer(std::move(dataSource), std::move(volumeController)));
    server->stateObserver_->setDelegate(std::static_pointer_cast<SVDNowPlayingStateObserverDelegate>(server));
    return server;
}

SVDLocalExternalDeviceRemoteServer::SVDLocalExternalDeviceRemoteServer(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController)
    : SVDExternalDeviceRemoteServer(std::move(dataSource), std::move(volumeController)),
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
    if (!streamsThread_) streamsThread_ = std::make_unique<SVRunLoopThread>("sonivod.streams");
    std::string error;
    std::weak_ptr<SVDLocalExternalDeviceRemoteServer> weak = weak_from_this();
    streamingService_ = platform::streams::Listener::create(
        streamsThread_->loop(), "127.0.0.1", 0,
        [weak](platform::streams::StreamPair pair) {
            // Streaming remote-control connections run without encryption.
            if (auto self = weak.lock()) self->handleClientConnection(std::move(pair), false);
        },
        error);
    if (!streamingService_) {
        platform::log::logError(SVDLogGeneral(), "[ExternalDeviceServer] Streaming service not started: %{public}s",
                                error.c_str());
    } else {
        std::string file = servicePortFile();
        platform::paths::makeDirectories(file.substr(0, file.rfind('/')), 0755);
        std::string temp = file + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << streamingService_->port() << "\n";
        }
        ::rename(temp.c_str(), file.c_str());
        platform::log::logDefault(SVDLogGeneral(),
                                  "[ExternalDeviceServer] Streaming remote-control service listening on 127.0.0.1:%u",
                                  static_cast<unsigned>(streamingService_->port()));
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
    if (service) {
        service->close();
        ::unlink(servicePortFile().c_str());
    }
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Stopped");
}

bool SVDLocalExternalDeviceRemoteServer::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

uint16_t SVDLocalExternalDeviceRemoteServer::servicePort() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return streamingService_ ? streamingService_->port() : 0;
}

std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> SVDLocalExternalDeviceRemoteServer::clients()
    const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectedClients_;
}

void SVDLocalExternalDeviceRemoteServer::handleClientConnection(platform::streams::StreamPair pair,
                                                                bool cryptoEnabled) {
    std::shared_ptr<SVDExternalDeviceServerClientConnection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!streamsThread_) return;
        connection = std::make_shared<SVDExternalDeviceServerClientConnection>(std::move(pair), streamsThread_->loop());
        if (connectedClients_.size() >= kMaxConnectedClients) {
            platform::log::logError(SVDLogGeneral(),
                                    "[ExternalDeviceServer] Turning away %{public}s: %zu remotes connected",
                                    connection->peerAddress().c_str(), connectedClients_.size());
            connection->close();
            return;
        }
        connectedClients_.push_back(connection);
    }
    connection->setCryptoEnabled(cryptoEnabled);
    connection->setDelegate(std::static_pointer_cast<SVExternalClientConnectionDelegate>(shared_from_this()));
    connection->setServerDelegate(
        std::static_pointer_cast<SVDExternalDeviceServerClientConnectionDelegate>(shared_from_this()));
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Client connected: %{public}s",
                              connection->description().c_str());
    connection->start();
}

void SVDLocalExternalDeviceRemoteServer::connectionBrowser(SVDRemoteControlNetworkService& service,
                                                           std::shared_ptr<platform::streams::InputStream> input,
                                                           std::shared_ptr<platform::streams::OutputStream> output) {
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Connection from %{public}s on %{public}s",
                              input->peerAddress().c_str(), service.netServiceType().c_str());
    handleClientConnection({std::move(input), std::move(output)}, true);
}

void SVDLocalExternalDeviceRemoteServer::clientConnectionDidReceiveMessage(SVExternalClientConnection& connection,
                                                                           const SVProtocolMessage& message) {
    auto& client = static_cast<SVDExternalDeviceServerClientConnection&>(connection);
    if (message.type == kSVProtocolMessageTypeDeviceInfo || message.type == kSVProtocolMessageTypeDeviceInfoUpdate) {
        sonivo::protocol::DeviceInfo info;
        if (message.decode(info)) {
            auto device = std::make_shared<const SVPairedDevice>(SVPairedDeviceFromProtocol(info));
            client.setDeviceInfo(device);
            client.setSupportedMessages(info.last_supported_message_type());
            platform::log::logDefault(SVDLogGeneral(), "Received device info: %{public}s",
                                      device->name.value_or("(unnamed)").c_str());
        }
    }
    platform::log::logDefault(SVDLogGeneral(),
                              "[ExternalDeviceServer] Received %{public}s from %{public}s; not handled yet",
                              message.description().c_str(), connection.peerAddress().c_str());
}

void SVDLocalExternalDeviceRemoteServer::clientConnectionDidDisconnect(SVExternalClientConnection& connection,
                                                                       int64_t) {
    disconnectClient(connection);
}

void SVDLocalExternalDeviceRemoteServer::disconnectClient(SVExternalClientConnection& connection) {
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Attempting to disconnect client: %{public}s",
                              connection.description().c_str());
    std::shared_ptr<SVDExternalDeviceServerClientConnection> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(connectedClients_.begin(), connectedClients_.end(),
                               [&](const auto& c) { return c.get() == &connection; });
        if (it == connectedClients_.end()) return;  // already cleaned up
        removed = *it;
        connectedClients_.erase(it);
    }
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Removing client: %{public}s",
                              removed->description().c_str());
    platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Unregistering client dependencies: %{public}s",
                              removed->description().c_str());
    removed->flushLyricsEvents([](const SVLyricsEvent& event) {
        platform::log::logDefault(SVDLogGeneral(), "[ExternalDeviceServer] Ending lyrics event %{public}s",
                                  event.tokenIdentifier.c_str());
    });
    auto hid = hidEventManager_;
    removed->flushVolumeEvents([hid](SVHIDButtonEvent event) {
        hid->dispatchHIDEvent(platform::hid::KeyboardEvent{event.usagePage, event.usage, event.down, 0,
                                                           platform::hid::absoluteTime()});
    });
    if (auto root = SVDSonivoServer::server())
        root->postClientNotificationNamed(kSVTelevisionServicePairedDevicesDidChangeNotification);
}
