#include "daemon/PVKeychainAccessGroupTracker.h"

#include "daemon/PVErrorOut.h"

#include <chrono>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "platform/keychain/Keychain.h"

using platform::Error;
using platform::Value;

namespace {

Value shown(const PVBundle& b) {
    return Value(b.identifier().value_or(b.bundleURL().path()));
}

}  // namespace

PVKeychainAccessGroupTracker::PVKeychainAccessGroupTracker()
    : q_(platform::queue::Queue::createSerial("com.zelko.provisd.PVKeychainAccessGroupTracker")),
      deleter_([](const std::vector<std::string>& groups, Error* error) {
          return platform::keychain::SecItemDeleteAllWithAccessGroups(groups, error);
      }) {}

PVKeychainAccessGroupTracker* PVKeychainAccessGroupTracker::sharedTracker() {
    static PVKeychainAccessGroupTracker* tracker = [] {
        auto* t = new PVKeychainAccessGroupTracker;
        if (!t->q_) {
            PVLOG_ERROR("Failed to create queue");
            delete t;
            return static_cast<PVKeychainAccessGroupTracker*>(nullptr);
        }
        return t;
    }();
    return tracker;
}

void PVKeychainAccessGroupTracker::setGroupDeleter(GroupDeleter deleter) {
    q_->sync([&] { deleter_ = std::move(deleter); });
}

std::optional<std::set<std::string>> PVKeychainAccessGroupTracker::_keychainAccessGroupsForBundle(
    const PVExecutableBundle& bundle, Error* error) {
    // The signing information of a placeholder carries only the entitlements a placeholder
    // may grant, so one cannot claim another app's groups; nor, by naming it as its own
    // application-identifier, the default group of another app.
    auto& b = const_cast<PVExecutableBundle&>(bundle);
    Error e;
    auto info = b.codeSigningInfoByValidatingResources(false, false, false, false, &e);
    if (!info) {
        Value d(PVErrorDescription(e));
        PVLOG_DEBUG("Failed to discover code signing info for app: %@", &d);
        PVFail(error, std::move(e));
        return std::nullopt;
    }
    const Value* ents = info->entitlements() ? &*info->entitlements() : nullptr;
    std::set<std::string> groups;
    if (auto k = PVCopyKeychainAccessGroupEntitlement(ents)) groups.insert(k->begin(), k->end());
    if (auto a = PVCopyApplicationGroupEntitlement(ents)) groups.insert(a->begin(), a->end());
    if (!b.isPlaceholder())
        if (auto id = PVCopyApplicationIdentifierEntitlement(ents)) groups.insert(*id);
    return groups;
}

std::optional<std::set<std::string>> PVKeychainAccessGroupTracker::_keychainAccessGroupsForApp(
    const std::shared_ptr<PVExecutableBundle>& app, Error* error) {
    Value a = shown(*app);
    auto groups = _keychainAccessGroupsForBundle(*app, error);
    if (!groups) {
        PVLOG_DEBUG("Failed to get keychain access groups for app %@", &a);
        return std::nullopt;
    }
    auto plugins = app->extensoBundlesWithError(error);
    if (!plugins) {
        PVLOG_ERROR("Failed to get extenso plugins in app %@", &a);
        return std::nullopt;
    }
    for (const auto& p : *plugins) {
        auto g = _keychainAccessGroupsForBundle(*p, error);
        if (!g) {
            PVLOG_DEBUG("Failed to get keychain access groups in plugin %@", &a);
            return std::nullopt;
        }
        groups->insert(g->begin(), g->end());
    }
    auto services = app->tavelServiceBundlesWithError(error);
    if (!services) {
        PVLOG_ERROR("Failed to get Tavel services in app %@", &a);
        return std::nullopt;
    }
    for (const auto& s : *services) {
        auto g = _keychainAccessGroupsForBundle(*s, error);
        if (!g) {
            PVLOG_DEBUG("Failed to get keychain access groups in Tavel service %@", &a);
            return std::nullopt;
        }
        groups->insert(g->begin(), g->end());
    }
    return groups;
}

void PVKeychainAccessGroupTracker::countGroups(const std::set<std::string>& groups, int direction,
                                               std::vector<std::string>* reachedZero) {
    for (const auto& g : groups) {
        if (direction > 0) {
            ++(*refs_)[g];
            continue;
        }
        auto it = refs_->find(g);
        if (it == refs_->end() || it->second <= 1) {
            if (it != refs_->end()) refs_->erase(it);
            if (reachedZero) reachedZero->push_back(g);
        } else {
            --it->second;
        }
    }
}

