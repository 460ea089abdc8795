#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/objects/Error.h"
#include "platform/queue/Queue.h"

// The device-management settings service: the effective values of the restrictions that a
// management profile (or the user) put on the device. They are kept in one property list below
// the root ("/var/db/management/EffectiveSettings.plist", a dictionary from setting name to
// value); every change through setEffectiveBoolValue() posts one named notification, which
// observers of every process receive.
namespace platform::management {

// Pairing this device with remote-control apps on other devices.
inline constexpr const char* kAllowRemoteAppPairingSetting = "allowRemoteAppPairing";

// The values of a boolean restriction.
enum BoolValue : int {
    kBoolValueUnset = 0,
    kBoolValueYes = 1,
    kBoolValueNo = 2,
};

inline constexpr const char* kEffectiveSettingsChangedNotification =
    "com.zelko.management.EffectiveSettingsChanged";

std::string settingsPath();

// The effective value; kBoolValueUnset when the setting is absent or holds anything else.
BoolValue effectiveBoolValue(std::string_view setting);
// Stores `value` (kBoolValueUnset removes the setting) and posts the change notification.
bool setEffectiveBoolValue(std::string_view setting, BoolValue value, platform::Error* error = nullptr);

// Runs `handler` on `queue` after each change of any effective setting. Answers a token for
// removeObserver(), or -1 when the registration failed.
int addObserver(std::shared_ptr<platform::queue::Queue> queue, std::function<void()> handler);
void removeObserver(int token);

}  // namespace platform::management
