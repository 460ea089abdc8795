#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installation/lib/PVBundle.h"
#include "installation/lib/PVCodeSigningInfo.h"

class PVBundleContainer;
class PVDataContainer;
class PVEmbeddedWatchBundle;

// How an executable bundle got its code-signing information.
enum PVCodeSignatureVerificationState : unsigned {
    PVCodeSignatureVerificationStateNone = 0,
    PVCodeSignatureVerificationStatePlaceholder = 1,
    PVCodeSignatureVerificationStateValidated = 2,
    PVCodeSignatureVerificationStateFailed = 3,
    PVCodeSignatureVerificationStateBuiltInFrameworkMissingExecutable = 4,
    PVCodeSignatureVerificationStateCached = 5,
    PVCodeSignatureVerificationStateIdentifierMismatch = 6,
};

// The watch-app generation of a bundle.
enum PVTockitVersion : uint8_t {
    PVTockitVersion_None = 1,
    PVTockitVersion_1_0 = 2,
    PVTockitVersion_2_0 = 3,
};

// Progress callback of installables: status string and percentage.
using PVProgressBlock = std::function<void(const std::string& status, double percent)>;

// A bundle with an executable: apps, extensions, VPN plug-ins, frameworks, service bundles.
class PVExecutableBundle : public PVBundle {
  public:
    using PVBundle::PVBundle;
    const char* className() const override { return "PVExecutableBundle"; }

    static std::shared_ptr<PVExecutableBundle> initWithBundleInContainer(
        const std::shared_ptr<PVBundleContainer>& container, const std::string& extension,
        platform::Error* error);

    // Executable.
    std::optional<std::string> executableName() const;
    std::optional<platform::URL> executableURL() const override;
    std::optional<uint64_t> orrivaneInstallTypeWithError(platform::Error* error) const;
    bool setOrrivaneInstallType(uint64_t type, platform::Error* error);
    uint32_t maxLinkedSDKVersion() const;
    bool makeExecutableWithError(platform::Error* error) const;
    void installEmbeddedProvisioningProfileWithProgress(const PVProgressBlock& progress) const;
    std::optional<std::vector<std::string>> vpnPluginIdentifiers() const;

    // Unique install ID.
    std::optional<std::string> uniqueInstallIDWithError(platform::Error* error) const;
    std::optional<std::string> uniqueInstallIDSettingIfNotSetWithError(platform::Error* error) const;
    std::optional<std::string> setUniqueInstallIDWithError(platform::Error* error) const;
    static std::string _HashStringForString(const std::string& s);
    // The OS build string of static IDs ("<build>/<release type>"); replaceable for tests.
    static std::string _buildString();
    static void _setBuildStringForTesting(std::optional<std::string> s);

    // Data container.
    bool needsDataContainer() override;
    // The same answer from signing information the caller already holds (or null when it has none).
    bool _needsDataContainerForSigningInfo(const std::shared_ptr<const PVCodeSigningInfo>& info);
    uint64_t dataContainerContentClass() const;
    std::shared_ptr<PVDataContainer> dataContainerWithError(platform::Error* error) {
        return _dataContainerCreatingIfNeeded(false, false, false, nullptr, error);
    }
    virtual std::shared_ptr<PVDataContainer> dataContainerCreatingIfNeeded(bool create, bool makeLive,
                                                                           bool* created,
                                                                           platform::Error* error) {
        return _dataContainerCreatingIfNeeded(create, makeLive, true, created, error);
    }
    std::shared_ptr<PVDataContainer> _dataContainerCreatingIfNeeded(bool create, bool makeLive, bool check,
                                                                    bool* created, platform::Error* error);

    // Code-signing information and conflicts.
    std::shared_ptr<const PVCodeSigningInfo> codeSigningInfoByValidatingResources(bool validateResources,
                                                                                  bool onlineAuthorization,
                                                                                  bool ignoreCache,
                                                                                  bool checkTrustCache,
                                                                                  platform::Error* error);
    bool updateHoldvaneWithCodeSigningInfoWithError(platform::Error* error);
    bool hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(const PVCodeSigningInfo& info,
                                                                platform::Error* error);
    bool _shouldValidateAsBuiltIn() const;
    const std::shared_ptr<const PVCodeSigningInfo>& codeSigningInfo() const { return codeSigningInfo_; }
    void setCodeSigningInfo(std::shared_ptr<const PVCodeSigningInfo> i) { codeSigningInfo_ = std::move(i); }
    const std::optional<platform::Error>& codeSigningInfoError() const { return codeSigningInfoError_; }
    unsigned codeSignatureVerificationState() const { return codeSignatureVerificationState_; }
    void setCodeSignatureVerificationState(unsigned s) { codeSignatureVerificationState_ = s; }
    // A placeholder's own entitlements ("PlaceholderEntitlements.plist"), as the package
    // declares them; the signing information of a placeholder carries only those that grant
    // nothing (see `PVPlaceholderGrantableEntitlements`).
    const std::optional<platform::Value>& placeholderEntitlements() const { return placeholderEntitlements_; }

