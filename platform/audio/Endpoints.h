#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The audio system's routing endpoints, kept in the system controller's state: the attribute
// "RoutingEndpoints" holds the endpoint dictionaries that the audio system (or a test standing
// in for it) publishes, and the endpoint discovery session's mode is "EndpointDiscoveryMode".
// Endpoints are found only while that mode is not 0. Changes post the attributes'
// notifications (SystemController::notificationName).
namespace platform::audio {

inline constexpr const char* kRoutingEndpointsAttribute = "RoutingEndpoints";
inline constexpr const char* kEndpointDiscoveryModeAttribute = "EndpointDiscoveryMode";
// Endpoint dictionary keys.
inline constexpr const char* kEndpointInstanceIDKey = "InstanceID";
inline constexpr const char* kEndpointUniqueIDKey = "UniqueID";  // the endpoint's group
inline constexpr const char* kEndpointNameKey = "Name";
inline constexpr const char* kEndpointOutputDeviceUIDsKey = "OutputDeviceUIDs";
// The endpoint's external device: a dictionary naming the messaging service through which the
// device is reached, and what the device says of itself.
inline constexpr const char* kEndpointExternalDeviceKey = "ExternalDevice";
inline constexpr const char* kExternalDeviceServiceKey = "Service";
inline constexpr const char* kExternalDeviceNameKey = "Name";
inline constexpr const char* kExternalDeviceHostNameKey = "HostName";
inline constexpr const char* kExternalDevicePortKey = "Port";
inline constexpr const char* kExternalDeviceInfoKey = "DeviceInfo";
inline constexpr const char* kExternalDeviceSupportedMessagesKey = "SupportedMessages";
inline constexpr const char* kExternalDevicePairedKey = "Paired";
inline constexpr const char* kExternalDeviceUsesSystemPairingKey = "UsesSystemPairing";
inline constexpr const char* kExternalDeviceCustomOriginKey = "CustomOrigin";

struct RoutingEndpoint {
    std::string instanceID;
    std::optional<std::string> uniqueID;
    std::optional<std::string> name;
    std::vector<std::string> outputDeviceUIDs;
    platform::Value externalDevice;  // a dictionary, or null without a device
    platform::Value descriptor;      // the whole dictionary as published

    // Nothing for a value that is not a dictionary or has no instance identifier; fields of
    // the wrong kind are left out.
    static std::optional<RoutingEndpoint> fromValue(const platform::Value& value);
};

// What the endpoint discovery session finds now: the published endpoints while its mode is
// not 0, else none.
std::vector<RoutingEndpoint> discoveredRoutingEndpoints();
// The audio system's side.
bool publishRoutingEndpoints(const std::vector<platform::Value>& endpoints, platform::Error* error = nullptr);

uint32_t endpointDiscoveryMode();
bool setEndpointDiscoveryMode(uint32_t mode, platform::Error* error = nullptr);

}  // namespace platform::audio
