#include "platform/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace platform::paths {

std::string root() {
    const char* env = std::getenv("ZELKO_ROOT");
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
        size_t next = path.find('/', pos + 1);
        partial = path.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace platform::paths
