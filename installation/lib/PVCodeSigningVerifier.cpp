#include "installation/lib/PVCodeSigningVerifier.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVSignatureAgnosticHasher.h"
#include "installation/lib/PVUtilities.h"
#include "platform/codesign/Crypto.h"
#include "platform/codesign/ZUV.h"
#include "platform/plist/FileIO.h"
#include "platform/usage/UsageCounters.h"

using platform::Value;
namespace cs = platform::codesign;

namespace {

std::mutex gValidationMutex;
std::mutex gStubMutex;
std::map<int, PVCodeSigningVerifier::TrustedHashes>& stubHashes() {
    // Placeholders until the build configures the platform's stub digests: no executable
    // hashes to twenty zero bytes.
    static std::map<int, PVCodeSigningVerifier::TrustedHashes> h{
        {1, {{PVSignatureAgnosticHasher::packedNumberForCPUType(12, 12), std::string(20, '\0')}}},
        {2, {{PVSignatureAgnosticHasher::packedNumberForCPUType(12, 12), std::string(20, '\0')}}},
    };
    return h;
}

Value::Dictionary verificationInfo(uint32_t zuvError) {
    return {{PVLegacyErrorStringKey, "ApplicationVerificationFailed"},
            {PVLibZUVErrorNumberKey, Value(uint64_t(zuvError))}};
}

std::string hexOf(const std::string& bytes) {
    return cs::hex(bytes);
}

platform::Error stubError(const char* function, int line, const platform::Error* underlying,
                          const char* format, ...) {
    Value::Dictionary info = PVUserInfoWithLegacyString("InvalidStubExecutable");
    va_list args;
    va_start(args, format);
    platform::Error e =
        _CreateAndLogErrorV(function, line, PVInstallerErrorDomain, 72, underlying, &info, format, args);
    va_end(args);
    return e;
}
#define STUB_ERROR(underlying, ...) stubError(__func__, __LINE__, underlying, __VA_ARGS__)

std::string describeHashes(const PVCodeSigningVerifier::TrustedHashes& hashes) {
    std::string out = "{";
    for (const auto& [key, digest] : hashes)
        out += (out.size() > 1 ? ", " : "") + std::to_string(key) + " = " + hexOf(digest);
    return out + "}";
}

}  // namespace

void PVAddValueToUsageCounter(const std::string& name, int64_t value) {
    platform::usage::addValueToScalarCounter(name, value);
}

int64_t PVUsageCounterValue(const std::string& name) { return platform::usage::scalarCounterValue(name); }

std::unique_ptr<PVCodeSigningVerifier> PVCodeSigningVerifier::codeSigningVerifierForBundle(
    std::shared_ptr<const PVVerifiableBundle> bundle) {
    return std::make_unique<PVCodeSigningVerifier>(std::move(bundle));
}

PVCodeSigningVerifier::PVCodeSigningVerifier(std::shared_ptr<const PVVerifiableBundle> bundle)
    : bundle_(std::move(bundle)) {}

std::string PVCodeSigningVerifier::errorStringForZUVError(uint32_t code) {
    const uint32_t system = code >> 26, subsystem = (code >> 14) & 0xFFF, number = code & 0x3FFF;
    char buf[128];
    if (system == 0x3A && subsystem == 2) return cs::ZUVCopyErrorStringForErrorCode(code);
    if (system == 0 && subsystem == 3) {
        snprintf(buf, sizeof buf, "POSIX error %d (%s)", int(number), strerror(int(number)));
        return buf;
    }
    snprintf(buf, sizeof buf, "Unknown error: 0x%x", code);
    return buf;
}

