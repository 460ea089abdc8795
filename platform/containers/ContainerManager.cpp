/*
 * Keeps a store of app, extension, group and bundle containers on disk: each container is a
 * directory under its class's folder plus one property list, named by UUID, in a metadata
 * directory. Public methods check their arguments, take the store lock, find or read a record,
 * change directory and record, and hand back a light handle. Look-ups go through an in-process
 * cache that is tied to the metadata directory's identity and dropped before this code changes
 * that directory. The helpers for records, code signing and unlinking take no store lock of their
 * own and rely on the caller holding it. Slow deletion and completions run on one serial queue,
 * mostly after the lock is released.
 */
#include "platform/containers/ContainerManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/files/FileIdentity.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"
#include "platform/queue/Queue.h"

namespace platform::containers {

const char* const kErrorDomain = "HoldvaneErrorDomain";
const char* const kProtectionClassAttribute = "user.com.zelko.data-protection-class";

namespace {

// These strings are the on-disk format of a record. Changing the identifier or class key makes
// existing records malformed to readRecord, and the scan then leaves their containers out.
constexpr const char* kIdentifierKey = "Identifier";
constexpr const char* kClassKey = "Class";
constexpr const char* kTemporaryKey = "Temporary";
constexpr const char* kInfoKey = "Info";
constexpr const char* kProtectionKey = "DataProtectionClass";
// Keys inside one identifier's entry in the code-signing file, not inside a container's record.
constexpr const char* kCodeSigningKey = "CodeSigningInfo";
constexpr const char* kCodeSigningOptionsKey = "CodeSigningOptions";
constexpr const char* kPlaceholderOption = "com.zelko.Holdvane.PlaceholderEntitlements";
constexpr const char* kApplicationGroupsEntitlement = "com.zelko.security.application-groups";
constexpr const char* kEntitlementsKey = "com.zelko.Holdvane.Entitlements";

Error makeError(int64_t code, std::string message, const Error* underlying = nullptr) {
    return Error::make(kErrorDomain, code, std::move(message), underlying);
}

// Stores an error only if the caller asked for one. Internal callers pass nullptr where a failure
// is handled by its return value alone.
void set(Error* out, Error e) {
    if (out) *out = std::move(e);
}

// Wraps an errno value twice: the outer error has this domain's I/O code and a readable text, the
// underlying one keeps the POSIX code for callers that need the exact cause.
Error posixError(int err, const std::string& what) {
    Error p = Error::posix(err);
    return makeError(kErrorIO, what + ": " + std::strerror(err), &p);
}

// The table that decides which classes exist: isKnownClass asks whether there is an entry here. A
// new class needs a folder here, and a data class also needs entries in defaultStructure and
// isDataClass.
const char* classDirectory(uint64_t cls) {
    switch (cls) {
        case kAppBundle:
            return "Bundle/Application";
        case kAppData:
            return "Data/Application";
        case kExtensionBundle:
            return "Bundle/Extension";
        case kExtensionData:
            return "Data/Extension";
        case kVPNPluginBundle:
            return "Bundle/VPNPlugin";
        case kVPNPluginData:
            return "Data/VPNPlugin";
        case kSharedGroup:
            return "Shared/AppGroup";
        case kFrameworkBundle:
            return "Bundle/Framework";
        case kSystemGroup:
            return "Shared/SystemGroup";
        default:
            return nullptr;
    }
}

// Subdirectories relative to the container's root. Parents must come before children, because
// createStructure makes each one with a plain mkdir: "Library" has to exist before
// "Library/Caches". Bundle classes get an empty list, so only their root is made.
std::vector<const char*> defaultStructure(uint64_t cls) {
    switch (cls) {
        case kAppData:
        case kExtensionData:
        case kVPNPluginData:
            return {"Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"};
        case kSharedGroup:
        case kSystemGroup:
            return {"Library", "Library/Caches", "Library/Preferences"};
        default:
            return {};
    }
}

std::string metadataDirectory() {
    return ContainerManager::storePath() + "/.metadata";
}
std::string metadataPath(const UUID& uuid) {
    return metadataDirectory() + "/" + uuid.string() + ".plist";
}
// The class must be a known one, since classDirectory gives a null pointer otherwise and that
// cannot be appended to a string. Callers check the class first or take it from a record that
// readRecord accepted.
std::string containerPath(uint64_t cls, const UUID& uuid) {
    return ContainerManager::storePath() + "/" + classDirectory(cls) + "/" + uuid.string();
}

// One serial queue for the whole process, held through a pointer that is not freed, so work that
// runs during process exit still finds it. Being serial, it runs deletions and completions one at
// a time in the order they were queued.
std::shared_ptr<queue::Queue>& managerQueue() {
    static auto* q = new std::shared_ptr<queue::Queue>(queue::Queue::createSerial("com.zelko.holdvane"));
    return *q;
}

// The store lock: exclusive across processes (flock) for the lifetime of the object.
class StoreLock {
  public:
    StoreLock() {
        std::string store = ContainerManager::storePath();
        std::string lock = store + "/.lock";
        // O_CLOEXEC matters for the lock itself: a descriptor inherited across exec would keep the
        // flock held after this object has closed its own. O_NOFOLLOW makes the open fail if the
        // lock's name is a symbolic link.
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0 && errno == ENOENT) {  // the store is made by its first user
            paths::makeDirectories(store, 0755);
            fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        }
        if (fd_ >= 0) {
            // Waiting for another holder can be cut short by a signal, which is no reason to give
            // up, so the wait starts again.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock() {
        // Closing the descriptor also gives up the flock; no separate unlock is needed.
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok(Error* error) const {
        if (fd_ >= 0) return true;
        set(error, posixError(errno, "Cannot open the container store's lock"));
        return false;
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

  private:
    int fd_ = -1;
};

// One metadata file in memory. The typed fields are copies of three entries in the dictionary;
// writeRecord puts them back into it, so change the fields and not those entries.
struct Record {
    UUID uuid;
    uint64_t cls = 0;
    std::string identifier;
    bool temporary = false;
    // Holds more than the fields above, such as the info dictionary and the protection class.
    // Keeping it whole is what lets a rewrite preserve entries the caller did not touch.
    Value::Dictionary all;  // the whole metadata dictionary
};

// What was last read from the metadata directory: every record, and the code-signing store.
// Each process changes the store only by replacing or removing files of that directory (under
// the store lock), which changes the directory's times, so what was read stays good while the
// directory looks the same and has settled; a listing of installed apps then reads no file per
// app. Readers hold the store lock, so no writer runs while the directory is compared.
struct StoreCache {
    // Guards the fields below between threads. It is taken after the store lock, and it is not
    // recursive, so allRecords, codeSigningStore and dropStoreCache must not be called while it is
    // held.
    std::mutex mutex;
    std::string directory;  // the root may change between tests
    files::FileIdentity id;
    // True only while the directory counted as settled when its identity was taken. While false,
    // each refresh discards the contents, and nothing newly read is kept.
    bool trusted = false;
    // Shared and const, so a reader can go on walking the list it was given after another thread
    // has dropped it from the cache.
    std::shared_ptr<const std::vector<Record>> records;
    std::shared_ptr<const Value::Dictionary> codeSigning;
};

StoreCache& storeCache() {
    static auto* c = new StoreCache;
    return *c;
}

// Called with the cache's lock held: forgets what no longer matches the directory.
void refreshLocked(StoreCache& c) {
    std::string directory = metadataDirectory();
    files::FileIdentity id = files::fileIdentity(directory);
    // All three must hold: the directory was settled when seen, it still has the same identity,
    // and the store's root has not moved to another path.
    if (c.trusted && c.id == id && c.directory == directory) return;
    c.records.reset();
    c.codeSigning.reset();
    c.directory = std::move(directory);
    c.id = id;
    // Decided from the same identity that was just stored, so the flag and the identity describe
    // one and the same look at the directory.
    c.trusted = files::settled(id);
}

// This process changed the directory: nothing read before stays.
void dropStoreCache() {
    StoreCache& c = storeCache();
    std::lock_guard lock(c.mutex);
    c.records.reset();
    c.codeSigning.reset();
    c.trusted = false;
}

// Reads straight from the file and bypasses the cache. A missing file gives kErrorNotFound, while
// a file that cannot be read or has bad content gives kErrorIO, so callers can tell a vanished
// container from a damaged one.
std::optional<Record> readRecord(const UUID& uuid, Error* error) {
    Error e;
    auto v = plist::readFile(metadataPath(uuid), &e);
    if (!v || !v->isDictionary()) {
        if (e.is(Error::kGeneralDomain, Error::kFileReadNoSuchFile))
            set(error, makeError(kErrorNotFound, "No such container: " + uuid.string()));
        else
            set(error, makeError(kErrorIO, "Unreadable metadata of container " + uuid.string(), &e));
        return std::nullopt;
    }
    Record r;
    r.uuid = uuid;
    r.all = *v->asDictionary();
    const std::string* ident = v->getString(kIdentifierKey);
    auto cls = v->getUInt(kClassKey);
    // The class check also protects containerPath, which needs a class that has a folder. A record
    // with an unknown class is refused here and so does not reach any path.
    if (!ident || !cls || !isKnownClass(*cls)) {
        set(error, makeError(kErrorIO, "Malformed metadata of container " + uuid.string()));
        return std::nullopt;
    }
    r.identifier = *ident;
    r.cls = *cls;
    // A record without this entry counts as a live container.
    r.temporary = v->getBool(kTemporaryKey).value_or(false);
    return r;
}

// Replaces the whole file from the record, so the record must have been read under the same hold
// of the store lock; an older copy would undo changes made since then.
bool writeRecord(Record& r, Error* error) {
    r.all[kIdentifierKey] = Value(r.identifier);
    r.all[kClassKey] = Value(r.cls);
    r.all[kTemporaryKey] = Value(r.temporary);
    Error e;
    auto bytes = plist::serialize(Value(r.all), plist::Format::Binary, &e);
    // Dropped before the write and whatever its outcome: a failed write costs one fresh read,
    // whereas records kept across a successful one could be stale.
    dropStoreCache();
    if (!bytes || !plist::writeFileAtomically(metadataPath(r.uuid), *bytes, &e, 0600)) {
        set(error, makeError(kErrorIO, "Cannot write metadata of container " + r.uuid.string(), &e));
        return false;
    }
    return true;
}

// Rebuilds the list from the directory alone. Entries that do not parse as records are passed
// over, so one damaged file does not hide the other containers. A directory that cannot be opened
// gives an empty list, as in a store that has no containers yet.
std::vector<Record> scanRecords() {
    std::vector<Record> out;
    DIR* d = ::opendir(metadataDirectory().c_str());
    if (!d) return out;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        // A UUID's text has 36 characters and ".plist" has 6, so only names of 42 characters go
        // on. "CodeSigningInfo.plist", which lies in the same directory, has 21 and is skipped
        // here.
        if (name.size() != 36 + 6 || name.substr(36) != ".plist") continue;
        auto uuid = UUID::parse(name.substr(0, 36));
        if (!uuid) continue;
        if (auto r = readRecord(*uuid, nullptr)) out.push_back(std::move(*r));
    }
    ::closedir(d);
    return out;
}

// Gives the cached list if it is still good, otherwise scans. The result is complete either way;
// only whether it is kept depends on the directory being settled and unchanged by the end of the
// scan.
std::shared_ptr<const std::vector<Record>> allRecords() {
    StoreCache& c = storeCache();
    std::lock_guard lock(c.mutex);
    refreshLocked(c);
    if (c.records) return c.records;
    auto records = std::make_shared<const std::vector<Record>>(scanRecords());
    // A change while we read must not leave the old records cached under the new listing.
    if (c.trusted && files::fileIdentity(c.directory) == c.id) c.records = records;
    return records;
}

// A live and a temporary container may share class and identifier, so the flag is part of the key.
// Returns a copy, which callers may change and pass to writeRecord.
std::optional<Record> findRecord(uint64_t cls, std::string_view identifier, bool temporary) {
    auto records = allRecords();
    for (const auto& r : *records)
        if (r.cls == cls && r.identifier == identifier && r.temporary == temporary) return r;
    return std::nullopt;
}

bool checkArguments(uint64_t cls, std::string_view identifier, Error* error) {
    if (!isKnownClass(cls)) {
        set(error, makeError(kErrorInvalidClass, "Unknown container class " + std::to_string(cls)));
        return false;
    }
    if (!isValidIdentifier(identifier)) {
        set(error, makeError(kErrorInvalidIdentifier, "Invalid container identifier"));
        return false;
    }
    return true;
}

// Can be repeated on an existing container: directories already there are left as they are, with
// their contents, and only the absent ones are made.
bool createStructure(uint64_t cls, const std::string& dir, Error* error) {
    if (!paths::makeDirectories(dir, 0755)) {
        set(error, posixError(errno, "Cannot create container directory " + dir));
        return false;
    }
    for (const char* sub : defaultStructure(cls)) {
        std::string p = dir + "/" + sub;
        struct stat st;
        // lstat, not stat, so a symbolic link in place of a standard directory is reported even if
        // it points to a directory.
        if (::lstat(p.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            // Something else stands where a standard directory belongs: leave it, report it.
            set(error, makeError(kErrorIO, "Not a directory: " + p));
            return false;
        }
        // EEXIST is accepted because something else, such as the app that owns the container, may
        // make the directory between the lstat and this call; the store lock does not stop that.
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
            set(error, posixError(errno, "Cannot create " + p));
            return false;
        }
    }
    return true;
}

// Removes a tree without following symbolic links; the entries of `dir` only when keepRoot.
bool removeTree(int parentFd, const char* name, bool keepRoot, int* firstErrno) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Opening with O_DIRECTORY and O_NOFOLLOW fails in these two ways for plain files and
        // symbolic links. Such an entry is unlinked itself, and a link's target stays untouched.
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(parentFd, name, 0) != 0 && errno != ENOENT && !*firstErrno) *firstErrno = errno;
            return *firstErrno == 0;
        }
        // A name that has already gone counts as removed.
        if (errno != ENOENT && !*firstErrno) *firstErrno = errno;
        return *firstErrno == 0;
    }
    // From here the stream owns the descriptor, and closedir closes both.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        if (!*firstErrno) *firstErrno = errno;
        return false;
    }
    while (dirent* ent = ::readdir(d)) {
        if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
        removeTree(::dirfd(d), ent->d_name, false, firstErrno);
    }
    ::closedir(d);
    if (!keepRoot && ::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !*firstErrno)
        *firstErrno = errno;
    return *firstErrno == 0;
}

