#include "installation/lib/PVGlobalConfiguration.h"

#include <dirent.h>
#include <mntent.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "installation/lib/PVDeviceProperties.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/codesign/ZUV.h"
#include "platform/containers/ContainerManager.h"
#include "platform/paths/paths.h"
#include "platform/prefs/Preferences.h"

using platform::URL;
using platform::Value;

namespace {

URL directoryURL(const std::string& systemPath) {
    return URL::fileURL(platform::paths::resolve(systemPath), true);
}

URL append(const URL& base, const std::string& components, bool isDirectory) {
    return URL::fileURL(base.path() + (base.path() == "/" ? "" : "/") + components, isDirectory);
}

std::optional<Value> preference(const char* key,
                                const char* domain = PVGlobalConfiguration::kPreferencesDomain) {
    return platform::prefs::copyAppValue(key, domain);
}

}  // namespace

namespace {

std::mutex gSharedMutex;
PVGlobalConfiguration* gShared = nullptr;
// Objects a reset replaced: kept (and reachable) for whoever still holds one.
std::vector<PVGlobalConfiguration*>* gRetired = new std::vector<PVGlobalConfiguration*>();

}  // namespace

PVGlobalConfiguration& PVGlobalConfiguration::sharedInstance() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (!gShared) gShared = new PVGlobalConfiguration();
    return *gShared;
}

void PVGlobalConfiguration::resetSharedInstance() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (gShared) gRetired->push_back(gShared);
    gShared = nullptr;
}

URL PVGlobalConfiguration::provisdPath() const {
    return directoryURL("/private/var/provisd/");
}
URL PVGlobalConfiguration::mobilePath() const {
    return directoryURL("/private/var/mobile/");
}
URL PVGlobalConfiguration::rootPath() const {
    return directoryURL("/");
}

PVGlobalConfiguration::PVGlobalConfiguration() {
    if (auto v = preference("LowerInstallPriority"); v && v->isBool() && !*v->asBool()) {
        lowerInstallPriority_ = false;
        PVLOG_NOTICE("Not running installation at background priority because of a set default");
    }
    if (auto v = preference("SkipDeviceFamilyCheck"); v && v->asBool().value_or(false)) {
        skipDeviceFamilyCheck_ = true;
        PVLOG_NOTICE("Skipping device family check because of a set default");
    }
    if (auto v = preference("SkipThinningCheck"); v && v->asBool().value_or(false)) {
        skipThinningCheck_ = true;
        PVLOG_NOTICE("Skipping device thinning check because of a set default");
    }
    if (auto v = preference("SimultaneousInstallsNumber"); v && v->isInteger()) {
        int64_t n = v->asInt().value_or(0);
        if (n > 0 && n <= INT32_MAX) {
            nSimultaneousInstallations_ = int32_t(n);
            PVLOG_NOTICE("Setting simultaneous installations allowed to %ld", long(n));
        }
    }
    for (auto [key, slot] : {std::pair{"MaxPatchedFileSize", &maxPatchedFileSize_},
                             std::pair{"MaxExtractedFileSize", &maxExtractedFileSize_},
                             std::pair{"MaxExtractedArchiveSize", &maxExtractedArchiveSize_},
                             std::pair{"MaxArchiveEntries", &maxArchiveEntries_},
                             std::pair{"MaxCompressionRatio", &maxCompressionRatio_},
                             std::pair{"TerminationAssertionTimeout", &terminationAssertionTimeout_}}) {
        auto v = preference(key);
        if (!v || !v->isInteger()) continue;
        int64_t n = v->asInt().value_or(0);
        if (n > 0) *slot = uint64_t(n);
    }
    for (auto [key, slot] :
         {std::pair{"InstallationUserID", &uid_}, std::pair{"InstallationGroupID", &gid_}}) {
        auto v = preference(key);
        if (!v) continue;
        std::optional<int64_t> n = v->isInteger() ? v->asInt() : std::nullopt;
        if (n && *n >= 0 && *n < int64_t(UINT32_MAX))
            *slot = uint32_t(*n);
        else
            PVLOG_ERROR("Ignoring the setting %s: not a user or group number", key);
    }
    if (auto v = preference("FakeCodeSigningNotDisabled"); v && v->asBool().value_or(false))
        fakeCodeSigningNotDisabled_ = true;
}

