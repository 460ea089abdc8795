#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/BluetoothUUID.h"
#include "Server/core/ListenerList.h"

// What the application manager and the LE sessions need of the LE, GATT, security, power
// and application-interaction managers. Those managers sit above the daemon core: each one
// installs its implementation here when it starts (tests install doubles). Until one is
// installed, the base class answers: nothing is connected, known, paired or running.

using LeDeviceId = std::array<uint8_t, 16>;

struct LeDeviceAddress {
    uint8_t type = 0;  // 0 public, 1 random
    std::array<uint8_t, 6> bytes{};
    bool operator==(const LeDeviceAddress&) const = default;
};

struct OI_HCI_CONNECTION;
class AppSession;
class Session;
class TavelGattRequest;
class LeL2capChannelEvents;
struct LeScanOptions;
struct AdvertisingData;
struct GattService;

// Out-of-band pairing data: the random and confirm values, in SMP order. An empty bundle
// (present false) is what a rejection carries.
struct LeOOBData {
    bool present = false;
    std::array<uint8_t, 16> random{};
    std::array<uint8_t, 16> confirm{};
    static constexpr size_t kSerializedSize = 34;
    // 'r', the 16 random bytes, 'c', the 16 confirm bytes.
    std::vector<uint8_t> serialize() const;
    // Both records, in either order; any other length, an unknown tag or a missing record
    // gives the empty bundle.
    static LeOOBData deserialize(const uint8_t* bytes, size_t length);
};

// Results of the LE connection manager's connect and disconnect.
constexpr int kLeResultDisconnecting = 310;
constexpr int kLeResultAlreadyConnected = 311;
constexpr int kLeResultNotConnected = 312;
// What the security requests answer while no LE security manager is installed (the stack's
// "not implemented").
constexpr int kLeResultPairingUnavailable = 102;

// What the LE helper service asks of a peer's link ("SetConnectionParameters"): intervals
// in ms, latencies in connection events, the supervision timeout in ms.
struct LeConnectionParameters {
    float minInterval = 0, preferredInterval = 0, maxInterval = 0;
    uint16_t pairs = 0, preferredSlaveLatency = 0, maxSlaveLatency = 0, timeout = 0;
    uint8_t maxDeferment = 0;
};

// Listeners of the LE connection manager. The list belongs to the daemon core, so listeners
// may join before the manager is installed; the manager notifies it.
class LeConnectionListener {
  public:
    virtual ~LeConnectionListener() = default;
    virtual void deviceConnected(const LeDeviceId&) {}
    virtual void deviceDisconnected(const LeDeviceId&, int /*reason*/) {}
    // The controller's reports on a link: the peer went to sleep or woke, and its RSSI crossed
    // the low or the high threshold.
    virtual void deviceStateChanged(const LeDeviceId&, bool /*awake*/) {}
    virtual void rssiThresholdCrossed(const LeDeviceId&, bool /*low*/, int8_t /*rssi*/) {}
};
ListenerList<LeConnectionListener>& leConnectionListeners();

// Listeners of the LE security manager, told on the LE work queue.
class LeSecurityListener {
  public:
    virtual ~LeSecurityListener() = default;
    // The pairing's stack status, 0 success.
    virtual void pairingCompleted(const LeDeviceId&, int /*status*/) {}
    virtual void deviceUnpaired(const LeDeviceId&) {}
    virtual void encryptionChanged(const LeDeviceId&, bool /*encrypted*/) {}
};
ListenerList<LeSecurityListener>& leSecurityListeners();

// Who answers the LE security manager's pairing requests (the application manager), on the LE
// queue. isPairingAgentFor: a client session will handle pairing with the device (programmatic,
// when not null, tells whether that session pairs without the user); pairingRequest: the
// pairing variant and the passkey or number to show or confirm.
class LePairingAgent {
  public:
    virtual ~LePairingAgent() = default;
    virtual bool isPairingAgentFor(const LeDeviceId&, bool* /*programmatic*/) = 0;
    virtual void pairingRequest(const LeDeviceId&, uint32_t /*variant*/, uint32_t /*passkey*/) = 0;
};

