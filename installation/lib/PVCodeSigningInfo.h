#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/objects/Value.h"

// The immutable result of a successful code-signature validation of one bundle.
class PVCodeSigningInfo {
  public:
    PVCodeSigningInfo(std::optional<std::string> signerIdentity,
                      std::optional<std::string> signerOrganization,
                      std::optional<std::string> codeInfoIdentifier,
                      std::optional<platform::Value> entitlements, bool validatedByProfile,
                      bool validatedByUPP, bool isAdHocSigned, bool validatedByFreeProfile);

    // From the dictionary form; null (logged) when the argument is absent or not a dictionary.
    static std::shared_ptr<const PVCodeSigningInfo> initWithDictionaryRepresentation(
        const platform::Value* dictionary);
    platform::Value dictionaryRepresentation() const;

    const std::optional<std::string>& signerIdentity() const { return signerIdentity_; }
    const std::optional<std::string>& signerOrganization() const { return signerOrganization_; }
    const std::optional<std::string>& codeInfoIdentifier() const { return codeInfoIdentifier_; }
    // A dictionary, or nothing.
    const std::optional<platform::Value>& entitlements() const { return entitlements_; }
    bool validatedByProfile() const { return validatedByProfile_; }
    bool validatedByUPP() const { return validatedByUPP_; }
    bool isAdHocSigned() const { return isAdHocSigned_; }
    bool validatedByFreeProfile() const { return validatedByFreeProfile_; }

    static constexpr const char* kEntitlementsKey = "com.zelko.Holdvane.Entitlements";
    static constexpr const char* kSignerIdentityKey = "SignerIdentity";
    static constexpr const char* kSignerOrganizationKey = "SignerOrganization";
    static constexpr const char* kCodeInfoIdentifierKey = "CodeInfoIdentifier";
    static constexpr const char* kValidatedByProfileKey = "ValidatedByProfile";
    static constexpr const char* kValidatedByUPPKey = "ValidatedByUPP";
    static constexpr const char* kAdHocSignedKey = "AdHocSigned";
    static constexpr const char* kValidatedByFreeProfileKey = "ValidatedByFreeProfile";

  private:
    std::optional<std::string> signerIdentity_, signerOrganization_, codeInfoIdentifier_;
    std::optional<platform::Value> entitlements_;
    bool validatedByProfile_, validatedByUPP_, isAdHocSigned_, validatedByFreeProfile_;
};
