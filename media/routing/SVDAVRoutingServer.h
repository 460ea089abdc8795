#pragma once

#include <atomic>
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
#include "platform/audio/OutputDeviceAuthorization.h"
#include "platform/dialogs/Dialogs.h"

class SVDRunAssertion;
namespace platform::notify {
struct Notification;
}

// The routing message group on behalf of the daemon's clients: one discovery mode for the
// device from what the clients ask for, the pickable routes, picks by description or by UID,
// volume-control capability, external screen, and the recently used output devices. Runs on
// the main queue.
class SVDLocalAVRoutingServer : public SVDAVRoutingServer,
                                public platform::audio::AuthorizationSessionDelegate,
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
    // This device's pairing-identity identifier (made on first use); none when the pairing
    // store cannot be read.
    static std::optional<std::string> localReceiverPairingIdentity();
    const std::vector<std::string>& mostRecentlyPickedDevices() const { return mostRecentlyPickedDevices_; }
    // The last route status handled; -1 for none (set back before every pick).
    int32_t mostRecentStatus() const { return mostRecentStatus_; }
    const std::shared_ptr<SVDAVHostedRoutingService>& hostedRoutingService() const { return hostedRoutingService_; }
    void collectDiagnostic(SVDDiagnostic& diagnostic) override;
    void updateSystemRouteDiscoveryMode();

    // ---- saved passwords, prompts and failures ----
    // Keychain items of saved route passwords: this service, the route's or device's name.
    static constexpr const char* kRoutePasswordService = "com.zelko.virelo.password";
    static constexpr const char* kRoutePasswordAccessGroup = "com.zelko.sonivod";
    static constexpr const char* kPasswordAlertDidCancelNotification = "com.zelko.plavion.vireloPasswordAlertDidCancel";
    static std::optional<std::string> savedPasswordForAccount(const std::string& account);
    // None deletes the saved one.
    static bool setSavedPasswordForAccount(const std::string& account, const std::optional<std::string>& password);
    // The first of name, ID, hardware-address text and its lower case that has a saved password
    // (else the last of them), with that password.
    static std::string existingKeychainAccountForOutputDevice(const platform::audio::OutputDevice& device,
                                                              std::optional<std::string>* password);
    // An entry of the ignore set and a UID match when the longer contains the shorter (equal
    // when as long); an empty one matches nothing.
    static bool routeUIDMatchesIgnoreEntry(const std::string& entry, const std::string& uid);
    bool shouldIgnorePortStatusFailureForRouteWithUID(const std::optional<std::string>& uid,
                                                      std::string* previouslyCachedRouteUID = nullptr) const;
    static platform::dialogs::Dialog passwordDialogForRouteWithName(const std::string& name, int64_t inputType);
    static platform::dialogs::Dialog alertForErrorStatus(int32_t status, const SVDAVRoute* route);

    void outputDeviceAuthorizationSessionDidProvideAuthorizationRequest(
        const std::shared_ptr<platform::audio::AuthorizationRequest>& request) override;
    bool outputDeviceAuthorizationSessionShouldRetryAuthorizationRequest(
        const platform::audio::AuthorizationRequest& request, const std::string& reason) override;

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
    void handleGetSavedAVRoutePassword(const platform::tavel::Object& message, const Client& client);
    void handleSetSavedAVRoutePassword(const platform::tavel::Object& message, const Client& client);

    void handleRouteStatusDidChange(const platform::notify::Notification& notification);
    void handleOutputDeviceConnectionFailure();
    void handleAuthenticationFailureForRoute(const std::shared_ptr<SVDAVRoute>& route, uint32_t options);
    void presentPasswordDialogForRoute(const std::shared_ptr<SVDAVRoute>& route, uint32_t options);
    void handleErrorStatus(int32_t status, const std::shared_ptr<SVDAVRoute>& route, uint32_t options);
    void postRouteStatusDidChangeNotification(const std::shared_ptr<SVDAVRoute>& route, int32_t status);
    void clearPasswordForOutputDevice(const platform::audio::OutputDevice& device);
    void setActivePasswordDialog(std::shared_ptr<platform::dialogs::PresentedDialog> dialog);

    std::shared_ptr<SVDAVHostedRoutingService> hostedRoutingService_;
    // The one prompt on screen (main queue); the flag mirrors it for the authorization session's
    // question, which comes on its own thread.
    std::shared_ptr<platform::dialogs::PresentedDialog> activePasswordDialog_;
    std::atomic<bool> passwordDialogShown_{false};
    int connectionFailureToken_ = -1;
    std::unique_ptr<SVDAVSystemEndpointController> systemEndpointController_;

    std::set<std::string> routeUIDsToIgnorePortStatusFailures_;
    // Searches of picks by UID, with the connection that asked.
    std::map<std::shared_ptr<SVDAVReconnaissanceSession>, std::weak_ptr<SVDSonivoClient>> reconnaissanceSessions_;
    std::vector<std::string> mostRecentlyPickedDevices_;
    int32_t mostRecentStatus_ = -1;
    std::shared_ptr<SVDRunAssertion> discoveryRunAssertion_;
    std::vector<uint64_t> observers_;
};