class LeConnectionManagerApi {
  public:
    virtual ~LeConnectionManagerApi() = default;
    virtual int connect(const LeDeviceId&) { return 1; }
    virtual int disconnect(const LeDeviceId&) { return kLeResultNotConnected; }
    virtual bool isConnected(const LeDeviceId&) { return false; }
    virtual bool isConnectionReady(const LeDeviceId&) { return false; }
    virtual bool isLinkEncrypted(const LeDeviceId&) { return false; }
    virtual std::vector<LeDeviceId> getConnectedDevices() { return {}; }
    virtual std::vector<LeDeviceId> getPendingDevices() { return {}; }
    // 0 central (master), 1 peripheral (slave), 255 not connected.
    virtual uint8_t getConnectionRole(const LeDeviceId&) { return 255; }
    virtual int requestRssi(Session*, const LeDeviceId&, bool /*quick*/) { return kLeResultNotConnected; }
    virtual int requestTimeSync(Session*, const LeDeviceId&) { return kLeResultNotConnected; }
    // The link runs the companion-link protocol with a peer whose version is known.
    virtual bool hasCompanionPeerWithVersion(const LeDeviceId&) { return false; }
    virtual void setConnectionLatency(const LeDeviceId&, int /*latency*/, bool /*fromPeripheral*/) {}
    virtual void updateConnectionParameters(const LeDeviceId&, const LeConnectionParameters&) {}
    virtual LeDeviceAddress localAddress() { return {}; }
    // The device of a link, by the LE address the controller reported for it.
    virtual std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress&) { return std::nullopt; }
    // The link of a connected device, else null; never called with the stack lock held, and the
    // record may be gone once the caller takes it (LE_GAP_IsLeLink tells).
    virtual OI_HCI_CONNECTION* linkOf(const LeDeviceId&) { return nullptr; }
    // The connected device of a link, if any; never called with the stack lock held.
    virtual std::optional<LeDeviceId> deviceForLink(const OI_HCI_CONNECTION*) { return std::nullopt; }
    // The controller's vendor events on a link (called on the stack thread: they only post).
    virtual void reportDeviceState(OI_HCI_CONNECTION*, bool /*awake*/) {}
    virtual void reportRssiThreshold(OI_HCI_CONNECTION*, bool /*low*/, int8_t /*rssi*/) {}
};

class LeDeviceManagerApi {
  public:
    virtual ~LeDeviceManagerApi() = default;
    virtual std::string getName(const LeDeviceId&) { return {}; }
    // Origins: 1 advertisement, 2 the device's GAP service. setName is true when the name changed.
    virtual bool getNameOrigin(const LeDeviceId&, int32_t& /*origin*/) { return false; }
    virtual bool setName(const LeDeviceId&, const std::string& /*name*/, int32_t /*origin*/) { return false; }
    virtual bool isKnownDevice(const LeDeviceId&) { return false; }
    virtual std::string getHelvarIdentifier(const LeDeviceId&) { return {}; }
    // The identifier the device had before its identity was resolved (itself when none).
    virtual LeDeviceId getOriginalIdentifier(const LeDeviceId& device) { return device; }
    // On the clock of leClockSeconds(); 0 when unknown.
    virtual int64_t getLastConnectionTime(const LeDeviceId&) { return 0; }
    // Tags the daemon keeps on LE devices ("HasBuiltinServices", ...).
    virtual void addTag(const LeDeviceId&, const std::string&) {}
    virtual void removeTag(const LeDeviceId&, const std::string&) {}
    virtual bool hasTag(const LeDeviceId&, const std::string&) { return false; }
    virtual std::vector<LeDeviceId> devicesWithTag(const std::string&) { return {}; }
    virtual void tryLoadProtectedCache() {}
    // The LE connection manager's marks: a device in the white list is connecting, a linked one
    // connected (with the local role); each link up and down takes a new connected position.
    virtual void setConnecting(const LeDeviceId&, bool) {}
    virtual void setConnected(const LeDeviceId&, bool) {}
    virtual void setLocalCentral(const LeDeviceId&, bool) {}
    virtual void setLastConnectionTime(const LeDeviceId&, bool /*connecting*/) {}
    // The LE device a client's device handle names (false when it names none), and an LE
    // device's address (false when unknown).
    virtual bool identifierForHandle(uint32_t /*handle*/, LeDeviceId&) { return false; }
    virtual bool getAddress(const LeDeviceId&, LeDeviceAddress&) { return false; }
    // Whether a paired central has turned on Service Changed indications, kept across restarts.
    virtual bool getServiceChangedConfig(const LeDeviceId&) { return false; }
    virtual void setServiceChangedConfig(const LeDeviceId&, bool /*configured*/) {}
    // The device an LE address names; with `create` a new record is made for an address not yet
    // known. The all-zero identifier when there is none or the address is not valid.
    virtual LeDeviceId getDeviceForAddress(const LeDeviceAddress&, bool /*create*/,
                                           bool /*requireProtectedCache*/) {
        return {};
    }
};

