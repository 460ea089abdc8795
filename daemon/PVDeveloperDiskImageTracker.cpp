#include "daemon/PVDeveloperDiskImageTracker.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "daemon/PVClientPaths.h"
#include "daemon/PVOrrivaneDatabaseGatherer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/paths/paths.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string dirKey(const URL& directory) {
    return withoutTrailingSlash(directory.path());
}

bool hasPrefix(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PVDeveloperDiskImageTracker& PVDeveloperDiskImageTracker::sharedTracker() {
    static PVDeveloperDiskImageTracker* t = new PVDeveloperDiskImageTracker;
    return *t;
}

PVDeveloperDiskImageTracker::PVDeveloperDiskImageTracker()
    : mapAccessQueue_(platform::queue::Queue::createSerial("com.zelko.Provisia.PVDeveloperDiskImageTracker.accessQueue")),
      wzRegisterQueue_(
          platform::queue::Queue::createSerial("com.zelko.Provisia.PVDeveloperDiskImageTracker.wzRegisterQueue")) {
    mapAccessQueue_->sync([this] { _onQueue_load(); });
    Error ignored;
    PVFileManager::defaultManager().removeItemAtURL(
        PVGlobalConfiguration::sharedInstance().dataDirectory().appendingPathComponent("DeveloperDiskImageInfo.plist"),
        &ignored);
}

URL PVDeveloperDiskImageTracker::_dirMapURL() const {
    return PVGlobalConfiguration::sharedInstance().dataDirectory().appendingPathComponent("DiskImagesInfo.plist");
}

void PVDeveloperDiskImageTracker::_onQueue_load() {
    Error e;
    auto loaded = PV_dictionaryWithContentsOfURL(_dirMapURL(), &e);
    map_ = loaded && loaded->asDictionary() ? *loaded->asDictionary() : Value::Dictionary{};
}

void PVDeveloperDiskImageTracker::_onQueue_writeMap() {
    Error e;
    if (!PV_writeToURL(Value(map_), _dirMapURL(), PVPropertyListFormat::XML, PVWriteAtomic, &e)) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to write the disk image map: %@", &d);
    }
}

std::optional<int64_t> PVDeveloperDiskImageTracker::_dirStatTime(const URL& directory) {
    struct stat st;
    if (lstat(directory.path().c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            Value p(directory.path());
            PVLOG_ERROR("Failed to stat developer directory %@ : %s", &p, strerror(errno));
        }
        return std::nullopt;
    }
    return int64_t(st.st_mtim.tv_sec);
}

void PVDeveloperDiskImageTracker::checkDeveloperMount() {
    std::vector<std::string> dirs;
    for (const URL& d : PVGlobalConfiguration::sharedInstance().diskImageApplicationsDirectories())
        dirs.push_back(dirKey(d));
    mapAccessQueue_->sync([&] {
        for (const auto& [path, record] : map_) dirs.push_back(path);
    });
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const std::string& d : dirs) checkMountPoint(URL::fileURL(d, true));
}

void PVDeveloperDiskImageTracker::imageMounted(const char* mountPoint) {
    if (!mountPoint) {
        PVLOG_ERROR("No mount_point!");
        return;
    }
    Value mp(mountPoint);
    if (hasPrefix(mountPoint, platform::paths::resolve("/private/var/debug_mount"))) {
        PVLOG_NOTICE("ignoring debug image at: %@", &mp);
        return;
    }
    // The event says where an image was mounted; only a real disk-image mount point is taken.
    char real[PATH_MAX];
    bool known = false;
    if (realpath(mountPoint, real)) {
        for (const std::string& m : PVGlobalConfiguration::sharedInstance().diskImageMountPoints()) {
            char mreal[PATH_MAX];
            if (realpath(m.c_str(), mreal) && std::string(mreal) == real) known = true;
        }
    }
    if (!known) {
        PVLOG_ERROR("Ignoring mount notification for %@: not a disk image mount point", &mp);
        return;
    }
    URL directory = URL::fileURL(std::string(real) + (std::string(real) == "/" ? "" : "/") + "Applications", true);
    Value d(directory.path());
    PVLOG_NOTICE("received notification: %@", &d);
    checkMountPoint(directory);
}

