#pragma once

// What the hands-free side asks of the accessory manager, which sits above it: the accessory
// component installs the operations. Until it does, nothing is an accessory, registration and
// unplugging answer 600 and battery reports 106 (nobody to tell).

#include <cstdint>
#include <functional>

#include "Server/core/PeerSlots.h"

class Device;

struct HandsfreeAccessoryPeers {
    std::function<bool(Device*)> isAccessory;
    std::function<int(Device*)> registerAccessory;
    std::function<int(Device*)> batteryLevelChanged;
    std::function<int(Device*)> unplugDevice;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("isAccessory", isAccessory != nullptr);
        visit("registerAccessory", registerAccessory != nullptr);
        visit("batteryLevelChanged", batteryLevelChanged != nullptr);
        visit("unplugDevice", unplugDevice != nullptr);
    }
};

void setHandsfreeAccessoryPeers(HandsfreeAccessoryPeers peers);
// The installed operations, with the defaults above for those not installed.
HandsfreeAccessoryPeers handsfreeAccessoryPeers();

// The accessory manager's answer to a battery report that no client listens to: the report
// itself went through.
constexpr int kAccessoryNoListeners = 106;
// The plug state a unit that registers itself starts in (the accessory manager's "Unplugged").
constexpr int32_t kHandsfreeAccessoryUnplugged = 2;
