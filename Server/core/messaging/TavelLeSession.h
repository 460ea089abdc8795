#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Server/core/messaging/LeL2capChannelEvents.h"
#include "Server/core/messaging/LeSessionEvents.h"
#include "Server/core/messaging/TavelManagerSession.h"

class TavelGattRequest;

// The framework version a client must check in with.
constexpr int64_t kTavelLeClientVersion = 20161219;
constexpr int64_t kTavelResultRestrictedHandle = 902;

// The device arguments of the LE messages: identifier, known name and, with system events,
// pairing and connection state.
platform::tavel::Object leDeviceArgs(const LeDeviceId& device, bool withSystemEvents);
// 0 not paired, 1 paired, 2 paired with a cloud identifier.
int lePairingStateForDevice(const LeDeviceId& device);

// The session of one connection to the LE attribute service.
class TavelLeSession : public TavelManagerSession, public LeSessionEvents, public LeL2capChannelEvents {
  public:
    TavelLeSession(uint64_t sessionNumber, std::shared_ptr<platform::tavel::Connection> connection,
                   std::shared_ptr<platform::queue::Queue> clientQueue);
    ~TavelLeSession() override;

    // Installs the session class on the LE attribute service.
    static void install();
    // The bundle identifiers whose sessions override the restricted state: one per line of
    // "/etc/tethrad/privileged-clients" (a root-owned file; empty or missing means none).
    static std::vector<std::string> privilegedClients();

    struct Permissions {
        bool zelkoMfgDataScanner = false;
        bool allowQuickRSSIRead = false;
        bool allowRestrictedServices = false;
        bool zelkoMfgDataAdvertising = false;
        bool programmaticPairing = false;
    };
    const Permissions& permissions() const { return permissions_; }

    int64_t checkRestrictedHandle(const LeDeviceId& device, int64_t handle);
    platform::tavel::Object makeDeviceArgs(const LeDeviceId& device, bool withSystemEvents);
    int pairingStateForDevice(const LeDeviceId& device);
    size_t pendingGattRequestCount() const;

    // LeL2capChannelEvents (TavelLeChannels.cpp)
    void channelConnected(const LeDeviceId& device, int32_t result, uint16_t psm, uint16_t cid,
                          int descriptor) override;
    void corvathChannelConnected(const LeDeviceId& device, int32_t result, uint16_t psm, uint16_t cid,
                                 const std::array<uint8_t, 16>& channel) override;
    void channelDisconnected(const LeDeviceId& device, int32_t result, uint16_t psm, uint16_t cid) override;
    void channelPublished(uint16_t psm, int32_t result) override;
    void channelUnpublished(uint16_t psm, int32_t result) override;

