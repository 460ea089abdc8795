#include "daemon/PVInstallableBundle.h"
#include "daemon/PVErrorOut.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "daemon/PVDescriptorFiles.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/plist/PropertyList.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

const std::string* infoStringOf(const PVBundle& bundle, const char* key) {
    const auto& info = bundle.infoPlistSubset();
    if (!info) return nullptr;
    const Value* v = info->get(key);
    return v ? v->asString() : nullptr;
}

}  // namespace

int PVCompareNumericStrings(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

PVInstallableBundle::PVInstallableBundle(std::shared_ptr<PVExecutableBundle> bundle, URL stagingRoot,
                                         uint8_t packageFormat, Value userOptions,
                                         std::shared_ptr<PVBundleContainer> existingBundleContainer)
    : PVInstallable(std::move(bundle), std::move(stagingRoot), packageFormat, std::move(userOptions)),
      existingBundleContainer_(std::move(existingBundleContainer)) {
    const std::string* type = stringOption("PackageType");
    isPlaceholderInstall_ = type && *type == "Placeholder";
}

std::unique_ptr<PVInstallableBundle> PVInstallableBundle::initWithBundle(
    std::shared_ptr<PVExecutableBundle> bundle, const URL& stagingRoot, uint8_t packageFormat,
    const Value& userOptions, std::shared_ptr<PVBundleContainer> existingBundleContainer, Error*) {
    return std::make_unique<PVInstallableBundle>(std::move(bundle), stagingRoot, packageFormat, userOptions,
                                                 std::move(existingBundleContainer));
}

bool PVInstallableBundle::isAppLikeType(uint8_t type) {
    switch (type) {
        case PVBundleTypeSystemApp:
        case PVBundleTypeInternalApp:
        case PVBundleTypeDiskImageApp:
        case PVBundleTypeUserApp:
        case PVBundleTypeCoreServicesApp:
        case PVBundleTypeEmbeddedWatchApp:
            return true;
        default:
            return false;
    }
}

bool PVInstallableBundle::boolOption(const char* key, bool defaultValue) const {
    return PVBooleanValue(userOptions().get(key), defaultValue);
}

const std::string* PVInstallableBundle::stringOption(const char* key) const {
    const Value* v = userOptions().get(key);
    return v ? v->asString() : nullptr;
}

bool PVInstallableBundle::performPreflightWithError(Error* error) {
    reportProgress("PreflightingApplication", 30);
    if (!PVInstallable::performPreflightWithError(error)) return false;
    const auto& app = bundle();
    bool appLike = isAppLikeType(app->bundleType());
    if (appLike && !_validateJubrelMetadataOptionWithError(error)) return false;
    if (!_checkCanInstallWithError(error)) return false;

    auto frameworks = app->frameworkBundlesWithError(error);
    if (!frameworks) return false;
    frameworkBundles_ = *frameworks;
    auto plugins = app->extensoBundlesWithError(error);
    if (!plugins) return false;
    pluginBundles_ = *plugins;

    identifiersMap_.clear();
    auto enter = [&](const PVBundle& sub) {
        std::string id = sub.identifier().value_or("");
        auto it = identifiersMap_.find(id);
        if (it != identifiersMap_.end()) {
            Value path(sub.bundleURL().path()), ident(id),
                other(it->second.asURL() ? it->second.asURL()->path() : "");
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 57, nullptr, PVLegacy("DuplicateIdentifier"),
                                     "Found bundle at %@ with the same identifier (%@) as bundle at %@",
                                     &path, &ident, &other));
        }
        identifiersMap_.emplace(id, Value(sub.bundleURL()));
        return true;
    };
    for (const auto& f : frameworkBundles_)
        if (!enter(*f)) return false;
    for (const auto& p : pluginBundles_)
        if (!enter(*p)) return false;
    if (auto id = app->identifier()) {
        auto it = identifiersMap_.find(*id);
        if (it != identifiersMap_.end()) {
            Value ident(*id), other(it->second.asURL() ? it->second.asURL()->path() : "");
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 57, nullptr, PVLegacy("DuplicateIdentifier"),
                                     "The parent bundle has the same identifier (%@) as sub-bundle at %@",
                                     &ident, &other));
        }
    }

    auto& fm = PVFileManager::defaultManager();
    if (isPlaceholderInstall_) {
        if (!fm.markBundleAsPlaceholder(app->bundleURL(), error)) return false;
        for (const auto& f : frameworkBundles_)
            if (!fm.markBundleAsPlaceholder(f->bundleURL(), error)) return false;
        for (const auto& p : pluginBundles_)
            if (!fm.markBundleAsPlaceholder(p->bundleURL(), error)) return false;
    }

    const Value* installType = userOptions().get("WZInstallType");
    if (installType && installType->isNumber()) {
        if (!app->setOrrivaneInstallType(installType->asUInt().value_or(0), error)) return false;
    } else if (existingBundleContainer_ && existingBundleContainer_->bundle()) {
        Error e;
        auto existing = existingBundleContainer_->bundle()->orrivaneInstallTypeWithError(&e);
        if (existing) {
            if (!app->setOrrivaneInstallType(*existing, error)) return false;
        } else {
            Value b(existingBundleContainer_->bundle()->description()), d(PVErrorDescription(e));
            PVLOG_ERROR("Failed to get installType from existing placeholder bundle %@ : %@", &b, &d);
        }
    }

    if (appLike && !app->setUniqueInstallIDWithError(error)) return false;
    if (!_verifyBundleMetadataWithError(error)) return false;
    if (!app->validatePluginMetadataWithError(error)) return false;
    _fixupCodeResources();
    _installEmbeddedProfiles();
    return true;
}

