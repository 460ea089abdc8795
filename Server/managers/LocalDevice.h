#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/LocalDeviceApi.h"
#include "Server/core/Locks.h"
#include "Server/core/apps/LeServices.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/types.h"

class Device;
class StackManager;

// The numbered events clients get through their local-device status callback.
enum LocalDeviceEvent : uint32_t {
    kLocalDevicePowerChanged = 0,
    kLocalDeviceNameChanged = 1,
    kLocalDeviceDiscoverabilityChanged = 2,
    kLocalDeviceConnectabilityChanged = 3,
    kLocalDevicePairingStatusChanged = 4,
    kLocalDeviceConnectionStatusChanged = 5,
    kLocalDeviceDiscoveryStarted = 6,
    kLocalDeviceDiscoveryStopped = 7,
    kLocalDeviceAdvertisingChanged = 8,
    kLocalDeviceAirplaneModeChanged = 9,
    kLocalDeviceBlacklistModeChanged = 10,
};
// "power changed" ... "blacklist mode changed"; "unknown" outside 0-10.
const char* localDeviceEventText(uint32_t event);

constexpr int kLocalDeviceResultUnknownHandle = 7;
constexpr int kLocalDeviceResultAlreadyRegistered = 101;
constexpr int kLocalDeviceResultTooSoon = 205;
constexpr int kLocalDeviceResultPowerPromptWhilePowered = 201;
constexpr int kLocalDeviceResultNotPowered = 202;
constexpr int kLocalDeviceResultNoAcl = 312;

