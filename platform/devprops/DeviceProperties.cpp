#include "platform/devprops/DeviceProperties.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::devprops {

std::string path() {
    return platform::paths::resolve("/etc/zelko/DeviceProperties.plist");
}

namespace {

struct Cache {
    std::mutex m;
    std::string path;
    struct timespec mtime {};
    ino_t inode = 0;
    off_t size = -1;
    platform::Value answers;
};

platform::Value current() {
    static Cache* c = new Cache();
    std::string p = path();
    struct stat st {};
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
    return boolAnswer(key).value_or(false);
}

}  // namespace platform::devprops
