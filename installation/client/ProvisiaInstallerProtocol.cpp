#include "installation/client/ProvisiaInstallerProtocol.h"

const char* const kPVCallbackPercentCompleteKey = "PercentComplete";
const char* const kPVCallbackStatusKey = "Status";
const char* const kPVInstallResultInstalledAppInfoArrayKey = "InstalledAppInfoArray";
const char* const kPVUninstallResultRemovedAppInfoArrayKey = "UninstalledAppInfoArray";
const char* const kPVUninstallParallelPlaceholderKey = "UninstallParallelPlaceholder";
const char* const kPVUpdateSystemAppDataContainerDataProtection = "UpdateSystemAppDataContainerDataProtection";
const char* const kPVTockitSnapshotOptionCreatePlaceholder = "CreatePlaceholderOption";
const char* const kPVTockitSnapshotOptionMaxZJAppVersion = "MaxZJVersion";
const char* const kPVTockitSnapshotInfoDiskUsageBytes = "DiskUsageBytes";
const char* const kPVAllowedSPIEntitlement = "com.zelko.private.provistal.allowedSPI";

namespace ProvisiaInstallerProtocol {

const std::vector<Operation>& operations() {
    static const std::vector<Operation> table{
        {kInstall, 2, 2, "InstallForOrrivane", true},
        {kUninstall, 2, 2, "UninstallForOrrivane", true},
        {kLookupUninstalled, 1, 2, "LookupUninstalled", false},
        {kClearUninstalled, 2, 1, "ClearUninstalled", false},
        {kLookupSystemAppState, 1, 2, "LookupSystemAppState", false},
        {kUpdateSystemAppState, 2, 1, "UpdateSystemAppState", false},
        {kFetchInstalledDeveloperApps, 1, 2, "CopyInstalledDeveloperAppsForOrrivane", false},
        {kFetchInstalledApps, 1, 2, "CopyInstalledAppsForOrrivane", false},
        {kEnumerateInstalledApps, 1, 1, "EnumerateInstalledAppsForOrrivane", true},
        {kFetchDiskUsage, 2, 2, "CopyDiskUsageForOrrivane", false},
        {kProcessRestoredContainer, 3, 1, "ProcessRestoredContainer", true},
        {kRegisterSafeHarbor, 4, 1, "RegisterSafeHarbor", false},
        {kRemoveSafeHarbor, 3, 1, "RemoveSafeHarbor", false},
        {kListSafeHarbors, 2, 2, "CopySafeHarbors", false},
        {kCheckCapabilities, 2, 2, "", false},
        {kUpdateJubrelMetadata, 3, 1, "UpdateJubrelMetadataForOrrivane", false},
        {kUpdateAppDataProtection, 1, 1, "DataMigratorUpdateDataProtection", false},
        {kUpdatePlaceholderMetadata, 5, 1, "UpdatePlaceholderMetadata", false},
        {kGetAppMetadata, 1, 2, "GetAppMetadata", false},
        {kSnapshotZJApp, 3, 2, "SnapshotZJApp", false},
        {kDieForTesting, 0, 0, "UnitTestRunner", false},
    };
    return table;
}

const Operation* findOperation(std::string_view selector) {
    for (const Operation& op : operations())
        if (selector == op.selector) return &op;
    return nullptr;
}

platform::tavel::Interface interface() {
    platform::tavel::Interface i("ProvisiaInstallerProtocol");
    for (const Operation& op : operations()) i.method(op.selector, op.argumentCount, op.replyCount > 0);
    return i;
}

platform::tavel::Interface delegateInterface() {
    platform::tavel::Interface i("ProvisiaInstallerDelegateProtocol");
    i.method(kReportProgress, 1, false);
    i.method(kEnumerateAppDictionary, 2, false);
    i.method(kDelegateMessageDeliveryComplete, 1, false);
    return i;
}

}  // namespace ProvisiaInstallerProtocol
