#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/core/SVDSubServers.h"
#include "media/routing/SVDExternalDeviceNetworkServices.h"
#include "media/routing/SVDExternalDeviceServerClientConnection.h"
#include "media/routing/SVDHIDEventManager.h"
#include "media/routing/SVDNowPlayingStateObserver.h"
#include "platform/streams/Streams.h"

// The external-device server as far as it is built: it accepts remotes' stream connections on
// its streams thread and holds each as a connection record until it ends, cleaning up after it
// (volume keys released, lyrics closed). Protocol messages beyond device info are not handled
// yet: they are logged and dropped.
//
// Remotes find the daemon through the network services it publishes per the user settings
// (DNS-SD), whose connections run with the connection's default encryption, or connect to the
// streaming remote-control service, without encryption: a TCP listener on 127.0.0.1 whose port
// the server writes to "/var/run/sonivod/ExternalDeviceService.port" below the root while it
// runs, so a local peer can find it.
class SVDLocalExternalDeviceRemoteServer : public SVDExternalDeviceRemoteServer,
                                           public SVExternalClientConnectionDelegate,
                                           public SVDExternalDeviceServerClientConnectionDelegate,
                                           public SVDNowPlayingStateObserverDelegate,
                                           public SVDTelevisionServerNetworkServiceDelegate,
                                           public std::enable_shared_from_this<SVDLocalExternalDeviceRemoteServer> {
  public:
    static constexpr const char* kServicePortPath = "/var/run/sonivod/ExternalDeviceService.port";
    // Remotes connected at once; a further one is turned away.
    static constexpr size_t kMaxConnectedClients = 32;

    static std::shared_ptr<SVDLocalExternalDeviceRemoteServer> create(
        std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController);
    ~SVDLocalExternalDeviceRemoteServer() override;

    void start() override;
    void stop() override;
    bool isRunning() const;
    // The streaming service's port while running, else 0.
    uint16_t servicePort() const;
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> clients() const;

    void clientConnectionDidReceiveMessage(SVExternalClientConnection& connection,
                                           const SVProtocolMessage& message) override;
    void clientConnectionDidDisconnect(SVExternalClientConnection& connection, int64_t error) override;
    // A connection accepted by one of the network services.
    void connectionBrowser(SVDRemoteControlNetworkService& service,
                           std::shared_ptr<platform::streams::InputStream> input,
                           std::shared_ptr<platform::streams::OutputStream> output) override;
    const std::shared_ptr<SVDExternalDeviceNetworkServices>& networkServices() const { return networkServices_; }

  private:
    SVDLocalExternalDeviceRemoteServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                       std::shared_ptr<SVDVolumeController> volumeController);
    void handleClientConnection(platform::streams::StreamPair pair, bool cryptoEnabled);
    void disconnectClient(SVExternalClientConnection& connection);

    mutable std::mutex mutex_;  // the registry and the service
    bool running_ = false;
    std::unique_ptr<SVRunLoopThread> streamsThread_;
    std::shared_ptr<platform::streams::Listener> streamingService_;
    std::shared_ptr<SVDExternalDeviceNetworkServices> networkServices_;
    std::vector<std::shared_ptr<SVDExternalDeviceServerClientConnection>> connectedClients_;
    std::shared_ptr<SVDHIDEventManager> hidEventManager_;
    std::shared_ptr<SVDNowPlayingStateObserver> stateObserver_;
};
