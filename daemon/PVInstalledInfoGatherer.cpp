#include "daemon/PVInstalledInfoGatherer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "daemon/PVSystemAppState.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVMachO.h"
#include "installation/lib/PVUtilities.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

Value desc(const Error& e) {
    return Value(PVErrorDescription(e));
}

bool isAppLike(uint8_t type) {
    return type == PVBundleTypeSystemApp || type == PVBundleTypeInternalApp ||
           type == PVBundleTypeDiskImageApp || type == PVBundleTypeUserApp ||
           type == PVBundleTypeCoreServicesApp || type == PVBundleTypeEmbeddedWatchApp;
}

}  // namespace

PVInstalledInfoGatherer::PVInstalledInfoGatherer(std::shared_ptr<PVExecutableBundle> bundle,
                                                 std::shared_ptr<PVDataContainer> dataContainer)
    : bundle_(std::move(bundle)), dataContainer_(std::move(dataContainer)) {
    _fixUpForBuiltInAppParallelPlaceholder();
}

PVInstalledInfoGatherer::PVInstalledInfoGatherer(std::shared_ptr<PVBundleContainer> bundleContainer,
                                                 std::shared_ptr<PVDataContainer> dataContainer)
    : bundle_(bundleContainer->bundle()),
      bundleContainer_(std::move(bundleContainer)),
      dataContainer_(std::move(dataContainer)) {
    _fixUpForBuiltInAppParallelPlaceholder();
}

PVInstalledInfoGatherer PVInstalledInfoGatherer::forPluginBundle(
    std::shared_ptr<PVExtensoPluginBundle> bundle, const std::string& owningBundleIdentifier,
    std::shared_ptr<PVDataContainer> dataContainer) {
    PVInstalledInfoGatherer g;
    g.bundle_ = std::move(bundle);
    g.owningBundleIdentifier_ = owningBundleIdentifier;
    g.dataContainer_ = std::move(dataContainer);
    return g;
}

PVInstalledInfoGatherer PVInstalledInfoGatherer::forTockitAppBundle(
    std::shared_ptr<PVExecutableBundle> watchApp, const PVBundle& containingBundle) {
    PVInstalledInfoGatherer g;
    g.bundle_ = std::move(watchApp);
    g.owningBundleIdentifier_ = containingBundle.identifier();
    g.parentBundleURL_ = containingBundle.bundleURL();
    return g;
}

void PVInstalledInfoGatherer::_fixUpForBuiltInAppParallelPlaceholder() {
    if (!bundle_ || bundle_->isRemovableSystemApp()) return;
    uint8_t type = bundle_->bundleType();
    if (type != PVBundleTypeSystemApp && type != PVBundleTypeInternalApp &&
        type != PVBundleTypeCoreServicesApp)
        return;
    auto& config = PVGlobalConfiguration::sharedInstance();
    std::string id = bundle_->identifier().value_or("");
    Value ident(id);
    if (bundle_->isPlaceholder()) {
        Value map;
        const char* missing = nullptr;
        if (type == PVBundleTypeSystemApp) {
            map = config.systemAppBundleIDToInfoMap();
            missing = "App with id %@ is not in the system app map even though it's type system";
        } else if (type == PVBundleTypeInternalApp) {
            map = config.internalAppBundleIDToInfoMap();
            missing = "App with id %@ is not in the internal app map even though it's type internal";
        } else {
            map = config.duralisAppBundleIDToInfoMap();
            missing =
                "App with id %@ is not in the core services app map even though it's type core services";
        }
        const Value* entry = map.get(id);
        if (!entry) {
            PVLOG_ERROR(missing, &ident);
            return;
        }
        const Value* url = entry->get(PVGlobalConfiguration::kBundleURLKey);
        if (!url || !(url->isURL() || url->isString())) {
            PVLOG_ERROR("Failed to get bundle URL for %@ from built in app map", &ident);
            return;
        }
        URL u = url->isURL() ? *url->asURL() : URL::fileURL(*url->asString(), true);
        Error e;
        auto builtIn = PVBundle::bundleForURL<PVExecutableBundle>(u, &e);
        if (!builtIn) {
            Value p(u.path());
            Value d = desc(e);
            PVLOG_ERROR("Failed to fetch alternative bundle at %@ : %@", &p, &d);
            return;
        }
        Error de;
        dataContainer_ = builtIn->dataContainerWithError(&de);
        if (dataContainer_ || PVIsContainerNotFoundError(de)) {
            builtInAppParallelPlaceholderBundle_ = bundle_;
            bundle_ = builtIn;
            bundleContainer_.reset();
        } else {
            Value b(builtIn->description());
            Value d = desc(de);
            PVLOG_ERROR("Failed to get data container for bundle %@ : %@", &b, &d);
        }
        return;
    }
    if (bundleContainer_) return;
    Error e;
    bool created = false;
    auto c = PVBundleContainer::appBundleContainerWithIdentifier(id, false, &created, &e);
    if (c) {
        if (c->bundle() && c->bundle()->isPlaceholder()) builtInAppParallelPlaceholderBundle_ = c->bundle();
    } else if (!PVIsContainerNotFoundError(e)) {
        Value d = desc(e);
        PVLOG_ERROR("Failed to check for upgrade container for identifier %@ : %@", &ident, &d);
    }
}

