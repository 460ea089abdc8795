#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/tavel/ObjectConnection.h"

// The client interface of provisd ("com.zelko.mobile.provisd"): the operations a client may
// call, the messages the daemon sends back before an operation's reply, and the keys of the
// dictionaries that go both ways. Shared by the daemon and by its clients.

// Keys of results and options.
extern const char* const kPVCallbackPercentCompleteKey;                  // "PercentComplete"
extern const char* const kPVCallbackStatusKey;                           // "Status"
extern const char* const kPVInstallResultInstalledAppInfoArrayKey;       // "InstalledAppInfoArray"
extern const char* const kPVUninstallResultRemovedAppInfoArrayKey;       // "UninstalledAppInfoArray"
extern const char* const kPVUninstallParallelPlaceholderKey;             // "UninstallParallelPlaceholder"
extern const char* const kPVUpdateSystemAppDataContainerDataProtection;  // "UpdateSystemAppDataContainerDataProtection"
extern const char* const kPVTockitSnapshotOptionCreatePlaceholder;       // "CreatePlaceholderOption"
extern const char* const kPVTockitSnapshotOptionMaxZJAppVersion;         // "MaxZJVersion"
extern const char* const kPVTockitSnapshotInfoDiskUsageBytes;            // "DiskUsageBytes"
// The entitlement that lists the operations ("SPI names") a client may call.
extern const char* const kPVAllowedSPIEntitlement;  // "com.zelko.private.provistal.allowedSPI"

namespace ProvisiaInstallerProtocol {

constexpr const char* kServiceName = "com.zelko.mobile.provisd";

// Selectors, in declaration order.
constexpr const char* kInstall = "installURL:withOptions:completion:";
constexpr const char* kUninstall = "uninstallIdentifiers:withOptions:completion:";
constexpr const char* kLookupUninstalled = "lookupUninstalledWithOptions:completion:";
constexpr const char* kClearUninstalled = "clearUninstalledIdentifiers:withOptions:completion:";
constexpr const char* kLookupSystemAppState = "lookupSystemAppStateWithOptions:completion:";
constexpr const char* kUpdateSystemAppState = "updateSystemAppStateForIdentifier:appState:completion:";
constexpr const char* kFetchInstalledDeveloperApps = "fetchInstalledDeveloperAppsWithMountPath:completion:";
constexpr const char* kFetchInstalledApps = "fetchInstalledAppsWithOptions:completion:";
constexpr const char* kEnumerateInstalledApps = "enumerateInstalledAppsWithOptions:completion:";
constexpr const char* kFetchDiskUsage = "fetchDiskUsageForIdentifiers:withOptions:completion:";
constexpr const char* kProcessRestoredContainer =
    "processRestoredContainerWithIdentifier:ofType:options:completion:";
constexpr const char* kRegisterSafeHarbor = "registerSafeHarborAtPath:forIdentifier:ofType:withOptions:completion:";
constexpr const char* kRemoveSafeHarbor = "removeSafeHarborForIdentifier:ofType:withOptions:completion:";
constexpr const char* kListSafeHarbors = "listSafeHarborsOfType:withOptions:completion:";
constexpr const char* kCheckCapabilities = "checkCapabilities:withOptions:completion:";
constexpr const char* kUpdateJubrelMetadata = "updateJubrelMetadataForWZWithIdentifier:options:plistData:completion:";
constexpr const char* kUpdateAppDataProtection = "updateAppDataProtectionWithOptions:completion:";
constexpr const char* kUpdatePlaceholderMetadata =
    "updatePlaceholderMetadataForApp:installType:failureReason:underlyingError:failureSource:completion:";
constexpr const char* kGetAppMetadata = "getAppMetadataForApp:completion:";
constexpr const char* kSnapshotZJApp = "snapshotZJAppInCompanionAppID:toURL:options:completion:";
constexpr const char* kDieForTesting = "dieForTesting";

// Delegate (client-side) selectors; none has a reply.
constexpr const char* kReportProgress = "reportProgress:";
constexpr const char* kEnumerateAppDictionary = "enumerateAppDictionary:error:";
constexpr const char* kDelegateMessageDeliveryComplete = "delegateMessageDeliveryCompleteWithError:";

// One operation: its arguments (the reply block not counted), how many values its reply
// carries (0: no reply), the SPI name the caller's entitlement must list (empty: none), and
// whether its reply comes only after the daemon's delegate-complete message.
struct Operation {
    const char* selector;
    size_t argumentCount;
    size_t replyCount;
    const char* spi;
    bool afterMessages;
};
const std::vector<Operation>& operations();
const Operation* findOperation(std::string_view selector);

// The interface the daemon exports and clients call.
platform::tavel::Interface interface();
// The interface clients export for the daemon's messages.
platform::tavel::Interface delegateInterface();

}  // namespace ProvisiaInstallerProtocol
