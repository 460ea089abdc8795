/*
 * Decides whether an executable or bundle carries an acceptable signature, and reports the answer
 * as an error code plus a dictionary of facts about the signer. Validation runs in stages and
 * returns at the first failure: open the executable, match each slice's hash with its blob,
 * compare the slices, establish trust, and last check a bundle's resources. Trust comes from the
 * trust cache for ad-hoc code, and otherwise from platform anchors or from developer anchors
 * together with a profile. Installing a profile stores it where that last path searches. Zero
 * means success.
 */
#include "platform/codesign/ZUV.h"

#include <fcntl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/codesign/Bundle.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Crypto.h"
#include "platform/codesign/Profile.h"
#include "platform/codesign/TrustStore.h"
#include "platform/files/RegularFile.h"
#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace platform::codesign {

// Keys of the options dictionary. Those read through option() are booleans that count as false
// when absent, while DetachedSignature holds the signature's bytes. This one skips the resource
// check of a bundle and nothing else.
const char* const kZUVValidationOptionValidateSignatureOnly = "ValidateSignatureOnly";
const char* const kZUVValidationOptionLogResourceErrors = "LogResourceErrors";
// Lifts the refusal of ad-hoc signatures, but their hashes must still be in the trust cache.
const char* const kZUVValidationOptionAllowAdHocSigning = "AllowAdHocSigning";
const char* const kZUVValidationOptionOnlineAuthorization = "OnlineAuthorization";
const char* const kZUVValidationOptionTrustCacheOnly = "TrustCacheOnly";
const char* const kZUVValidationOptionDetachedSignature = "DetachedSignature";
// Stops at the platform anchors, so code signed under a developer anchor is refused without a
// search for a profile.
const char* const kZUVValidationOptionUseSoftwareSigningCert = "UseSoftwareSigningCert";

const char* const kZUVValidationInfoValidatedByProfile = "ValidatedByProfile";
const char* const kZUVValidationInfoSigningID = "SigningID";
const char* const kZUVValidationInfoTeamID = "TeamID";
const char* const kZUVValidationInfoEntitlements = "Entitlements";
const char* const kZUVValidationInfoSignerCertificate = "SignerCertificate";
const char* const kZUVValidationInfoValidatedByUniversalProfile = "ValidatedByUniversalProfile";
const char* const kZUVValidationInfoValidatedByLocalProfile = "ValidatedByLocalProfile";
const char* const kZUVValidationInfoInTrustCache = "InTrustCache";
const char* const kZUVValidationInfoCodeHashes = "CodeHashes";

namespace {

log::Log* zuvLog() {
    static log::Log* const l = log::create("com.zelko.codesign", "validation");
    return l;
}

bool option(const Value& options, const char* key) {
    return options.getBool(key).value_or(false);
}

// Reads a regular file without following a final link.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxSize) {
    return files::readRegularFile(path, maxSize, O_NOFOLLOW);
}

// The pointers are borrowed and stay valid only while the vector's certificates live. With from =
// 1, a chain of a leaf and two intermediates gives just the intermediates, which verifyChain takes
// apart from the leaf.
std::vector<const X509*> pointers(const std::vector<Certificate>& v, size_t from = 0) {
    std::vector<const X509*> out;
    for (size_t i = from; i < v.size(); ++i) out.push_back(v[i].get());
    return out;
}

// The error starts as kZUVErrorNoProfile, so a search that meets no candidate needs no special
// case. `profile` is filled only when `error` becomes 0.
struct ProfileResult {
    uint32_t error = kZUVErrorNoProfile;
    ProvisioningProfile profile;
};

