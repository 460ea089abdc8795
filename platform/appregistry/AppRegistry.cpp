#include "platform/appregistry/AppRegistry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::appregistry {

namespace {

std::string directory() {
    return platform::paths::resolve("/var/db/appregistry");
}

// Holds the registry's lock file: shared for reading, exclusive for changes.
class Lock {
  public:
    explicit Lock(bool exclusive) {
        platform::paths::makeDirectories(directory());
        fd_ = ::open((directory() + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
    }
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

Value::Dictionary load() {
    auto v = platform::plist::readFile(directory() + "/registry.plist");
    if (v && v->asDictionary()) return *v->asDictionary();
    return {};
}

bool store(const Value::Dictionary& records, Error* error) {
    return platform::plist::writeFile(directory() + "/registry.plist", Value(records), platform::plist::Format::Binary,
                                      error);
}

bool fail(Error* error, Error e) {
    if (error) *error = std::move(e);
    return false;
}

}  // namespace

bool registerApplicationDictionary(const Value& record, Error* error) {
    const Value* id = record.get("QMBundleIdentifier");
    const Value* path = record.get("Path");
    if (!id || !id->asString() || id->asString()->empty() || !path || !path->asString())
        return fail(error, Error::posix(EINVAL, "a record needs a bundle identifier and a path"));
    Lock lock(true);
    if (!lock.held()) return fail(error, Error::posix(errno, "cannot lock the application registry"));
    Value::Dictionary records = load();
    records[*id->asString()] = record;
    return store(records, error);
}

bool unregisterApplication(const URL& bundleURL, Error* error) {
    std::string path = bundleURL.path();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    Lock lock(true);
    if (!lock.held()) return fail(error, Error::posix(errno, "cannot lock the application registry"));
    Value::Dictionary records = load();
    size_t removed = std::erase_if(records, [&](const auto& item) {
        const Value* p = item.second.get("Path");
        if (!p || !p->asString()) return false;
        std::string q = *p->asString();
        while (q.size() > 1 && q.back() == '/') q.pop_back();
        return q == path;
    });
    if (removed == 0) return fail(error, Error::posix(ENOENT, "no application registered at " + path));
    return store(records, error);
}

std::optional<Value> lookup(const std::string& bundleIdentifier) {
    Lock lock(false);
    Value::Dictionary records = load();
    auto it = records.find(bundleIdentifier);
    if (it == records.end()) return std::nullopt;
    return it->second;
}

std::vector<Value> enumerate() {
    Lock lock(false);
    std::vector<Value> out;
    for (auto& [id, record] : load()) out.push_back(record);
    return out;
}

namespace {

const std::string* stringAt(const Value& record, const char* key) {
    const Value* v = record.get(key);
    return v ? v->asString() : nullptr;
}

}  // namespace

std::string ApplicationRecord::bundleIdentifier() const {
    const std::string* s = stringAt(record_, "QMBundleIdentifier");
    return s ? *s : std::string();
}

std::string ApplicationRecord::bundlePath() const {
    const std::string* s = stringAt(record_, "Path");
    return s ? *s : std::string();
}

bool ApplicationRecord::isApplication() const {
    static const std::set<std::string> appTypes{"System", "Internal", "User", "Duralis", "SystemAppPlaceholder"};
    const std::string* type = stringAt(record_, "ApplicationType");
    return type && appTypes.count(*type);
}

bool ApplicationRecord::isValid() const {
    if (bundleIdentifier().empty() || bundlePath().empty()) return false;
    struct stat st {};
    return ::stat(bundlePath().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ApplicationRecord::isPlaceholder() const {
    const Value* v = record_.get("IsPlaceholder");
    return v && v->asBool().value_or(false);
}

bool ApplicationRecord::isInstalled() const {
    return isValid() && !isPlaceholder();
}

bool ApplicationRecord::isSystemApp() const {
    const std::string* type = stringAt(record_, "ApplicationType");
    return type && *type == "System";
}

std::optional<URL> ApplicationRecord::dataContainerURL() const {
    const std::string* s = stringAt(record_, "Container");
    if (!s || s->empty()) return std::nullopt;
    return URL::fileURL(*s, true);
}

std::optional<ApplicationRecord> applicationRecord(const std::string& bundleIdentifier) {
    auto record = lookup(bundleIdentifier);
    if (!record) return std::nullopt;
    return ApplicationRecord(std::move(*record));
}

std::vector<ApplicationRecord> enumerateBundles(int kind) {
    std::vector<ApplicationRecord> out;
    if (kind != kEnumerationKindDefaultWorkspace) return out;
    for (auto& record : enumerate()) out.emplace_back(std::move(record));
    return out;
}

}  // namespace platform::appregistry
