/*
 * Reads and writes management property lists at paths given by platform::paths::resolve(). Each
 * query reads its file again, so no cached value can go stale. A boolean change rewrites the
 * settings dictionary under a mutex and then posts the notification that addObserver() subscribes
 * to. The removed-apps list is only read here, after checks on the owner and mode of both the file
 * and its directory.
 */
#include "platform/management/Management.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::management {

std::string settingsPath() {
    return platform::paths::resolve("/var/db/management/EffectiveSettings.plist");
}

std::string removedSystemAppsPath() {
    return platform::paths::resolve("/var/db/management/RemovedSystemApps.plist");
}

namespace {

// Written only by the system: a profile anyone could edit would let anyone remove apps.
bool isSystemOwned(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    // Either write bit is enough to refuse: 0755 & 0022 is 0 and passes, while 0664 leaves 0020
    // and fails.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::vector<std::string> removedSystemAppBundleIdentifiers() {
    std::vector<std::string> out;
    const std::string path = removedSystemAppsPath();
    const std::string directory = path.substr(0, path.rfind('/'));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !isSystemOwned(path) || !isSystemOwned(directory))
        return out;
    auto stored = platform::plist::readFile(path);
    if (!stored || !stored->asArray()) return out;
    // An entry that is not a string is skipped by itself; the strings around it still count.
    for (const auto& item : *stored->asArray())
        if (item.asString()) out.push_back(*item.asString());
    return out;
}

BoolValue effectiveBoolValue(std::string_view setting) {
    auto stored = platform::plist::readFile(settingsPath());
    if (!stored || !stored->isDictionary()) return kBoolValueUnset;
    const platform::Value* v = stored->get(setting);
    // A missing key gives nullopt, which equals neither constant and so ends as unset, just as the
    // integer 7 does.
    auto n = v ? v->asInt() : std::nullopt;
    if (n == kBoolValueYes) return kBoolValueYes;
    if (n == kBoolValueNo) return kBoolValueNo;
    return kBoolValueUnset;
}

bool setEffectiveBoolValue(std::string_view setting, BoolValue value, platform::Error* error) {
    // Never destroyed, so a call during process exit still finds a valid mutex. It covers the
    // whole read, change and write; otherwise two threads could start from the same dictionary and
    // one change would be lost.
    static std::mutex* writeMutex = new std::mutex();
    {
        std::lock_guard<std::mutex> lock(*writeMutex);
        std::string path = settingsPath();
        auto stored = platform::plist::readFile(path);
        platform::Value settings =
            stored && stored->isDictionary() ? *stored : platform::Value(platform::Value::Dictionary{});
        if (value == kBoolValueUnset)
            settings.removeValue(setting);
        else
            settings.setValue(setting, static_cast<int64_t>(value));
        platform::paths::makeDirectories(path.substr(0, path.rfind('/')), 0755);
        if (!platform::plist::writeFile(path, settings, platform::plist::Format::XML, error)) return false;
    }
    // Posted after the write succeeded and the lock was released, so an observer that reads at
    // once can find the new value.
    platform::notify::post(kEffectiveSettingsChangedNotification);
    return true;
}

int addObserver(std::shared_ptr<platform::queue::Queue> queue, std::function<void()> handler) {
    platform::notify::Token token = -1;
    if (platform::notify::registerDispatch(kEffectiveSettingsChangedNotification, token, std::move(queue),
                                           [handler = std::move(handler)](platform::notify::Token) {
                                               handler();
                                           }) != platform::notify::kStatusOK)
        return -1;
    return token;
}

void removeObserver(int token) {
    // A failed addObserver() answers -1, which may be passed here and does nothing.
    if (token >= 0) platform::notify::cancel(token);
}

}  // namespace platform::management
