#include "Server/gatt/GattDatabaseCache.h"

#include <algorithm>

#include "Server/platform/LogCategories.h"

using namespace gatt;

namespace {

platform::log::Log* gattLog() {
    return logHandle(LogCategory::LEGATT);
}

std::string describe(const GattAttribute& a) {
    return gattAttributeTypeName(a);
}

template <class T>
std::unique_ptr<T> cloneAs(const GattAttribute& a) {
    return std::unique_ptr<T>(static_cast<T*>(a.clone().release()));
}

}  // namespace

// ---- Lookups ------------------------------------------------------------------------------

bool GattDatabaseCache::getPrimaryServices(const std::optional<BluetoothUUID>& filter, Attributes& out) {
    MutexGuard guard(lock_);
    if (!allServicesDiscovered_) {
        if (!filter) return true;
        if (std::find(searchedServiceUuids_.begin(), searchedServiceUuids_.end(), *filter) ==
            searchedServiceUuids_.end())
            return true;
    }
    for (const auto& s : services_)
        if (!filter || s->serviceUuid() == *filter) out.push_back(s->clone());
    platform::log::logDebug(gattLog(), "Cached service hit!");
    return false;
}

GattService* GattDatabaseCache::serviceSpanning(uint16_t start, uint16_t end) {
    for (const auto& s : services_)
        if (s->handle() == start && s->endHandle() == end) return s.get();
    return nullptr;
}

GattService* GattDatabaseCache::serviceStartingAt(uint16_t handle) {
    for (const auto& s : services_)
        if (s->handle() == handle) return s.get();
    return nullptr;
}

bool GattDatabaseCache::getIncludedServices(uint16_t start, uint16_t end, Attributes& out) {
    MutexGuard guard(lock_);
    GattService* s = serviceSpanning(start, end);
    if (!s || !s->includedServicesDiscovered) return true;
    for (const auto& i : s->includedServices) out.push_back(i->clone());
    platform::log::logDebug(gattLog(), "Cached service hit!");
    return false;
}

bool GattDatabaseCache::getCharacteristics(const std::optional<BluetoothUUID>& filter, uint16_t start,
                                           uint16_t end, Attributes& out) {
    MutexGuard guard(lock_);
    GattService* s = serviceSpanning(start, end);
    if (!s) return true;
    const bool searched =
        filter && std::find(s->searchedCharacteristicUuids.begin(), s->searchedCharacteristicUuids.end(),
                            *filter) != s->searchedCharacteristicUuids.end();
    if (!s->allCharacteristicsDiscovered && !searched) return true;
    platform::log::logDebug(gattLog(), "Cached characteristics hit!");
    for (const auto& c : s->characteristics)
        if (!filter || c->valueUuid() == *filter) out.push_back(c->clone());
    platform::log::logDebug(gattLog(), "Cached service hit!");
    return false;
}

bool GattDatabaseCache::getDescriptors(uint16_t first, Attributes& out) {
    MutexGuard guard(lock_);
    auto it = handleIndex_.find(static_cast<uint16_t>(first - 2));
    if (it == handleIndex_.end() || !it->second->isType(kCharacteristicType)) return true;
    auto* c = static_cast<GattCharacteristic*>(it->second);
    if (!c->descriptorsDiscovered) return true;
    for (const auto& d : c->descriptors) out.push_back(d->clone());
    platform::log::logDebug(gattLog(), "Cached descriptors hit!");
    return false;
}

void GattDatabaseCache::cloneAllServices(Attributes& out) {
    MutexGuard guard(lock_);
    for (const auto& s : services_) out.push_back(s->clone());
}

bool GattDatabaseCache::containsAnyService(const std::vector<BluetoothUUID>& uuids) {
    MutexGuard guard(lock_);
    for (const auto& s : services_)
        if (std::find(uuids.begin(), uuids.end(), s->serviceUuid()) != uuids.end()) return true;
    return false;
}

GattAttribute* GattDatabaseCache::getAttribute(uint16_t handle) {
    MutexGuard guard(lock_);
    auto it = handleIndex_.find(handle);
    return it == handleIndex_.end() ? nullptr : it->second;
}

std::unique_ptr<GattAttribute> GattDatabaseCache::cloneValueOrDescriptor(uint16_t handle) {
    MutexGuard guard(lock_);
    GattAttribute* a = getAttribute(handle);
    if (!a || a->isDeclaration()) return nullptr;
    return a->clone();
}

GattAttribute* GattDatabaseCache::findAttribute(const BluetoothUUID& service,
                                                const BluetoothUUID& characteristic) {
    MutexGuard guard(lock_);
    for (const auto& s : services_) {
        if (!(s->serviceUuid() == service)) continue;
        if (characteristic.isEmpty()) return s.get();
        for (const auto& c : s->characteristics)
            if (c->valueUuid() == characteristic) return c.get();
    }
    return nullptr;
}