bool removePath(const std::string& path, bool keepRoot, Error* error) {
    int err = 0;
    removeTree(AT_FDCWD, path.c_str(), keepRoot, &err);
    if (err) {
        set(error, posixError(err, "Cannot remove " + path));
        return false;
    }
    return true;
}

// Sums allocated bytes below fd without following links.
bool usageOf(int fd, uint64_t* total, int* err) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        *err = errno;
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* ent = ::readdir(d)) {
        if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *err = errno;
            ok = false;
            break;
        }
        *total += uint64_t(st.st_blocks) * 512;
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !usageOf(sub, total, err)) {
                if (sub < 0) *err = errno;
                ok = false;
                break;
            }
        }
    }
    ::closedir(d);
    return ok;
}

// Sets the class on every file and directory below fd (fd itself included); links untouched.
bool protectTree(int fd, int32_t cls, int* err) {
    if (::fsetxattr(fd, kProtectionClassAttribute, &cls, sizeof cls, 0) != 0) {
        *err = errno;
        ::close(fd);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return true;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        *err = errno;
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (dirent* ent = ::readdir(d)) {
        if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
        struct stat est;
        // An entry that vanished since readdir listed it is passed over, as apps may be changing
        // the tree meanwhile.
        if (::fstatat(::dirfd(d), ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(est.st_mode) && !S_ISREG(est.st_mode)) continue;  // links, FIFOs, sockets
        // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check
        // above, and O_NOFOLLOW makes it fail if it has become a link.
        int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0 || !protectTree(sub, cls, err)) {
            if (sub < 0) *err = errno;
            ok = false;
            break;
        }
    }
    ::closedir(d);
    return ok;
}

}  // namespace

