#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

// The installation programs' fixed identities and paths, their settings from the preference
// domain "com.zelko.provisia.core", facts about the running OS image, and the maps of
// built-in apps and frameworks. Every fixed path resolves below the system root.
class PVGlobalConfiguration {
  public:
    static PVGlobalConfiguration& sharedInstance();
    // Tests: the next sharedInstance() is a fresh object, with the settings and built-in maps
    // of the system root in force then. The previous object stays valid (it is never freed),
    // so nothing holding it can dangle.
    static void resetSharedInstance();

    // Computed once per process.
    bool codeSigningEnforcementIsDisabled();
    bool isInternalImageType();
    bool allowDeletableSystemApps();

    bool lowerInstallPriority() const { return lowerInstallPriority_; }
    bool skipDeviceFamilyCheck() const { return skipDeviceFamilyCheck_; }
    bool skipThinningCheck() const { return skipThinningCheck_; }
    int32_t nSimultaneousInstallations() const { return nSimultaneousInstallations_; }
    // The largest file a delta patch may rebuild, 4 GiB unless the setting "MaxPatchedFileSize"
    // names another positive size.
    uint64_t maxPatchedFileSize() const { return maxPatchedFileSize_; }
    // Limits of a ZIP package's extraction: the largest entry ("MaxExtractedFileSize", 4 GiB),
    // the whole archive ("MaxExtractedArchiveSize", 16 GiB), the number of entries
    // ("MaxArchiveEntries", 65536; it also caps the central directory at 256 bytes an entry,
    // since the whole directory is held in memory), and how much larger than its compressed
    // form an entry, or the archive, of more than 1 MiB may be ("MaxCompressionRatio", 200).
    uint64_t maxExtractedFileSize() const { return maxExtractedFileSize_; }
    uint64_t maxExtractedArchiveSize() const { return maxExtractedArchiveSize_; }
    uint64_t maxArchiveEntries() const { return maxArchiveEntries_; }
    uint64_t maxCompressionRatio() const { return maxCompressionRatio_; }
    // How long an installation waits for a termination assertion before going on without
    // it, in milliseconds ("TerminationAssertionTimeout", 30000).
    uint64_t terminationAssertionTimeout() const { return terminationAssertionTimeout_; }
    // The installation user and group (the daemon's), 33 unless the settings
    // "InstallationUserID" and "InstallationGroupID" name others.
    uint32_t uid() const { return uid_; }
    uint32_t gid() const { return gid_; }

    // Resolved below the system root on every call.
    platform::URL provisdPath() const;
    platform::URL mobilePath() const;
    platform::URL rootPath() const;

    platform::URL oldContainerPath() const;
    platform::URL oldInstallMapPath() const;
    platform::URL oldDataDirectoryPath() const;
    platform::URL oldLoggingPath() const;
    platform::URL oldArchiveDirectory() const;
    platform::URL dataDirectoryPath() const;
    platform::URL roleUserMigrationMarkerFilePath() const;
    // These create their directory when missing (failures are logged).
    platform::URL dataDirectory();
    platform::URL cachesDirectory();
    platform::URL stagingRoot();
    platform::URL logDirectory();
    platform::URL backedUpStateDirectory();
    platform::URL systemAppInstallStateFilePath();
    platform::URL backupSystemAppInstallStateFilePath();
    platform::URL duralisDirectory() const;
    platform::URL systemAppsDirectory() const;
    platform::URL systemAppPlaceholdersDirectory() const;
    platform::URL systemAppDetachedSignaturesDirectory() const;
    platform::URL disableSystemAppDeletionCanaryFile() const;
    platform::URL internalAppsDirectory() const;
    platform::URL developerAppsDirectory() const;
    platform::URL stagedSystemAppsDirectory() const;
    platform::URL factoryMountDirectory() const;
    platform::URL systemFrameworksRootDirectory() const;
    platform::URL internalFrameworksRootDirectory() const;
    platform::URL developerFrameworksRootDirectory() const;
    std::set<platform::URL> allFrameworksDirectories() const;
    // The helper service's own log directory, in its system group container (nothing while
    // the container cannot be had); created on every call.
    std::optional<platform::URL> helperLogDirectory();
    static constexpr const char* kHelperLogGroupIdentifier = "systemgroup.com.zelko.provisia.corehelperlogs";

    std::vector<std::string> appBundleMetadataItemNames() const;
    std::vector<std::string> appUserDataItemNames() const;
    const std::set<std::string>& installationBlacklist() const;

