#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Server/core/SessionManager.h"
#include "Server/core/apps/LeServices.h"
#include "Server/managers/StackEventListener.h"

// "Public C0:11:22:33:44:55" ("Random" for any type but 0).
std::string leAddressToString(const LeDeviceAddress& address);
// Six colon-separated hexadecimal values (public), or a word of at most 7 characters and the six
// values ("Public" gives type 0, any other word 1); anything else is the all-zero public address.
LeDeviceAddress leAddressFromString(const std::string& text);
// Orders by the type byte, then the address bytes.
bool leAddressLess(const LeDeviceAddress& a, const LeDeviceAddress& b);

struct LeAddressLess {
    bool operator()(const LeDeviceAddress& a, const LeDeviceAddress& b) const { return leAddressLess(a, b); }
};

// Where a device's name came from; a higher origin wins.
enum LeNameOrigin : int32_t { kLeNameUnknown = 0, kLeNameAdvertisement = 1, kLeNameGap = 2 };

// Told when the cache of non-paired devices (the protected cache) has been opened, with the
// largest seen and connected positions stored in it.
class LeDeviceCacheEventListener {
  public:
    virtual ~LeDeviceCacheEventListener() = default;
    virtual void protectedCacheLoaded(int32_t seenBase, int32_t connectedBase) = 0;
};

class LeDeviceCache;
class LeDeviceCacheProxy;

// One known LE peer.
struct LeDevice {
    LeDeviceId identifier{};
    LeDeviceId originalIdentifier{};
    LeDeviceAddress address;
    LeDeviceAddress resolvedAddress;
    bool hasResolvedAddress = false;  // lookups by address bytes compare the resolved address
    bool dualMode = false;
    std::string name;
    int32_t nameOrigin = kLeNameUnknown;
    int32_t lastSeenPosition = 0;       // ordinals of the manager's counters, 0 never
    int32_t lastConnectedPosition = 0;
    int64_t lastConnectionTime = 0;     // leClockSeconds(), 0 not since start
    int64_t lastConnectionTimestamp = 0;
    bool paired = false;
    bool serviceChangedConfigured = false;
    bool connecting = false;
    bool connected = false;
    std::set<std::string> tags;
    std::string helvarIdentifier;
    bool localCentral = false;

    // Takes a name (made valid UTF-8) when its origin is higher, or equal and the text differs;
    // true when the name or origin changed.
    bool setName(const std::string& name, int32_t origin);
    std::string description() const;
};

