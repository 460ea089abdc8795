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

}  // namespace platform::paths
