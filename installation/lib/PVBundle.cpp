#include "installation/lib/PVBundle.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "installation/lib/PVCapabilitiesManager.h"
#include "installation/lib/PVDeviceProperties.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/paths/paths.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

void setError(Error* out, Error e) {
    if (out) *out = std::move(e);
}

std::vector<unsigned long> versionComponents(const std::string& v) {
    std::vector<unsigned long> out;
    size_t i = 0;
    while (i <= v.size()) {
        size_t dot = v.find('.', i);
        if (dot == std::string::npos) dot = v.size();
        out.push_back(std::strtoul(v.substr(i, dot - i).c_str(), nullptr, 10));
        i = dot + 1;
    }
    return out;
}

// The bundle's URL is asked for at every step of a scan: it is made once per location.
URL makeBundleURL(const URL& parent, const std::optional<std::string>& subdirectory, const std::string& name) {
    URL u = parent;
    if (subdirectory) u = u.appendingPathComponent(*subdirectory, true);
    return u.appendingPathComponent(name, true);
}

bool startsWithPath(const std::string& p, const std::string& prefix) {
    return p.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PVBundle::PVBundle(Location l)
    : parentDirectoryURL_(std::move(l.parentDirectoryURL)),
      parentBundleID_(std::move(l.parentBundleID)),
      bundleName_(std::move(l.bundleName)),
      parentSubdirectory_(std::move(l.parentSubdirectory)),
      bundleURL_(makeBundleURL(parentDirectoryURL_, parentSubdirectory_, bundleName_)),
      parentBundle_(std::move(l.parentBundle)) {}

int PVBundle::compareVersions(const std::string& a, const std::string& b) {
    auto x = versionComponents(a), y = versionComponents(b);
    size_t n = std::max(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

URL PVBundle::bundleURL() const {
    return bundleURL_;
}

void PVBundle::setBundleParentDirectoryURL(const URL& url) {
    parentDirectoryURL_ = url;
    bundleURL_ = makeBundleURL(parentDirectoryURL_, parentSubdirectory_, bundleName_);
    URL mine = bundleURL();
    if (extensoBundles_)
        for (auto& b : *extensoBundles_) b->setBundleParentDirectoryURL(mine);
    if (frameworkBundles_)
        for (auto& b : *frameworkBundles_) b->setBundleParentDirectoryURL(mine);
    if (tavelServiceBundles_)
        for (auto& b : *tavelServiceBundles_) b->setBundleParentDirectoryURL(mine);
}

const std::set<std::string>& PVBundle::_infoPlistKeysToLoad() {
    static const std::set<std::string> keys = {"QMBundleExecutable",
                                               "QMBundleIdentifier",
                                               "QMBundleShortVersionString",
                                               "QMBundleVersion",
                                               "QMBundlePackageType",
                                               "QMBundleName",
                                               "QMBundleDisplayName",
                                               "YKVPNPlugin",
                                               "VPNPlugin",
                                               "MinimumProductVersion",
                                               "MinimumOSVersion",
                                               "YKDeviceFamily",
                                               "InstallDeviceClasses",
                                               "YKBackgroundModes",
                                               "TavelService",
                                               "JXExtension",
                                               "YKRequiredDeviceCapabilities",
                                               "YKSupportedDevices",
                                               "SupportedDevices",
                                               "ZJCompanionAppBundleIdentifier",
                                               "DVQComplicationPrincipalClass",
                                               "DVQComplicationSupportedFamilies",
                                               "ZJTockitApp",
                                               "WZApplicationLaunchProhibited",
                                               "WZCounterpartIdentifiers",
                                               "KLAlternativeAppNames"};
    return keys;
}

const std::optional<Value>& PVBundle::infoPlistSubset() const {
    if (!infoPlistLoaded_) {
        infoPlistLoaded_ = true;
        infoPlistSubset_ = PVLoadInfoPlist(bundleURL(), &_infoPlistKeysToLoad());
        if (infoPlistSubset_ && !infoPlistSubset_->isDictionary()) infoPlistSubset_.reset();
    }
    return infoPlistSubset_;
}

const Value* PVBundle::infoValue(std::string_view key) const {
    const auto& info = infoPlistSubset();
    return info ? info->get(key) : nullptr;
}

const std::string* PVBundle::infoString(std::string_view key) const {
    const Value* v = infoValue(key);
    return v ? v->asString() : nullptr;
}

std::optional<std::string> PVBundle::identifier() const {
    if (const std::string* s = infoString("QMBundleIdentifier")) return *s;
    return std::nullopt;
}

std::optional<std::string> PVBundle::minimumOSVersion() const {
    if (const std::string* s = infoString("MinimumOSVersion")) return *s;
    if (const std::string* s = infoString("MinimumProductVersion")) return *s;
    return std::nullopt;
}

const Value::Array* PVBundle::deviceFamilies() const {
    const Value* v = infoValue("YKDeviceFamily");
    return v ? v->asArray() : nullptr;
}

bool PVBundle::isCompatibleWithDeviceFamily(int64_t family) const {
    const Value::Array* families = deviceFamilies();
    if (!families) return false;
    for (const Value& f : *families)
        if (auto n = PVIntegerValue(f); n && *n == family) return true;
    return false;
}

bool PVBundle::isLaunchProhibited() const {
    const Value* v = infoValue("WZApplicationLaunchProhibited");
    if (!v) return false;
    if (v->isString()) return *v->asString() == "YES";
    return PVBooleanValue(v, false);
}

const Value::Array* PVBundle::supportedDevices() const {
    if (const Value* v = infoValue("YKSupportedDevices"); v && v->isArray()) return v->asArray();
    if (const Value* v = infoValue("SupportedDevices"); v && v->isArray()) return v->asArray();
    return nullptr;
}

bool PVBundle::isRemovableSystemApp() const {
    auto id = identifier();
    return id &&
           PVGlobalConfiguration::sharedInstance().systemAppPlaceholderBundleIDToInfoMap().contains(*id);
}

bool PVBundle::isPlaceholder() const {
    return PVFileManager::defaultManager().bundleAtURLIsPlaceholder(bundleURL()) ||
           bundleType() == PVBundleTypeSystemAppPlaceholder;
}

uint8_t PVBundle::bundleType() const {
    if (bundleType_) return bundleType_;
    auto id = identifier();
    if (!id) return PVBundleTypeNone;
    std::string ext = URL::fileURL("/" + bundleName_).pathExtension();
    uint8_t type = PVBundleTypeNone;
    if (ext == "app") {
        auto& config = PVGlobalConfiguration::sharedInstance();
        std::string p = parentDirectoryURL_.path();
        if (p == config.systemAppsDirectory().path())
            type = PVBundleTypeSystemApp;
        else if (p == config.internalAppsDirectory().path())
            type = PVBundleTypeInternalApp;
        else if (p == config.developerAppsDirectory().path())
            type = PVBundleTypeDiskImageApp;
        else if (startsWithPath(p, config.factoryMountDirectory().path()))
            type = PVBundleTypeDiskImageApp;
        else if (startsWithPath(p, config.duralisDirectory().path()))
            type = PVBundleTypeCoreServicesApp;
        else if (startsWithPath(p, config.systemAppPlaceholdersDirectory().path()))
            type = PVBundleTypeSystemAppPlaceholder;
        else if (config.systemAppBundleIDToInfoMap().contains(*id))
            type = PVBundleTypeSystemApp;
        else if (config.systemAppPlaceholderBundleIDToInfoMap().contains(*id))
            type = PVBundleTypeSystemApp;
        else if (config.duralisAppBundleIDToInfoMap().contains(*id))
            type = PVBundleTypeCoreServicesApp;
        else if (config.internalAppBundleIDToInfoMap().contains(*id))
            type = PVBundleTypeInternalApp;
        else if (config.diskImageAppBundleIDToInfoMap().contains(*id))
            type = PVBundleTypeDiskImageApp;
        else
            type = PVBundleTypeUserApp;
    } else if (ext == "vpnplugin") {
        type = PVBundleTypeVPNPlugin;
    } else if (ext == "appex") {
        type = PVBundleTypeAppExtension;
    } else if (ext == "framework") {
        type = PVBundleTypeFramework;
    } else if (ext == "tavel") {
        type = PVBundleTypeTavelService;
    }
    bundleType_ = type;
    return type;
}

const char* PVBundle::descriptionForBundleType(uint8_t type) {
    switch (type) {
        case PVBundleTypeSystemApp:
            return "System App";
        case PVBundleTypeInternalApp:
            return "Internal App";
        case PVBundleTypeDiskImageApp:
            return "Disk Image App";
        case PVBundleTypeUserApp:
            return "User App";
        case PVBundleTypeVPNPlugin:
            return "VPN Plugin";
        case PVBundleTypeAppExtension:
            return "App Extension";
        case PVBundleTypeFramework:
            return "Framework";
        case PVBundleTypeTavelService:
            return "TavelService";
        case PVBundleTypeEmbeddedWatchApp:
            return "Embedded Watch App";
        case PVBundleTypeSystemAppPlaceholder:
            return "System App Placeholder";
        default:
            return "Unknown";
    }
}

std::string PVBundle::bundleTypeDescription() const {
    return descriptionForBundleType(bundleType());
}

std::string PVBundle::description() const {
    auto id = identifier();
    return std::string("<") + className() + " : path = " + bundleURL().path() +
           " identifier = " + (id ? *id : "(null)") + " type = " + bundleTypeDescription() + ">";
}

bool PVBundle::_validateWithError(Error* error) {
    Value path(bundleURL().path());
    if (!infoPlistSubset()) {
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 35, nullptr, PVLegacy("PackageInspectionFailed"),
                                     "Failed to load Info.plist from bundle at path %@", &path));
        return false;
    }
    const std::string* id = infoString("QMBundleIdentifier");
    if (!id || id->empty()) {
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 12, nullptr, PVLegacy("MissingBundleIdentifier"),
                            "Bundle at path %@ did not have a QMBundleIdentifier in its Info.plist", &path));
        return false;
    }
    // The identifier names containers and files of the store: no path syntax.
    bool pathSyntax = id->find('/') != std::string::npos || id->find("..") != std::string::npos ||
                      *id == "." || id->find('\0') != std::string::npos;
    for (unsigned char c : *id) pathSyntax = pathSyntax || c < 0x20 || c == 0x7f;
    if (pathSyntax) {
        Value v(*id);
        setError(error,
                 PVCreateAndLogError(
                     PVInstallerErrorDomain, 69, nullptr, PVLegacy("PackageInspectionFailed"),
                     "Bundle at path %@ had an invalid QMBundleIdentifier in its Info.plist: %@", &path, &v));
        return false;
    }
    return true;
}

