#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/gatt/GattDatabaseCache.h"
#include "Server/managers/StackEventListener.h"
#include "stack/le/le_gatt_client.h"

// The daemon's GATT client: the LE sessions' discovery, reads, writes and subscriptions on the
// databases of connected LE devices. Each connected device has a queue of requests of which one
// runs at a time over the link's GATT client session; a request may take several GATT
// procedures (a subscription finds the client configuration descriptor before writing it). What
// the procedures found is kept per device in an in-memory database cache, which discoveries ask
// before they go to the air; paired devices and a bounded number of unpaired ones with stable
// addresses keep theirs across links. Everything runs on the LE work queue; the stack's
// callbacks only copy what they were given into a task for it. Results reach the sessions
// through the application manager.

// Device-level events of the gateway, delivered on the LE work queue.
class GattGatewayListener {
  public:
    virtual ~GattGatewayListener() = default;
    virtual void deviceNameChanged(const LeDeviceId& device) = 0;
    virtual void primaryServicesDiscovered(const LeDeviceId& device,
                                           const std::vector<BluetoothUUID>& uuids) = 0;
    virtual void servicesChanged(const LeDeviceId& device, uint16_t startHandle, uint16_t endHandle) = 0;
    virtual void mtuChanged(const LeDeviceId& device, uint16_t mtu) = 0;
    // The ATT layer sent the last writes without response it held: writers may go on.
    virtual void attQueueEmpty() = 0;
};

class GattGateway : public GattGatewayApi, public LeConnectionListener, public StackEventListener {
  public:
    static GattGateway* instance();

    // Joins the LE connection manager's listeners (the stack manager's are joined by tethrad's
    // start-up, which knows the stack manager).
    void init();

    bool checkHandleAccess(const LeDeviceId& device, uint16_t handle) override;
    bool deviceHasAnyService(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids) override;
    std::vector<GattService> cachedServices(const LeDeviceId& device) override;
    std::vector<uint16_t> subscribedHandles(Session* session, const LeDeviceId& device) override;
    void removeSessionSubscriptions(Session* session) override;

    // Reads the device's name again (paced behind the sessions' requests); 312 when not connected.
    int beginGapNameUpdate(const LeDeviceId& device) override;
    // Asks the peer's bond management service to forget this device; 312 when not connected.
    int deleteBond(const LeDeviceId& device, GattDeleteBondListener* listener = nullptr) override;
    void clearDatabaseCache(const LeDeviceId& device) override;
    // The device's cache, none when it has none (the gateway makes one when a request first runs).
    GattDatabaseCacheRef databaseCache(const LeDeviceId& device, bool create = false);

    void addListener(GattGatewayListener* listener);
    void removeListener(GattGatewayListener* listener);
    void notifyDeviceNameChanged(const LeDeviceId& device);
    void notifyPrimaryServicesDiscovered(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids);
    void notifyMtuChanged(const LeDeviceId& device, uint16_t mtu);
    void notifyAttQueueEmpty();
    uint16_t maxUnpairedDatabases() const { return maxUnpairedDatabases_; }
    uint16_t mtuOverride() const { return mtuOverride_; }
    void setMaxUnpairedDatabases(uint16_t count) { maxUnpairedDatabases_ = count; }

    // Each returns 0 when queued, 312 when the device is not connected.
    int findAllPrimaryServices(Session*, const LeDeviceId&, TavelGattRequest*) override;
    int findPrimaryServicesByUuid(Session*, const LeDeviceId&, const std::vector<BluetoothUUID>&,
                                  TavelGattRequest*) override;
    int findIncludedServices(Session*, const LeDeviceId&, uint16_t start, uint16_t end,
                             TavelGattRequest*) override;
    int findCharacteristics(Session*, const LeDeviceId&, uint16_t start, uint16_t end,
                            TavelGattRequest*) override;
    int findDescriptors(Session*, const LeDeviceId&, uint16_t characteristic, TavelGattRequest*) override;
    int readCharacteristicValue(Session*, const LeDeviceId&, uint16_t characteristic, uint16_t valueHandle,
                                TavelGattRequest*) override;
    int readDescriptorValue(Session*, const LeDeviceId&, uint16_t handle, TavelGattRequest*) override;
    int writeCharacteristicValue(Session*, const LeDeviceId&, bool withResponse, uint16_t characteristic,
                                 uint16_t valueHandle, const std::vector<uint8_t>& value,
                                 TavelGattRequest*) override;
    int writeDescriptorValue(Session*, const LeDeviceId&, uint16_t handle, const std::vector<uint8_t>& value,
                             TavelGattRequest*) override;
    // 913 for an unsubscription while other sessions stay subscribed (nothing is sent).
    int setNotifyValue(Session*, const LeDeviceId&, uint16_t characteristic, bool enable,
                       TavelGattRequest*) override;

    void deviceConnected(const LeDeviceId& device) override;
    void deviceDisconnected(const LeDeviceId& device, int reason) override;
    // The link's set-up ended (LE queue): its GATT client session is made and the init
    // sequence queued first.
    void linkReady(OI_HCI_CONNECTION* link, const LeDeviceAddress& address, bool failed);

