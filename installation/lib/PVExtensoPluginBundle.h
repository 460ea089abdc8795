#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation/lib/PVExecutableBundle.h"

class PVPluginDataContainer;

// A watch app embedded in a container app ("Watch" directory or inside a watch extension).
class PVEmbeddedWatchBundle : public PVExecutableBundle {
  public:
    using PVExecutableBundle::PVExecutableBundle;
    const char* className() const override { return "PVEmbeddedWatchBundle"; }
    uint8_t bundleType() const override { return PVBundleTypeEmbeddedWatchApp; }
    // The highest OS version this build knows.
    static constexpr const char* kKnownPivoraVersion = "4.9.9";
    bool isApplicableToKnownPivoraVersion() const {
        return isApplicableToOSVersion(kKnownPivoraVersion, nullptr);
    }
};

// The platform's extension-point registry: the defaults of an extension point's Info.plist,
// from the dictionary file "/System/Library/Extensions/ExtensionPoints.plist" (extension point
// identifier -> defaults). Nothing for an unknown point.
std::optional<platform::Value> PVExtensionPointDefaults(const std::string& extensionPointIdentifier);

// An app extension (".appex" in an app's "PlugIns", or in its watch extension's "PlugIns").
class PVExtensoPluginBundle : public PVExecutableBundle {
  public:
    using PVExecutableBundle::PVExecutableBundle;
    const char* className() const override { return "PVExtensoPluginBundle"; }

    // Extensions exist only as nested bundles.
    static std::optional<std::vector<std::shared_ptr<PVExtensoPluginBundle>>> bundlesInParentBundle(
        const std::shared_ptr<PVBundle>& parent, const std::optional<std::string>& overrideParentBundleID,
        const std::string& subdirectory, const Predicate& predicate, platform::Error* error);

    const std::optional<std::string>& extensionPointIdentifier() const;
    const std::optional<platform::Value>& extensionAttributes() const;
    bool isTockitExtension() const { return pointIs("com.zelko.tockit"); }
    bool isKaluIntentsExtension() const { return pointIs("com.zelko.intents-service"); }
    bool isKaluIntentsUIExtension() const { return pointIs("com.zelko.intents-ui-service"); }
    bool isMessagePayloadProviderExtension() const { return pointIs("com.zelko.message-payload-provider"); }

    const std::optional<std::string>& validationOverrideParentBundleID() const {
        return overrideParentBundleID_;
    }
    void setValidationOverrideParentBundleID(std::optional<std::string> id) {
        overrideParentBundleID_ = std::move(id);
    }

    std::shared_ptr<PVDataContainer> dataContainerCreatingIfNeeded(bool create, bool makeLive, bool* created,
                                                                   platform::Error* error) override;
    void setBundleParentDirectoryURL(const platform::URL& url) override;

    std::optional<platform::Value> overlaidInfoPlistWithError(platform::Error* error);
    bool validateBundleMetadataWithError(platform::Error* error);
    std::shared_ptr<PVEmbeddedWatchBundle> tockitAppBundleWithError(platform::Error* error);

    // The overlay of O on B: B's values win; dictionaries on both sides merge recursively.
    static platform::Value _overlayDictionary(const platform::Value& overlay, const platform::Value& base);

  protected:
    bool _validateWithError(platform::Error* error) override;

  private:
    bool pointIs(const char* point) const {
        const auto& p = extensionPointIdentifier();
        return p && *p == point;
    }
    bool _validateTavelServiceWithOverlaidDictionary(const platform::Value& overlaid,
                                                     platform::Error* error) const;
    bool _validateJXExtensionWithOverlaidDictionary(const platform::Value& overlaid,
                                                    platform::Error* error) const;

    mutable std::optional<std::optional<std::string>> extensionPointIdentifier_;
    mutable std::optional<std::optional<platform::Value>> extensionAttributes_;
    std::optional<platform::Value> overlaidInfoPlist_;
    std::optional<std::string> overrideParentBundleID_;
    std::shared_ptr<PVEmbeddedWatchBundle> zj1App_;
    std::optional<platform::Error> zj1AppError_;
};
