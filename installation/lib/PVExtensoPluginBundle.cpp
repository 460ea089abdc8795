#include "installation/lib/PVExtensoPluginBundle.h"

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

void setError(Error* out, Error e) {
    if (out) *out = std::move(e);
}

// Absent, or a non-empty string.
bool validOptionalString(const Value* v) {
    return !v || (v->isString() && !v->asString()->empty());
}

}  // namespace

std::optional<Value> PVExtensionPointDefaults(const std::string& point) {
    auto registry = platform::plist::readFile(
        platform::paths::resolve("/System/Library/Extensions/ExtensionPoints.plist"));
    if (!registry) return std::nullopt;
    const Value* entry = registry->get(point);
    if (!entry) return std::nullopt;
    return *entry;
}

std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>>
PVExtensoPluginBundle::bundlesInParentBundle(const std::shared_ptr<PVBundle>& parent,
                                             const std::optional<std::string>& overrideParentBundleID,
                                             const std::string& subdirectory, const Predicate& predicate,
                                             Error* error) {
    auto list =
        PVBundle::bundlesInParentBundle<PVExtensoPluginBundle>(parent, subdirectory, predicate, error);
    if (list && overrideParentBundleID)
        for (auto& b : *list) b->setValidationOverrideParentBundleID(overrideParentBundleID);
    return list;
}

bool PVExtensoPluginBundle::_validateWithError(Error* error) {
    // Extensions exist only inside their app.
    if (!parentBundle()) {
        PVLOG_ERROR("This method is not valid for PVExtensoPluginBundle");
        std::abort();
    }
    return PVExecutableBundle::_validateWithError(error);
}

const std::optional<std::string>& PVExtensoPluginBundle::extensionPointIdentifier() const {
    if (!extensionPointIdentifier_) {
        const Value* jx = infoValue("JXExtension");
        const std::string* s = jx ? jx->getString("JXExtensionPointIdentifier") : nullptr;
        extensionPointIdentifier_ = s ? std::optional<std::string>(*s) : std::nullopt;
    }
    return *extensionPointIdentifier_;
}

const std::optional<Value>& PVExtensoPluginBundle::extensionAttributes() const {
    if (!extensionAttributes_) {
        const Value* jx = infoValue("JXExtension");
        const Value* a = jx ? jx->get("JXExtensionAttributes") : nullptr;
        extensionAttributes_ = a && a->isDictionary() ? std::optional<Value>(*a) : std::nullopt;
    }
    return *extensionAttributes_;
}

std::shared_ptr<PVDataContainer> PVExtensoPluginBundle::dataContainerCreatingIfNeeded(bool create,
                                                                                      bool makeLive,
                                                                                      bool* created,
                                                                                      Error* error) {
    bool made = false;
    auto c = _dataContainerCreatingIfNeeded(create, makeLive, true, &made, error);
    if (c && made && parentBundleID())
        if (auto p = std::dynamic_pointer_cast<PVPluginDataContainer>(c))
            p->setParentBundleID(*parentBundleID());
    if (created) *created = made;
    return c;
}

void PVExtensoPluginBundle::setBundleParentDirectoryURL(const URL& url) {
    PVExecutableBundle::setBundleParentDirectoryURL(url);
    if (zj1App_) zj1App_->setBundleParentDirectoryURL(bundleURL());
}

Value PVExtensoPluginBundle::_overlayDictionary(const Value& overlay, const Value& base) {
    Value::Dictionary out = base.asDictionary() ? *base.asDictionary() : Value::Dictionary{};
    if (const Value::Dictionary* o = overlay.asDictionary()) {
        for (const auto& [key, value] : *o) {
            auto it = out.find(key);
            if (it == out.end())
                out.emplace(key, value);
            else if (it->second.isDictionary() && value.isDictionary())
                it->second = _overlayDictionary(value, it->second);
        }
    }
    return Value(std::move(out));
}

