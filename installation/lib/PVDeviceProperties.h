#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/objects/Value.h"

// Device-property answers by name (capabilities, "InternalBuild", ...) for the installation
// library; nothing when the device does not know the property.
using PVDevicePropertyQuery = std::function<std::optional<platform::Value>(const std::string& name)>;

PVDevicePropertyQuery PVDefaultDevicePropertyQuery();
// Replaces the process's source of device properties (programs wire the platform's library).
void PVSetDefaultDevicePropertyQuery(PVDevicePropertyQuery query);
