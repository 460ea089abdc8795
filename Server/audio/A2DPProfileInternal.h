#pragma once

// What the A2DP profile's source files share.

#include <string>

#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/platform/LogCategories.h"

namespace a2dpprofile {

inline platform::log::Log* a2dpLog() {
    return logHandle(LogCategory::A2DP);
}

inline std::string describe(Device* d) {
    return d ? d->description() : std::string("null");
}

inline bool isZero(const BD_ADDR& a) {
    for (OI_UINT8 b : a.addr)
        if (b) return false;
    return true;
}

// Every handler finds the device with the create flag: an address without one gets one.
inline Device* lookUp(const BD_ADDR& address) {
    DeviceManager* m = DeviceManager::instance();
    return m ? m->getDevice(address, true) : nullptr;
}

// Audio device creation found one for the handle already.
inline constexpr int kDeviceHandleExists = 311;

}  // namespace a2dpprofile
