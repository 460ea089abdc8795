/*
 * Answers property queries from a property list held in memory and writes changed answers back to
 * the file. The getters go through copyAnswer() to current(), which reads the file again when its
 * path or stat data differ. setAnswer() rewrites the file without touching that memory, then posts
 * the key's notification, which registerForChanges() listens for.
 */
#include "platform/devprops/DeviceProperties.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::devprops {

std::string path() {
    return platform::paths::resolve("/etc/zelko/DeviceProperties.plist");
}

namespace {

// The last answers read, with the path and stat data of the file they came from. The mutex guards
// all the other fields. A size of -1 matches no real file, so it forces a read.
struct Cache {
    std::mutex m;
    std::string path;
    struct timespec mtime {};
    ino_t inode = 0;
    off_t size = -1;
    platform::Value answers;
};

// Returns a copy, so callers work without the lock. A file that is unreadable or not a dictionary
// gives a null value, kept until the file changes.
platform::Value current() {
    static Cache* c = new Cache();
    std::string p = path();
    struct stat st {};
    // Taken before the file is read: if it is replaced in between, the older stat data is recorded
    // and the next call reads again.
    bool exists = ::stat(p.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(c->m);
    bool same = exists && c->path == p && c->inode == st.st_ino && c->size == st.st_size &&
                c->mtime.tv_sec == st.st_mtim.tv_sec && c->mtime.tv_nsec == st.st_mtim.tv_nsec;
    if (!same) {
        c->path = p;
        c->answers = platform::Value();
        c->size = -1;
        if (exists) {
            auto v = platform::plist::readFile(p);
            if (v && v->isDictionary()) c->answers = *v;
            c->inode = st.st_ino;
            c->size = st.st_size;
            c->mtime = st.st_mtim;
        }
    }
    return c->answers;
}

}  // namespace

std::optional<platform::Value> copyAnswer(std::string_view key) {
    platform::Value all = current();
    const platform::Value* v = all.get(key);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<std::string> stringAnswer(std::string_view key) {
    auto v = copyAnswer(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

std::optional<bool> boolAnswer(std::string_view key) {
    auto v = copyAnswer(key);
    if (!v) return std::nullopt;
    return v->asBool();
}

std::optional<int64_t> intAnswer(std::string_view key) {
    auto v = copyAnswer(key);
    if (!v) return std::nullopt;
    return v->asInt();
}

bool hasCapability(std::string_view key) {
    // Absent answers count as false.
    return boolAnswer(key).value_or(false);
}

// Starts from the file, not from the kept answers, so the other keys in it are preserved.
bool setAnswer(std::string_view key, const platform::Value& value, platform::Error* error) {
    static std::mutex* writeMutex = new std::mutex();
    {
        std::lock_guard<std::mutex> lock(*writeMutex);
        std::string p = path();
        auto stored = platform::plist::readFile(p);
        platform::Value answers =
            stored && stored->isDictionary() ? *stored : platform::Value(platform::Value::Dictionary{});
        if (value.isNull())
            answers.removeValue(key);
        else
            answers.setValue(key, value);
        platform::paths::makeDirectories(p.substr(0, p.rfind('/')), 0755);
        if (!platform::plist::writeFile(p, answers, platform::plist::Format::XML, error)) return false;
    }
    // Posted only after a successful write and outside the lock, so a receiver that reads at once
    // finds the new answer.
    platform::notify::post(notificationName(key));
    return true;
}

// For "DeviceName" this gives "com.zelko.devprops.DeviceName.changed"; posting and registering
// must both use it.
std::string notificationName(std::string_view key) {
    return "com.zelko.devprops." + std::string(key) + ".changed";
}

int registerForChanges(std::string_view key, std::shared_ptr<platform::queue::Queue> queue,
                       std::function<void()> handler) {
    platform::notify::Token token = -1;
    if (platform::notify::registerDispatch(notificationName(key), token, std::move(queue),
                                           [handler = std::move(handler)](platform::notify::Token) {
                                               handler();
                                           }) != platform::notify::kStatusOK)
        return -1;
    return token;
}

void cancelRegistration(int token) {
    // Ignores the -1 of a failed registration.
    if (token >= 0) platform::notify::cancel(token);
}

}  // namespace platform::devprops