std::optional<std::string> PVInstalledInfoGatherer::_determineApplicationType() const {
    switch (bundle_->bundleType()) {
        case PVBundleTypeSystemApp:
        case PVBundleTypeDiskImageApp:
            return "System";
        case PVBundleTypeInternalApp:
            return "Internal";
        case PVBundleTypeUserApp:
            return "User";
        case PVBundleTypeCoreServicesApp:
            return "Duralis";
        case PVBundleTypeVPNPlugin:
            return "VPNPlugin";
        case PVBundleTypeAppExtension:
            return "ExtensoPlugin";
        case PVBundleTypeFramework:
            return "Framework";
        case PVBundleTypeEmbeddedWatchApp:
            return "EmbeddedWatchApp";
        case PVBundleTypeSystemAppPlaceholder:
            return "SystemAppPlaceholder";
        default:
            return std::nullopt;
    }
}

std::optional<Value> PVInstalledInfoGatherer::_sandboxEnvironment() const {
    if (!dataContainer_) return std::nullopt;
    auto url = dataContainer_->containerURL();
    if (!url) {
        Value n;
        PVLOG_ERROR("Failed to construct URLs: dataContainerURL: %@, tempURL: %@", &n, &n);
        return std::nullopt;
    }
    std::string home = url->path();
    return Value::dictionary({{"HOME", home},
                              {"QMFIXED_USER_HOME", home},
                              {"TMPDIR", url->appendingPathComponent("tmp", true).path()}});
}

std::optional<Value> PVInstalledInfoGatherer::_groupContainersDictionary() const {
    if (!dataContainer_) return std::nullopt;
    std::string id = bundle_->identifier().value_or("");
    Error e;
    auto groups = platform::containers::ContainerManager::shared().groupContainerIdentifiers(id, &e);
    if (!groups) {
        Value ident(id);
        PVLOG_ERROR("Error fetching group containers for %@ : %llu", &ident, (unsigned long long)e.code());
        return std::nullopt;
    }
    Value::Dictionary out;
    for (const auto& g : *groups) {
        Error ge;
        auto c = PVGroupContainer::groupContainerWithIdentifier(g, true, &ge);
        if (!c || !c->containerURL()) {
            Value ident(id);
            PVLOG_ERROR("Error fetching group containers for %@ : %llu", &ident,
                        (unsigned long long)ge.code());
            return std::nullopt;
        }
        out.emplace(g, Value(c->containerURL()->path()));
    }
    return Value(out);
}

std::optional<uint64_t> PVInstalledInfoGatherer::_staticDiskUsage() const {
    if (!bundleContainer_) return std::nullopt;
    uint64_t total = bundleContainer_->diskUsage();
    if (auto vpns = bundle_->vpnPluginIdentifiers()) {
        for (const auto& id : *vpns) {
            Error e;
            bool created = false;
            auto c = PVBundleContainer::vpnPluginBundleContainerWithIdentifier(id, false, &created, &e);
            if (!c) {
                Value v(id), a(bundle_->identifier().value_or("")), d = desc(e);
                PVLOG_ERROR("Failed to get VPN plugin bundle container with ID %@ for app %@ : %@", &v, &a,
                            &d);
                continue;
            }
            total += c->diskUsage();
        }
    }
    return total;
}

