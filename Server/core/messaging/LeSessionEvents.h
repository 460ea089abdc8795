#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/TavelGattRequest.h"
#include "platform/tavel/Object.h"

struct AdvertisingData;
struct LeScanOptions;

// One device of a relaunched central app's restore state, as the application manager
// gathered it.
struct CentralRestoreDevice {
    LeDeviceId device{};
    bool state = false;
    std::vector<uint16_t> subscribedHandles;
    std::vector<GattService> services;
};

// What a relaunched peripheral app gets back: its published services and who subscribed to
// which of its attributes (the app's own 16-bit attribute IDs).
struct PeripheralRestoreState {
    std::vector<GattService> services;
    std::vector<std::pair<LeDeviceId, uint16_t>> subscriptions;
};

// What the application manager and the app records see of an attached LE session: the
// events it forwards to its client and the few facts about the client they need. Called on
// the LE queue only.
class LeSessionEvents {
  public:
    virtual ~LeSessionEvents() = default;

    virtual const std::string& eventSessionName() const = 0;
    virtual int eventAccessLevel() const = 0;
    virtual bool receivesSystemEvents() const = 0;
    virtual bool hasMfgDataScannerPermission() const = 0;
    virtual bool holdsEntitlement(const char* name) const = 0;

    // Sends a message the records built; the arguments may be null.
    virtual void sendEvent(int64_t id, platform::tavel::Object arguments) = 0;

    virtual void connectionCompleted(const LeDeviceId& device, int64_t result) = 0;
    virtual void flushGattRequests(const LeDeviceId& device) = 0;
    virtual void connectionStateUpdated(const LeDeviceId& device, bool connected) = 0;
    virtual void deviceNameUpdated(const LeDeviceId& device) = 0;
    virtual void rssiUpdated(const LeDeviceId& device, int64_t result, int8_t rssi) = 0;
    virtual void zoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask) = 0;
    virtual void advertisingAddressChanged(const LeDeviceAddress& address) = 0;
    virtual void pairingRequested(const LeDeviceId& device, uint32_t pairingType, uint32_t passkey) = 0;
    virtual void pairingCompleted(const LeDeviceId& device, int64_t result) = 0;
    virtual void deviceUnpaired(const LeDeviceId& device) = 0;
    virtual void linkEncryptionChanged(const LeDeviceId& device, bool encrypted) = 0;
    virtual void gattRequestCompleted(const LeDeviceId& device, int64_t result, const GattResult& payload,
                                      TavelGattRequest* request) = 0;
    // The GATT client's and the GATT server's readiness both end here.
    virtual void readyForUpdates() = 0;
    virtual void mtuChanged(const LeDeviceId& device) = 0;
    virtual void solicitedServicesFound(const LeDeviceId& device,
                                        const std::vector<BluetoothUUID>& uuids) = 0;
    virtual void powerStateChanged(int32_t powerState) = 0;
    virtual void restrictedStateChanged(bool restricted) = 0;
    // Interval in 1.25 ms units, supervision timeout in 10 ms units, as the controller gives them.
    virtual void connectionParametersUpdated(const LeDeviceId& device, uint16_t interval, uint16_t latency,
                                             uint16_t supervisionTimeout) = 0;
    virtual void timeSyncDataReceived(const LeDeviceId& device, uint64_t timeOfDay,
                                      uint64_t localReferenceTime, uint64_t remoteReferenceTime,
                                      uint64_t timeToSend, int64_t gmtDelta) = 0;
    virtual void hostStateUpdated(const LeDeviceId& device, bool flag) = 0;
    virtual void applicationActivity(const std::string& bundleIdentifier, bool active) = 0;
    // Either may be null: a relaunched app that was not scanning or advertising.
    virtual void sendCentralRestoreState(const std::vector<CentralRestoreDevice>& devices,
                                         const LeScanOptions* scanOptions) = 0;
    virtual void sendPeripheralRestoreState(const PeripheralRestoreState& state,
                                            const AdvertisingData* advertisingData) = 0;
};
