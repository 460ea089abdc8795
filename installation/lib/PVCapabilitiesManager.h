#pragma once

#include <functional>
#include <optional>
#include <string>

#include "installation/lib/PVDeviceProperties.h"
#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// Whether this device has the capabilities an app requires ("YKRequiredDeviceCapabilities"),
// as a result dictionary that names what did not match.
class PVCapabilitiesManager {
  public:
    using PropertyQuery = PVDevicePropertyQuery;

    static PVCapabilitiesManager& defaultManager();

    // The device-property source (the process's default source unless set).
    void setPropertyQuery(PropertyQuery query);

    // {"CapabilitiesMatch": bool, "MismatchedCapabilities": {...}, "AppBlacklisted": true}, or
    // nothing with code 66 when the requirements are malformed.
    std::optional<platform::Value> checkCapabilities(const platform::Value& requirements,
                                                     const platform::Value* options, platform::Error* error);

  private:
    PVCapabilitiesManager();
    PropertyQuery query_;
};
