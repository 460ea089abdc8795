#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Server/core/BluetoothUUID.h"
#include "Server/core/apps/LeServices.h"
#include "platform/tavel/Object.h"

class LeSessionEvents;
class Session;
struct LeScanOptions;
struct AdvertisingData;
struct GattService;

// A message kept for an app whose LE session is away.
struct BTQueuedMessage {
    int64_t msgId = 0;
    platform::tavel::Object arguments;
};

// One write of a remote central's ATT write request: the attribute's ID, offset and value.
struct GattWrite {
    uint32_t attributeId = 0;
    uint16_t offset = 0;
    std::vector<uint8_t> value;
    bool ignoreResponse = false;
};

struct DeviceAlertOptions {
    bool connectionAlerts = false;
    bool disconnectionAlerts = false;
    bool notificationAlerts = false;
    std::string description() const;
    bool operator==(const DeviceAlertOptions&) const = default;
};

// The application manager's record of one app's LE session; it outlives the app's
// connection. Everything here runs on the LE queue.
class AppSession {
  public:
    // Messages kept while the app is away; past this the oldest give way (and are logged).
    static constexpr size_t kMaxQueuedMessages = 256;

    AppSession(Session* session, bool background) : session_(session), background_(background) {}
    virtual ~AppSession() = default;
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    virtual bool isPeripheral() const = 0;
    virtual bool hasActivity() const = 0;
    // The archive of what a relaunched app gets back; empty unless restorable and active.
    virtual std::optional<std::string> encodeRestoreState() const = 0;
    virtual bool decodeRestoreState(const std::string& data) = 0;
    virtual void clearState();

    Session* session() const { return session_; }
    LeSessionEvents* attached() const { return attached_; }
    void attach(LeSessionEvents* events) { attached_ = events; }
    bool isZombie() const { return attached_ == nullptr; }
    std::string sessionName() const;

    void queueMessage(int64_t id, platform::tavel::Object arguments);
    // Sends the queue on the attached session; without one the queue is kept for later.
    void sendQueuedMessages();
    size_t queuedMessageCount() const { return queued_.size(); }
    // Sent at once when attached, else queued.
    void sendOrQueue(int64_t id, platform::tavel::Object arguments);
    void setConnectionLatency(const LeDeviceId& device, int latency, bool fromPeripheral);

    int64_t createdSeconds = 0;
    int64_t createdMilliseconds = 0;
    bool background() const { return background_; }
    // Records recreated from the restoration file are background records of either kind.
    void setBackground(bool background) { background_ = background; }
    uint8_t pairingAgentMode = 0;
    bool application = true;
    int applicationState = kAppStateUnknown;
    bool needsRestrictedState = false;
    bool overrideRestrictedState = false;
    std::map<LeDeviceId, int> latencyRequests;
    std::string bundleIdentifier;
    std::optional<std::string> restoreIdentifier;

  protected:
    Session* session_;
    bool background_;
    LeSessionEvents* attached_ = nullptr;
    std::deque<BTQueuedMessage> queued_;
};

class CentralSession : public AppSession {
  public:
    using AppSession::AppSession;
    ~CentralSession() override;

    bool isPeripheral() const override { return false; }
    bool hasActivity() const override { return !servicesToScan.empty() || !peripherals.empty(); }
    std::optional<std::string> encodeRestoreState() const override;
    bool decodeRestoreState(const std::string& data) override;
    void clearState() override;
    // Scans and connects again what the archive held, leaving out devices the app cancelled.
    void restoreState();