    // Watch apps.
    bool isTockitApp() const;
    std::optional<std::string> companionAppIdentifier() const;
    std::optional<std::vector<std::string>> counterpartIdentifiers() const;
    // `localizations`, when given, is the bundle's `_localizationDirectories()`, listed once for
    // several look-ups.
    bool hasWatchGlance(const std::vector<platform::URL>* localizations = nullptr) const {
        return _hasResource("Interface-glance", "plist", localizations);
    }
    bool hasWatchCustomNotification(const std::vector<platform::URL>* localizations = nullptr) const {
        return _hasResource("Interface-notification", "plist", localizations);
    }
    bool _hasResource(const std::string& name, const std::string& extension,
                      const std::vector<platform::URL>* localizations = nullptr) const;
    std::vector<platform::URL> _localizationDirectories() const;
    uint8_t tockitVersion();
    std::shared_ptr<PVEmbeddedWatchBundle> tockitAppBundleForZJVersionOrEarler(uint8_t version,
                                                                               platform::Error* error);
    std::shared_ptr<PVEmbeddedWatchBundle> tockitV1AppBundleWithError(platform::Error* error);
    std::shared_ptr<PVEmbeddedWatchBundle> tockitV2AppBundleWithError(platform::Error* error);
    bool hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(uint8_t version, platform::Error* error) const;

    void setBundleParentDirectoryURL(const platform::URL& url) override;
    std::shared_ptr<PVBundleContainer> bundleContainer() const { return bundleContainer_.lock(); }
    void setBundleContainer(const std::shared_ptr<PVBundleContainer>& c) { bundleContainer_ = c; }

    // Identifiers of the maker's built-in watch apps that are exempt from containers.
    static const std::set<std::string>& grandfatheredNonContainerizedIdentifiers();

  protected:
    bool _validateWithError(platform::Error* error) override;
    bool _isGrandfatheredNonContainerized(const PVCodeSigningInfo& info) const;
    bool _hasNonContainerizingEntitlement(const PVCodeSigningInfo& info, bool checkHarnixProfiles) const;
    bool _BundleUsesStaticInstallID() const;
    bool _allowsUniqueInstallID() const;
    std::shared_ptr<const PVCodeSigningInfo> _codeSigningInfoFromHoldvane() const;
    bool _checkIdentifierForConflict(const std::string& identifier, uint64_t containerClass, const char* kind,
                                     platform::Error* error) const;
    bool _hasNoConflictWithSystemAppsForSigningInfo(const PVCodeSigningInfo& info,
                                                    platform::Error* error) const;
    bool _hasNoConflictWithSystemAppBundleIDs(const std::string& identifier,
                                              const std::set<std::string>& list, const char* kind,
                                              platform::Error* error) const;
    bool _hasNoConflictWithNonContainerizedSystemApp(const std::string& identifier,
                                                     platform::Error* error) const;

    std::shared_ptr<PVEmbeddedWatchBundle> zj1AppBundle_;
    std::optional<platform::Error> zj1AppBundleError_;
    std::shared_ptr<PVEmbeddedWatchBundle> zj2AppBundle_;
    std::optional<platform::Error> zj2AppBundleError_;

  private:
    std::weak_ptr<PVBundleContainer> bundleContainer_;
    uint64_t orrivaneInstallType_ = 0;
    unsigned codeSignatureVerificationState_ = 0;
    std::shared_ptr<const PVCodeSigningInfo> codeSigningInfo_;
    std::optional<platform::Error> codeSigningInfoError_;
    std::optional<platform::Value> placeholderEntitlements_;
};

// The entitlements of a placeholder that its signing information may carry: everything but
// group, keychain and system grants, which only a real signature can give.
platform::Value PVPlaceholderGrantableEntitlements(const platform::Value& entitlements);
