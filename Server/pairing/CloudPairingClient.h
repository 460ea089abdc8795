#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/messaging/TavelServiceConnection.h"
#include "platform/queue/Queue.h"

// One earbud of the account in the cloud's device list.
constexpr size_t kDeviceInfoRecordSize = 152;
using DeviceInfoRecord = std::array<uint8_t, kDeviceInfoRecordSize>;
// The stack's hint table counts its entries in one byte: a longer list cannot be used.
constexpr size_t kMaxDeviceInfoRecords = 255;
constexpr size_t kMasterKeyBlobSize = 33;

// The entitlement the cloud pairing daemon must hold: its events re-key and unpair earbuds.
constexpr const char* kCloudPairingEntitlement = "com.zelko.server.bluetooth.cloudpairing";
constexpr const char* kCloudPairingServiceName = "com.zelko.Kavrix.cloudpairing";
constexpr const char* kCloudPairingFetchNotification = "com.zelko.bluetooth.cloudpairing.fetch";

class CloudPairingClientListener {
  public:
    virtual ~CloudPairingClientListener() = default;
    virtual void cloudKeysAvailable(const uint8_t* masterKey, const uint8_t* hint) = 0;
    // `records` is count contiguous 152-byte records, or null when count is 0; valid for the
    // call only.
    virtual void deviceInfoAvailable(const uint8_t* records, size_t count) = 0;
    virtual void signInStatusChanged(bool signedIn) = 0;
    virtual void onlineStatusChanged(bool online) = 0;
    virtual void deviceInfoUploadStatusChanged(bool success) = 0;
};

// The device-information blob: a 16-bit big-endian count, then at least that many records
// (bytes after them are not read). Not valid when shorter or when it counts over 255 records.
struct DeviceInfoBlobCheck {
    bool valid = false;
    size_t count = 0;
    const char* error = nullptr;
};
DeviceInfoBlobCheck checkDeviceInfoBlob(const uint8_t* blob, size_t length);
std::vector<uint8_t> makeDeviceInfoBlob(const std::vector<DeviceInfoRecord>& records);

// The daemon's side of the link to the cloud pairing daemon: the cloud master key and hint,
// and the account's earbud list, carried between the Quasp pairing manager and that daemon.
//
// Everything runs on one serial queue of the client's: the connection's events, the delayed
// steps and the completion of release(), so a delayed step never runs on a destroyed client.
// The public operations may be called on any thread; the fields are guarded by a mutex, and
// the listener is called with it released.
class CloudPairingClient : public TavelServiceConnectionDelegate {
  public:
    struct Options {
        std::string serviceName = kCloudPairingServiceName;
        std::chrono::milliseconds statusFetchDelay{30000};
        std::chrono::milliseconds newKeysDelay{30000};
        // Called on the client's queue after each new pair of master keys is written (tests).
        std::function<void()> newKeysWritten;
        // Called last when the client is destroyed (tests wait for it before the next test).
        std::function<void()> destroyed;
    };

    // The daemon's client, created on first use; after release() a new one.
    static CloudPairingClient* instance();
    // The options instance() makes its next client with (tests).
    static void setInstanceOptions(Options options);
    // A client of its own (tests); destroy it with release().
    static CloudPairingClient* create(Options options);

    virtual bool registerListener(CloudPairingClientListener* listener);
    virtual bool unregisterListener(CloudPairingClientListener* listener);
    virtual bool getMasterKey();
    virtual bool start();
    virtual bool getDeviceInfoList();
    virtual bool uploadDeviceInfo(const uint8_t* records, size_t count);
    virtual bool reservedOperation1() { return true; }
    virtual bool reservedOperation2() { return true; }
    virtual void getSignInStatus(bool accountSignedIn);
    virtual void reachabilityChanged(bool reachable);
    virtual void signInStatusChanged(bool status);
    virtual void masterKeysReceived(const uint8_t* blob, size_t length);
    virtual void masterKeysNotAvailable();
    virtual void deviceInfoReceived(const uint8_t* blob, size_t length);
    virtual void deviceInfoUploadStatus(bool success);
    // Cancels the connection; the client destroys itself once that is done. instance() hands
    // out a new client from this call on.
    virtual void release();
    virtual void dumpDeviceInfo();
    virtual void setDuzazStatus(bool status);
    virtual void readContainer();
    virtual void deviceInfoUpdated(const uint8_t* blob, size_t length);

    void messageReceived(const std::string& name, const platform::tavel::Object& arguments) override;
    void connectionInterrupted() override {}
    void connectionInvalidated() override {}

    // For tests and the state dump.
    std::vector<DeviceInfoRecord> deviceInfoList() const;
    std::shared_ptr<platform::queue::Queue> queue() const { return queue_; }

  protected:
    explicit CloudPairingClient(Options options);
    ~CloudPairingClient() override;

  private:
    void sendMessage(const char* name, platform::tavel::Object arguments);
    void sendFetch();
    void scheduleNewMasterKeys();
    void askForMasterKeyAgain();
    void writeNewMasterKeys();
    // Steps 3 and 4 of a master key blob: false when it is not one.
    bool takeMasterKeyBlob(const uint8_t* blob, size_t length);
    void takeDeviceInfoBlob(const uint8_t* blob, size_t length);
    void sendDeviceInfoList();
    CloudPairingClientListener* listener() const;
    bool peerIsEntitled() const;
    void after(std::chrono::milliseconds delay, std::function<void()> work);

    Options options_;
    std::shared_ptr<platform::queue::Queue> queue_;
    mutable std::mutex m_;
    CloudPairingClientListener* fListener = nullptr;
    std::vector<DeviceInfoRecord> fDeviceInfoList;
    std::array<uint8_t, 16> fMasterKey{};
    std::array<uint8_t, 16> fMasterHint{};
    bool fDuzazStatus = false;
    int fetchToken_ = -1;
    std::unique_ptr<TavelServiceConnection> fConnection;
    // Cleared when the client goes: delayed steps check it on the queue before they run.
    std::shared_ptr<bool> alive_;
};
