#include "platform/prefs/Preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/files/FileIdentity.h"
#include "platform/files/RegularFile.h"
#include "platform/log/Log.h"
#include "platform/objects/Error.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace platform::prefs {

namespace {

constexpr const char* kUserHome = "/var/mobile";

log::Log* prefsLog() {
    static log::Log* l = log::create("com.zelko.platform", "prefs");
    return l;
}

bool validName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    std::string h(buf);
    for (char& c : h)
        if (c == '/') c = '_';
    return h;
}

using files::FileIdentity;
using files::fileIdentity;
using files::settled;

enum class Load { Ok, Missing, Corrupt, Unreadable };

constexpr size_t kDefaultMaxFileSize = size_t(4) << 20;

// The largest preference file read, from ZELKO_PREFS_MAX_FILE_SIZE (bytes) when set: a domain
// is a handful of settings, and every reader holds the whole file in memory.
size_t maxFileSize() {
    const char* text = std::getenv("ZELKO_PREFS_MAX_FILE_SIZE");
    if (!text || !*text) return kDefaultMaxFileSize;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != 0 || v == 0 || text[0] == '-') return kDefaultMaxFileSize;
    return v > SIZE_MAX ? SIZE_MAX : size_t(v);
}

// Reads and parses the domain's file; `dict` is an empty dictionary unless the result is Ok. A file too
// large to be preferences, or one that is not a regular file, counts as damaged: left as it
// is it would make the domain unwritable for ever.
Load loadFile(const std::string& path, Value& dict) {
    dict = Value(Value::Dictionary{});
    files::FileError why;
    std::optional<std::string> bytes = files::readRegularFile(path, maxFileSize(), 0, &why);
    if (!bytes) {
        if (why.code == ENOENT) return Load::Missing;
        if (why.code == EFBIG || why.code == EINVAL) {
            log::logError(prefsLog(),
                          "Preferences file %{public}s is damaged (%{public}s); reading it as empty",
                          path.c_str(), why.reason.c_str());
            return Load::Corrupt;
        }
        log::logError(prefsLog(), "Cannot read preferences file %{public}s: %{public}s", path.c_str(),
                      why.reason.c_str());
        return Load::Unreadable;
    }
    Error error;
    std::optional<Value> root = plist::parse(*bytes, &error);
    if (!root || !root->isDictionary()) {
        log::logError(prefsLog(), "Preferences file %{public}s is damaged (%{public}s); reading it as empty",
                      path.c_str(),
                      root ? "the root is not a dictionary" : error.localizedDescription().c_str());
        return Load::Corrupt;
    }
    dict = std::move(*root);
    return Load::Ok;
}

struct CacheEntry {
    FileIdentity id;
    bool trusted = false;
    // Always a dictionary. Held as a Value so that readers may share it rather than copy it.
    Value dict = Value(Value::Dictionary{});
    bool whole = true;  // the file was read (or was missing), not damaged or unreadable
    // The file's mode bits, less those an opener of the domain asked away and could not take
    // (so that a file we do not own is not tried on every read).
    unsigned mode = 0;
};

struct Cache {
    std::mutex mutex;
    std::map<std::string, CacheEntry> entries;
};

Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

