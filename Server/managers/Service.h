#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Profile.h"

class Device;

enum ServiceRequestState : int32_t {
    kRequestPending = 0,
    kRequestWaitingForDisconnection = 2,
    kRequestConnecting = 3,
};

// One queued connection of services to a device (a service's own queue holds its one bit;
// the service manager's holds the masks clients asked for).
struct ServiceConnectionRequest {
    Device* device = nullptr;
    int32_t state = kRequestPending;
    Profile* profile = nullptr;
    uint32_t serviceMask = 0;
};

// A profile service of the daemon: one bit of the service mask, one or more profiles, one
// queue of connection requests of which only the front one is worked on, and a serial work
// queue (named after the service) on which every profile report runs.
class Service {
  public:
    Service(std::string name, uint32_t serviceMask);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    uint32_t serviceMask() const { return serviceMask_; }

    virtual int start();
    // 0, or 113 while profiles wait for their devices to disconnect.
    virtual int stop();
    virtual bool isStarted();
    virtual void updateServiceSupport(Device* device) = 0;
    virtual bool isSupportedByDevice(Device* device);
    virtual bool isAvailableOnDevice(Device*) { return true; }
    virtual int isServiceAdvertised(Device*, bool* advertised, uint32_t* extraMask);
    virtual bool requiresPairing() { return true; }
    virtual int connectDevice(Device* device);
    virtual int disconnectDevice(Device* device);
    virtual bool disconnectAll();
    virtual Device* getFirstConnectedDevice();
    virtual bool hasConnectedDevices();
    virtual bool isDeviceConnected(Device* device);
    virtual bool acceptIncomingConnection(Device* device, ProfileId id);
    virtual bool isConnectionPending(Device* device);
    // The service manager stopped waiting for the device: its request is dropped with the
    // profile's attempt under way, answered as a failed connection with result, and the next
    // one starts. Nothing happens when the device has no request here.
    void cancelConnection(Device* device, int result);
    virtual void connectionAttempt(Device* device, ProfileId id, bool incoming);
    virtual void disconnectionAttempt(Device* device, ProfileId id, int value);
    virtual void connectionResult(Device* device, ProfileId id, int result);
    virtual void disconnectionResult(Device* device, ProfileId id, int status, int reason);
    virtual void serviceEvent(Device* device, ProfileId id, int event, int value);
    virtual std::string getDeviceInfoString(Device*) { return {}; }
    virtual std::string getName() { return name_; }
    // Bytes for the local EIR's manufacturer block (at most 256).
    virtual int getEirData(uint8_t* buffer, uint16_t* length);
    virtual int setDeviceCustomProperty(Device*, int, int) { return 2; }
    virtual int getDeviceCustomProperty(Device*, int, int*) { return 2; }
    virtual bool canSystemSleep() { return true; }

    // Subclass constructors register their profiles, in the order they are tried.
    void registerProfile(Profile* profile);
    void postTask(Task* task);
    WorkQueue* getWorkQueue();
    // A profile whose stop had to wait has stopped.
    void profileStopped();

  protected:
    // The state of the device's queued connection request; false when it has none.
    bool queuedRequestState(Device* device, int32_t& state);

  private:
    // Starts the front request when it is pending; true when no profile could take the
    // request of a caller that waits for the answer (callerWaits). A request no profile takes
    // is dropped and the next one started.
    bool processPendingConnection(bool callerWaits);
    void connectPendingDevice(Device* device);
    // A request ended here without a profile's result: reported as a failed connection, so the
    // service manager's request does not wait for ever.
    void reportFailedConnection(Device* device, ProfileId id, bool attempted, int result);
    void postConnectTask(Device* device);
    void stopWorkQueue();

    std::string name_;
    uint32_t serviceMask_;
    std::vector<Profile*> profiles_;
    int pendingStopCount_ = 0;
    RecursiveMutex requestLock_;
    std::deque<ServiceConnectionRequest> requests_;
    RecursiveMutex workQueueLock_;
    std::unique_ptr<WorkQueue> workQueue_;
    RecursiveMutex stateLock_;
    bool started_ = false;
};
