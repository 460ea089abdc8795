#include "media/routing/SVDAVRoutingServer.h"

#include "platform/pairing/Pairing.h"

#include <algorithm>

#include "media/client/SVDefines.h"
#include "media/client/SVUserSettings.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDRunAssertion.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"
#include "media/routing/SVDAVRoutes.h"
#include "platform/audio/SystemController.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/plist/PropertyList.h"
#include "platform/prefs/Preferences.h"

using platform::Value;
using platform::tavel::Object;

namespace {

constexpr const char* kRecentDevicesDomain = "com.zelko.sonivo";
constexpr const char* kRecentDevicesKey = "MostRecentlyUsedAVOutputDeviceUIDs";
// The local origin's volume-control capability flag that follows the picked route.
constexpr int32_t kPickedRouteVolumeControlFlag = 2;

std::vector<uint8_t> binaryPlist(const Value& value) {
    auto data = platform::plist::serializeData(value, platform::plist::Format::Binary);
    return data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
}

std::optional<Value> plistFromData(const std::vector<uint8_t>* data) {
    if (!data) return std::nullopt;
    return platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

std::optional<std::string> stringOf(const Object& message, const char* key) {
    auto v = message.getString(key);
    if (!v) return std::nullopt;
    return std::string(*v);
}

void replyData(const Object& message, const char* key, const std::vector<uint8_t>& data) {
    SVDTavelSendReplyWithValue(message, key, kSVDTavelValueData, SVDTavelValue{0, nullptr, data.empty() ? nullptr : &data});
}

}  // namespace

std::shared_ptr<SVDLocalAVRoutingServer> SVDLocalAVRoutingServer::create(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource) {
    auto server = std::shared_ptr<SVDLocalAVRoutingServer>(new SVDLocalAVRoutingServer(std::move(dataSource)));
    server->setUp();
    return server;
}

SVDLocalAVRoutingServer::~SVDLocalAVRoutingServer() {
    platform::audio::OutputDeviceAuthorizationSession::shared().setDelegate({}, nullptr);
    if (connectionFailureToken_ >= 0) platform::notify::cancel(connectionFailureToken_);
    for (uint64_t token : observers_) platform::notify::NotificationCenter::defaultCenter().removeObserver(token);
}

void SVDLocalAVRoutingServer::setUp() {
    hostedRoutingService_ = SVDAVHostedRoutingService::create();
    systemEndpointController_ = std::make_unique<SVDAVSystemEndpointController>();
    installHandlers();
    auto& center = platform::notify::NotificationCenter::defaultCenter();
    std::weak_ptr<SVDLocalAVRoutingServer> weak = weak_from_this();
    auto observe = [&](const char* name, const void* sender, std::function<void(SVDLocalAVRoutingServer&, const platform::notify::Notification&)> handler) {
        observers_.push_back(center.addObserver(name, sender, nullptr, [weak, handler](const platform::notify::Notification& n) {
            if (auto self = weak.lock()) handler(*self, n);
        }));
    };
    const void* source = routingDataSource_.get();
    observe("SVDSonivoServerClientInvalidatedNotification", nullptr,
            [](SVDLocalAVRoutingServer& self, const platform::notify::Notification&) {
                // The client's application-picked routes would be let go here; none are kept.
                self.updateSystemRouteDiscoveryMode();
            });
    observe(kSVDAVRoutingDataSourcePickableRoutesDidChangeNotification, source,
            [](SVDLocalAVRoutingServer&, const platform::notify::Notification&) {
                SVDSonivoServer::server()->postClientNotificationNamed(kSVSonivoPickableRoutesDidChangeNotification);
            });
    observe(kSVDAVRoutingDataSourcePickedRouteVolumeControlAvailabilityDidChangeNotification, source,
            [](SVDLocalAVRoutingServer& self, const platform::notify::Notification& n) {
                const Value* available = n.userInfo.get(kSVDAVRoutingDataSourceVolumeControlAvailableUserInfoKey);
                self.setLocalOriginVolumeControl(available && available->asBool() == true);
            });
    observe(kSVDAVRoutingDataSourceExternalScreenDidChangeNotification, source,
            [](SVDLocalAVRoutingServer& self, const platform::notify::Notification&) {
                SVDSonivoServer::server()->postClientNotificationNamed(
                    kSVSonivoExternalScreenTypeDidChangeNotification, std::nullopt,
                    Value::dictionary({{kSVSonivoExternalScreenTypeUserInfoKey,
                                        uint64_t{self.routingDataSource_->externalScreenType()}}}));
            });
    observe(kSVDAVSystemEndpointControllerActiveEndpointDidChangeNotification, systemEndpointController_.get(),
            [](SVDLocalAVRoutingServer&, const platform::notify::Notification&) {
                SVDSonivoServer::server()->postClientNotificationNamed(kSVSonivoActiveSystemEndpointDidChangeNotification);
            });
    observe(kSVDAVRoutingDataSourceRouteStatusDidChangeNotification, source,
            [](SVDLocalAVRoutingServer& self, const platform::notify::Notification& n) { self.handleRouteStatusDidChange(n); });
    platform::notify::registerDispatch(
        platform::audio::SystemController::notificationName(platform::audio::kOutputDeviceConnectionFailureAttribute),
        connectionFailureToken_, platform::queue::Queue::main(), [weak](platform::notify::Token) {
            if (auto self = weak.lock()) self->handleOutputDeviceConnectionFailure();
        });
    platform::audio::OutputDeviceAuthorizationSession::shared().setDelegate(weak, platform::queue::Queue::main());
    loadRecentDevices();
    platform::queue::Queue::main()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->updateSystemRouteDiscoveryMode();
        self->setLocalOriginVolumeControl(self->routingDataSource_->currentRouteSupportsVolumeControl());
    });
}