// Takes the mode bits beyond `mode` away from the file, through the descriptor opened (a link
// is not followed: its target is not the domain's file). Answers the file's mode as it is
// then, less the bits that could not be taken away; 0 for a missing file.
unsigned narrowFile(const std::string& path, unsigned mode) {
    const int fd = files::openRegularFile(path, O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st {};
    unsigned now = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0;
    if ((now & ~mode) != 0 && ::fchmod(fd, static_cast<mode_t>(now & mode)) != 0)
        log::logError(prefsLog(), "Cannot narrow preferences file %{public}s to mode %o: %{public}s", path.c_str(),
                      mode, std::strerror(errno));
    ::close(fd);
    return now & mode;
}

// Runs `f` on the domain's contents as of now: the cached copy while the file is unchanged.
// Opening the domain narrows a file left more open than its mode (by an earlier version, or by
// an opener of a looser form of the domain), before anything is read from it.
template <class F>
auto withCurrent(const std::string& path, unsigned mode, F&& f) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    FileIdentity id = fileIdentity(path);
    auto it = c.entries.find(path);
    const bool stale = it == c.entries.end() || !it->second.trusted || !(it->second.id == id);
    if (!stale && (it->second.mode & ~mode) != 0) it->second.mode = narrowFile(path, mode);
    if (stale) {
        const unsigned fileMode = id.exists ? narrowFile(path, mode) : 0;
        id = fileIdentity(path);  // a narrowed file has a new change time
        CacheEntry entry;
        entry.mode = fileMode;
        Load load = loadFile(path, entry.dict);
        entry.whole = load == Load::Ok || load == Load::Missing;
        entry.id = id;
        // A replace while we read must not leave the old contents cached under the new file.
        entry.trusted = fileIdentity(path) == id && settled(id);
        it = c.entries.insert_or_assign(path, std::move(entry)).first;
    }
    return f(it->second.dict);
}

const Value::Dictionary& entries(const Value& dict) {
    static const Value::Dictionary kNone;
    const Value::Dictionary* d = dict.asDictionary();
    return d ? *d : kNone;
}

// The lock beside a domain's file. The directory may be writable by a less trusted user than
// the writer: a link planted as the lock, or as the directory itself, must not make the
// writer create or lock a file elsewhere, so neither is followed, and the lock must be a
// regular file as the preference file must.
class FileLock {
  public:
    FileLock(const std::string& dir, const std::string& name) {
        int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) {
            why_ = dir + ": " + std::strerror(errno);
            return;
        }
        files::FileError error;
        fd_ = files::openRegularFileAt(dirFd, name, O_RDWR | O_CREAT | O_NOFOLLOW, &error);
        ::close(dirFd);
        if (fd_ < 0) {
            why_ = dir + "/" + name + ": " + error.reason;
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                why_ = dir + "/" + name + ": " + std::strerror(errno);
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    bool held() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }

  private:
    int fd_ = -1;
    std::string why_;
};

bool change(const Domain& domain, const Value::Dictionary& set, const std::vector<std::string>& remove) {
    std::string path = filePath(domain);
    if (path.empty()) {
        log::logError(prefsLog(), "Invalid preferences domain name \"%{public}s\"", domain.name.c_str());
        return false;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    if (!platform::paths::makeDirectories(dir)) {
        log::logError(prefsLog(), "Cannot create %{public}s: %{public}s", dir.c_str(), std::strerror(errno));
        return false;
    }
    FileLock lock(dir, path.substr(dir.size() + 1) + ".lock");
    if (!lock.held()) {
        log::logError(prefsLog(), "Cannot lock %{public}s: %{public}s", path.c_str(), lock.why().c_str());
        return false;
    }
    Value updated;
    // What this process cached is the file as it is while the file has settled unchanged (the
    // lock keeps other writers out meanwhile); otherwise the file is read again. The cached
    // contents are taken rather than copied (a thousand-entry domain would be copied whole on
    // every change): until the change is stored the entry is untrusted, so a reader meanwhile
    // reads the file, which still holds them.
    bool cached = false;
    {
        Cache& c = cache();
        std::lock_guard cacheLock(c.mutex);
        auto it = c.entries.find(path);
        if (it != c.entries.end() && it->second.trusted && it->second.whole &&
            it->second.id == fileIdentity(path)) {
            updated = std::move(it->second.dict);
            it->second.dict = Value(Value::Dictionary{});
            it->second.trusted = false;
            cached = true;
        }
    }
    if (!cached) {
        switch (loadFile(path, updated)) {
            case Load::Ok:
            case Load::Missing:
                break;
            case Load::Unreadable:
                return false;  // never replace what could not be read
            case Load::Corrupt:
                if (::rename(path.c_str(), (path + ".corrupt").c_str()) != 0)
                    log::logError(prefsLog(), "Cannot keep damaged %{public}s aside: %{public}s", path.c_str(),
                                  std::strerror(errno));
                break;
        }
    }
    bool changed = false;
    // Written only once something differs, so that an unchanged domain is not copied.
    auto contents = [&]() -> Value::Dictionary& {
        changed = true;
        return *updated.mutableDictionary();
    };
    for (const auto& [key, value] : set) {
        const Value* old = updated.get(key);
        if (value.isNull()) {
            if (old) contents().erase(key);
        } else if (!old) {
            contents().emplace(key, value);
        } else if (*old != value) {
            contents().find(key)->second = value;
        }
    }
    for (const auto& key : remove)
        if (updated.contains(key)) contents().erase(key);
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    // A file is kept no more open than its domain allows (one made before is narrowed now).
    const unsigned mode = exists ? (st.st_mode & 07777 & domain.mode) : domain.mode;
    const bool tooOpen = exists && mode != (st.st_mode & 07777);
    if (exists ? changed || tooOpen : updated.size() > 0) {
        Error error;
        std::optional<std::string> bytes = plist::serialize(updated, plist::Format::Binary, &error);
        if (!bytes || !plist::writeFileAtomically(path, *bytes, &error, mode)) {
            log::logError(prefsLog(), "Cannot write preferences file %{public}s: %{public}s", path.c_str(),
                          error.localizedDescription().c_str());
            return false;
        }
    }
    Cache& c = cache();
    std::lock_guard cacheLock(c.mutex);
    FileIdentity id = fileIdentity(path);
    c.entries[path] = CacheEntry{id, settled(id), std::move(updated), true, id.exists ? mode : 0};
    return true;
}

}  // namespace

