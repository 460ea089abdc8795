#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/movara/Movarator.h"

// Carries app user data over after an OS update or restore: moves data items that an earlier
// layout kept outside the apps' data containers into them, has provisd bring the data
// protection of the built-in apps' data containers up to date, and runs the container
// manager's per-user data migration.
class PVWeskarn : public platform::movara::Movarator {
  public:
    // One data item to move: the app, where the item was, where it goes below the app's data
    // container.
    struct Item {
        std::string bundleIdentifier;
        std::string sourcePath;
        std::string destinationRelativePath;
    };

    // With the plug-in's own list (no items in this system).
    PVWeskarn();
    // With another list (tests).
    explicit PVWeskarn(std::vector<Item> items);

    std::string dataClassName() const override { return "PVWeskarn"; }
    bool performMigration() override;

    uint64_t countItemsToMigrate() const { return countItemsToMigrate_.load(); }
    void setCountItemsToMigrate(uint64_t count) { countItemsToMigrate_.store(count); }

  private:
    std::vector<Item> items_;
    std::atomic<uint64_t> countItemsToMigrate_{0};
};