bool PVKeychainAccessGroupTracker::_onQueue_discoverReferences() {
    auto start = std::chrono::steady_clock::now();
    auto& config = PVGlobalConfiguration::sharedInstance();
    std::vector<Value> maps = {config.systemAppBundleIDToInfoMap(), config.internalAppBundleIDToInfoMap(),
                               config.duralisAppBundleIDToInfoMap()};
    refs_.emplace();
    countedPaths_.clear();
    bool complete = true;
    Error e;
    auto apps = PVBundleContainer::allAppBundleContainersWithError(&e);
    if (!apps) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to discover installed apps: %@", &d);
        complete = false;
    }
    auto plugins = apps ? PVBundleContainer::allVPNPluginBundleContainersWithError(&e) : std::nullopt;
    if (apps && !plugins) {
        Value d(PVErrorDescription(e));
        PVLOG_ERROR("Failed to discover installed vpn plugins: %@", &d);
        complete = false;
    }
    auto count = [&](const std::shared_ptr<PVExecutableBundle>& b) {
        Error ge;
        auto groups = _keychainAccessGroupsForApp(b, &ge);
        if (!groups) {
            Value d = shown(*b);
            PVLOG_DEBUG("Failed to get keychain access groups for %@", &d);
            complete = false;
            return;
        }
        countGroups(*groups, 1, nullptr);
        countedPaths_.insert(b->bundleURL().path());
    };
    if (complete) {
        for (const auto* list : {&*apps, &*plugins}) {
            for (const auto& c : *list) {
                if (!c->bundle()) {
                    Value d(c->description());
                    PVLOG_ERROR("Found container %@ with no bundle; skipping.", &d);
                    continue;
                }
                count(c->bundle());
            }
        }
        for (const auto& map : maps) {
            const auto* d = map.asDictionary();
            if (!d) continue;
            for (const auto& [id, info] : *d) {
                Value ident(id);
                const auto* url = info.get(PVGlobalConfiguration::kBundleURLKey);
                if (!url || !(url->isURL() || url->isString())) {
                    PVLOG_ERROR("Bundle URL missing in info for %@", &ident);
                    continue;
                }
                platform::URL u =
                    url->isURL() ? *url->asURL() : platform::URL::fileURL(*url->asString(), true);
                Error be;
                auto b = PVBundle::bundleForURL<PVExecutableBundle>(u, &be);
                if (!b) {
                    Value p(u.path()), ed(PVErrorDescription(be));
                    PVLOG_ERROR("Failed to create bundle for %@ : %@", &p, &ed);
                    complete = false;
                    continue;
                }
                count(b);
            }
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PVLOG_NOTICE("Calculating keychain group references took %.02f seconds", seconds);
    if (!complete) {
        // Partial counts would let a later removal delete items that an uncounted app uses.
        PVLOG_ERROR(
            "Keychain group references could not all be counted; no keychain items are deleted until they "
            "can be");
        refs_.reset();
        countedPaths_.clear();
    }
    return complete;
}

bool PVKeychainAccessGroupTracker::ensureCounts(bool* discoveredNow) {
    *discoveredNow = false;
    if (refs_) return true;
    *discoveredNow = true;
    return _onQueue_discoverReferences();
}

bool PVKeychainAccessGroupTracker::wasCounted(const PVExecutableBundle& bundle, bool discoveredNow) const {
    return discoveredNow && countedPaths_.count(bundle.bundleURL().path());
}

bool PVKeychainAccessGroupTracker::_onQueue_addReferencesForBundle(
    const std::shared_ptr<PVExecutableBundle>& bundle, Error* error) {
    auto groups = _keychainAccessGroupsForApp(bundle, error);
    if (!groups) {
        Value d = shown(*bundle);
        PVLOG_DEBUG("Failed to get keychain access groups for %@", &d);
        return false;
    }
    bool discoveredNow = false;
    if (!ensureCounts(&discoveredNow)) return true;
    // A discovery in this call already saw the bundle when it is in its container.
    if (!wasCounted(*bundle, discoveredNow)) countGroups(*groups, 1, nullptr);
    return true;
}

bool PVKeychainAccessGroupTracker::_onQueue_updateReferences(
    const std::shared_ptr<PVExecutableBundle>& oldBundle,
    const std::shared_ptr<PVExecutableBundle>& newBundle, Error* error,
    const std::set<std::string>* knownOldGroups) {
    auto oldGroups = knownOldGroups ? std::optional<std::set<std::string>>(*knownOldGroups)
                                    : _keychainAccessGroupsForApp(oldBundle, error);
    if (!oldGroups) {
        Value d = shown(*oldBundle);
        PVLOG_DEBUG("Failed to get keychain access groups for old bundle %@", &d);
        return false;
    }
    auto newGroups = _keychainAccessGroupsForApp(newBundle, error);
    if (!newGroups) {
        Value d = shown(*newBundle);
        PVLOG_DEBUG("Failed to get keychain access groups for new bundle %@", &d);
        return false;
    }
    bool discoveredNow = false;
    if (!ensureCounts(&discoveredNow)) return true;
    bool oldCounted = !discoveredNow || wasCounted(*oldBundle, true);
    bool newCounted = wasCounted(*newBundle, discoveredNow);
    if (*oldGroups == *newGroups && oldCounted != newCounted) return true;
    Value n = shown(*newBundle);
    std::vector<std::string> reachedZero;
    for (const auto& g : *oldGroups) {
        if (newGroups->count(g)) {
            // Kept: only a bundle counted twice or not at all needs a correction.
            if (oldCounted && newCounted) countGroups({g}, -1, nullptr);
            if (!oldCounted && !newCounted) countGroups({g}, 1, nullptr);
            continue;
        }
        Value gv(g);
        PVLOG_NOTICE("Updated bundle %@ no longer references keychain group %@", &n, &gv);
        if (oldCounted)
            countGroups({g}, -1, &reachedZero);
        else if (!refs_->count(g))
            reachedZero.push_back(g);
    }
    for (const auto& g : *newGroups) {
        if (oldGroups->count(g)) continue;
        Value gv(g);
        PVLOG_NOTICE("Updated bundle %@ added ref for keychain group %@", &n, &gv);
        if (!newCounted) countGroups({g}, 1, nullptr);
    }
    if (reachedZero.empty()) return true;
    return _removeGroups(reachedZero, error);
}

bool PVKeychainAccessGroupTracker::_onQueue_removeReferencesForBundle(
    const std::shared_ptr<PVExecutableBundle>& bundle, Error* error) {
    auto groups = _keychainAccessGroupsForApp(bundle, error);
    if (!groups) {
        Value d = shown(*bundle);
        PVLOG_ERROR("Failed to get keychain access groups for %@", &d);
        return false;
    }
    bool discoveredNow = false;
    if (!ensureCounts(&discoveredNow)) return true;
    bool counted = !discoveredNow || wasCounted(*bundle, true);
    Value b = shown(*bundle);
    std::vector<std::string> reachedZero;
    for (const auto& g : *groups) {
        Value gv(g);
        PVLOG_NOTICE("Removing reference in %@ for %@", &b, &gv);
        if (counted)
            countGroups({g}, -1, &reachedZero);
        else if (!refs_->count(g))
            reachedZero.push_back(g);
    }
    if (reachedZero.empty()) return true;
    return _removeGroups(reachedZero, error);
}

bool PVKeychainAccessGroupTracker::_removeGroups(const std::vector<std::string>& groups, Error* error) {
    Value::Array list;
    for (const auto& g : groups) list.emplace_back(g);
    Value shownGroups(list);
    PVLOG_NOTICE("Removing keychain access groups: %@", &shownGroups);
    Error e;
    if (!deleter_(groups, &e))
        return PVFail(error, PVCreateAndLogError(PVInstallerErrorDomain, 125, &e, nullptr,
                                                 "Failed to remove keychain items %@", &shownGroups));
    return true;
}

bool PVKeychainAccessGroupTracker::addReferencesForBundle(const std::shared_ptr<PVExecutableBundle>& bundle,
                                                          Error* error) {
    bool ok = false;
    q_->sync([&] { ok = _onQueue_addReferencesForBundle(bundle, error); });
    return ok;
}

bool PVKeychainAccessGroupTracker::updateReferencesWithOldBundle(
    const std::shared_ptr<PVExecutableBundle>& oldBundle,
    const std::shared_ptr<PVExecutableBundle>& newBundle, Error* error,
    const std::set<std::string>* oldGroups) {
    bool ok = false;
    q_->sync([&] { ok = _onQueue_updateReferences(oldBundle, newBundle, error, oldGroups); });
    return ok;
}

bool PVKeychainAccessGroupTracker::removeReferencesForBundle(
    const std::shared_ptr<PVExecutableBundle>& bundle, Error* error) {
    bool ok = false;
    q_->sync([&] { ok = _onQueue_removeReferencesForBundle(bundle, error); });
    return ok;
}

void PVKeychainAccessGroupTracker::invalidateCache() {
    q_->sync([&] {
        refs_.reset();
        countedPaths_.clear();
    });
}

std::optional<uint64_t> PVKeychainAccessGroupTracker::referenceCountForGroup(const std::string& group) {
    std::optional<uint64_t> out;
    q_->sync([&] {
        if (!refs_) return;
        auto it = refs_->find(group);
        out = it == refs_->end() ? 0 : it->second;
    });
    return out;
}
