#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/core/SVDAVRouting.h"
#include "media/routing/SVDAVHostedRouting.h"
#include "media/routing/SVDAVReconnaissanceSession.h"
#include "media/routing/SVDAVSystemEndpointController.h"

class SVDRunAssertion;

// The routing message group on behalf of the daemon's clients: one discovery mode for the
// device from what the clients ask for, the pickable routes, picks by description or by UID,
// volume-control capability, external screen, and the recently used output devices. Runs on
// the main queue.
class SVDLocalAVRoutingServer : public SVDAVRoutingServer,
                                public std::enable_shared_from_this<SVDLocalAVRoutingServer> {
  public:
    static std::shared_ptr<SVDLocalAVRoutingServer> create(std::shared_ptr<SVDAVRoutingDataSource> dataSource);
    ~SVDLocalAVRoutingServer() override;

    // A client may have this many picks by UID waiting for their route at once.
    static constexpr size_t kMaximumSearchesPerClient = 4;
    static constexpr size_t kMaximumRecentDevices = 10;
    static constexpr double kRouteSearchTimeout = 5.0;

    platform::Value pickableRoutesForCategory(const std::optional<std::string>& category);
    bool setPickedRoute(const platform::Value& description, const std::optional<std::string>& password,
                        uint32_t options);
    // Ids of the group without a handler are dropped without a reply.
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
    void pickCachedRouteWithUID(const std::string& uid) override;
    bool routeIsActiveWithUID(const std::string& uid);
    std::optional<std::string> localReceiverPairingIdentity() const { return std::nullopt; }
    const std::vector<std::string>& mostRecentlyPickedDevices() const { return mostRecentlyPickedDevices_; }
    // The last route status handled; -1 for none (set back before every pick).
    int32_t mostRecentStatus() const { return mostRecentStatus_; }
    const std::shared_ptr<SVDAVHostedRoutingService>& hostedRoutingService() const { return hostedRoutingService_; }
    void updateSystemRouteDiscoveryMode();

  private:
    explicit SVDLocalAVRoutingServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource)
        : SVDAVRoutingServer(std::move(dataSource)) {}
    void setUp();
    void installHandlers();
    bool setPickedRouteInternal(const std::shared_ptr<SVDAVRoute>& route, const std::optional<std::string>& password,
                                uint32_t options);
    void loadRecentDevices();
    void setLocalOriginVolumeControl(bool available);

    using Client = std::shared_ptr<SVDSonivoClient>;
    void handleSetRouteDiscoveryMode(const platform::tavel::Object& message, const Client& client);
    void handleGetPickableRoutes(const platform::tavel::Object& message, const Client& client);
    void handleSetPickedRoute(const platform::tavel::Object& message, const Client& client);
    void handleGetPickedRouteHasVolumeControl(const platform::tavel::Object& message, const Client& client);
    void handleSetPickedRouteHasVolumeControl(const platform::tavel::Object& message, const Client& client);
    void handleGetExternalScreenType(const platform::tavel::Object& message, const Client& client);
    void handleUnpickVireloRoutes(const platform::tavel::Object& message, const Client& client);
    void handleSetApplicationPickedRoutes(const platform::tavel::Object& message, const Client& client);
    void handleGetLocalReceiverPairingIdentity(const platform::tavel::Object& message, const Client& client);
    void handleGetVireloSecuritySettings(const platform::tavel::Object& message, const Client& client);
    void handleSetRecentAVOutputDeviceUID(const platform::tavel::Object& message, const Client& client);
    void handleGetRecentAVOutputDeviceUIDs(const platform::tavel::Object& message, const Client& client);
    void handleGetActiveSystemEndpointUIDs(const platform::tavel::Object& message, const Client& client);
    void handleUpdateActiveSystemEndpointUID(const platform::tavel::Object& message, const Client& client);
    void handleGetHostedRoutingTavelEndpoint(const platform::tavel::Object& message, const Client& client);

    std::shared_ptr<SVDAVHostedRoutingService> hostedRoutingService_;
    std::unique_ptr<SVDAVSystemEndpointController> systemEndpointController_;

    std::set<std::string> routeUIDsToIgnorePortStatusFailures_;
    // Searches of picks by UID, with the connection that asked.
    std::map<std::shared_ptr<SVDAVReconnaissanceSession>, std::weak_ptr<SVDSonivoClient>> reconnaissanceSessions_;
    std::vector<std::string> mostRecentlyPickedDevices_;
    int32_t mostRecentStatus_ = -1;
    std::shared_ptr<SVDRunAssertion> discoveryRunAssertion_;
    std::vector<uint64_t> observers_;
};
