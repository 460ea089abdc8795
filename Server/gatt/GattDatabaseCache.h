#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/RefCounted.h"
#include "Server/gatt/GattAttribute.h"

// The client's in-memory copy of one remote device's GATT database. Discoveries ask it first
// and run the ATT procedure only on a miss; what they found is added, reads and notifications
// refresh values, and a Service Changed indication invalidates a range. What goes in and what
// comes out of the lookups is cloned; only getAttribute and findAttribute point into the cache
// (valid while the caller holds a reference and nothing removes the attribute). One recursive
// lock serialises the LE queue's lookups, the stack thread's adds and the state dump.
class GattDatabaseCache : public RefCounted {
  public:
    using Attributes = std::vector<std::unique_ptr<gatt::GattAttribute>>;

    GattDatabaseCache() = default;

    // Lookups: true for a miss (the procedure must run); false for a hit, the clones appended.
    bool getPrimaryServices(const std::optional<BluetoothUUID>& filter, Attributes& out);
    bool getIncludedServices(uint16_t start, uint16_t end, Attributes& out);
    bool getCharacteristics(const std::optional<BluetoothUUID>& filter, uint16_t start, uint16_t end,
                            Attributes& out);
    // `first` is the characteristic's declaration handle plus 2.
    bool getDescriptors(uint16_t first, Attributes& out);

    void cloneAllServices(Attributes& out);
    bool containsAnyService(const std::vector<BluetoothUUID>& uuids);
    gatt::GattAttribute* getAttribute(uint16_t handle);
    // A clone of a value or descriptor; none for a declaration or an unknown handle.
    std::unique_ptr<gatt::GattAttribute> cloneValueOrDescriptor(uint16_t handle);
    // An empty characteristic UUID finds the service itself.
    gatt::GattAttribute* findAttribute(const BluetoothUUID& service, const BluetoothUUID& characteristic);
    // The last handle of the characteristic declared at `declaration`; 0 when no service holds it.
    uint16_t characteristicRangeEnd(uint16_t declaration);
    BluetoothUUID serviceUuidForHandle(uint16_t handle);

    void addPrimaryServices(const std::optional<BluetoothUUID>& filter, const Attributes& found);
    void addIncludedServices(const Attributes& found, uint16_t start, uint16_t end);
    void addCharacteristics(const std::optional<BluetoothUUID>& filter, const Attributes& found,
                            uint16_t start, uint16_t end);
    void addValue(const gatt::GattCharacteristicValue& value, bool reportOrphan);
    void addDescriptors(const Attributes& found, uint16_t first);
    void addDescriptor(const gatt::GattDescriptor& descriptor);
    // Removes every service that overlaps [start, end] and forgets the primary discovery.
    void invalidate(uint16_t start, uint16_t end);
    // Refreshes the bytes of a cached characteristic value; false when the handle holds none.
    bool replaceValue(uint16_t handle, const ByteBuffer& value);

    // One "statedump:" line per indexed attribute, in handle order (debug level only).
    void dump(const std::string& prefix);

    size_t serviceCount();
    size_t indexSize();
    bool allServicesDiscovered();

  private:
    ~GattDatabaseCache() override = default;

    gatt::GattService* parentOf(uint16_t handle);
    void serviceRule(const gatt::GattService& service, bool& conflict);
    void removeService(gatt::GattService* service);
    void removeCharacteristic(gatt::GattService* service, gatt::GattCharacteristic* characteristic);
    gatt::GattService* serviceStartingAt(uint16_t handle);
    gatt::GattService* serviceSpanning(uint16_t start, uint16_t end);
    void unindex(uint16_t handle, const gatt::GattAttribute* attribute);

    RecursiveMutex lock_;
    std::vector<std::unique_ptr<gatt::GattService>> services_;
    std::map<uint16_t, gatt::GattAttribute*> handleIndex_;
    std::vector<BluetoothUUID> searchedServiceUuids_;
    bool allServicesDiscovered_ = false;
};

// A reference to a cache: retains on copy, releases on destruction.
class GattDatabaseCacheRef {
  public:
    GattDatabaseCacheRef() = default;
    // Adopts the creation reference.
    static GattDatabaseCacheRef create() { return GattDatabaseCacheRef(new GattDatabaseCache()); }
    GattDatabaseCacheRef(const GattDatabaseCacheRef& o) : cache_(o.cache_) {
        if (cache_) cache_->retain();
    }
    GattDatabaseCacheRef(GattDatabaseCacheRef&& o) noexcept : cache_(o.cache_) { o.cache_ = nullptr; }
    GattDatabaseCacheRef& operator=(GattDatabaseCacheRef o) noexcept {
        std::swap(cache_, o.cache_);
        return *this;
    }
    ~GattDatabaseCacheRef() {
        if (cache_) cache_->release();
    }
    GattDatabaseCache* operator->() const { return cache_; }
    GattDatabaseCache* get() const { return cache_; }
    explicit operator bool() const { return cache_ != nullptr; }

  private:
    explicit GattDatabaseCacheRef(GattDatabaseCache* c) : cache_(c) {}
    GattDatabaseCache* cache_ = nullptr;
};