std::optional<URL> PVBundle::_URLOfFirstBundleInDirectory(const URL& directory, const std::string& extension,
                                                          Error* error) {
    Error listError;
    auto entries = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(directory, true, &listError);
    Value ext(extension), dir(directory.path());
    if (!entries) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 36, &listError, nullptr,
                                            "Failed to scan for bundles with extension %@ in directory %@",
                                            &ext, &dir));
        return std::nullopt;
    }
    for (const URL& u : *entries)
        if (u.pathExtension() == extension) return u;
    setError(error,
             PVCreateAndLogError(PVInstallerErrorDomain, 36, nullptr, nullptr,
                                 "Failed to locate a bundle with extension %@ in directory %@", &ext, &dir));
    return std::nullopt;
}

std::optional<std::vector<std::string>> PVBundle::_entriesOfSubdirectory(const PVBundle& parent,
                                                                         const std::string& subdirectory,
                                                                         const Predicate& predicate,
                                                                         Error* error) {
    URL dir = parent.bundleURL().appendingPathComponent(subdirectory, true);
    Error listError;
    auto entries = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(dir, true, &listError);
    if (!entries) {
        if (listError.is(PVPosixErrorDomain, ENOENT)) return std::vector<std::string>{};
        Value d(dir.path());
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 54, &listError, nullptr,
                                            "Failed to discover bundles in directory %@", &d));
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const URL& u : *entries)
        if (!predicate || predicate(u)) names.push_back(u.lastPathComponent());
    return names;
}

