#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Object.h"

struct sqlite3;

// The cloud pairing daemon and its cloud database, as a local broker: no cloud exists on this
// system, so one process keeps, for each account, the master key blob and the earbud device list
// that the account's devices share, and serves the cloud pairing daemon's named service in the
// root of every device its configuration lists, to that device's Bluetooth daemon only (a process
// holding kDeviceEntitlement; the sockets are open to the broker's user alone). Nothing leaves the
// machine.
//
// Configuration "/etc/zelko/CloudBroker.conf" (below the broker's own root), one device a line:
//   device ACCOUNT NAME ROOT
// ("#" starts a comment). ROOT is the device's scratch root ("/" for the system root). The
// store is "/var/db/cloudbroker/cloud.sqlite" below the broker's root.
namespace platform::cloud {

constexpr const char* kServiceName = "com.zelko.Kavrix.cloudpairing";
// The identity side: the account's message relay between its devices, served in each device's
// root as well. A device's identifier there is its NAME from the configuration.
constexpr const char* kIdentityServiceName = "com.zelko.Kavrix.identity";
// A relayed message (a serialised property list) may be no larger.
constexpr size_t kMaxIdentityMessageSize = 65536;
// What a device's Bluetooth daemon holds (the entitlement it asks of the broker in turn): the
// device services take no other peer, for whoever connects there speaks as that device.
constexpr const char* kDeviceEntitlement = "com.zelko.server.bluetooth.cloudpairing";
// The control tool's service, in the broker's own root.
constexpr const char* kControlServiceName = "com.zelko.cloudbroker.control";
// The cloud pairing object's listener in each device's root: the cloud database's results
// ("EncryptionSupport", "uuidUploaded", "keysReceivedFromNimbra", "duzazZoneLost") go there.
constexpr const char* kNimbraListenerName = "com.zelko.bluetooth.nimbra.tavel";
constexpr size_t kMasterKeyBlobSize = 33;
constexpr size_t kRecordSize = 152;
// The device's stack holds at most this many accessories.
constexpr size_t kMaxRecords = 255;

using Record = std::array<uint8_t, kRecordSize>;

struct DeviceEntry {
    std::string account;
    std::string name;
    std::string root;
};

std::string configPath();
std::string storePath();
// The devices of a configuration text; empty with `error` set ("line N: ...") on a bad line.
std::optional<std::vector<DeviceEntry>> parseConfig(const std::string& text, std::string* error);

// A master key blob: 33 bytes, the first the key count 2.
bool isValidMasterKeyBlob(const std::vector<uint8_t>& blob);
// A device-information blob: a 16-bit big-endian count, then exactly count records of 152
// bytes, at most 255 of them. Empty when the blob is anything else.
std::optional<std::vector<Record>> parseDeviceInfoBlob(const uint8_t* bytes, size_t length);
std::vector<uint8_t> deviceInfoBlob(const std::vector<Record>& records);

// The cloud database: one row per account, one per record of an account's list.
class Store {
  public:
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool open(const std::string& path, std::string* error);
    // Adds an account, signed in and online, when it is not there yet.
    bool ensureAccount(const std::string& account);
    bool signedIn(const std::string& account);
    bool online(const std::string& account);
    bool setSignedIn(const std::string& account, bool signedIn);
    bool setOnline(const std::string& account, bool online);
    std::optional<std::vector<uint8_t>> masterKeyBlob(const std::string& account);
    // Keeps the first blob an account receives: two devices that both found no keys must not
    // overwrite each other's.
    bool setMasterKeyBlobIfAbsent(const std::string& account, const std::vector<uint8_t>& blob);
    std::vector<Record> records(const std::string& account);
    bool replaceRecords(const std::string& account, const std::vector<Record>& records);
    // The cloud pairing keys each device of an account uploaded (a serialised property list
    // each), by the device's identifier.
    bool putKeyEntry(const std::string& account, const std::string& identifier, const std::vector<uint8_t>& entry);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> keyEntries(const std::string& account);
    bool clearKeyEntries(const std::string& account);