    // LeSessionEvents
    const std::string& eventSessionName() const override { return sessionName(); }
    int eventAccessLevel() const override { return accessLevel(); }
    bool receivesSystemEvents() const override { return receiveSystemEvents_; }
    bool hasMfgDataScannerPermission() const override { return permissions_.zelkoMfgDataScanner; }
    bool holdsEntitlement(const char* name) const override { return hasEntitlement(name); }
    void sendEvent(int64_t id, platform::tavel::Object arguments) override { sendMessage(id, arguments); }
    void connectionCompleted(const LeDeviceId& device, int64_t result) override;
    void flushGattRequests(const LeDeviceId& device) override;
    void connectionStateUpdated(const LeDeviceId& device, bool connected) override;
    void advertisingAddressChanged(const LeDeviceAddress& address) override;
    void gattRequestCompleted(const LeDeviceId& device, int64_t result, const GattResult& payload,
                              TavelGattRequest* request) override;
    void powerStateChanged(int32_t powerState) override;
    void restrictedStateChanged(bool restricted) override;
    void applicationActivity(const std::string& bundleIdentifier, bool active) override;
    // The rest of the events (TavelLeEvents.cpp).
    void deviceNameUpdated(const LeDeviceId& device) override;
    void rssiUpdated(const LeDeviceId& device, int64_t result, int8_t rssi) override;
    void zoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask) override;
    void pairingRequested(const LeDeviceId& device, uint32_t pairingType, uint32_t passkey) override;
    void pairingCompleted(const LeDeviceId& device, int64_t result) override;
    void deviceUnpaired(const LeDeviceId& device) override;
    // This session's own unpair request was refused at once: 15 with the failing result.
    void unpairRefused(const LeDeviceId& device, int64_t result);
    void linkEncryptionChanged(const LeDeviceId& device, bool encrypted) override;
    void readyForUpdates() override;
    void mtuChanged(const LeDeviceId& device) override;
    void solicitedServicesFound(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids) override;
    void connectionParametersUpdated(const LeDeviceId& device, uint16_t interval, uint16_t latency,
                                     uint16_t supervisionTimeout) override;
    void timeSyncDataReceived(const LeDeviceId& device, uint64_t timeOfDay, uint64_t localReferenceTime,
                              uint64_t remoteReferenceTime, uint64_t timeToSend, int64_t gmtDelta) override;
    void hostStateUpdated(const LeDeviceId& device, bool flag) override;
    void sendCentralRestoreState(const std::vector<CentralRestoreDevice>& devices,
                                 const LeScanOptions* scanOptions) override;
    void sendPeripheralRestoreState(const PeripheralRestoreState& state,
                                    const AdvertisingData* advertisingData) override;

    // "kRKMsgArgDeviceUUID" and "kRKMsgArgATTMTU" set on `arguments`.
    static void addDeviceArgs(platform::tavel::Object& arguments, const LeDeviceId& device);
    // Drops the services an app may not see, unless it holds allowRestrictedServices.
    void removeRestrictedServices(std::vector<GattService>& services) const;

  protected:
    Handler handlerForMessage(uint16_t id) override;
    bool allowedWhenOff(int64_t id) const override;
    bool allowedInAnyState(int64_t id) const override;
    const char* messageName(uint16_t id) const override;
    bool isFrequentMessage(int64_t id) const override { return id == 42 || id == 48 || id == 83; }
    void connectionClosed(bool onCheckOut) override;

  private:
    using Member = void (TavelLeSession::*)(const platform::tavel::Object&);
    void handleCheckIn(const platform::tavel::Object& message);
    void handleCheckOut(const platform::tavel::Object& message);
    void handleRetrieveState(const platform::tavel::Object& message);
    void handleDebugCommand(const platform::tavel::Object& message);
    void handleRetrievePeripherals(const platform::tavel::Object& message);
    void handleRetrieveConnectedPeripherals(const platform::tavel::Object& message);
    void handleStartScan(const platform::tavel::Object& message);
    void handleStopScan(const platform::tavel::Object& message);
    void handleConnectPeripheral(const platform::tavel::Object& message);
    void handleCancelConnection(const platform::tavel::Object& message);
    void handleSetConnectionLatency(const platform::tavel::Object& message);
    void handleReadRssi(const platform::tavel::Object& message);
    void handleGetTimeSyncData(const platform::tavel::Object& message);
    void handleGattRequest(const platform::tavel::Object& message);
    // Peripheral (TavelLePeripheral.cpp)
    void handleStartAdvertising(const platform::tavel::Object& message);
    void handleStopAdvertising(const platform::tavel::Object& message);
    void handleAddService(const platform::tavel::Object& message);
    void handleRemoveService(const platform::tavel::Object& message);
    void handleRemoveAllServices(const platform::tavel::Object& message);
    void handleRespondToRequest(const platform::tavel::Object& message);
    void handleUpdateValue(const platform::tavel::Object& message);
    void handleSupportsMultipleAdvertising(const platform::tavel::Object& message);
    // Pairing and peers (TavelLePairing.cpp)
    void handlePairingAgentRegistered(const platform::tavel::Object& message);
    void handlePairingAgentUnregistered(const platform::tavel::Object& message);
    void handleRetrievePairedDevices(const platform::tavel::Object& message);
    void handlePairDevice(const platform::tavel::Object& message);
    void handlePairingResponse(const platform::tavel::Object& message);
    void handleUnpairDevice(const platform::tavel::Object& message);
    void handleUseOOBPairing(const platform::tavel::Object& message);
    void handleGetOOBData(const platform::tavel::Object& message);
    void handleSetPrivateModeTimeout(const platform::tavel::Object& message);
    void handlePeerTag(const platform::tavel::Object& message);
    // L2CAP channels (TavelLeChannels.cpp)
    void handlePublishL2CAPChannel(const platform::tavel::Object& message);
    void handleUnpublishL2CAPChannel(const platform::tavel::Object& message);
    void handleOpenL2CAPChannel(const platform::tavel::Object& message);
    void handleCloseL2CAPChannel(const platform::tavel::Object& message);
    void replyWithDevices(const platform::tavel::Object& message, platform::tavel::Object devices);
    bool runOnLeQueue(const std::function<void()>& block);

    bool receiveSystemEvents_ = false;
    bool receiveApplicationActivityEvents_ = false;
    Permissions permissions_;
    bool watchConnectionsDisabled_ = false;
    bool needsRestrictedState_ = false;
    // LE queue only.
    std::map<LeDeviceId, std::set<TavelGattRequest*>> pendingGattRequests_;
};
