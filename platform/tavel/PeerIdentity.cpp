#include "platform/tavel/PeerIdentity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/log/Log.h"
#include "platform/tavel/EntitlementRegistry.h"
#include "platform/tavel/Socket.h"

namespace platform::tavel {

Object PeerIdentity::entitlement(std::string_view name) const {
    const Object* v = entitlements.get(name);
    return v ? *v : Object();
}

bool PeerIdentity::hasEntitlement(std::string_view name) const {
    return entitlements.get(name) != nullptr;
}

bool PeerIdentity::isEntitled(std::string_view name) const {
    const Object* v = entitlements.get(name);
    return v && v->asBool() == true;
}

bool PeerIdentity::hasEntitlement(std::string_view name, const Object& value) const {
    const Object* v = entitlements.get(name);
    if (!v) return false;
    if (*v == value) return true;
    if (value.type() == Type::String)
        if (const Array* items = v->asArray())
            for (const auto& item : *items)
                if (item == value) return true;
    return false;
}

bool PeerIdentity::privileged() const {
    return !signingIdentifier.empty() || !bundleIdentifier.empty() || entitlements.count() != 0;
}

namespace {

platform::log::Log* identityLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.platform", "Tavel");
    return log;
}

bool processAlive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process exits.
    return ::poll(&p, 1, 0) == 0;
}

std::string readExecutable(pid_t pid) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// A whole file below a /proc/<pid> directory, up to `cap` bytes; empty when unreadable.
std::optional<std::string> readProcFile(int dirfd, const char* name, size_t cap) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > cap) {
            ::close(fd);
            return std::nullopt;
        }
    }
}

// The process's start time (clock ticks since boot), field 22 of its stat line.
std::optional<uint64_t> startTimeOf(const std::string& stat) {
    // The command name (field 2) is in parentheses and may hold anything, spaces included.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    size_t pos = close + 1;
    for (int field = 3; field < 22; ++field) {
        pos = stat.find(' ', pos + 1);
        if (pos == std::string::npos) return std::nullopt;
    }
    return std::strtoull(stat.c_str() + pos + 1, nullptr, 10);
}

// Real and effective user from the status file's "Uid:" line.
bool usersOf(const std::string& status, uid_t& real, uid_t& effective) {
    size_t at = status.find("\nUid:");
    if (at == std::string::npos) return false;
    unsigned long r = 0, e = 0;
    if (std::sscanf(status.c_str() + at + 5, "%lu %lu", &r, &e) != 2) return false;
    real = static_cast<uid_t>(r);
    effective = static_cast<uid_t>(e);
    return true;
}

// Did the kernel run the program in secure mode (the loader then ignores its LD_ variables)?
bool secureMode(const std::string& auxv) {
    for (size_t i = 0; i + 2 * sizeof(unsigned long) <= auxv.size(); i += 2 * sizeof(unsigned long)) {
        unsigned long type, value;
        std::memcpy(&type, auxv.data() + i, sizeof type);
        std::memcpy(&value, auxv.data() + i + sizeof type, sizeof value);
        if (type == AT_SECURE) return value != 0;
        if (type == AT_NULL) break;
    }
    return false;
}

// The dynamic-loader variable (non-empty) found in a NUL-separated environment, or "".
std::string loaderOverride(const std::string& environ) {
    static const char* const kNames[] = {"LD_PRELOAD=", "LD_AUDIT=", "LD_LIBRARY_PATH="};
    size_t pos = 0;
    while (pos < environ.size()) {
        size_t end = environ.find('\0', pos);
        if (end == std::string::npos) end = environ.size();
        std::string_view entry(environ.data() + pos, end - pos);
        for (const char* name : kNames) {
            std::string_view n(name);
            if (entry.size() > n.size() && entry.substr(0, n.size()) == n) return std::string(n.substr(0, n.size() - 1));
        }
        pos = end + 1;
    }
    return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a registry entry is worth for this process: nothing (with the reason) unless it runs as
// the entry's user and without a loader override the kernel let through.
std::string refusal(int procDir, const registry::Entry& entry, uid_t real, uid_t effective) {
    if (!entry.user) return "its entry names no known user";
    if (real != *entry.user || effective != *entry.user)
        return "it runs as user " + std::to_string(effective) + ", not " + std::to_string(*entry.user);
    auto auxv = readProcFile(procDir, "auxv", 1 << 16);
    if (!auxv) return "its start-up vector cannot be read";
    if (secureMode(*auxv)) return {};
    // Large environments are allowed by the kernel; a few MiB is far beyond any real one.
    auto environ = readProcFile(procDir, "environ", 8u << 20);
    if (!environ) return "its environment cannot be read";
    std::string name = loaderOverride(*environ);
    if (!name.empty()) return "it was started with " + name;
    return {};
}

}  // namespace

