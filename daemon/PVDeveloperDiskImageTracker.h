#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/objects/URL.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

// Keeps the application registry in step with the apps of mounted disk images. Per
// application directory it remembers which identifiers it registered and the directory's
// modification time ("DiskImagesInfo.plist" in the data directory); at start-up and on each
// mount event it compares the directory with that record, registers the apps of a new or
// changed directory and unregisters those that went away.
class PVDeveloperDiskImageTracker {
  public:
    static PVDeveloperDiskImageTracker& sharedTracker();

    // Every configured and every remembered directory.
    void checkDeveloperMount();
    // A mount event's mount point (null: none). Taken only when it is, canonically, one of the
    // configuration's disk-image mount points: anyone may post the event.
    void imageMounted(const char* mountPoint);
    void checkMountPoint(const platform::URL& directory);
    // identifier -> registry record of each app (and app extension) in the directory whose
    // signature validates; nothing when the directory cannot be listed.
    std::optional<platform::Value> scanDirectory(const platform::URL& directory);
    // What a full rebuild told the registry (a gatherer receipt), per configured directory.
    void recordLastWZDict(const platform::Value& receipt);
    void recordLastWZDict(const platform::Value& receipt, const platform::URL& directory);
    // identifier -> bundle path of the disk-image apps an enumerating rebuild reported.
    void recordLastWZDiskImageAppPathMap(const platform::Value& map);

    // Waits until the registry calls decided so far have run.
    void waitForRegistryCalls();
    // Forgets the map and reads the file again (tests).
    void _resetForTesting();
    platform::Value mapForTesting();

  private:
    PVDeveloperDiskImageTracker();
    platform::URL _dirMapURL() const;
    static std::optional<int64_t> _dirStatTime(const platform::URL& directory);
    void _onQueue_RegisterAppsWithWZ(const std::optional<platform::Value>& toRegister,
                                     const std::optional<platform::Value>& toUnregister,
                                     const platform::URL& directory, std::optional<int64_t> time);
    void _onQueue_writeMap();
    void _onQueue_load();

    std::shared_ptr<platform::queue::Queue> mapAccessQueue_;
    std::shared_ptr<platform::queue::Queue> wzRegisterQueue_;
    platform::Value::Dictionary map_;
};
