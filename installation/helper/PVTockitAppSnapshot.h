#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

class PVBundle;
class PVBundleContainer;
class PVEmbeddedWatchBundle;

// A snapshot of the watch app that belongs to a companion app, taken into a destination
// directory as the mobile user.
class PVTockitAppSnapshot {
  public:
    PVTockitAppSnapshot(std::string bundleID, platform::URL snapshotTo, bool onlyV1AppIfPresent,
                        bool placeholderOnly)
        : bundleID_(std::move(bundleID)),
          destURL_(std::move(snapshotTo)),
          onlyV1_(onlyV1AppIfPresent),
          placeholderOnly_(placeholderOnly) {}

    // The companion's bundle container, looked up in the container store by the caller: the
    // store is its owner's (provisd's user), which the mobile user cannot read.
    void setContainer(std::shared_ptr<PVBundleContainer> container) { container_ = std::move(container); }

    bool createSnapshotWithError(platform::Error* error);

    bool _createSnapshotWithError(platform::Error* error);
    std::shared_ptr<PVEmbeddedWatchBundle> _zjBundleForAppContainer(PVBundleContainer& container,
                                                                    platform::Error* error);
    static std::vector<std::string> _iconNamesForApp(const PVBundle& bundle);
    static std::vector<std::string> _iconFileNamesForName(const std::string& name);
    static void _copyAppIconsFromBundle(const PVBundle& bundle, const platform::URL& placeholder);
    bool _createPlaceholderForApp(PVBundle& app, const platform::URL& directory, platform::Error* error);
    bool _hardLinkCopyURL(const platform::URL& source, const platform::URL& destination, uint64_t* diskUsage,
                          platform::Error* error);
    bool _createCompanionAppPlaceholderForApp(const PVBundle& companion, platform::Error* error);

    const std::string& bundleID() const { return bundleID_; }
    const platform::URL& destURL() const { return destURL_; }
    bool onlyV1() const { return onlyV1_; }
    bool placeholderOnly() const { return placeholderOnly_; }
    bool identifierLocked() const { return identifierLocked_; }
    const std::optional<std::string>& tockitAppBundleID() const { return tockitAppBundleID_; }
    uint64_t diskUsage() const { return diskUsage_; }
    // {"DiskUsageBytes", "QMBundleIdentifier"} after a snapshot was taken.
    const std::optional<platform::Value>& resultDict() const { return resultDict_; }

  private:
    std::string bundleID_;
    platform::URL destURL_;
    bool onlyV1_;
    bool placeholderOnly_;
    bool identifierLocked_ = false;
    std::optional<std::string> tockitAppBundleID_;
    uint64_t diskUsage_ = 0;
    std::optional<platform::Value> resultDict_;
    std::shared_ptr<PVBundleContainer> container_;
};