void SVDLocalAVRoutingServer::setLocalOriginVolumeControl(bool available) {
    auto nowPlaying = SVDSonivoServer::server()->nowPlayingServer();
    if (auto local = nowPlaying ? nowPlaying->localOriginClient() : nullptr)
        local->flipVolumeControlCapabilityFlag(kPickedRouteVolumeControlFlag, available);
}

void SVDLocalAVRoutingServer::installHandlers() {
    using A = SVDTavelAccess;
    auto bind = [this](void (SVDLocalAVRoutingServer::*fn)(const Object&, const Client&)) {
        return [this, fn](const Object& m, const Client& c) { (this->*fn)(m, c); };
    };
    auto& t = handlers_;
    const auto routeSelection = A::entitled(kSVDEntitlementRouteSelection);
    t.add(kSVTavelSetRouteDiscoveryModeMessage, A::open(), bind(&SVDLocalAVRoutingServer::handleSetRouteDiscoveryMode));
    t.add(kSVTavelGetPickableRoutesMessage, A::open(), bind(&SVDLocalAVRoutingServer::handleGetPickableRoutes));
    t.add(kSVTavelSetPickedRouteMessage, routeSelection, bind(&SVDLocalAVRoutingServer::handleSetPickedRoute));
    t.add(kSVTavelGetPickedRouteHasVolumeControlMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleGetPickedRouteHasVolumeControl));
    t.add(kSVTavelSetPickedRouteHasVolumeControlMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleSetPickedRouteHasVolumeControl));
    t.add(kSVTavelGetExternalScreenTypeMessage, A::open(), bind(&SVDLocalAVRoutingServer::handleGetExternalScreenType));
    // Saved route passwords are secrets of the user.
    t.add(kSVTavelGetSavedAVRoutePasswordMessage, A::entitled(kSVDEntitlementRoutePasswords),
          bind(&SVDLocalAVRoutingServer::handleGetSavedAVRoutePassword));
    t.add(kSVTavelSetSavedAVRoutePasswordMessage, A::entitled(kSVDEntitlementRoutePasswords),
          bind(&SVDLocalAVRoutingServer::handleSetSavedAVRoutePassword));
    t.add(kSVTavelUnpickVireloRoutesMessage, routeSelection, bind(&SVDLocalAVRoutingServer::handleUnpickVireloRoutes));
    t.add(kSVTavelSetApplicationPickedRoutesMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleSetApplicationPickedRoutes));
    t.add(kSVTavelGetLocalReceiverPairingIdentityMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleGetLocalReceiverPairingIdentity));
    t.add(kSVTavelGetVireloSecuritySettingsMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleGetVireloSecuritySettings));
    t.add(kSVTavelGetHostedRoutingTavelEndpointMessage, A::entitled(kSVDEntitlementHostedRouting),
          bind(&SVDLocalAVRoutingServer::handleGetHostedRoutingTavelEndpoint));
    t.add(kSVTavelSetRecentAVOutputDeviceUIDMessage, routeSelection,
          bind(&SVDLocalAVRoutingServer::handleSetRecentAVOutputDeviceUID));
    t.add(kSVTavelGetRecentAVOutputDeviceUIDsMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleGetRecentAVOutputDeviceUIDs));
    t.add(kSVTavelGetActiveSystemEndpointUIDsMessage, A::open(),
          bind(&SVDLocalAVRoutingServer::handleGetActiveSystemEndpointUIDs));
    t.add(kSVTavelUpdateActiveSystemEndpointUIDMessage, routeSelection,
          bind(&SVDLocalAVRoutingServer::handleUpdateActiveSystemEndpointUID));
}