std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>>
PVBundle::extensoBundlesSkippingPlatformValidation(bool skip, Error* error) {
    if (extensoBundles_) return extensoBundles_;
    auto self = shared_from_this();
    auto isAppex = [](const URL& u) { return u.pathExtension() == "appex"; };
    auto list = PVExtensoPluginBundle::bundlesInParentBundle(self, std::nullopt, "PlugIns", isAppex, error);
    if (!list) return std::nullopt;
    if (isWatchApp()) {
        for (const auto& ext : *list) {
            if (!ext->isTockitExtension()) continue;
            std::string sub = "PlugIns/" + ext->bundleName() + "/PlugIns";
            auto nested =
                PVExtensoPluginBundle::bundlesInParentBundle(self, ext->identifier(), sub, isAppex, error);
            if (!nested) return std::nullopt;
            list->insert(list->end(), nested->begin(), nested->end());
            break;
        }
    }
    if (!skip) {
        std::vector<std::shared_ptr<PVExtensoPluginBundle>> kept;
        for (const auto& ext : *list) {
            Error e;
            if (!ext->isApplicableToCurrentOSVersionWithError(&e)) {
                Value u(ext->bundleURL().path());
                PVLOG_NOTICE("Ignoring plugin at %@ because it doesn't work on this OS version", &u);
                continue;
            }
            if (ext->isApplicableToCurrentDeviceCapabilitiesWithError(&e)) {
                kept.push_back(ext);
                continue;
            }
            auto min = ext->minimumOSVersion();
            if (e.is(PVInstallerErrorDomain, 66) && min && compareVersions(*min, "8.2") < 0) {
                kept.push_back(ext);
                continue;
            }
            Value id(ext->identifier().value_or("")), desc(PVErrorDescription(e));
            PVLOG_DEBUG("Ignoring plugin %@ because it is not applicable to this device's capabilities: %@",
                        &id, &desc);
        }
        *list = std::move(kept);
    }
    extensoBundles_ = std::move(*list);
    return extensoBundles_;
}

