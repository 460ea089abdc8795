#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/objects/Value.h"

// Device-property answers by name (capabilities, "InternalBuild", ...) for the installation
// library; nothing when the device does not know the property.
using PVDevicePropertyQuery = std::function<std::optional<platform::Value>(const std::string& name)>;

// The platform's device-property library unless replaced.
PVDevicePropertyQuery PVDefaultDevicePropertyQuery();
void PVSetDefaultDevicePropertyQuery(PVDevicePropertyQuery query);
