#pragma once

#include <optional>
#include <string>

#include "platform/objects/Error.h"
#include "platform/objects/URL.h"

class PVExecutableBundle;

// Moves the user data of built-in apps out of the per-app containers of the previous OS into
// their data containers of the container manager, and removes each old container it empties.
// Runs as the mobile user. Old containers of apps the user installed are left alone.
class PVSystemAppDataContainerMigrator {
  public:
    bool performMigrationWithError(platform::Error* error);

    bool _migrateAppsWithError(platform::Error* error);
    // One old container: the entry `name` of the open old-container directory.
    bool _migrateContainer(int oldContainersFd, const platform::URL& container, platform::Error* error);
    bool _migrateBundleDataInContainer(int containerFd, const platform::URL& container,
                                       PVExecutableBundle& bundle, platform::Error* error);
    bool _migrateBundleDataItem(const std::string& name, int containerFd, const platform::URL& container,
                                int dataContainerFd, const platform::URL& dataContainer, platform::Error* error);

    // What the old container's identifier attribute says.
    struct ContainerIdentifier {
        std::optional<std::string> identifier;
        // The attribute is not there at all (as opposed to unreadable).
        bool missing = false;
    };
    ContainerIdentifier _containerBundleIdentifierForOldContainer(int containerFd, const platform::URL& container);

    static constexpr const char* kContainerBundleIDAttribute = "user.com.zelko.provisd.container_bundle_id";
};
