#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// The application registry: one record per app the system knows of (the installation
// daemon's registry records), keyed by bundle identifier and found by bundle path. Stored in
// "/var/db/appregistry/registry.plist" below the root; every change holds an exclusive lock on
// "registry.lock" beside it and replaces the file atomically, so processes share it safely.
namespace platform::appregistry {

// Records need a string "QMBundleIdentifier" and a string "Path" (the bundle's directory);
// a record of the same identifier is replaced.
bool registerApplicationDictionary(const platform::Value& record, platform::Error* error);
// Removes the records whose "Path" is the URL's path; a POSIX ENOENT error when there is none.
bool unregisterApplication(const platform::URL& bundleURL, platform::Error* error);
std::optional<platform::Value> lookup(const std::string& bundleIdentifier);
// Every record, by identifier.
std::vector<platform::Value> enumerate();

}  // namespace platform::appregistry