bool PVInstallableBundle::_verifyBundleMetadataWithError(Error* error) {
    const auto& app = bundle();
    if (!isPlaceholderInstall_ && !app->isApplicableToCurrentDeviceFamilyWithError(error)) return false;
    Error e;
    if (!app->isApplicableToCurrentOSVersionWithError(&e)) {
        Value d(e.localizedDescription());
        PVLOG_ERROR("%@", &d);
        return PVFail(error, std::move(e));
    }
    if (!isPlaceholderInstall_ && !app->thinningMatchesCurrentDeviceWithError(error)) return false;
    if (isAppLikeType(app->bundleType()) && !app->validateAppMetadataWithError(error)) return false;
    return true;
}

bool PVInstallableBundle::_checkCanInstallWithError(Error* error) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    const auto& app = bundle();
    std::string id = app->identifier().value_or("");
    Value ident(id);
    if (config.builtInFrameworkBundleIDs().count(id))
        return PVFail(error, PVCreateAndLogError(
                                 PVInstallerErrorDomain, 57, nullptr, PVLegacy("ApplicationAlreadyInstalled"),
                                 "A system framework has the bundle ID %@ so an app with the same "
                                 "identifier cannot be installed.",
                                 &ident));
    Value map;
    const char* missing = nullptr;
    switch (app->bundleType()) {
        case PVBundleTypeSystemApp:
            map = config.systemAppBundleIDToInfoMap();
            missing = "Failed to get system app map";
            break;
        case PVBundleTypeInternalApp:
            map = config.internalAppBundleIDToInfoMap();
            missing = "Failed to get internal app map";
            break;
        case PVBundleTypeDiskImageApp:
            map = config.diskImageAppBundleIDToInfoMap();
            missing = "Failed to get developer app map";
            break;
        case PVBundleTypeCoreServicesApp:
            map = config.duralisAppBundleIDToInfoMap();
            missing = "Failed to get core services app map";
            break;
        default:
            return true;
    }
    if (!map.isDictionary())
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "%s", missing));
    const Value* entry = map.get(id);
    if (!entry) return true;
    const Value* installedVersion = entry->get("QMBundleVersion");
    if (!installedVersion || !installedVersion->isString())
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                          "Failed to get QMBundleVersion from Info.plist of installed OS app "
                                          "with bundle ID %@",
                                          &ident));
    const std::string* proposed = infoStringOf(*app, "QMBundleVersion");
    if (!proposed)
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 33, nullptr, nullptr,
                                          "Failed to get QMBundleVersion from Info.plist for incoming OS app "
                                          "upgrade for bundle ID %@",
                                          &ident));
    int order = PVCompareNumericStrings(*proposed, *installedVersion->asString());
    if (order < 0 || (order == 0 && !isPlaceholderInstall_ && !config.isInternalImageType())) {
        Value p(*proposed);
        return PVFail(error, PVCreateAndLogError(
                                 PVInstallerErrorDomain, 34, nullptr, PVLegacy("ApplicationAlreadyInstalled"),
                                 "Rejecting downgrade of system/internal app %@: installed version is "
                                 "%@, proposed version is %@",
                                 &ident, installedVersion, &p));
    }
    if (order == 0 && !isPlaceholderInstall_)
        PVLOG_NOTICE("INTERNAL-ONLY: Allowing version numbers to be equal when upgrading %@.", &ident);
    checkIncomingUpgradeEntitlement_ = true;
    return true;
}