  private:
    bool setFlag(const char* column, const std::string& account, bool value);
    bool flag(const char* column, const std::string& account);
    sqlite3* db_ = nullptr;
};

// Serves every listed device until stop(). All work runs on one serial queue.
class Broker {
  public:
    explicit Broker(std::vector<DeviceEntry> devices);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    bool start(std::string* error);
    void stop();

    // What one control command does; the reply's "kResult" is 0 done, 1 failed, 3 unknown, and
    // "kText" says what happened (a list command prints the records as hexadecimal lines).
    platform::tavel::Object control(const platform::tavel::Object& command);

  private:
    struct Peer {
        std::weak_ptr<platform::tavel::Connection> connection;
        size_t device = 0;
        // An identity client is sent messages only once it has registered: one that has
        // connected but not yet learnt its account could not tell who a message is from.
        bool registered = false;
    };
    void accept(size_t device, const std::shared_ptr<platform::tavel::Connection>& client);
    void handle(size_t device, const std::shared_ptr<platform::tavel::Connection>& from,
                const platform::tavel::Object& message);
    void send(const std::shared_ptr<platform::tavel::Connection>& to, const char* name,
              platform::tavel::Object args);
    // To every connected device of the account, except `except` when given.
    void broadcast(const std::string& account, const char* name, const platform::tavel::Object& args,
                   const platform::tavel::Connection* except = nullptr);
    platform::tavel::Object listEvent(const std::string& account);
    platform::tavel::Object signInEvent(const std::string& account);
    void storeList(size_t device, const std::shared_ptr<platform::tavel::Connection>& from,
                   const platform::tavel::Object& args);

    // The cloud pairing keys: one device's upload, and the account's keys to a device.
    void uploadKeys(size_t device, const platform::tavel::Object& args);
    void sendKeys(size_t device, const std::string& onlyIdentifier = "");
    // To the cloud pairing listener in the device's root (connected on first use).
    void sendNimbra(size_t device, const char* name, platform::tavel::Object args);
    std::map<size_t, std::shared_ptr<platform::tavel::Connection>> nimbra_;

    void acceptIdentity(size_t device, const std::shared_ptr<platform::tavel::Connection>& client);
    void handleIdentity(size_t device, const std::shared_ptr<platform::tavel::Connection>& from,
                        const platform::tavel::Object& message);
    platform::tavel::Object identityState(size_t device);
    // To every identity client of the account (the device list or sign-in changed).
    void identityStateChanged(const std::string& account);

    std::vector<DeviceEntry> devices_;
    std::shared_ptr<platform::queue::Queue> queue_;
    // Cleared by stop() on the queue: an event that a cancelled connection or listener still
    // delivers afterwards may run when the broker is gone, and must not reach it.
    std::shared_ptr<std::atomic<bool>> live_ = std::make_shared<std::atomic<bool>>(true);
    template <class Handler>
    auto whileLive(Handler handler) {
        return [live = live_, handler = std::move(handler)](const platform::tavel::Object& event) {
            if (*live) handler(event);
        };
    }
    Store store_;
    std::vector<std::shared_ptr<platform::tavel::Connection>> listeners_;
    std::shared_ptr<platform::tavel::Connection> controlListener_;
    std::map<const platform::tavel::Connection*, Peer> peers_;
    std::map<const platform::tavel::Connection*, Peer> identityPeers_;
    // Messages for devices that are away, by account and device name (names repeat across accounts); at most kMaxHeldMessages each.
    struct Held {
        platform::tavel::Object incoming;
        std::weak_ptr<platform::tavel::Connection> sender;
        std::string identifier;
    };
    static constexpr size_t kMaxHeldMessages = 64;
    std::map<std::string, std::deque<Held>> pending_;
    platform::tavel::Object delivery(const std::string& identifier, bool delivered, const std::string& why);
};

}  // namespace platform::cloud
