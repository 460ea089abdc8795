#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// Checks of paths that clients hand to privileged work. A client path is taken only when it
// is absolute and canonical (no link in any component, no "." or ".."), so that what is
// checked is what is used.
namespace PVClientPaths {

// An existing regular file or directory, owned by `caller` unless the caller is root. The
// reason when not.
std::optional<std::string> checkExistingItem(const std::string& path, uid_t caller);
// A path that does not exist yet, whose parent is a canonical directory owned by `caller`
// (unless root).
std::optional<std::string> checkNewItem(const std::string& path, uid_t caller);
// Inside (or equal to) the container store or the daemon's own directories.
bool isInsideProtectedDirectory(const std::string& path);
// Plain component-wise prefix test.
bool isInside(const std::string& path, const std::string& directory);

}  // namespace PVClientPaths
