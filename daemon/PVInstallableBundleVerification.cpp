#include "daemon/PVErrorOut.h"
#include "daemon/PVInstallableBundle.h"
#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVMachO.h"
#include "platform/containers/ContainerManager.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

const Value* entitlementsOf(const PVCodeSigningInfo& info) {
    return info.entitlements() ? &*info.entitlements() : nullptr;
}

bool enforcementDisabled() {
    return PVGlobalConfiguration::sharedInstance().codeSigningEnforcementIsDisabled();
}

}  // namespace

std::shared_ptr<const PVCodeSigningInfo> PVInstallableBundle::_validateBundle(
    const std::shared_ptr<PVExecutableBundle>& b, bool validatingResources,
    bool performingOnlineAuthorization, bool checkingTrustCacheIfApplicable, bool verifyingForMigrator,
    bool allowingFreeProfileValidation, Error* error) {
    Error e;
    auto info = b->codeSigningInfoByValidatingResources(validatingResources, performingOnlineAuthorization,
                                                        true, checkingTrustCacheIfApplicable, &e);
    if (!info) {
        // A migrated app keeps its notice, but a bundle whose signature failed never goes on.
        if (verifyingForMigrator) {
            Value d(b->identifier().value_or(b->bundleURL().path()));
            PVLOG_NOTICE(
                "Allowing app with failed verification for %@ to proceed with installation because it's "
                "being migrated.",
                &d);
        }
        PVFail(error, std::move(e));
        return nullptr;
    }
    unsigned state = b->codeSignatureVerificationState();
    if (!(state == PVCodeSignatureVerificationStateValidated ||
          (isPlaceholderInstall() && state == PVCodeSignatureVerificationStatePlaceholder))) {
        Value d(b->description());
        PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                          "Unexpectedly failed to validate code signing (status %lu) for %@",
                                          (unsigned long)state, &d));
        return nullptr;
    }
    if (!b->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(*info, error)) return nullptr;
    if (state == PVCodeSignatureVerificationStateValidated && info->validatedByFreeProfile() &&
        !allowingFreeProfileValidation) {
        Value id(b->identifier().value_or(""));
        PVFail(error, PVCreateAndLogError(
                          PVInstallerErrorDomain, 111, nullptr, PVLegacy("ApplicationVerificationFailed"),
                          "The bundle being installed with bundle ID %@ is authorized by a free "
                          "provisioning profile, but apps validated by those are not allowed to be "
                          "installed from this source.",
                          &id));
        return nullptr;
    }
    return info;
}