bool PVGlobalConfiguration::codeSigningEnforcementIsDisabled() {
    std::call_once(enforcementOnce_, [this] {
        if (fakeCodeSigningNotDisabled_) {
            PVLOG_NOTICE("Pref set to ignore code signing enforcement boot-args");
            codeSigningEnforcementIsDisabled_ = false;
            return;
        }
        uint32_t status = 0;
        bool queried = platform::codesign::ZUVCodeSigningStatus(0, &status);
        codeSigningEnforcementIsDisabled_ =
            queried && (status & platform::codesign::kZUVStatusEnforcement) == 0;
    });
    return codeSigningEnforcementIsDisabled_;
}

bool PVGlobalConfiguration::isInternalImageType() {
    std::call_once(internalOnce_, [this] {
        std::optional<Value> internal = PVDefaultDevicePropertyQuery()("InternalBuild");
        isInternalImageType_ = internal && PVBooleanValue(&*internal, false);
    });
    return isInternalImageType_;
}

bool PVGlobalConfiguration::allowDeletableSystemApps() {
    std::call_once(deletableOnce_, [this] {
        if (PVFileManager::defaultManager().itemExistsAtURL(disableSystemAppDeletionCanaryFile())) {
            PVLOG_NOTICE("SAD canary file exists. No system apps will be deletable");
            allowDeletableSystemApps_ = false;
        }
    });
    return allowDeletableSystemApps_;
}

URL PVGlobalConfiguration::oldContainerPath() const {
    return append(mobilePath(), "Applications", true);
}
URL PVGlobalConfiguration::oldInstallMapPath() const {
    return append(mobilePath(), "Library/Caches/com.zelko.provisia.core.plist", false);
}
URL PVGlobalConfiguration::oldDataDirectoryPath() const {
    return append(mobilePath(), "Library/Provisia", true);
}
URL PVGlobalConfiguration::oldLoggingPath() const {
    return append(mobilePath(), "Library/Logs/Provisia", true);
}
URL PVGlobalConfiguration::oldArchiveDirectory() const {
    return append(mobilePath(), "Media/ApplicationArchives", true);
}
URL PVGlobalConfiguration::dataDirectoryPath() const {
    return append(provisdPath(), "Library/Provisia", true);
}
URL PVGlobalConfiguration::roleUserMigrationMarkerFilePath() const {
    return append(dataDirectoryPath(), "RoleUserMigration.plist", false);
}

URL PVGlobalConfiguration::createdDirectory(const URL& url, int protectionClass, const char* failureFormat) {
    platform::Error error;
    if (!PVFileManager::defaultManager().createDirectoryAtURL(url, true, 0755, protectionClass, &error))
        PVLOG_ERROR(failureFormat, url.path().c_str(), PVErrorDescription(error).c_str());
    return url;
}

URL PVGlobalConfiguration::dataDirectory() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return createdDirectory(dataDirectoryPath(), 4, "Failed to create data dir at \"%s\": %s");
}

URL PVGlobalConfiguration::cachesDirectory() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return createdDirectory(append(provisdPath(), "Library/Caches", true), -1,
                            "Failed to create data dir at \"%s\": %s");
}

URL PVGlobalConfiguration::stagingRoot() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return createdDirectory(append(cachesDirectory(), "com.zelko.mobile.provisd.staging", true), 4,
                            "Failed to create staging root at \"%s\": %s");
}

URL PVGlobalConfiguration::logDirectory() {
    return createdDirectory(append(provisdPath(), "Library/Logs/Provisia", true), 4,
                            "Failed to create log directory at \"%s\": %s");
}

URL PVGlobalConfiguration::backedUpStateDirectory() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return createdDirectory(append(dataDirectory(), "BackedUpState", true), -1,
                            "Failed to create backed up state dir at \"%s\": %s");
}