class LeSecurityManagerApi {
  public:
    virtual ~LeSecurityManagerApi() = default;
    virtual bool isDevicePaired(const LeDeviceId&) { return false; }
    virtual bool hasPairedDevices() { return false; }
    virtual bool isPairingInProgress(const LeDeviceId&) { return false; }
    virtual void removeSessionOOBData(Session*) {}
    virtual void reloadSynchronizedKeychain() {}
    // The cloud account's sign-in state changed.
    virtual void postSignInStatus(bool /*signedIn*/) {}
    // Hands the classic security manager a link key derived from the device's LE keys, when it
    // may have one.
    virtual void deriveLinkKeyForDevice(const LeDeviceId&) {}
    virtual std::vector<LeDeviceId> getPairedDevices() { return {}; }
    // Each request answers 0 when taken, its outcome then arriving through the security
    // listeners, or the reason it was refused at once, which the caller is told of. Without a
    // security manager every one is refused.
    virtual int pairDevice(const LeDeviceId&, bool /*useMitm*/, bool /*distributeIrk*/) {
        return kLeResultPairingUnavailable;
    }
    virtual int unpairDevice(const LeDeviceId&) { return kLeResultPairingUnavailable; }
    virtual int renewPrivateMode(uint16_t /*seconds*/) { return kLeResultPairingUnavailable; }
    virtual int respondToPairingRequest(const LeDeviceId&, bool /*accept*/, uint32_t /*passkey*/) {
        return kLeResultPairingUnavailable;
    }
    // Rejects when `accept` is false or the data is empty.
    virtual int acceptOOBPairing(Session*, const LeDeviceId&, bool /*accept*/, const LeOOBData&) {
        return kLeResultPairingUnavailable;
    }
    // The all-zero device means every device.
    virtual int enableOOBPairing(const LeDeviceId&, Session*, bool /*enable*/) {
        return kLeResultPairingUnavailable;
    }
    virtual std::optional<LeOOBData> generateOOBData(Session*, const LeDeviceId&) { return std::nullopt; }
};

class GattDeleteBondListener {
  public:
    virtual ~GattDeleteBondListener() = default;
    virtual void deleteBondCompleted(const LeDeviceId& device) = 0;
};

