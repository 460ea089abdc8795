#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objects/Value.h"

// Answers to device-property queries, from the property list "/etc/zelko/DeviceProperties.plist"
// below the root: a dictionary from query key to answer. A key the file does not hold (or a
// missing or unreadable file) answers "absent". The file is read again when it changes.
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

std::string path();

// The answer as stored; empty when absent.
std::optional<platform::Value> copyAnswer(std::string_view key);
// Typed answers: empty when absent or of another type.
std::optional<std::string> stringAnswer(std::string_view key);
std::optional<bool> boolAnswer(std::string_view key);
std::optional<int64_t> intAnswer(std::string_view key);
// A capability: true only for a boolean true answer.
bool hasCapability(std::string_view key);

}  // namespace platform::devprops
