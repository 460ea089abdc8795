#pragma once

#include <array>
#include <cstdint>

#include "Server/core/apps/LeServices.h"

// What the LE L2CAP channel manager reports to the session that asked for a channel or a
// publication. Called on the LE queue; device is the LE device identifier, result 0 on
// success.
class LeL2capChannelEvents {
  public:
    virtual ~LeL2capChannelEvents() = default;
    // The channel is handed over as a socket: `descriptor` becomes the session's, which sends
    // it to its client and closes its own copy.
    virtual void channelConnected(const LeDeviceId& device, int32_t result, uint16_t psm, uint16_t cid,
                                  int descriptor) = 0;
    // The channel is handed over as a Corvath channel named by `channel`.
    virtual void corvathChannelConnected(const LeDeviceId& device, int32_t result, uint16_t psm, uint16_t cid,
                                         const std::array<uint8_t, 16>& channel) = 0;
    virtual void channelDisconnected(const LeDeviceId& device, int32_t result, uint16_t psm,
                                     uint16_t cid) = 0;
    virtual void channelPublished(uint16_t psm, int32_t result) = 0;
    virtual void channelUnpublished(uint16_t psm, int32_t result) = 0;
};
