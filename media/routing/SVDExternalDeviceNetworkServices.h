#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "media/routing/SVDRemoteControlNetworkService.h"
#include "media/routing/SVDVireloRemoteControlService.h"

// The external-device server's network side: the generic and television services, each
// created when its user setting asks for it, started and stopped together. Accepted
// connections go to the connection delegate (the external-device server); without one, each
// is held, logged, and closed once its peer closes. Both services share one accept gate, so a
// source's budget and the bound of queued accept work hold across them.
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
    const std::shared_ptr<SVDNetworkAcceptGate>& acceptGate() const { return acceptGate_; }
    // Where accepted connections go; set before `start`.
    void setConnectionDelegate(std::weak_ptr<SVDTelevisionServerNetworkServiceDelegate> delegate) {
        connectionDelegate_ = std::move(delegate);
    }

    void connectionBrowser(SVDRemoteControlNetworkService& service,
                           std::shared_ptr<platform::streams::InputStream> input,
                           std::shared_ptr<platform::streams::OutputStream> output) override;
    size_t networkConnectionRoom() override;

  private:
    void closed(const std::shared_ptr<platform::streams::InputStream>& input);

    std::shared_ptr<SVDNetworkAcceptGate> acceptGate_;
    std::shared_ptr<SVDRemoteControlNetworkService> generic_;
    std::shared_ptr<SVDRemoteControlNetworkService> television_;
    SVDVireloRemoteControlService vireloService_;  // never hands out a connection
    std::weak_ptr<SVDTelevisionServerNetworkServiceDelegate> connectionDelegate_;
    mutable std::mutex mutex_;
    std::vector<platform::streams::StreamPair> connections_;
};