uint16_t GattDatabaseCache::characteristicRangeEnd(uint16_t declaration) {
    MutexGuard guard(lock_);
    GattService* s = parentOf(declaration);
    if (!s) {
        platform::log::logError(gattLog(), "Unable to find parent service for characteristic handle 0x%04x!",
                                declaration);
        return 0;
    }
    uint16_t end = s->endHandle();
    for (const auto& c : s->characteristics)
        if (c->handle() > declaration && c->handle() <= end) end = static_cast<uint16_t>(c->handle() - 1);
    return end;
}

BluetoothUUID GattDatabaseCache::serviceUuidForHandle(uint16_t handle) {
    MutexGuard guard(lock_);
    for (const auto& s : services_)
        if (s->contains(handle)) return s->serviceUuid();
    return BluetoothUUID{};
}

size_t GattDatabaseCache::serviceCount() {
    MutexGuard guard(lock_);
    return services_.size();
}

size_t GattDatabaseCache::indexSize() {
    MutexGuard guard(lock_);
    return handleIndex_.size();
}

bool GattDatabaseCache::allServicesDiscovered() {
    MutexGuard guard(lock_);
    return allServicesDiscovered_;
}

// ---- Adding -------------------------------------------------------------------------------

// A service's own handle never belongs to a child.
GattService* GattDatabaseCache::parentOf(uint16_t handle) {
    for (const auto& s : services_)
        if (s->handle() < handle && handle <= s->endHandle()) return s.get();
    return nullptr;
}

// Erases the index entry only while it still names this attribute: an entry a later add took
// over, or one erased by a handle conflict, stays as it is.
void GattDatabaseCache::unindex(uint16_t handle, const GattAttribute* attribute) {
    auto it = handleIndex_.find(handle);
    if (it != handleIndex_.end() && it->second == attribute) handleIndex_.erase(it);
}

void GattDatabaseCache::serviceRule(const GattService& service, bool& conflict) {
    const uint16_t h = service.handle();
    conflict = handleIndex_.count(h) != 0;
    if (GattService* old = serviceStartingAt(h)) {
        if (old->endHandle() == service.endHandle() && old->serviceUuid() == service.serviceUuid()) {
            conflict = false;
            return;
        }
        platform::log::logError(gattLog(),
                                "Service changed while cached (was: \"%{public}s\", now: \"%{public}s\") - "
                                "removing it",
                                describe(*old).c_str(), describe(service).c_str());
        removeService(old);
        conflict = false;
    }
    auto copy = service.cloneService();
    GattService* stored = copy.get();
    services_.push_back(std::move(copy));
    if (conflict)
        handleIndex_.erase(h);
    else
        handleIndex_[h] = stored;
}

void GattDatabaseCache::addPrimaryServices(const std::optional<BluetoothUUID>& filter,
                                           const Attributes& found) {
    MutexGuard guard(lock_);
    for (const auto& a : found) {
        if (!a->isType(kPrimaryServiceType)) continue;
        bool conflict = false;
        serviceRule(static_cast<const GattService&>(*a), conflict);
    }
    if (filter && !allServicesDiscovered_)
        searchedServiceUuids_.push_back(*filter);
    else
        allServicesDiscovered_ = true;
}

void GattDatabaseCache::addIncludedServices(const Attributes& found, uint16_t start, uint16_t end) {
    MutexGuard guard(lock_);
    for (const auto& a : found) {
        if (!a->isType(kIncludeType)) continue;
        const auto& inc = static_cast<const GattIncludedService&>(*a);
        const uint16_t h = inc.handle();
        bool conflict = handleIndex_.count(h) != 0;
        GattService* parent = parentOf(h);
        if (parent) {
            platform::log::logDebug(gattLog(),
                                    "Found service \"%{public}s\" for included service \"%{public}s\"",
                                    describe(*parent).c_str(), describe(inc).c_str());
            bool unchanged = false;
            auto& list = parent->includedServices;
            for (auto it = list.begin(); it != list.end(); ++it) {
                GattIncludedService* old = it->get();
                if (old->handle() != h) continue;
                if (old->startHandle() == inc.startHandle() &&
                    old->groupEndHandle() == inc.groupEndHandle() &&
                    old->serviceUuid() == inc.serviceUuid()) {
                    unchanged = true;
                } else {
                    platform::log::logError(
                        gattLog(),
                        "Included service changed while cached (was: \"%{public}s\", now: "
                        "\"%{public}s\") - removing it",
                        describe(*old).c_str(), describe(inc).c_str());
                    unindex(h, old);
                    list.erase(it);
                    conflict = false;
                }
                break;
            }
            if (!unchanged) {
                auto copy = inc.cloneInclude();
                GattIncludedService* stored = copy.get();
                list.push_back(std::move(copy));
                if (conflict)
                    handleIndex_.erase(h);
                else
                    handleIndex_[h] = stored;
            }
        } else {
            platform::log::logError(gattLog(),
                                    "Unable to find parent service for included service \"%{public}s\"!",
                                    describe(inc).c_str());
            if (conflict) handleIndex_.erase(h);
        }
        if (!serviceStartingAt(inc.startHandle())) {
            platform::log::logDebug(
                gattLog(), "Adding New Service Declaration For An Recently Discovered Included Service");
            GattService secondary(inc.startHandle(), inc.groupEndHandle(), inc.serviceUuid(), false);
            bool ignored = false;
            serviceRule(secondary, ignored);
        }
    }
    for (const auto& s : services_)
        if (s->handle() >= start && s->endHandle() <= end) s->includedServicesDiscovered = true;
}

