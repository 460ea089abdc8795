#include "installation/helper/PVTockitAppSnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "installation/helper/PVHFileOps.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/delta_update.h"
#include "installation/lib/PVUtilities.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr int kProtectionClass = 4;
constexpr const char* kCompanionPlaceholder = "com.zelko.provisia.companion_placeholder";
constexpr const char* kStoreMetadata = "JubrelMetadata.plist";

bool setError(Error* slot, Error e) {
    if (slot) *slot = std::move(e);
    return false;
}

bool posixFailure(Error* slot, int err, const std::string& path, const char* what) {
    Value::Dictionary info = PVUserInfoWithPath(path);
    return setError(slot, PVCreateError(PVPosixErrorDomain, err, nullptr, &info, "%s %s: %s", what, path.c_str(),
                                        strerror(err)));
}

// The destination is the client's choice: it is made here, as the mobile user, and only below a
// directory that names itself (no link and no ".." on the way), so that a snapshot never lands
// anywhere but where the path says.
bool createDestination(const std::string& path, Error* error) {
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
        return posixFailure(error, EINVAL, path, "Not a snapshot destination:");
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (!realpath(parent.c_str(), resolved)) return posixFailure(error, errno, parent, "Could not resolve");
    if (parent != resolved || name == "." || name == "..")
        return posixFailure(error, EPERM, path, "Snapshot destination is not at its canonical path:");
    PVFd parentFd = PVHOpenDirectory(parent);
    if (!parentFd) return posixFailure(error, errno, parent, "Could not open");
    if (mkdirat(parentFd.fd, name.c_str(), kDirectoryMode) != 0) {
        int err = errno;
        if (err == EEXIST)
            return setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 84, nullptr, nullptr,
                                                       "Clone destination %s already exists.", path.c_str()));
        return posixFailure(error, err, path, "mkdir of");
    }
    PVFd fd = PVHOpenDirectoryAt(parentFd.fd, name);
    int32_t cls = kProtectionClass;
    if (!fd || fsetxattr(fd.fd, PVFileManager::kProtectionClassAttribute, &cls, sizeof cls, 0) != 0)
        return posixFailure(error, errno, path, "Failed to setclass(4) on directory");
    return true;
}

}  // namespace

bool PVTockitAppSnapshot::createSnapshotWithError(Error* error) {
    if (!_createSnapshotWithError(error)) return false;
    resultDict_ = Value::dictionary({{"DiskUsageBytes", Value(diskUsage_)},
                                     {"QMBundleIdentifier", Value(tockitAppBundleID_.value_or(""))}});
    return true;
}

bool PVTockitAppSnapshot::_createSnapshotWithError(Error* error) {
    PVFileManager& fm = PVFileManager::defaultManager();
    const std::string dest = destURL_.path();
    struct stat st;
    if (lstat(dest.c_str(), &st) == 0)
        return setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 84, nullptr, nullptr,
                                                   "Clone destination %s already exists.", dest.c_str()));
    std::shared_ptr<PVBundleContainer> container =
        container_ ? container_
                   : PVBundleContainer::appBundleContainerWithIdentifier(bundleID_, false, nullptr, error);
    if (!container || !container->bundle()) {
        if (container) setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                           "No bundle in the container of %s", bundleID_.c_str()));
        return false;
    }
    std::shared_ptr<PVEmbeddedWatchBundle> watch = _zjBundleForAppContainer(*container, error);
    if (!watch) return false;
    tockitAppBundleID_ = watch->identifier();

    if (!createDestination(dest, error)) return false;
    const URL payload = destURL_.appendingPathComponent("Payload", true);
    const URL appDirectory = payload.appendingPathComponent(watch->bundleURL().lastPathComponent(), true);
    for (const URL& dir : {payload, appDirectory})
        if (!fm.createDirectoryAtURL(dir, false, kDirectoryMode, kProtectionClass, error)) return false;
    if (!_createCompanionAppPlaceholderForApp(*container->bundle(), error)) return false;

    uint64_t usage = 0;
    if (placeholderOnly_) {
        if (!_createPlaceholderForApp(*watch, appDirectory, error)) return false;
        usage = fm.diskUsageForURL(appDirectory);
    } else {
        if (!_hardLinkCopyURL(watch->bundleURL(), appDirectory, &usage, error)) return false;
        std::optional<URL> containerURL = container->containerURL();
        if (containerURL &&
            !PVHCopyFileNoFollow(containerURL->appendingPathComponent(kStoreMetadata).path(),
                                 destURL_.appendingPathComponent(kStoreMetadata).path(), false, error))
            return false;
    }
    diskUsage_ = usage;
    return true;
}