    int startScan(const LeScanOptions& options);
    void stopScan();
    void connect(const LeDeviceId& device, bool connectionAlerts, bool disconnectionAlerts,
                 bool notificationAlerts, int64_t delaySeconds);
    void cancelConnection(const LeDeviceId& device, bool force);
    bool isTrackingDevice(const LeDeviceId& device) const { return peripherals.count(device) != 0; }
    void sendAdvertisement(const LeDeviceId& device, const AdvertisingData& advertisement,
                           const std::vector<BluetoothUUID>& hashedServiceUuids);
    void deviceConnected(const LeDeviceId& device, int64_t result);
    void deviceDisconnected(const LeDeviceId& device, int64_t result);
    void sendServicesChanged(const LeDeviceId& device, uint16_t start, uint16_t end);
    void sendValueUpdated(const LeDeviceId& device, uint16_t handle, const std::vector<uint8_t>& value,
                          uint64_t timestamp);

    std::map<LeDeviceId, DeviceAlertOptions> connectedOrPending;
    std::map<LeDeviceId, DeviceAlertOptions> waitingForDisconnection;
    std::map<LeDeviceId, std::string> delayedConnections;  // device -> activity identifier
    bool scanning = false;
    std::set<LeDeviceId> peripherals;
    // Peripherals whose connection the app cancelled: still known, never reconnected by a
    // restore.
    std::set<LeDeviceId> cancelledPeripherals;
    std::vector<std::vector<uint8_t>> servicesToScan;  // BTUUID bytes
    uint64_t advertisementsDelivered = 0;
    int32_t connectedDeviceCount = 0;

  private:
    std::string activityIdentifier(const LeDeviceId& device) const;
};

class PeripheralSession : public AppSession {
  public:
    PeripheralSession(Session* session, uint16_t number) : AppSession(session, false), number_(number) {}

    bool isPeripheral() const override { return true; }
    bool hasActivity() const override { return advertising || !publishedServices.empty(); }
    std::optional<std::string> encodeRestoreState() const override;
    bool decodeRestoreState(const std::string& data) override;
    void clearState() override;

    uint16_t peripheralSessionNumber() const { return number_; }
    // The GATT server's ID of one of the app's attributes.
    uint32_t fullAttributeId(uint16_t appId) const { return static_cast<uint32_t>(number_) << 16 | appId; }

    // Publishing and advertising (AppRequests.cpp). addService rewrites the service's
    // attribute IDs to the app's own range.
    int addService(GattService& service);
    int removeService(uint16_t serviceId);
    void removeAllServices();
    int startAdvertising(std::shared_ptr<const AdvertisingData> request);
    void stopAdvertising();
    // Remote centrals' requests on the app's attributes (messages 30 to 33). A read or a
    // write the app must answer is remembered as raised for this app.
    void sendReadRequest(const LeDeviceId& device, uint16_t attributeId, uint16_t offset,
                         uint32_t transaction);
    void sendWriteRequest(const LeDeviceId& device, const std::vector<GattWrite>& writes,
                          uint32_t transaction);
    void sendSubscribe(uint16_t attributeId, const LeDeviceId& device, bool isNotify);
    void sendUnsubscribe(uint16_t attributeId, const LeDeviceId& device);
    // False, with nothing answered, for a transaction not raised for this app (or answered).
    bool respondToRequest(int64_t transactionId, uint8_t result, const std::vector<uint8_t>& data,
                          uint16_t attributeId);
    void updateValue(const std::vector<LeDeviceId>& centrals, uint16_t attributeId,
                     const std::vector<uint8_t>& data);
    bool hasPendingTransaction(uint32_t transactionId) const;
    void forgetTransaction(uint32_t transactionId);
    // Transactions the app never answers time out in the GATT server; past this many the
    // oldest are forgotten.
    static constexpr size_t kMaxPendingTransactions = 64;
    // service ID -> (device -> last access, on leClockSeconds)
    std::map<uint16_t, std::map<LeDeviceId, double>> publishedServices;
    bool advertising = false;
    std::vector<std::vector<uint8_t>> solicitedServices;
    std::optional<std::vector<std::vector<uint8_t>>> advertisedServices;

  private:
    uint16_t number_;
    std::deque<uint32_t> pendingTransactions_;
};
