#include "daemon/PVInstallableBundlePatch.h"

#include <cstdio>

#include "daemon/PVErrorOut.h"
#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/delta_update.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

std::optional<std::string> versionOf(const PVBundle* bundle, const char* key) {
    if (!bundle) return std::nullopt;
    const auto& info = bundle->infoPlistSubset();
    return PVStringifyObject(info ? info->get(key) : nullptr);
}

// Keeps the high-resource-usage assertion for a scope.
struct HighResourceUsage {
    HighResourceUsage() { PVAssertHighResourceUsage(); }
    ~HighResourceUsage() { PVClearResourceAssertion(); }
};

}  // namespace

PVInstallableBundlePatch::PVInstallableBundlePatch(std::shared_ptr<PVExecutableBundle> bundle, URL stagingRoot,
                                                   uint8_t packageFormat, Value userOptions,
                                                   std::shared_ptr<PVBundleContainer> existingBundleContainer,
                                                   URL manifestURL, uint8_t patchType)
    : PVInstallableBundle(std::move(bundle), std::move(stagingRoot), packageFormat, std::move(userOptions),
                          std::move(existingBundleContainer)),
      patchType_(patchType),
      manifestURL_(std::move(manifestURL)) {
    const PVBundle* existing = this->existingBundleContainer() ? this->existingBundleContainer()->bundle().get() : nullptr;
    existingBundleVersion_ = versionOf(existing, "QMBundleVersion");
    existingBundleShortVersion_ = versionOf(existing, "QMBundleShortVersionString");
    updatedBundleVersion_ = versionOf(this->bundle().get(), "QMBundleVersion");
    updatedBundleShortVersion_ = versionOf(this->bundle().get(), "QMBundleShortVersionString");
}

std::unique_ptr<PVInstallableBundlePatch> PVInstallableBundlePatch::initWithBundle(
    std::shared_ptr<PVExecutableBundle> bundle, const URL& stagingRoot, uint8_t packageFormat,
    const Value& userOptions, const std::optional<URL>& manifestURL,
    std::shared_ptr<PVBundleContainer> existingBundleContainer, uint8_t patchType, Error* error) {
    if (!existingBundleContainer) {
        PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                          "No installed app container supplied for patch update."));
        return nullptr;
    }
    if (!manifestURL) {
        PVFail(error,
               PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr, "No manifest supplied for patch update."));
        return nullptr;
    }
    if (patchType == Invalid) {
        PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 4, nullptr, nullptr,
                                          "No patch type supplied for patch update."));
        return nullptr;
    }
    return std::make_unique<PVInstallableBundlePatch>(std::move(bundle), stagingRoot, packageFormat, userOptions,
                                                      std::move(existingBundleContainer), *manifestURL, patchType);
}

const char* PVInstallableBundlePatch::patchTypeName(uint8_t type) {
    switch (type) {
        case Invalid: return "Invalid";
        case Delta: return "Delta";
        case Parallel: return "Parallel";
        default: return nullptr;
    }
}

void PVInstallableBundlePatch::count(const char* counterFormat) {
    char name[2048];
    std::snprintf(name, sizeof name, counterFormat, patchTypeName() ? patchTypeName() : "(null)",
                  bundle()->identifier().value_or("(null)").c_str(), existingBundleVersion_.value_or("(null)").c_str(),
                  updatedBundleVersion_.value_or("(null)").c_str());
    PVAddValueToUsageCounter(name, 1);
}