std::string processPath(pid_t pid) {
    return pid > 0 ? readExecutable(pid) : std::string();
}

std::string processName(pid_t pid) {
    std::string path = processPath(pid);
    if (!path.empty()) return path.substr(path.rfind('/') + 1);
    if (pid <= 0) return {};
    std::string comm;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) comm = buf;
        std::fclose(f);
    }
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

std::shared_ptr<const PeerIdentity> resolvePeerIdentity(socket::PeerCredentials& cred, bool keepPidfd) {
    auto id = std::make_shared<PeerIdentity>();
    id->pid = cred.pid;
    id->uid = cred.uid;
    id->gid = cred.gid;
    bool starved = cred.outOfDescriptors;
    std::optional<registry::Entry> entry;
    int procDir = -1;
    if (cred.pidfd >= 0) {
        // Opened while the process lives, the directory stays that process's: once it is
        // gone, reads through it fail rather than reach a process that took the pid after.
        procDir = ::open(("/proc/" + std::to_string(cred.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procDir < 0 && (errno == EMFILE || errno == ENFILE)) starved = true;
    }
    struct stat before {}, after {};
    uid_t real = static_cast<uid_t>(-1), effective = static_cast<uid_t>(-1);
    if (procDir >= 0 && processAlive(cred.pidfd) && ::fstatat(procDir, "exe", &before, 0) == 0) {
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(procDir, "exe", buf, sizeof buf - 1);
        auto stat = readProcFile(procDir, "stat", 4096);
        auto status = readProcFile(procDir, "status", 1 << 16);
        auto start = stat ? startTimeOf(*stat) : std::nullopt;
        // Read first, check after: the same process, running the same file throughout.
        if (n > 0 && start && status && usersOf(*status, real, effective) &&
            ::fstatat(procDir, "exe", &after, 0) == 0 && sameFile(before, after) && processAlive(cred.pidfd)) {
            id->executablePath.assign(buf, static_cast<size_t>(n));
            id->realUid = real;
            id->startTime = *start;
            id->executableDevice = after.st_dev;
            id->executableInode = after.st_ino;
        }
    }
    if (!id->executablePath.empty()) {
        bool unreadable = false;
        entry = registry::lookup(id->executablePath, &unreadable);
        if (unreadable) starved = true;
        if (entry) {
            std::string why = refusal(procDir, *entry, real, effective);
            if (!why.empty()) {
                if (keepPidfd)
                    platform::log::logError(identityLog(), "%{public}s (pid %d) is granted nothing: %{public}s",
                                            id->executablePath.c_str(), static_cast<int>(cred.pid), why.c_str());
                entry.reset();
            }
        }
    }
    if (procDir >= 0) ::close(procDir);
    if (cred.pidfd >= 0 && !keepPidfd) {
        ::close(cred.pidfd);
        cred.pidfd = -1;
    }
    if (starved) return nullptr;
    if (entry) {
        id->signingIdentifier = entry->signingIdentifier;
        id->bundleIdentifier = entry->bundleIdentifier;
        id->entitlements = entry->entitlements;
    }
    return id;
}

bool stillRunsAsEstablished(int pidfd, const PeerIdentity& id) {
    if (pidfd < 0 || !processAlive(pidfd)) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(id.pid) + "/exe").c_str(), &st) != 0) return false;
    // Alive after the look: the pid still names the process the pidfd holds.
    return processAlive(pidfd) && st.st_dev == id.executableDevice && st.st_ino == id.executableInode;
}

}  // namespace platform::tavel