bool isKnownClass(uint64_t cls) {
    return classDirectory(cls) != nullptr;
}

// Lists the classes whose contents may be wiped and given a protection class. It names the same
// five classes for which defaultStructure has subdirectories, and wipe relies on that to rebuild
// what it empties.
bool isDataClass(uint64_t cls) {
    return cls == kAppData || cls == kExtensionData || cls == kVPNPluginData || cls == kSharedGroup ||
           cls == kSystemGroup;
}

// Refuses path separators, control characters and any "..", even inside a name: "group.a" passes,
// while "a..b", "a/b" and "." do not. Length is counted in bytes, up to 255. Bytes from 0x80
// upward are accepted, so UTF-8 names pass.
bool isValidIdentifier(std::string_view id) {
    if (id.empty() || id.size() > 255 || id == "." || id.find("..") != std::string_view::npos) return false;
    for (unsigned char c : id)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// Worked out anew on each call; every path in this code starts here, so nothing else may keep a
// copy of the root without comparing it, as the cache does.
std::string ContainerManager::storePath() {
    return paths::resolve("/private/var/containers");
}

ContainerManager& ContainerManager::shared() {
    static ContainerManager* m = new ContainerManager();
    return *m;
}

// Turns a record into a handle. The handle carries only class, identifier, UUID and the temporary
// flag; info and protection class are fetched from the store whenever they are asked for.
struct ContainerAccess {
    static Container make(const Record& r) {
        Container c;
        c.class_ = r.cls;
        c.identifier_ = r.identifier;
        c.uuid_ = r.uuid;
        c.temporary_ = r.temporary;
        return c;
    }
    static void setUUID(Container& c, const UUID& u) { c.uuid_ = u; }
    static void setTemporary(Container& c, bool t) { c.temporary_ = t; }
};

namespace {

// Reads the record of a handle, checking that it still names the same container.
std::optional<Record> recordOf(const Container& c, Error* error) {
    auto r = readRecord(c.uuid(), error);
    if (r && (r->cls != c.containerClass() || r->identifier != c.identifier())) {
        set(error, makeError(kErrorNotFound, "No such container: " + c.uuid().string()));
        return std::nullopt;
    }
    return r;
}

// The record of a handle for reading, from what the store last read while that can be kept (a
// listing asks every container for its info); from its file otherwise, which also gives the
// exact error. A store that has not settled is read file by file, not listed whole per call.
std::optional<Record> readOnlyRecordOf(const Container& c, Error* error) {
    bool kept = false;
    {
        StoreCache& cache = storeCache();
        std::lock_guard lock(cache.mutex);
        refreshLocked(cache);
        kept = cache.trusted;
    }
    if (!kept) return recordOf(c, error);
    auto records = allRecords();
    for (const auto& r : *records)
        if (r.uuid == c.uuid()) {
            if (r.cls == c.containerClass() && r.identifier == c.identifier()) return r;
            // The UUID matched but class or identifier did not. Reading the file below then
            // produces the proper not-found error.
            break;
        }
    return recordOf(c, error);
}

// The directory is made before the record. If the process dies in between, the scan sees no
// container at all, rather than a record that points to nothing. If writing the record fails, the
// new directory is removed again.
std::optional<Record> newRecord(uint64_t cls, std::string_view identifier, bool temporary, Error* error) {
    if (!paths::makeDirectories(metadataDirectory(), 0700)) {
        set(error, posixError(errno, "Cannot create the container store"));
        return std::nullopt;
    }
    Record r;
    r.uuid = UUID::random();
    r.cls = cls;
    r.identifier = std::string(identifier);
    r.temporary = temporary;
    r.all[kInfoKey] = Value(Value::Dictionary{});
    if (!createStructure(cls, containerPath(cls, r.uuid), error)) return std::nullopt;
    if (!writeRecord(r, error)) {
        removePath(containerPath(cls, r.uuid), false, nullptr);
        return std::nullopt;
    }
    return r;
}

// Code-signing information by identifier, in one file of the store (read and written under the
// store lock).
std::string codeSigningStorePath() {
    return metadataDirectory() + "/CodeSigningInfo.plist";
}

// A missing file means that nothing has been stored yet: the result is true and *all is left as
// the caller passed it, so pass an empty dictionary.
bool readCodeSigningStore(Value::Dictionary* all, Error* error) {
    Error e;
    auto v = plist::readFile(codeSigningStorePath(), &e);
    if (!v) {
        if (e.is(Error::kGeneralDomain, Error::kFileReadNoSuchFile)) return true;
        set(error, makeError(kErrorIO, "Unreadable code-signing information", &e));
        return false;
    }
    if (const Value::Dictionary* d = v->asDictionary()) *all = *d;
    return true;
}

// The code-signing store for look-ups, read again only when the metadata directory changed.
std::shared_ptr<const Value::Dictionary> codeSigningStore(Error* error) {
    StoreCache& c = storeCache();
    std::lock_guard lock(c.mutex);
    refreshLocked(c);
    if (c.codeSigning) return c.codeSigning;
    auto all = std::make_shared<Value::Dictionary>();
    if (!readCodeSigningStore(all.get(), error)) return nullptr;
    if (c.trusted && files::fileIdentity(c.directory) == c.id) c.codeSigning = all;
    return all;
}

bool writeCodeSigningStore(const Value::Dictionary& all, Error* error) {
    if (!paths::makeDirectories(metadataDirectory(), 0700)) {
        set(error, posixError(errno, "Cannot create the container store"));
        return false;
    }
    Error e;
    auto bytes = plist::serialize(Value(all), plist::Format::Binary, &e);
    dropStoreCache();
    if (!bytes || !plist::writeFileAtomically(codeSigningStorePath(), *bytes, &e, 0600)) {
        set(error, makeError(kErrorIO, "Cannot write code-signing information", &e));
        return false;
    }
    return true;
}

// An identifier without an entry is a success and writes nothing, so the cache also stays valid.
bool dropCodeSigningInfo(std::string_view identifier, Error* error) {
    Value::Dictionary all;
    if (!readCodeSigningStore(&all, error)) return false;
    auto it = all.find(identifier);
    if (it == all.end()) return true;
    all.erase(it);
    return writeCodeSigningStore(all, error);
}

// Takes a container out of the store: the directory moves to a trash name, the metadata goes.
std::optional<std::string> unlinkFromStore(const Record& r, Error* error) {
    std::string trash = ContainerManager::storePath() + "/.trash";
    if (!paths::makeDirectories(trash, 0700)) {
        set(error, posixError(errno, "Cannot create " + trash));
        return std::nullopt;
    }
    // A fresh random name, so that removing one container repeatedly, or several waiting for
    // deletion, cannot collide in the trash.
    std::string moved = trash + "/" + UUID::random().string();
    std::string dir = containerPath(r.cls, r.uuid);
    if (::rename(dir.c_str(), moved.c_str()) != 0) {
        if (errno != ENOENT) {
            set(error, posixError(errno, "Cannot remove container " + dir));
            return std::nullopt;
        }
        // A record whose directory is missing can still be removed, for example when an earlier
        // attempt moved the directory but did not get as far as the metadata.
        moved.clear();
    }
    dropStoreCache();
    if (::unlink(metadataPath(r.uuid).c_str()) != 0 && errno != ENOENT) {
        set(error, posixError(errno, "Cannot remove metadata of " + dir));
        return std::nullopt;
    }
    // Information about code that is gone must never vouch for what comes next under the
    // same identifier.
    if (r.cls >= kAppBundle && r.cls <= kVPNPluginData) dropCodeSigningInfo(r.identifier, nullptr);
    return moved;
}

// Deletes the trash path on the queue and then reports. With nullopt or an empty path only the
// completion runs, which lets callers with nothing to delete use the same route. An empty
// completion is allowed.
void removeLater(std::optional<std::string> moved, Completion completion) {
    managerQueue()->async([moved = std::move(moved), completion = std::move(completion)] {
        std::optional<Error> failure;
        Error e;
        if (moved && !moved->empty() && !removePath(*moved, false, &e)) failure = e;
        if (completion) completion(failure);
    });
}

}  // namespace

URL Container::url() const {
    return URL::fileURL(path(), true);
}
std::string Container::path() const {
    return containerPath(class_, uuid_);
}

// Nullopt is an error; a container that has no info yields an empty dictionary. Takes the store
// lock itself, as infoValueForKey does through it, so neither may be called with the lock held.
std::optional<Value> Container::info(Error* error) const {
    StoreLock lock;
    if (!lock.ok(error)) return std::nullopt;
    auto r = readOnlyRecordOf(*this, error);
    if (!r) return std::nullopt;
    auto it = r->all.find(kInfoKey);
    if (it == r->all.end() || !it->second.isDictionary()) return Value(Value::Dictionary{});
    return it->second;
}

std::optional<Value> Container::infoValueForKey(std::string_view key, Error* error) const {
    auto all = info(error);
    if (!all) return std::nullopt;
    if (const Value* v = all->get(key)) return *v;
    set(error, makeError(kErrorNoInfoValue, "No info value for " + std::string(key)));
    return std::nullopt;
}

namespace {
// Reads, changes and writes the record under one hold of the lock, so two processes setting
// different keys do not lose each other's value. The callback runs under the lock and must not
// call a method that takes it.
bool changeInfo(const Container& c, const std::function<void(Value::Dictionary&)>& change, Error* error) {
    StoreLock lock;
    if (!lock.ok(error)) return false;
    auto r = recordOf(c, error);
    if (!r) return false;
    Value::Dictionary info;
    if (auto it = r->all.find(kInfoKey); it != r->all.end() && it->second.isDictionary())
        info = *it->second.asDictionary();
    change(info);
    r->all[kInfoKey] = Value(std::move(info));
    return writeRecord(*r, error);
}
}  // namespace

bool Container::setInfoValue(std::string_view key, const Value& value, Error* error) const {
    Error e;
    // A trial run before the lock is taken: a value that has no property-list form is reported as
    // the caller's mistake (kErrorGeneric), not as a failure to write the record. The bytes are
    // thrown away.
    if (!plist::serialize(value, plist::Format::Binary, &e)) {
        set(error, makeError(kErrorGeneric, "Info value cannot be stored", &e));
        return false;
    }
    return changeInfo(
        *this, [&](Value::Dictionary& d) { d[std::string(key)] = value; }, error);
}

bool Container::removeInfoValue(std::string_view key, Error* error) const {
    return changeInfo(
        *this,
        [&](Value::Dictionary& d) {
            // Removing an absent key succeeds, though the record is still written again.
            if (auto it = d.find(key); it != d.end()) d.erase(it);
        },
        error);
}

bool Container::recreateDefaultStructure(Error* error) const {
    StoreLock lock;
    if (!lock.ok(error) || !recordOf(*this, error)) return false;
    return createStructure(class_, path(), error);
}

// Gives the container a new UUID, and with it a new path, keeping identifier and info. Only this
// handle learns the new UUID; other handles to the same container then get kErrorNotFound.
bool Container::regenerateDirectoryUUID(Error* error) {
    StoreLock lock;
    if (!lock.ok(error)) return false;
    auto r = recordOf(*this, error);
    if (!r) return false;
    UUID fresh = UUID::random();
    std::string from = path(), to = containerPath(class_, fresh);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set(error, posixError(errno, "Cannot rename " + from));
        return false;
    }
    // The old record stays on disk until the new one is written. If that write fails, the
    // directory gets its old name back and the old record describes it again.
    Record moved = *r;
    moved.uuid = fresh;
    if (!writeRecord(moved, error)) {
        ::rename(to.c_str(), from.c_str());
        return false;
    }
    dropStoreCache();
    ::unlink(metadataPath(r->uuid).c_str());
    uuid_ = fresh;
    return true;
}

