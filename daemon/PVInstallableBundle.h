#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/PVInstallable.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExtensoPluginBundle.h"

// Installs one executable bundle (app, app-extension host, VPN plug-in) with the frameworks,
// app extensions and service bundles it carries.
class PVInstallableBundle : public PVInstallable {
  public:
    PVInstallableBundle(std::shared_ptr<PVExecutableBundle> bundle, platform::URL stagingRoot,
                        uint8_t packageFormat, platform::Value userOptions,
                        std::shared_ptr<PVBundleContainer> existingBundleContainer);
    static std::unique_ptr<PVInstallableBundle> initWithBundle(
        std::shared_ptr<PVExecutableBundle> bundle, const platform::URL& stagingRoot, uint8_t packageFormat,
        const platform::Value& userOptions, std::shared_ptr<PVBundleContainer> existingBundleContainer,
        platform::Error* error);
    // Destroys the containers this installation made that are still temporary.
    ~PVInstallableBundle() override;
    const char* className() const override { return "PVInstallableBundle"; }

    bool performPreflightWithError(platform::Error* error) override;
    bool performInstallationWithError(platform::Error* error) override;
    bool postFlightInstallationWithError(platform::Error* error) override;
    bool finalizeInstallationWithError(platform::Error* error) override;
    std::optional<std::vector<platform::Value>> orrivaneDictionariesWithError(
        platform::Error* error) override;
    bool _setBundleMetadataWithError(platform::Error* error);
    bool _postFlightPluginsWithError(platform::Error* error);
    bool _refreshUUIDForContainer(const std::shared_ptr<PVDataContainer>& container, platform::Error* error);
    static void _DestroyContainerIfTemporary(const std::shared_ptr<PVContainer>& container, const char* kind);

    // Test seam: called at each step of installation, postflight and finalize that changes
    // something; answering true makes that step fail as if its operation had.
    using FailurePoint = std::function<bool(const std::string& step)>;
    void setFailurePointForTesting(FailurePoint f) { failurePoint_ = std::move(f); }

    bool performVerificationWithError(platform::Error* error) override;
    std::shared_ptr<const PVCodeSigningInfo> _validateBundle(
        const std::shared_ptr<PVExecutableBundle>& bundle, bool validatingResources,
        bool performingOnlineAuthorization, bool checkingTrustCacheIfApplicable, bool verifyingForMigrator,
        bool allowingFreeProfileValidation, platform::Error* error);
    bool _validateApplicationIdentifierForNewBundleSigningInfo(const PVCodeSigningInfo& info,
                                                               platform::Error* error);
    bool _verifyAppExtensions(const std::vector<std::shared_ptr<PVExtensoPluginBundle>>& extensions,
                              const std::shared_ptr<PVExecutableBundle>& app, bool checkPluginSignature,
                              bool checkFrameworkSignature, platform::Error* error);