std::shared_ptr<PVEmbeddedWatchBundle> PVTockitAppSnapshot::_zjBundleForAppContainer(PVBundleContainer& container,
                                                                                     Error* error) {
    // The version enumeration counts generation 1 as 2 and generation 2 as 3.
    return container.bundle()->tockitAppBundleForZJVersionOrEarler(onlyV1_ ? 2 : 3, error);
}

std::vector<std::string> PVTockitAppSnapshot::_iconNamesForApp(const PVBundle& bundle) {
    static const std::set<std::string> keys{"QMBundleIconFiles", "QMBundleIconFile", "QMBundleIcons"};
    std::optional<Value> info = PVLoadInfoPlist(bundle.bundleURL(), &keys);
    std::vector<std::string> names;
    if (!info || !info->asDictionary()) return names;
    const Value::Dictionary& d = *info->asDictionary();
    auto find = [](const Value::Dictionary& dict, const char* key) -> const Value* {
        auto it = dict.find(key);
        return it == dict.end() ? nullptr : &it->second;
    };
    const Value* files = find(d, "QMBundleIconFiles");
    if (!files || !files->isArray()) {
        files = nullptr;
        const Value* icons = find(d, "QMBundleIcons");
        const Value* primary = icons && icons->asDictionary() ? find(*icons->asDictionary(), "QMBundlePrimaryIcon")
                                                              : nullptr;
        const Value* nested = primary && primary->asDictionary()
                                  ? find(*primary->asDictionary(), "QMBundleIconFiles")
                                  : nullptr;
        if (nested && nested->isArray()) files = nested;
    }
    if (files && !files->asArray()->empty()) {
        for (const Value& item : *files->asArray())
            if (const std::string* name = item.asString()) names.push_back(*name);
        return names;
    }
    if (const Value* single = find(d, "QMBundleIconFile"))
        if (const std::string* name = single->asString()) names.push_back(*name);
    return names;
}

std::vector<std::string> PVTockitAppSnapshot::_iconFileNamesForName(const std::string& name) {
    return {name, name + ".png", name + "@2x.png", name + "@3x.png"};
}

void PVTockitAppSnapshot::_copyAppIconsFromBundle(const PVBundle& bundle, const URL& placeholder) {
    for (const std::string& icon : _iconNamesForApp(bundle)) {
        for (const std::string& file : _iconFileNamesForName(icon)) {
            // An icon name is the bundle's text: it names a file of the bundle, nothing else.
            if (file.find('/') != std::string::npos || file == "." || file == "..") continue;
            const std::string from = bundle.bundleURL().appendingPathComponent(file).path();
            const std::string to = placeholder.appendingPathComponent(file).path();
            Error copyError;
            if (!PVHCopyFileNoFollow(from, to, false, &copyError))
                PVLOG_ERROR("Failed to copy icon from \"%s\" to \"%s\": %s", from.c_str(), to.c_str(),
                            PVErrorDescription(copyError).c_str());
        }
    }
}

