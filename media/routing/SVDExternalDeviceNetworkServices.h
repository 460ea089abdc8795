#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "media/routing/SVDRemoteControlNetworkService.h"
#include "media/routing/SVDVireloRemoteControlService.h"

// The external-device server's network side until its connections are served: the generic
// and television services, each created when its user setting asks for it, started and
// stopped together. Each accepted connection is held, logged, and closed once its peer
// closes.
class SVDExternalDeviceNetworkServices
    : public SVDTelevisionServerNetworkServiceDelegate,
      public std::enable_shared_from_this<SVDExternalDeviceNetworkServices> {
  public:
    static std::shared_ptr<SVDExternalDeviceNetworkServices> create(
        SVDRemoteControlNetworkService::Options options = {});
    void start();
    void stop();
    const std::shared_ptr<SVDRemoteControlNetworkService>& genericNetworkService() const { return generic_; }
    const std::shared_ptr<SVDRemoteControlNetworkService>& televisionNetworkService() const {
        return television_;
    }
    size_t connectionCount() const;

    void connectionBrowser(SVDRemoteControlNetworkService& service,
                           std::shared_ptr<platform::streams::InputStream> input,
                           std::shared_ptr<platform::streams::OutputStream> output) override;

  private:
    void closed(const std::shared_ptr<platform::streams::InputStream>& input);

    std::shared_ptr<SVDRemoteControlNetworkService> generic_;
    std::shared_ptr<SVDRemoteControlNetworkService> television_;
    SVDVireloRemoteControlService vireloService_;  // never hands out a connection
    mutable std::mutex mutex_;
    std::vector<platform::streams::StreamPair> connections_;
};

// Starts the network services of the daemon per the user settings; none when the device
// does not support external remote control. Called on the main thread after the root started.
std::shared_ptr<SVDExternalDeviceNetworkServices> SVDStartExternalDeviceNetworkServices();