    // identifier -> {"QMBundleIdentifier", "QMBundleVersion", "com.zelko.Provisia.bundleURL"}.
    platform::Value duralisAppBundleIDToInfoMap();
    platform::Value systemAppBundleIDToInfoMap();
    platform::Value stagedSystemAppBundleIDToInfoMap();
    platform::Value systemAppPlaceholderBundleIDToInfoMap();
    platform::Value internalAppBundleIDToInfoMap();
    platform::Value diskImageAppBundleIDToInfoMap();
    std::set<std::string> builtInApplicationBundleIDs();
    std::set<std::string> builtInFrameworkBundleIDs();
    std::set<std::string> systemAppPlaceholderBundleIDs();
    std::set<std::string> systemAppPlaceholderPluginBundleIDs();
    std::set<std::string> systemAppPlaceholderTavelServiceBundleIDs();
    void reScanSystemApps();
    void reScanDuralisApps();
    void reScanInternalApps();
    // While one is alive, the disk-image apps are read once and kept: a full scan asks for
    // them for each bundle it finds. Outside of it they are read at every call.
    class DiskImageScan {
      public:
        explicit DiskImageScan(PVGlobalConfiguration& config);
        ~DiskImageScan();
        DiskImageScan(const DiskImageScan&) = delete;
        DiskImageScan& operator=(const DiskImageScan&) = delete;

      private:
        PVGlobalConfiguration& config_;
    };

    // The mount points of attached disk images (loop devices), or what a test set instead.
    std::vector<std::string> diskImageMountPoints();
    void setDiskImageMountPointsForTesting(std::optional<std::vector<std::string>> mountPoints);
    std::vector<platform::URL> diskImageApplicationsDirectories();
    // The applications directories of these mount points (those below the debug mount left out)
    // and the developer applications directory, once.
    std::vector<platform::URL> _applicationsDirectoriesForMountPoints(
        const std::vector<std::string>& mountPoints) const;

    bool haveUpdatedPluginContainersWithParentID();
    void setHaveUpdatedPluginContainersWithParentID(bool done);
    std::optional<std::string> alternateThinningModelIdentifier();

    // identifier -> info of the bundles with `extension` in `directory`; an empty map for a
    // missing directory, nothing for other listing errors.
    std::optional<platform::Value> _bundleIDMapForBundlesInDirectory(const platform::URL& directory,
                                                                     const std::string& extension);

    static constexpr const char* kPreferencesDomain = "com.zelko.provisia.core";
    static constexpr const char* kBundleURLKey = "com.zelko.Provisia.bundleURL";

    // A fresh object (tests; programs use sharedInstance()).
    PVGlobalConfiguration();

  private:
    platform::URL createdDirectory(const platform::URL& url, int protectionClass, const char* failureFormat);
    platform::Value cachedMap(std::optional<platform::Value>& slot, const platform::URL& directory);
    std::set<std::string> placeholderExtensionIDs(const char* subdirectory, const char* extension);

    bool lowerInstallPriority_ = true;
    bool skipDeviceFamilyCheck_ = false;
    bool skipThinningCheck_ = false;
    int32_t nSimultaneousInstallations_ = 4;
    uint64_t maxPatchedFileSize_ = uint64_t(4) << 30;
    uint64_t maxExtractedFileSize_ = uint64_t(4) << 30;
    uint64_t maxExtractedArchiveSize_ = uint64_t(16) << 30;
    uint64_t maxArchiveEntries_ = uint64_t(1) << 16;
    uint64_t maxCompressionRatio_ = 200;
    uint64_t terminationAssertionTimeout_ = 30000;
    uint32_t uid_ = 33, gid_ = 33;
    bool fakeCodeSigningNotDisabled_ = false;

    std::once_flag enforcementOnce_, internalOnce_, deletableOnce_;
    bool codeSigningEnforcementIsDisabled_ = false, isInternalImageType_ = false,
         allowDeletableSystemApps_ = true;
    std::optional<platform::URL> helperLogDirectory_;

    std::recursive_mutex lock_;
    std::optional<platform::Value> duralisMap_, systemMap_, stagedMap_, placeholderMap_, internalMap_;
    int diskImageScans_ = 0;
    std::optional<platform::Value> diskImageMap_;  // kept only while a DiskImageScan is alive
    std::optional<std::set<std::string>> frameworkIDs_, placeholderIDs_, placeholderPluginIDs_,
        placeholderTavelIDs_;
};