// How client sessions see the local controller: one local-device handle per session, each
// session's votes for connectability, discoverability and blacklisting, and the events of the
// other managers as numbered local-device events to every registered callback table.
class LocalDevice : public LocalDeviceApi,
                    public LocalDeviceStateApi,
                    public ConnectionEventListener,
                    public SessionEventListener,
                    public PowerEventListener,
                    public PowerModeListener {
  public:
    static LocalDevice* instance();
    // Null (tests): the process-wide one.
    static void install(LocalDevice* device);
    // Null: the process-wide stack manager at the time of use.
    explicit LocalDevice(StackManager* stack = nullptr);
    ~LocalDevice() override;
    LocalDevice(const LocalDevice&) = delete;
    LocalDevice& operator=(const LocalDevice&) = delete;

    void init();
    void shutdown();

    // Handles and registrations. getHandle takes a session or any handle of it; 0 on failure.
    uint32_t getHandle(uint32_t sessionOrHandle);
    static LocalDevice* fromHandle(uint32_t handle);
    bool ownsHandle(uint32_t handle);
    int addCallbacks(uint32_t handle, const BTLocalDeviceCallbacks& callbacks, BTContext context) override;
    int removeCallbacks(uint32_t handle, const BTLocalDeviceCallbacks& callbacks) override;
    void sendEvent(uint32_t event, uint32_t value);
    void sendLeTestStoppedEvent(uint32_t status, uint32_t packets);

    // Votes and modes; the results are the stack manager's.
    int setSessionWantsConnectable(uint32_t handle, bool on);
    int setSessionWantsDiscoverable(uint32_t handle, bool on);
    bool anySessionWantsConnectable();
    bool anySessionWantsDiscoverable();
    int setSessionWantsBlacklisting(uint32_t handle, bool on);
    bool isBlacklistModeEnabled();
    int getConnectable(bool* out);
    int getDiscoverable(bool* out);
    int getLocalAddress(BD_ADDR* out);
    int getLocalName(std::string* out);

    // Power, through the power manager.
    int powerOn();
    int powerOff();
    int powerDown(uint32_t handle) override;
    int resetStack();
    int getPowerState(uint32_t handle, uint32_t* state) override;
    int isAirplaneModeOn(bool* out);
    // The application name is the caller's verified identity, never a text it sent.
    int showPowerPrompt(const std::string& applicationName);

    // Test modes (the stack manager's).
    int enableDeviceUnderTestMode();
    int isInDeviceUnderTestMode(bool* out);
    int startLeTransmitterTest(uint32_t frequencyMHz, uint32_t length, uint32_t payload);
    int startLeReceiverTest(uint32_t frequencyMHz);
    int stopLeTest();

    // HCI traces (the caller's entitlement is checked by the routine). The stop renames the
    // trace file into `directory` (empty: the trace's own log directory), which must be an
    // existing directory below one of traceDirectoryRoots(), named without links; the new file
    // name in `outName`.
    int startHCITraces();
    int stopHCITraces(const std::string& directory, std::string* outName);
    static std::vector<std::string> traceDirectoryRoots();
    // That rule: the real path of `directory` when it is allowed to receive trace files, empty
    // when not.
    static std::string allowedTraceDirectory(const std::string& directory);

    // Power statistics of the controller: one registration at a time, shared by the power
    // updates and the power-profile statistics; every read needs the registered handle (7).
    int registerForPowerUpdates(uint32_t handle, BTCallback callback, BTContext context);
    int registerForPowerProfileStatistics(uint32_t handle, BTCallback callback, BTContext context);
    int unregisterForPowerUpdates(uint32_t handle);
    int unregisterForPowerProfileStatistics(uint32_t handle) { return unregisterForPowerUpdates(handle); }
    int readPowerConsumption(uint32_t handle, uint32_t* out);
    // 205 when the system monitor's interval since the last recorded read has not passed.
    int readPowerProfileStatistics(uint32_t handle, bool record, uint32_t (&out)[4]);
    int readTransportSwitchStatistics(uint32_t handle, bool clear, uint32_t (&out)[4]);
    int readDetailedPowerProfileStatistics(uint32_t handle, bool clear, uint32_t (&out)[14]);

    // AFH (202 while not powered on): the host channel classification, and a read of a
    // device's link map whose answer reaches the AFH map callbacks (312 without a link).
    int setAFHMap(const uint8_t (&map)[10]);
    int readAFHMap(Device* device);
    static void afhMapReadComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 mode, const OI_BYTE* map);
    void sendAfhMapChangedEvent(uint32_t status, Device* device, const uint8_t (&map)[10]);

    // Paired devices: the pairing manager's list and answer for classic (none until it
    // installs its queries), or the LE security manager's answer.
    struct PairedDeviceQueries {
        std::function<int(std::vector<Device*>&)> list;
        std::function<bool()> any;
    };
    static void setPairedDeviceQueries(PairedDeviceQueries queries);
    int hasPairedDevices(bool* out);
    int getPairedDevices(std::vector<Device*>& out);
    bool hasPairedClassicDevices();
    // The LE broadcaster's state; a scan is classic discovery (its manager's query, none
    // until it exists) or the LE observer's.
    int isAdvertising(bool* out);
    bool isScanning();
    static void setDiscoveryScanningQuery(std::function<bool()> query);

    // Queries.
    std::string getModel();
    std::string getSoftwareVersion();
    std::string getManufacturer();
    int hasConnections(bool* out);
    int getConnectedDevices(std::vector<Device*>& out);
    int getConnectingDevices(std::vector<Device*>& out);
    // Names of the connected devices, each at most 247 bytes; at most capacity of them.
    void getBlacklistNames(std::vector<std::string>& names, size_t capacity);
    // Name, model, software version, address, firmware version (when the platform knows one)
    // and the discoverable and connectable states, a labelled line each.
    std::string buildStatedumpText();
    // The same text answers the LE service's retrieve-state message.
    std::string stateDescription() override { return buildStatedumpText(); }
    void statedump();

    // Services the sessions announce: opaque keys with values, advertised as a Bloom filter of
    // the keys in the EIR's vendor record (kServiceRecordSize bytes) with a change counter.
    static constexpr size_t kMaxServices = 31;
    static constexpr size_t kMaxServiceKey = 2048;
    static constexpr size_t kMaxServiceValue = 2048;
    static constexpr size_t kServiceRecordSize = 36;
    // 0 registered, 1 not (already registered, full, or the EIR or SDP update failed), 3 bad
    // argument.
    int addService(uint32_t handle, const uint8_t* key, size_t keyLength, const uint8_t* value,
                   size_t valueLength);
    int removeService(uint32_t handle, const uint8_t* key, size_t keyLength, const uint8_t* value,
                      size_t valueLength);
    // Writes the record (out has room for kServiceRecordSize bytes) and its length; 1.
    int buildServiceEIR(uint8_t* out, size_t* length);

    // LocalDeviceApi.
    int getDefault(BTSession session, BTLocalDevice* out) override;
    bool isLocalDevice(BTLocalDevice device) override { return ownsHandle(device); }
    void powerStateChanged() override {}

    // Listeners.
    void deviceConnected(Device*, int) override { sendEvent(kLocalDeviceConnectionStatusChanged, 0); }
    void deviceDisconnected(Device*, int, int) override { sendEvent(kLocalDeviceConnectionStatusChanged, 0); }
    void connectionInProgressChanged(bool) override {}
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override;
    void powerEvent(int32_t kind, int32_t) override;
    void powerModesChanged(bool, bool) override { sendEvent(kLocalDeviceAirplaneModeChanged, 0); }
    // The pairing manager's news (no such manager yet: its component calls these).
    void pairingChanged(int result);
    // The LE managers' news arrives through the daemon core's LE listener lists.
    void leDeviceConnected() { sendEvent(kLocalDeviceConnectionStatusChanged, 0); }
    void leDeviceDisconnected() { sendEvent(kLocalDeviceConnectionStatusChanged, 0); }
    void advertisingStateChanged() { sendEvent(kLocalDeviceAdvertisingChanged, 0); }

  private:
    struct Registration {
        uint32_t handle;
        BTLocalDeviceCallbacks callbacks;
        BTContext context;
    };
    struct PowerStatisticsRegistration {
        uint32_t handle;
        BTCallback callback;
        BTContext context;
    };
    // The LE listener lists' entries, forwarding to the local device.
    struct LeListener : LeConnectionListener, LeBroadcasterListener {
        explicit LeListener(LocalDevice& d) : device(d) {}
        void deviceConnected(const LeDeviceId&) override { device.leDeviceConnected(); }
        void deviceDisconnected(const LeDeviceId&, int) override { device.leDeviceDisconnected(); }
        void advertisingStateChanged() override { device.advertisingStateChanged(); }
        LocalDevice& device;
    };
    StackManager* stack();
    void removeRegistrationsOf(uint32_t handle);
    // The session owning a registration's handle; 0 (and that handle's registrations gone)
    // when its session has gone.
    uint32_t sessionOrPrune(uint32_t handle);
    int registerForPowerStatistics(uint32_t handle, BTCallback callback, BTContext context, bool readOnce);
    bool isPowerStatisticsHandle(uint32_t handle);
    void dropPowerStatisticsOf(uint32_t handle);
    void startLeListening();
    void stopLeListening();
    void addLeBlacklistNames(std::vector<std::string>& names, size_t capacity);
    void deliver(uint32_t event, uint32_t value, bool leTest, uint32_t status, uint32_t packets);

    RecursiveMutex handlesLock_;
    std::vector<uint32_t> handles_;
    RecursiveMutex identityLock_;
    std::string model_, softwareVersion_, manufacturer_;
    RecursiveMutex registrationsLock_;
    std::vector<Registration> registrations_;
    RecursiveMutex votesLock_;
    std::vector<uint32_t> connectableVotes_, discoverableVotes_;
    RecursiveMutex powerStatisticsLock_;
    std::optional<PowerStatisticsRegistration> powerStatistics_;
    LeListener leListener_{*this};
    StackManager* stack_;
    bool listening_ = false;

    struct LocalServiceRecord {
        uint32_t owner;
        std::vector<uint8_t> key, value;
    };
    // Frees the records of the handles; true when one went.
    bool removeServicesOf(const std::vector<uint32_t>& handles);
    RecursiveMutex servicesLock_;
    std::vector<LocalServiceRecord> services_;
    uint8_t serviceCounter_ = 0;
};
