#include "daemon/PVInstalledEntryCache.h"

#include "platform/containers/ContainerManager.h"

using platform::files::FileIdentity;
using platform::files::fileIdentity;

PVInstalledEntryCache& PVInstalledEntryCache::shared() {
    static PVInstalledEntryCache* cache = new PVInstalledEntryCache;
    return *cache;
}

bool PVInstalledEntryCache::isCacheable(const PVExecutableBundle& bundle, const PVBundleContainer* container) {
    // Records of other kinds have side effects (system app state, parallel placeholders) that a
    // kept record would skip.
    return container && container->containerURL() && bundle.bundleType() == PVBundleTypeUserApp &&
           !bundle.isPlaceholder();
}

std::string PVInstalledEntryCache::keyFor(const PVExecutableBundle& bundle, const PVBundleContainer& container) {
    return container.containerURL()->path() + '\n' + bundle.bundleURL().path();
}

PVInstalledEntryCache::Stamp PVInstalledEntryCache::stampFor(const PVExecutableBundle& bundle,
                                                             const PVBundleContainer& container) const {
    Stamp s;
    {
        std::lock_guard<std::mutex> g(lock_);
        s.generation = generation_;
    }
    const std::string path = bundle.bundleURL().path();
    const std::string metadata = platform::containers::ContainerManager::storePath() + "/.metadata";
    auto exe = bundle.executableURL();
    for (const std::string& p :
         {path, path + "/Info.plist", exe ? exe->path() : std::string(), path + "/_CodeSignature",
          path + "/_CodeSignature/CodeResources", path + "/PlugIns", container.containerURL()->path(), metadata,
          metadata + "/CodeSigningInfo.plist"})
        s.files.push_back(p.empty() ? FileIdentity{} : fileIdentity(p));
    return s;
}

std::optional<PVInstalledEntryCache::Entry> PVInstalledEntryCache::find(const std::string& key,
                                                                        const Stamp& now) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.first == now)) return std::nullopt;
    return it->second.second;
}

void PVInstalledEntryCache::store(const std::string& key, const Stamp& before, const Stamp& after, Entry entry) {
    bool trusted = before == after;
    for (const FileIdentity& id : after.files) trusted = trusted && platform::files::settled(id);
    std::lock_guard<std::mutex> g(lock_);
    if (!trusted || after.generation != generation_) {
        entries_.erase(key);
        return;
    }
    entries_[key] = {after, std::move(entry)};
}

void PVInstalledEntryCache::invalidateAll() {
    std::lock_guard<std::mutex> g(lock_);
    ++generation_;
    entries_.clear();
}

size_t PVInstalledEntryCache::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}