bool PVInstallableBundle::performVerificationWithError(Error* error) {
    if (!PVInstallable::performVerificationWithError(error)) return false;
    reportProgress("VerifyingApplication", 40);
    const std::string* type = stringOption("PackageType");
    bool developer = type && *type == "Developer";
    bool system = type && *type == "System";
    bool migrator = boolOption("VerifyForMigrator");
    bool allowFree = boolOption("AllowInstallLocalProvisioned");
    bool validateResources = !(migrator || developer);
    const auto& app = bundle();
    Value ident(app->identifier().value_or(""));

    auto info = _validateBundle(app, validateResources, true, true, migrator, allowFree, error);
    if (!info) return false;
    if (developer) {
        const char* notice = nullptr;
        if (!info->validatedByProfile())
            notice =
                "App %@ is being installed in a way that would ordinarily skip resource validation, but "
                "because "
                "it's not validated by a profile we're going to validate resources anyway.";
        else if (info->validatedByUPP())
            notice =
                "App %@ is being installed in a way that would ordinarily skip resource validation, but "
                "because "
                "it's validated by a UPP we're going to validate resources anyway.";
        else if (PVHasSystemApplicationEntitlement(entitlementsOf(*info)) && !enforcementDisabled())
            notice =
                "App %@ is being installed in a way that would ordinarily skip resource validation, but "
                "because "
                "of how it's signed we're going to validate resources anyway.";
        if (notice) {
            PVLOG_NOTICE(notice, &ident);
            info = _validateBundle(app, true, true, true, migrator, allowFree, error);
            if (!info) return false;
        }
    }
    for (const auto& f : frameworkBundles())
        if (!_validateBundle(f, validateResources, false, true, migrator, allowFree, error)) return false;
    for (const auto& p : pluginBundles())
        if (!_validateBundle(p, validateResources, false, true, migrator, allowFree, error)) return false;
    if (PVHasTavelServicesAllowedEntitlement(entitlementsOf(*info)) &&
        !_verifyTavelServices(validateResources, migrator, allowFree, error))
        return false;
    if (!_verifyExtensionDataContainers(error)) return false;

    const auto& existing = existingBundleContainer();
    if (isPlaceholderInstall()) {
        if (!existing) {
            PVLOG_DEBUG("%@: Initial placeholder install; skipping application-identifier check", &ident);
        } else if (existing->bundle() && !existing->bundle()->isPlaceholder() &&
                   !boolOption("DowngradeToPlaceholder")) {
            PVLOG_DEBUG("%@: Parallel placeholder install or upgrade; skipping application-identifier check",
                        &ident);
        } else if (!_reconcilePlaceholderEntitlements(*info, error)) {
            return false;
        }
        return true;
    }
    if (!_validateApplicationIdentifierForNewBundleSigningInfo(*info, error)) return false;

    if (enforcementDisabled()) {
        PVLOG_NOTICE("Boot-args disabled code signing enforcement so not validating app as Tockit app.");
    } else if (system) {
        PVLOG_NOTICE("Installing a system app so not validating app as Tockit app.");
    } else if (!_verifyTockitRules(*info, error)) {
        return false;
    }
    const Value* ents = entitlementsOf(*info);
    if (app->bundleType() == PVBundleTypeVPNPlugin && !PVHasVPNEntitlement(ents))
        return PVFail(
            error, PVCreateAndLogError(PVInstallerErrorDomain, 65, nullptr,
                                       PVLegacy("ApplicationVerificationFailed"),
                                       "VPN plugins must have either the "
                                       "\"com.zelko.networking.vpn.configuration\" or "
                                       "\"com.zelko.networking.filtering.configuration\" entitlements, and "
                                       "this has neither. Rejecting installation."));
    if (!enforcementDisabled() && checkIncomingUpgradeEntitlement() && !PVHasUpgradeEnabledEntitlement(ents))
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 16, nullptr,
                                                 PVLegacy("ApplicationVerificationFailed"),
                                                 "System app upgrade is missing upgrade entitlement"));
    bool systemEntitled = PVHasSystemApplicationEntitlement(ents);
    if (system && !systemEntitled)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 127, nullptr,
                                                 PVLegacy("ApplicationVerificationFailed"),
                                                 "System app install missing system app entitlement"));
    if (!system && app->isRemovableSystemApp() && !systemEntitled)
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 127, nullptr,
                                          PVLegacy("ApplicationVerificationFailed"),
                                          "Install of known system app missing system app entitlement"));
    if (checkIncomingUpgradeEntitlement() && !PVHasContainerRequiredEntitlement(ents) &&
        !(PVHasNoContainerEntitlement(ents) && PVHasPlatformApplicationEntitlement(ents)))
        return PVFail(
            error, PVCreateAndLogError(PVInstallerErrorDomain, 58, nullptr,
                                       PVLegacy("ApplicationVerificationFailed"),
                                       "System apps installed in bundle containers (removable system apps or "
                                       "upgraded system apps) must have either the "
                                       "com.zelko.private.security.container-required entitlement or the "
                                       "com.zelko.private.security.no-container and platform-application "
                                       "entitlements."));
    auto matches = [&](const PVExecutableBundle& b) {
        auto exe = b.executableURL();
        return PVMachOFileMatchesMyArchitecture(exe ? exe->path().c_str() : "", error);
    };
    if (!matches(*app)) return false;
    for (const auto& p : pluginBundles())
        if (!matches(*p)) return false;
    for (const auto& s : tavelServiceBundles())
        if (!matches(*s)) return false;
    return true;
}