class GattGatewayApi {
  public:
    virtual ~GattGatewayApi() = default;
    virtual bool isRestrictedService(const BluetoothUUID& uuid);
    // True when the handle lies in a restricted service of the device's cached database, and
    // also when the device or the handle is unknown.
    virtual bool checkHandleAccess(const LeDeviceId&, uint16_t /*handle*/) { return true; }
    virtual bool deviceHasAnyService(const LeDeviceId&, const std::vector<BluetoothUUID>&) { return false; }
    // What a relaunched central gets back: the services discovered on a device (none), and the
    // characteristic value handles the session is subscribed to there.
    virtual std::vector<GattService> cachedServices(const LeDeviceId&);
    virtual std::vector<uint16_t> subscribedHandles(Session*, const LeDeviceId&) { return {}; }
    virtual void removeSessionSubscriptions(Session*) {}
    // Each starts a GATT client procedure; 0 when started, its result then comes back through
    // AppManager::gattRequestCompleted on the LE queue.
    virtual int findAllPrimaryServices(Session*, const LeDeviceId&, TavelGattRequest*) { return 1; }
    virtual int findPrimaryServicesByUuid(Session*, const LeDeviceId&, const std::vector<BluetoothUUID>&,
                                          TavelGattRequest*) {
        return 1;
    }
    virtual int findIncludedServices(Session*, const LeDeviceId&, uint16_t, uint16_t, TavelGattRequest*) {
        return 1;
    }
    virtual int findCharacteristics(Session*, const LeDeviceId&, uint16_t, uint16_t, TavelGattRequest*) {
        return 1;
    }
    virtual int findDescriptors(Session*, const LeDeviceId&, uint16_t, TavelGattRequest*) { return 1; }
    virtual int readCharacteristicValue(Session*, const LeDeviceId&, uint16_t, uint16_t, TavelGattRequest*) {
        return 1;
    }
    virtual int readDescriptorValue(Session*, const LeDeviceId&, uint16_t, TavelGattRequest*) { return 1; }
    virtual int writeCharacteristicValue(Session*, const LeDeviceId&, bool /*withResponse*/, uint16_t,
                                         uint16_t, const std::vector<uint8_t>&, TavelGattRequest*) {
        return 1;
    }
    virtual int writeDescriptorValue(Session*, const LeDeviceId&, uint16_t, const std::vector<uint8_t>&,
                                     TavelGattRequest*) {
        return 1;
    }
    virtual int setNotifyValue(Session*, const LeDeviceId&, uint16_t, bool, TavelGattRequest*) { return 1; }
    // Background work of the gateway: 0 when queued, 312 when not connected. A delete-bond
    // listener hears deleteBondCompleted when the sequence ends, whatever the peer answered.
    virtual int beginGapNameUpdate(const LeDeviceId&) { return 1; }
    virtual int deleteBond(const LeDeviceId&, GattDeleteBondListener* /*listener*/ = nullptr) { return 1; }
    virtual void clearDatabaseCache(const LeDeviceId&) {}
};

class GattServerApi {
  public:
    virtual ~GattServerApi() = default;
    virtual uint16_t getAttMtu(const LeDeviceId&) { return 23; }
    virtual std::vector<LeDeviceId> subscribedDevices() { return {}; }
    // The server's own services (GAP and GATT here), compared at any width.
    virtual bool isBuiltinService(const BluetoothUUID& uuid);
    // Adds a service with the attribute IDs its objects hold; 0 when added.
    virtual int addService(const GattService&) { return 1; }
    virtual int unpublishService(uint32_t /*attributeId*/) { return 1; }
    virtual void compactDatabase() {}
    virtual void dumpLocalDatabase() {}
    // Answers a pending ATT transaction (result is the ATT status).
    virtual void respondToTransaction(uint32_t /*transactionId*/, uint8_t /*result*/,
                                      const std::vector<uint8_t>& /*data*/, uint32_t /*attributeId*/) {}
    // The published service holding the attribute ID, with the centrals subscribed to its
    // characteristics (central, the characteristic's 32-bit ID); none for an unknown ID.
    virtual std::optional<GattService> publishedService(
        uint32_t attributeId, std::vector<std::pair<LeDeviceId, uint32_t>>& subscribers);
    virtual void updateCharacteristicValue(Session*, const std::vector<LeDeviceId>& /*centrals*/,
                                           uint32_t /*attributeId*/, const std::vector<uint8_t>& /*data*/) {}
};

class LeObserverApi {
  public:
    virtual ~LeObserverApi() = default;
    virtual int startScan(Session*, const LeScanOptions&) { return 1; }
    virtual void stopScan(Session*) {}
    virtual void appStateChanged(Session*, int /*state*/) {}
    virtual bool isScanning() { return false; }
    // A copy of the session's current scan request (none).
    virtual std::optional<LeScanOptions> scanRequestForSession(Session*);
};