// Empties the container but keeps its root directory, so the path, the UUID and the root's own
// attributes stay. The record is not touched either, so the info values survive. The standard
// subdirectories are made anew at the end.
bool Container::wipe(Error* error) const {
    if (!isDataClass(class_)) {
        set(error, makeError(kErrorNotDataContainer, "Not a data container"));
        return false;
    }
    StoreLock lock;
    if (!lock.ok(error) || !recordOf(*this, error)) return false;
    if (!removePath(path(), true, error)) return false;
    return createStructure(class_, path(), error);
}

// Works from the path alone, with neither the store lock nor the record, so a long measurement
// holds up no one. Zero is also the result on failure; error tells the two apart.
uint64_t Container::diskUsage(Error* error) const {
    std::string p = path();
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set(error, errno == ENOENT ? makeError(kErrorNotFound, "No such container: " + p)
                                   : posixError(errno, "Cannot measure " + p));
        return 0;
    }
    struct stat st;
    uint64_t total = 0;
    // The root's own blocks are added here because usageOf starts with the entries below it.
    if (::fstat(fd, &st) == 0) total = uint64_t(st.st_blocks) * 512;
    int err = 0;
    if (!usageOf(fd, &total, &err)) {
        set(error, posixError(err, "Cannot measure " + p));
        return 0;
    }
    return total;
}

