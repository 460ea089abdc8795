#include "platform/tavel/EntitlementRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/tavel/detail/PropertyList.h"

namespace platform::tavel::registry {

std::string directory() {
    return platform::paths::resolve("/etc/tavel/entitlements.d");
}

namespace {

bool outOfDescriptors() {
    return errno == EMFILE || errno == ENFILE;
}

platform::log::Log* registryLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.platform", "Tavel");
    return log;
}

// Owned by root (or by us, when we are not root) and writable by nobody else: neither group
// nor others, for files and for every directory above them.
bool trustworthy(const struct stat& st) {
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    uid_t me = ::geteuid();
    if (me == 0) return st.st_uid == 0;
    return st.st_uid == 0 || st.st_uid == me;
}

// `starved` is set when the file could not be opened for lack of descriptors.
std::optional<std::string> readTrusted(int dirfd, const char* name, bool& starved) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (outOfDescriptors()) starved = true;
        return std::nullopt;
    }
    struct stat st {};
    // Checked on the open file itself, so a swapped file cannot slip in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trustworthy(st) || st.st_size > (4 << 20)) {
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            platform::log::logError(registryLog(),
                                    "Ignoring entitlement registry file %{public}s: owner or mode", name);
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

struct Cache {
    std::mutex m;
    bool loaded = false;
    std::string signature;
    std::vector<Entry> entries;
};

Cache& cache() {
    static Cache* c = new Cache();
    return *c;
}

std::vector<std::string> entryNames(int dirfd, bool& starved) {
    std::vector<std::string> names;
    int scan = ::dup(dirfd);
    if (scan < 0 && outOfDescriptors()) starved = true;
    DIR* dir = scan >= 0 ? ::fdopendir(scan) : nullptr;
    if (!dir) {
        if (scan >= 0) ::close(scan);
        return names;
    }
    // The duplicate shares its read position with every other scan of this directory.
    ::rewinddir(dir);
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    return names;
}

// What the registry looks like on disk: every file's identity, size, times, owner and mode.
// Any edit, rename, chmod or chown changes it and makes the next lookup read the files again.
std::string signatureOf(int dirfd, const struct stat& dirStat, bool& starved) {
    std::string sig = std::to_string(dirStat.st_ino) + ":" + std::to_string(dirStat.st_mtim.tv_sec) + "." +
                      std::to_string(dirStat.st_mtim.tv_nsec) + ";";
    std::vector<std::string> parts;
    for (const auto& name : entryNames(dirfd, starved)) {
        struct stat st {};
        if (name[0] == '.' || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        parts.push_back(name + "/" + std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "/" +
                        std::to_string(st.st_uid) + "/" + std::to_string(st.st_mode));
    }
    std::sort(parts.begin(), parts.end());
    for (auto& p : parts) sig += p + ";";
    return sig;
}

// The user an entry's program must run as: "User" as a name or a number, root by default
// (our own user stands in for root when we are not root, as for the files themselves).
std::optional<uid_t> entryUser(const Object& root, const std::string& file) {
    const Object* v = root.get("User");
    if (!v) return ::geteuid() == 0 ? 0 : ::geteuid();
    if (auto n = v->asInt64(); n && *n >= 0 && *n < static_cast<int64_t>(static_cast<uid_t>(-1)))
        return static_cast<uid_t>(*n);
    if (auto n = v->asUInt64(); n && *n < static_cast<uid_t>(-1)) return static_cast<uid_t>(*n);
    if (auto name = v->asString(); name && !name->empty()) {
        std::string user(*name);
        passwd pw{}, *found = nullptr;
        std::vector<char> buf(16384);
        if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return pw.pw_uid;
    }
    platform::log::logError(registryLog(),
                            "Entitlement registry file %{public}s names no known user; its program is granted "
                            "nothing",
                            file.c_str());
    return std::nullopt;
}

std::vector<Entry> load(int dirfd, bool& starved) {
    struct Given {
        bool signingIdentifier, bundleIdentifier, user;
    };
    std::vector<Entry> entries;
    std::vector<Given> givens;  // beside each entry
    std::vector<std::string> names;
    for (auto& n : entryNames(dirfd, starved))
        if (n.size() > 6 && n.compare(n.size() - 6, 6, ".plist") == 0) names.push_back(std::move(n));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        auto bytes = readTrusted(dirfd, n.c_str(), starved);
        if (!bytes) continue;
        auto root = detail::parsePropertyList(*bytes);
        if (!root || !root->isDictionary()) {
            platform::log::logError(registryLog(), "Entitlement registry file %{public}s is not a dictionary",
                                    n.c_str());
            continue;
        }
        Entry entry;
        auto exe = root->getString("Executable");
        if (!exe || exe->empty() || exe->front() != '/') continue;
        entry.executable = std::string(*exe);
        if (auto s = root->getString("SigningIdentifier")) entry.signingIdentifier = std::string(*s);
        if (auto s = root->getString("BundleIdentifier")) entry.bundleIdentifier = std::string(*s);
        if (const Object* ent = root->get("Entitlements"); ent && ent->isDictionary())
            entry.entitlements = *ent;
        entry.user = entryUser(*root, n);
        // What the file names the program by; a field no file gives is not a difference.
        const Given given{root->get("SigningIdentifier") != nullptr, root->get("BundleIdentifier") != nullptr,
                          root->get("User") != nullptr};
        auto earlier = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.executable == entry.executable; });
        if (earlier == entries.end()) {
            entries.push_back(std::move(entry));
            givens.push_back(given);
            continue;
        }
        // Another file for a program already listed (a user's own file beside the one the
        // system writes) adds its entitlements, unless it names the program otherwise; an
        // entitlement both files give keeps the value of the file that sorts first.
        Given& had = givens[static_cast<size_t>(earlier - entries.begin())];
        const bool sameIdentity = (!given.signingIdentifier || !had.signingIdentifier ||
                                   entry.signingIdentifier == earlier->signingIdentifier) &&
                                  (!given.bundleIdentifier || !had.bundleIdentifier ||
                                   entry.bundleIdentifier == earlier->bundleIdentifier) &&
                                  (!given.user || !had.user || entry.user == earlier->user);
        if (!sameIdentity) {
            platform::log::logError(
                registryLog(),
                "Entitlement registry file %{public}s names %{public}s with another signing "
                "identifier, bundle identifier or user than an earlier file; ignored",
                n.c_str(), entry.executable.c_str());
            continue;
        }
        if (given.signingIdentifier && !had.signingIdentifier)
            earlier->signingIdentifier = entry.signingIdentifier;
        if (given.bundleIdentifier && !had.bundleIdentifier)
            earlier->bundleIdentifier = entry.bundleIdentifier;
        if (given.user && !had.user) earlier->user = entry.user;
        had.signingIdentifier |= given.signingIdentifier;
        had.bundleIdentifier |= given.bundleIdentifier;
        had.user |= given.user;
        if (const auto* added = entry.entitlements.asDictionary())
            for (const auto& [name, value] : *added) {
                const Object* held = earlier->entitlements.get(name);
                if (!held)
                    earlier->entitlements.set(name, value);
                else if (!(*held == value))
                    // The documented way to change a value the system grants: a file that sorts first.
                    platform::log::logInfo(
                        registryLog(),
                        "Entitlement registry file %{public}s gives %{public}s another value "
                        "for %{public}s than an earlier file; the earlier one holds",
                        n.c_str(), entry.executable.c_str(), name.c_str());
            }
    }
    return entries;
}

}  // namespace

