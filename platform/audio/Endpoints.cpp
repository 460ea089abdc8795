/*
 * Reads and publishes the audio system's routing endpoints, which live as attributes of the shared
 * SystemController; no copy is kept here. A publisher stores plain dictionaries, and discovery
 * turns each into a RoutingEndpoint when asked. The discovery mode gates the reading side only, so
 * endpoints published while it is 0 show up once it is raised.
 */
#include "platform/audio/Endpoints.h"

#include "platform/audio/SystemController.h"

namespace platform::audio {

// The instance identifier is the one required field: a missing or empty one rejects the whole
// value. Entries of the device UID list that are not strings are dropped one by one.
std::optional<RoutingEndpoint> RoutingEndpoint::fromValue(const platform::Value& value) {
    const std::string* instance = value.getString(kEndpointInstanceIDKey);
    if (!value.isDictionary() || !instance || instance->empty()) return std::nullopt;
    RoutingEndpoint e;
    e.instanceID = *instance;
    if (const std::string* s = value.getString(kEndpointUniqueIDKey)) e.uniqueID = *s;
    if (const std::string* s = value.getString(kEndpointNameKey)) e.name = *s;
    if (const auto* uids = value.getArray(kEndpointOutputDeviceUIDsKey))
        for (const auto& uid : *uids)
            if (uid.isString()) e.outputDeviceUIDs.push_back(*uid.asString());
    if (const platform::Value* device = value.get(kEndpointExternalDeviceKey); device && device->isDictionary())
        e.externalDevice = *device;
    e.descriptor = value;
    return e;
}

std::vector<RoutingEndpoint> discoveredRoutingEndpoints() {
    std::vector<RoutingEndpoint> found;
    if (endpointDiscoveryMode() == 0) return found;
    platform::Value list = SystemController::shared().attribute(kRoutingEndpointsAttribute);
    if (const auto* items = list.asArray())
        for (const auto& item : *items)
            if (auto e = RoutingEndpoint::fromValue(item)) found.push_back(std::move(*e));
    return found;
}

bool publishRoutingEndpoints(const std::vector<platform::Value>& endpoints, platform::Error* error) {
    return SystemController::shared().publishAttribute(kRoutingEndpointsAttribute, platform::Value(endpoints), error);
}

uint32_t endpointDiscoveryMode() {
    auto v = SystemController::shared().attribute(kEndpointDiscoveryModeAttribute).asUInt();
    // A missing value or one too large for 32 bits reads as 0, which turns discovery off. Plain
    // truncation would make 4294967297 read as mode 1.
    return v && *v <= UINT32_MAX ? static_cast<uint32_t>(*v) : 0;
}

bool setEndpointDiscoveryMode(uint32_t mode, platform::Error* error) {
    return SystemController::shared().setAttribute(kEndpointDiscoveryModeAttribute, uint64_t{mode}, error);
}

}  // namespace platform::audio