std::optional<Value> PVExtensoPluginBundle::overlaidInfoPlistWithError(Error* error) {
    if (overlaidInfoPlist_) return overlaidInfoPlist_;
    Value path(bundleURL().path()), id(identifier().value_or(""));
    const Value* jx = infoValue("JXExtension");
    if (!jx || !jx->isDictionary()) {
        setError(error,
                 PVCreateAndLogError(
                     PVInstallerErrorDomain, 39, nullptr, PVLegacy("AppexBundleMissingJXExtensionDict"),
                     "Appex bundle at %@ with id %@ does not define an JXExtension dictionary in "
                     "its Info.plist",
                     &path, &id));
        return std::nullopt;
    }
    const std::string* point = jx->getString("JXExtensionPointIdentifier");
    if (!point) {
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 45, nullptr,
                            PVLegacy("AppexBundleMissingExtensionPointIdentifierString"),
                            "Appex bundle at %@ with id %@ does not define a JXExtensionPointIdentifier "
                            "key with a string value in the JXExtension dictionary in its Info.plist",
                            &path, &id));
        return std::nullopt;
    }
    auto defaults = PVExtensionPointDefaults(*point);
    if (!defaults) {
        Value p(*point);
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 59, nullptr,
                                     PVLegacy("AppexBundleUnknownExtensionPointIdentifier"),
                                     "Appex bundle at %@ with id %@ specifies a value (%@) for the "
                                     "JXExtensionPointIdentifier key in the JXExtension dictionary in its "
                                     "Info.plist that does not correspond to a known extension point.",
                                     &path, &id, &p));
        return std::nullopt;
    }
    if (!defaults->isDictionary()) {
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                     "Conversion of the overlay dictionary failed for extension point %s",
                                     point->c_str()));
        return std::nullopt;
    }
    overlaidInfoPlist_ = _overlayDictionary(*defaults, *infoPlistSubset());
    return overlaidInfoPlist_;
}

bool PVExtensoPluginBundle::validateBundleMetadataWithError(Error* error) {
    std::string parent = overrideParentBundleID_ ? *overrideParentBundleID_ : parentBundleID().value_or("");
    std::string prefix = parent + ".";
    auto overlaid = overlaidInfoPlistWithError(error);
    if (!overlaid) return false;
    std::string id = identifier().value_or("");
    Value path(bundleURL().path()), vid(id), vprefix(prefix);
    if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) {
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 37, nullptr, PVLegacy("AppexBundleIDNotPrefixed"),
                            "Appex bundle at \"%@\" with identifier \"%@\" does not have expected "
                            "identifier prefix \"%@\"",
                            &path, &vid, &vprefix));
        return false;
    }
    std::string rest = id.substr(prefix.size());
    if (rest.find('.') != std::string::npos) {
        Value vrest(rest);
        setError(error,
                 PVCreateAndLogError(
                     PVInstallerErrorDomain, 89, nullptr, PVLegacy("AppexBundleIDSuffixContainsPeriod"),
                     "Appex bundle at \"%@\" with identifier \"%@\" contains a '.' in the portion "
                     "after the parent app's prefix (prefix: \"%@\" ; dot in: \"%@\").'",
                     &path, &vid, &vprefix, &vrest));
        return false;
    }
    const std::string* version = infoString("QMBundleVersion");
    if (!version || version->empty()) {
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 33, nullptr, PVLegacy("MissingBundleVersion"),
                            "Appex bundle at %@ with ID %@ does not have a QMBundleVersion key with a "
                            "non-zero length string value in its Info.plist",
                            &path, &vid));
        return false;
    }
    if (!validOptionalString(infoValue("QMBundleShortVersionString"))) {
        setError(error, PVCreateAndLogError(
                            PVInstallerErrorDomain, 40, nullptr, PVLegacy("IllegalBundleShortVersionString"),
                            "Appex bundle at %@ with ID %@ has a QMBundleShortVersionString key with a "
                            "non-string value in its Info.plist",
                            &path, &vid));
        return false;
    }
    const std::string* name = infoString("QMBundleName");
    if (!name || name->empty()) {
        setError(error,
                 PVCreateAndLogError(PVInstallerErrorDomain, 52, nullptr, PVLegacy("MissingBundleNameString"),
                                     "Appex bundle at %@ with ID %@ does not have a QMBundleName key with a "
                                     "non-zero length string value in its Info.plist",
                                     &path, &vid));
        return false;
    }
    return _validateTavelServiceWithOverlaidDictionary(*overlaid, error) &&
           _validateJXExtensionWithOverlaidDictionary(*overlaid, error);
}