class LeBroadcasterApi {
  public:
    virtual ~LeBroadcasterApi() = default;
    virtual int startAdvertising(Session*, std::shared_ptr<const AdvertisingData>) { return 1; }
    virtual void stopAdvertising(Session*) {}
    virtual bool isAdvertising() { return false; }
    // The session's current advertising data, null without any.
    virtual std::shared_ptr<const AdvertisingData> advertisingDataForSession(Session*) { return nullptr; }
    // The session's app changed state: what its request shows on the air depends on it.
    virtual void applicationStateChanged(Session*) {}
};

// Listeners of the LE broadcaster's advertising state (a list of the daemon core, like the
// connection listeners).
class LeBroadcasterListener {
  public:
    virtual ~LeBroadcasterListener() = default;
    virtual void advertisingStateChanged() {}
};
ListenerList<LeBroadcasterListener>& leBroadcasterListeners();

// The options of an LE credit-based channel; 0 leaves the choice to the channel manager.
struct LeL2capChannelOptions {
    uint16_t inMtu = 0;
    uint16_t inMps = 0;
    uint16_t initialCredits = 0;
    uint16_t creditsAckDelta = 0;
};

// Outcomes come back through the events (on the LE queue). Without a channel manager every
// request fails with result 1, so a client still hears of it.
class LeL2capChannelManagerApi {
  public:
    virtual ~LeL2capChannelManagerApi() = default;
    // PSM 0 lets the manager choose one.
    virtual void publishPsm(Session*, LeL2capChannelEvents* events, int /*pid*/, uint16_t psm,
                            bool /*requiresEncryption*/, const LeL2capChannelOptions&);
    virtual void unpublishPsm(Session*, LeL2capChannelEvents* events, uint16_t psm);
    virtual void connect(Session*, LeL2capChannelEvents* events, int /*pid*/, uint16_t psm,
                         const LeL2capChannelOptions&, const LeDeviceId& device);
    virtual void disconnect(Session*, LeL2capChannelEvents* events, uint16_t psm, const LeDeviceId& device);
    virtual void removeSession(Session*) {}
    // Devices with LE L2CAP channels whose link has the local side as slave.
    virtual std::vector<LeDeviceId> slaveChannelDevices() { return {}; }
};

// Application states as application interaction reports them.
constexpr int kAppStateUnknown = 1;
constexpr int kAppStateNotRunning = 2;
constexpr int kAppStateLaunchAlerts = 4;
constexpr int kAppStateForeground = 16;
constexpr int kAppStateNotAnApplication = 32;

class AppInteractionApi {
  public:
    virtual ~AppInteractionApi() = default;
    virtual void registerApplication(Session*, const std::string& /*bundle*/, int /*pid*/) {}
    virtual void unregisterApplication(Session*, const std::string& /*bundle*/) {}
    virtual void updateApplicationState(int /*pid*/) {}
    virtual int applicationStateForProcess(Session*) { return kAppStateUnknown; }
    virtual void takeAssertionForProcess(Session*, int /*seconds*/) {}
    virtual void launchApplication(const std::string& /*bundle*/) {}
    // A relaunch for restoration, naming the app's records that wait for it.
    virtual void launchApplicationForRestoration(const std::string& bundle,
                                                 const std::vector<std::string>& /*centrals*/,
                                                 const std::vector<std::string>& /*peripherals*/) {
        launchApplication(bundle);
    }
    // Marks the session's app as allowed to do LE central (or peripheral) work in the
    // background: records recreated from the restoration file.
    virtual void setCentralBackgroundingSupported(Session*) {}
    virtual void setPeripheralBackgroundingSupported(Session*) {}
    virtual void showPowerAlert(Session*) {}
    // The power alert for any app, registered or not (the local device's power prompt).
    virtual void showPowerAlertForBundle(const std::string& /*bundle*/) {}
    // type 1 disconnection, 2 connection, 3 notification.
    virtual void showAppLaunchAlert(Session*, const LeDeviceId&, int /*type*/) {}
    virtual void cancelAppLaunchAlert(Session*) {}
    // A pairing alert on the app's behalf; without a device it shows the next queued one.
    virtual void showPairingAlert(Session*, const LeDeviceId* /*device*/, int /*type*/,
                                  uint32_t /*passkey*/) {}
    virtual void cancelPairingAlert(const LeDeviceId&) {}
};

