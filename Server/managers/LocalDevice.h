#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Server/core/LocalDeviceApi.h"
#include "Server/core/Locks.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/SystemMonitor.h"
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
constexpr int kLocalDeviceResultPowerPromptWhilePowered = 201;
constexpr int kLocalDeviceResultNotPowered = 202;
constexpr int kLocalDeviceResultNoAcl = 312;

// How client sessions see the local controller: one local-device handle per session, each
// session's votes for connectability, discoverability and blacklisting, and the events of the
// other managers as numbered local-device events to every registered callback table.
class LocalDevice : public LocalDeviceApi,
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

    // Queries.
    std::string getModel();
    std::string getSoftwareVersion();
    std::string getManufacturer();
    int hasConnections(bool* out);
    int getConnectedDevices(std::vector<Device*>& out);
    int getConnectingDevices(std::vector<Device*>& out);
    // Names of the connected devices, each at most 247 bytes; at most capacity of them.
    void getBlacklistNames(std::vector<std::string>& names, size_t capacity);
    std::string buildStatedumpText();
    void statedump();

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

  private:
    struct Registration {
        uint32_t handle;
        BTLocalDeviceCallbacks callbacks;
        BTContext context;
    };
    StackManager* stack();
    void removeRegistrationsOf(uint32_t handle);
    void deliver(uint32_t event, uint32_t value, bool leTest, uint32_t status, uint32_t packets);

    RecursiveMutex handlesLock_;
    std::vector<uint32_t> handles_;
    RecursiveMutex identityLock_;
    std::string model_, softwareVersion_, manufacturer_;
    RecursiveMutex registrationsLock_;
    std::vector<Registration> registrations_;
    RecursiveMutex votesLock_;
    std::vector<uint32_t> connectableVotes_, discoverableVotes_;
    StackManager* stack_;
    bool listening_ = false;
};
