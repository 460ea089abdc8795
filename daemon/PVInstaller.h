#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/PVApplicationTerminationAssertion.h"
#include "daemon/PVClientConnection.h"
#include "daemon/PVInstallable.h"
#include "installation/lib/PVExecutableBundle.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// Carries one installation request from the package a client named to installed apps and a
// receipt: takes the package over through the helper service, classifies and unpacks it into
// a private staging directory, finds its bundles, keeps their apps from running, locks their
// identifiers and drives an installable per bundle through its stages. Whatever happens, the
// locks and assertions are released and the staging directory is removed.
class PVInstaller {
  public:
    enum PackageFormat : uint8_t { Zip = 1, BareApp = 2, Unpacked = 3, SystemPackage = 4 };

    static std::unique_ptr<PVInstaller> installerForURL(const platform::URL& url, const platform::Value& options,
                                                        std::shared_ptr<PVClientConnection> client);
    PVInstaller(platform::URL url, platform::Value options, std::shared_ptr<PVClientConnection> client);
    ~PVInstaller();
    PVInstaller(const PVInstaller&) = delete;
    PVInstaller& operator=(const PVInstaller&) = delete;

    // Runs the whole pipeline once; on false the error is always set.
    bool performInstallationWithError(platform::Error* error);
    const platform::Value& receipt() const { return receipt_; }

    const platform::URL& installURL() const { return installURL_; }
    void setInstallURL(platform::URL u) { installURL_ = std::move(u); }
    const platform::Value& options() const { return options_; }
    const std::shared_ptr<PVClientConnection>& client() const { return client_; }
    const std::optional<platform::URL>& stagingRoot() const { return stagingRoot_; }
    void setStagingRoot(std::optional<platform::URL> u) { stagingRoot_ = std::move(u); }
    const std::optional<platform::URL>& stagingURL() const { return stagingURL_; }
    void setStagingURL(std::optional<platform::URL> u) { stagingURL_ = std::move(u); }
    uint8_t packageFormat() const { return packageFormat_; }
    void setPackageFormat(uint8_t f) { packageFormat_ = f; }
    const std::vector<std::unique_ptr<PVInstallable>>& installables() const { return installables_; }
    const std::vector<std::string>& lockedIdentifiers() const { return lockedIdentifiers_; }
    uint64_t stagingTime() const { return stagingTime_; }
    uint64_t waitingTime() const { return waitingTime_; }
    uint64_t preflightAndPatchTime() const { return preflightAndPatchTime_; }
    uint64_t verificationTime() const { return verificationTime_; }

    // The steps, each true or false with the error.
    bool _takeOwnershipOfInstallableWithError(platform::Error* error);
    bool _setupPackageStateWithError(platform::Error* error);
    bool _extractPackageWithError(platform::Error* error);
    bool _discoverInstallablesWithError(platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> _bundlesAtURL(const platform::URL& url,
                                                                                  platform::Error* error);
    // The manifest of a patch for the identifier in the staging directory; nothing without one
    // (the error set only when looking failed).
    std::optional<platform::URL> _manifestPathForBase(const platform::URL& base, const std::string& identifier,
                                                      uint8_t* patchType, platform::Error* error);
    void _acquireTerminationAssertionsForBundles(const std::vector<std::shared_ptr<PVExecutableBundle>>& bundles);
    void _writeLockBundles(const std::vector<std::shared_ptr<PVExecutableBundle>>& bundles);
    void _fireCallbackWithStatus(const std::string& status, uint32_t percentComplete);
    void _fireCallbackWithStatus(const std::string& status);

    // Test seam: asked before each step ("ownership", "setup", "extraction", "discovery",
    // "locking", "preflight", "verification", "installation", "postflight", "finalize",
    // "records"); answering true fails that step with code 4.
    using FailurePoint = std::function<bool(const std::string& step)>;
    void setFailurePointForTesting(FailurePoint f) { failurePoint_ = std::move(f); }

  private:
    bool injected(const char* step, platform::Error* error) const;
    bool runInstallables(std::vector<platform::Value>* records, std::vector<std::string>* identifiers,
                         std::optional<std::pair<unsigned, std::string>>* current, platform::Error* error);
    unsigned installKindOf(const PVInstallable& installable) const;
    void releaseLocksAndAssertions();

    platform::URL installURL_;
    platform::Value options_;
    std::shared_ptr<PVClientConnection> client_;
    std::optional<platform::URL> stagingRoot_, stagingURL_;
    uint8_t packageFormat_ = 0;
    std::vector<std::unique_ptr<PVInstallable>> installables_;
    std::vector<std::unique_ptr<PVApplicationTerminationAssertion>> outstandingTerminationAssertions_;
    std::vector<std::string> lockedIdentifiers_;
    uint64_t stagingTime_ = 0, waitingTime_ = 0, preflightAndPatchTime_ = 0, verificationTime_ = 0;
    platform::Value receipt_;
    FailurePoint failurePoint_;
};
