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

// A record as the registry's clients read it.
class ApplicationRecord {
  public:
    explicit ApplicationRecord(platform::Value record) : record_(std::move(record)) {}
    const platform::Value& dictionary() const { return record_; }
    std::string bundleIdentifier() const;
    // The bundle's directory ("Path").
    std::string bundlePath() const;
    // An app's record (an app of any type, placeholders included), not a plug-in's or a
    // framework's.
    bool isApplication() const;
    // The record names an identifier and a bundle directory that exists.
    bool isValid() const;
    // Valid and a full app, not a placeholder.
    bool isInstalled() const;
    bool isPlaceholder() const;
    // A built-in app ("ApplicationType" "System"), wherever it is installed.
    bool isSystemApp() const;
    // The app's data container ("Container"), when it has one.
    std::optional<platform::URL> dataContainerURL() const;

  private:
    platform::Value record_;
};

std::optional<ApplicationRecord> applicationRecord(const std::string& bundleIdentifier);

// The kinds of enumeration: 1 is every record of the default workspace; any other kind lists
// nothing.
enum : int { kEnumerationKindDefaultWorkspace = 1 };
std::vector<ApplicationRecord> enumerateBundles(int kind);

}  // namespace platform::appregistry