bool PVInstallableBundle::_verifyTavelServices(bool validateResources, bool migrator, bool allowFree,
                                               Error* error) {
    const auto& app = bundle();
    auto services = app->tavelServiceBundlesWithError(error);
    if (!services) return false;
    setTavelServiceBundles(*services);
    auto& map = mutableIdentifiersMap();
    for (const auto& s : *services) {
        std::string id = s->identifier().value_or("");
        auto it = map.find(id);
        if (it != map.end()) {
            Value path(s->bundleURL().path()), ident(id),
                other(it->second.asURL() ? it->second.asURL()->path() : "");
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 57, nullptr, PVLegacy("DuplicateIdentifier"),
                                     "Found bundle at %@ with the same identifier (%@) as bundle at %@",
                                     &path, &ident, &other));
        }
        map.emplace(id, Value(s->bundleURL()));
    }
    auto& fm = PVFileManager::defaultManager();
    if (isPlaceholderInstall())
        for (const auto& s : *services)
            if (!fm.markBundleAsPlaceholder(s->bundleURL(), error)) return false;
    PVProgressBlock progress = [this](const std::string& status, double percent) {
        reportProgress(status, int(percent));
    };
    for (const auto& s : *services) s->installEmbeddedProvisioningProfileWithProgress(progress);
    for (const auto& s : *services)
        if (!_validateBundle(s, validateResources, false, true, migrator, allowFree, error)) return false;
    for (const auto& s : *services) {
        const auto& infoPlist = s->infoPlistSubset();
        const Value* service = infoPlist ? infoPlist->get("TavelService") : nullptr;
        if (!service) continue;
        Value path(s->bundleURL().path());
        if (!service->isDictionary()) {
            Value kind(Value::kindName(service->kind()));
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 113, nullptr, nullptr,
                                     "TavelService key in Info.plist of Tavel service at %@ has illegal "
                                     "value type: %@",
                                     &path, &kind));
        }
        const Value* serviceType = service->get("ServiceType");
        if (!serviceType) continue;
        if (!serviceType->isString()) {
            Value kind(Value::kindName(serviceType->kind()));
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 51, nullptr, nullptr,
                                     "TavelService's ServiceType key in Info.plist of service at %@ has "
                                     "illegal value type: %@",
                                     &path, &kind));
        }
        if (*serviceType->asString() != "Application")
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 51, nullptr, nullptr,
                                     "TavelService's ServiceType key in Info.plist of service at %@ has "
                                     "illegal value: %@ (must be \"Application\")",
                                     &path, serviceType));
    }
    Value ident(app->identifier().value_or(""));
    PVLOG_NOTICE("Enabling Tavel services in %@", &ident);
    setTavelServiceBundlesEnabled(true);
    return true;
}

bool PVInstallableBundle::_verifyExtensionDataContainers(Error* error) {
    std::string appID = bundle()->identifier().value_or("");
    for (const auto& p : pluginBundles()) {
        Error e;
        auto container = p->dataContainerWithError(&e);
        if (!container) {
            if (PVIsContainerNotFoundError(e)) continue;
            Value d(p->description());
            return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, &e, nullptr,
                                                     "Failed to look up data container for plugin %@", &d));
        }
        auto plugin = std::dynamic_pointer_cast<PVPluginDataContainer>(container);
        auto parent = plugin ? plugin->parentBundleID() : std::nullopt;
        if (parent && *parent != appID) {
            Value cid(container->container().identifier()), pid(*parent);
            return PVFail(
                error, PVCreateAndLogError(PVInstallerErrorDomain, 88, nullptr,
                                           PVLegacy("AppexBundleIDConflictWithOtherIdentifier"),
                                           "An app extension with the identifier %@ is already installed as "
                                           "part of the bundle with identifier %@",
                                           &cid, &pid));
        }
        if (!parent && container->status() != PVContainerStatusSafeHarbor) {
            Value d(container->description());
            PVLOG_ERROR("No parent bundle ID set for plugin container %@", &d);
        }
    }
    return true;
}

bool PVInstallableBundle::_reconcilePlaceholderEntitlements(const PVCodeSigningInfo& info, Error* error) {
    const auto& app = bundle();
    const auto& existingBundle = existingBundleContainer()->bundle();
    Value ident(app->identifier().value_or(""));
    Error ignored;
    auto existingInfo = existingBundle ? existingBundle->codeSigningInfoByValidatingResources(
                                             false, false, false, false, &ignored)
                                       : nullptr;
    const Value* existing = existingInfo ? entitlementsOf(*existingInfo) : nullptr;
    const Value* supplied = entitlementsOf(info);
    if (!existing) {
        Value p(existingBundle ? existingBundle->bundleURL().path() : "");
        PVLOG_NOTICE(
            "%@: Failed to fetch entitlements from existing installed bundle at %@; we won't be able to "
            "authenticate its upgrade.",
            &ident, &p);
        return true;
    }
    auto existingID = PVCopyApplicationIdentifierEntitlement(existing);
    bool write = false;
    if (!supplied) {
        PVLOG_NOTICE("%@: No placeholder entitlements supplied; writing existing.", &ident);
        write = true;
    } else if (!existingID) {
        PVLOG_NOTICE(
            "%@: Existing bundle has no application-identifier entitlement; we can't authenticate its "
            "upgrade.",
            &ident);
        return true;
    } else if (auto suppliedID = PVCopyApplicationIdentifierEntitlement(supplied); !suppliedID) {
        PVLOG_NOTICE(
            "%@: No application-identifier was in the supplied entitlements but the existing installed "
            "placeholder has it; replacing supplied entitlements with existing.",
            &ident);
        write = true;
    } else if (*suppliedID != *existingID) {
        Value s(*suppliedID), x(*existingID);
        PVLOG_NOTICE(
            "%@: Supplied application-identifier in placeholder, \"%@\", was not equal to installed "
            "application-identifier, \"%@\"; replacing supplied entitlements with existing.",
            &ident, &s, &x);
        write = true;
    }
    if (!write) return _validateApplicationIdentifierForNewBundleSigningInfo(info, error);
    Error e;
    if (!PVWritePlaceholderEntitlements(app->bundleURL(), *existing, &e)) {
        Value d(PVErrorDescription(e));
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 4, &e, nullptr,
                                          "%@: Unable to write placeholder entitlements into downgrade "
                                          "placeholder: %@",
                                          &ident, &d));
    }
    // What is checked is what was written, as the bundle now reads it.
    auto reread = app->codeSigningInfoByValidatingResources(false, false, true, false, error);
    return reread && _validateApplicationIdentifierForNewBundleSigningInfo(*reread, error);
}

