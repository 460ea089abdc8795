#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// Answers to device-property queries, from the property list "/etc/zelko/DeviceProperties.plist"
// below the root: a dictionary from query key to answer. A key the file does not hold (or a
// missing or unreadable file) answers "absent". The file is read again when it changes.
// Changing an answer through setAnswer() posts the named notification of its key, so that
// processes that registered for the key learn of it.
namespace platform::devprops {

// Keys the system asks for.
constexpr const char* kProductVersion = "ProductVersion";  // string, "4.2"
constexpr const char* kBuildVersion = "BuildVersion";      // string
constexpr const char* kDeviceClass = "DeviceClass";        // string, "Watch"
constexpr const char* kDeviceName = "DeviceName";          // string
constexpr const char* kProductType = "ProductType";        // string, the model
constexpr const char* kHardwareModel = "HardwareModel";    // string
constexpr const char* kReleaseType = "ReleaseType";        // string
constexpr const char* kInternalBuild = "InternalBuild";    // boolean
constexpr const char* kUserAssignedDeviceName = "UserAssignedDeviceName";  // string, the name the user gave
constexpr const char* kEthernetMacAddress = "EthernetMacAddress";          // string
constexpr const char* kWifiAddressData = "WifiAddressData";                // data, UTF-8 text
constexpr const char* kWifiAddress = "WifiAddress";                        // string
constexpr const char* kRegionalBehaviorEUVolumeLimit = "RegionalBehaviorEUVolumeLimit";  // boolean
constexpr const char* kExternalStrivelUI = "ExternalStrivelUI";  // boolean: an external touch strip

std::string path();

// The answer as stored; empty when absent.
std::optional<platform::Value> copyAnswer(std::string_view key);
// Typed answers: empty when absent or of another type.
std::optional<std::string> stringAnswer(std::string_view key);
std::optional<bool> boolAnswer(std::string_view key);
std::optional<int64_t> intAnswer(std::string_view key);
// A capability: true only for a boolean true answer.
bool hasCapability(std::string_view key);

// Replaces the answer of `key` (a null value removes it) and posts notificationName(key).
bool setAnswer(std::string_view key, const platform::Value& value, platform::Error* error = nullptr);
// "com.zelko.devprops.<key>.changed".
std::string notificationName(std::string_view key);
// Runs `handler` on `queue` after each change of `key` through setAnswer() (bursts may
// coalesce). Answers a token for cancelRegistration(), or -1 when the registration failed.
int registerForChanges(std::string_view key, std::shared_ptr<platform::queue::Queue> queue,
                       std::function<void()> handler);
void cancelRegistration(int token);

}  // namespace platform::devprops
