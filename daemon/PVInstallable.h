#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation/lib/PVExecutableBundle.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// Reports the progress of one installation to its client: a status and a percentage.
using PVInstallableProgressBlock = std::function<void(const std::string& status, int percentComplete)>;

// One unit of an installation request. The pipeline sets the progress block, then runs
// preflight, verification, installation, postflight and finalize, each only when the previous
// one succeeded, and collects the registry records. Every stage answers success or hands back
// an installation error.
class PVInstallable {
  public:
    PVInstallable(std::shared_ptr<PVExecutableBundle> bundle, platform::URL stagingRoot,
                  uint8_t packageFormat, platform::Value userOptions);
    virtual ~PVInstallable() = default;
    PVInstallable(const PVInstallable&) = delete;
    PVInstallable& operator=(const PVInstallable&) = delete;

    // Never fails; the error is there for subclasses.
    static std::unique_ptr<PVInstallable> initWithBundle(std::shared_ptr<PVExecutableBundle> bundle,
                                                         const platform::URL& stagingRoot,
                                                         uint8_t packageFormat,
                                                         const platform::Value& userOptions,
                                                         platform::Error* error);

    uint8_t packageFormat() const { return packageFormat_; }
    const platform::Value& userOptions() const { return userOptions_; }
    const platform::URL& stagingRootURL() const { return stagingRootURL_; }
    virtual bool shouldModifyExistingContainers() const { return true; }
    const std::shared_ptr<PVExecutableBundle>& bundle() const { return bundle_; }
    void setBundle(std::shared_ptr<PVExecutableBundle> b) { bundle_ = std::move(b); }
    const PVInstallableProgressBlock& progressBlock() const { return progressBlock_; }
    void setProgressBlock(PVInstallableProgressBlock b) { progressBlock_ = std::move(b); }

    virtual bool performPreflightWithError(platform::Error* error);
    virtual bool applyPatchWithError(platform::Error* error);
    virtual bool performVerificationWithError(platform::Error* error);
    virtual bool performInstallationWithError(platform::Error* error);
    virtual bool postFlightInstallationWithError(platform::Error* error);
    virtual bool finalizeInstallationWithError(platform::Error* error);
    virtual std::optional<std::vector<platform::Value>> orrivaneDictionariesWithError(platform::Error* error);

    virtual const char* className() const { return "PVInstallable"; }
    std::string description() const;

  protected:
    // Calls the progress block when one is set.
    void reportProgress(const std::string& status, int percentComplete) const;

  private:
    uint8_t packageFormat_;
    platform::Value userOptions_;
    platform::URL stagingRootURL_;
    std::shared_ptr<PVExecutableBundle> bundle_;
    PVInstallableProgressBlock progressBlock_;
};