void PVDeveloperDiskImageTracker::checkMountPoint(const URL& directory) {
    mapAccessQueue_->sync([&] {
        const std::string key = dirKey(directory);
        Value path(key);
        std::optional<int64_t> now = _dirStatTime(directory);
        const Value* old = nullptr;
        if (auto it = map_.find(key); it != map_.end()) old = &it->second;
        std::optional<int64_t> before;
        if (old)
            if (const Value* t = old->get("Time")) before = t->asInt();
        const Value oldIDs = old && old->get("IDToPathMap") ? *old->get("IDToPathMap") : Value(Value::Dictionary{});
        if (!now && old) {
            PVLOG_NOTICE("%@ disappeared; unregistering apps", &path);
            _onQueue_RegisterAppsWithWZ(std::nullopt, oldIDs, directory, std::nullopt);
        } else if (!now) {
            PVLOG_NOTICE("%@ is not present now or before", &path);
        } else if (old && before && *before == *now) {
            PVLOG_NOTICE("%@ is unchanged since last check", &path);
        } else if (old) {
            PVLOG_NOTICE("%@ has changed (new=%ld, old=%ld); rescanning", &path, long(*now), long(before.value_or(0)));
            std::optional<Value> scan = scanDirectory(directory);
            Value::Dictionary gone = oldIDs.asDictionary() ? *oldIDs.asDictionary() : Value::Dictionary{};
            if (scan && scan->asDictionary())
                for (const auto& [id, entry] : *scan->asDictionary()) gone.erase(id);
            _onQueue_RegisterAppsWithWZ(scan, Value(gone), directory, now);
        } else {
            PVLOG_NOTICE("%@ has appeared; scanning", &path);
            _onQueue_RegisterAppsWithWZ(scanDirectory(directory), std::nullopt, directory, now);
        }
    });
}

void PVDeveloperDiskImageTracker::_onQueue_RegisterAppsWithWZ(const std::optional<Value>& toRegister,
                                                              const std::optional<Value>& toUnregister,
                                                              const URL& directory, std::optional<int64_t> time) {
    const std::string key = dirKey(directory);
    if (toRegister) {
        Value::Dictionary ids;
        if (const Value::Dictionary* d = toRegister->asDictionary())
            for (const auto& [id, entry] : *d)
                if (const Value* p = entry.get("Path"); p && p->asString()) ids[id] = *p;
        Value::Dictionary record{{"IDToPathMap", Value(std::move(ids))}};
        if (time) record["Time"] = Value(*time);
        map_[key] = Value(std::move(record));
    } else {
        // Only this directory's record goes: the other images are still what they were.
        map_.erase(key);
    }
    _onQueue_writeMap();
    std::optional<Value> reg = toRegister, unreg = toUnregister;
    PVRunTransactionalTask(wzRegisterQueue_, [reg, unreg] {
        {
            if (unreg && unreg->asDictionary())
                for (const auto& [id, path] : *unreg->asDictionary()) {
                    if (!path.asString()) continue;
                    Value i(id), p(path);
                    Error e;
                    if (platform::appregistry::unregisterApplication(URL::fileURL(*path.asString(), true), &e)) {
                        PVLOG_NOTICE("Unregistered %@ at %@", &i, &p);
                    } else {
                        Value d(PVErrorDescription(e));
                        PVLOG_ERROR("Failed to unregister %@ at %@ : %@", &i, &p, &d);
                    }
                }
            if (reg && reg->asDictionary())
                for (const auto& [id, entry] : *reg->asDictionary()) {
                    if (!entry.isDictionary()) continue;
                    Value i(id);
                    PVLOG_DEBUG("Registering %@", &i);
                    Error e;
                    if (platform::appregistry::registerApplicationDictionary(entry, &e)) {
                        PVLOG_NOTICE("Registered %@", &i);
                    } else {
                        Value d(PVErrorDescription(e));
                        PVLOG_ERROR("Failed to register %@ : %@", &i, &d);
                    }
                }
        }
    });
}