bool PVInstallableBundlePatch::applyPatchWithError(Error* error) {
    if (manifestURL_.empty()) return true;
    reportProgress("PatchingApplication", 35);
    Value type(patchTypeName() ? patchTypeName() : "(null)"), id(bundle()->identifier().value_or("")),
        ev = existingBundleVersion_ ? Value(*existingBundleVersion_) : Value(),
        es = existingBundleShortVersion_ ? Value(*existingBundleShortVersion_) : Value(),
        uv = updatedBundleVersion_ ? Value(*updatedBundleVersion_) : Value(),
        us = updatedBundleShortVersion_ ? Value(*updatedBundleShortVersion_) : Value();
    PVLOG_NOTICE("Attempting %@ patch update of %@ from %@ (%@) to %@ (%@)", &type, &id, &ev, &es, &uv, &us);
    Error e;
    bool ok = false;
    bool hasError = true;
    if (patchType_ == Delta) {
        ok = _applyDeltaPatchWithError(&e);
    } else if (patchType_ == Parallel) {
        ok = _applyParallelPatchWithError(&e);
    } else {
        hasError = false;
    }
    if (ok) return true;
    count("com.zelko.Provisia.PatchFailCount.%s.%s_[%s]_[%s]");
    if (hasError && error) *error = e;
    return false;
}

bool PVInstallableBundlePatch::_applyDeltaPatchWithError(Error* error) {
    const auto& installed = existingBundleContainer()->bundle();
    if (!installed)
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, nullptr, PVLegacy("PackagePatchFailed"),
                                                 "No installed app container supplied for patch update."));
    URL infoPlist = installed->bundleURL().appendingPathComponent("Info.plist");
    auto digest = PVCreateSHA256Digest(infoPlist);
    if (!digest) {
        Value p(infoPlist.path());
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, nullptr, PVLegacy("PackagePatchFailed"),
                                                 "Failed to get Info.plist hash for %@", &p));
    }
    const Value::Array* devices = installed->supportedDevices();
    std::optional<Value> deviceList;
    if (devices) {
        if (!PVArrayContainsOnlyClass(*devices, Value::Kind::String))
            return PVFail(error, PVCreateAndLogError(
                                     PVInstallerErrorDomain, 87, nullptr, PVLegacy("InvalidSupportedDevices"),
                                     "Existing app's SupportedDevices Info.plist key does not contain only string "
                                     "values."));
        deviceList = Value(*devices);
    }
    std::string source = installed->bundleURL().path(), destination = bundle()->bundleURL().path(),
                manifest = manifestURL_.path();
    bool ok;
    {
        HighResourceUsage busy;
        ok = hardlink_copy_hierarchy(source.c_str(), destination.c_str(), manifest.c_str(),
                                     existingBundleVersion_ ? existingBundleVersion_->c_str() : nullptr,
                                     existingBundleShortVersion_ ? existingBundleShortVersion_->c_str() : nullptr,
                                     digest->c_str(), deviceList ? &*deviceList : nullptr, nullptr);
    }
    if (!ok) {
        Value s(source), d(destination), m(manifest);
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, nullptr, PVLegacy("PackagePatchFailed"),
                                                 "Could not hardlink copy %@ to %@ with manifest %@", &s, &d, &m));
    }
    return true;
}

bool PVInstallableBundlePatch::_applyParallelPatchWithError(Error* error) {
    const auto& installed = existingBundleContainer()->bundle();
    std::string source = installed ? installed->bundleURL().path() : std::string(),
                destination = bundle()->bundleURL().path(), manifest = manifestURL_.path();
    PVLOG_DEBUG("Calling DirectoryPatch with inDir '%s', outDir '%s', patchFilename '%s'", source.c_str(),
                destination.c_str(), manifest.c_str());
    // The directory patcher's format is not known here, so no parallel patch can be applied.
    Error unsupported = PVPosixError(ENOTSUP);
    Value s(source), d(destination), m(manifest);
    return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 8, &unsupported, PVLegacy("PackagePatchFailed"),
                                             "DirectoryPatch failed for %@ to %@ with manifest %@", &s, &d, &m));
}

bool PVInstallableBundlePatch::performVerificationWithError(Error* error) {
    if (PVInstallableBundle::performVerificationWithError(error)) return true;
    const std::string* type = stringOption("PackageType");
    if (!type || *type != "Developer") count("com.zelko.Provisia.PatchVerifyFailCount.%s.%s_[%s]_[%s]");
    return false;
}
