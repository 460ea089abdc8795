/*
 * Dispatches messages to the sub-servers' handler tables, builds those servers, and schedules
 * delayed system-wide notifications. Each create() asks a process-wide factory first and falls
 * back to the base class, so a factory has to be set before the object is created. The routing
 * data source goes into both the routing server and the external-device server. Background tasks
 * bypass the handler tables: they check the sender's right to a name, then register an activity
 * that posts it.
 */
#include "media/core/SVDSubServers.h"

#include "media/core/SVDDiagnostic.h"

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/core/SVDTavel.h"

#include <algorithm>
#include <set>

#include "platform/launch/Launch.h"
#include "platform/notify/Notify.h"

void SVDTavelReceiver::handleTavelMessage(const platform::tavel::Object& message,
                                          const std::shared_ptr<SVDSonivoClient>& client) {
    // Bits 48 and up play no part in the lookup: a raw id of 0x10000000f0005 is dispatched as
    // 0xf0005.
    uint64_t raw = SVDTavelMessageID(message);
    // The group was picked on bits 8 to 47; inside it only the low byte names the handler.
    uint64_t id = SVDTavelMessageGroup(raw) | (raw & 0xff);
    // Only an id that the table does not know is answered here; for other results this function
    // does nothing more.
    if (handlers_.dispatch(id, message, client) == SVDTavelHandlerTable::Result::Unknown)
        SVDTavelAnswerUnhandledMessage(message, "Tavel", client.get());
}

namespace {

// Built on first use, so a static initializer elsewhere can set a factory early, and never
// deleted, so it still exists during exit. It starts as an empty function, which create() tests as
// false. The reference lets the setter replace the stored function itself.
SVDAVRoutingDataSource::Factory& dataSourceFactory() {
    static auto* factory = new SVDAVRoutingDataSource::Factory();
    return *factory;
}

SVDAVRoutingServer::Factory& routingServerFactory() {
    static auto* factory = new SVDAVRoutingServer::Factory();
    return *factory;
}

SVDExternalDeviceRemoteServer::Factory& externalDeviceServerFactory() {
    static auto* factory = new SVDExternalDeviceRemoteServer::Factory();
    return *factory;
}

}  // namespace

// Both arguments are moved into whichever branch runs, so neither may be used after the call. The
// factory's result is returned unchecked, null included.
std::shared_ptr<SVDExternalDeviceRemoteServer> SVDExternalDeviceRemoteServer::create(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController) {
    if (auto& factory = externalDeviceServerFactory())
        return factory(std::move(dataSource), std::move(volumeController));
    return std::make_shared<SVDExternalDeviceRemoteServer>(std::move(dataSource), std::move(volumeController));
}

void SVDExternalDeviceRemoteServer::setFactory(Factory factory) {
    externalDeviceServerFactory() = std::move(factory);
}

std::shared_ptr<SVDAVRoutingDataSource> SVDAVRoutingDataSource::create() {
    if (auto& factory = dataSourceFactory()) return factory();
    return std::make_shared<SVDAVRoutingDataSource>();
}

void SVDAVRoutingDataSource::setFactory(Factory factory) {
    dataSourceFactory() = std::move(factory);
}

std::shared_ptr<SVDAVRoutingServer> SVDAVRoutingServer::create(std::shared_ptr<SVDAVRoutingDataSource> dataSource) {
    if (auto& factory = routingServerFactory()) return factory(std::move(dataSource));
    return std::make_shared<SVDAVRoutingServer>(std::move(dataSource));
}

void SVDAVRoutingServer::setFactory(Factory factory) {
    routingServerFactory() = std::move(factory);
}

// Without a data source the diagnostic's field keeps the value it had.
void SVDAVRoutingServer::collectDiagnostic(SVDDiagnostic& diagnostic) {
    if (routingDataSource_) diagnostic.systemDiscoveryMode = routingDataSource_->discoveryMode();
}

// Availability is derived from the capabilities, so the two values cannot disagree: capabilities
// of 3 give availability 1, while 0 or a negative number gives 0.
void SVDAVRoutingServer::postCurrentRouteHasVolumeControl(int32_t capabilities, const SVPlayerPath& path) {
    auto root = SVDSonivoServer::server();
    root->postClientNotificationNamed(
        kSVSonivoPickedRouteVolumeControlAvailabilityDidChangeNotification, path,
        platform::Value::dictionary(
            {{kSVSonivoPickedRouteVolumeControlAvailabilityUserInfoKey, int64_t{capabilities > 0 ? 1 : 0}},
             {kSVSonivoPickedRouteVolumeControlCapabilitiesUserInfoKey, int64_t{capabilities}}}));
}

SVDAVRoutingServer::SVDAVRoutingServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource)
    : routingDataSource_(std::move(dataSource)) {
    // The base class adds no working handler here, only a range marked as unsupported in the table
    // that dispatch() consults.
    handlers_.addUnsupportedRange(0xf0001, 0xf0011);
}

SVDExternalDeviceRemoteServer::SVDExternalDeviceRemoteServer(
    std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController)
    : dataSource_(std::move(dataSource)), volumeController_(std::move(volumeController)) {
    handlers_.addUnsupportedRange(0xf0000001, 0xf000000a);
}

// Names in this set may be posted by a client without the entitlement, so adding one widens what
// every client can send. The match is exact, and the set is built once, on the first call.
bool SVDBackgroundTasks::isDaemonNotification(const std::string& name) {
    static const std::set<std::string> names = {
        kSVSonivoServiceDidResetDistributedNotification,
        kSVSonivoNowPlayingInfoDidChangeDistributedNotification,
        kSVSonivoNowPlayingApplicationDidChangeDistributedNotification,
        kSVSonivoNowPlayingIsPlayingDidChangeDistributedNotification,
    };
    return names.count(name) != 0;
}

void SVDBackgroundTasks::handleTavelMessage(const platform::tavel::Object& message,
                                            const std::shared_ptr<SVDSonivoClient>& client) {
    auto name = message.getString(kSVTavelNotificationNameKey);
    if (!name || name->empty()) return;
    std::string notification(*name);
    // A system-wide notification reaches every process: only the daemon's own names, unless the
    // sender is entitled to post others.
    if (!isDaemonNotification(notification) && !client->hasEntitlement(kSVDEntitlementSystemNotifications)) {
        platform::log::logError(
            SVDLogGeneral(),
            "Client %{public}s is not entitled to post %{public}s (needs %{public}s); refusing.",
            client->displayName().c_str(), notification.c_str(), kSVDEntitlementSystemNotifications);
        // A refusal is logged in either case, but the error code goes back only to a sender that
        // waits for a reply.
        if (message.expectsReply()) SVDTavelSendReplyWithErrorCode(message, kSVErrorCodeNotEntitled);
        return;
    }
    // The order of the arguments matters: std::max returns its first one when the comparison with
    // a NaN is false, so NaN becomes 0, as do negative delays.
    double delay = std::max(0.0, message.getDouble(kSVTavelNotificationDelayKey).value_or(0));
    platform::launch::ActivityCriteria criteria;
    // The cap comes before the conversion, because a double too large for int64_t has no defined
    // result. A delay of 2.5 gives 2500 ms, and infinity gives 1e12 ms.
    criteria.delay = std::chrono::milliseconds(static_cast<int64_t>(std::min(delay, 1e9) * 1000));
    // The name is captured by value, since the block can run long after this function has
    // returned.
    platform::launch::registerActivity(notification, criteria,
                                       [notification] { platform::notify::post(notification); });
}