bool PVExtensoPluginBundle::_validateTavelServiceWithOverlaidDictionary(const Value& overlaid,
                                                                        Error* error) const {
    Value path(bundleURL().path()), id(identifier().value_or(""));
    if (const Value* service = overlaid.get("TavelService")) {
        if (!service->isDictionary()) {
            setError(error,
                     PVCreateAndLogError(
                         PVInstallerErrorDomain, 38, nullptr, PVLegacy("AppexBundleIllegalTavelServiceDict"),
                         "Appex bundle at %@ with id %@ defines a value for the \"TavelService\" "
                         "key in its Info.plist that is not a dictionary.",
                         &path, &id));
            return false;
        }
        const Value* runLoop = service->get("RunLoopType");
        if (!validOptionalString(runLoop)) {
            setError(error,
                     PVCreateAndLogError(
                         PVInstallerErrorDomain, 50, nullptr, PVLegacy("IllegalTavelServiceRunLoopType"),
                         "Appex bundle at %@ with id %@ has an illegal value for the RunLoopType "
                         "key in the TavelService dictionary in its Info.plist",
                         &path, &id));
            return false;
        }
        if (runLoop && *runLoop->asString() == "_YKApplicationMain") {
            const std::string* display = infoString("QMBundleDisplayName");
            if (!display || display->empty()) {
                setError(error,
                         PVCreateAndLogError(
                             PVInstallerErrorDomain, 53, nullptr, PVLegacy("MissingBundleDisplayNameString"),
                             "Appex bundle at %@ with ID %@ does not have a QMBundleDisplayName "
                             "key with a non-zero length string value in its Info.plist",
                             &path, &id));
                return false;
            }
        }
        if (!validOptionalString(service->get("ServiceType"))) {
            setError(error,
                     PVCreateAndLogError(
                         PVInstallerErrorDomain, 51, nullptr, PVLegacy("IllegalTavelServiceServiceType"),
                         "Appex bundle at %@ with id %@ has an illegal value for the ServiceType "
                         "key in the TavelService dictionary in its Info.plist",
                         &path, &id));
            return false;
        }
    }
    const Value* type = overlaid.get("QMBundlePackageType");
    if (type && !(type->isString() && *type->asString() == "Tavel!")) {
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, 41, nullptr,
                                            PVLegacy("AppexBundleIllegalPackageTypeValue"),
                                            "Appex bundle at %@ with id %@ has an illegal value for the "
                                            "QMBundlePackageType key in its Info.plist: %@",
                                            &path, &id, type));
        return false;
    }
    return true;
}