    void stackDidStart() override;
    void stackWillStop() override;

    // The session's result for a GATT client status: 0, 1000 + an ATT error, else 1.
    static int64_t resultFor(OI_STATUS status);

    // What one GATT procedure handed back, copied on the stack thread.
    struct StepResult {
        OI_STATUS status = 0;
        std::vector<LE_GATT_SERVICE> services;
        std::vector<LE_GATT_INCLUDED_SERVICE> includes;
        std::vector<LE_GATT_CHARACTERISTIC> characteristics;
        std::vector<LE_GATT_DESCRIPTOR> descriptors;
        std::vector<uint8_t> value;
        std::vector<LE_GATT_VALUE> values;
        uint16_t mtu = 0;
    };
    void stepCompleted(uint64_t serial, const StepResult& result);
    void valueReceived(const LeDeviceAddress& address, uint16_t handle, const std::vector<uint8_t>& value);
    // LE queue: the daemon's dump posts it there.
    void statedump();

  private:
    // Reads the debug settings' cache size and MTU overrides.
    GattGateway();

    // One queued request. `lookup` answers a step from the device's cache (true on a hit, having
    // set up what follows); `start` sends its next GATT procedure (stack lock held; the serial
    // is the procedure's context); `done` takes the procedure's result and either sets the
    // next `lookup`/`start` or leaves them empty to finish with `status`.
    struct Request {
        explicit Request(Session* s = nullptr, TavelGattRequest* t = nullptr) : session(s), tavel(t) {}
        Session* session = nullptr;
        TavelGattRequest* tavel = nullptr;
        std::function<bool(GattDatabaseCache&)> lookup;
        std::function<OI_STATUS(uint16_t gattSession, void* context)> start;
        std::function<void(const StepResult&)> done;
        // Called when the request ends (not when the link drops it).
        std::function<void()> finished;
        OI_STATUS status = 0;
        GattResult payload;
    };
    struct Entry {
        uint16_t gattSession = 0;
        bool ready = false;
        bool busy = false;
        uint64_t runningSerial = 0;
        std::deque<std::shared_ptr<Request>> commands;
        // Background sequences, moved into commands one per quiet pacing tick.
        std::deque<std::shared_ptr<Request>> sequences;
        bool sequencePending = false;
        // Characteristic declaration handle -> the sessions subscribed to it.
        std::map<uint16_t, std::set<Session*>> subscriptions;
    };

    int queue(const LeDeviceId& device, std::shared_ptr<Request> request, bool front = false);
    void runHead(const LeDeviceId& device);
    void finishHead(const LeDeviceId& device);
    std::shared_ptr<Request> notificationRequest(const LeDeviceId& device, uint16_t characteristic,
                                                 bool enable);
    // The steps of the requests that take several procedures.
    using Then = std::function<void(OI_STATUS)>;
    void initStep(const LeDeviceId& device, Request* r, uint32_t state, uint16_t mtu, bool readName);
    void gapNameSteps(const LeDeviceId& device, Request* r, Then then);
    std::shared_ptr<Request> gapNameRequest(const LeDeviceId& device);
    void finishName(const LeDeviceId& device, const std::vector<uint8_t>& name);
    void deleteBondStep(const LeDeviceId& device, Request* r, uint32_t state, uint16_t start, uint16_t end);
    void characteristicsByUuidStep(const LeDeviceId& device, Request* r, uint16_t service, uint16_t uuid,
                                   Then then);
    void queueSequence(const LeDeviceId& device, std::shared_ptr<Request> request);
    void paceSequences(const LeDeviceId& device);
    void serviceChangedReceived(const LeDeviceId& device, const std::vector<uint8_t>& value);
    std::vector<GattGatewayListener*> listenersCopy();
    void servicesByUuidStep(const LeDeviceId& device, Request* r, const std::vector<BluetoothUUID>& uuids,
                            size_t i);
    void subscriptionStep(const LeDeviceId& device, Request* r, uint16_t characteristic, bool enable,
                          bool discovered, Then then = nullptr);

    void keepOrDropDatabase(const LeDeviceId& device);
    // A cached characteristic and the last handle of its range.
    struct Found {
        uint8_t properties = 0;
        uint16_t valueHandle = 0;
        uint16_t end = 0;
        uint16_t configuration = 0;  // its client configuration descriptor, 0 when not cached
    };
    std::optional<Found> findCharacteristic(const LeDeviceId& device, uint16_t declaration);

    std::map<LeDeviceId, Entry> entries_;
    std::map<LeDeviceId, GattDatabaseCacheRef> caches_;
    std::mutex listenersLock_;
    std::vector<GattGatewayListener*> listeners_;
    uint16_t maxUnpairedDatabases_ = 30;
    uint16_t mtuOverride_ = 0;  // a fixed ATT MTU, 0 none
    uint64_t nextSerial_ = 1;
    bool attStarted_ = false;
    bool attStartedHere_ = false;  // the ATT layer was down and this gateway brought it up
};

// The application manager as a listener of the gateway (installGattComponent adds it).
GattGatewayListener* appManagerGattListener();

// Installs the gateway's manager hooks and its LE-services slot.
void installGattComponent();
