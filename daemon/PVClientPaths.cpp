#include "daemon/PVClientPaths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/containers/ContainerManager.h"

namespace {

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), &free);
    if (!r) return std::nullopt;
    return std::string(r.get());
}

std::optional<std::string> checkCanonical(const std::string& path) {
    if (path.empty() || path[0] != '/') return "not an absolute path";
    std::optional<std::string> real = realPath(path);
    // The system's reason names what is wrong: most often that nothing is there.
    if (!real) return std::string(std::strerror(errno));
    if (*real != path) return "not a canonical path (a link or a relative component on the way)";
    return std::nullopt;
}

}  // namespace

namespace PVClientPaths {

bool isInside(const std::string& path, const std::string& directory) {
    if (directory.empty()) return false;
    if (path == directory) return true;
    const std::string prefix = directory.back() == '/' ? directory : directory + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::string> checkExistingItem(const std::string& path, uid_t caller) {
    if (auto why = checkCanonical(path)) return why;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "cannot be read";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "not a regular file or directory";
    if (caller != 0 && st.st_uid != caller) return "not owned by the caller";
    return std::nullopt;
}

std::optional<std::string> checkNewItem(const std::string& path, uid_t caller) {
    if (path.empty() || path[0] != '/') return "not an absolute path";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return "exists already";
    size_t slash = path.find_last_of('/');
    std::string name = path.substr(slash + 1), parent = slash == 0 ? "/" : path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return "not a path to a new item";
    if (auto why = checkCanonical(parent)) return "its parent is " + *why;
    if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "its parent is not a directory";
    if (caller != 0 && st.st_uid != caller) return "its parent is not owned by the caller";
    return std::nullopt;
}

bool isInsideProtectedDirectory(const std::string& path) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    for (const std::string& d : {platform::containers::ContainerManager::storePath(), config.provisdPath().path()}) {
        std::optional<std::string> real = realPath(d);
        if (isInside(path, real.value_or(d))) return true;
    }
    return false;
}

}  // namespace PVClientPaths
