#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/routing/SVAVRoutingDiscoverySession.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/ObjectConnection.h"

// One client connection of a hosted endpoint: what it asked for and the device state last told.
class SVDAVHostedEndpointExternalDeviceClient {
  public:
    explicit SVDAVHostedEndpointExternalDeviceClient(std::shared_ptr<platform::tavel::ObjectConnection> connection);
    ~SVDAVHostedEndpointExternalDeviceClient();

    const std::shared_ptr<platform::tavel::ObjectConnection>& connection() const { return connection_; }
    uint32_t registeredCallbacks() const { return registeredCallbacks_; }
    void setRegisteredCallbacks(uint32_t flags) { registeredCallbacks_ = flags; }
    uint32_t notifications() const { return notifications_; }
    void setNotifications(uint32_t flags) { notifications_ = flags; }
    uint32_t connectionState() const { return connectionState_; }
    void setConnectionState(uint32_t state) { connectionState_ = state; }

    void sendConnectionState(uint32_t state, const platform::Value& error);
    void sendName(const std::string& name);
    void sendCustomData(const platform::Value& data, const std::string& name);
    void sendVolume(float volume, const std::string& endpointID, const std::string& outputDeviceID);

    std::string description() const;
    std::string debugDescription() const;

  private:
    std::shared_ptr<platform::tavel::ObjectConnection> connection_;
    std::string processName_;
    std::atomic<uint32_t> registeredCallbacks_{0};
    std::atomic<uint32_t> notifications_{3};
    std::atomic<uint32_t> connectionState_{0};
};

class SVDAVHostedEndpoint;

class SVDAVHostedEndpointDelegate {
  public:
    virtual ~SVDAVHostedEndpointDelegate() = default;
    virtual void hostedEndpointExternalDeviceClientDidConnect(SVDAVHostedEndpoint&,
                                                              const std::shared_ptr<SVDAVHostedEndpointExternalDeviceClient>&) {}
    virtual void hostedEndpointExternalDeviceClientDidDisconnect(
        SVDAVHostedEndpoint&, const std::shared_ptr<SVDAVHostedEndpointExternalDeviceClient>&) {}
};

// A discovered endpoint that client processes use through the daemon: with an external device
// it has an anonymous listener; each connection to it is a client whose wishes set the device's
// callbacks and notifications, and the device's events go to the clients that asked for them.
class SVDAVHostedEndpoint : public std::enable_shared_from_this<SVDAVHostedEndpoint> {
  public:
    using Client = std::shared_ptr<SVDAVHostedEndpointExternalDeviceClient>;
    // Clients of one endpoint at once; more are refused.
    static constexpr size_t kMaximumExternalDeviceClients = 16;
    // Custom data larger than this is dropped, to the device and from it.
    static constexpr size_t kMaximumCustomDataSize = 64 * 1024;
    static std::shared_ptr<SVDAVHostedEndpoint> create(std::shared_ptr<SVAVConcreteEndpoint> concreteEndpoint);
    ~SVDAVHostedEndpoint();

    const std::shared_ptr<SVAVConcreteEndpoint>& concreteEndpoint() const { return concreteEndpoint_; }
    std::shared_ptr<platform::tavel::Endpoint> externalDeviceListenerEndpoint() const;
    std::vector<Client> externalDeviceClients() const;
    void setDelegate(std::weak_ptr<SVDAVHostedEndpointDelegate> delegate) { delegate_ = std::move(delegate); }

    std::string description() const;
    std::string debugDescription() const;

    // A call of a client, on the connection it came on.
    void invokeFromConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& connection,
                              const std::string& selector, platform::tavel::Arguments arguments,
                              platform::tavel::ReplyBlock reply);

  private:
    explicit SVDAVHostedEndpoint(std::shared_ptr<SVAVConcreteEndpoint> concreteEndpoint)
        : concreteEndpoint_(std::move(concreteEndpoint)) {}
    void setUp();
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& connection);
    Client clientForConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& connection) const;
    std::vector<Client> clientsWithCallback(uint32_t flag) const;
    void reloadHostedExternalDeviceCallbacks();
    void onQueueReloadHostedExternalDeviceCallbacks();
    void reloadHostedExternalDeviceNotifications();
    void externalDeviceClientDidInvalidate(const Client& client);
    void externalDeviceConnectionStateDidChange(uint32_t state, const platform::Value& error);
    void externalDeviceNameDidChange(const std::string& name);
    void externalDeviceDidReceiveCustomData(const platform::Value& data, const std::string& name);
    void externalDeviceVolumeDidChange(float volume, const std::string& endpointID, const std::string& outputDeviceID);
    const std::shared_ptr<SVAVExternalDevice>& device() const { return concreteEndpoint_->externalDevice(); }

    std::shared_ptr<platform::queue::Queue> serialQueue_ = platform::queue::Queue::createSerial("SVDAVHostedEndpoint");
    std::shared_ptr<platform::tavel::ObjectListener> tavelListener_;
    std::shared_ptr<platform::queue::Queue> externalDeviceCallbackQueue_ =
        platform::queue::Queue::createSerial("com.zelko.sonivod.hostedEndpoint.externalDeviceCallbackQueue");
    std::vector<Client> externalDeviceClients_;  // on the serial queue
    std::atomic<size_t> clientCount_{0};         // for descriptions, which any queue makes
    std::weak_ptr<SVDAVHostedEndpointDelegate> delegate_;
    std::shared_ptr<SVAVConcreteEndpoint> concreteEndpoint_;
    std::shared_ptr<platform::tavel::Endpoint> listenerEndpoint_;
};