// Returns 0 both on failure and when no class was recorded. It reports what the record says and
// does not look at the attributes on the files.
int Container::dataProtectionClass(Error* error) const {
    StoreLock lock;
    if (!lock.ok(error)) return 0;
    auto r = readOnlyRecordOf(*this, error);
    if (!r) return 0;
    auto it = r->all.find(kProtectionKey);
    return it == r->all.end() ? 0 : int(it->second.asInt().value_or(0));
}

// The completion runs on the manager queue in every case, failures included, and not on the
// caller's stack, so a caller may hold a mutex of its own that the completion also takes.
void Container::destroy(Completion completion) const {
    std::optional<std::string> moved;
    {
        StoreLock lock;
        Error e;
        if (!lock.ok(&e)) {
            managerQueue()->async([completion, e] {
                if (completion) completion(e);
            });
            return;
        }
        auto r = recordOf(*this, &e);
        if (r) moved = unlinkFromStore(*r, &e);
        if (!moved) {
            managerQueue()->async([completion, e] {
                if (completion) completion(e);
            });
            return;
        }
    }
    // Outside the block, so the store lock is already released and other processes can use the
    // store while the tree is being deleted.
    removeLater(std::move(moved), std::move(completion));
}

// Unlike destroy, deletes on the calling thread and keeps the store lock until the tree is gone.
bool Container::destroySync(Error* error) const {
    StoreLock lock;
    if (!lock.ok(error)) return false;
    auto r = recordOf(*this, error);
    if (!r) return false;
    auto moved = unlinkFromStore(*r, error);
    if (!moved) return false;
    return moved->empty() || removePath(*moved, false, error);
}