bool PVInstallableBundle::_validateJubrelMetadataOptionWithError(Error* error) {
    const Value* data = userOptions().get("JubrelMetadata");
    if (!data || !data->isData()) return true;
    Error parseError;
    auto metadata = platform::plist::parse(*data->asData(), &parseError);
    if (!metadata)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 78, &parseError,
                                                 PVLegacy("InvalidJubrelMetadataPlist"),
                                                 "Unable to deserialize JubrelMetadata.plist data"));
    auto compare = [&](const char* metadataKey, const char* bundleKey, const char* format) {
        const Value* m = metadata->get(metadataKey);
        const std::string* b = infoStringOf(*bundle(), bundleKey);
        if (!m || !m->isString() || !b) return true;
        Value mv(trimmed(*m->asString())), bv(trimmed(*b));
        if (mv == bv) return true;
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 79, nullptr,
                                          PVLegacy("BundleJubrelMetadataVersionMismatch"), format, &mv, &bv));
    };
    return compare("bundleVersion", "QMBundleVersion",
                   "JubrelMetadata.plist content supplied to install command specified bundleVersion (%@) "
                   "that did "
                   "not match app's QMBundleVersion (%@).") &&
           compare("bundleShortVersionString", "QMBundleShortVersionString",
                   "JubrelMetadata.plist content supplied to install command specified "
                   "bundleShortVersionString (%@) "
                   "that did not match app's QMBundleShortVersionString (%@).");
}

void PVInstallableBundle::_fixupCodeResources() {
    const std::string path = bundle()->bundleURL().path();
    int err = 0;
    pvfd::Fd dir = pvfd::openDirectory(path, &err);
    if (!dir) return;
    if (pvfd::entryKind(dir.fd, "CodeResources", &err) != 'f') return;
    pvfd::Fd signature = pvfd::openSubdirectory(dir.fd, "_CodeSignature", &err);
    if (!signature || pvfd::entryKind(signature.fd, "CodeResources", &err) != 'f') return;
    if (::unlinkat(dir.fd, "CodeResources", 0) != 0 ||
        ::symlinkat("_CodeSignature/CodeResources", dir.fd, "CodeResources") != 0) {
        Value p(path + "/CodeResources");
        PVLOG_ERROR("Could not fix corrupted Jubrel .jvq: %@", &p);
    }
}

void PVInstallableBundle::_installEmbeddedProfiles() {
    PVProgressBlock progress = [this](const std::string& status, double percent) {
        reportProgress(status, int(percent));
    };
    bundle()->installEmbeddedProvisioningProfileWithProgress(progress);
    for (const auto& p : pluginBundles_) p->installEmbeddedProvisioningProfileWithProgress(progress);
    for (const auto& f : frameworkBundles_) f->installEmbeddedProvisioningProfileWithProgress(progress);
}