void SVDLocalAVRoutingServer::handleTavelMessage(const Object& message, const Client& client) {
    uint64_t raw = SVDTavelMessageID(message);
    // Bits 48 to 63 are not examined.
    uint64_t id = SVDTavelMessageGroup(raw) | (raw & 0xff);
    if (handlers_.dispatch(id, message, client) == SVDTavelHandlerTable::Result::Unknown)
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Dropping message with unknown id %llu",
                                  static_cast<unsigned long long>(id));
}

// ---- discovery mode -------------------------------------------------------------------------

void SVDLocalAVRoutingServer::updateSystemRouteDiscoveryMode() {
    auto root = SVDSonivoServer::server();
    uint32_t mode = 0;
    for (const auto& client : root->allClients()) mode = std::max(mode, client->routeDiscoveryMode());
    if (mode != routingDataSource_->discoveryMode()) {
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Updating system route discovery mode to %{public}s",
                                  SVSonivoCopyRouteDiscoveryModeDescription(mode).c_str());
        routingDataSource_->setDiscoveryMode(mode);
    }
    if (mode != 0 && !discoveryRunAssertion_) {
        discoveryRunAssertion_ = root->addRunAssertionWithName("Route Discovery");
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Discovery enabled. Starting run assertion: %{public}s",
                                  discoveryRunAssertion_->description().c_str());
    } else if (mode == 0 && discoveryRunAssertion_) {
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Discovery ended. Clearing run assertion %{public}s",
                                  discoveryRunAssertion_->description().c_str());
        root->removeRunAssertion(discoveryRunAssertion_);
        discoveryRunAssertion_.reset();
    }
}

void SVDLocalAVRoutingServer::handleSetRouteDiscoveryMode(const Object& message, const Client& client) {
    auto mode = message.getUInt64(kSVTavelRouteDiscoveryModeKey);
    uint32_t asked = static_cast<uint32_t>(mode.value_or(0));
    // A mode the system does not know would count as the largest and switch discovery off for
    // every client.
    if (asked > kSVRouteDiscoveryModeDetailed) {
        platform::log::logError(SVDLogGeneral(),
                                "[AVRoutingServer] Client %{public}s asked for unknown route discovery mode %u; ignored.",
                                client->processName().c_str(), asked);
        return;
    }
    client->setRouteDiscoveryMode(asked);
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Client %{public}s changed route discovery mode to %{public}s.",
                              client->processName().c_str(),
                              SVSonivoCopyRouteDiscoveryModeDescription(client->routeDiscoveryMode()).c_str());
    updateSystemRouteDiscoveryMode();
}

// ---- routes and picks -----------------------------------------------------------------------

Value SVDLocalAVRoutingServer::pickableRoutesForCategory(const std::optional<std::string>& category) {
    Value::Array list;
    for (const auto& route : routingDataSource_->pickableRoutesForCategory(category)) list.push_back(route->dictionary());
    return Value(list);
}

bool SVDLocalAVRoutingServer::setPickedRoute(const Value& description, const std::optional<std::string>& password,
                                             uint32_t options) {
    return setPickedRouteInternal(std::make_shared<SVDMediaServerAVRoute>(description), password, options);
}

bool SVDLocalAVRoutingServer::setPickedRouteInternal(const std::shared_ptr<SVDAVRoute>& route,
                                                     const std::optional<std::string>& password, uint32_t options) {
    auto uid = route->uniqueIdentifier().value_or("");
    if (options & kSVSetPickedRouteOptionDoNotPrompt)
        routeUIDsToIgnorePortStatusFailures_.insert(uid);
    else
        routeUIDsToIgnorePortStatusFailures_.erase(uid);
    mostRecentStatus_ = -1;
    if (!routingDataSource_->setPickedRoute(route, password)) {
        platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] Failed to pick route %{public}s",
                                route->description().c_str());
        return false;
    }
    return true;
}

