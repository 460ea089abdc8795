#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Server/core/ListenerList.h"
#include "Server/core/Locks.h"
#include "Server/core/PeerSlots.h"
#include "Server/managers/StackEventListener.h"

class Device;
class StackManager;

enum ConnectionState : int32_t {
    kConnectionNotConnected = 0,
    kConnectionConnecting = 1,
    kConnectionConnected = 2,
    kConnectionSdp = 3,
};
// "Not connected", "Connecting", "Connected", "SDP"; "Unknown" for any other value.
const char* connectionStateText(int32_t state);

// Device-level connection events, delivered on the root work queue in the order of the
// updates that caused them.
class ConnectionEventListener {
  public:
    virtual ~ConnectionEventListener() = default;
    // A profile connection result arrived for the device (0 on success).
    virtual void deviceConnected(Device*, int /*result*/) {}
    // The device's last service disconnected.
    virtual void deviceDisconnected(Device*, int /*result*/, int /*reason*/) {}
    virtual void connectionInProgressChanged(bool /*inProgress*/) {}
};

struct ConnectionRecord {
    int32_t state = kConnectionNotConnected;
    Device* device = nullptr;
    bool incoming = false;
    uint8_t pendingAttempts = 0;
    uint32_t pendingServices = 0;
    uint32_t connectedServices = 0;
};

// Knows, per remote classic device, whether the daemon connects to it, is connected to it or
// runs SDP on it, and which services are pending or connected; turns the service manager's
// steps into device connected / disconnected / connection-in-progress events.
class ConnectionManager : public StackEventListener {
  public:
    static ConnectionManager* instance();
    // Null (tests): the process-wide one is used; installing null brings it back.
    static void install(ConnectionManager* manager);
    // Null: the process-wide stack manager at the time of use.
    explicit ConnectionManager(StackManager* stack = nullptr);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void init();
    void shutdown() {}
    void stackDidStart() override;
    void stackWillStop() override {}
    void stackDidStop() override;

    bool isDeviceConnected(Device* device);
    bool isAnyDeviceConnected();
    bool isConnectionInProgress();
    void getConnectedDevices(std::vector<Device*>& out);
    void getConnectingDevices(std::vector<Device*>& out);
    bool isOutgoingConnection(Device* device);
    // Whether the device has a record (a presence test; the record itself stays private).
    bool hasRecord(Device* device);

    // The service manager's steps.
    void connectionStarted(Device* device);
    void sdpFinished(Device* device, int result);
    void connectionAttempt(Device* device, uint32_t mask, int32_t profileId, bool incoming);
    // True when the device has no pending service left (or no record).
    bool connectionResult(Device* device, uint32_t mask, int32_t profileId, int result);
    bool disconnectionResult(Device* device, uint32_t mask, int32_t profileId, int status, int reason);

    // The pairing manager's.
    void pairingStarted();
    void pairingEnded();

    void addListener(ConnectionEventListener* l) { listeners_.addListener(l); }
    void removeListener(ConnectionEventListener* l) { listeners_.removeListener(l); }

    void statedump();

    // What the pairing manager and discovery are told; unset until they exist.
    using PairingFailedHandler = std::function<void(Device*, int result)>;
    using NameRequestHandler = std::function<void(Device*)>;
    static void setPairingFailedHandler(PairingFailedHandler handler);
    static void setNameRequestHandler(NameRequestHandler handler);
    static void forEachHandlerSlot(const SlotVisitor& visit);
    bool hasListener(ConnectionEventListener* l) const { return listeners_.contains(l); }

  private:
    ConnectionRecord* findRecord(Device* device);
    void eraseRecord(Device* device);
    void clearRecords();
    // Under mutex_; posts the change of the in-progress value.
    void evaluateInProgress();
    void notifyDeviceConnected(Device* device, int result);
    void notifyDeviceDisconnected(Device* device, int result, int reason);
    void publishConnectionCount();
    static void reportPairingFailure(Device* device, int result);
    StackManager* stack();

    ListenerList<ConnectionEventListener> listeners_;
    RecursiveMutex mutex_;
    std::vector<std::unique_ptr<ConnectionRecord>> records_;
    bool pairingInProgress_ = false;
    bool connectionInProgress_ = false;
    StackManager* stack_;
};
