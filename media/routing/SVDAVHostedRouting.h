#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "media/core/SVDDiagnostic.h"
#include "media/routing/SVAVDistantRouting.h"
#include "media/routing/SVAVRoutingDiscoverySession.h"
#include "media/routing/SVDAVHostedEndpoint.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/ObjectConnection.h"

// Hosted routing: client processes discover routing endpoints through the daemon's one shared
// discovery session. The service's anonymous listener takes one discovery session per client
// connection; all share one controller, which keeps one hosted endpoint per discovered endpoint
// and runs the shared session at the largest mode any client asks for.

inline constexpr const char* kSVDAVHostedRoutingObserverDiscoveryModeDidChangeNotification =
    "SVDAVHostedRoutingObserverDiscoveryModeDidChangeNotification";

class SVDAVHostedRoutingObserver;

class SVDHostedRoutingObserverDelegate {
  public:
    virtual ~SVDHostedRoutingObserverDelegate() = default;
    virtual void hostedRoutingObserverEndpointsDidChange(
        SVDAVHostedRoutingObserver& observer, const std::vector<std::shared_ptr<SVDAVHostedEndpoint>>& endpoints) = 0;
    virtual void hostedRoutingObserverOutputDevicesDidChange(SVDAVHostedRoutingObserver& observer,
                                                             const std::vector<platform::Value>& outputDevices) = 0;
};

// One client's wish for discovery. Only the controller makes observers.
class SVDAVHostedRoutingObserver {
  public:
    ~SVDAVHostedRoutingObserver();
    uint32_t discoveryMode() const { return discoveryMode_; }
    void setDiscoveryMode(uint32_t mode);
    void setDelegate(std::weak_ptr<SVDHostedRoutingObserverDelegate> delegate);
    std::shared_ptr<SVDHostedRoutingObserverDelegate> delegate() const;

  private:
    friend class SVDAVHostedRoutingController;
    SVDAVHostedRoutingObserver() = default;
    std::atomic<uint32_t> discoveryMode_{0};
    mutable std::mutex m_;
    std::weak_ptr<SVDHostedRoutingObserverDelegate> delegate_;
};

// The purge's reasons for one hosted endpoint.
struct SVDAVHostedPurgeReasons {
    bool endpointGroupTopologyWasModified = false;
    bool endpointIsDiscoverable = false;
    bool endpointHasConnectedClients = false;
    bool endpointIsDisconnected = false;
    // A discoverable endpoint stays; one that left discovery goes when its group changed shape,
    // its device is disconnected or no client uses it.
    bool shouldPurge() const {
        return !endpointIsDiscoverable &&
               (endpointGroupTopologyWasModified || endpointIsDisconnected || !endpointHasConnectedClients);
    }
};

// A hosted endpoint as the purge sees it.
struct SVDAVHostedPurgeCandidate {
    const SVAVConcreteEndpoint* endpoint = nullptr;
    bool hasClients = false;
    bool disconnected = false;
};

// Group identifier to the output-device UIDs of every endpoint of that group.
using SVDAVDeviceGroupTable = std::unordered_map<std::string, std::set<std::string>>;
SVDAVDeviceGroupTable SVDAVBuildDeviceGroupTable(const std::vector<const SVAVConcreteEndpoint*>& endpoints);
// The groups whose shape differs between what is discovered and what is hosted: a group whose
// device set changed, and both groups of a pair that share a device.
std::set<std::string> SVDAVModifiedDeviceGroups(const SVDAVDeviceGroupTable& discovered,
                                                const SVDAVDeviceGroupTable& hosted);
// The reasons for each candidate, in order; linear in the number of endpoints and devices.
std::vector<SVDAVHostedPurgeReasons> SVDAVHostedPurgeReasonsFor(
    const std::vector<const SVAVConcreteEndpoint*>& discovered, const std::vector<SVDAVHostedPurgeCandidate>& hosted);

class SVDAVHostedRoutingController : public SVDAVHostedEndpointDelegate,
                                     public std::enable_shared_from_this<SVDAVHostedRoutingController> {
  public:
    static std::shared_ptr<SVDAVHostedRoutingController> create();
    ~SVDAVHostedRoutingController() override;

    std::shared_ptr<SVDAVHostedRoutingObserver> createObserver();
    bool hasAvailableEndpoints();
    uint32_t discoveryMode() const;
    std::vector<std::shared_ptr<SVDAVHostedEndpoint>> availableHostedEndpoints();
    std::vector<platform::Value> availableOutputDevices();

    void hostedEndpointExternalDeviceClientDidDisconnect(
        SVDAVHostedEndpoint& endpoint, const std::shared_ptr<SVDAVHostedEndpointExternalDeviceClient>& client) override;

  private:
    SVDAVHostedRoutingController() = default;
    void start();
    void updateSharedDiscoveryMode();
    void onQueueReloadHostedEndpoints(const std::vector<std::shared_ptr<SVAVConcreteEndpoint>>& endpoints);
    void onQueueReloadCachedOutputDevices(const std::vector<platform::audio::OutputDevice>& devices);
    void onQueuePurgeOrphanedHostedEndpoints();
    void schedulePurge();
    std::vector<std::shared_ptr<SVDAVHostedRoutingObserver>> observersSnapshot();

    std::shared_ptr<platform::queue::Queue> serialQueue_ =
        platform::queue::Queue::createSerial("SVDAVHostedRoutingController");
    std::shared_ptr<platform::queue::Queue> observerCalloutQueue_ =
        platform::queue::Queue::createSerial("SVDAVHostedRoutingController observer callout queue");
    std::shared_ptr<SVAVRoutingDiscoverySession> discoverySession_;
    std::vector<std::weak_ptr<SVDAVHostedRoutingObserver>> weakObservers_;        // on the serial queue
    std::map<std::string, std::shared_ptr<SVDAVHostedEndpoint>> hostedEndpointsMap_;  // on the serial queue
    uint64_t discoverySessionEndpointsToken_ = 0;
    uint64_t discoverySessionOutputDevicesToken_ = 0;
    uint64_t observerDiscoveryModeChangedToken_ = 0;
    uint64_t externalDeviceConnectionStateChangedToken_ = 0;
    std::vector<platform::Value> cachedOutputDevices_;  // on the serial queue
};

