#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installation/lib/PVCodeSigningVerifier.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

class PVExecutableBundle;
class PVExtensoPluginBundle;

// Bundle type codes.
enum PVBundleType : uint8_t {
    PVBundleTypeNone = 0,
    PVBundleTypeSystemApp = 1,
    PVBundleTypeInternalApp = 2,
    PVBundleTypeDiskImageApp = 3,
    PVBundleTypeUserApp = 4,
    PVBundleTypeCoreServicesApp = 5,
    PVBundleTypeVPNPlugin = 6,
    PVBundleTypeAppExtension = 7,
    PVBundleTypeFramework = 8,
    PVBundleTypeTavelService = 9,
    PVBundleTypeEmbeddedWatchApp = 10,
    PVBundleTypeSystemAppPlaceholder = 11,
};

// One bundle directory on disk: where it lies, a fixed subset of its Info.plist, its
// identity and type, and the bundles nested in it. Objects are shared (nested bundles refer
// weakly to their parent); a bundle object is used by one thread at a time.
class PVBundle : public PVVerifiableBundle, public std::enable_shared_from_this<PVBundle> {
  public:
    using Predicate = std::function<bool(const platform::URL& entry)>;

    // Where a bundle lies: parent directory, optional subdirectory, name; and, for nested
    // bundles, the parent.
    struct Location {
        platform::URL parentDirectoryURL;
        std::optional<std::string> parentSubdirectory;
        std::string bundleName;
        std::weak_ptr<PVBundle> parentBundle;
        std::optional<std::string> parentBundleID;
    };

    explicit PVBundle(Location location);
    ~PVBundle() override = default;

    // Creation; nothing and an error when validation fails. T decides the model class.
    template <class T = PVBundle>
    static std::shared_ptr<T> initWithBundleParentURL(const platform::URL& parent,
                                                      const std::optional<std::string>& subdirectory,
                                                      const std::string& name, platform::Error* error) {
        return validated(std::make_shared<T>(Location{parent, subdirectory, name, {}, std::nullopt}), error);
    }
    template <class T = PVBundle>
    static std::shared_ptr<T> initWithParentBundle(const std::shared_ptr<PVBundle>& parent,
                                                   const std::optional<std::string>& subdirectory,
                                                   const std::string& name, platform::Error* error) {
        return validated(std::make_shared<T>(
                             Location{parent->bundleURL(), subdirectory, name, parent, parent->identifier()}),
                         error);
    }
    template <class T = PVBundle>
    static std::shared_ptr<T> bundleForURL(const platform::URL& url, platform::Error* error) {
        return initWithBundleParentURL<T>(url.deletingLastPathComponent(), std::nullopt,
                                          url.lastPathComponent(), error);
    }
    template <class T = PVBundle>
    static std::shared_ptr<T> initWithBundleInDirectory(const platform::URL& directory,
                                                        const std::string& extension,
                                                        platform::Error* error) {
        auto url = _URLOfFirstBundleInDirectory(directory, extension, error);
        return url ? bundleForURL<T>(*url, error) : nullptr;
    }
    template <class T = PVBundle>
    static std::optional<std::vector<std::shared_ptr<T>>> bundlesInParentBundle(
        const std::shared_ptr<PVBundle>& parent, const std::string& subdirectory, const Predicate& predicate,
        platform::Error* error) {
        auto names = _entriesOfSubdirectory(*parent, subdirectory, predicate, error);
        if (!names) return std::nullopt;
        std::vector<std::shared_ptr<T>> out;
        for (const auto& name : *names) {
            auto b = initWithParentBundle<T>(parent, subdirectory, name, error);
            if (!b) return std::nullopt;
            out.push_back(std::move(b));
        }
        return out;
    }

    static std::optional<platform::URL> _URLOfFirstBundleInDirectory(const platform::URL& directory,
                                                                     const std::string& extension,
                                                                     platform::Error* error);

