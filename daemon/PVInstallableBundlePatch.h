#pragma once

#include <optional>
#include <string>

#include "daemon/PVInstallableBundle.h"

// An update that brings only what changed: preflight rebuilds the whole new bundle in the
// staging area from the installed one and the package (a delta manifest of hard links, left
// out entries and binary patches), then the ordinary verification and installation run on it.
// Parallel patches (type 2) need a directory patcher this system does not have: they fail.
class PVInstallableBundlePatch : public PVInstallableBundle {
  public:
    enum PatchType : uint8_t { Invalid = 0, Delta = 1, Parallel = 2 };

    PVInstallableBundlePatch(std::shared_ptr<PVExecutableBundle> bundle, platform::URL stagingRoot,
                             uint8_t packageFormat, platform::Value userOptions,
                             std::shared_ptr<PVBundleContainer> existingBundleContainer, platform::URL manifestURL,
                             uint8_t patchType);
    // Nothing (and the error) without an installed container, a manifest or a patch type.
    static std::unique_ptr<PVInstallableBundlePatch> initWithBundle(
        std::shared_ptr<PVExecutableBundle> bundle, const platform::URL& stagingRoot, uint8_t packageFormat,
        const platform::Value& userOptions, const std::optional<platform::URL>& manifestURL,
        std::shared_ptr<PVBundleContainer> existingBundleContainer, uint8_t patchType, platform::Error* error);
    const char* className() const override { return "PVInstallableBundlePatch"; }

    bool applyPatchWithError(platform::Error* error) override;
    bool performVerificationWithError(platform::Error* error) override;
    bool _applyDeltaPatchWithError(platform::Error* error);
    bool _applyParallelPatchWithError(platform::Error* error);

    // "Invalid", "Delta", "Parallel"; nothing for other values.
    static const char* patchTypeName(uint8_t type);
    const char* patchTypeName() const { return patchTypeName(patchType_); }
    uint8_t patchType() const { return patchType_; }
    const platform::URL& manifestURL() const { return manifestURL_; }
    const std::optional<std::string>& existingBundleVersion() const { return existingBundleVersion_; }
    const std::optional<std::string>& existingBundleShortVersion() const { return existingBundleShortVersion_; }
    const std::optional<std::string>& updatedBundleVersion() const { return updatedBundleVersion_; }
    const std::optional<std::string>& updatedBundleShortVersion() const { return updatedBundleShortVersion_; }

  private:
    void count(const char* counterFormat);

    uint8_t patchType_;
    platform::URL manifestURL_;
    std::optional<std::string> existingBundleVersion_, existingBundleShortVersion_;
    std::optional<std::string> updatedBundleVersion_, updatedBundleShortVersion_;
};
