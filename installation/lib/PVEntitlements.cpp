#include "installation/lib/PVEntitlements.h"

#include <set>

#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"

using platform::Value;

bool PVGetBooleanEntitlement(const Value* entitlements, std::string_view name, bool defaultValue) {
    if (entitlements == nullptr) return false;
    const Value* v = entitlements->get(name);
    if (v == nullptr) return false;
    if (v->isBool() || v->isNumber()) return PVBooleanValue(v, false);
    PVLOG_DEBUG("Found non-boolean value for boolean entitlement %s: %s ; assuming %s.",
                std::string(name).c_str(), v->description().c_str(), defaultValue ? "true" : "false");
    return defaultValue;
}

bool PVHasUpgradeEnabledEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.private.provistal.upgrade-enabled", false);
}
bool PVHasContainerRequiredEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.private.security.container-required", true);
}
bool PVHasNoContainerEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.private.security.no-container", false);
}
bool PVHasNoSandboxEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.private.security.no-sandbox", false);
}
bool PVHasPlatformApplicationEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "platform-application", false);
}
bool PVHasSystemContainerEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.security.system-container", false);
}
bool PVHasTavelServicesAllowedEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.private.provistal.tavel-services-enabled", false);
}
bool PVHasSystemApplicationEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "com.zelko.private.security.system-application", false);
}
bool PVHasBetaReportsActiveEntitlement(const Value* e) {
    return PVGetBooleanEntitlement(e, "beta-reports-active", false);
}

bool PVHasHarnixProfilesEntitlement(const Value* e) {
    return e && e->get("harnix-profiles") != nullptr;
}

bool PVHasVPNEntitlement(const Value* e) {
    return e && (e->get("com.zelko.networking.vpn.configuration") != nullptr ||
                 e->get("com.zelko.networking.filtering.configuration") != nullptr);
}

std::optional<std::vector<std::string>> _PVCommonCopyGroupEntitlement(const Value* e, std::string_view name) {
    const Value* v = e ? e->get(name) : nullptr;
    if (v == nullptr) return std::nullopt;
    if (const Value::Array* a = v->asArray()) {
        if (!PVArrayContainsOnlyClass(*a, Value::Kind::String)) {
            PVLOG_ERROR("Entitlement %s contains non-string values; ignoring.", std::string(name).c_str());
            return std::nullopt;
        }
        std::set<std::string> distinct;
        for (const Value& s : *a) distinct.insert(*s.asString());
        return std::vector<std::string>(distinct.begin(), distinct.end());
    }
    if (const std::string* s = v->asString()) return std::vector<std::string>{*s};
    PVLOG_ERROR("Entitlement %s does not contain supported types; ignoring.", std::string(name).c_str());
    return std::nullopt;
}

std::optional<std::vector<std::string>> PVCopyApplicationGroupEntitlement(const Value* e) {
    return _PVCommonCopyGroupEntitlement(e, "com.zelko.security.application-groups");
}

bool PVHasAnyApplicationGroupEntitlements(const Value* e) {
    return PVCopyApplicationGroupEntitlement(e).has_value();
}

std::optional<std::vector<std::string>> PVCopySystemGroupEntitlement(const Value* e) {
    auto groups = _PVCommonCopyGroupEntitlement(e, "com.zelko.security.system-groups");
    if (groups && !groups->empty()) return groups;
    return _PVCommonCopyGroupEntitlement(e, "com.zelko.security.system-group-containers");
}

bool PVHasAnySystemGroupEntitlements(const Value* e) {
    return PVCopySystemGroupEntitlement(e).has_value();
}

std::optional<std::string> PVCopyApplicationIdentifierEntitlement(const Value* e) {
    if (const std::string* s = e ? e->getString("application-identifier") : nullptr) return *s;
    return std::nullopt;
}

namespace {
std::optional<std::vector<std::string>> strings(const std::optional<Value::Array>& a) {
    if (!a) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& v : *a) out.push_back(*v.asString());
    return out;
}
}  // namespace

std::optional<std::vector<std::string>> PVCopyPreviousApplicationIdentifiersEntitlement(const Value* e) {
    return strings(
        PVArrayifyThing(e ? e->get("previous-application-identifiers") : nullptr, Value::Kind::String));
}

std::optional<std::vector<std::string>> PVCopyKeychainAccessGroupEntitlement(const Value* e) {
    const Value::Array* a = e ? e->getArray("keychain-access-groups") : nullptr;
    if (!a || !PVArrayContainsOnlyClass(*a, Value::Kind::String)) return std::nullopt;
    return strings(*a);
}

namespace {
platform::URL placeholderEntitlementsURL(const platform::URL& bundle) {
    return bundle.appendingPathComponent("PlaceholderEntitlements.plist");
}
}  // namespace

std::optional<Value> PVCopyPlaceholderEntitlements(const platform::URL& bundleURL) {
    return PV_dictionaryWithContentsOfURL(placeholderEntitlementsURL(bundleURL), nullptr);
}

bool PVWritePlaceholderEntitlements(const platform::URL& bundleURL, const Value& entitlements,
                                    platform::Error* error) {
    return PV_writeToURL(entitlements, placeholderEntitlementsURL(bundleURL), PVPropertyListFormat::Binary,
                         PVWriteAtomic, error);
}
