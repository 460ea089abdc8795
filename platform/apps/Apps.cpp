#include "platform/apps/Apps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/tavel/EntitlementRegistry.h"

extern char** environ;

namespace platform::apps {

namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The fields of /proc/<pid>/status as key -> rest of line.
std::optional<std::string> statusField(pid_t pid, const std::string& key) {
    std::ifstream in(procPath(pid, "status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 1);
    return std::nullopt;
}

}  // namespace

std::string processName(pid_t pid) {
    if (pid <= 0) return {};
    std::ifstream in(procPath(pid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

std::optional<uid_t> effectiveUserID(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto uids = statusField(pid, "Uid");  // real, effective, saved, filesystem
    if (!uids) return std::nullopt;
    std::istringstream fields(*uids);
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return std::nullopt;
    return static_cast<uid_t>(effective);
}

bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    auto state = statusField(pid, "State");
    return state && state->find('Z') == std::string::npos && state->find('X') == std::string::npos;
}

std::string executablePath(pid_t pid) {
    if (pid <= 0) return {};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(procPath(pid, "exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        return {};
    return path;
}

std::string bundleIdentifierForProcess(pid_t pid) {
    std::string exe = executablePath(pid);
    if (exe.empty()) return {};
    auto entry = platform::tavel::registry::lookup(exe);
    return entry ? entry->bundleIdentifier : std::string();
}

std::optional<ApplicationRecord> applicationRecord(const std::string& bundleIdentifier) {
    auto entry = platform::tavel::registry::lookupBundleIdentifier(bundleIdentifier);
    if (!entry) return std::nullopt;
    ApplicationRecord record;
    record.bundleIdentifier = entry->bundleIdentifier;
    record.executable = entry->executable;
    record.localizedName = entry->executable.substr(entry->executable.rfind('/') + 1);
    record.installed = ::access(entry->executable.c_str(), X_OK) == 0;
    return record;
}

pid_t processIDForApplication(const std::string& bundleIdentifier) {
    auto record = applicationRecord(bundleIdentifier);
    if (!record) return 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0) continue;
        if ((found == 0 || pid < found) && executablePath(static_cast<pid_t>(pid)) == record->executable &&
            processExists(static_cast<pid_t>(pid)))
            found = static_cast<pid_t>(pid);
    }
    ::closedir(dir);
    return found;
}

void launchApplication(const std::string& bundleIdentifier, std::shared_ptr<platform::queue::Queue> queue,
                       std::function<void(int error, pid_t pid)> completion) {
    auto finish = [queue, completion](int error, pid_t pid) {
        if (completion) queue->async([completion, error, pid] { completion(error, pid); });
    };
    auto record = applicationRecord(bundleIdentifier);
    if (!record || !record->installed) return finish(ENOENT, 0);
    if (pid_t running = processIDForApplication(bundleIdentifier)) return finish(0, running);
    std::string exe = record->executable;
    char* argv[] = {exe.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return finish(rc, 0);
    // The launcher reaps its children so that an app that ends leaves no zombie behind.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    finish(0, pid);
}

}  // namespace platform::apps