URL PVGlobalConfiguration::systemAppInstallStateFilePath() {
    return append(backedUpStateDirectory(), "SystemAppInstallState.plist", false);
}
URL PVGlobalConfiguration::backupSystemAppInstallStateFilePath() {
    return append(backedUpStateDirectory(), "BackupSystemAppInstallState.plist", false);
}
URL PVGlobalConfiguration::duralisDirectory() const {
    return append(rootPath(), "System/Library/Duralis", true);
}
URL PVGlobalConfiguration::systemAppsDirectory() const {
    return append(rootPath(), "Applications", true);
}
URL PVGlobalConfiguration::systemAppPlaceholdersDirectory() const {
    return append(rootPath(), "System/Library/AppPlaceholders", true);
}
URL PVGlobalConfiguration::systemAppDetachedSignaturesDirectory() const {
    return append(rootPath(), "System/Library/AppSignatures", true);
}
URL PVGlobalConfiguration::disableSystemAppDeletionCanaryFile() const {
    return append(rootPath(), "System/Library/disableSystemAppDeletion", false);
}
URL PVGlobalConfiguration::internalAppsDirectory() const {
    return append(rootPath(), "ZelkoInternal/Applications", true);
}
URL PVGlobalConfiguration::developerAppsDirectory() const {
    return append(rootPath(), "Developer/Applications", true);
}
URL PVGlobalConfiguration::stagedSystemAppsDirectory() const {
    return append(rootPath(), "private/var/staged_system_apps", true);
}
URL PVGlobalConfiguration::factoryMountDirectory() const {
    return append(rootPath(), "private/var/factory_mount/", true);
}
URL PVGlobalConfiguration::systemFrameworksRootDirectory() const {
    return append(rootPath(), "System/Library", true);
}
URL PVGlobalConfiguration::internalFrameworksRootDirectory() const {
    return append(rootPath(), "ZelkoInternal", true);
}
URL PVGlobalConfiguration::developerFrameworksRootDirectory() const {
    return append(rootPath(), "Developer", true);
}

std::set<URL> PVGlobalConfiguration::allFrameworksDirectories() const {
    return {append(systemFrameworksRootDirectory(), "Frameworks", true),
            append(systemFrameworksRootDirectory(), "PrivateFrameworks", true),
            append(internalFrameworksRootDirectory(), "Frameworks", true),
            append(internalFrameworksRootDirectory(), "PrivateFrameworks", true)};
}

std::optional<URL> PVGlobalConfiguration::helperLogDirectory() {
    if (!helperLogDirectory_) {
        platform::Error error;
        auto container = platform::containers::ContainerManager::shared().systemGroupContainer(
            kHelperLogGroupIdentifier, &error);
        if (!container) {
            PVLOG_ERROR("Failed to retrieve system group container: %llu", (unsigned long long)error.code());
            return std::nullopt;
        }
        helperLogDirectory_ = append(URL::fileURL(container->path(), true), "Library/Logs", true);
    }
    // Others need only read the helper's logs.
    platform::Error error;
    if (!PVFileManager::defaultManager().createDirectoryAtURL(*helperLogDirectory_, true, 0755, &error))
        PVLOG_ERROR("Failed to create helper log directory at \"%s\": %s",
                    helperLogDirectory_->path().c_str(), PVErrorDescription(error).c_str());
    return helperLogDirectory_;
}

std::vector<std::string> PVGlobalConfiguration::appBundleMetadataItemNames() const {
    return {"Manifest.plist", "JubrelArtwork", "JubrelMetadata.plist", "GeoJSON"};
}

std::vector<std::string> PVGlobalConfiguration::appUserDataItemNames() const {
    return {"Documents", "Library", "tmp", "Tradlo"};
}

const std::set<std::string>& PVGlobalConfiguration::installationBlacklist() const {
    static const std::set<std::string> blacklist{"com.zelko.Korvel6Updater"};
    return blacklist;
}

std::optional<Value> PVGlobalConfiguration::_bundleIDMapForBundlesInDirectory(const URL& directory,
                                                                              const std::string& extension) {
    platform::Error error;
    auto items = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(directory, true, &error);
    if (!items) {
        if (error.domain() == platform::Error::kPOSIXDomain && error.code() == ENOENT)
            return Value(Value::Dictionary{});
        PVLOG_ERROR("Failed to search for apps in %s : %s", directory.path().c_str(),
                    PVErrorDescription(error).c_str());
        return std::nullopt;
    }
    static const std::set<std::string> keys{"QMBundleIdentifier", "QMBundleVersion"};
    Value::Dictionary map;
    for (const URL& item : *items) {
        if (item.pathExtension() != extension) continue;
        std::optional<Value> info = PVLoadInfoPlist(item, &keys);
        if (!info) {
            PVLOG_DEBUG("Failed to load Info.plist from bundle %s", item.path().c_str());
            continue;
        }
        const std::string* identifier = info->getString("QMBundleIdentifier");
        if (!identifier) {
            PVLOG_DEBUG("Failed to get QMBundleIdentifier from bundle %s", item.path().c_str());
            continue;
        }
        std::string id = *identifier;
        info->setValue(kBundleURLKey, Value(item));
        map[id] = std::move(*info);
    }
    return Value(std::move(map));
}

