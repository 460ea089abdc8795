/*
 * Registers factories so that requests for the three abstract routing types get this library's
 * implementations; nothing is built until a factory is called.
 */
#include "media/routing/SVDRouting.h"

#include "media/routing/SVDAVRoutingDataSources.h"
#include "media/routing/SVDAVRoutingServer.h"
#include "media/routing/SVDLocalExternalDeviceRemoteServer.h"

void SVDInstallRouting() {
    SVDAVRoutingDataSource::setFactory([] { return SVDMediaServerAVRoutingDataSource::create(); });
    SVDAVRoutingServer::setFactory([](std::shared_ptr<SVDAVRoutingDataSource> dataSource) {
        return std::static_pointer_cast<SVDAVRoutingServer>(SVDLocalAVRoutingServer::create(std::move(dataSource)));
    });
    // Both arguments are shared pointers taken by value and moved on, so the new server receives
    // the factory's own references.
    SVDExternalDeviceRemoteServer::setFactory(
        [](std::shared_ptr<SVDAVRoutingDataSource> dataSource, std::shared_ptr<SVDVolumeController> volumeController) {
            return std::static_pointer_cast<SVDExternalDeviceRemoteServer>(
                SVDLocalExternalDeviceRemoteServer::create(std::move(dataSource), std::move(volumeController)));
        });
}