// The daemon's registry of LE peers: a stable identifier per address, one record per
// identifier, bounded by an in-memory limit with a recency list (connecting and connected
// devices are never evicted). Every operation takes the manager's recursive mutex and runs on
// the caller's thread. Records are written to the LE device cache databases whenever a stored
// field changes, and a record not in memory is looked up there.
class LeDeviceManager : public LeDeviceManagerApi,
                        public StackEventListener,
                        public SessionEventListener,
                        public LeDeviceCacheEventListener,
                        public LeSecurityListener {
  public:
    static LeDeviceManager* instance();
    // A manager of its own (tests) over `cache` (not owned; the shared cache when null); the
    // daemon uses instance().
    explicit LeDeviceManager(LeDeviceCache* cache = nullptr);
    ~LeDeviceManager() override;

    void init();
    void shutdown();

    static constexpr int32_t kDefaultInMemoryLimit = 250;
    // Bounds of a device's tags, which clients set and the databases keep as one text.
    static constexpr size_t kMaxTags = 64;
    static constexpr size_t kMaxTagLength = 128;
    int32_t inMemoryLimit();
    void setInMemoryLimit(int32_t limit);

    // ---- Lookups ----
    bool isKnownDevice(const LeDeviceId& device) override;
    std::string getName(const LeDeviceId& device) override;
    bool getNameOrigin(const LeDeviceId& device, int32_t& origin) override;
    // The resolved address when there is one, else the address; all zero when unknown.
    LeDeviceAddress getDeviceAddress(const LeDeviceId& device);
    bool getAddress(const LeDeviceId& device, LeDeviceAddress& address) override;
    int64_t getLastConnectionTime(const LeDeviceId& device) override;
    int64_t getLastConnectionTimestamp(const LeDeviceId& device);
    bool getServiceChangedConfig(const LeDeviceId& device) override;
    bool isLocalCentral(const LeDeviceId& device);
    bool isConnecting(const LeDeviceId& device);
    bool isConnected(const LeDeviceId& device);
    bool isPaired(const LeDeviceId& device);
    bool isDualMode(const LeDeviceId& device);
    int32_t lastSeenPosition(const LeDeviceId& device);
    int32_t lastConnectedPosition(const LeDeviceId& device);
    bool hasTag(const LeDeviceId& device, const std::string& tag) override;
    std::vector<LeDeviceId> devicesWithTag(const std::string& tag) override;
    std::string getHelvarIdentifier(const LeDeviceId& device) override;
    // The identifier recorded before the device's pairing data was reconciled; the device itself
    // when none was recorded or the device is unknown.
    LeDeviceId getOriginalIdentifier(const LeDeviceId& device) override;
    LeDeviceId getDeviceForConnectionHandle(uint32_t handle);
    bool identifierForHandle(uint32_t handle, LeDeviceId& device) override;
    // The first in-memory device (by identifier) whose compared address has these six bytes;
    // does not change recency.
    LeDeviceId findDeviceByAddress(const std::array<uint8_t, 6>& bytes);
    LeDeviceId getDeviceForAddress(const LeDeviceAddress& address, bool create,
                                   bool requireProtectedCache) override;
    // Paired devices tagged "HasBuiltinServices", by identifier.
    std::vector<LeDeviceId> getBuiltinServiceDevices();
    // Devices held in memory, by identifier; the recency list, most recent first.
    std::vector<LeDeviceId> devices();
    std::vector<LeDeviceId> recency();

    // ---- Updates (no-ops for an unknown device) ----
    bool setName(const LeDeviceId& device, const std::string& name, int32_t origin) override;
    void setResolvedAddress(const LeDeviceId& device, const LeDeviceAddress& address);
    void setDualMode(const LeDeviceId& device, bool dualMode);
    void markSeen(const LeDeviceId& device);
    void setConnecting(const LeDeviceId& device, bool connecting) override;
    void setConnected(const LeDeviceId& device, bool connected) override;
    void setLocalCentral(const LeDeviceId& device, bool localCentral) override;
    // A new connected position and connection time; `connecting` false (the link went down)
    // also stamps the millisecond timestamp.
    void setLastConnectionTime(const LeDeviceId& device, bool connecting) override;
    void setServiceChangedConfig(const LeDeviceId& device, bool configured) override;
    void setHelvarIdentifier(const LeDeviceId& device, const std::string& identifier);
    void setOriginalIdentifier(const LeDeviceId& device, const LeDeviceId& original);
    // True when the tag set changed.
    bool addTagChanged(const LeDeviceId& device, const std::string& tag);
    bool removeTagChanged(const LeDeviceId& device, const std::string& tag);
    void addTag(const LeDeviceId& device, const std::string& tag) override { (void)addTagChanged(device, tag); }
    void removeTag(const LeDeviceId& device, const std::string& tag) override {
        (void)removeTagChanged(device, tag);
    }
    // Told of every change of a device's tag set, on the changer's thread without the manager's
    // lock (the LE security manager follows the wrist-device tag).
    void setTagChangeHook(std::function<void(const LeDeviceId&, const std::string&, bool added)> hook);
    // The record stays but is not paired and has no service-changed configuration.
    void clearPairedState(const LeDeviceId& device);
    // Writes the record to the device cache; records of private addresses that never resolved
    // stay in memory only (false).
    bool persistDevice(const LeDeviceId& device);
    // Reconciles the keychain's paired devices (address to identifier) with the databases.
    void loadPairedDevice(const std::map<LeDeviceAddress, LeDeviceId, LeAddressLess>& devices, bool missingAllowed);
    void removeDuplicatesOf(const LeDeviceId& device, const LeDeviceAddress& address);
    // The handle a session's client uses for a device (made by the component that hands
    // handles out); cleared when the session detaches.
    void setHandle(uint32_t handle, const LeDeviceId& device);
    void tryLoadProtectedCache() override;
    // The protected cache became available with the largest positions stored there.
    void protectedCacheLoaded(int32_t seenBase, int32_t connectedBase) override;
    bool isProtectedCacheLoaded();

    // From the LE security manager, whose listener it is from init to shutdown.
    void pairingCompleted(const LeDeviceId& device, int status) override;
    void deviceUnpaired(const LeDeviceId& device) override;
    // Another paired device of the databases names the address (as its own or its resolved one).
    bool hasDuplicatePairedDevices(const LeDeviceId& device, const LeDeviceAddress& address);

    // Sends the paired built-in service devices to the LE helper service (unless the list is
    // empty and `force` is false).
    void notifyBuiltinServiceDevices(bool force);
    // Where the built-in service list goes (the LE helper service by default). For tests.
    void setBuiltinServiceSink(std::function<void(const std::vector<LeDeviceId>&)> sink);
    void statedump();

    void stackDidStart() override;
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t sessionHandle) override;

  private:
    LeDevice* findDevice(const LeDeviceId& device);
    void addDevice(std::unique_ptr<LeDevice> record);
    void touchDevice(const LeDeviceId& device);
    LeDeviceId newIdentifier(const LeDeviceAddress& address);
    void runTagFollowUp(const LeDeviceId& device, const std::string& tag, bool added);
    void runTagHook(const LeDeviceId& device, const std::string& tag, bool added);

    std::recursive_mutex lock_;
    std::function<void(const LeDeviceId&, const std::string&, bool)> tagHook_;
    int32_t limit_ = kDefaultInMemoryLimit;
    int32_t connectedCounter_ = 0;
    int32_t seenCounter_ = 0;
    bool protectedCacheLoaded_ = false;
    std::map<LeDeviceId, std::unique_ptr<LeDevice>> devices_;
    std::map<LeDeviceAddress, LeDeviceId, LeAddressLess> addresses_;
    std::list<LeDeviceId> recency_;
    std::map<uint32_t, LeDeviceId> handles_;
    std::function<void(const std::vector<LeDeviceId>&)> builtinSink_;
    std::unique_ptr<LeDeviceCacheProxy> cache_;
};

// Creates the LE device manager, starts it in its start-up slot and installs it as the LE
// side's device manager.
void installLeDeviceManagerComponent();