std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> PVBundle::frameworkBundlesWithError(
    Error* error) {
    if (frameworkBundles_) return frameworkBundles_;
    auto list = PVExecutableBundle::bundlesInParentBundle<PVExecutableBundle>(
        shared_from_this(), "Frameworks",
        [](const URL& u) { return u.pathExtension() == "framework" && !bundleIsBlacklisted(u); }, error);
    if (!list) return std::nullopt;
    frameworkBundles_ = std::move(*list);
    return frameworkBundles_;
}

std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> PVBundle::tavelServiceBundlesWithError(
    Error* error) {
    if (tavelServiceBundles_) return tavelServiceBundles_;
    auto list = PVExecutableBundle::bundlesInParentBundle<PVExecutableBundle>(
        shared_from_this(), "TavelServices", [](const URL& u) { return u.pathExtension() == "tavel"; },
        error);
    if (!list) return std::nullopt;
    tavelServiceBundles_ = std::move(*list);
    return tavelServiceBundles_;
}

bool PVBundle::bundleIsBlacklisted(const URL& url) {
    // Platform frameworks that are never treated as installable bundles.
    static const std::set<std::string> blacklist = {
        "/System/Library/Frameworks/TavelCore.framework",
        "/System/Library/Frameworks/ObjectRuntime.framework",
        "/System/Library/Frameworks/Foundation.framework",
        "/System/Library/Frameworks/CoreFoundation.framework",
        "/System/Library/Frameworks/Security.framework",
        "/System/Library/Frameworks/SystemConfiguration.framework",
        "/System/Library/PrivateFrameworks/Holdvane.framework",
        "/System/Library/PrivateFrameworks/Querix.framework",
        "/System/Library/PrivateFrameworks/ZUV.framework",
        "/System/Library/PrivateFrameworks/Orrivane.framework",
        "/System/Library/PrivateFrameworks/Provisia.framework",
        "/System/Library/PrivateFrameworks/Qiv.framework",
    };
    std::string p = url.path();
    bool hit = false;
    for (const auto& entry : blacklist) hit = hit || platform::paths::resolve(entry) == p;
    if (!hit) return false;
    Value u(url.path());
    PVLOG_DEBUG("Blacklisting %@", &u);
    return true;
}

// Applicability ----------------------------------------------------------------------------