std::optional<Container> ContainerManager::lookup(uint64_t cls, std::string_view identifier, Error* error) {
    if (!checkArguments(cls, identifier, error)) return std::nullopt;
    StoreLock lock;
    if (!lock.ok(error)) return std::nullopt;
    if (auto r = findRecord(cls, identifier, false)) return ContainerAccess::make(*r);
    set(error, makeError(kErrorNotFound,
                         "No container of class " + std::to_string(cls) + " for " + std::string(identifier)));
    return std::nullopt;
}

// Finds or makes: a second call with the same class and identifier returns the first temporary
// container, with whatever was put into it, and sets existed to true. Callers that need an empty
// one must check that flag.
std::optional<Container> ContainerManager::temporaryContainer(uint64_t cls, std::string_view identifier,
                                                              bool* existed, Error* error) {
    if (existed) *existed = false;
    if (!checkArguments(cls, identifier, error)) return std::nullopt;
    StoreLock lock;
    if (!lock.ok(error)) return std::nullopt;
    if (auto r = findRecord(cls, identifier, true)) {
        if (existed) *existed = true;
        return ContainerAccess::make(*r);
    }
    auto r = newRecord(cls, identifier, true, error);
    if (!r) return std::nullopt;
    return ContainerAccess::make(*r);
}