class SVDAVHostedDiscoverySession;

class SVDAVHostedDiscoverySessionDelegate {
  public:
    virtual ~SVDAVHostedDiscoverySessionDelegate() = default;
    virtual void hostedDiscoverySessionDidInvalidate(const std::shared_ptr<SVDAVHostedDiscoverySession>& session) = 0;
};

// One client's connection to the hosted routing service.
class SVDAVHostedDiscoverySession : public SVDHostedRoutingObserverDelegate,
                                    public std::enable_shared_from_this<SVDAVHostedDiscoverySession> {
  public:
    static std::shared_ptr<SVDAVHostedDiscoverySession> create(
        std::shared_ptr<platform::tavel::ObjectConnection> connection,
        std::shared_ptr<SVDAVHostedRoutingController> hostedRoutingController);
    ~SVDAVHostedDiscoverySession() override;

    void setDelegate(std::weak_ptr<SVDAVHostedDiscoverySessionDelegate> delegate) { delegate_ = std::move(delegate); }
    uint32_t discoveryMode() const { return discoveryMode_; }
    void setDiscoveryMode(uint32_t mode);
    std::string debugDescription() const;

    static std::vector<SVAVDistantEndpoint> distantEndpointsFromHostedEndpoints(
        const std::vector<std::shared_ptr<SVDAVHostedEndpoint>>& endpoints);

    void invokeFromConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& connection,
                              const std::string& selector, platform::tavel::Arguments arguments,
                              platform::tavel::ReplyBlock reply);
    void hostedRoutingObserverEndpointsDidChange(
        SVDAVHostedRoutingObserver& observer, const std::vector<std::shared_ptr<SVDAVHostedEndpoint>>& endpoints) override;
    void hostedRoutingObserverOutputDevicesDidChange(SVDAVHostedRoutingObserver& observer,
                                                     const std::vector<platform::Value>& outputDevices) override;

  private:
    SVDAVHostedDiscoverySession(std::shared_ptr<platform::tavel::ObjectConnection> connection,
                                std::shared_ptr<SVDAVHostedRoutingController> controller)
        : connection_(std::move(connection)), hostedRoutingController_(std::move(controller)) {}
    void setUp();
    void invalidate();

    std::shared_ptr<SVDAVHostedRoutingObserver> hostedRoutingObserver_;
    std::shared_ptr<platform::tavel::ObjectConnection> connection_;
    std::shared_ptr<SVDAVHostedRoutingController> hostedRoutingController_;
    std::weak_ptr<SVDAVHostedDiscoverySessionDelegate> delegate_;
    std::atomic<uint32_t> discoveryMode_{0};
    std::once_flag invalidated_;
};

class SVDAVHostedRoutingService : public SVDAVHostedDiscoverySessionDelegate,
                                  public std::enable_shared_from_this<SVDAVHostedRoutingService> {
  public:
    static std::shared_ptr<SVDAVHostedRoutingService> create();
    ~SVDAVHostedRoutingService() override;

    // Client connections at once; more are refused.
    static constexpr size_t kMaximumHostedDiscoverySessions = 32;

    std::shared_ptr<platform::tavel::Endpoint> tavelEndpoint() const { return endpoint_; }
    std::vector<std::shared_ptr<SVDAVHostedDiscoverySession>> hostedDiscoverySessions() const;
    const std::shared_ptr<SVDAVHostedRoutingController>& hostedRoutingController() const {
        return hostedRoutingController_;
    }
    void hostedDiscoverySessionDidInvalidate(const std::shared_ptr<SVDAVHostedDiscoverySession>& session) override;
    // The "Hosted Routing" section: the shared session's mode, every session and every endpoint.
    void collectDiagnostic(SVDDiagnostic& diagnostic);

  private:
    SVDAVHostedRoutingService() = default;
    void setUp();
    bool shouldAcceptNewConnection(const std::shared_ptr<platform::tavel::ObjectConnection>& connection);

    std::shared_ptr<platform::queue::Queue> serialQueue_ =
        platform::queue::Queue::createSerial("SVDAVHostedRoutingService");
    std::shared_ptr<platform::tavel::ObjectListener> anonymousListener_;
    std::shared_ptr<platform::tavel::Endpoint> endpoint_;
    std::shared_ptr<SVDAVHostedRoutingController> hostedRoutingController_;
    std::vector<std::shared_ptr<SVDAVHostedDiscoverySession>> hostedDiscoverySessions_;  // on the serial queue
};