bool PVInstallableBundle::_validateApplicationIdentifierForNewBundleSigningInfo(const PVCodeSigningInfo& info,
                                                                                Error* error) {
    const auto& app = bundle();
    Value ident(app->identifier().value_or(""));
    auto newID = PVCopyApplicationIdentifierEntitlement(entitlementsOf(info));
    if (!newID) {
        if (!(enforcementDisabled() && info.isAdHocSigned()))
            return PVFail(
                error, PVCreateAndLogError(PVInstallerErrorDomain, 63, nullptr,
                                           PVLegacy("ApplicationVerificationFailed"),
                                           "Application is missing the application-identifier entitlement."));
        PVLOG_NOTICE(
            "INTERNAL-ONLY BEHAVIOR: allowing app %@ to have missing application-identifier entitlement.",
            &ident);
    }
    const auto& existing = existingBundleContainer();
    if (!existing || !existing->bundle() || !newID) {
        PVLOG_DEBUG("Skipping application-identifier check for %@", &ident);
        return true;
    }
    Error ignored;
    auto oldInfo =
        existing->bundle()->codeSigningInfoByValidatingResources(false, false, false, false, &ignored);
    auto oldID = oldInfo ? PVCopyApplicationIdentifierEntitlement(entitlementsOf(*oldInfo)) : std::nullopt;
    if (!oldInfo || !oldID) {
        if (isPlaceholderInstall()) {
            PVLOG_NOTICE("Allowing placeholder upgrade without existing entitlements for %@", &ident);
        } else {
            PVLOG_NOTICE(
                "Allowing update to app %@ even though the older version does not have the "
                "application-identifier entitlement.",
                &ident);
            std::string id = app->identifier().value_or("");
            PVAddValueToUsageCounter(
                (!oldInfo || oldInfo->validatedByProfile()
                     ? "com.zelko.Provisia.InstalledMissingApplicationIdentifier."
                     : "com.zelko.Provisia.InstalledZelkoSignedMissingApplicationIdentifier.") +
                    id,
                1);
        }
        return true;
    }
    if (!isPlaceholderInstall()) {
        const Value* newEnts = entitlementsOf(info);
        const Value* oldEnts = entitlementsOf(*oldInfo);
        bool newProfile = info.validatedByProfile(), oldProfile = oldInfo->validatedByProfile();
        bool newBeta = PVHasBetaReportsActiveEntitlement(newEnts),
             oldBeta = PVHasBetaReportsActiveEntitlement(oldEnts);
        const char* skip = nullptr;
        if (!newProfile && !oldProfile)
            skip =
                "Skipping application-identifier check because both existing app and app being installed are "
                "not "
                "validated by a profile.";
        else if (newBeta && oldBeta)
            skip =
                "Skipping application-identifier check because both existing app and app being installed are "
                "Trialva apps.";
        else if (!newProfile && oldBeta)
            skip =
                "Skipping application-identifier check because existing installed app is a Trialva app and "
                "app "
                "being installed is not validated by a profile.";
        else if (newBeta && !oldProfile)
            skip =
                "Skipping application-identifier check because existing installed app is a not validated by "
                "a "
                "profile and app being installed is a Trialva app.";
        if (skip) {
            PVLOG_DEBUG("%s", skip);
            return true;
        }
    }
    if (*oldID == *newID) return true;
    Value o(*oldID), n(*newID);
    PVLOG_DEBUG(
        "Application identifiers (old:\"%@\", new:\"%@\") did not match; trying "
        "previous-application-identifiers.",
        &o, &n);
    auto previous = PVCopyPreviousApplicationIdentifiersEntitlement(entitlementsOf(info));
    if (previous)
        for (const auto& p : *previous)
            if (p == *oldID) return true;
    Value list(previous ? Value([&] {
        Value::Array a;
        for (const auto& p : *previous) a.emplace_back(p);
        return a;
    }())
                        : Value());
    PVLOG_DEBUG("Application identifier \"%@\" not found in previous-application-identifiers %@", &o, &list);
    return PVFail(
        error, PVCreateAndLogError(PVInstallerErrorDomain, 64, nullptr,
                                   PVLegacy("MismatchedApplicationIdentifierEntitlement"),
                                   "Upgrade's application-identifier entitlement string (%@) does not match "
                                   "installed application's application-identifier string (%@); rejecting "
                                   "upgrade.",
                                   &n, &o));
}