void GattDatabaseCache::addCharacteristics(const std::optional<BluetoothUUID>& filter,
                                           const Attributes& found, uint16_t start, uint16_t end) {
    MutexGuard guard(lock_);
    for (const auto& a : found) {
        if (!a->isType(kCharacteristicType)) continue;
        const auto& c = static_cast<const GattCharacteristic&>(*a);
        const uint16_t h = c.handle();
        bool conflict = handleIndex_.count(h) != 0;
        GattService* parent = parentOf(h);
        if (!parent) {
            platform::log::logError(gattLog(),
                                    "Unable to find parent service for characteristic \"%{public}s\"!",
                                    describe(c).c_str());
            if (conflict) handleIndex_.erase(h);
            continue;
        }
        platform::log::logDebug(gattLog(), "Found service \"%{public}s\" for characteristic \"%{public}s\"",
                                describe(*parent).c_str(), describe(c).c_str());
        GattCharacteristic* old = nullptr;
        for (const auto& k : parent->characteristics)
            if (k->handle() == h) old = k.get();
        if (old) {
            if (old->valueHandle() == c.valueHandle() && old->valueUuid() == c.valueUuid() &&
                old->properties() == c.properties())
                continue;
            platform::log::logError(gattLog(),
                                    "Characteristic changed while cached (was: \"%{public}s\", now: "
                                    "\"%{public}s\") - removing it",
                                    describe(*old).c_str(), describe(c).c_str());
            removeCharacteristic(parent, old);
            conflict = false;
        }
        auto copy = c.cloneCharacteristic();
        GattCharacteristic* stored = copy.get();
        parent->appendCharacteristic(std::move(copy));
        if (conflict)
            handleIndex_.erase(h);
        else
            handleIndex_[h] = stored;
    }
    for (const auto& s : services_) {
        if (s->handle() < start || s->endHandle() > end) continue;
        if (filter)
            s->searchedCharacteristicUuids.push_back(*filter);
        else
            s->allCharacteristicsDiscovered = true;
    }
}

void GattDatabaseCache::addValue(const GattCharacteristicValue& value, bool reportOrphan) {
    MutexGuard guard(lock_);
    const uint16_t h = value.handle();
    GattService* parent = parentOf(h);
    if (!parent) {
        platform::log::logError(gattLog(), "Unable to find parent service for value \"%{public}s\"!",
                                describe(value).c_str());
        return;
    }
    platform::log::logDebug(gattLog(), "Found service \"%{public}s\" for value \"%{public}s\"",
                            describe(*parent).c_str(), describe(value).c_str());
    for (const auto& c : parent->characteristics) {
        if (c->handle() + 1 != h) continue;
        if (c->value) unindex(c->value->handle(), c->value.get());
        c->value = cloneAs<GattCharacteristicValue>(value);
        handleIndex_[h] = c->value.get();
        return;
    }
    if (reportOrphan)
        platform::log::logError(gattLog(),
                                "Dropping value \"%{public}s\" as we couldn't find a parent characteristic",
                                describe(value).c_str());
}

bool GattDatabaseCache::replaceValue(uint16_t handle, const ByteBuffer& value) {
    MutexGuard guard(lock_);
    GattAttribute* a = getAttribute(handle);
    if (!a || !a->isCharacteristicValue()) return false;
    static_cast<GattCharacteristicValue*>(a)->setValue(value);
    return true;
}

void GattDatabaseCache::addDescriptors(const Attributes& found, uint16_t first) {
    MutexGuard guard(lock_);
    for (const auto& a : found)
        if (a->isDescriptor()) addDescriptor(static_cast<const GattDescriptor&>(*a));
    auto it = handleIndex_.find(static_cast<uint16_t>(first - 2));
    if (it != handleIndex_.end() && it->second->isType(kCharacteristicType))
        static_cast<GattCharacteristic*>(it->second)->descriptorsDiscovered = true;
}