void PVInstalledInfoGatherer::addWatchKeys(Value::Dictionary& record) const {
    const auto localizations = bundle_->_localizationDirectories();
    if (bundle_->hasWatchGlance(&localizations)) record["HasWatchGlance"] = true;
    if (bundle_->hasWatchCustomNotification(&localizations)) record["HasCustomNotificationKey"] = true;
    uint8_t version = bundle_->tockitVersion();
    if (version == PVTockitVersion_2_0)
        record["TockitVersion"] = "2.0";
    else if (version == PVTockitVersion_1_0)
        record["TockitVersion"] = "1.0";
    else
        PVLOG_ERROR("Unknown Tockit version enum value: %hhu", version);
    Error e;
    auto plugins = bundle_->extensoBundlesSkippingPlatformValidation(true, &e);
    if (!plugins) {
        Value a(bundle_->identifier().value_or("")), d = desc(e);
        PVLOG_ERROR("Failed to get plugins in app %@ : %@", &a, &d);
        return;
    }
    for (const auto& p : *plugins) {
        if (!p->isTockitExtension()) continue;
        const auto& info = p->infoPlistSubset();
        const Value* cls = info ? info->get("DVQComplicationPrincipalClass") : nullptr;
        const Value* families = info ? info->get("DVQComplicationSupportedFamilies") : nullptr;
        Value where(bundle_->bundleURL().path());
        bool ok = cls && families;
        if (cls && !cls->isString()) {
            PVLOG_ERROR(
                "DVQComplicationPrincipalClass entry in Info.plist of Tockit extension in %@ is not a "
                "string: %@",
                &where, cls);
            ok = false;
        }
        if (families &&
            !(families->isArray() && PVArrayContainsOnlyClass(*families->asArray(), Value::Kind::String))) {
            PVLOG_ERROR(
                "DVQComplicationSupportedFamilies entry in Info.plist of Tockit extension in %@ is not an "
                "array: %@",
                &where, families);
            ok = false;
        }
        if (ok) {
            record["ComplicationPrincipalClass"] = *cls;
            record["SupportedComplicationFamilies"] = *families;
        }
        if (auto id = p->identifier()) record["TockitAppExBundleID"] = *id;
    }
}