// A profile that allows this leaf, team and entitlements; the embedded one first.
ProfileResult findProfile(const std::string& bundle, const std::string& leafDER, const std::string& team,
                          const Value& entitlements) {
    ProfileResult result;
    // Returns true to end the search. An expired or bad profile sets the error only while it is
    // still kZUVErrorNoProfile, so the first such reason is kept; a refused entitlement replaces
    // it. For example, an expired embedded profile followed by a malformed installed one reports
    // kZUVErrorProfileExpired, and a third that matches resets the error to 0.
    auto consider = [&](const std::string& bytes) -> bool {
        ProvisioningProfile p;
        ProfileCheck check = verifyProfile(bytes, &p);
        if (check == ProfileCheck::Expired) {
            if (result.error == kZUVErrorNoProfile) result.error = kZUVErrorProfileExpired;
            return false;
        }
        if (check != ProfileCheck::Valid) {
            if (result.error == kZUVErrorNoProfile) result.error = kZUVErrorBadProfile;
            return false;
        }
        // Certificates are compared as whole DER encodings. A profile for another certificate or
        // team is passed over without changing the error, and an empty team matches no profile.
        bool certOK = std::find(p.developerCertificates.begin(), p.developerCertificates.end(), leafDER) !=
                      p.developerCertificates.end();
        bool teamOK = !team.empty() && std::find(p.teams.begin(), p.teams.end(), team) != p.teams.end();
        if (!certOK || !teamOK) return false;
        std::string offending;
        if (!entitlementsAllowed(entitlements, p.entitlements, &offending)) {
            log::logError(zuvLog(), "Entitlement %s is not allowed by profile %s", offending.c_str(),
                          p.uuid.c_str());
            result.error = kZUVErrorEntitlementsNotAllowed;
            return false;
        }
        result.error = 0;
        result.profile = std::move(p);
        return true;
    };
    // A standalone executable has an empty bundle path and relies on installed profiles alone. The
    // embedded file skips the ownership check that trustedFilesIn applies, but goes through the
    // same verifyProfile.
    if (!bundle.empty()) {
        if (std::optional<std::string> embedded =
                readRegularFile(bundle + "/" + kEmbeddedProfileName, kMaxEnvelopeSize)) {
            if (consider(*embedded)) return result;
        }
    }
    for (const std::string& path : trustedFilesIn(profilesDirectory(), ".zprofile")) {
        if (std::optional<std::string> bytes = readRegularFile(path, kMaxEnvelopeSize))
            if (consider(*bytes)) return result;
    }
    return result;
}

// Compares the bundle as it is now with what was signed, and returns 0 when they agree. A detached
// signature, when given, replaces the seal inside the bundle: the seal file and its hash in the
// executable's signature are then not consulted.
uint32_t checkResources(const std::string& bundle, const std::string& executable, const Envelope& sig,
                        const Value& options) {
    std::optional<std::string> listing = resourceListing(bundle, executable);
    if (!listing) return kZUVErrorResourcesInvalid;
    const bool logErrors = option(options, kZUVValidationOptionLogResourceErrors);
    if (const Value::Data* detached = options.getData(kZUVValidationOptionDetachedSignature)) {
        std::optional<Envelope> env = Envelope::decode(
            std::string_view(reinterpret_cast<const char*>(detached->data()), detached->size()),
            kDetachedMagic);
        if (!env) return kZUVErrorBadDetachedSignature;
        const std::string* id = env->find(Tag::Identifier);
        const std::string* sealed = env->find(Tag::ResourceListing);
        const std::string* signature = env->find(Tag::Signature);
        std::vector<Certificate> chain;
        for (const std::string* der : env->findAll(Tag::Certificate)) {
            Certificate c = certificateFromDER(*der);
            if (!c) return kZUVErrorBadDetachedSignature;
            chain.push_back(std::move(c));
        }
        const std::string* ownId = sig.find(Tag::Identifier);
        // The identifiers must agree, so a detached signature issued for another identifier is
        // refused even when the resources are identical.
        if (!id || !sealed || !signature || chain.empty() || !ownId || *id != *ownId)
            return kZUVErrorBadDetachedSignature;
        if (!verify(chain[0].get(), env->signedPortion(), *signature)) return kZUVErrorBadDetachedSignature;
        std::vector<Certificate> anchors = platformAnchors();
        // Only platform anchors count here; there is no fallback to developer anchors as there is
        // for the executable.
        ChainResult trust = verifyChain(chain[0].get(), pointers(chain, 1), pointers(anchors));
        if (trust == ChainResult::Expired) return kZUVErrorCertificateExpired;
        if (trust != ChainResult::Trusted) return kZUVErrorUntrustedCertificate;
        if (*sealed != *listing) {
            if (logErrors)
                log::logError(zuvLog(), "Resources of %s differ from the detached signature", bundle.c_str());
            return kZUVErrorResourcesInvalid;
        }
        return 0;
    }
    const std::string* sealHash = sig.find(Tag::ResourceSealHash);
    std::optional<std::string> seal = readRegularFile(bundle + "/" + kCodeResourcesPath, kMaxEnvelopeSize);
    // The executable's signature fixes the hash, the hash fixes the seal file, and the seal must
    // equal a listing made now. A changed listing fails the last comparison, and rewriting the
    // seal to match it fails the hash. The null tests come first because the later operands
    // dereference both values.
    if (!sealHash || !seal || sha256(*seal) != *sealHash || *seal != *listing) {
        if (logErrors)
            log::logError(zuvLog(), "Sealed resources of %s are missing or modified", bundle.c_str());
        return kZUVErrorResourcesInvalid;
    }
    return 0;
}