void GattDatabaseCache::addDescriptor(const GattDescriptor& d) {
    MutexGuard guard(lock_);
    const uint16_t h = d.handle();
    const bool wasIndexed = handleIndex_.count(h) != 0;
    GattService* parent = parentOf(h);
    if (!parent) {
        platform::log::logError(gattLog(), "Unable to find parent service for descriptor \"%{public}s\"!",
                                describe(d).c_str());
        if (wasIndexed) handleIndex_.erase(h);
        return;
    }
    platform::log::logDebug(gattLog(), "Found service \"%{public}s\" for descriptor \"%{public}s\"",
                            describe(*parent).c_str(), describe(d).c_str());
    for (const auto& c : parent->characteristics) {
        for (const auto& old : c->descriptors) {
            if (old->handle() != h) continue;
            if (!(old->type() == d.type()))
                platform::log::logError(
                    gattLog(),
                    "Replacing cached descriptor \"%{public}s\" with descriptor of different "
                    "type \"%{public}s\"",
                    describe(*old).c_str(), describe(d).c_str());
            unindex(h, old.get());
            c->removeDescriptor(old.get());
            auto copy = cloneAs<GattDescriptor>(d);
            handleIndex_[h] = copy.get();
            c->appendDescriptor(std::move(copy));
            return;
        }
    }
    // Walk down to the characteristic: one unindexed handle (a value never read) is bridged.
    bool stored = false;
    for (uint16_t t = static_cast<uint16_t>(h - 1); t > parent->handle();) {
        auto it = handleIndex_.find(t);
        if (it != handleIndex_.end()) {
            if (it->second->isType(kCharacteristicType)) {
                auto copy = cloneAs<GattDescriptor>(d);
                GattDescriptor* kept = copy.get();
                static_cast<GattCharacteristic*>(it->second)->appendDescriptor(std::move(copy));
                if (!wasIndexed) handleIndex_[h] = kept;
                stored = true;
                break;
            }
            --t;
            continue;
        }
        if (parent->handle() + 1 < t && !handleIndex_.count(static_cast<uint16_t>(t - 1))) {
            platform::log::logError(
                gattLog(), "Dropping descriptor \"%{public}s\" as we couldn't find a parent characteristic",
                describe(d).c_str());
            break;
        }
        --t;
    }
    (void)stored;
    if (wasIndexed) handleIndex_.erase(h);
}

// ---- Removing -----------------------------------------------------------------------------

void GattDatabaseCache::removeCharacteristic(GattService* service, GattCharacteristic* c) {
    // The value was indexed under its own handle (declaration + 1), which need not be the
    // declared value handle: erase what was indexed.
    if (c->value) unindex(c->value->handle(), c->value.get());
    for (const auto& d : c->descriptors) unindex(d->handle(), d.get());
    unindex(c->handle(), c);
    auto& list = service->characteristics;
    list.erase(std::find_if(list.begin(), list.end(), [c](const auto& k) { return k.get() == c; }));
}

void GattDatabaseCache::removeService(GattService* service) {
    for (const auto& i : service->includedServices) unindex(i->handle(), i.get());
    service->includedServices.clear();
    while (!service->characteristics.empty())
        removeCharacteristic(service, service->characteristics.front().get());
    unindex(service->handle(), service);
    // Includes elsewhere that point at this service must not dangle.
    for (const auto& s : services_)
        for (const auto& i : s->includedServices)
            if (i->includedService == service) i->includedService = nullptr;
    services_.erase(std::find_if(services_.begin(), services_.end(),
                                 [service](const auto& s) { return s.get() == service; }));
}

void GattDatabaseCache::invalidate(uint16_t start, uint16_t end) {
    MutexGuard guard(lock_);
    for (;;) {
        auto it = std::find_if(services_.begin(), services_.end(),
                               [&](const auto& s) { return s->endHandle() >= start && s->handle() <= end; });
        if (it == services_.end()) break;
        platform::log::logDebug(gattLog(), "Invalidating service %{public}s", describe(**it).c_str());
        removeService(it->get());
    }
    searchedServiceUuids_.clear();
    allServicesDiscovered_ = false;
}

void GattDatabaseCache::dump(const std::string& prefix) {
    MutexGuard guard(lock_);
    if (!gattLog()->enabled(platform::log::Level::Debug)) return;
    for (const auto& [handle, a] : handleIndex_)
        platform::log::logDebug(gattLog(), "statedump: %{public}s%{public}s", prefix.c_str(),
                                describe(*a).c_str());
}