std::optional<Value> PVCodeSigningVerifier::_validateSignatureAndCopyInfoForURL(const platform::URL& url,
                                                                                const Value& options,
                                                                                platform::Error* error) {
    const std::string path = url.path();
    Value info;
    uint32_t rc;
    {
        std::lock_guard<std::mutex> lock(gValidationMutex);
        PVAssertHighResourceUsage();
        rc = cs::ZUVValidateSignatureAndCopyInfo(path, options, &info);
        PVClearResourceAssertion();
    }
    if (rc != 0) {
        Value::Dictionary userInfo = verificationInfo(rc);
        platform::Error e = PVCreateAndLogError(PVInstallerErrorDomain, 13, nullptr, &userInfo,
                                                "Failed to verify code signature of %s : 0x%08x (%s)",
                                                path.c_str(), rc, errorStringForZUVError(rc).c_str());
        if (error) *error = std::move(e);
        return std::nullopt;
    }
    if (!info.isDictionary()) {
        Value::Dictionary userInfo = verificationInfo(cs::kZUVErrorUnknown);
        platform::Error e = PVCreateAndLogError(
            PVInstallerErrorDomain, 13, nullptr, &userInfo,
            "Failed to get info dictionary from ZUVValidateSignatureAndCopyInfo when verifying %s",
            path.c_str());
        if (error) *error = std::move(e);
        return std::nullopt;
    }
    return info;
}

std::optional<std::string> PVCodeSigningVerifier::_loadSystemDetachedSignatureForBundleID(
    const std::string& bundleID, platform::Error* error) {
    platform::URL dir = PVGlobalConfiguration::sharedInstance().systemAppDetachedSignaturesDirectory();
    platform::URL url = dir.appendingPathComponent(bundleID);
    platform::Error readError;
    std::optional<std::string> data;
    // The identifier names a file inside the signatures directory and nothing else.
    if (bundleID.empty() || bundleID.find('/') != std::string::npos || bundleID == "." || bundleID == "..")
        readError = platform::Error::posix(EINVAL, "invalid bundle identifier");
    else
        data = platform::plist::readWholeFile(url.path(), &readError);
    if (!data) {
        platform::Error e = PVCreateAndLogError(PVInstallerErrorDomain, 129, &readError, nullptr,
                                                "Could not load detached signature data for %s from %s",
                                                bundleID.c_str(), url.path().c_str());
        if (error) *error = std::move(e);
        return std::nullopt;
    }
    return data;
}

