#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installation/lib/PVExecutableBundle.h"
#include "platform/objects/Error.h"
#include "platform/queue/Queue.h"

// Counts, over every installed and built-in app, the bundles that may reach each keychain
// access group, and deletes a group's items when its last reference goes. Counts are
// discovered lazily; counts that could not be discovered completely stay invalid and never
// delete anything.
class PVKeychainAccessGroupTracker {
  public:
    static PVKeychainAccessGroupTracker* sharedTracker();

    bool addReferencesForBundle(const std::shared_ptr<PVExecutableBundle>& bundle, platform::Error* error);
    // `oldGroups`, when given, are the old bundle's groups as read while it was still installed
    // (once it is replaced its signature can no longer be read).
    bool updateReferencesWithOldBundle(const std::shared_ptr<PVExecutableBundle>& oldBundle,
                                       const std::shared_ptr<PVExecutableBundle>& newBundle,
                                       platform::Error* error,
                                       const std::set<std::string>* oldGroups = nullptr);
    bool removeReferencesForBundle(const std::shared_ptr<PVExecutableBundle>& bundle, platform::Error* error);
    void invalidateCache();
    void reconcile() {}

    // The current count of a group; nothing while the counts are not discovered (tests).
    std::optional<uint64_t> referenceCountForGroup(const std::string& group);

    // Deletes the items of groups; the platform keychain unless replaced (tests).
    using GroupDeleter = std::function<bool(const std::vector<std::string>& groups, platform::Error* error)>;
    void setGroupDeleter(GroupDeleter deleter);

    static std::optional<std::set<std::string>> _keychainAccessGroupsForBundle(
        const PVExecutableBundle& bundle, platform::Error* error);
    static std::optional<std::set<std::string>> _keychainAccessGroupsForApp(
        const std::shared_ptr<PVExecutableBundle>& app, platform::Error* error);

  private:
    PVKeychainAccessGroupTracker();
    // Counts everything installed; true when it did so completely. `counted` receives the
    // bundle paths it counted.
    bool _onQueue_discoverReferences();
    bool _onQueue_addReferencesForBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                         platform::Error* error);
    bool _onQueue_updateReferences(const std::shared_ptr<PVExecutableBundle>& oldBundle,
                                   const std::shared_ptr<PVExecutableBundle>& newBundle,
                                   platform::Error* error, const std::set<std::string>* knownOldGroups);
    bool _onQueue_removeReferencesForBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                            platform::Error* error);
    bool _removeGroups(const std::vector<std::string>& groups, platform::Error* error);
    void countGroups(const std::set<std::string>& groups, int direction,
                     std::vector<std::string>* reachedZero);
    // Discovers when needed; false when the counts are not usable for this call.
    bool ensureCounts(bool* discoveredNow);
    bool wasCounted(const PVExecutableBundle& bundle, bool discoveredNow) const;

    std::shared_ptr<platform::queue::Queue> q_;
    std::optional<std::map<std::string, uint64_t>> refs_;
    std::set<std::string> countedPaths_;
    GroupDeleter deleter_;
};
