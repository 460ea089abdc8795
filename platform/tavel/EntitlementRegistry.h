#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/tavel/Object.h"

// The registry of signed identities: one property-list file per executable below
// "/etc/tavel/entitlements.d", each a dictionary with
//   "Executable" (string, the absolute path of the program),
//   "SigningIdentifier" (string), "BundleIdentifier" (string, optional),
//   "Entitlements" (dictionary),
//   "User" (optional: a user name or number; the user the program must run as, root when
//   absent — or, for a registry read by a process that is not root, that process's own user).
// When this process runs as root, files (and the directory) not owned by root are ignored;
// otherwise files of root or of our own user are taken. Files and directories writable by
// their group or by others are never taken, nor is the registry when a directory above it
// (up to the root the system lives below) is.
namespace platform::tavel::registry {

struct Entry {
    std::string executable;
    std::string signingIdentifier;
    std::string bundleIdentifier;
    Object entitlements = Object::dictionary();
    // The only user the program is granted anything as; empty when "User" names nobody.
    std::optional<uid_t> user;
};

std::string directory();
// The entry for an executable path; empty when there is none, or when the registry could not
// be read for lack of file descriptors (then `*unreadable` is set).
std::optional<Entry> lookup(const std::string& executablePath, bool* unreadable = nullptr);
// The first entry (by file name) with this bundle identifier; empty as for lookup().
std::optional<Entry> lookupBundleIdentifier(const std::string& bundleIdentifier,
                                            bool* unreadable = nullptr);

}  // namespace platform::tavel::registry
