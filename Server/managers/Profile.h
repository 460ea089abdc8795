#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Server/core/Locks.h"

class Device;
class Service;

// The identifier of a profile object.
enum ProfileId : int32_t {
    kProfileNone = 0,
    kProfileSdpClient = 1,
    kProfileHandsfreeGateway = 2,
    kProfileHeadsetGateway = 3,
    kProfileAtPhonebookGateway = 4,
    kProfileOppClient = 5,
    kProfileObexSyncServer = 6,
    kProfilePbapServer = 7,
    kProfileAvrcpTarget = 8,
    kProfileA2dpSource = 9,
    kProfileHidHost = 10,
    kProfileSensorGateway = 11,
    kProfileRemoteSensorGateway = 12,
    kProfileL2capTest = 13,
    kProfileWirelessRulo = 14,
    kProfileDialUpNetworking = 15,
    kProfileTethering = 16,
    kProfileTetheringClient = 17,
    kProfileDeviceToDevice = 18,
    kProfileHidMouse = 19,
    kProfileBraille = 20,
    kProfileMessageAccess = 21,
    kProfileLeAudio = 22,
    kProfileWirelessRuloSink = 23,
    kProfileHxlpClient = 24,
};
// The display name; "Unknown" above 24 (and below 0).
const char* profileIdName(int32_t id);

enum ProfileState : int32_t {
    kProfileStopped = 0,
    kProfileStarted = 1,
    kProfileStopping = 2,
    kProfileStarting = 3,
};

// Result codes of the profile and service base classes.
constexpr int kResultNotStarted = 105;
constexpr int kResultNotSupported = 108;
constexpr int kResultStopPending = 113;
constexpr int kResultNotAvailable = 114;
constexpr int kResultDuplicateRequest = 302;
constexpr int kResultRequestQueued = 303;
constexpr int kResultDisconnectedWhileConnecting = 305;
constexpr int kResultNotConnected = 306;

// A classic profile object: talks to its layer of the host stack through the subclass's
// operations and keeps, per remote device, whether it is connecting, connected or
// disconnecting. Every report to the owning service is a task on the service's work queue.
//
// The device lists and handles are guarded by the host stack's lock: the subclass calls the
// four device-state operations from its stack callbacks (which hold it); every other reader
// takes it.
class Profile {
  public:
    explicit Profile(ProfileId id) : profileId_(id) {}
    virtual ~Profile() = default;
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    ProfileId profileId() const { return profileId_; }
    Service* service() const { return service_; }
    ProfileState state();

    virtual unsigned getMaxConnections() { return 1; }
    virtual bool canConnect(Device*) { return true; }
    virtual int initialize() { return 0; }
    // Register and deregister with the stack layer (called under the stack lock).
    virtual int registerProfile() = 0;
    virtual int deregisterProfile() = 0;
    virtual int cleanup() { return 0; }
    // Start an outgoing connection or a disconnection in the stack (under the stack lock).
    virtual int connect(Device* device) = 0;
    virtual int disconnect(Device* device) = 0;

    // The owning service's calls. start: 0, 1 without a service, else the subclass's code.
    // stop: 0 or 113 (waits for devices to disconnect).
    int start(Service* service);
    int stop();
    int connectDevice(Device* device);
    int disconnectDevice(Device* device);
    // The service gave up the device's outgoing connection: the device is no longer connecting
    // and what the layer started is taken down; no result is reported. True when it was
    // connecting.
    bool cancelConnect(Device* device);
    bool disconnectAll();
    bool hasConnectedDevices();
    bool isDeviceConnected(Device* device);
    Device* getFirstConnectedDevice();
    size_t getConnectedDeviceCount();

    // The subclass's, from its stack callbacks: the caller holds the stack lock (which is not
    // recursive), so none of these takes it.
    void setDeviceConnecting(Device* device, bool incoming);
    void setDeviceConnected(Device* device, int result);
    void setDeviceDisconnecting(Device* device, int value);
    void setDeviceDisconnected(Device* device, int status, int reason);
    bool acceptIncomingConnection(Device* device);
    void setDeviceHandle(Device* device, uint16_t handle);
    // Null names no entry: 0 (and null for handle 0).
    uint16_t getDeviceHandle(Device* device);
    Device* getDeviceForHandle(uint16_t handle);
    void notifyServiceEvent(Device* device, int event, int value);

  private:
    void finishStop(bool notify);
    void reportAttempt(Device* device, bool incoming);
    void reportResult(Device* device, int result);
    void reportDisconnection(Device* device, int status, int reason);
    void connectionResultReport(Device* device, int result);
    void disconnectionResultReport(Device* device, int status, int reason);

    Service* service_ = nullptr;
    RecursiveMutex lock_;
    ProfileState state_ = kProfileStopped;
    std::vector<Device*> connecting_;
    std::vector<Device*> connected_;
    std::vector<Device*> disconnecting_;
    std::map<Device*, uint16_t> handles_;
    ProfileId profileId_;
};
