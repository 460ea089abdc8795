#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/queue/Queue.h"
#include "platform/streams/Streams.h"

class SVDVireloRemoteControlService;

class SVDVireloRemoteControlServiceDelegate {
  public:
    virtual ~SVDVireloRemoteControlServiceDelegate() = default;
    virtual void vireloRemoteControlService(SVDVireloRemoteControlService& service,
                                            std::shared_ptr<platform::streams::InputStream> input,
                                            std::shared_ptr<platform::streams::OutputStream> output) = 0;
};

// The receiver of remote-control connections that arrive over media-streaming sessions. No
// streaming session hands connections over on this platform, so it never produces one: start
// and stop do nothing.
class SVDVireloRemoteControlService {
  public:
    SVDVireloRemoteControlService();
    ~SVDVireloRemoteControlService();
    SVDVireloRemoteControlService(const SVDVireloRemoteControlService&) = delete;
    SVDVireloRemoteControlService& operator=(const SVDVireloRemoteControlService&) = delete;

    void start() {}
    void stop() {}
    bool isStarted() const { return started_; }
    void setDelegate(std::weak_ptr<SVDVireloRemoteControlServiceDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  private:
    std::map<uint64_t, std::weak_ptr<platform::streams::InputStream>> channelIDsToInputStreamsMap_;
    std::map<uint64_t, std::weak_ptr<platform::streams::OutputStream>> channelIDsToOutputStreamsMap_;
    std::shared_ptr<platform::queue::Queue> serialQueue_;
    bool started_ = false;
    std::weak_ptr<SVDVireloRemoteControlServiceDelegate> delegate_;
};
