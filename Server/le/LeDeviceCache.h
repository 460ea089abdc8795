#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Server/le/LeDeviceManager.h"
#include "Server/managers/SystemMonitor.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

struct sqlite3;
struct sqlite3_stmt;

// The two SQLite files behind the LE device manager: paired devices (readable from boot on)
// and every other device seen or connected (the protected cache, opened after the first
// unlock). Every operation runs on the queue the proxy gives it.
class LeDeviceCache : public SystemKeybagUnlockListener {
  public:
    enum Type : int { kPaired = 0, kOther = 1 };
    static constexpr int32_t kClientVersion = 2;
    // Longest name restored from a row; longer stored names are cut at a character boundary.
    static constexpr size_t kMaxStoredName = 248;

    static LeDeviceCache* sharedInstance();
    // A cache of its own over `directory` (tests); empty takes the daemon's container.
    explicit LeDeviceCache(std::string directory = {});
    ~LeDeviceCache() override;
    LeDeviceCache(const LeDeviceCache&) = delete;
    LeDeviceCache& operator=(const LeDeviceCache&) = delete;

    bool initializeDatabases(LeDeviceCacheEventListener* listener,
                             std::shared_ptr<platform::queue::Queue> queue);
    void detachListener(LeDeviceCacheEventListener* listener);
    void tryLoadProtectedCache();
    bool loadDatabase(int type);
    bool createDatabase(int type, const std::string& path, int flags);
    void createTablesForDatabase(sqlite3* database, int type);
    void migratePlistData(const platform::Value& plist, sqlite3* database, int type);
    void updateProtectedCacheMetrics();
    std::string databaseContainerURL();
    std::string databasePath(int type);

    std::unique_ptr<LeDevice> readDevice(const LeDeviceId& identifier);
    std::unique_ptr<LeDevice> readDeviceByAddress(const LeDeviceAddress& address);
    std::unique_ptr<LeDevice> loadPairedDevice(const LeDeviceId* identifier, const LeDeviceAddress& address,
                                               bool missingAllowed);
    bool readIntFromDatabase(sqlite3* database, const std::string& statement, int32_t& out,
                             const std::vector<std::string>& texts = {});

    void writeDevice(const LeDevice& record);
    void removeDevice(const LeDevice& record, bool internal);
    void evictIfNeeded(bool connected);
    int32_t duplicatePairedDevicesForAddress(const LeDeviceAddress& address,
                                             const LeDeviceId& originalIdentifier);
    void removeDevicesDuplicatesOf(const LeDeviceAddress& address, const LeDeviceId& originalIdentifier);

    static const char* tableNameForType(int type);
    static const char* friendlyNameForType(int type);
    static std::string nameFromSanitizedName(std::string text);
    void printDebug();
    void printDatabase(int type);

    int32_t maxSeenDevices() const { return maxSeenDevices_; }
    int32_t maxConnectedDevices() const { return maxConnectedDevices_; }
    int32_t seenDeviceCount() const { return seenDeviceCount_; }
    int32_t connectedDeviceCount() const { return connectedDeviceCount_; }
    void setSeenDeviceCount(int32_t n) { seenDeviceCount_ = n; }
    void setConnectedDeviceCount(int32_t n) { connectedDeviceCount_ = n; }
    bool isOpen(int type) const { return (type == kPaired ? pairedDatabase_ : otherDatabase_) != nullptr; }

    void keybagUnlocked(bool unlockedSinceBoot) override;

    // The first row of a statement with its text parameters bound in order; null when there is
    // none or it names no device.
    std::unique_ptr<LeDevice> readDeviceFromDatabase(sqlite3* database, const std::string& statement,
                                                     const std::vector<std::string>& texts = {});

  private:
    bool execute(sqlite3* database, const std::string& statement, const std::vector<std::string>& texts);
    void setAside(sqlite3*& database, const std::string& path);
    sqlite3*& databaseFor(int type) { return type == kPaired ? pairedDatabase_ : otherDatabase_; }
    bool unlockedSinceBoot();
    void loadProtectedCache(bool logFailure);

    std::string directory_;
    // The listener behind a lock of its own: what the cache posts to it finds it gone once its
    // owner detaches, however late that work runs.
    struct ListenerSlot {
        std::mutex mutex;
        LeDeviceCacheEventListener* listener = nullptr;
    };
    std::shared_ptr<ListenerSlot> listenerSlot_ = std::make_shared<ListenerSlot>();
    std::shared_ptr<platform::queue::Queue> queue_;
    bool registered_ = false;
    sqlite3* pairedDatabase_ = nullptr;
    sqlite3* otherDatabase_ = nullptr;
    sqlite3_stmt* writePairedDeviceStmt_ = nullptr;
    sqlite3_stmt* writeOtherDeviceStmt_ = nullptr;
    int32_t maxSeenDevices_ = 1000;
    int32_t maxConnectedDevices_ = 5000;
    int32_t seenDeviceCount_ = 0;
    int32_t connectedDeviceCount_ = 0;
};

// The LE device manager's synchronous entry point: each call runs on the cache's serial queue
// and waits for it.
class LeDeviceCacheProxy {
  public:
    // Over the shared cache, or over `cache` (tests; not owned).
    explicit LeDeviceCacheProxy(LeDeviceCache* cache = nullptr);
    ~LeDeviceCacheProxy();

    bool initializeDatabases(LeDeviceCacheEventListener* listener);
    // The listener hears nothing more, also from work already posted; called before it goes.
    void detachListener(LeDeviceCacheEventListener* listener);
    void tryLoadProtectedCache();
    std::unique_ptr<LeDevice> loadPairedDevice(const LeDeviceId* identifier, const LeDeviceAddress& address,
                                               bool missingAllowed);
    void removeDevicesDuplicatesOf(const LeDeviceAddress& address, const LeDeviceId& originalIdentifier);
    std::unique_ptr<LeDevice> readDevice(const LeDeviceId& identifier);
    std::unique_ptr<LeDevice> readDeviceByAddress(const LeDeviceAddress& address);
    int32_t duplicatePairedDevicesForAddress(const LeDeviceAddress& address,
                                             const LeDeviceId& originalIdentifier);
    void writeDevice(const LeDevice& record);
    void removeDevice(const LeDevice& record);
    void printDebug();
    LeDeviceCache* cache() const { return cache_; }
    const std::shared_ptr<platform::queue::Queue>& queue() const { return queue_; }

  private:
    LeDeviceCache* cache_;
    std::shared_ptr<platform::queue::Queue> queue_;
};