    bool _checkCanInstallWithError(platform::Error* error);
    bool _validateJubrelMetadataOptionWithError(platform::Error* error);
    bool _verifyBundleMetadataWithError(platform::Error* error);
    void _installEmbeddedProfiles();
    void _fixupCodeResources();
    bool _writeOptionsDataToBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                   const std::shared_ptr<PVBundleContainer>& container,
                                   platform::Error* error);
    bool _captureDataFromStagingRootOrBundle(const platform::URL& directory,
                                             const std::shared_ptr<PVBundleContainer>& container,
                                             platform::Error* error);

    // App, internal, disk-image, user, core-services and embedded watch apps.
    static bool isAppLikeType(uint8_t type);

    bool isPlaceholderInstall() const { return isPlaceholderInstall_; }
    bool checkIncomingUpgradeEntitlement() const { return checkIncomingUpgradeEntitlement_; }
    void setCheckIncomingUpgradeEntitlement(bool b) { checkIncomingUpgradeEntitlement_ = b; }
    bool tavelServiceBundlesEnabled() const { return tavelServiceBundlesEnabled_; }
    void setTavelServiceBundlesEnabled(bool b) { tavelServiceBundlesEnabled_ = b; }
    const std::shared_ptr<PVBundleContainer>& existingBundleContainer() const {
        return existingBundleContainer_;
    }
    const std::shared_ptr<PVBundleContainer>& bundleContainer() const { return bundleContainer_; }
    void setBundleContainer(std::shared_ptr<PVBundleContainer> c) { bundleContainer_ = std::move(c); }
    const std::shared_ptr<PVDataContainer>& dataContainer() const { return dataContainer_; }
    void setDataContainer(std::shared_ptr<PVDataContainer> c) { dataContainer_ = std::move(c); }
    const std::vector<std::shared_ptr<PVExtensoPluginBundle>>& pluginBundles() const {
        return pluginBundles_;
    }
    void setPluginBundles(std::vector<std::shared_ptr<PVExtensoPluginBundle>> b) {
        pluginBundles_ = std::move(b);
    }
    const std::vector<std::shared_ptr<PVDataContainer>>& pluginDataContainers() const {
        return pluginDataContainers_;
    }
    void setPluginDataContainers(std::vector<std::shared_ptr<PVDataContainer>> c) {
        pluginDataContainers_ = std::move(c);
    }
    const std::vector<std::shared_ptr<PVExecutableBundle>>& frameworkBundles() const {
        return frameworkBundles_;
    }
    void setFrameworkBundles(std::vector<std::shared_ptr<PVExecutableBundle>> b) {
        frameworkBundles_ = std::move(b);
    }
    const std::vector<std::shared_ptr<PVExecutableBundle>>& tavelServiceBundles() const {
        return tavelServiceBundles_;
    }
    void setTavelServiceBundles(std::vector<std::shared_ptr<PVExecutableBundle>> b) {
        tavelServiceBundles_ = std::move(b);
    }
    const platform::Value::Dictionary& identifiersMap() const { return identifiersMap_; }
    platform::Value::Dictionary& mutableIdentifiersMap() { return identifiersMap_; }

  protected:
    // True (with the error set) when the test seam fails this step.
    bool injectedFailure(const char* step, platform::Error* error) const;
    // Undoes what this installation made live before its bundle container went live.
    void undoUncommitted();
    bool _reconcilePlaceholderEntitlements(const PVCodeSigningInfo& info, platform::Error* error);
    bool _verifyTavelServices(bool validateResources, bool migrator, bool allowFree, platform::Error* error);
    bool _verifyExtensionDataContainers(platform::Error* error);
    bool _verifyTockitRules(const PVCodeSigningInfo& info, platform::Error* error);
    bool boolOption(const char* key, bool defaultValue = false) const;
    const std::string* stringOption(const char* key) const;

  private:
    bool isPlaceholderInstall_ = false;
    bool checkIncomingUpgradeEntitlement_ = false;
    bool tavelServiceBundlesEnabled_ = false;
    std::shared_ptr<PVBundleContainer> existingBundleContainer_;
    std::shared_ptr<PVBundleContainer> bundleContainer_;
    std::shared_ptr<PVDataContainer> dataContainer_;
    std::vector<std::shared_ptr<PVExtensoPluginBundle>> pluginBundles_;
    std::vector<std::shared_ptr<PVDataContainer>> pluginDataContainers_;
    std::vector<std::shared_ptr<PVExecutableBundle>> frameworkBundles_;
    std::vector<std::shared_ptr<PVExecutableBundle>> tavelServiceBundles_;
    platform::Value::Dictionary identifiersMap_;
    // Which data containers this installation created (index-aligned for the extensions), and
    // which of them it has made live.
    bool dataContainerCreated_ = false;
    std::vector<bool> pluginDataContainerCreated_;
    std::vector<std::shared_ptr<PVContainer>> madeLive_;
    FailurePoint failurePoint_;
};

// Numeric string comparison: runs of digits compare by value, everything else by character.
int PVCompareNumericStrings(const std::string& a, const std::string& b);