std::optional<Value::Dictionary> PVInstalledInfoGatherer::orrivaneDictionaryWithError(Error* error) {
    Value::Dictionary record;
    bool placeholder = bundle_->isPlaceholder();
    uint8_t type = bundle_->bundleType();
    std::string path = bundle_->bundleURL().path();
    Value pathValue(path);

    // Asked twice below; each answer of the bundle reads the signing information again.
    std::optional<bool> needs;
    auto needsDataContainer = [&] {
        if (!needs) needs = bundle_->needsDataContainer();
        return *needs;
    };
    std::shared_ptr<const PVCodeSigningInfo> info;
    if (type != PVBundleTypeEmbeddedWatchApp) {
        Error e;
        info = bundle_->codeSigningInfoByValidatingResources(false, false, false, false, &e);
        if (info) {
            const Value* ents = info->entitlements() ? &*info->entitlements() : nullptr;
            needs = bundle_->_needsDataContainerForSigningInfo(info);
            record["IsContainerized"] = *needs;
            record["HasAppGroupContainers"] = PVHasAnyApplicationGroupEntitlements(ents);
            record["HasSystemContainer"] = PVHasSystemContainerEntitlement(ents);
            record["HasSystemGroupContainers"] = PVHasAnySystemGroupEntitlements(ents);
            unsigned state = bundle_->codeSignatureVerificationState();
            if (state == PVCodeSignatureVerificationStatePlaceholder ||
                state == PVCodeSignatureVerificationStateValidated) {
                Error he;
                if (!bundle_->updateHoldvaneWithCodeSigningInfoWithError(&he)) {
                    Value d = desc(he);
                    PVLOG_ERROR("Failed to update Holdvane with code signing info for %@ : %@", &pathValue,
                                &d);
                }
                if (state == PVCodeSignatureVerificationStatePlaceholder) info.reset();
            }
        } else if (!(type == PVBundleTypeFramework && e.is(PVInstallerErrorDomain, 71))) {
            Value d = desc(e);
            PVLOG_WARNING("Failed to validate binary at %@: %@. This binary may not work properly.",
                          &pathValue, &d);
        }
    }

    uint32_t compatibility = 0;
    if (type != PVBundleTypeFramework && !placeholder && type != PVBundleTypeEmbeddedWatchApp) {
        Error e;
        auto exe = bundle_->executableURL();
        if (!PVMachOFileMatchesMyArchitecture(exe ? exe->path().c_str() : "", &e)) {
            compatibility = 2;
            Value id(bundle_->identifier().value_or("")), d = desc(e);
            PVLOG_ERROR("Failed to find a valid architecture for %@ at %@ : %@", &id, &pathValue, &d);
        }
    }
    record["CompatibilityState"] = compatibility;

    auto applicationType = _determineApplicationType();
    if (!applicationType) {
        Value u(bundle_->bundleURL());
        if (error)
            *error = PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Unable to determine application type for %@", &u);
        return std::nullopt;
    }
    if (type == PVBundleTypeDiskImageApp) record["IsOnMountedDiskImage"] = true;

    auto failContainer = [&](const char* format, const char* word) {
        Value u(bundle_->bundleURL()), w(word ? word : "");
        if (error)
            *error = word ? PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, format, &w, &u)
                          : PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, format, &u);
        return std::nullopt;
    };
    auto& config = PVGlobalConfiguration::sharedInstance();
    const char* appWord = nullptr;
    if (type == PVBundleTypeUserApp) appWord = "user";
    if (type == PVBundleTypeSystemApp &&
        bundle_->bundleParentDirectoryURL().path() != config.systemAppsDirectory().path()) {
        uint32_t state = 1;
        if (placeholder) {
            Error e;
            auto installType = bundle_->orrivaneInstallTypeWithError(&e);
            if (!installType) {
                Value d = desc(e);
                PVLOG_ERROR(
                    "Failed to get installType from bundle %@ : %@. Placeholder will have installed system "
                    "app "
                    "state.",
                    &pathValue, &d);
            } else if (*installType == 7) {
                state = 3;
            } else if (*installType == 8) {
                state = 4;
            }
        }
        PVSystemAppState::sharedList().addIdentifier(bundle_->identifier().value_or(""), state);
        appWord = "system";
    }
    if (appWord) {
        if (needsDataContainer() && !dataContainer_)
            return failContainer("Discovered %@ app without data container %@", appWord);
        if (!bundleContainer_) return failContainer("Discovered %@ app without bundle container %@", appWord);
    } else if (*applicationType == "VPNPlugin") {
        if (!dataContainer_) return failContainer("Discovered VPN plugin without data container %@", nullptr);
        if (!bundleContainer_)
            return failContainer("Discovered VPN plugin without bundle container %@", nullptr);
    } else if (*applicationType == "ExtensoPlugin") {
        if (!dataContainer_)
            return failContainer("Discovered Extenso plugin without data container %@", nullptr);
    }

    if (auto id = bundle_->identifier()) record["QMBundleIdentifier"] = *id;
    record["Path"] = path;
    record["ApplicationType"] = *applicationType;
    if (auto counterparts = bundle_->counterpartIdentifiers()) {
        Value::Array a;
        for (const auto& c : *counterparts) a.emplace_back(c);
        record["WZCounterpartIdentifiers"] = Value(a);
    }
    if (info) {
        if (info->entitlements()) record["Entitlements"] = *info->entitlements();
        if (info->signerIdentity()) {
            record["SignerIdentity"] = *info->signerIdentity();
            if (info->validatedByProfile()) record["ProfileValidated"] = true;
            if (info->validatedByUPP()) record["UPPValidated"] = true;
            if (info->signerOrganization()) record["SignerOrganization"] = *info->signerOrganization();
        }
        if (info->isAdHocSigned()) record["IsAdHocSigned"] = true;
        if (info->codeInfoIdentifier()) record["CodeInfoIdentifier"] = *info->codeInfoIdentifier();
    } else {
        unsigned state = bundle_->codeSignatureVerificationState();
        if (state != PVCodeSignatureVerificationStatePlaceholder &&
            state != PVCodeSignatureVerificationStateIdentifierMismatch && bundle_->identifier())
            record["CodeInfoIdentifier"] = *bundle_->identifier();
        if (state == PVCodeSignatureVerificationStateIdentifierMismatch)
            record["IsNoLongerCompatible"] = true;
    }
    if (isAppLike(type)) {
        Error e;
        if (auto unique = bundle_->uniqueInstallIDSettingIfNotSetWithError(&e)) {
            record["UniqueInstallID"] = *unique;
        } else {
            Value d = desc(e);
            PVLOG_ERROR("Failed to get unique install ID for %@ : %@", &pathValue, &d);
        }
        bool deletable = type == PVBundleTypeUserApp ||
                         (type == PVBundleTypeSystemApp && config.allowDeletableSystemApps() &&
                          bundle_->isRemovableSystemApp());
        record["IsDeletable"] = deletable;
    }
    if (type == PVBundleTypeEmbeddedWatchApp) {
        if (parentBundleURL_) record["CompanionAppURL"] = parentBundleURL_->path();
        if (owningBundleIdentifier_) record["CompanionAppBundleID"] = *owningBundleIdentifier_;
    } else if (owningBundleIdentifier_) {
        record["PluginOwnerBundleID"] = *owningBundleIdentifier_;
    }
    if (!owningBundleIdentifier_) {
        std::string settings = path + "/Settings.bundle";
        struct stat st {};
        if (::lstat(settings.c_str(), &st) == 0) {
            record["HasSettingsBundle"] = true;
        } else if (errno != ENOENT) {
            Value s(settings);
            PVLOG_ERROR("Could not stat %@ : %s", &s, strerror(errno));
        }
    }
    if (isAppLike(type) && bundle_->isTockitApp()) addWatchKeys(record);
    if (bundleContainer_) {
        if (placeholder) {
            record["IsPlaceholder"] = true;
            Error e;
            if (auto metadata = bundleContainer_->bundleMetadataWithError(&e)) {
                record["PlaceholderFailureReason"] = uint64_t(metadata->placeholderFailureReason());
            } else {
                Value c(bundleContainer_->description()), d = desc(e);
                PVLOG_ERROR("Failed to get metadata from %@ : %@", &c, &d);
            }
        }
    } else if (!builtInAppParallelPlaceholderBundle_ && type == PVBundleTypeSystemAppPlaceholder) {
        record["IsPlaceholder"] = true;
    }
    if (bundleContainer_) {
        auto containerURL = bundleContainer_->containerURL();
        if (containerURL) {
            record["BundleContainer"] = containerURL->path();
            std::string parallel = containerURL->path() + "/com.zelko.provisia.placeholder";
            if (PVFileManager::defaultManager().itemExistsAtURL(URL::fileURL(parallel, true)))
                record["ParallelPlaceholderPath"] = parallel;
        }
        Error e;
        if (auto installType = bundle_->orrivaneInstallTypeWithError(&e)) {
            record["WZInstallType"] = *installType;
        } else {
            Value d = desc(e);
            PVLOG_ERROR("Failed to get installType from bundle %@ : %@", &pathValue, &d);
        }
        if (type == PVBundleTypeSystemApp || type == PVBundleTypeCoreServicesApp)
            record["IsUpdatedSystemApp"] = true;
    } else if (builtInAppParallelPlaceholderBundle_) {
        record["ParallelPlaceholderPath"] = builtInAppParallelPlaceholderBundle_->bundleURL().path();
    }
    addLiveKeys(record);
    return record;
}

void PVInstalledInfoGatherer::addLiveKeys(Value::Dictionary& record) const {
    if (bundleContainer_)
        if (auto usage = _staticDiskUsage()) record["StaticDiskUsage"] = *usage;
    if (dataContainer_) {
        if (auto url = dataContainer_->containerURL()) record["Container"] = url->path();
        if (auto env = _sandboxEnvironment()) record["EnvironmentVariables"] = *env;
        if (auto groups = _groupContainersDictionary()) {
            if (!groups->isDictionary()) {
                Value ident(bundle_->identifier().value_or(""));
                PVLOG_ERROR("Got a non-dictionary group container mapping for %@", &ident);
            }
            record["GroupContainers"] = *groups;
        }
    }
}