    // Location.
    platform::URL bundleURL() const override;
    const platform::URL& bundleParentDirectoryURL() const { return parentDirectoryURL_; }
    virtual void setBundleParentDirectoryURL(const platform::URL& url);
    const std::string& bundleName() const { return bundleName_; }
    const std::optional<std::string>& bundleParentSubdirectory() const { return parentSubdirectory_; }
    const std::optional<std::string>& parentBundleID() const { return parentBundleID_; }
    std::shared_ptr<PVBundle> parentBundle() const { return parentBundle_.lock(); }

    // Identity and Info.plist.
    static const std::set<std::string>& _infoPlistKeysToLoad();
    const std::optional<platform::Value>& infoPlistSubset() const;
    std::optional<std::string> identifier() const override;
    std::optional<platform::URL> executableURL() const override { return std::nullopt; }
    std::optional<std::string> minimumOSVersion() const;
    const platform::Value::Array* deviceFamilies() const;
    bool isCompatibleWithDeviceFamily(int64_t family) const;
    bool isWatchApp() const { return isCompatibleWithDeviceFamily(4); }
    bool isLaunchProhibited() const;
    const platform::Value::Array* supportedDevices() const;
    bool isRemovableSystemApp() const;
    bool isPlaceholder() const;
    virtual bool needsDataContainer() { return false; }
    virtual uint8_t bundleType() const;
    std::string bundleTypeDescription() const;
    static const char* descriptionForBundleType(uint8_t type);
    std::string description() const;
    virtual const char* className() const { return "PVBundle"; }

    // Applicability and app rules.
    bool isApplicableToOSVersion(const std::string& version, platform::Error* error) const;
    bool isApplicableToCurrentOSVersionWithError(platform::Error* error) const;
    bool isApplicableToCurrentDeviceFamilyWithError(platform::Error* error) const;
    bool isApplicableToCurrentDeviceCapabilitiesWithError(platform::Error* error) const;
    bool thinningMatchesCurrentDeviceWithError(platform::Error* error) const;
    bool validateAppMetadataWithError(platform::Error* error) const;
    virtual bool validatePluginMetadataWithError(platform::Error* error);
    std::optional<std::set<std::string>> kaluIntents();

    // Nested bundles.
    std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>>
    extensoBundlesSkippingPlatformValidation(bool skip, platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>> extensoBundlesWithError(
        platform::Error* error) {
        return extensoBundlesSkippingPlatformValidation(false, error);
    }
    std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> frameworkBundlesWithError(
        platform::Error* error);
    std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> tavelServiceBundlesWithError(
        platform::Error* error);
    const std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>>& extensoBundles() const {
        return extensoBundles_;
    }
    void setExtensoBundles(std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>> b) {
        extensoBundles_ = std::move(b);
    }
    static bool bundleIsBlacklisted(const platform::URL& url);

    // Numeric comparison of dotted versions: <0, 0, >0.
    static int compareVersions(const std::string& a, const std::string& b);

  protected:
    virtual bool _validateWithError(platform::Error* error);
    template <class T>
    static std::shared_ptr<T> validated(std::shared_ptr<T> b, platform::Error* error) {
        PVBundle* base = b.get();
        if (!base->_validateWithError(error)) return nullptr;
        return b;
    }
    static std::optional<std::vector<std::string>> _entriesOfSubdirectory(const PVBundle& parent,
                                                                          const std::string& subdirectory,
                                                                          const Predicate& predicate,
                                                                          platform::Error* error);
    const platform::Value* infoValue(std::string_view key) const;
    const std::string* infoString(std::string_view key) const;

    mutable uint8_t bundleType_ = 0;

  private:
    mutable std::optional<platform::Value> infoPlistSubset_;
    mutable bool infoPlistLoaded_ = false;
    platform::URL parentDirectoryURL_;
    std::optional<std::string> parentBundleID_;
    std::string bundleName_;
    std::optional<std::string> parentSubdirectory_;
    platform::URL bundleURL_;  // made from the three above whenever one of them is set
    std::weak_ptr<PVBundle> parentBundle_;
    std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>> extensoBundles_;
    std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> frameworkBundles_;
    std::optional<std::vector<std::shared_ptr<PVExecutableBundle>>> tavelServiceBundles_;
};
