#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Server/core/SessionManager.h"
#include "Server/core/apps/AppSession.h"
#include "Server/core/apps/LeServices.h"

class LeSessionEvents;
class Session;
class TavelGattRequest;
struct GattResult;
struct LeScanOptions;

// The registry of the apps that use LE through the LE attribute service: one record per
// checked-in session, kept past the app's connection while the app may be restored. Every
// operation runs on the LE work queue, which serialises it; there is no lock. It is the LE
// security manager's pairing agent and one of its listeners.
class AppManager : public LePairingAgent, public LeSecurityListener {
  public:
    static AppManager* instance();
    AppManager();
    ~AppManager();
    AppManager(const AppManager&) = delete;
    AppManager& operator=(const AppManager&) = delete;

    void init();
    void shutdown();

    struct Registration {
        LeSessionEvents* leSession = nullptr;
        int pid = 0;
        std::string bundleIdentifier;
        std::string sessionName;
        uint32_t kind = 0;  // 0 central, 1 peripheral
        std::string restoreIdentifier;
        bool showPowerAlert = false;
        bool programmaticPairing = false;
        bool needsRestrictedState = false;
        bool overrideRestrictedState = false;
        // An unidentified peer (no signing identifier) cannot take over another app's zombie.
        bool identified = true;
        // Whose share of the session table the app's session takes.
        std::optional<SessionManager::SessionOwner> owner;
    };
    // The app's Session, or null. `powerStateOut` and `blacklistModeOut` are written as the
    // check-in needs them.
    Session* registerSession(const Registration& r, int32_t& powerStateOut, bool& blacklistModeOut);
    void unregisterSession(Session* session, bool dropRestorable);
    // kind 0 central, 1 peripheral, 2 either.
    AppSession* sessionObject(Session* session, int kind);
    CentralSession* central(Session* session);
    int applicationStateForSession(Session* session);
    bool hasBackgroundCentralEntitlement(Session* session);
    bool hasSessionWithRestoreIdentifier(const std::string& bundle, const std::string& restoreIdentifier);
    size_t recordCount() const { return sessions_.size(); }
    // The Sessions of every record, live or zombie, in registry order.
    std::vector<Session*> registeredSessions() const;

    // Forwarded requests of the LE sessions.
    int startScan(Session* session, const LeScanOptions& options);
    void stopScan(Session* session);
    void connectPeripheral(Session* session, const LeDeviceId& device, bool notifyOnConnection,
                           bool notifyOnDisconnection, bool notifyOnNotification, int64_t startDelay);
    void cancelPeripheralConnection(Session* session, const LeDeviceId& device, bool force);
    int requestRssi(Session* session, const LeDeviceId& device, bool quick);
    int requestTimeSync(Session* session, const LeDeviceId& device);
    void setConnectionLatency(Session* session, const LeDeviceId& device, int latency);
    int lowestRequestedLatency(const LeDeviceId& device) const;

    // Peripheral and pairing requests of the LE sessions (AppRequests.cpp).
    int addService(Session* session, GattService& service);
    int removeService(Session* session, uint16_t serviceId);
    void removeAllServices(Session* session);
    int startAdvertising(Session* session, std::shared_ptr<const AdvertisingData> request);
    void stopAdvertising(Session* session);
    void respondToRequest(Session* session, int64_t transactionId, uint8_t result,
                          const std::vector<uint8_t>& data, uint16_t attributeId);
    void updateValue(Session* session, const std::vector<LeDeviceId>& centrals, uint16_t attributeId,
                     const std::vector<uint8_t>& data);
    void registerPairingAgent(Session* session, bool programmatic);
    void unregisterPairingAgent(Session* session);
    // Only for the programmatic pairing agent (0 and nothing done for any other session); else
    // the security manager's answer, non-zero when it refused at once.
    int enableOOBPairing(Session* session, const LeDeviceId& device, bool enable);
    std::optional<LeOOBData> generateOOBData(Session* session, const LeDeviceId& device);
    int respondToPairingRequest(Session* session, const LeDeviceId& device, bool accept, uint32_t passkey);
    int acceptOOBPairing(Session* session, const LeDeviceId& device, bool accept, const LeOOBData& data);
    // A transaction raised for `owner`: no other record may answer it (the GATT server reuses
    // the numbers of transactions that timed out).
    void transactionRaised(const PeripheralSession* owner, uint32_t transactionId);

    // Events of the managers (on the LE queue).
    void powerStateChanged(int32_t event, int32_t state);
    void setBlacklistMode(bool enabled);  // posts to the LE queue
    void setBlacklistModeOnQueue(bool enabled);
    void appStateChanged(Session* session, int state);
    void applicationTerminated(Session* session, int reason);
    void connected(const LeDeviceId& device, int result);
    void disconnected(const LeDeviceId& device, int reason);
    void linkReady(const LeDeviceId& device, int result);
    void localAddressChanged(const LeDeviceAddress& address);
    void gattRequestCompleted(Session* session, const LeDeviceId& device, int64_t result,
                              const GattResult& payload, TavelGattRequest* request);