bool isCodeSigningLeaf(const X509* leaf) {
    // OpenSSL returns UINT32_MAX when a certificate has no extended key usage extension, so such a
    // leaf passes along with one that names code signing. The cast is there because the function
    // takes a non-const X509.
    uint32_t eku = X509_get_extended_key_usage(const_cast<X509*>(leaf));
    return (eku & XKU_CODE_SIGN) != 0;
}

}  // namespace

// The order of the stages decides which error is reported when several apply: an altered
// executable gives kZUVErrorCodeModified even if its certificate has expired too.
uint32_t ZUVValidateSignatureAndCopyInfo(const std::string& path, const Value& options, Value* info) {
    const bool signatureOnly = option(options, kZUVValidationOptionValidateSignatureOnly);
    const bool allowAdHoc = option(options, kZUVValidationOptionAllowAdHocSigning);
    const bool trustCacheOnly = option(options, kZUVValidationOptionTrustCacheOnly);
    const bool platformOnly = option(options, kZUVValidationOptionUseSoftwareSigningCert);

    struct stat st;
    // stat follows links, so `path` may be a link to a bundle directory, but the open below
    // refuses an executable that is itself a link.
    if (stat(path.c_str(), &st) != 0) return ZUVPosixError(errno);
    std::string bundle, executable, executableName;
    if (S_ISDIR(st.st_mode)) {
        bundle = path;
        std::optional<std::string> name = bundleExecutablePath(bundle);
        if (!name) return kZUVErrorNoExecutable;
        executableName = *name;
        executable = bundle + "/" + *name;
    } else if (S_ISREG(st.st_mode)) {
        executable = path;
    } else {
        return kZUVErrorNoExecutable;
    }
    files::FileError openError;
    int fd = files::openRegularFile(executable, O_NOFOLLOW, &openError);
    if (fd < 0) {
        log::logError(zuvLog(), "Cannot open the executable %s: %s", executable.c_str(),
                      openError.reason.c_str());
        return openError.code == ENOENT || openError.code == EINVAL ? kZUVErrorNoExecutable
                                                                    : ZUVPosixError(openError.code);
    }
    MachOReadError why = MachOReadError::None;
    std::optional<std::vector<SliceSignature>> slices = readSliceSignatures(fd, &why);
    // Saved at once because close may change errno; it is used only when the reader reported an
    // I/O error.
    int readErrno = errno;
    close(fd);
    if (!slices)
        return why == MachOReadError::Io ? ZUVPosixError(readErrno ? readErrno : EIO) : kZUVErrorNotMachO;
    if (slices->empty()) return kZUVErrorNotMachO;

    std::vector<Envelope> blobs;
    for (const SliceSignature& s : *slices) {
        if (!s.hasSignatureCommand || s.datasize == 0) return kZUVErrorUnsigned;
        std::optional<Envelope> env = Envelope::decode(s.blob, kSignatureMagic);
        if (!env) return kZUVErrorMalformedSignature;
        const std::string* hash = env->find(Tag::CodeHash);
        if (!hash || hash->size() != 32) return kZUVErrorMalformedSignature;
        // A match shows only that blob and code belong together; who vouches for them is settled
        // later by the signature or the trust cache.
        if (*hash != s.codeHash) return kZUVErrorCodeModified;
        blobs.push_back(std::move(*env));
    }
    // Every slice must say the same thing about who signed it and what it may do.
    const Envelope& first = blobs.front();
    // A field absent from all slices counts as the same, but if one slice names a team and another
    // has none, the nullptr tests differ and the file is malformed. Later code can therefore read
    // these fields from `first` alone.
    auto same = [&](Tag t) {
        const std::string* a = first.find(t);
        for (const Envelope& e : blobs) {
            const std::string* b = e.find(t);
            if ((a == nullptr) != (b == nullptr) || (a && *a != *b)) return false;
        }
        return true;
    };
    for (Tag t : {Tag::Identifier, Tag::Team, Tag::Entitlements, Tag::ResourceSealHash, Tag::Certificate})
        if (!same(t)) return kZUVErrorMalformedSignature;
    // This pointer and `first` refer into `blobs`, which must not grow or be cleared while they
    // are in use.
    const std::string* identifier = first.find(Tag::Identifier);
    if (!identifier || identifier->empty()) return kZUVErrorMalformedSignature;
    const std::string team = first.find(Tag::Team) ? *first.find(Tag::Team) : std::string();
    Value entitlements;
    if (const std::string* xml = first.find(Tag::Entitlements)) {
        std::optional<Value> parsed = plist::parse(*xml);
        if (!parsed || !parsed->isDictionary()) return kZUVErrorMalformedSignature;
        entitlements = std::move(*parsed);
    }

    std::set<std::string> cache = trustCache();
    // Every slice must be listed: with two slices and one hash in the cache this ends false.
    // Starting from true works because an empty slice list has already returned.
    bool inTrustCache = true;
    Value::Array hashes;
    for (const SliceSignature& s : *slices) {
        std::string h = hex(s.codeHash);
        if (!cache.count(h)) inTrustCache = false;
        hashes.emplace_back(h);
    }

    const bool adHoc = first.find(Tag::Signature) == nullptr;
    std::vector<Certificate> chain;
    bool validatedByProfile = false;
    ProvisioningProfile profile;
    if (adHoc) {
        // The signer leaves certificates out of ad-hoc blobs, so a blob with certificates but no
        // signature is malformed.
        if (!first.findAll(Tag::Certificate).empty()) return kZUVErrorMalformedSignature;
        if (!allowAdHoc) return kZUVErrorAdHocNotAllowed;
        // Ad-hoc code is trusted only through the trust cache, whatever the caller asked for.
        if (!inTrustCache) return kZUVErrorNotInTrustCache;
    } else {
        for (const std::string* der : first.findAll(Tag::Certificate)) {
            Certificate c = certificateFromDER(*der);
            if (!c) return kZUVErrorMalformedSignature;
            chain.push_back(std::move(c));
        }
        if (chain.empty()) return kZUVErrorMalformedSignature;
        // Each slice has its own code hash and so its own signature; all must verify with the leaf
        // taken from the first slice.
        for (const Envelope& e : blobs) {
            const std::string* sig = e.find(Tag::Signature);
            if (!sig || !verify(chain[0].get(), e.signedPortion(), *sig)) return kZUVErrorBadSignature;
        }
        if (!isCodeSigningLeaf(chain[0].get())) return kZUVErrorUntrustedCertificate;
        std::vector<Certificate> platform = platformAnchors();
        ChainResult trust = verifyChain(chain[0].get(), pointers(chain, 1), pointers(platform));
        // An expired chain ends validation at once; only other failures go on to the developer
        // anchors.
        if (trust == ChainResult::Expired) return kZUVErrorCertificateExpired;
        if (trust != ChainResult::Trusted) {
            if (platformOnly) return kZUVErrorUntrustedCertificate;
            std::vector<Certificate> developer = developerAnchors();
            trust = verifyChain(chain[0].get(), pointers(chain, 1), pointers(developer));
            if (trust == ChainResult::Expired) return kZUVErrorCertificateExpired;
            if (trust != ChainResult::Trusted) return kZUVErrorUntrustedCertificate;
            // A developer's team is the one its certificate names.
            std::optional<std::string> ou = organizationalUnit(chain[0].get());
            // If the certificate names unit "T1", a blob that claims team "T2" is malformed. This
            // comes before the profile search, which takes `team` as given.
            if (ou && *ou != team) return kZUVErrorMalformedSignature;
            ProfileResult found = findProfile(bundle, certificateDER(chain[0].get()), team, entitlements);
            if (found.error != 0) return found.error;
            validatedByProfile = true;
            profile = std::move(found.profile);
        }
        // Reached after the chain has verified, so the option narrows the result and does not
        // replace the certificate checks.
        if (trustCacheOnly && !inTrustCache) return kZUVErrorNotInTrustCache;
    }

    if (!signatureOnly && !bundle.empty()) {
        if (uint32_t err = checkResources(bundle, executableName, first, options)) return err;
    }

    Value::Dictionary out{
        {kZUVValidationInfoValidatedByProfile, validatedByProfile},
        {kZUVValidationInfoSigningID, *identifier},
        {kZUVValidationInfoValidatedByUniversalProfile, validatedByProfile && profile.provisionsAllDevices},
        {kZUVValidationInfoValidatedByLocalProfile, validatedByProfile && profile.localProvision},
        {kZUVValidationInfoInTrustCache, inTrustCache},
        {kZUVValidationInfoCodeHashes, Value(hashes)},
    };
    if (!team.empty()) out[kZUVValidationInfoTeamID] = team;
    if (!entitlements.isNull()) out[kZUVValidationInfoEntitlements] = entitlements;
    if (!chain.empty())
        out[kZUVValidationInfoSignerCertificate] = Value::data(certificateDER(chain[0].get()));
    // Written only on success; after an error the caller's value is unchanged.
    if (info) *info = Value(std::move(out));
    return 0;
}