// Lists live containers only; temporary ones are left out. An empty store gives an empty list, not
// an error.
std::optional<std::vector<Container>> ContainerManager::containersOfClass(uint64_t cls, Error* error) {
    if (!isKnownClass(cls)) {
        set(error, makeError(kErrorInvalidClass, "Unknown container class " + std::to_string(cls)));
        return std::nullopt;
    }
    StoreLock lock;
    if (!lock.ok(error)) return std::nullopt;
    std::vector<Container> out;
    auto records = allRecords();
    for (const auto& r : *records)
        if (r.cls == cls && !r.temporary) out.push_back(ContainerAccess::make(r));
    return out;
}

// Makes a temporary container live, in place of existing or, if that is null, where no live one
// may exist yet. Say A is live and T temporary: A's directory goes to the trash, T's record loses
// its flag, and T keeps its UUID and path. The completion runs only when this returns true, once
// A's files have been dealt with.
bool ContainerManager::replace(const Container* existing, Container& temporary, uint64_t reason,
                               Completion completion, Error* error) {
    if (reason != kReasonDemotion && reason != kReasonReplace && reason != kReasonNewContainer) {
        set(error, makeError(kErrorGeneric, "Unknown replacement reason " + std::to_string(reason)));
        return false;
    }
    std::optional<std::string> moved;
    {
        StoreLock lock;
        if (!lock.ok(error)) return false;
        auto temp = recordOf(temporary, error);
        if (!temp) return false;
        if (!temp->temporary) {
            set(error, makeError(kErrorNotTemporary, "Container is not temporary"));
            return false;
        }
        auto live = findRecord(temp->cls, temp->identifier, false);
        if (existing) {
            // The caller's idea of the live container may be out of date. Comparing UUIDs under
            // the lock ensures that only the container the caller meant is replaced.
            if (!live || live->uuid != existing->uuid()) {
                set(error, makeError(kErrorNotFound, "The container to replace is not the live one"));
                return false;
            }
        } else if (live) {
            set(error, makeError(kErrorAlreadyExists, "A live container exists for " + temp->identifier));
            return false;
        }
        // The replaced container leaves first, so that a crash in between never leaves two
        // live containers of one identifier.
        if (live) {
            moved = unlinkFromStore(*live, error);
            if (!moved) return false;
        }
        temp->temporary = false;
        if (!writeRecord(*temp, error)) return false;
        // Follows the write, so the caller's handle says live only once the record on disk does.
        ContainerAccess::setTemporary(temporary, false);
    }
    removeLater(std::move(moved), std::move(completion));
    return true;
}

void ContainerManager::destroyContainers(const std::vector<Container>& containers, Completion completion) {
    // Shared by all the callbacks through the shared_ptr, which keeps it alive until the last one
    // has run. It holds the number still outstanding and the first error reported.
    struct Shared {
        std::mutex m;
        size_t left;
        std::optional<Error> first;
        Completion done;
    };
    // With no containers no callback would ever bring the count to zero, so the completion is
    // queued directly.
    if (containers.empty()) {
        removeLater(std::nullopt, std::move(completion));
        return;
    }
    auto s = std::make_shared<Shared>();
    s->left = containers.size();
    s->done = std::move(completion);
    for (const auto& c : containers) {
        c.destroy([s](std::optional<Error> e) {
            std::lock_guard g(s->m);
            if (e && !s->first) s->first = e;
            if (--s->left == 0 && s->done) s->done(s->first);
        });
    }
}

std::optional<Value> ContainerManager::codeSigningInfo(std::string_view identifier, Error* error,
                                                       std::optional<Value>* options) {
    // Code-signing entries are keyed by identifier alone; the class passed here is just a known
    // one, so that only the identifier is really tested.
    if (!checkArguments(kAppBundle, identifier, error)) return std::nullopt;
    StoreLock lock;
    if (!lock.ok(error)) return std::nullopt;
    auto all = codeSigningStore(error);
    if (!all) return std::nullopt;
    auto it = all->find(identifier);
    const Value* info = it == all->end() ? nullptr : it->second.get(kCodeSigningKey);
    if (!info) {
        set(error, makeError(kErrorNotFound, "No code-signing information for " + std::string(identifier)));
        return std::nullopt;
    }
    // Written only on success. An entry stored without options gives an empty dictionary, so the
    // caller can query it without checking first.
    if (options) {
        const Value* o = it->second.get(kCodeSigningOptionsKey);
        *options = o ? *o : Value(Value::Dictionary{});
    }
    return *info;
}

// Replaces the identifier's whole entry, options included: options from an earlier call do not
// carry over when none are passed. Works on a copy read from the file under the lock, so the
// entries of other identifiers are kept.
bool ContainerManager::setCodeSigningInfo(std::string_view identifier, const Value& info,
                                          const Value* options, Error* error) {
    if (!checkArguments(kAppBundle, identifier, error)) return false;
    StoreLock lock;
    if (!lock.ok(error)) return false;
    Value::Dictionary all;
    if (!readCodeSigningStore(&all, error)) return false;
    all[std::string(identifier)] =
        Value::dictionary({{kCodeSigningKey, info},
                           {kCodeSigningOptionsKey,
                            options && options->isDictionary() ? *options : Value(Value::Dictionary{})}});
    return writeCodeSigningStore(all, error);
}

