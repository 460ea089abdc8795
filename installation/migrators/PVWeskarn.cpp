/*
 * Runs three steps in a fixed order: moving the listed items into their apps' data containers, the
 * data protection request, and the container manager's migration. A failure in one is logged and
 * remembered but stops none of the others, so the result is true only when all three succeeded.
 * The item list is set at construction, while the atomic count that bounds the loop is read again
 * before each item.
 */
#include "installation/migrators/PVWeskarn.h"

#include "installation/client/PVInstallationClient.h"
#include "installation/client/ProvisiaInstallerProtocol.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/migrators/PVMigratorLog.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/containers/ContainerManager.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

// Data items that earlier layouts kept outside the data containers; none in this system.
std::vector<PVWeskarn::Item> builtInItems() {
    return {};
}

}  // namespace

PVWeskarn::PVWeskarn() : PVWeskarn(builtInItems()) {}

PVWeskarn::PVWeskarn(std::vector<Item> items) : items_(std::move(items)) {
    // Counts the member, because the parameter has already been moved from here.
    countItemsToMigrate_.store(items_.size());
}

bool PVWeskarn::performMigration() {
    PVMIGRATOR_ERROR("PVWeskarn: %llu paths to migrate", (unsigned long long)countItemsToMigrate());
    bool success = true;
    // The count may be changed from outside while this runs; it never reaches past the list.
    for (uint64_t i = 0; i < countItemsToMigrate() && i < items_.size(); ++i) {
        const Item& item = items_[i];
        Value identifier(item.bundleIdentifier);
        auto record = platform::appregistry::applicationRecord(item.bundleIdentifier);
        auto container = record ? record->dataContainerURL() : std::nullopt;
        // Covers both an app without a record and a record without a data container; either fails
        // the run but skips just this item.
        if (!container) {
            const Value* url = nullptr;  // none: that is what failed
            PVMIGRATOR_ERROR("PVWeskarn: Failed to lookup app proxy for %@ : %@", &identifier, url);
            success = false;
            continue;
        }
        URL source = URL::fileURL(item.sourcePath, false);
        URL destination = container->appendingPathComponent(item.destinationRelativePath);
        Value s(source.path()), d(destination.path());
        PVMIGRATOR_ERROR("PVWeskarn: For %@: Moving %@ to %@", &identifier, &s, &d);
        Error e;
        if (!PVFileManager::defaultManager().moveItemIfExistsAtURL(source, destination, &e)) {
            Value why(PVErrorDescription(e));
            PVMIGRATOR_ERROR("PVWeskarn: For %@: failed to move item from %@ to %@: %@", &identifier, &s, &d, &why);
            success = false;
        }
    }

    // Reached even after failed moves: with three items and one failed lookup, the other two are
    // still moved and both remaining steps run, yet the result is false.
    Error e;
    if (!ProvisiaUpdateContainerDataProtectionForMigratorOnly(
            Value::dictionary({{kPVUpdateSystemAppDataContainerDataProtection, true}}), &e)) {
        PVMIGRATOR_ERROR("PVWeskarn: Failed to update container data protection");
        success = false;
    }

    // The code is only logged; the returned bool decides the outcome.
    uint64_t code = 0;
    bool migrated = platform::containers::ContainerManager::shared().performDataMigrationForCurrentUser(&code);
    if (!migrated)
        PVMIGRATOR_ERROR("PVWeskarn: Failed to perform container data migration for current user: %llu",
                         (unsigned long long)code);

    if (!migrated || !success) {
        PVMIGRATOR_ERROR(PVMIGRATOR_FAILED_LINE("PVWeskarn"));
        return false;
    }
    return true;
}