bool PVTockitAppSnapshot::_createPlaceholderForApp(PVBundle& app, const URL& directory, Error* error) {
    _copyAppIconsFromBundle(app, directory);
    Value::Dictionary plist;
    plist["QMBundleIdentifier"] = Value(app.identifier().value_or(""));
    plist["QMBundleExecutable"] = Value("Placeholder");
    if (const std::optional<Value>& subset = app.infoPlistSubset(); subset && subset->asDictionary()) {
        for (const char* key : {"QMBundleDisplayName", "QMBundleVersion", "QMBundleShortVersionString", "ZJTockitApp"}) {
            auto it = subset->asDictionary()->find(key);
            if (it != subset->asDictionary()->end()) plist[key] = it->second;
        }
    }
    Value::Array iconFiles;
    for (const std::string& name : _iconNamesForApp(app)) iconFiles.push_back(Value(name));
    plist["QMBundleIcons"] = Value::dictionary(
        {{"QMBundlePrimaryIcon", Value::dictionary({{"QMBundleIconFiles", Value(std::move(iconFiles))}})}});
    return PV_writeToURL(Value(std::move(plist)), directory.appendingPathComponent("Info.plist"),
                         PVPropertyListFormat::Binary, PVWriteAtomic, error);
}

bool PVTockitAppSnapshot::_hardLinkCopyURL(const URL& source, const URL& destination, uint64_t* diskUsage,
                                           Error* error) {
    if (!hardlink_copy_hierarchy(source.path().c_str(), destination.path().c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr, diskUsage))
        return setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                                   "Failed to hardlink copy %s to %s", source.path().c_str(),
                                                   destination.path().c_str()));
    return true;
}

bool PVTockitAppSnapshot::_createCompanionAppPlaceholderForApp(const PVBundle& companion, Error* error) {
    PVFileManager& fm = PVFileManager::defaultManager();
    const URL placeholder = destURL_.appendingPathComponent(kCompanionPlaceholder, true);
    if (!fm.createDirectoryAtURL(placeholder, false, kDirectoryMode, kProtectionClass, error)) return false;
    const URL bundleURL = companion.bundleURL();
    if (!PVHCopyFileNoFollow(bundleURL.appendingPathComponent("Info.plist").path(),
                             placeholder.appendingPathComponent("Info.plist").path(), true, error))
        return false;
    PVFd bundleFd = PVHOpenDirectory(bundleURL.path());
    std::vector<std::string> items;
    if (!bundleFd || !PVHListDirectory(bundleFd.fd, true, &items)) {
        Error listError = PVPosixError(errno);
        PVLOG_ERROR("Failed to get the companion app's directory contents at \"%s\": %s", bundleURL.path().c_str(),
                    PVErrorDescription(listError).c_str());
        items.clear();
    }
    for (const std::string& item : items) {
        if (URL::fileURL(bundleURL.path() + "/" + item).pathExtension() != "lproj") continue;
        PVFd lproj = PVHOpenDirectoryAt(bundleFd.fd, item);
        struct stat st;
        if (!lproj || fstatat(lproj.fd, "InfoPlist.strings", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const URL target = placeholder.appendingPathComponent(item, true);
        Error dirError;
        if (!fm.createDirectoryAtURL(target, false, kDirectoryMode, &dirError)) {
            PVLOG_ERROR("Failed to create destination lproj directory at \"%s\": %s", target.path().c_str(),
                        PVErrorDescription(dirError).c_str());
            continue;
        }
        const std::string from = bundleURL.path() + "/" + item + "/InfoPlist.strings";
        const std::string to = target.appendingPathComponent("InfoPlist.strings").path();
        Error copyError;
        if (!PVHCopyFileNoFollow(from, to, true, &copyError))
            PVLOG_ERROR("Failed to copy InfoPlist.strings from \"%s\" to \"%s\": %s", from.c_str(), to.c_str(),
                        PVErrorDescription(copyError).c_str());
    }
    _copyAppIconsFromBundle(companion, placeholder);
    return true;
}