bool PVExtensoPluginBundle::_validateJXExtensionWithOverlaidDictionary(const Value& overlaid,
                                                                       Error* error) const {
    Value path(bundleURL().path()), id(identifier().value_or(""));
    auto fail = [&](long code, const char* legacyString, const char* message) {
        PVLegacy l(legacyString);
        setError(error, PVCreateAndLogError(PVInstallerErrorDomain, code, nullptr, l, message, &path, &id));
        return false;
    };
    const Value* jx = overlaid.get("JXExtension");
    if (!jx || !jx->isDictionary())
        return fail(
            39, "AppexBundleMissingJXExtensionDict",
            "Appex bundle at %@ with id %@ does not define an JXExtension dictionary in its Info.plist");
    const std::string* storyboard = jx->getString("JXExtensionMainStoryboard");
    const std::string* principal = jx->getString("JXExtensionPrincipalClass");
    if ((!storyboard && !principal) || (storyboard && storyboard->empty()) ||
        (principal && principal->empty()))
        return fail(42, "AppexBundleMissingClassOrStoryboard",
                    "Appex bundle at %@ with id %@ does not define either an JXExtensionMainStoryboard or "
                    "JXExtensionPrincipalClass key with a string value in the JXExtension dictionary in its "
                    "Info.plist");
    if (!validOptionalString(jx->get("JXExtensionContextClass")))
        return fail(43, "AppexBundleIllegalExtensionContextClass",
                    "Appex bundle at %@ with id %@ does not have a string value for the "
                    "JXExtensionContextClass key in "
                    "the JXExtension dictionary in its Info.plist");
    if (!validOptionalString(jx->get("JXExtensionContextHostClass")))
        return fail(44, "AppexBundleIllegalExtensionContextHostClass",
                    "Appex bundle at %@ with id %@ does not have a string value for the "
                    "JXExtensionContextHostClass key "
                    "in the JXExtension dictionary in its Info.plist");
    if (!validOptionalString(jx->get("JXExtensionViewControllerHostClass")))
        return fail(68, "AppexBundleIllegalExtensionViewControllerHostClass",
                    "Appex bundle at %@ with id %@ does not have a string value for the "
                    "JXExtensionViewControllerHostClass key in the JXExtension dictionary in its Info.plist");
    const std::string* point = jx->getString("JXExtensionPointIdentifier");
    if (!point)
        return fail(45, "AppexBundleMissingExtensionPointIdentifierString",
                    "Appex bundle at %@ with id %@ does not define a JXExtensionPointIdentifier key with a "
                    "string value "
                    "in the JXExtension dictionary in its Info.plist");
    {
        size_t components = 1;
        bool empty = point->empty();
        size_t start = 0;
        for (size_t i = 0; i <= point->size(); ++i) {
            if (i == point->size() || (*point)[i] == '.') {
                if (i == start) empty = true;
                if (i < point->size()) ++components;
                start = i + 1;
            }
        }
        if (components < 2 || empty)
            return fail(46, "AppexBundleIllegalExtensionPointIdentifierString",
                        "Appex bundle at %@ with id %@ does not have a legal value for the "
                        "JXExtensionPointIdentifier "
                        "key in the JXExtension dictionary in its Info.plist");
    }
    const Value* attrs = jx->get("JXExtensionAttributes");
    if (!attrs) return true;
    if (!attrs->isDictionary())
        return fail(47, "AppexBundleIllegalExtensionAttributesDict",
                    "Appex bundle at %@ with id %@ does not define a JXExtensionAttributes key with a "
                    "dictionary value "
                    "in the JXExtension dictionary in its Info.plist");
    if (!validOptionalString(attrs->get("JXExtensionPointName")))
        return fail(
            48, "AppexBundleIllegalExtensionPointNameString",
            "Appex bundle at %@ with id %@ does not define a JXExtensionPointName key with a string value in "
            "the JXExtensionAttributes dictionary in the JXExtension dictionary in its Info.plist");
    if (!validOptionalString(attrs->get("JXExtensionPointVersion")))
        return fail(49, "AppexBundleIllegalExtensionPointVersionString",
                    "Appex bundle at %@ with id %@ does not define a JXExtensionPointVersion key with a "
                    "string value in "
                    "the JXExtensionAttributes dictionary in the JXExtension dictionary in its Info.plist");
    if (*point == "com.zelko.intents-service" || *point == "com.zelko.intents-ui-service") {
        const Value::Array* supported = attrs->getArray("IntentsSupported");
        if (!supported || supported->empty() || !PVArrayContainsOnlyClass(*supported, Value::Kind::String))
            return fail(
                114, "IntentsAppexMissingIntentsSupported",
                "Kalu Intents Appex bundle at %@ with id %@ does not define an IntentsSupported key with an "
                "array value containing strings in the ExtensionAttributes dictionary in the "
                "JXExtensionDictionary in its Info.plist.");
        if (const Value* restricted = attrs->get("IntentsRestrictedWhileLocked")) {
            const Value::Array* r = restricted->asArray();
            if (!r || !PVArrayContainsOnlyClass(*r, Value::Kind::String))
                return fail(
                    115, "IntentsAppexIntentsRestrictedFormat",
                    "Kalu Intents Appex bundle at %@ with id %@ defines an IntentsRestrictedWhileLocked key "
                    "in "
                    "the ExtensionAttributes dictionary in the JXExtensionDictionary in its Info.plist, but "
                    "that key's value is not an array of strings.");
            for (const Value& v : *r) {
                bool listed = false;
                for (const Value& s : *supported) listed = listed || s == v;
                if (!listed)
                    return fail(
                        116, "IntentsAppexIntentsRestrictedNotSubset",
                        "Kalu Intents Appex bundle at %@ with id %@ specifies a value in the "
                        "IntentsRestrictedWhileLocked key's array value in the ExtensionAttributes "
                        "dictionary "
                        "in the JXExtensionDictionary in its Info.plist that is not a listed in the the "
                        "IntentsSupported key's array.");
            }
        }
    }
    return true;
}

