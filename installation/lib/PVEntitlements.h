#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// Entitlement accessors: each reads one entitlement from an entitlements dictionary (may be
// null) under one fixed type rule, so that every component reads it the same way.

bool PVGetBooleanEntitlement(const platform::Value* entitlements, std::string_view name, bool defaultValue);

bool PVHasUpgradeEnabledEntitlement(const platform::Value* entitlements);
bool PVHasContainerRequiredEntitlement(const platform::Value* entitlements);
bool PVHasNoContainerEntitlement(const platform::Value* entitlements);
bool PVHasNoSandboxEntitlement(const platform::Value* entitlements);
bool PVHasPlatformApplicationEntitlement(const platform::Value* entitlements);
bool PVHasSystemContainerEntitlement(const platform::Value* entitlements);
bool PVHasTavelServicesAllowedEntitlement(const platform::Value* entitlements);
bool PVHasSystemApplicationEntitlement(const platform::Value* entitlements);
bool PVHasBetaReportsActiveEntitlement(const platform::Value* entitlements);

bool PVHasHarnixProfilesEntitlement(const platform::Value* entitlements);
bool PVHasVPNEntitlement(const platform::Value* entitlements);

// Distinct strings (order not defined), or nothing.
std::optional<std::vector<std::string>> _PVCommonCopyGroupEntitlement(const platform::Value* entitlements,
                                                                      std::string_view name);
std::optional<std::vector<std::string>> PVCopyApplicationGroupEntitlement(
    const platform::Value* entitlements);
bool PVHasAnyApplicationGroupEntitlements(const platform::Value* entitlements);
std::optional<std::vector<std::string>> PVCopySystemGroupEntitlement(const platform::Value* entitlements);
bool PVHasAnySystemGroupEntitlements(const platform::Value* entitlements);
std::optional<std::string> PVCopyApplicationIdentifierEntitlement(const platform::Value* entitlements);
std::optional<std::vector<std::string>> PVCopyPreviousApplicationIdentifiersEntitlement(
    const platform::Value* entitlements);
std::optional<std::vector<std::string>> PVCopyKeychainAccessGroupEntitlement(
    const platform::Value* entitlements);

// "PlaceholderEntitlements.plist" inside a placeholder bundle.
std::optional<platform::Value> PVCopyPlaceholderEntitlements(const platform::URL& bundleURL);
bool PVWritePlaceholderEntitlements(const platform::URL& bundleURL, const platform::Value& entitlements,
                                    platform::Error* error);
