#include "platform/apps/Apps.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "platform/paths/paths.h"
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

// The app's lock file of termination assertions; empty for an identifier that cannot name one.
std::string terminationLockPath(const std::string& bundleIdentifier) {
    if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
        bundleIdentifier.find('/') != std::string::npos || bundleIdentifier.find('\0') != std::string::npos)
        return {};
    return platform::paths::resolve("/var/run/apps/termination") + "/" + bundleIdentifier;
}

// A child spawned meanwhile (by any thread) keeps a copy of the descriptor until its exec
// closes it, which may be a moment after posix_spawn returned: the lock is released on the
// shared description itself, so that no copy holds it against the next launch or assertion.
void closeTerminationLock(int fd) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

int openTerminationLock(const std::string& bundleIdentifier) {
    std::string path = terminationLockPath(bundleIdentifier);
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::vector<pid_t> processesOfExecutable(const std::string& executable) {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0) continue;
        if (executablePath(static_cast<pid_t>(pid)) == executable && processExists(static_cast<pid_t>(pid)))
            pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return pids;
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

bool canOpenApplication(const std::string& bundleIdentifier, int& reason) {
    auto record = applicationRecord(bundleIdentifier);
    reason = !record              ? kOpenRefusalNotRegistered
             : !record->installed ? kOpenRefusalNotInstalled
                                  : kOpenRefusalNone;
    return reason == kOpenRefusalNone;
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
    // Held exclusively from the check to the spawn, so that an assertion granted meanwhile
    // sees (and ends) the new process.
    int lock = openTerminationLock(bundleIdentifier);
    if (lock < 0) return finish(errno, 0);
    struct LockGuard {
        int fd;
        ~LockGuard() { closeTerminationLock(fd); }
    } guard{lock};
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) return finish(errno == EWOULDBLOCK ? EBUSY : errno, 0);
    if (pid_t running = processIDForApplication(bundleIdentifier)) return finish(0, running);
    std::string exe = record->executable;
    char* argv[] = {exe.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An app starts with no signal blocked or ignored: the caller's threads (a daemon's) block
    // the signals they handle elsewhere, and a child would keep that mask and never see SIGTERM.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

struct TerminationAssertion::State {
    std::mutex m;
    int fd = -1;
    bool invalidated = false;
    bool acquiring = true;
};

TerminationAssertion::TerminationAssertion(std::string bundleIdentifier, TerminationReason reason)
    : bundleIdentifier_(std::move(bundleIdentifier)), reason_(reason), state_(std::make_shared<State>()) {}

TerminationAssertion::~TerminationAssertion() {
    invalidate();
}

std::shared_ptr<TerminationAssertion> TerminationAssertion::create(const std::string& bundleIdentifier,
                                                                   TerminationReason reason,
                                                                   AcquisitionHandler handler) {
    int fd = openTerminationLock(bundleIdentifier);
    if (fd < 0) return nullptr;
    std::shared_ptr<TerminationAssertion> assertion(new TerminationAssertion(bundleIdentifier, reason));
    auto state = assertion->state_;
    state->fd = fd;
    std::string executable;
    if (auto record = applicationRecord(bundleIdentifier)) executable = record->executable;
    std::thread([state, executable, handler = std::move(handler)] {
        auto finish = [&](int error) {
            {
                std::lock_guard<std::mutex> lock(state->m);
                state->acquiring = false;
                if (state->invalidated || error) {
                    closeTerminationLock(state->fd);
                    state->fd = -1;
                    if (!error) error = ECANCELED;
                }
            }
            if (handler) handler(error);
        };
        // Polled rather than blocked on, so that an invalidation while a launch holds the
        // lock is seen.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(state->m);
                if (state->invalidated) break;
                if (::flock(state->fd, LOCK_SH | LOCK_NB) == 0) break;
                if (errno != EWOULDBLOCK && errno != EINTR) return finish(errno);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (executable.empty()) return finish(0);
        auto endAll = [&](int signal, int waitMs) -> int {
            for (pid_t pid : processesOfExecutable(executable))
                if (::kill(pid, signal) != 0 && errno != ESRCH) return errno;
            for (int waited = 0; waited < waitMs; waited += 10) {
                if (processesOfExecutable(executable).empty()) return 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return processesOfExecutable(executable).empty() ? 0 : ETIMEDOUT;
        };
        int error = endAll(SIGTERM, 2000);
        if (error == ETIMEDOUT) error = endAll(SIGKILL, 2000);
        finish(error);
    }).detach();
    return assertion;
}

void TerminationAssertion::invalidate() {
    std::lock_guard<std::mutex> lock(state_->m);
    if (state_->invalidated) return;
    state_->invalidated = true;
    if (!state_->acquiring && state_->fd >= 0) {
        closeTerminationLock(state_->fd);
        state_->fd = -1;
    }
}

bool terminationAssertionHeld(const std::string& bundleIdentifier) {
    std::string path = terminationLockPath(bundleIdentifier);
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    closeTerminationLock(fd);
    return held;
}

}  // namespace platform::apps
