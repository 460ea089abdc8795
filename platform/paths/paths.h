#pragma once

#include <string>
#include <string_view>

// Every fixed path of the system lives below one root, taken from ZELKO_ROOT (default "/"),
// so that the daemons and their tests can run in a scratch tree without root.
namespace platform::paths {

// The root directory, without a trailing slash ("" when the root is "/").
std::string root();

// Resolves an absolute system path ("/var/mobile/x") below the root. A relative path is
// taken as relative to the root as well.
std::string resolve(std::string_view systemPath);

// Creates a directory and its parents (mode applies to the ones created). Returns false
// and sets errno on failure.
bool makeDirectories(const std::string& path, unsigned mode = 0755);

// A directory of this process's own that nobody else may enter: created 0700 (parents 0755)
// when missing, closed to others when it was open. False, with errno set, when it cannot be
// made so, or when the path is not a real directory of this user's (a link someone put in its
// place, another user's directory).
bool makePrivateDirectory(const std::string& path);

}  // namespace platform::paths