    // The LE connection manager's other events.
    struct TimeSyncData {
        uint64_t timeOfDay = 0, localReferenceTime = 0, remoteReferenceTime = 0, timeToSend = 0;
        int64_t gmtDelta = 0;
    };
    void rssiResult(Session* requester, const LeDeviceId& device, int8_t rssi, int result);
    void connectionParametersUpdated(const LeDeviceId& device, uint16_t interval, uint16_t latency,
                                     uint16_t supervisionTimeout);
    void timeSyncResult(Session* requester, const LeDeviceId& device, int result, const TimeSyncData& data);
    void deviceStateChanged(const LeDeviceId& device, bool state);
    // The LE observer's.
    void advertisementReceived(Session* scanner, const LeDeviceId& device,
                               const AdvertisingData& advertisement,
                               const std::vector<BluetoothUUID>& hashedServiceUuids);
    void zoneLost(const std::vector<uint8_t>& zone, const std::vector<uint8_t>& mask);
    // The GATT gateway's (the GATT client side).
    void deviceNameUpdated(const LeDeviceId& device);
    void solicitedServicesFound(const LeDeviceId& device, const std::vector<BluetoothUUID>& uuids);
    void servicesChanged(const LeDeviceId& device, uint16_t startHandle, uint16_t endHandle);
    void mtuChanged(const LeDeviceId& device, uint16_t mtu);
    void gattClientReady();
    void dispatchGattIndication(Session* session, const LeDeviceId& device, uint16_t handle,
                                const std::vector<uint8_t>& value, uint64_t timestamp);
    // The GATT server's delegate. Requests no app can answer get an ATT error at once.
    void attributeAccessed(const LeDeviceId& device, uint32_t attributeId);
    void gattServerReadyToUpdate();
    void readRequest(const LeDeviceId& device, uint32_t attributeId, uint16_t offset,
                     const std::optional<std::vector<uint8_t>>& storedValue, uint32_t transaction);
    void writeRequest(const LeDeviceId& device, std::vector<GattWrite> writes, uint32_t transaction);
    void subscribed(const LeDeviceId& device, uint32_t attributeId, bool isNotify);
    void unsubscribed(const LeDeviceId& device, uint32_t attributeId);
    // The peripheral record whose number is the attribute ID's upper half, or null.
    PeripheralSession* owningPeripheral(uint32_t attributeId);
    // The LE pairing agent and the LE security listener.
    AppSession* findPairingSession(const LeDeviceId& device, bool foregroundOnly);
    bool isPairingAgentFor(const LeDeviceId& device, bool* programmatic) override;
    void pairingRequest(const LeDeviceId& device, uint32_t type, uint32_t passkey) override;
    void dispatchQueuedPairingRequest(const LeDeviceId& device);
    // The pairing's result code (0 success).
    void pairingCompleted(const LeDeviceId& device, int result) override;
    void deviceUnpaired(const LeDeviceId& device) override;
    void encryptionChanged(const LeDeviceId& device, bool encrypted) override { linkEncryptionChanged(device, encrypted); }
    void linkEncryptionChanged(const LeDeviceId& device, bool encrypted);

    void dispatchConnectionStatus(const LeDeviceId& device, bool connected, int result);
    void connectionResult(CentralSession& record, const LeDeviceId& device, int64_t result);
    void disconnectionResult(CentralSession& record, const LeDeviceId& device, int64_t result);
    void disconnectUnusedDevices();
    void startDisconnectionWatchdog();
    bool isDisconnectionWatchdogArmed() const { return disconnectionWatchdogArmed_; }

    void notifyApplicationActivity(const std::string& bundleIdentifier, bool active);
    void sendApplicationActivity(Session* session);
    // Asks for a relaunch of an app whose record waits for it (once until its verification).
    void resurrectApplication(const std::string& bundleIdentifier);
    // The restoration file (StateRestoration.cpp): rewritten after each change to a restorable
    // record, read back to recreate the records as zombies.
    void writeRestorationFile();
    std::string restorationFileURL() const;
    void restoreAppSessions();
    // The system keybag's first unlock seen by the daemon: the file, when there is one, is read
    // back after the restoration read delay. Acts once per process (once per reset in tests).
    void keybagUnlocked(bool unlocked);
    void setRestorationReadDelayForTesting(uint64_t milliseconds) { restorationReadDelayMs_ = milliseconds; }
    // After the delay the app's records that are still zombies are reaped.
    void startResurrectionTimer(const std::string& bundleIdentifier);
    void verifyApplicationResurrected(const std::string& bundleIdentifier);
    // The restore state of a relaunched app's record (messages 55 and 35).
    void sendRestoreState(Session* session);
    void setResurrectionDelayForTesting(uint64_t milliseconds) { resurrectionDelayMs_ = milliseconds; }
    void statedump();

    uint16_t connectionGracePeriod() const { return connectionGracePeriod_; }
    // For tests: forget every record (sessions detached) and restore the defaults.
    void resetForTesting();
    void setNextPeripheralSessionIdForTesting(uint16_t next) { nextPeripheralSessionId_ = next; }

  private:
    void disconnectionWatchdogFired();
    uint16_t takePeripheralSessionNumber();
    void reapplyLatency(const std::map<LeDeviceId, int>& requests, bool fromPeripheral);
    void recomputeRestorable();
    // Starts the resurrection timer when zombies of the app wait for it.
    void reapUnclaimedLater(const std::string& bundleIdentifier);
    // The record of a programmatic pairing agent, else null (with the error log).
    AppSession* programmaticAgent(Session* session);

    // Read by the state dump from any thread.
    std::atomic<bool> disconnectionWatchdogArmed_{false};
    bool hasRestorableSessions_ = false;
    bool blacklistMode_ = false;
    std::map<Session*, std::unique_ptr<AppSession>> sessions_;
    std::set<std::string> appsBeingResurrected_;
    std::set<std::string> pendingResurrectionTimers_;
    uint64_t resurrectionDelayMs_ = 15000;
    bool keybagUnlockSeen_ = false;
    uint64_t restorationReadDelayMs_;
    uint16_t connectionGracePeriod_ = 8;
    uint16_t nextPeripheralSessionId_ = 1;
    // Bumped on reset so a watchdog task of an earlier test does nothing.
    uint64_t generation_ = 0;
};
