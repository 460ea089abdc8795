#pragma once

#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// A request for a snapshot of the watch app of a companion app. The daemon only serialises it
// with installations of the companion app (its read lock) and has the helper service, as the
// mobile user, do the copying.
class PVTockitAppSnapshot {
  public:
    PVTockitAppSnapshot(std::string bundleID, platform::URL snapshotTo, bool onlyV1AppIfPresent, bool placeholderOnly)
        : bundleID_(std::move(bundleID)),
          destURL_(std::move(snapshotTo)),
          onlyV1_(onlyV1AppIfPresent),
          placeholderOnly_(placeholderOnly) {}
    ~PVTockitAppSnapshot();
    PVTockitAppSnapshot(const PVTockitAppSnapshot&) = delete;
    PVTockitAppSnapshot& operator=(const PVTockitAppSnapshot&) = delete;

    bool createSnapshotWithError(platform::Error* error);

    const std::string& bundleID() const { return bundleID_; }
    const platform::URL& destURL() const { return destURL_; }
    bool onlyV1() const { return onlyV1_; }
    bool placeholderOnly() const { return placeholderOnly_; }
    bool identifierLocked() const { return identifierLocked_; }
    // {"DiskUsageBytes", "QMBundleIdentifier"} after a snapshot was taken.
    const std::optional<platform::Value>& resultDict() const { return resultDict_; }

  private:
    std::string bundleID_;
    platform::URL destURL_;
    bool onlyV1_;
    bool placeholderOnly_;
    bool identifierLocked_ = false;
    std::optional<platform::Value> resultDict_;
};
