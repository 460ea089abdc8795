#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/objects/Value.h"

// The code-signing library: validation of a bundle's (or an executable's) signature with an
// option dictionary, returning an information dictionary; error texts; installing
// provisioning profiles; the code-signing status of the system.
//
// Validation fails closed: an executable that is malformed, unsigned, modified, signed by an
// untrusted or expired certificate, or claims entitlements its profile does not allow is
// rejected. Ad-hoc code (no certificate) is accepted only with the ad-hoc option and only
// when every slice's code hash is in the trust cache, whatever the other options say.
namespace platform::codesign {

// Options (boolean values unless said otherwise).
extern const char* const kZUVValidationOptionValidateSignatureOnly;  // skip the sealed resources
extern const char* const kZUVValidationOptionLogResourceErrors;
extern const char* const kZUVValidationOptionAllowAdHocSigning;
extern const char* const kZUVValidationOptionOnlineAuthorization;
extern const char* const kZUVValidationOptionTrustCacheOnly;     // every code hash must be in the trust cache
extern const char* const kZUVValidationOptionDetachedSignature;  // data: a detached resource signature
extern const char* const kZUVValidationOptionUseSoftwareSigningCert;  // only platform signers

// Information keys.
extern const char* const kZUVValidationInfoValidatedByProfile;           // boolean
extern const char* const kZUVValidationInfoSigningID;                    // string
extern const char* const kZUVValidationInfoTeamID;                       // string
extern const char* const kZUVValidationInfoEntitlements;                 // dictionary
extern const char* const kZUVValidationInfoSignerCertificate;            // data (DER); absent when ad-hoc
extern const char* const kZUVValidationInfoValidatedByUniversalProfile;  // boolean
extern const char* const kZUVValidationInfoValidatedByLocalProfile;      // boolean
extern const char* const kZUVValidationInfoInTrustCache;                 // boolean
extern const char* const kZUVValidationInfoCodeHashes;                   // array of hex strings

// Error numbers (system 0x3A, subsystem 2).
enum : uint32_t {
    kZUVErrorUnknown = 0xE8008001,
    kZUVErrorMalformedSignature = 0xE8008002,
    kZUVErrorNotMachO = 0xE8008003,
    kZUVErrorUnsigned = 0xE8008004,
    kZUVErrorCodeModified = 0xE8008005,
    kZUVErrorBadSignature = 0xE8008006,
    kZUVErrorUntrustedCertificate = 0xE8008007,
    kZUVErrorCertificateExpired = 0xE8008008,
    kZUVErrorNoProfile = 0xE8008009,
    kZUVErrorEntitlementsNotAllowed = 0xE800800A,
    kZUVErrorProfileExpired = 0xE800800B,
    kZUVErrorBadProfile = 0xE800800C,
    kZUVErrorAdHocNotAllowed = 0xE800800D,
    kZUVErrorResourcesInvalid = 0xE800800E,
    kZUVErrorNoExecutable = 0xE800800F,
    kZUVErrorBadDetachedSignature = 0xE8008010,
    kZUVErrorNotInTrustCache = 0xE8008027,
};

// Errors of the operating system: system 0, subsystem 3, code = errno.
constexpr uint32_t ZUVPosixError(int err) {
    return 0xC000u | (uint32_t(err) & 0x3FFF);
}

// 0 on success with `info` set to the information dictionary; else an error number.
uint32_t ZUVValidateSignatureAndCopyInfo(const std::string& path, const Value& options, Value* info);

// The library's text for its own error numbers (0xE8008000 to 0xE800BFFF).
std::string ZUVCopyErrorStringForErrorCode(uint32_t code);

// Verifies a provisioning profile file and installs it; 0 or an error number.
uint32_t ZUVInstallProvisioningProfile(const std::string& path, std::string* uuid);

// The code-signing status word of a process (0 is the system itself).
constexpr uint32_t kZUVStatusEnforcement = 0x1000;
bool ZUVCodeSigningStatus(pid_t pid, uint32_t* status);

}  // namespace platform::codesign
