#pragma once

#include <cstdint>

#include "platform/tavel/ObjectConnection.h"

// The interface that ProvisiaHelperService exports to provisd over the object form of the
// messaging. provisd opens one connection per call to the service, calls one method and
// waits for its single reply.
//
// Arguments and replies are core values (platform::Value) in these positions:
//
//   method                                    arguments                       reply
//   kMigrateMobileContent                     -                               [error or null]
//   kMigrateSystemAppData                     -                               [error or null]
//   kWipeStagingRoot                          -                               [error or null]
//   kStageItem                                [item file URL, options dict]   [staged URL or null, error or
//   null] kCreateSafeHarbor                         [identifier string, content     [error or null]
//                                              class (int), source file URL
//                                              or null]
//   kCreateAppSnapshot                        [companion identifier string,   [result dict or null, error or
//   null]
//                                              destination file URL, only-V1
//                                              bool, placeholder-only bool]
//
// Errors are error values, as a rule of "PVInstallerErrorDomain" with the codes below; a
// failure of the connection itself arrives as the messaging layer's error.
namespace ProvisiaHelperServiceProtocol {

constexpr const char* kServiceName = "com.zelko.ProvisiaHelperService";
constexpr const char* kInterfaceName = "ProvisiaHelperServiceProtocol";
// Only a peer whose registry entry grants this entitlement as boolean true is served.
constexpr const char* kAllowedEntitlement = "com.zelko.private.ProvisiaHelperService.allowed";

constexpr const char* kMigrateMobileContent = "migrateMobileContentWithCompletion:";
constexpr const char* kMigrateSystemAppData = "migrateSystemAppDataWithCompletion:";
constexpr const char* kWipeStagingRoot = "wipeStagingRootWithCompletion:";
constexpr const char* kStageItem = "stageItemAtURL:options:completion:";
constexpr const char* kCreateSafeHarbor =
    "createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:";
constexpr const char* kCreateAppSnapshot =
    "createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:completion:";

// Option of kStageItem: boolean, default false: copy the item by hard links instead of moving it.
constexpr const char* kPerformZKFSCloneOption = "PerformZKFSClone";
// Keys of the kCreateAppSnapshot result.
constexpr const char* kDiskUsageBytesKey = "DiskUsageBytes";
constexpr const char* kQMBundleIdentifierKey = "QMBundleIdentifier";

// Codes of the errors the service creates itself (domain "PVInstallerErrorDomain").
enum ErrorCode : int64_t {
    kErrorItemNotReachable = 3,        // stage: item missing or refused ("PackageInspectionFailed")
    kErrorGeneric = 4,                 // move of old data; a caught exception; work not available
    kErrorNilInputPath = 104,          // stage: no item URL
    kErrorTemporaryDirectory = 105,    // stage: temporary staging directory
    kErrorStageMoveOrOwnership = 107,  // stage: move or ownership of the staged copy
    kErrorRunAsUser = 108,             // the worker thread could not run as the user
    kErrorMigration = 109,             // old data: listing, ownership; system app data migration
};

// The interface with its six methods (argument counts without the reply).
platform::tavel::Interface interface();

}  // namespace ProvisiaHelperServiceProtocol
