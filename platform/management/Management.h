#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The built-in apps that the installed management profile removes from the device: the array
// of bundle identifiers in "/var/db/management/RemovedSystemApps.plist" below the root. The
// file counts only when it and its directory belong to root (or to the user this process runs
// as) and nobody else may write them; otherwise, and when it is missing or holds no array of
// strings, no app is removed.
std::string removedSystemAppsPath();
std::vector<std::string> removedSystemAppBundleIdentifiers();

// The effective value; kBoolValueUnset when the setting is absent or holds anything else.
BoolValue effectiveBoolValue(std::string_view setting);
// Stores `value` (kBoolValueUnset removes the setting) and posts the change notification.
bool setEffectiveBoolValue(std::string_view setting, BoolValue value, platform::Error* error = nullptr);

// Runs `handler` on `queue` after each change of any effective setting. Answers a token for
// removeObserver(), or -1 when the registration failed.
int addObserver(std::shared_ptr<platform::queue::Queue> queue, std::function<void()> handler);
void removeObserver(int token);

}  // namespace platform::management