bool PVCodeSigningVerifier::performValidationWithError(platform::Error* error) {
    const platform::URL bundleURL = bundle_->bundleURL();
    const std::string path = bundleURL.path();
    if (verifyTrustCachePresence_) allowAdhocSigning_ = true;
    Value options(Value::Dictionary{
        {cs::kZUVValidationOptionValidateSignatureOnly,
         !validateResources_ || validateUsingDetachedSignature_},
        {cs::kZUVValidationOptionLogResourceErrors, logResourceVerificationErrors_},
        {cs::kZUVValidationOptionAllowAdHocSigning, allowAdhocSigning_},
        {cs::kZUVValidationOptionOnlineAuthorization, performOnlineAuthorization_},
    });
    if (verifyTrustCachePresence_) options.setValue(cs::kZUVValidationOptionTrustCacheOnly, true);
    PVLOG_DEBUG("Verifying signature of %s with options %s", path.c_str(), options.description().c_str());
    std::optional<Value> info = _validateSignatureAndCopyInfoForURL(bundleURL, options, error);
    if (!info) return false;

    if (validateResources_ && validateUsingDetachedSignature_) {
        std::optional<std::string> detached =
            _loadSystemDetachedSignatureForBundleID(bundle_->identifier().value_or(""), error);
        if (!detached) return false;
        PVLOG_DEBUG("Verifying resources using detached signature for %s", path.c_str());
        Value second(Value::Dictionary{
            {cs::kZUVValidationOptionValidateSignatureOnly, false},
            {cs::kZUVValidationOptionLogResourceErrors, logResourceVerificationErrors_},
            {cs::kZUVValidationOptionAllowAdHocSigning, false},
            {cs::kZUVValidationOptionOnlineAuthorization, false},
            {cs::kZUVValidationOptionDetachedSignature, Value::data(*detached)},
            {cs::kZUVValidationOptionUseSoftwareSigningCert, true},
        });
        if (!_validateSignatureAndCopyInfoForURL(bundleURL, second, error)) return false;
    }

    bool validatedByProfile = false;
    if (const Value* v = info->get(cs::kZUVValidationInfoValidatedByProfile);
        v && (v->isBool() || v->isNumber())) {
        validatedByProfile = PVBooleanValue(v, false);
    } else if (!allowAdhocSigning_) {
        PVLOG_ERROR("Could not extract validated by profile key for %s", path.c_str());
    }
    std::optional<std::string> codeInfoIdentifier;
    if (const std::string* s = info->getString(cs::kZUVValidationInfoSigningID))
        codeInfoIdentifier = *s;
    else
        PVLOG_ERROR("Could not get code info identifier from %s", path.c_str());
    std::optional<Value> entitlements;
    if (const Value* e = info->get(cs::kZUVValidationInfoEntitlements); e && e->isDictionary())
        entitlements = *e;
    else
        PVLOG_DEBUG("Could not get entitlements from %s", path.c_str());

    auto fail = [&](uint32_t zuv, const char* format) {
        Value::Dictionary userInfo = verificationInfo(zuv);
        platform::Error e = _CreateAndLogError("performValidationWithError", __LINE__, PVInstallerErrorDomain,
                                               13, nullptr, &userInfo, format, path.c_str());
        if (error) *error = std::move(e);
        return false;
    };
    std::optional<std::string> identity, organization;
    bool adHoc = false;
    if (const Value::Data* der = info->getData(cs::kZUVValidationInfoSignerCertificate)) {
        cs::Certificate cert =
            cs::certificateFromDER(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
        if (!cert) return fail(cs::kZUVErrorUnknown, "Could not create certificate from data for %s");
        identity = cs::subjectSummary(cert.get());
        if (!identity) return fail(cs::kZUVErrorUnknown, "Could not extract signer identity for %s");
        std::vector<std::string> organizations = cs::organizations(cert.get());
        if (organizations.empty())
            return fail(cs::kZUVErrorUnknown, "Could not extract signer organizations for %s");
        if (organizations.size() > 1) {
            std::string all;
            for (const std::string& o : organizations) all += (all.empty() ? "" : ", ") + o;
            PVLOG_NOTICE("Multiple signer organizations found for %s; picking the first one of (%s)",
                         path.c_str(), all.c_str());
        }
        organization = organizations.front();
    } else if (allowAdhocSigning_) {
        // Code without a certificate is only ever trusted through the trust cache, whatever
        // the flags of this verifier say.
        if (!info->getBool(cs::kZUVValidationInfoInTrustCache).value_or(false))
            return fail(cs::kZUVErrorNotInTrustCache, "Failed to extract signer identity from %s");
        adHoc = true;
    } else {
        return fail(cs::kZUVErrorUnknown, "Failed to extract signer identity from %s");
    }
    const bool byUPP = PVBooleanValue(info->get(cs::kZUVValidationInfoValidatedByUniversalProfile), false);
    if (byUPP) PVAddValueToUsageCounter("com.zelko.Provisia.UPPInstallCounter", 1);
    const bool byFree = PVBooleanValue(info->get(cs::kZUVValidationInfoValidatedByLocalProfile), false);
    signingInfo_ = std::make_shared<const PVCodeSigningInfo>(
        identity, organization, codeInfoIdentifier, entitlements, validatedByProfile, byUPP, adHoc, byFree);
    return true;
}

PVCodeSigningVerifier::TrustedHashes PVCodeSigningVerifier::trustedStubHashes(int generation) {
    std::lock_guard<std::mutex> lock(gStubMutex);
    return stubHashes()[generation];
}

void PVCodeSigningVerifier::setTrustedStubHashes(int generation, TrustedHashes hashes) {
    std::lock_guard<std::mutex> lock(gStubMutex);
    stubHashes()[generation] = std::move(hashes);
}

bool PVCodeSigningVerifier::_validateStubSignature(const platform::URL& stubURL, const std::string& signingID,
                                                   platform::Error* error) {
    Value options(Value::Dictionary{{cs::kZUVValidationOptionValidateSignatureOnly, true},
                                    {cs::kZUVValidationOptionUseSoftwareSigningCert, true}});
    std::optional<Value> info = _validateSignatureAndCopyInfoForURL(stubURL, options, error);
    if (!info) return false;
    if (PVBooleanValue(info->get(cs::kZUVValidationInfoValidatedByProfile), false)) {
        platform::Error e =
            STUB_ERROR(nullptr, "Executable stub at %s not signed by Zelko.", stubURL.path().c_str());
        if (error) *error = std::move(e);
        return false;
    }
    const std::string* id = info->getString(cs::kZUVValidationInfoSigningID);
    if (!id || *id != signingID) {
        platform::Error e =
            STUB_ERROR(nullptr, "Executable stub at %s had unexpected signing identifier '%s'; expected %s.",
                       stubURL.path().c_str(), id ? id->c_str() : "(null)", signingID.c_str());
        if (error) *error = std::move(e);
        return false;
    }
    return true;
}

bool PVCodeSigningVerifier::_validateBundleExecutable(const PVVerifiableBundle& bundle,
                                                      const std::optional<platform::URL>& stubURL,
                                                      const TrustedHashes& builtIn,
                                                      const std::optional<std::string>& sectionName,
                                                      const std::optional<std::string>& signingIdentifier,
                                                      platform::Error* error) {
    auto fail = [&](platform::Error e) {
        if (error) *error = std::move(e);
        return false;
    };
    TrustedHashes trusted = builtIn;
    if (stubURL && signingIdentifier && PVFileManager::defaultManager().itemExistsAtURL(*stubURL)) {
        if (!_validateStubSignature(*stubURL, *signingIdentifier, error)) return false;
        PVSignatureAgnosticHasher stubHasher(*stubURL, sectionName);
        platform::Error hashError;
        if (!stubHasher.performHashWithError(&hashError))
            return fail(
                STUB_ERROR(&hashError, "Unable to compute hash for stub %s", stubURL->path().c_str()));
        if (sectionName && !stubHasher.hasNamedSection())
            return fail(STUB_ERROR(nullptr, "Stub %s does not have required section %s",
                                   stubURL->path().c_str(), sectionName->c_str()));
        PVLOG_DEBUG("Using trusted hashes from stub at %s", stubURL->path().c_str());
        trusted = stubHasher.hashes();
    }
    std::optional<platform::URL> executable = bundle.executableURL();
    const std::string exePath = executable ? executable->path() : std::string();
    PVSignatureAgnosticHasher hasher(executable.value_or(platform::URL()), std::nullopt);
    platform::Error hashError;
    if (!executable || !hasher.performHashWithError(&hashError))
        return fail(STUB_ERROR(&hashError, "Unable to compute hash for executable %s", exePath.c_str()));
    if (hasher.hashes().empty())
        return fail(STUB_ERROR(nullptr, "Unable to get hashes for executable %s", exePath.c_str()));
    TrustedHashes unchecked = hasher.hashes();
    for (const auto& [key, digest] : trusted) {
        auto it = unchecked.find(key);
        if (it == unchecked.end()) continue;
        if (it->second != digest) {
            int32_t type = 0, subtype = 0;
            PVSignatureAgnosticHasher::unpackPackedCpuTypeAndSubType(key, &type, &subtype);
            return fail(STUB_ERROR(
                nullptr, "Executable at %s did not match stub hash for cputype %d cpusubtype %d: %s != %s",
                exePath.c_str(), type, subtype, hexOf(digest).c_str(), hexOf(it->second).c_str()));
        }
        unchecked.erase(it);
    }
    if (!unchecked.empty())
        return fail(STUB_ERROR(nullptr,
                               "Did not validate all slice hashes on executable %s; unchecked hashes: %s",
                               exePath.c_str(), describeHashes(unchecked).c_str()));
    return true;
}

namespace {
bool validateStub(const PVVerifiableBundle& bundle, int generation, platform::Error* error) {
    std::optional<platform::URL> exe = bundle.executableURL();
    PVLOG_DEBUG("Validating executable at %s", exe ? exe->path().c_str() : "(null)");
    platform::URL stub =
        bundle.bundleURL().appendingPathComponent("_TockitStub").appendingPathComponent("ZJ");
    return PVCodeSigningVerifier::_validateBundleExecutable(
        bundle, stub, PVCodeSigningVerifier::trustedStubHashes(generation), std::string("__tockit"),
        std::string(PVCodeSigningVerifier::kStubSigningIdentifier), error);
}
}  // namespace

bool PVCodeSigningVerifier::validateTockitV1StubExecutableBundle(const PVVerifiableBundle& bundle,
                                                                 platform::Error* error) {
    return validateStub(bundle, 1, error);
}

bool PVCodeSigningVerifier::validateTockitV2StubExecutableBundle(const PVVerifiableBundle& bundle,
                                                                 platform::Error* error) {
    return validateStub(bundle, 2, error);
}