std::optional<Value> PVDeveloperDiskImageTracker::scanDirectory(const URL& directory) {
    Error e;
    auto items = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(directory, true, &e);
    Value dirPath(directory.path());
    if (!items) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to scan mounted apps directory %@ : %@", &dirPath, &d);
        return std::nullopt;
    }
    Value::Dictionary result;
    for (const URL& item : *items) {
        if (item.pathExtension() != "app") continue;
        Value itemPath(item.path());
        Error be;
        auto bundle = PVBundle::bundleForURL<PVExecutableBundle>(item, &be);
        if (!bundle) {
            if (!(be.domain() == PVInstallerErrorDomain && (be.code() == 11 || be.code() == 12 || be.code() == 35))) {
                Value d(PVErrorDescription(be));
                PVLOG_ERROR("Failed to create PVExecutableBundle instance for %@ : %@", &itemPath, &d);
            }
            continue;
        }
        // Anyone can post a mount event: only apps whose signature validates are registered.
        Error se;
        if (!bundle->codeSigningInfoByValidatingResources(true, false, true, true, &se)) {
            Value d(PVErrorDescription(se));
            PVLOG_ERROR("Not registering %@: its signature does not validate: %@", &itemPath, &d);
            continue;
        }
        auto entry = PVOrrivaneDatabaseGatherer::entryForBundle(bundle, nullptr, &be);
        if (!entry) {
            Value d(PVErrorDescription(be));
            PVLOG_ERROR("Failed to get entry for bundle %@ : %@", &itemPath, &d);
            continue;
        }
        const std::string id = bundle->identifier().value_or("");
        if (auto it = result.find(id); it != result.end()) {
            Value i(id), kept(it->second.get("Path") ? *it->second.get("Path") : Value());
            PVLOG_ERROR("Already have entry for app %@ at %@; keeping it instead of %@", &i, &kept, &itemPath);
            continue;
        }
        result[id] = std::move(*entry);
        Error pe;
        if (!PVOrrivaneDatabaseGatherer::enumerateExtensoPluginsInBundle(
                *bundle, false, false, false, &pe, [&](const std::string& pluginID, const Value& pluginEntry) {
                    if (auto it = result.find(pluginID); it != result.end()) {
                        Value i(pluginID), kept(it->second.get("Path") ? *it->second.get("Path") : Value()),
                            found(pluginEntry.get("Path") ? *pluginEntry.get("Path") : Value());
                        PVLOG_ERROR("Extenso plugin with identifier %@ already found at path %@; ignoring discovered "
                                    "plugin at %@",
                                    &i, &kept, &found);
                        return;
                    }
                    result[pluginID] = pluginEntry;
                })) {
            Value d(PVErrorDescription(pe));
            PVLOG_ERROR("Failed to scan plugins in %@ : %@", &itemPath, &d);
        }
    }
    return Value(std::move(result));
}

void PVDeveloperDiskImageTracker::recordLastWZDict(const Value& receipt) {
    for (const URL& d : PVGlobalConfiguration::sharedInstance().diskImageApplicationsDirectories())
        recordLastWZDict(receipt, d);
}

void PVDeveloperDiskImageTracker::recordLastWZDict(const Value& receipt, const URL& directory) {
    if (receipt.isNull()) return;
    std::optional<int64_t> time = _dirStatTime(directory);
    mapAccessQueue_->sync([&] {
        const std::string key = dirKey(directory);
        map_.erase(key);
        Value::Dictionary ids;
        if (const Value* system = receipt.get("System"); system && system->asDictionary())
            for (const auto& [id, entry] : *system->asDictionary())
                if (const Value* p = entry.get("Path"); p && p->asString() && hasPrefix(*p->asString(), key))
                    ids[id] = *p;
        if (!ids.empty()) {
            Value k(key), m(ids);
            PVLOG_NOTICE("The registry was told of these apps in %@: %@", &k, &m);
        }
        Value::Dictionary record{{"IDToPathMap", Value(std::move(ids))}};
        if (time) record["Time"] = Value(*time);
        map_[key] = Value(std::move(record));
        _onQueue_writeMap();
    });
}

void PVDeveloperDiskImageTracker::recordLastWZDiskImageAppPathMap(const Value& map) {
    std::vector<URL> dirs = PVGlobalConfiguration::sharedInstance().diskImageApplicationsDirectories();
    mapAccessQueue_->sync([&] {
        for (const URL& directory : dirs) {
            const std::string key = dirKey(directory);
            std::optional<int64_t> time = _dirStatTime(directory);
            map_.erase(key);
            Value::Dictionary ids;
            if (const Value::Dictionary* d = map.asDictionary())
                for (const auto& [id, path] : *d)
                    if (path.asString() && hasPrefix(*path.asString(), key)) ids[id] = path;
            if (!ids.empty()) {
                Value k(key), m(ids);
                PVLOG_NOTICE("The registry was told of these apps in %@: %@", &k, &m);
            }
            Value::Dictionary record{{"IDToPathMap", Value(std::move(ids))}};
            if (time) record["Time"] = Value(*time);
            map_[key] = Value(std::move(record));
        }
        _onQueue_writeMap();
    });
}

void PVDeveloperDiskImageTracker::waitForRegistryCalls() {
    wzRegisterQueue_->sync([] {});
}

void PVDeveloperDiskImageTracker::_resetForTesting() {
    waitForRegistryCalls();
    mapAccessQueue_->sync([this] { _onQueue_load(); });
}

Value PVDeveloperDiskImageTracker::mapForTesting() {
    Value out;
    mapAccessQueue_->sync([&] { out = Value(map_); });
    return out;
}
