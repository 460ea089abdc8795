#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installation/lib/PVFilesystemScanner.h"
#include "platform/objects/Error.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

class PVBundleContainer;
class PVDataContainer;
class PVExecutableBundle;

// The platform's file-protection names and the classes they select.
extern const char* const PVFileProtectionComplete;                              // 1
extern const char* const PVFileProtectionCompleteUnlessOpen;                    // 2
extern const char* const PVFileProtectionCompleteUntilFirstUserAuthentication;  // 3
extern const char* const PVFileProtectionNone;                                  // 4
extern const char* const PVFileProtectionWriteOnly;                             // 2
extern const char* const PVFileProtectionCompleteUntilUserAuthentication;       // 3

// The class an app's entitlements ask for; 0 when they name none (or an unknown one).
int PVDataProtectionClassForEntitlements(const platform::Value* entitlements);

// Applies the class an app asks for to its data container through the container manager.
class PVContainerProtectionManager {
  public:
    static PVContainerProtectionManager& defaultManager();
    // The result arrives on the container manager's queue and is only logged.
    void setDataProtectionOnDataContainer(const PVDataContainer& container, PVExecutableBundle& bundle,
                                          bool retryIfLocked);
};

// Sets up the data containers, and their protection, of built-in apps and their extensions as
// the file-system scanner reports them.
class PVContainerProtectionMigrator : public PVFilesystemScannerDelegate {
  public:
    // Scans the built-in locations and sets up each bundle's containers.
    bool createBuiltInAppContainersWithError(platform::Error* error);
    bool scanExecutableBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                              const std::shared_ptr<PVBundleContainer>& container, platform::Error* error) override;
    void errorOccurred(const platform::Error&) override {}
    bool _setUpDataContainersForBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                       platform::Error* error);
};

class PVContainerRestoration {
  public:
    // Options and client name are not used.
    static bool processRestoredContainerWithIdentifier(const std::string& identifier, uint64_t contentClass,
                                                       const platform::Value* options,
                                                       const std::string& client, platform::Error* error);
};

// Re-keys files and directories under given roots to a new class.
class PVDataProtectionChangeOperation {
  public:
    enum : unsigned { ChangeDirectories = 1, ChangeFiles = 2, NeverWeaken = 4 };
    using Completion = std::function<void(bool wasLocked, const std::optional<platform::Error>& error)>;

    PVDataProtectionChangeOperation(std::vector<platform::URL> urls, int newClass, unsigned changeType);
    static std::unique_ptr<PVDataProtectionChangeOperation> dataProtectionChangeOperationForURLs(
        std::vector<platform::URL> urls, int newClass, unsigned changeType);
    static std::unique_ptr<PVDataProtectionChangeOperation> dataProtectionChangeOperationForURL(
        const platform::URL& url, int newClass, unsigned changeType);

    void setCompletionBlock(Completion c) { completionBlock_ = std::move(c); }
    const std::vector<platform::URL>& urls() const { return urls_; }
    int newClass() const { return newClass_; }
    unsigned operationType() const { return operationType_; }

    // Runs synchronously on the caller's thread, then calls the completion.
    void performChangeOperation();
    bool _runChangeOperationWasLocked(bool* wasLocked, platform::Error* error);

  private:
    Completion completionBlock_;
    std::vector<platform::URL> urls_;
    int newClass_;
    unsigned operationType_;
};