void SVDLocalAVRoutingServer::pickCachedRouteWithUID(const std::string& uid) {
    platform::log::logDefault(SVDLogGeneral(),
                              "[AVRoutingServer] Route change requested for AV server's cached routes with UID %{public}s",
                              uid.c_str());
    if (routeIsActiveWithUID(uid)) return;
    for (const auto& route : routingDataSource_->pickableRoutesForCategory(std::nullopt))
        if (route->matchesUniqueIdentifier(uid)) {
            platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Switching to route with UID %{public}s",
                                      uid.c_str());
            setPickedRouteInternal(route, std::nullopt, 0);
            return;
        }
}

bool SVDLocalAVRoutingServer::routeIsActiveWithUID(const std::string& uid) {
    auto picked = routingDataSource_->pickedRoute();
    auto pickedUID = picked ? picked->uniqueIdentifier() : std::nullopt;
    return pickedUID && pickedUID->compare(0, uid.size(), uid) == 0;
}

void SVDLocalAVRoutingServer::handleGetPickableRoutes(const Object& message, const Client&) {
    replyData(message, kSVTavelRoutesDataKey, binaryPlist(pickableRoutesForCategory(stringOf(message, kSVTavelRouteCategoryKey))));
}

void SVDLocalAVRoutingServer::handleSetPickedRoute(const Object& message, const Client& client) {
    std::optional<Value> description = plistFromData(message.getData(kSVTavelRouteDescriptionDataKey));
    auto uid = stringOf(message, kSVTavelRouteUIDKey);
    auto password = stringOf(message, kSVTavelRoutePasswordKey);
    uint32_t options = static_cast<uint32_t>(message.getUInt64(kSVTavelRouteOptionsKey).value_or(0));
    std::string optionsText = SVSonivoCopySetPickedRouteOptionsDescription(options);
    if (description && description->isDictionary()) {
        platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] %{public}s requesting to pick route: %{public}s, options: %{public}s",
                                  client->processName().c_str(), description->description().c_str(), optionsText.c_str());
        bool picked = setPickedRoute(*description, password, options);
        // Accepted is not reached: the device may still be searched for.
        SVDTavelSendReplyWithErrorCode(message, picked ? kSVErrorCodeNoError : kSVErrorCodeNotEntitled);
        return;
    }
    if (!uid || uid->empty()) {
        platform::log::logError(SVDLogGeneral(),
                                "[AVRoutingServer] Did not receive any pickable route information from the Tavel message.");
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
        return;
    }
    size_t waiting = 0;
    for (const auto& [session, owner] : reconnaissanceSessions_)
        if (owner.lock() == client) ++waiting;
    if (waiting >= kMaximumSearchesPerClient) {
        platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] %{public}s has %zu route searches running; refusing another.",
                                client->processName().c_str(), waiting);
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeLimitReached);
        return;
    }
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] %{public}s requesting to pick route with UID: %{public}s, options: %{public}s",
                              client->processName().c_str(), uid->c_str(), optionsText.c_str());
    auto session = SVDAVReconnaissanceSession::create(*uid);
    reconnaissanceSessions_[session] = client;
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Beginning AV reconnaissance session for route with UID: %{public}s",
                              uid->c_str());
    std::weak_ptr<SVDLocalAVRoutingServer> weakSelf = weak_from_this();
    std::weak_ptr<SVDAVReconnaissanceSession> weakSession = session;
    std::string routeUID = *uid;
    session->beginSearchWithTimeout(
        kRouteSearchTimeout, [weakSelf, weakSession, routeUID, password, options, message](
                                 std::shared_ptr<SVDAVRoute> route, std::optional<uint64_t> error) {
            auto self = weakSelf.lock();
            uint64_t answer = kSVErrorCodeNoError;
            if (route) {
                platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] AV reconnaissance session found route with UID %{public}s : %{public}s",
                                          routeUID.c_str(), route->description().c_str());
                // Answered 0 whatever the pick says: the route was found.
                if (self) self->setPickedRoute(route->dictionary(), password, options);
            } else if (error) {
                platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] AV reconnaissance session failed to find route with UID %{public}s -- %{public}s",
                                        routeUID.c_str(), SVErrorCodeDescription(*error));
                answer = *error;
            } else {
                platform::log::logError(SVDLogGeneral(), "[AVRoutingServer] AV reconnaissance session failed to find route with UID %{public}s (unknown error)",
                                        routeUID.c_str());
                answer = kSVErrorCodeClientConnectionBroken;
            }
            if (auto s = weakSession.lock(); self && s) self->reconnaissanceSessions_.erase(s);
            SVDTavelSendReplyWithErrorCode(message, answer);
        });
}