std::shared_ptr<PVEmbeddedWatchBundle> PVExtensoPluginBundle::tockitAppBundleWithError(Error* error) {
    if (zj1App_) return zj1App_;
    if (zj1AppError_) {
        setError(error, *zj1AppError_);
        return nullptr;
    }
    auto fail = [&](Error e) {
        zj1AppError_ = e;
        setError(error, std::move(e));
        return nullptr;
    };
    Error le;
    auto entries = PVFileManager::defaultManager().urlsForItemsInDirectoryAtURL(bundleURL(), false, &le);
    if (!entries) return fail(le);
    std::shared_ptr<PVEmbeddedWatchBundle> held;
    auto self = shared_from_this();
    for (const URL& entry : *entries) {
        if (entry.pathExtension() != "app") continue;
        if (held) {
            Value n(entry.lastPathComponent()), p(bundleURL().path()), h(held->bundleName());
            return fail(PVCreateAndLogError(
                PVInstallerErrorDomain, 90, nullptr, PVLegacy("MultipleTockitOneApps"),
                "Found Tockit 1.0 app named %@ in plugin %@ when we already found %@", &n, &p, &h));
        }
        Error ce;
        held = PVBundle::initWithParentBundle<PVEmbeddedWatchBundle>(self, std::nullopt,
                                                                     entry.lastPathComponent(), &ce);
        if (!held) {
            Value p(entry.path());
            return fail(PVCreateAndLogError(PVInstallerErrorDomain, 92, &ce, PVLegacy("InvalidTockitApp"),
                                            "Invalid Tockit 1.0 app at %@", &p));
        }
    }
    if (!held) {
        Value id(identifier().value_or(""));
        return fail(PVCreateError(PVInstallerErrorDomain, 85, nullptr, nullptr,
                                  "No Tockit 1.0 app bundle found for app %@", &id));
    }
    if (!held->isTockitApp()) {
        Value p(held->bundleURL().path());
        return fail(PVCreateAndLogError(
            PVInstallerErrorDomain, 92, nullptr, PVLegacy("InvalidTockitApp"),
            "Found Tockit 1.0 app at %@ but it does not have a ZJTockitApp key set to true "
            "in its Info.plist",
            &p));
    }
    zj1App_ = held;
    return held;
}