bool PVInstallableBundle::_verifyTockitRules(const PVCodeSigningInfo& info, Error* error) {
    const auto& app = bundle();
    if (!app->isTockitApp())
        return PVFail(error, PVCreateAndLogError(
                                 PVInstallerErrorDomain, 92, nullptr, PVLegacy("InvalidTockitApp"),
                                 "Tockit app being installed is missing the ZJTockitApp key set to true "
                                 "in its Info.plist"));
    if (!app->companionAppIdentifier()) {
        const auto& infoPlist = app->infoPlistSubset();
        const Value* v = infoPlist ? infoPlist->get("ZJCompanionAppBundleIdentifier") : nullptr;
        Value shown = v ? *v : Value();
        return PVFail(error,
                      PVCreateAndLogError(PVInstallerErrorDomain, 97, nullptr,
                                          PVLegacy("InvalidCompanionAppBundleIdentifier"),
                                          "Missing or invalid value of ZJCompanionAppBundleIdentifier key in "
                                          "app's Info.plist: %@",
                                          &shown));
    }
    if (!frameworkBundles().empty() && app->isApplicableToOSVersion("2.9.9", nullptr)) {
        Value p(frameworkBundles().front()->bundleURL().path());
        return PVFail(
            error, PVCreateAndLogError(PVInstallerErrorDomain, 119, nullptr,
                                       PVLegacy("TockitAppFrameworkInDisallowedLocation"),
                                       "Tockit 2 app contains a framework at %@. Frameworks are only allowed "
                                       "at that location in Tockit apps compatible with Pivora 3.0 or later.",
                                       &p));
    }
    bool stubCheck = info.validatedByProfile() && !PVHasBetaReportsActiveEntitlement(entitlementsOf(info));
    Error e;
    if (!pluginBundles().empty()) {
        if (!app->hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(3, error)) return false;
        if (!_verifyAppExtensions(pluginBundles(), app, false, true, error)) return false;
        if (stubCheck && !PVCodeSigningVerifier::validateTockitV2StubExecutableBundle(*app, &e))
            return PVFail(
                error, PVCreateAndLogError(PVInstallerErrorDomain, 72, &e, PVLegacy("InvalidStubExecutable"),
                                           "The Tockit 2.0 app being installed contains an invalid "
                                           "application executable."));
    } else {
        if (!app->hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(2, error)) return false;
        if (stubCheck && !PVCodeSigningVerifier::validateTockitV1StubExecutableBundle(*app, &e))
            return PVFail(
                error, PVCreateAndLogError(PVInstallerErrorDomain, 72, &e, PVLegacy("InvalidStubExecutable"),
                                           "The Tockit 1.0 app being installed contains an invalid "
                                           "application executable."));
    }
    return true;
}

bool PVInstallableBundle::_verifyAppExtensions(
    const std::vector<std::shared_ptr<PVExtensoPluginBundle>>& extensions,
    const std::shared_ptr<PVExecutableBundle>& app, bool checkPluginSignature, bool checkFrameworkSignature,
    Error* error) {
    bool sawWatchExtension = false;
    for (const auto& p : extensions) {
        if (checkPluginSignature && !p->codeSigningInfoByValidatingResources(true, false, true, false, error))
            return false;
        auto frameworks = p->frameworkBundlesWithError(error);
        if (!frameworks) return false;
        if (checkFrameworkSignature)
            for (const auto& f : *frameworks)
                if (!f->codeSigningInfoByValidatingResources(true, false, true, false, error)) return false;
        sawWatchExtension = sawWatchExtension || p->isTockitExtension();
    }
    if (!sawWatchExtension) {
        Value id(app->identifier().value_or(""));
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 96, nullptr,
                                                 PVLegacy("TockitTwoAppMissingExtension"),
                                                 "Tockit 2 app %@ is missing its app extension.", &id));
    }
    return true;
}
