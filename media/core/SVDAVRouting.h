#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/core/SVDDiagnostic.h"
#include "media/client/SVValues.h"
#include "media/core/SVDTavelReceiver.h"
#include "platform/objects/Value.h"

// What the daemon's core knows of audio routing: a route, the routing data source and the
// routing server. The concrete classes live in media/routing, whose factories the sonivod
// program installs; without them the core has a data source that knows no routes and a
// routing server that answers its messages "unsupported".

// In-process notifications of a data source (sender: the data source).
inline constexpr const char* kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification =
    "SVDAVRoutingDataSourcePickableRoutesDidChangeNotification";
inline constexpr const char* kSVDAVRoutingDataSourcePickedRouteVolumeControlAvailabilityDidChangeNotification =
    "SVDAVRoutingDataSourcePickedRouteVolumeControlAvailabilityDidChangeNotification";
inline constexpr const char* kSVDAVRoutingDataSourceVolumeControlAvailableUserInfoKey =
    "SVDAVRoutingDataSourceVolumeControlAvailableUserInfoKey";
inline constexpr const char* kSVDAVRoutingDataSourceExternalScreenDidChangeNotification =
    "SVDAVRoutingDataSourceExternalScreenDidChangeNotification";
inline constexpr const char* kSVDAVRoutingDataSourceRouteStatusDidChangeNotification =
    "SVDAVRoutingDataSourceRouteStatusDidChangeNotification";
inline constexpr const char* kSVDAVRoutingDataSourceAVRouteUserInfoKey = "SVDAVRoutingDataSourceAVRouteUserInfoKey";
inline constexpr const char* kSVDAVRoutingDataSourceRouteStatusUserInfoKey =
    "SVDAVRoutingDataSourceRouteStatusUserInfoKey";

inline constexpr const char* kSVDAVRoutingCategoryMedia = "SVDAVRoutingCategoryMedia";
inline constexpr const char* kSVDAVRoutingCategorySystem = "SVDAVRoutingCategorySystem";

// One place that audio can go to.
class SVDAVRoute {
  public:
    virtual ~SVDAVRoute() = default;
    virtual std::optional<std::string> uniqueIdentifier() const = 0;
    virtual std::optional<std::string> name() const = 0;
    virtual std::optional<std::string> type() const = 0;
    virtual std::optional<std::string> modelName() const = 0;
    virtual bool isInputRoute() const { return true; }
    virtual bool isOutputRoute() const { return true; }
    virtual bool isPicked() const = 0;
    virtual bool isSpeakerRoute() const = 0;
    virtual bool canBeDefaultRoute() const { return true; }
    virtual bool canBeDefaultSystemRoute() const { return true; }
    // The route-description form, which is what travels to clients.
    virtual platform::Value dictionary() const = 0;
    virtual bool matchesUniqueIdentifier(const std::string& uid) const = 0;
    virtual size_t hash() const = 0;
    virtual bool isEqual(const SVDAVRoute& other) const = 0;
    virtual std::string description() const = 0;
    double sampleRate() const { return 0; }
};

class SVDAVRoutingDataSource {
  public:
    using Routes = std::vector<std::shared_ptr<SVDAVRoute>>;
    using Factory = std::function<std::shared_ptr<SVDAVRoutingDataSource>()>;
    virtual ~SVDAVRoutingDataSource() = default;

    // A new data source from the installed factory (the media-server one), else a base source.
    static std::shared_ptr<SVDAVRoutingDataSource> create();
    static void setFactory(Factory factory);

    Routes pickableRoutesForCategory(const std::optional<std::string>& category) {
        return pickableRoutesForCategory(category, 0);
    }
    virtual Routes pickableRoutesForCategory(const std::optional<std::string>&, uint32_t) { return {}; }
    virtual std::shared_ptr<SVDAVRoute> pickedRoute() { return pickedRoute_; }
    std::shared_ptr<SVDAVRoute> pickedRouteForCategory(const std::optional<std::string>& category) {
        return pickedRouteForCategory(category, 0);
    }
    virtual std::shared_ptr<SVDAVRoute> pickedRouteForCategory(const std::optional<std::string>&, uint32_t) {
        return nullptr;
    }
    bool setPickedRoute(const std::shared_ptr<SVDAVRoute>& route, const std::optional<std::string>& password) {
        return setPickedRoute(route, password, 0);
    }
    virtual bool setPickedRoute(const std::shared_ptr<SVDAVRoute>&, const std::optional<std::string>&, uint32_t) {
        return false;
    }
    virtual bool setPickedSystemRoute(const std::shared_ptr<SVDAVRoute>&, const std::optional<std::string>&,
                                      uint32_t) {
        return false;
    }
    virtual bool resetPickedRouteForSource(uint32_t) { return false; }
    virtual bool resetPickedSystemRouteForSource(uint32_t) { return false; }
    virtual void userCancelledPickingRoute(const std::shared_ptr<SVDAVRoute>&) {}
    virtual bool unpickVireloRoutes() { return false; }
    virtual uint32_t discoveryMode() { return discoveryMode_; }
    virtual void setDiscoveryMode(uint32_t mode) { discoveryMode_ = mode; }
    virtual uint32_t externalScreenType() { return externalScreenType_; }
    virtual bool currentRouteSupportsVolumeControl() { return currentRouteSupportsVolumeControl_; }

  protected:
    bool currentRouteSupportsVolumeControl_ = false;
    uint32_t discoveryMode_ = 0;
    std::shared_ptr<SVDAVRoute> pickedRoute_;
    uint32_t externalScreenType_ = 0;
};

// The routing message group (0xf0001-0xf0011). This base answers them "unsupported"; the
// routing library's server takes them.
class SVDAVRoutingServer : public SVDTavelReceiver {
  public:
    // The routing and hosted-routing sections of the report.
    virtual void collectDiagnostic(SVDDiagnostic& diagnostic);
    using Factory = std::function<std::shared_ptr<SVDAVRoutingServer>(std::shared_ptr<SVDAVRoutingDataSource>)>;
    explicit SVDAVRoutingServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource);
    ~SVDAVRoutingServer() override = default;

    static std::shared_ptr<SVDAVRoutingServer> create(std::shared_ptr<SVDAVRoutingDataSource> dataSource);
    static void setFactory(Factory factory);

    const std::shared_ptr<SVDAVRoutingDataSource>& routingDataSource() const { return routingDataSource_; }
    // Picks the cached route whose UID begins with `uid`, unless the picked one does.
    virtual void pickCachedRouteWithUID(const std::string&) {}
    // Tells the clients of the path whether its route has volume control.
    void postCurrentRouteHasVolumeControl(int32_t capabilities, const SVPlayerPath& path);

  protected:
    std::shared_ptr<SVDAVRoutingDataSource> routingDataSource_;
};
