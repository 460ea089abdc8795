#pragma once

// What the AVRCP profile's source files share.

#include <functional>
#include <string>

#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/platform/LogCategories.h"

class AVRCPMediaBridge;

namespace remoteclient {

inline platform::log::Log* remoteLog() {
    return logHandle(LogCategory::Remote);
}

inline std::string describe(Device* d) {
    return d ? d->description() : std::string("null");
}

// Every handler finds the device with the create flag: an address without one gets one.
inline Device* lookUp(const BD_ADDR& address) {
    DeviceManager* m = DeviceManager::instance();
    return m ? m->getDevice(address, true) : nullptr;
}

// Runs `work` on the media queue with the device's bridge, when the device still has a session.
void withBridge(Device* device, std::function<void(AVRCPMediaBridge&)> work);

}  // namespace remoteclient