std::string filePath(const Domain& domain) {
    if (!validName(domain.name)) return {};
    if (!domain.container.empty()) {
        std::string c = domain.container;
        while (c.size() > 1 && c.back() == '/') c.pop_back();
        return c + "/Library/Preferences/" + domain.name + ".plist";
    }
    std::string dir = domain.user == User::Current ? std::string(kUserHome) + "/Library/Preferences"
                                                   : "/Library/Preferences";
    if (domain.host == Host::Current)
        return platform::paths::resolve(dir + "/ByHost/" + domain.name + "." + hostName() + ".plist");
    return platform::paths::resolve(dir + "/" + domain.name + ".plist");
}

std::optional<Value> copyValue(std::string_view key, const Domain& domain) {
    std::string path = filePath(domain);
    if (path.empty()) return std::nullopt;
    return withCurrent(path, domain.mode, [&](const Value& dict) -> std::optional<Value> {
        const Value* v = dict.get(key);
        if (!v) return std::nullopt;
        return *v;
    });
}

bool setValue(std::string_view key, const Value& value, const Domain& domain) {
    Value::Dictionary set;
    set.emplace(std::string(key), value);
    return change(domain, set, {});
}

bool removeValue(std::string_view key, const Domain& domain) {
    return change(domain, {}, {std::string(key)});
}

bool setMultiple(const Value::Dictionary& set, const std::vector<std::string>& remove, const Domain& domain) {
    return change(domain, set, remove);
}

std::vector<std::string> copyKeyList(const Domain& domain) {
    std::vector<std::string> keys;
    std::string path = filePath(domain);
    if (path.empty()) return keys;
    return withCurrent(path, domain.mode, [&](const Value& dict) {
        for (const auto& [key, value] : entries(dict)) keys.push_back(key);
        return keys;
    });
}

Value::Dictionary copyDomain(const Domain& domain) {
    std::string path = filePath(domain);
    if (path.empty()) return {};
    return withCurrent(path, domain.mode, [](const Value& dict) { return entries(dict); });
}

Value sharedDomain(const Domain& domain) {
    std::string path = filePath(domain);
    if (path.empty()) return Value(Value::Dictionary{});
    return withCurrent(path, domain.mode, [](const Value& dict) { return dict; });
}

bool synchronize(const Domain& domain) {
    std::string path = filePath(domain);
    if (path.empty()) return false;
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.erase(path);
    return true;
}

}  // namespace platform::prefs
