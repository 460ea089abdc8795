#include "installation/lib/PVCodeSigningInfo.h"

#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"

PVCodeSigningInfo::PVCodeSigningInfo(std::optional<std::string> signerIdentity,
                                     std::optional<std::string> signerOrganization,
                                     std::optional<std::string> codeInfoIdentifier,
                                     std::optional<platform::Value> entitlements, bool validatedByProfile,
                                     bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile)
    : signerIdentity_(std::move(signerIdentity)),
      signerOrganization_(std::move(signerOrganization)),
      codeInfoIdentifier_(std::move(codeInfoIdentifier)),
      entitlements_(std::move(entitlements)),
      validatedByProfile_(validatedByProfile),
      validatedByUPP_(validatedByUPP),
      isAdHocSigned_(isAdHocSigned),
      validatedByFreeProfile_(validatedByFreeProfile) {}

std::shared_ptr<const PVCodeSigningInfo> PVCodeSigningInfo::initWithDictionaryRepresentation(
    const platform::Value* d) {
    if (d == nullptr || !d->isDictionary()) {
        PVLOG_ERROR("Dictionary parameter was nil or not a dictionary");
        return nullptr;
    }
    auto string = [&](const char* key) -> std::optional<std::string> {
        if (const std::string* s = d->getString(key)) return *s;
        return std::nullopt;
    };
    std::optional<platform::Value> entitlements;
    if (const platform::Value* e = d->get(kEntitlementsKey); e && e->isDictionary()) entitlements = *e;
    return std::make_shared<const PVCodeSigningInfo>(
        string(kSignerIdentityKey), string(kSignerOrganizationKey), string(kCodeInfoIdentifierKey),
        std::move(entitlements), PVBooleanValue(d->get(kValidatedByProfileKey), false),
        PVBooleanValue(d->get(kValidatedByUPPKey), false), PVBooleanValue(d->get(kAdHocSignedKey), false),
        PVBooleanValue(d->get(kValidatedByFreeProfileKey), false));
}

platform::Value PVCodeSigningInfo::dictionaryRepresentation() const {
    platform::Value::Dictionary d;
    if (entitlements_) d[kEntitlementsKey] = *entitlements_;
    if (signerIdentity_) d[kSignerIdentityKey] = *signerIdentity_;
    if (signerOrganization_) d[kSignerOrganizationKey] = *signerOrganization_;
    if (codeInfoIdentifier_) d[kCodeInfoIdentifierKey] = *codeInfoIdentifier_;
    d[kValidatedByProfileKey] = validatedByProfile_;
    d[kValidatedByUPPKey] = validatedByUPP_;
    d[kAdHocSignedKey] = isAdHocSigned_;
    d[kValidatedByFreeProfileKey] = validatedByFreeProfile_;
    return platform::Value(std::move(d));
}
