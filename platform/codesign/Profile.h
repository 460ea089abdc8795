#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/Crypto.h"
#include "platform/objects/Date.h"
#include "platform/objects/Value.h"

// Provisioning profiles: signed property lists that allow a developer's certificates to sign
// code for a team with a set of entitlements until an expiry date. The envelope ("ZPP1")
// holds the payload (an XML property list), the signer's certificate chain and a signature
// that must chain to a platform anchor.
//
// Payload keys: "UUID", "Name", "TeamIdentifier" (array of strings), "Entitlements"
// (dictionary), "CreationDate", "ExpirationDate" (dates), "DeveloperCertificates" (array of
// DER data), "ProvisionsAllDevices" and "LocalProvision" (booleans).
namespace platform::codesign {

struct ProvisioningProfile {
    std::string uuid;
    std::string name;
    std::vector<std::string> teams;
    Value entitlements = Value(Value::Dictionary{});
    Date creation;
    Date expiration;
    std::vector<std::string> developerCertificates;  // DER
    bool provisionsAllDevices = false;
    bool localProvision = false;
};

enum class ProfileCheck { Valid, Malformed, Untrusted, Expired };

// Checks the envelope, its signature, its signer against the platform anchors and its expiry.
ProfileCheck verifyProfile(std::string_view bytes, ProvisioningProfile* out);

std::optional<std::string> makeProfile(const ProvisioningProfile& profile, const EVP_PKEY* key,
                                       const std::vector<const X509*>& chain);

// True when every requested entitlement is allowed: the profile holds the key with an equal
// value, or a string ending in "*" that the requested string (or every string of a requested
// array) begins with, or an array one of whose members allows the value. `offending` gets the
// first key that is not allowed.
bool entitlementsAllowed(const Value& requested, const Value& allowed, std::string* offending);

}  // namespace platform::codesign