Value PVGlobalConfiguration::cachedMap(std::optional<Value>& slot, const URL& directory) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!slot)
        slot = _bundleIDMapForBundlesInDirectory(directory, "app").value_or(Value(Value::Dictionary{}));
    return *slot;
}

Value PVGlobalConfiguration::duralisAppBundleIDToInfoMap() {
    return cachedMap(duralisMap_, duralisDirectory());
}
Value PVGlobalConfiguration::systemAppBundleIDToInfoMap() {
    return cachedMap(systemMap_, systemAppsDirectory());
}
Value PVGlobalConfiguration::stagedSystemAppBundleIDToInfoMap() {
    return cachedMap(stagedMap_, stagedSystemAppsDirectory());
}
Value PVGlobalConfiguration::systemAppPlaceholderBundleIDToInfoMap() {
    return cachedMap(placeholderMap_, systemAppPlaceholdersDirectory());
}
Value PVGlobalConfiguration::internalAppBundleIDToInfoMap() {
    return cachedMap(internalMap_, internalAppsDirectory());
}

Value PVGlobalConfiguration::diskImageAppBundleIDToInfoMap() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (diskImageMap_) return *diskImageMap_;
    Value::Dictionary out;
    for (const URL& dir : diskImageApplicationsDirectories()) {
        std::optional<Value> map = _bundleIDMapForBundlesInDirectory(dir, "app");
        if (!map) continue;
        for (const auto& [id, info] : *map->asDictionary()) out[id] = info;
    }
    Value result(std::move(out));
    if (diskImageScans_ > 0) diskImageMap_ = result;
    return result;
}

PVGlobalConfiguration::DiskImageScan::DiskImageScan(PVGlobalConfiguration& config) : config_(config) {
    std::lock_guard<std::recursive_mutex> lock(config_.lock_);
    ++config_.diskImageScans_;
}

PVGlobalConfiguration::DiskImageScan::~DiskImageScan() {
    std::lock_guard<std::recursive_mutex> lock(config_.lock_);
    if (--config_.diskImageScans_ == 0) config_.diskImageMap_.reset();
}

namespace {
void addKeys(std::set<std::string>& out, const Value& map) {
    if (const Value::Dictionary* d = map.asDictionary())
        for (const auto& [id, info] : *d) out.insert(id);
}
}  // namespace

std::set<std::string> PVGlobalConfiguration::builtInApplicationBundleIDs() {
    std::set<std::string> out;
    addKeys(out, systemAppBundleIDToInfoMap());
    addKeys(out, internalAppBundleIDToInfoMap());
    addKeys(out, diskImageAppBundleIDToInfoMap());
    return out;
}

std::set<std::string> PVGlobalConfiguration::builtInFrameworkBundleIDs() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!frameworkIDs_) {
        std::set<std::string> ids;
        for (const URL& dir : allFrameworksDirectories())
            if (auto map = _bundleIDMapForBundlesInDirectory(dir, "framework")) addKeys(ids, *map);
        frameworkIDs_ = std::move(ids);
    }
    return *frameworkIDs_;
}

std::set<std::string> PVGlobalConfiguration::systemAppPlaceholderBundleIDs() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!placeholderIDs_) {
        std::set<std::string> ids;
        addKeys(ids, systemAppPlaceholderBundleIDToInfoMap());
        placeholderIDs_ = std::move(ids);
    }
    return *placeholderIDs_;
}

std::set<std::string> PVGlobalConfiguration::placeholderExtensionIDs(const char* subdirectory,
                                                                     const char* extension) {
    std::set<std::string> ids;
    Value map = systemAppPlaceholderBundleIDToInfoMap();
    for (const auto& [id, info] : *map.asDictionary()) {
        const URL* bundle = info.getURL(kBundleURLKey);
        if (!bundle) continue;
        if (auto sub = _bundleIDMapForBundlesInDirectory(append(*bundle, subdirectory, true), extension);
            sub && sub->size() > 0)
            addKeys(ids, *sub);
    }
    return ids;
}