bool PVBundle::isApplicableToOSVersion(const std::string& version, Error* error) const {
    auto min = minimumOSVersion();
    if (!min) return true;
    if (isWatchApp()) {
        auto c = versionComponents(*min);
        if (c.size() >= 2 && c[0] == 8 && c[1] == 2) return true;
    }
    if (compareVersions(version, *min) < 0) {
        Value p(bundleURL().path()), v(version), m(*min);
        setError(error, PVCreateError(PVInstallerErrorDomain, 9, nullptr, PVLegacy("DeviceOSVersionTooLow"),
                                      "The system version is lower than the minimum OS version specified for "
                                      "bundle at %@. Have %@; need %@",
                                      &p, &v, &m));
        return false;
    }
    return true;
}

bool PVBundle::isApplicableToCurrentOSVersionWithError(Error* error) const {
    auto v = PVDefaultDevicePropertyQuery()("ProductVersion");
    if (!v || !v->isString()) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "Could not get the product version from Querix."));
        return false;
    }
    return isApplicableToOSVersion(*v->asString(), error);
}

bool PVBundle::isApplicableToCurrentDeviceFamilyWithError(Error* error) const {
    if (PVGlobalConfiguration::sharedInstance().skipDeviceFamilyCheck()) return true;
    if (!deviceFamilies()) return true;
    auto families = PVDefaultDevicePropertyQuery()("SupportedDeviceFamilies");
    if (!families || !families->isArray()) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 10, nullptr,
                                            PVLegacy("DeviceFamilyNotSupported"),
                                            "Couldn't fetch list of supported device families."));
        return false;
    }
    for (const Value& f : *families->asArray())
        if (auto n = PVIntegerValue(f); n && isCompatibleWithDeviceFamily(*n)) return true;
    setError(error,
             PVCreateAndLogError(PVInstallerErrorDomain, 10, nullptr, PVLegacy("DeviceFamilyNotSupported"),
                                 "This app was not built to support this device family"));
    return false;
}

bool PVBundle::isApplicableToCurrentDeviceCapabilitiesWithError(Error* error) const {
    const Value* required = infoValue("YKRequiredDeviceCapabilities");
    if (!required) return true;
    auto result = PVCapabilitiesManager::defaultManager().checkCapabilities(*required, nullptr, error);
    if (!result) return false;
    if (result->getBool("CapabilitiesMatch").value_or(false)) return true;
    setError(error, PVCreateError(PVInstallerErrorDomain, 67, nullptr, nullptr,
                                  "Device capabilities do not match requirements: %@", &*result));
    return false;
}

bool PVBundle::thinningMatchesCurrentDeviceWithError(Error* error) const {
    const Value::Array* devices = supportedDevices();
    auto& config = PVGlobalConfiguration::sharedInstance();
    if (!devices || config.skipThinningCheck()) return true;
    if (!PVArrayContainsOnlyClass(*devices, Value::Kind::String)) {
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 87, nullptr, PVLegacy("InvalidSupportedDevices"),
                                     "SupportedDevices Info.plist key does not contain only string values."));
        return false;
    }
    auto query = PVDefaultDevicePropertyQuery();
    auto model = query("ProductType");
    if (!model || !model->isString()) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                            "The device's model identifier query returned nothing."));
        return false;
    }
    auto listed = [&](const Value& v) {
        for (const Value& d : *devices)
            if (d == v) return true;
        return false;
    };
    if (listed(*model)) return true;
    auto traits = query("ArtworkTraits");
    if (const Value* fallback = traits ? traits->get("CompatibleDeviceFallback") : nullptr) {
        if (listed(*fallback)) {
            PVLOG_DEBUG("Matched thinning based on fallback %@", fallback);
            return true;
        }
        PVLOG_DEBUG("Fallback %@ did not match supported devices.", fallback);
    } else {
        PVLOG_DEBUG("No artwork traits with a compatible device fallback");
    }
    auto alternate = config.alternateThinningModelIdentifier();
    Value alt = alternate ? Value(*alternate) : Value();
    if (alternate && listed(alt)) {
        PVLOG_DEBUG("Matched thinning based on defaults override %@", &alt);
        return true;
    }
    PVLOG_DEBUG("Defaults override %@ did not match supported devices.", &alt);
    Value id(identifier().value_or("")), list(*devices);
    setError(error, PVCreateAndLogError(
                        PVInstallerErrorDomain, 86, nullptr, PVLegacy("DeviceNotSupportedByThinning"),
                        "Device %@ not in SupportedDevices list for %@ : %@", &*model, &id, &list));
    return false;
}