namespace {

// Whoever may write a directory above the registry may swap the registry for another.
// Checked from the registry's parent up to the root the system lives below, the root included.
bool ancestorsTrustworthy(const std::string& dirPath) {
    std::string top = platform::paths::root();
    if (top.empty()) top = "/";
    std::string path = dirPath;
    while (path.size() > top.size()) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) break;
        path = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trustworthy(st)) return false;
        if (path == "/") break;
    }
    return true;
}

template <class Match>
std::optional<Entry> find(const Match& match, bool* unreadable) {
    if (unreadable) *unreadable = false;
    std::string dirPath = directory();
    int dirfd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (unreadable && outOfDescriptors()) *unreadable = true;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(dirfd, &st) != 0 || !trustworthy(st) || !ancestorsTrustworthy(dirPath)) {
        platform::log::logError(registryLog(), "Ignoring the entitlement registry %{public}s: owner or mode",
                                dirPath.c_str());
        ::close(dirfd);
        return std::nullopt;
    }
    Cache& c = cache();
    bool starved = false;
    std::string sig = signatureOf(dirfd, st, starved);
    std::lock_guard<std::mutex> lock(c.m);
    if (!starved && (!c.loaded || sig != c.signature)) {
        auto entries = load(dirfd, starved);
        // A registry read short of descriptors lacks files that are there: keeping it would
        // withhold their entries until the directory next changes.
        if (!starved) {
            c.entries = std::move(entries);
            c.loaded = true;
            c.signature = std::move(sig);
        }
    }
    ::close(dirfd);
    if (starved) {
        if (unreadable) *unreadable = true;
        return std::nullopt;
    }
    for (const auto& e : c.entries)
        if (match(e)) return e;
    return std::nullopt;
}

}  // namespace

std::optional<Entry> lookup(const std::string& executablePath, bool* unreadable) {
    return find([&](const Entry& e) { return e.executable == executablePath; }, unreadable);
}

std::optional<Entry> lookupBundleIdentifier(const std::string& bundleIdentifier, bool* unreadable) {
    if (unreadable) *unreadable = false;
    if (bundleIdentifier.empty()) return std::nullopt;
    return find([&](const Entry& e) { return e.bundleIdentifier == bundleIdentifier; }, unreadable);
}

}  // namespace platform::tavel::registry
