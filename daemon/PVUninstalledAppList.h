#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/URL.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// The apps uninstalled on this device with the date of their removal, kept while application
// synchronisation is in use (its marker changed within the last 365 days), in
// "UninstalledApplications.plist" of the daemon's data directory.
class PVUninstalledAppList {
  public:
    static PVUninstalledAppList& sharedList();

    // A copy of the list, loaded first; never nothing.
    platform::Value::Dictionary uninstalledDictionary();
    void addIdentifier(const std::string& identifier);
    void removeIdentifiers(const std::vector<std::string>& identifiers);
    // At start-up: deletes the file when synchronisation is no longer in use.
    void preflightUninstalledMap();

    static platform::URL _mapPath();
    static bool _applicationSyncInUse();
    // Forgets the loaded list so that the next access reads the file (tests).
    void _resetForTesting();

  private:
    PVUninstalledAppList();
    platform::Value::Dictionary& _onQueue_uninstalledList();
    void _onQueue_setUninstalledList(std::optional<platform::Value::Dictionary> list);

    std::shared_ptr<platform::queue::Queue> listQueue_;
    std::optional<platform::Value::Dictionary> uninstalledList_;
};