// ---- volume control, screen -----------------------------------------------------------------

void SVDLocalAVRoutingServer::handleGetPickedRouteHasVolumeControl(const Object& message, const Client&) {
    auto result = SVDSonivoServer::server()->nowPlayingServer()->queryExistingPlayerPathForTavelMessage(message);
    int64_t answer = result.originClient ? result.originClient->volumeControlCapabilities() : 0;
    if (SVUserSettings::currentSettings().useDebugAVRouteWithoutVolumeControl())
        for (const auto& route : routingDataSource_->pickableRoutesForCategory(std::nullopt)) {
            Value d = route->dictionary();
            const Value* name = d.get(platform::audio::kRouteNameKey);
            const Value* picked = d.get(platform::audio::kRouteCurrentlyPickedKey);
            if (name && name->asString() && *name->asString() == "Just Got Splash Vobbles!" && picked &&
                picked->asBool() == true) {
                answer = 0;
                break;
            }
        }
    SVDTavelSendReplyWithValue(message, kSVTavelRouteVolumeControlCapabilitiesKey, kSVDTavelValueInt64,
                               SVDTavelValue::number(static_cast<uint64_t>(answer)));
}

void SVDLocalAVRoutingServer::handleSetPickedRouteHasVolumeControl(const Object& message, const Client& client) {
    auto result = SVDSonivoServer::server()->nowPlayingServer()->queryExistingPlayerPathForTavelMessage(message);
    uint64_t answer = result.error;
    if (result.originClient) {
        const auto& origin = result.playerPath.origin;
        if (result.isLocalOrigin()) {
            answer = kSVErrorCodeSendFailed;
        } else if (origin && !client->hasRegisteredCustomOrigin(*origin) &&
                   !client->hasEntitlement(kSVDEntitlementNowPlayingControl)) {
            // Only the connection that registered a custom origin speaks for its route.
            answer = kSVErrorCodeNotEntitled;
        } else {
            auto value = message.getInt64(kSVTavelRouteVolumeControlCapabilitiesKey).value_or(0);
            result.originClient->setVolumeControlCapabilities(static_cast<int32_t>(value));
            answer = kSVErrorCodeNoError;
        }
    }
    SVDTavelSendReplyWithErrorCode(message, answer);
}

void SVDLocalAVRoutingServer::handleGetExternalScreenType(const Object& message, const Client&) {
    SVDTavelSendReplyWithValue(message, kSVTavelRouteExternalScreenTypeKey, kSVDTavelValueUInt64,
                               SVDTavelValue::number(routingDataSource_->externalScreenType()));
}

void SVDLocalAVRoutingServer::handleUnpickVireloRoutes(const Object& message, const Client&) {
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Requesting to unpick Virelo routes");
    SVDTavelSendReplyWithErrorCode(message, routingDataSource_->unpickVireloRoutes() ? kSVErrorCodeNoError
                                                                                    : kSVErrorCodeNotEntitled);
}

void SVDLocalAVRoutingServer::handleSetApplicationPickedRoutes(const Object& message, const Client&) {
    auto routes = plistFromData(message.getData(kSVTavelRoutesDataKey));
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Received SetApplicationPickedRoutes message with route descriptions: %{public}s",
                              routes ? routes->description().c_str() : "(null)");
    // Application-picked routes are not kept in this system.
}

std::optional<std::string> SVDLocalAVRoutingServer::localReceiverPairingIdentity() {
    auto identity = platform::pairing::copyLocalIdentity(true, nullptr);
    if (!identity) return std::nullopt;
    return identity->identifier;
}

void SVDLocalAVRoutingServer::handleGetLocalReceiverPairingIdentity(const Object& message, const Client&) {
    auto identity = localReceiverPairingIdentity();
    SVDTavelSendReplyWithValue(message, kSVTavelPairingIdentityStringKey, kSVDTavelValueString,
                               SVDTavelValue{0, identity ? &*identity : nullptr, nullptr});
}

