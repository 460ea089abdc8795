#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "installation/lib/PVCodeSigningInfo.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// What the verifier needs of a bundle; the executable bundle of the bundle model provides it.
class PVVerifiableBundle {
  public:
    virtual ~PVVerifiableBundle() = default;
    virtual platform::URL bundleURL() const = 0;
    virtual std::optional<std::string> identifier() const = 0;
    virtual std::optional<platform::URL> executableURL() const = 0;
};

// Validates the code signature of one bundle through the code-signing library and turns the
// answer into a PVCodeSigningInfo. Also checks that a watch app's stub executable is the
// platform's own.
class PVCodeSigningVerifier {
  public:
    // Packed CPU number -> 20-byte signature-agnostic digest.
    using TrustedHashes = std::map<uint64_t, std::string>;

    static std::unique_ptr<PVCodeSigningVerifier> codeSigningVerifierForBundle(
        std::shared_ptr<const PVVerifiableBundle> bundle);
    explicit PVCodeSigningVerifier(std::shared_ptr<const PVVerifiableBundle> bundle);

    const std::shared_ptr<const PVVerifiableBundle>& bundle() const { return bundle_; }
    bool allowAdhocSigning() const { return allowAdhocSigning_; }
    void setAllowAdhocSigning(bool v) { allowAdhocSigning_ = v; }
    bool logResourceVerificationErrors() const { return logResourceVerificationErrors_; }
    void setLogResourceVerificationErrors(bool v) { logResourceVerificationErrors_ = v; }
    bool validateResources() const { return validateResources_; }
    void setValidateResources(bool v) { validateResources_ = v; }
    bool performOnlineAuthorization() const { return performOnlineAuthorization_; }
    void setPerformOnlineAuthorization(bool v) { performOnlineAuthorization_ = v; }
    bool validateUsingDetachedSignature() const { return validateUsingDetachedSignature_; }
    void setValidateUsingDetachedSignature(bool v) { validateUsingDetachedSignature_ = v; }
    bool verifyTrustCachePresence() const { return verifyTrustCachePresence_; }
    void setVerifyTrustCachePresence(bool v) { verifyTrustCachePresence_ = v; }
    const std::shared_ptr<const PVCodeSigningInfo>& signingInfo() const { return signingInfo_; }

    bool performValidationWithError(platform::Error* error);

    static std::string errorStringForZUVError(uint32_t code);
    static std::optional<platform::Value> _validateSignatureAndCopyInfoForURL(const platform::URL& url,
                                                                              const platform::Value& options,
                                                                              platform::Error* error);
    std::optional<std::string> _loadSystemDetachedSignatureForBundleID(const std::string& bundleID,
                                                                       platform::Error* error);

    static bool validateTockitV1StubExecutableBundle(const PVVerifiableBundle& bundle,
                                                     platform::Error* error);
    static bool validateTockitV2StubExecutableBundle(const PVVerifiableBundle& bundle,
                                                     platform::Error* error);
    static bool _validateBundleExecutable(const PVVerifiableBundle& bundle,
                                          const std::optional<platform::URL>& stubURL,
                                          const TrustedHashes& trustedHashes,
                                          const std::optional<std::string>& sectionName,
                                          const std::optional<std::string>& signingIdentifier,
                                          platform::Error* error);
    static bool _validateStubSignature(const platform::URL& stubURL, const std::string& signingID,
                                       platform::Error* error);

    // Build configuration: the trusted stub digests of each watch-app generation (1 or 2) and
    // the stub's signing identifier. The built-in digests match no executable, so a watch app
    // without its own correctly signed stub fails until the build configures them.
    static TrustedHashes trustedStubHashes(int generation);
    static void setTrustedStubHashes(int generation, TrustedHashes hashes);
    static constexpr const char* kStubSigningIdentifier = "com.zelko.TockitStub";

  private:
    std::shared_ptr<const PVVerifiableBundle> bundle_;
    bool allowAdhocSigning_ = false;
    bool logResourceVerificationErrors_ = true;
    bool validateResources_ = false;
    bool performOnlineAuthorization_ = false;
    bool validateUsingDetachedSignature_ = false;
    bool verifyTrustCachePresence_ = false;
    std::shared_ptr<const PVCodeSigningInfo> signingInfo_;
};

// The platform's usage-statistics counters.
void PVAddValueToUsageCounter(const std::string& name, int64_t value);
int64_t PVUsageCounterValue(const std::string& name);
