#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/apps/AppSession.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_db.h"

// The daemon's GATT server: the local attribute database (the built-in GAP and GATT services
// and the services apps publish), published through the host stack's GATT database. Remote
// reads and writes of app attributes become transactions the application manager answers;
// client configuration writes become subscriptions, and value updates go out as notifications
// or indications to the subscribed centrals. Every handler and public operation runs on the
// LE work queue under the server's mutex, taking the stack lock inside it for each call into
// the stack; the stack's callbacks only copy their arguments into work for that queue.
class GattServer : public GattServerApi, public StackEventListener, public LeSecurityListener, public LeConnectionListener {
  public:
    static GattServer* instance();

    // Joins the stack manager's listeners.
    void init();

    // Results besides 0: 1 the stack refused part of it, 111 republishing without a database,
    // 904 unknown included service, 905 reserved value UUID, 906 duplicate descriptor, 907-909 a
    // property without its descriptor, 910/911 a cached value that is not read-only.
    int addService(const GattService& service) override;
    // 0, 904 while another service includes it, 1010 unknown.
    int unpublishService(uint32_t attributeId) override;
    void compactDatabase() override;
    void dumpLocalDatabase() override;
    uint16_t getAttMtu(const LeDeviceId& device) override;
    std::vector<LeDeviceId> subscribedDevices() override;
    void respondToTransaction(uint32_t transactionId, uint8_t status, const std::vector<uint8_t>& data,
                              uint32_t attributeId) override;
    std::optional<GattService> publishedService(
        uint32_t attributeId, std::vector<std::pair<LeDeviceId, uint32_t>>& subscribers) override;
    void updateCharacteristicValue(Session* session, const std::vector<LeDeviceId>& centrals,
                                   uint32_t attributeId, const std::vector<uint8_t>& data) override;
    bool isRestrictedServiceUuid(const BluetoothUUID& uuid) const;

    void stackDidStart() override;
    void stackWillStop() override;
    // A paired central's Service Changed configuration is kept; an unpaired one's goes with its
    // link.
    void pairingCompleted(const LeDeviceId& device, int status) override;
    void deviceUnpaired(const LeDeviceId& device) override;
    // A central that connects: its ATT session is known from then on, and a paired one is owed
    // the Service Changed range it has not confirmed yet.
    void deviceConnected(const LeDeviceId& device) override;

    void statedump();

    // For tests: whether the stack database exists, and the number of open transactions and
    // queued updates.
    bool databaseInitialized();
    size_t pendingTransactionCount();
    size_t queuedUpdateCount();

    // ATT statuses of the server besides the standard codes.
    static constexpr uint8_t kPending = 0xF0;
    static constexpr uint8_t kNoResponder = 0xF2;
    static constexpr uint8_t kPrepareRejected = 0xF4;
    static constexpr uint8_t kConfigNotAllowed = 0xF5;

    // One attribute of the local database: the stack's entry first, so the entry's address is
    // the node's.
    struct Node {
        LE_GATT_ATTRIBUTE entry{};
        enum Kind { Service, Include, Characteristic, Value, Descriptor } kind = Service;
        uint32_t attributeId = 0;
        BluetoothUUID uuid;  // service, characteristic value or descriptor type
        uint8_t properties = 0;
        bool cached = false;  // a value stored here, served without asking the app
        std::vector<uint8_t> bytes;
        uint32_t includedId = 0;
        Node* parent = nullptr;  // the characteristic of a value or descriptor
    };
    struct ServiceRecord {
        std::unique_ptr<Node> declaration;
        std::vector<std::unique_ptr<Node>> includes;
        struct Characteristic {
            std::unique_ptr<Node> declaration, value;
            std::vector<std::unique_ptr<Node>> descriptors;
        };
        std::vector<Characteristic> characteristics;
        bool published = false;
        GattService source;  // as the app described it
    };

