#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVExecutableBundle.h"
#include "platform/files/FileIdentity.h"
#include "platform/objects/Value.h"

// The registry records of installed bundles, kept between fetches. Building a record reads the
// bundle's Info.plist, executable and signing information and the container store; a listing of
// every app did all of that again for each fetch. A record is kept with the identities of the
// files it came from (the bundle, its Info.plist, executable, signature and plug-ins, the bundle
// container and the container store's metadata) and handed out again only while all of them
// look the same. Every operation of provisd that can change an installed bundle drops them all.
// Only user apps in bundle containers are kept; the keys that come from the data container and
// the container's disk usage are not kept but made again on each use.
class PVInstalledEntryCache {
  public:
    struct Stamp {
        uint64_t generation = 0;
        std::vector<platform::files::FileIdentity> files;
        bool operator==(const Stamp& o) const { return generation == o.generation && files == o.files; }
    };
    struct Entry {
        platform::Value::Dictionary record;
        bool needsDataContainer = false;
        bool hadDataContainer = false;
    };

    static PVInstalledEntryCache& shared();

    // Whether records of this bundle are kept at all.
    static bool isCacheable(const PVExecutableBundle& bundle, const PVBundleContainer* container);
    // The key of a bundle's record: its container and its path.
    static std::string keyFor(const PVExecutableBundle& bundle, const PVBundleContainer& container);
    // What the record of the bundle depends on, as it is now.
    Stamp stampFor(const PVExecutableBundle& bundle, const PVBundleContainer& container) const;

    // The record kept under `key` when it was made under the same stamp.
    std::optional<Entry> find(const std::string& key, const Stamp& now) const;
    // Keeps `entry`, made between `before` and now, only when nothing changed meanwhile and every
    // file it came from has settled (file times are coarse: a change within the last moments may
    // not show in them).
    void store(const std::string& key, const Stamp& before, const Stamp& after, Entry entry);
    // Drops every record: an install, upgrade, patch or removal, or the signing information
    // invalidated.
    void invalidateAll();

    size_t size() const;

    // Drops every record when made and again when it ends: held across an operation that changes
    // installed bundles, so that nothing read while it ran is kept.
    struct Invalidation {
        Invalidation() { shared().invalidateAll(); }
        ~Invalidation() { shared().invalidateAll(); }
        Invalidation(const Invalidation&) = delete;
        Invalidation& operator=(const Invalidation&) = delete;
    };

  private:
    mutable std::mutex lock_;
    uint64_t generation_ = 1;
    std::unordered_map<std::string, std::pair<Stamp, Entry>> entries_;
};
