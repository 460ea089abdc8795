#pragma once

#include <cstdint>
#include <memory>

#include "stack/runtime/types.h"

class Device;

// A controller's pending RegisterNotification: answered INTERIM at once and CHANGED when the
// value next changes.
struct NotificationRegistration {
    BD_ADDR address{};
    uint8_t label = 0;
};

// What the media bridge reports to its session, on the media queue. `final` false answers a
// registration (device and registration given, the registration handed over); true reports a
// change (both null).
class RemoteMediaListener {
  public:
    virtual ~RemoteMediaListener() = default;
    virtual void playbackStatusChanged(uint8_t status, bool final, Device* device,
                                       std::unique_ptr<NotificationRegistration> registration) = 0;
    virtual void trackChanged(uint64_t track, bool final, Device* device, std::unique_ptr<NotificationRegistration> registration) = 0;
    virtual void settingsChanged(uint8_t repeat, uint8_t shuffle, bool final, Device* device,
                                 std::unique_ptr<NotificationRegistration> registration) = 0;
    virtual void nowPlayingContentChanged(bool final, Device* device, std::unique_ptr<NotificationRegistration> registration) = 0;
    virtual void availablePlayersChanged(bool final, Device* device, std::unique_ptr<NotificationRegistration> registration) = 0;
    virtual void addressedPlayerChanged(uint16_t playerId, uint16_t uidCounter, bool final, Device* device,
                                        std::unique_ptr<NotificationRegistration> registration) = 0;
    virtual void uidsChanged(uint16_t uidCounter, bool final, Device* device,
                             std::unique_ptr<NotificationRegistration> registration) = 0;
};