    // Work posted by the stack's callbacks (public for the callback table).
    void handleRead(LE_GATT_ATTRIBUTE* entry, uint16_t offset, uint32_t transaction,
                    LE_ATT_SERVER_SESSION* session, LE_GATT_READ_COMPLETE responder, bool config);
    void handleWrite(LE_GATT_ATTRIBUTE* entry, bool prepare, uint16_t offset, std::vector<uint8_t> value,
                     uint32_t transaction, LE_ATT_SERVER_SESSION* session, LE_GATT_WRITE_COMPLETE responder,
                     bool config);
    void executePreparedWrites(uint32_t transaction, LE_ATT_SERVER_SESSION* session, uint8_t flags,
                               LE_GATT_EXECUTE_COMPLETE responder);
    void transactionTimedOut(uint32_t transaction);
    void indicationConfirmed(LE_ATT_SERVER_SESSION* session);
    void deviceReady(LE_ATT_SERVER_SESSION* session);
    void attributeAccessed(LE_GATT_ATTRIBUTE* entry, LE_ATT_SERVER_SESSION* session);
    void mtuChanged(LE_ATT_SERVER_SESSION* session, uint16_t mtu);
    void linkDisconnected(OI_HCI_CONNECTION* connection);

  private:
    GattServer();
    struct Update {
        Session* session = nullptr;  // null for Service Changed
        Node* characteristic = nullptr;
        Node* configuration = nullptr;
        std::vector<LeDeviceId> devices;
        std::vector<uint8_t> value;
    };
    struct Transaction {
        uint32_t attributeId = 0;
        bool executeWrite = false;
        LE_GATT_READ_COMPLETE read = nullptr;
        LE_GATT_WRITE_COMPLETE write = nullptr;
        LE_GATT_EXECUTE_COMPLETE execute = nullptr;
    };
    struct PreparedWrite {
        GattWrite write;
        ServiceRecord* service = nullptr;
    };
    struct AttLink {
        LE_ATT_SERVER_SESSION* session = nullptr;
        OI_HCI_CONNECTION* connection = nullptr;
    };

    void buildBuiltinServices();
    void initializeDatabase();
    void resetDatabase();
    int publish(ServiceRecord& record, bool republish);
    void notifyServiceChanged(const LeDeviceId* device, uint16_t start, uint16_t end);
    void processUpdateQueue();
    void forgetDevice(const LeDeviceId& device);
    // The device of an ATT session, looked up from its link's address the first time.
    std::optional<LeDeviceId> deviceForAttSession(LE_ATT_SERVER_SESSION* session);
    bool isConnected(const LeDeviceId& device);
    ServiceRecord* findService(uint32_t attributeId);
    Node* findAttributeById(uint32_t attributeId, ServiceRecord** service = nullptr);
    Node* findAttributeByRecord(const LE_GATT_ATTRIBUTE* entry, ServiceRecord** service = nullptr);
    Node* firstDescriptor(ServiceRecord& service, Node* characteristic, uint16_t type);
    bool isBuiltin(const ServiceRecord* service) const;
    void answerRead(uint32_t transaction, LE_GATT_READ_COMPLETE responder, uint8_t status,
                    const std::vector<uint8_t>& data = {});
    void answerWrite(uint32_t transaction, LE_GATT_WRITE_COMPLETE responder, uint8_t status);
    std::string deviceNameFor(const LeDeviceId& device);
    void postReadyToUpdate(Session* session);

    RecursiveMutex mutex_;
    bool databaseInitialized_ = false;
    bool attStartedHere_ = false;
    std::vector<BluetoothUUID> restrictedServiceUuids_;
    Node* deviceNameValue_ = nullptr;
    Node* serviceChangedCharacteristic_ = nullptr;
    Node* serviceChangedConfig_ = nullptr;
    ServiceRecord* gapService_ = nullptr;
    ServiceRecord* gattService_ = nullptr;
    std::vector<std::unique_ptr<ServiceRecord>> services_;

    struct PendingServiceChanged {
        LeDeviceId device;
        uint16_t start = 0, end = 0;
    };
    std::vector<PendingServiceChanged> pendingServiceChanged_;
    std::map<uint32_t, Transaction> pendingTransactions_;
    std::map<Node*, std::vector<std::pair<LeDeviceId, uint16_t>>> subscriptions_;
    std::deque<Update> updateQueue_;
    bool txQueueFull_ = false;
    std::set<LeDeviceId> stalledDevices_;
    std::map<LeDeviceId, Session*> outstandingIndications_;
    std::map<LE_ATT_SERVER_SESSION*, std::vector<PreparedWrite>> preparedWrites_;
    std::map<LeDeviceId, AttLink> attSessions_;
};

// Makes the GATT server the LE sessions' server (the LE services slot) and a listener of the
// stack manager. tethrad calls it after the GATT gateway joins the stack manager: the gateway
// starts the ATT layer at each stack start, and the server, finding it up, leaves it to it.
void installGattServerComponent();