bool ContainerManager::invalidateCodeSigningInfo(std::string_view identifier, Error* error) {
    if (!checkArguments(kAppBundle, identifier, error)) return false;
    StoreLock lock;
    return lock.ok(error) && dropCodeSigningInfo(identifier, error);
}

// Removes the file rather than writing an empty one, which readCodeSigningStore takes to mean the
// same. A file that is already absent is a success.
bool ContainerManager::invalidateAllCodeSigningInfo(Error* error) {
    StoreLock lock;
    if (!lock.ok(error)) return false;
    dropStoreCache();
    if (::unlink(codeSigningStorePath().c_str()) != 0 && errno != ENOENT) {
        set(error, posixError(errno, "Cannot remove " + codeSigningStorePath()));
        return false;
    }
    return true;
}

// Must be called without the store lock, which codeSigningInfo takes. An identifier without
// code-signing information simply has no groups, so that case gives an empty list; other errors
// are passed on.
std::optional<std::vector<std::string>> ContainerManager::groupContainerIdentifiers(
    std::string_view identifier, Error* error) {
    Error e;
    std::optional<Value> options;
    auto info = codeSigningInfo(identifier, &e, &options);
    if (!info) {
        if (e.is(kErrorDomain, kErrorNotFound)) return std::vector<std::string>{};
        set(error, e);
        return std::nullopt;
    }
    std::vector<std::string> out;
    const Value* ent = info->get(kEntitlementsKey);
    // A placeholder's entitlements come from its own unsigned package: they grant no groups.
    if (options && options->getBool(kPlaceholderOption).value_or(false)) return out;
    const Value::Array* groups = ent ? ent->getArray(kApplicationGroupsEntitlement) : nullptr;
    // Keeps the first of each valid name in the entitlement's order: "group.a", "group.a", "a/b"
    // gives just "group.a".
    std::set<std::string> seen;
    if (groups)
        for (const Value& g : *groups)
            if (const std::string* s = g.asString(); s && isValidIdentifier(*s) && seen.insert(*s).second)
                out.push_back(*s);
    return out;
}

// Finds or makes the live container of a system group. An existing one has absent standard
// directories restored on each call, so the caller can count on them when it gets a container.
std::optional<Container> ContainerManager::systemGroupContainer(std::string_view groupIdentifier,
                                                                Error* error) {
    if (!checkArguments(kSystemGroup, groupIdentifier, error)) return std::nullopt;
    StoreLock lock;
    if (!lock.ok(error)) return std::nullopt;
    if (auto r = findRecord(kSystemGroup, groupIdentifier, false)) {
        if (!createStructure(kSystemGroup, containerPath(kSystemGroup, r->uuid), error)) return std::nullopt;
        return ContainerAccess::make(*r);
    }
    auto r = newRecord(kSystemGroup, groupIdentifier, false, error);
    if (!r) return std::nullopt;
    return ContainerAccess::make(*r);
}

// Errors reach the caller only as a status through the completion, which runs on the manager queue
// even when an argument is refused at once. The two unnamed parameters have no effect here.
void ContainerManager::setDataProtection(uint64_t cls, std::string_view identifier, int protectionClass,
                                         bool /*userBundle*/, bool /*retryIfLocked*/,
                                         std::function<void(uint64_t)> completion) {
    uint64_t status = kProtectionStatusSuccess;
    Error e;
    if (!isDataClass(cls)) {
        status = kErrorNotDataContainer;
    } else if (protectionClass < 0 || protectionClass > 4) {
        status = kErrorGeneric;
    } else if (!checkArguments(cls, identifier, &e)) {
        status = uint64_t(e.code());
    } else {
        StoreLock lock;
        auto r = lock.ok(&e) ? findRecord(cls, identifier, false) : std::nullopt;
        if (!r) {
            // The second look at the lock tells the two causes of a missing record apart: with the
            // lock held there is no such container, without it the store could not be used.
            status = lock.ok(nullptr) ? kErrorNotFound : kErrorIO;
        } else {
            // Zero asks for the default. With 0 the files get class 3, but the record keeps 0, so
            // dataProtectionClass later returns the 0 that was requested; with 2 both get 2.
            int32_t effective = protectionClass == 0 ? 3 : protectionClass;
            std::string dir = containerPath(cls, r->uuid);
            int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            int err = 0;
            if (fd < 0 || !protectTree(fd, effective, &err)) {
                status = kErrorIO;
            } else {
                // Recorded only after the whole tree carries the attribute, so a walk that failed
                // part way leaves the previous class in the record.
                r->all[kProtectionKey] = Value(int64_t(protectionClass));
                if (!writeRecord(*r, nullptr)) status = kErrorIO;
            }
        }
    }
    managerQueue()->async([status, completion = std::move(completion)] {
        if (completion) completion(status);
    });
}

bool ContainerManager::performDataMigrationForCurrentUser(uint64_t*) {
    return true;
}

// Each empty block runs only after everything queued before it, so returning from sync means that
// work is done. Must not be called from a completion: the serial queue would be waiting for
// itself.
void ContainerManager::drain() {
    // Completions may queue more work (a destroy inside a completion): drain twice.
    managerQueue()->sync([] {});
    managerQueue()->sync([] {});
}

}  // namespace platform::containers