// A code without a case gets the same text as kZUVErrorUnknown, so a new error constant needs a
// case here or its message stays generic.
std::string ZUVCopyErrorStringForErrorCode(uint32_t code) {
    switch (code) {
        case kZUVErrorUnknown:
            return "An unknown error has been detected.";
        case kZUVErrorMalformedSignature:
            return "The code signature is malformed.";
        case kZUVErrorNotMachO:
            return "The executable is not a valid Mach-O file.";
        case kZUVErrorUnsigned:
            return "The executable has no code signature.";
        case kZUVErrorCodeModified:
            return "The code has been modified since it was signed.";
        case kZUVErrorBadSignature:
            return "The code signature is invalid.";
        case kZUVErrorUntrustedCertificate:
            return "The signing certificate is not trusted.";
        case kZUVErrorCertificateExpired:
            return "A certificate of the signature has expired or is not yet valid.";
        case kZUVErrorNoProfile:
            return "No valid provisioning profile allows this code.";
        case kZUVErrorEntitlementsNotAllowed:
            return "The entitlements are not allowed by the provisioning profile.";
        case kZUVErrorProfileExpired:
            return "The provisioning profile has expired.";
        case kZUVErrorBadProfile:
            return "The provisioning profile is malformed or not trusted.";
        case kZUVErrorAdHocNotAllowed:
            return "Ad-hoc signed code is not allowed.";
        case kZUVErrorResourcesInvalid:
            return "The sealed resources are missing or have been modified.";
        case kZUVErrorNoExecutable:
            return "The bundle has no executable.";
        case kZUVErrorBadDetachedSignature:
            return "The detached signature is malformed or does not match.";
        case kZUVErrorNotInTrustCache:
            return "The code is not in the trust cache.";
        default:
            return "An unknown error has been detected.";
    }
}