std::set<std::string> PVGlobalConfiguration::systemAppPlaceholderPluginBundleIDs() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!placeholderPluginIDs_) placeholderPluginIDs_ = placeholderExtensionIDs("PlugIns", "appex");
    return *placeholderPluginIDs_;
}

std::set<std::string> PVGlobalConfiguration::systemAppPlaceholderTavelServiceBundleIDs() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!placeholderTavelIDs_) placeholderTavelIDs_ = placeholderExtensionIDs("TavelServices", "tavel");
    return *placeholderTavelIDs_;
}

void PVGlobalConfiguration::reScanSystemApps() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    systemMap_.reset();
    placeholderMap_.reset();
    frameworkIDs_.reset();
}

void PVGlobalConfiguration::reScanDuralisApps() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    duralisMap_.reset();
}

void PVGlobalConfiguration::reScanInternalApps() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    internalMap_.reset();
    frameworkIDs_.reset();
}

namespace {
std::mutex gMountPointsLock;
std::optional<std::vector<std::string>> gTestMountPoints;
}  // namespace

void PVGlobalConfiguration::setDiskImageMountPointsForTesting(std::optional<std::vector<std::string>> mountPoints) {
    std::lock_guard<std::mutex> lock(gMountPointsLock);
    gTestMountPoints = std::move(mountPoints);
}

std::vector<std::string> PVGlobalConfiguration::diskImageMountPoints() {
    {
        std::lock_guard<std::mutex> lock(gMountPointsLock);
        if (gTestMountPoints) return *gTestMountPoints;
    }
    // Disk images are loop devices on Linux: an attached one names its backing file.
    std::map<std::string, std::string> mounts;
    if (FILE* f = setmntent("/proc/self/mounts", "r")) {
        while (mntent* m = getmntent(f)) mounts.emplace(m->mnt_fsname, m->mnt_dir);
        endmntent(f);
    } else {
        PVLOG_ERROR("Failed to get mount info: %s", strerror(errno));
        return {};
    }
    std::vector<std::string> out;
    DIR* d = opendir("/sys/block");
    if (!d) return out;
    std::vector<std::string> loops;
    while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "loop", 4) == 0) loops.emplace_back(e->d_name);
    closedir(d);
    std::sort(loops.begin(), loops.end());
    for (const std::string& loop : loops) {
        struct stat st;
        if (stat(("/sys/block/" + loop + "/loop/backing_file").c_str(), &st) != 0) continue;
        auto it = mounts.find("/dev/" + loop);
        if (it != mounts.end()) out.push_back(it->second);
    }
    return out;
}

std::vector<URL> PVGlobalConfiguration::diskImageApplicationsDirectories() {
    return _applicationsDirectoriesForMountPoints(diskImageMountPoints());
}

std::vector<URL> PVGlobalConfiguration::_applicationsDirectoriesForMountPoints(
    const std::vector<std::string>& mountPoints) const {
    std::vector<URL> out;
    const std::string debugMount = platform::paths::resolve("/private/var/debug_mount");
    for (const std::string& mount : mountPoints) {
        if (mount.rfind(debugMount, 0) == 0) continue;
        out.push_back(URL::fileURL(mount + (mount == "/" ? "" : "/") + "Applications", true));
    }
    URL developer = developerAppsDirectory();
    if (std::find(out.begin(), out.end(), developer) == out.end()) out.push_back(developer);
    std::string listed;
    for (const URL& u : out) listed += (listed.empty() ? "" : ", ") + u.path();
    PVLOG_DEBUG("returning: (%s)", listed.c_str());
    return out;
}

bool PVGlobalConfiguration::haveUpdatedPluginContainersWithParentID() {
    platform::prefs::appSynchronize(kPreferencesDomain);
    auto v = preference("UpdatedPluginContainersWithParentIDWithSafeHarborFix");
    return v && v->asBool().value_or(false);
}

void PVGlobalConfiguration::setHaveUpdatedPluginContainersWithParentID(bool done) {
    platform::prefs::setAppValue("UpdatedPluginContainersWithParentIDWithSafeHarborFix", Value(done),
                                 kPreferencesDomain);
    platform::prefs::appSynchronize(kPreferencesDomain);
}

std::optional<std::string> PVGlobalConfiguration::alternateThinningModelIdentifier() {
    auto v = preference("ThinnedAppVariantID", "com.zelko.jubrelstored");
    if (v && v->isString()) return *v->asString();
    return std::nullopt;
}