bool PVInstallableBundle::_writeOptionsDataToBundle(const std::shared_ptr<PVExecutableBundle>&,
                                                    const std::shared_ptr<PVBundleContainer>& container,
                                                    Error* error) {
    static const struct {
        const char* key;
        const char* file;
        const char* legacy;
    } kRows[] = {
        {"GeoJSON", "GeoJSON", "GeoJSONCaptureFailed"},
        {"JubrelArtwork", "JubrelArtwork", "JubrelArtworkCaptureFailed"},
        {"JubrelMetadata", "JubrelMetadata.plist", "JubrelMetadataCaptureFailed"},
    };
    auto url = container->containerURL();
    for (const auto& row : kRows) {
        const Value* data = userOptions().get(row.key);
        if (!data || !data->isData()) continue;
        URL destination = url ? url->appendingPathComponent(row.file) : URL();
        int err = 0;
        pvfd::Fd dir = url ? pvfd::openDirectory(url->path(), &err) : pvfd::Fd();
        const auto& bytes = *data->asData();
        if (!url && !err) err = ENOENT;
        if (!dir ||
            !pvfd::writeFileAtomically(dir.fd, row.file, std::string(bytes.begin(), bytes.end()), 4, &err)) {
            Error written = PVPosixError(err);
            Value k(row.key), d(destination), ed(PVErrorDescription(written));
            return PVFail(error,
                          PVCreateAndLogError(PVInstallerErrorDomain, 24, &written, PVLegacy(row.legacy),
                                              "Failed to write %@ data to %@ : %@", &k, &d, &ed));
        }
        Value k(row.key), p(destination.path());
        PVLOG_DEBUG("Wrote %ld bytes of data from options key %@ to %@", long(bytes.size()), &k, &p);
    }
    return true;
}

namespace {

// The store items a package may carry, and what it may not: a link or a special file is never
// copied into a container.
bool captureStoreData(const URL& source, const std::shared_ptr<PVBundleContainer>& container, Error* error) {
    static const std::pair<const char*, const char*> kItems[] = {
        {"Manifest.plist", "ManifestCaptureFailed"},
        {"JubrelArtwork", "JubrelArtworkCaptureFailed"},
        {"JubrelMetadata.plist", "JubrelMetadataCaptureFailed"},
        {"GeoJSON", "GeoJSONCaptureFailed"},
        {"com.zelko.provisia.companion_placeholder", "CompanionPlaceholderCaptureFailed"},
    };
    auto destination = container->containerURL();
    int err = 0;
    pvfd::Fd src = pvfd::openDirectory(source.path(), &err);
    pvfd::Fd dst = destination ? pvfd::openDirectory(destination->path(), &err) : pvfd::Fd();
    for (const auto& [name, legacy] : kItems) {
        int itemErr = 0;
        bool ok = false;
        if (src && dst) {
            char kind = pvfd::entryKind(src.fd, name, &itemErr);
            bool directoryAllowed = std::strcmp(name, "com.zelko.provisia.companion_placeholder") == 0;
            if (kind == 0 && itemErr == ENOENT) continue;
            if (kind == 'f' || (kind == 'd' && directoryAllowed))
                ok = pvfd::copyItem(src.fd, name, dst.fd, &itemErr);
            else if (kind)
                itemErr = kind == 'l' ? ELOOP : EINVAL;
        } else {
            itemErr = err ? err : ENOENT;
        }
        if (ok) continue;
        Error underlying = PVPosixError(itemErr);
        std::string s = source.path() + "/" + name, d = destination ? destination->path() + "/" + name : name;
        Value sv(s), dv(d);
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 24, &underlying, PVLegacy(legacy),
                                                 "Failed to copy %@ to %@", &sv, &dv));
    }
    return true;
}

}  // namespace

bool PVInstallableBundle::_captureDataFromStagingRootOrBundle(
    const URL& directory, const std::shared_ptr<PVBundleContainer>& container, Error* error) {
    if (!captureStoreData(stagingRootURL(), container, error)) return false;
    if (packageFormat() == 2 && !captureStoreData(directory, container, error)) return false;
    return true;
}