uint32_t ZUVInstallProvisioningProfile(const std::string& path, std::string* uuid) {
    std::optional<std::string> bytes = readRegularFile(path, kMaxEnvelopeSize);
    // Falls back to EIO so that a failed read which left errno at 0 is still reported as an I/O
    // error.
    if (!bytes) return ZUVPosixError(errno ? errno : EIO);
    ProvisioningProfile p;
    switch (verifyProfile(*bytes, &p)) {
        case ProfileCheck::Valid:
            break;
        case ProfileCheck::Expired:
            return kZUVErrorProfileExpired;
        default:
            return kZUVErrorBadProfile;
    }
    const std::string dir = profilesDirectory();
    if (!paths::makeDirectories(dir, 0755)) return ZUVPosixError(errno);
    Error error;
    // Stores the bytes as read, since writing the parsed fields anew would lose the signature. The
    // UUID is the file name, so installing the same profile again replaces it. The suffix is the
    // one findProfile looks for, and mode 0644 has none of the write bits that the ownership check
    // refuses.
    if (!plist::writeFileAtomically(dir + "/" + p.uuid + ".zprofile", *bytes, &error, 0644))
        return ZUVPosixError(EIO);
    if (uuid) *uuid = p.uuid;
    return 0;
}

// Fails only for a null `status`. The settings file is read anew on each call, so a change shows
// at the next one, and `pid` has no influence on the answer.
bool ZUVCodeSigningStatus(pid_t pid, uint32_t* status) {
    if (!status) return false;
    (void)pid;
    // Enforcement is a property of the whole system here.
    *status = enforcementEnabled() ? kZUVStatusEnforcement : 0;
    return true;
}

}  // namespace platform::codesign
