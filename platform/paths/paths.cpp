/*
 * Maps system paths below a root that is read from the environment on every call, and creates
 * directories. Resolving builds on the root lookup, while the private variant leaves parents to
 * the general one and checks the last component itself. Nothing is cached between calls.
 */
#include "platform/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace platform::paths {

std::string root() {
    const char* env = std::getenv("ZELKO_ROOT");
    // A variable set to nothing counts as unset. Stripping then turns "/" into "", so "/var" can
    // be appended without doubling the slash.
    std::string r = (env && *env) ? env : "/";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string resolve(std::string_view systemPath) {
    std::string r = root();
    if (systemPath.empty()) return r.empty() ? "/" : r;
    if (systemPath.front() != '/') r.push_back('/');
    r.append(systemPath);
    return r;
}

bool makeDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st {};
    // Most calls find the directory there already; one stat then answers for every component.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting past pos skips the leading slash: "/a/b" gives "/a", then npos, where substr
        // takes the whole path and the loop ends.
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    // EEXIST was accepted for files too, so the type is settled here.
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool makePrivateDirectory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

}  // namespace platform::paths