// The power manager as the LE side sees it: its state (0 off, 1 on, 2 transitioning, 3 init
// failed, 4 shut down) and the stack's blacklist (restricted) mode.
class LePowerApi {
  public:
    virtual ~LePowerApi() = default;
    virtual int32_t powerState() { return 2; }
    virtual bool isBlacklistModeEnabled() { return false; }
};

// The power-logging service's LE and audio events (the LE managers install the reporter).
// Texts are sent as given, a device as its upper-case identifier text.
class LePowerLogApi {
  public:
    virtual ~LePowerLogApi() = default;
    virtual void leConnectionRequest(const std::string& /*sessionId*/, bool /*connect*/, const LeDeviceId&) {}
    virtual void leConnectionStateEvent(bool /*connected*/, const LeDeviceId&, const std::string& /*name*/) {}
    virtual void leScanRequest(const std::string& /*sessionId*/, bool /*scan*/, bool /*allowDuplicates*/,
                               bool /*supportsBackgrounding*/) {}
    // Interval and window in 0.625 ms units.
    virtual void leScanStateEvent(bool /*scanning*/, uint16_t /*interval*/, uint16_t /*window*/, bool /*passive*/,
                                  bool /*filterDuplicates*/, bool /*whitelistOnly*/) {}
    virtual void a2dpSession(uint32_t /*duration*/, uint32_t /*percentExternal*/, uint32_t /*percentInternal*/) {}
    virtual void hfpSession(uint32_t /*duration*/, uint32_t /*percentExternalFirst*/,
                            uint32_t /*percentInternalFirst*/, uint32_t /*percentExternalSecond*/,
                            uint32_t /*percentInternalSecond*/) {}
};

// The local adapter as the retrieve-state message describes it.
class LocalDeviceStateApi {
  public:
    virtual ~LocalDeviceStateApi() = default;
    virtual std::string stateDescription() { return {}; }
};

// The controller operations of the LE debug command (internal builds, access level 2).
class ControllerDebugApi {
  public:
    virtual ~ControllerDebugApi() = default;
    virtual void requestControllerReset(int /*reason*/) {}
    virtual void remoteApWriteLocalState(bool) {}
    virtual void readFwMemoryStatistics() {}
};

struct LeServices {
    LeConnectionManagerApi* connections;
    LeDeviceManagerApi* devices;
    LeSecurityManagerApi* security;
    GattGatewayApi* gattGateway;
    GattServerApi* gattServer;
    LeObserverApi* observer;
    LeBroadcasterApi* broadcaster;
    LeL2capChannelManagerApi* l2cap;
    AppInteractionApi* appInteraction;
    LePowerApi* power;
    LocalDeviceStateApi* localDevice;
    ControllerDebugApi* controllerDebug;
    LePowerLogApi* powerLog;
};

// The installed implementations, with the defaults above standing in for any not installed.
// Installing null brings a default back; nothing installed is owned.
LeServices leServices();
void installLeConnectionManager(LeConnectionManagerApi*);
void installLeDeviceManager(LeDeviceManagerApi*);
void installLeSecurityManager(LeSecurityManagerApi*);
void installGattGateway(GattGatewayApi*);
void installGattServer(GattServerApi*);
void installLeObserver(LeObserverApi*);
void installLeBroadcaster(LeBroadcasterApi*);
void installLeL2capChannelManager(LeL2capChannelManagerApi*);
void installAppInteraction(AppInteractionApi*);
void installLePower(LePowerApi*);
void installLocalDeviceState(LocalDeviceStateApi*);
void installControllerDebug(ControllerDebugApi*);
void installLePowerLog(LePowerLogApi*);

// The one clock of the LE side in whole seconds: the LE device manager stamps connection
// times with it and the unused-device grace period is measured on it, so the two agree even
// when the wall clock is set. Tests move it by hand.
int64_t leClockSeconds();
void setLeClockForTesting(int64_t (*clock)());

std::string leDeviceIdString(const LeDeviceId& id);