void SVDLocalAVRoutingServer::handleGetVireloSecuritySettings(const Object& message, const Client&) {
    replyData(message, kSVTavelVireloSecuritySettingsDataKey,
              SVAVVireloSecuritySettingsCreateExternalRepresentation(SVAVVireloSecuritySettingsCreate(0, 0)));
}

// ---- recently used devices ------------------------------------------------------------------

void SVDLocalAVRoutingServer::loadRecentDevices() {
    auto stored = platform::prefs::copyAppValue(kRecentDevicesKey, kRecentDevicesDomain);
    if (!stored || !stored->asArray()) return;
    for (const auto& item : *stored->asArray())
        if (item.isString()) mostRecentlyPickedDevices_.push_back(std::string(*item.asString()));
}

void SVDLocalAVRoutingServer::handleSetRecentAVOutputDeviceUID(const Object& message, const Client&) {
    auto uid = stringOf(message, kSVTavelRouteUIDKey);
    if (!uid || uid->empty()) {
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeInvalidArgument);
        return;
    }
    auto& list = mostRecentlyPickedDevices_;
    list.insert(list.begin(), *uid);
    if (list.size() >= 2)
        if (auto again = std::find(list.begin() + 1, list.end(), *uid); again != list.end()) list.erase(again);
    if (list.size() > kMaximumRecentDevices) list.resize(kMaximumRecentDevices);
    Value::Array stored;
    for (const auto& s : list) stored.push_back(s);
    platform::prefs::setAppValue(kRecentDevicesKey, Value(stored), kRecentDevicesDomain);
    platform::prefs::appSynchronize(kRecentDevicesDomain);
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

void SVDLocalAVRoutingServer::handleGetRecentAVOutputDeviceUIDs(const Object& message, const Client&) {
    Value::Array list;
    for (const auto& s : mostRecentlyPickedDevices_) list.push_back(s);
    replyData(message, kSVTavelOutputDeviceUIDArrayDataKey, binaryPlist(Value(list)));
}

// ---- system endpoints -----------------------------------------------------------------------

void SVDLocalAVRoutingServer::handleGetActiveSystemEndpointUIDs(const Object& message, const Client&) {
    auto uids = systemEndpointController_->activeEndpointGroupLeaderUIDs();
    SVDTavelSendReply(message, [&](Object& reply) {
        platform::tavel::Array list;
        for (const auto& uid : uids) list.push_back(Object::string(uid));
        reply.set(kSVTavelRouteUIDsKey, Object::array(std::move(list)));
    });
}

void SVDLocalAVRoutingServer::handleUpdateActiveSystemEndpointUID(const Object& message, const Client&) {
    auto uid = stringOf(message, kSVTavelRouteUIDKey);
    int64_t operation = message.getInt64(kSVTavelRouteOperationKey).value_or(-1);
    if (uid) {
        if (operation == 0)
            systemEndpointController_->updateActiveEndpointStatusForGroupLeaderWithUID(*uid);
        else if (operation == 1)
            systemEndpointController_->clearActiveEndpointStatusForGroupLeaderWithUID(*uid);
    } else if (operation == 1) {
        systemEndpointController_->clearAllActiveEndpointStatus();
    } else {
        SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeUnsupportedOperation);
        return;
    }
    SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNoError);
}

// ---- hosted routing -------------------------------------------------------------------------

void SVDLocalAVRoutingServer::handleGetHostedRoutingTavelEndpoint(const Object& message, const Client& client) {
    platform::log::logDefault(SVDLogGeneral(), "[AVRoutingServer] Client %{public}s is requesting the hosted routing Tavel endpoint",
                              client->processName().c_str());
    auto endpoint = hostedRoutingService_->tavelEndpoint();
    SVDTavelSendReply(message, [&](Object& reply) {
        if (endpoint) reply.set(kSVTavelCustomTavelEndpointKey, Object::endpoint(endpoint));
    });
}

void SVDLocalAVRoutingServer::collectDiagnostic(SVDDiagnostic& diagnostic) {
    SVDAVRoutingServer::collectDiagnostic(diagnostic);
    diagnostic.localReceiverPairingIdentity = localReceiverPairingIdentity();
    diagnostic.vireloSecuritySettings =
        SVAVVireloSecuritySettingsDescription(SVAVVireloSecuritySettingsCreate(0, 0));
    if (hostedRoutingService_) hostedRoutingService_->collectDiagnostic(diagnostic);
}
