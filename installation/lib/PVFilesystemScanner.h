#pragma once

#include <cstdint>
#include <memory>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

class PVBundleContainer;
class PVExecutableBundle;

// Receives what a file-system scan finds.
class PVFilesystemScannerDelegate {
  public:
    virtual ~PVFilesystemScannerDelegate() = default;
    // A valid bundle, with the bundle container that holds it (null for bundles found in
    // directories); true when the delegate took it.
    virtual bool scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                      const std::shared_ptr<PVBundleContainer>& container,
                                      platform::Error* error) = 0;
    // An error that ended one pass, or that made the scanner skip one container.
    virtual void errorOccurred(const platform::Error& error) = 0;
};

// Scan option bits: the places where bundles live.
enum PVFilesystemScanOptions : uint32_t {
    PVScanAppBundleContainers = 1,
    PVScanVPNPluginBundleContainers = 2,
    PVScanSystemAppsDirectory = 4,
    PVScanDiskImageApplicationsDirectories = 8,
    PVScanInternalAppsDirectory = 16,
    PVScanFrameworksDirectories = 32,
    PVScanDuralisDirectory = 64,
    PVScanSystemAppPlaceholdersDirectory = 128,
    PVScanAll = 255,
};

// Walks every place that holds application bundles and hands each valid one to its delegate,
// holding all installation locks for writing meanwhile.
class PVFilesystemScanner {
  public:
    PVFilesystemScanner() : PVFilesystemScanner(PVScanAll) {}
    explicit PVFilesystemScanner(uint32_t options) : options_(options) {}

    uint32_t options() const { return options_; }
    // Not owned: the delegate must outlive the scans it serves.
    PVFilesystemScannerDelegate* delegate() const { return delegate_; }
    void setDelegate(PVFilesystemScannerDelegate* delegate) { delegate_ = delegate; }
    bool errorOccurredWhileScanningBundleContainers() const {
        return errorOccurredWhileScanningBundleContainers_;
    }

    // True whenever it finishes; failed passes reach the delegate's errorOccurred.
    bool performScanWithError(platform::Error* error);

    bool _scanAppsDirectory(const platform::URL& directory, platform::Error* error);
    bool _scanFrameworkDirectory(const platform::URL& directory, platform::Error* error);
    bool _scanFrameworksLocationsWithError(platform::Error* error);
    bool _scanBundleContainerType(uint64_t contentClass, platform::Error* error, bool* ignoredErrorOccurred);
    bool _scanBundleContainersWithError(platform::Error* error, bool* ignoredErrorOccurred);

  private:
    uint32_t options_;
    PVFilesystemScannerDelegate* delegate_ = nullptr;
    bool errorOccurredWhileScanningBundleContainers_ = false;
};