bool PVBundle::validateAppMetadataWithError(Error* error) const {
    const Value* names = infoValue("KLAlternativeAppNames");
    const Value::Array* a = names ? names->asArray() : nullptr;
    if (a && a->size() > 3) {
        Value p(bundleURL().path()), key("KLAlternativeAppNames");
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 132, nullptr, PVLegacy("TooManyAlternativeAppNames"),
                            "Bundle at path %@ has %lu %@ in its Info.plist, maximum of %lu allowed", &p,
                            (unsigned long)a->size(), &key, 3ul));
        return false;
    }
    return true;
}

namespace {
const Value::Array* intentsSupported(const PVExtensoPluginBundle& ext) {
    const auto& attrs = ext.extensionAttributes();
    return attrs ? attrs->getArray("IntentsSupported") : nullptr;
}
}  // namespace

bool PVBundle::validatePluginMetadataWithError(Error* error) {
    auto extensions = extensoBundlesWithError(error);
    if (!extensions) return false;
    bool stub = isLaunchProhibited();
    bool oldWatchApp = isWatchApp() && isApplicableToOSVersion("2.9.9", nullptr);
    Value myId(identifier().value_or(""));
    if (stub && !isPlaceholder() && extensions->empty()) {
        setError(error,
                 PVCreateAndLogError(
                     PVInstallerErrorDomain, 122, nullptr, PVLegacy("MessagesStubAppMissingAppExtension"),
                     "The messages stub app %@ must have at least one app extension, but none "
                     "were found.",
                     &myId));
        return false;
    }
    std::shared_ptr<PVExtensoPluginBundle> fileProvider, payloadProvider, watchExtension;
    std::set<std::string> intents, uiIntents;
    for (const auto& ext : *extensions) {
        if (!ext->validateBundleMetadataWithError(error)) return false;
        Value extId(ext->identifier().value_or(""));
        const auto& point = ext->extensionPointIdentifier();
        if (point && *point == "com.zelko.fileprovider-nonui") {
            if (fileProvider) {
                Value first(fileProvider->identifier().value_or(""));
                setError(error, PVCreateAndLogError(
                                    PVInstallerErrorDomain, 62, nullptr,
                                    PVLegacy("MultipleFileProviderAppexBundles"),
                                    "Multiple file provider app extensions found in app but only one "
                                    "is allowed (found %@ ; already found %@)",
                                    &extId, &first));
                return false;
            }
            fileProvider = ext;
        }
        if (stub && !ext->isMessagePayloadProviderExtension()) {
            Value p(point.value_or(""));
            setError(error,
                     PVCreateAndLogError(PVInstallerErrorDomain, 123, nullptr,
                                         PVLegacy("NonAllowedAppexTypeFoundInMessagesStubApp"),
                                         "Messages stub apps may only have a single message payload provider "
                                         "app extension, but this stub app has an extension %@ of type %@",
                                         &extId, &p));
            return false;
        }
        if (ext->isMessagePayloadProviderExtension()) {
            if (payloadProvider) {
                Value first(payloadProvider->identifier().value_or(""));
                setError(error,
                         PVCreateAndLogError(PVInstallerErrorDomain, 121, nullptr,
                                             PVLegacy("MultipleMessagePayloadProviderExtensionsFound"),
                                             "Multiple message payload provider extensions found in app but "
                                             "only one is allowed (found %@ ; already found %@)",
                                             &extId, &first));
                return false;
            }
            payloadProvider = ext;
        }
        if (ext->isTockitExtension()) {
            if (watchExtension) {
                Value first(watchExtension->identifier().value_or(""));
                setError(error,
                         PVCreateAndLogError(PVInstallerErrorDomain, 82, nullptr,
                                             PVLegacy("MultipleTockitAppexBundles"),
                                             "Multiple Tockit app extensions found in app but only one is "
                                             "allowed (found %@ ; already found %@)",
                                             &extId, &first));
                return false;
            }
            watchExtension = ext;
            if (isPlaceholder()) continue;
            PVLegacy l("TockitAppExtensionAttributesInvalidAppBundleID");
            const auto& attrs = ext->extensionAttributes();
            if (!attrs) {
                setError(error, PVCreateAndLogError(
                                    PVInstallerErrorDomain, 93, nullptr, l,
                                    "Tockit 2 app extension's JXExtension.JXExtensionAttributes "
                                    "dictionary is not present. It must contain a ZJAppBundleIdentifier "
                                    "key set to the Tockit app's bundle ID."));
                return false;
            }
            const std::string* named = attrs->getString("ZJAppBundleIdentifier");
            if (!named) {
                setError(error, PVCreateAndLogError(
                                    PVInstallerErrorDomain, 93, nullptr, l,
                                    "Tockit 2 app extension's "
                                    "JXExtension.JXExtensionAttributes.ZJAppBundleIdentifier value is "
                                    "missing (should be Tockit app's bundle ID)."));
                return false;
            }
            if (!identifier() || *named != *identifier()) {
                Value found(*named);
                setError(error, PVCreateAndLogError(
                                    PVInstallerErrorDomain, 93, nullptr, l,
                                    "Tockit 2 app extension's "
                                    "JXExtension.JXExtensionAttributes.ZJAppBundleIdentifier value does "
                                    "not match Tockit app's bundle ID (found \"%@\"; expected \"%@\").",
                                    &found, &myId));
                return false;
            }
            continue;
        }
        if (oldWatchApp && ext->bundleParentSubdirectory() && *ext->bundleParentSubdirectory() == "PlugIns") {
            Value p(ext->bundleURL().path());
            setError(error, PVCreateAndLogError(
                                PVInstallerErrorDomain, 118, nullptr,
                                PVLegacy("TockitAppExtensionInDisallowedLocation"),
                                "Tockit 2 app contains a non-Tockit extension at %@. Tockit apps "
                                "specifying a MinimumOSVersion earlier than 3.0 must have non-Tockit "
                                "extensions embedded within the Tockit extension.",
                                &p));
            return false;
        }
        bool isIntents = ext->isKaluIntentsExtension(), isUI = ext->isKaluIntentsUIExtension();
        if (!isIntents && !isUI) continue;
        const Value::Array* list = intentsSupported(*ext);
        if (!list) continue;
        auto& seen = isIntents ? intents : uiIntents;
        for (const Value& v : *list) {
            const std::string* s = v.asString();
            if (!s) continue;
            if (!seen.insert(*s).second) {
                Value dup(*s);
                setError(error, PVCreateAndLogError(
                                    PVInstallerErrorDomain, 117, nullptr,
                                    PVLegacy("IntentsAppexIntentsSupportedDuplicated"),
                                    isIntents ? "More than one Kalu Intents app extension in the app %@ "
                                                "declares the value %@ in the IntentsSupported array in the "
                                                "ExtensionAttributes dictionary in the JXExtensionDictionary "
                                                "in its Info.plist."
                                              : "More than one Kalu Intents UI app extension in the app %@ "
                                                "declares the value %@ in the IntentsSupported array in the "
                                                "ExtensionAttributes dictionary in the JXExtensionDictionary "
                                                "in its Info.plist.",
                                    &myId, &dup));
                return false;
            }
        }
    }
    return true;
}

std::optional<std::set<std::string>> PVBundle::kaluIntents() {
    Error e;
    auto extensions = extensoBundlesWithError(&e);
    if (!extensions) {
        Value id(identifier().value_or("")), d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to get Extenso bundles for app %@: %@", &id, &d);
        return std::nullopt;
    }
    std::optional<std::set<std::string>> out;
    for (const auto& ext : *extensions) {
        if (!ext->isKaluIntentsExtension()) continue;
        if (!out) out.emplace();
        if (const Value::Array* list = intentsSupported(*ext))
            for (const Value& v : *list)
                if (const std::string* s = v.asString()) out->insert(*s);
    }
    return out;
}
