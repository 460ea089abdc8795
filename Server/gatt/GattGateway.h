#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "Server/managers/StackEventListener.h"
#include "stack/le/le_gatt_client.h"

// The daemon's GATT client: the LE sessions' discovery, reads, writes and subscriptions on the
// databases of connected LE devices. Each connected device has a queue of requests of which one
// runs at a time over the link's GATT client session; a request may take several GATT
// procedures (a subscription finds the client configuration descriptor before writing it). What
// the procedures found is kept per device in memory, for the handle checks and the restore state
// of relaunched centrals. Everything runs on the LE work queue; the stack's callbacks only copy
// what they were given into a task for it. Results reach the sessions through the application
// manager.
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
        uint16_t mtu = 0;
    };
    void stepCompleted(uint64_t serial, const StepResult& result);
    void valueReceived(const LeDeviceAddress& address, uint16_t handle, const std::vector<uint8_t>& value);
    // LE queue.
    void statedump();

  private:
    GattGateway() = default;

    // One queued request. `start` sends its next GATT procedure (stack lock held; the serial
    // is the procedure's context); `done` takes the procedure's result and either sets the
    // next `start` or leaves it empty to finish with `status`.
    struct Request {
        explicit Request(Session* s = nullptr, TavelGattRequest* t = nullptr) : session(s), tavel(t) {}
        Session* session = nullptr;
        TavelGattRequest* tavel = nullptr;
        std::function<OI_STATUS(uint16_t gattSession, void* context)> start;
        std::function<void(const StepResult&)> done;
        OI_STATUS status = 0;
        GattResult payload;
    };
    struct Entry {
        uint16_t gattSession = 0;
        bool ready = false;
        bool busy = false;
        uint64_t runningSerial = 0;
        std::deque<std::shared_ptr<Request>> commands;
        // Characteristic declaration handle -> the sessions subscribed to it.
        std::map<uint16_t, std::set<Session*>> subscriptions;
    };

    int queue(const LeDeviceId& device, std::shared_ptr<Request> request, bool front = false);
    void runHead(const LeDeviceId& device);
    void finishHead(const LeDeviceId& device);
    std::shared_ptr<Request> notificationRequest(const LeDeviceId& device, uint16_t characteristic,
                                                 bool enable);
    // The steps of the requests that take several procedures.
    void initStep(const LeDeviceId& device, Request* r, uint16_t mtu);
    void servicesByUuidStep(const LeDeviceId& device, Request* r, const std::vector<BluetoothUUID>& uuids,
                            size_t i);
    void subscriptionStep(const LeDeviceId& device, Request* r, uint16_t characteristic, bool enable,
                          bool discovered);

    void keepOrDropDatabase(const LeDeviceId& device);
    // The cache of one device.
    std::vector<GattService>& cacheOf(const LeDeviceId& device) { return caches_[device]; }
    void storeServices(const LeDeviceId& device, const std::vector<GattService>& services);
    void storeCharacteristics(const LeDeviceId& device, const std::vector<GattCharacteristic>& found);
    void storeDescriptors(const LeDeviceId& device, uint16_t characteristic,
                          const std::vector<GattDescriptor>& found);
    GattCharacteristic* findCharacteristic(const LeDeviceId& device, uint16_t declaration,
                                           uint16_t* endHandle = nullptr);

    std::map<LeDeviceId, Entry> entries_;
    std::map<LeDeviceId, std::vector<GattService>> caches_;
    uint64_t nextSerial_ = 1;
    bool attStarted_ = false;
    bool attStartedHere_ = false;  // the ATT layer was down and this gateway brought it up
};

// Installs the gateway's manager hooks and its LE-services slot.
void installGattComponent();
