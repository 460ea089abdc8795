#pragma once

#include <memory>

#include "media/core/SVDAVRouting.h"
#include "media/core/SVDBrowsableContentServer.h"
#include "media/core/SVDDeviceInfo.h"
#include "media/core/SVDNowPlayingServer.h"
#include "media/core/SVDRemoteControlServer.h"
#include "media/core/SVDSonivoClient.h"
#include "media/core/SVDTavelDispatch.h"
#include "media/core/SVDTavelReceiver.h"
#include "media/core/SVDVirtualAudioInputServer.h"
#include "media/core/SVDVolumeController.h"

class SVDExternalDeviceRemoteServer : public SVDTavelReceiver {
  public:
    SVDExternalDeviceRemoteServer(std::shared_ptr<SVDAVRoutingDataSource> dataSource,
                                  std::shared_ptr<SVDVolumeController> volumeController);
    void start() { ++startCount_; }
    void stop() {}
    void clearEndpointForClient(const std::shared_ptr<SVDSonivoClient>&) {}
    int startCount() const { return startCount_; }

  private:
    std::shared_ptr<SVDAVRoutingDataSource> dataSource_;
    std::shared_ptr<SVDVolumeController> volumeController_;
    int startCount_ = 0;
};

// Deferred system-wide notifications (0xf0d) through the service manager's activities.
class SVDBackgroundTasks : public SVDTavelMessageHandling {
  public:
    static bool isDaemonNotification(const std::string& name);
    void handleTavelMessage(const platform::tavel::Object& message,
                            const std::shared_ptr<SVDSonivoClient>& client) override;
};
