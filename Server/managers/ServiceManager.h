#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Service.h"
#include "Server/managers/ServiceMask.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "platform/queue/Source.h"
#include "stack/runtime/types.h"

class Device;
class ConnectionManager;
class StackManager;

// In-process listener of every service event.
class ServiceEventListener {
  public:
    virtual ~ServiceEventListener() = default;
    virtual void serviceEvent(Device* device, uint32_t mask, int event, int value) = 0;
};

// What the SDP manager reports to.
class SdpQueryListener {
  public:
    virtual ~SdpQueryListener() = default;
    virtual void sdpQueryComplete(Device* device, int result) = 0;
};

// The SDP step of a connection request: run a query on the device and report to the listener
// (from any thread), and let other queries run again. Until the SDP manager exists, the query
// completes at once with 0 and there is nothing to let run.
struct SdpSeam {
    std::function<void(Device*, SdpQueryListener*)> runSdpOnDevice;
    std::function<void()> allowQueries;
};
void setSdpSeam(SdpSeam seam);

// Service event types and the events the manager raises itself.
constexpr int kServiceEventTypeConnection = 0;
constexpr int kServiceEventTypeDisconnection = 1;
constexpr int kServiceEventTypeProfile = 2;
constexpr int kServiceEventConnectionStarted = 0;
constexpr int kServiceEventConnectionAttempt = 1;
constexpr int kServiceEventConnectionResult = 11;
constexpr int kServiceEventDisconnectionAttempt = 2;
constexpr int kServiceEventDisconnectionResult = 12;

constexpr int kResultStackNotStarted = 202;
constexpr int kResultNoServiceStarted = 109;
constexpr int kResultNoSuchService = 800;
constexpr int kResultTimeout = 307;

struct ServiceSessionCallback {
    uint32_t session = 0;
    uint32_t callback = 0;
    uint32_t maskFilter = 0;
    uint32_t context = 0;
};

// Owns the daemon's profile services and connects and disconnects sets of them on remote
// classic devices through one queue of requests, an SDP step before each outgoing one.
// Its work runs on "BT ServiceMgr".
class ServiceManager : public StackEventListener,
                       public PowerManagementListener,
                       public SessionEventListener,
                       public SdpQueryListener {
  public:
    static ServiceManager* instance();
    // Null (tests): the process-wide one is used.
    static void install(ServiceManager* manager);
    // Null stack or connection manager: the process-wide ones at the time of use.
    explicit ServiceManager(StackManager* stack = nullptr, ConnectionManager* connections = nullptr);
    ~ServiceManager() override;
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // A profile service of the daemon; kept in the fixed order of their bits (hands-free, HID,
    // A2DP, remote, braille, HXLP, then any other) when this system supports it. Services are
    // added before init and live as long as the manager.
    bool addService(Service* service);
    Service* serviceForMask(uint32_t mask);

    void init();
    void shutdown();
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override;
    void sdpQueryComplete(Device* device, int result) override;
    void stackDidStart() override;
    void stackWillStop() override;
    bool canSystemSleep() override;
    void systemWillSleep() override {}
    void systemHasPoweredOn() override {}

    int connectServices(Device* device, uint32_t mask);
    int disconnectServices(Device* device, uint32_t mask);
    void disconnectPhysicalLink(Device* device);
    void delayedConnectServices(const BD_ADDR& address);
    uint32_t getConnectedServices(Device* device);
    uint32_t getSupportedServices(Device* device);
    void getAdvertisedServices(Device* device, uint32_t mask, bool* advertised, uint32_t* extraMask);
    void updateServiceSupport(Device* device);
    int setDeviceCustomProperty(Device* device, uint32_t mask, int key, int value);
    int getDeviceCustomProperty(Device* device, uint32_t mask, int key, int* value);
    int getDeviceInfoString(Device* device, uint32_t mask, char* buffer, size_t length);
    // The services' EIR bytes, appended at out; never more than capacity.
    int collectEirData(uint8_t* out, uint16_t* length, size_t capacity);
    // The services publish no records of their own: nothing to update, 0.
    int updateSdpRecords() { return 0; }
    void addServiceEventListener(ServiceEventListener* l);
    void removeServiceEventListener(ServiceEventListener* l);
    int addSessionCallback(uint32_t session, uint32_t callback, uint32_t maskFilter, uint32_t context);
    int removeSessionCallback(uint32_t session, uint32_t callback);
    void statedump();

    // From the services, on their queues.
    void connectionAttempt(Device* device, uint32_t mask, int32_t profileId, bool incoming);
    void connectionResult(Device* device, uint32_t mask, int32_t profileId, int result);
    void disconnectionAttempt(Device* device, uint32_t mask, int32_t profileId, int value);
    void disconnectionResult(Device* device, uint32_t mask, int32_t profileId, int status, int reason);
    void serviceEvent(Device* device, uint32_t mask, int32_t profileId, int event, int value);
    void serviceStopped(Service* service);

    // Raises an event of another manager (device manager, discovery) through the same path.
    void raiseEvent(Device* device, uint32_t mask, int eventType, int event, int result, int reason);

    bool postTask(Task* task);
    WorkQueue& workQueue() { return workQueue_; }
    // How long a stop waits for the services, and the delays of the follow-up rules.
    void setTimingsForTests(uint64_t stopWaitMs, uint64_t forceDelayMs, uint64_t sdpSleepMs);
    // How long a started request waits for its result before it is given up and fails with
    // 307; taken by the requests started after the call.
    void setConnectTimeout(uint64_t ms);

  private:
    // A queued request, and which one it is: a late report must not end a newer request of
    // the same device.
    struct QueuedRequest : ServiceConnectionRequest {
        uint64_t id = 0;
        bool started = false;
        // Its SDP step was started and has not reported.
        bool sdpRunning = false;
    };
    std::vector<Service*> servicesCopy();
    // Under the request lock.
    QueuedRequest newRequest(Device* device, uint32_t mask);
    void startRequest(Device* device);
    // Ends the device's front request as failed with result, for the caller and the next one.
    void failRequest(Device* device, int result);
    // The connect time-out of a started request: armed when it starts, cancelled at stop.
    void armGuard(uint64_t id);
    void cancelGuard();
    void connectTimedOut(uint64_t id);
    void cancelInServices(Device* device, std::vector<Service*> services, uint64_t id);
    void finishTimedOut(Device* device, uint64_t id);
    void processNextConnection(Device* device);
    void handleSdpResult(Device* device, int result);
    bool queueHXLPConnection(Device* device, uint32_t mask);
    void forceMissingServices(Device* device);
    void updateNonA2dpLinkCount(bool afterDisconnection, uint32_t mask);
    void runSdp(Device* device);
    // A task on the manager's queue after a delay; the manager outlives every one of them.
    void postDelayed(uint64_t delayMs, std::function<void()> work);
    void allowQueries();
    StackManager* stack();
    ConnectionManager* connections();

    RecursiveMutex stateLock_;
    WorkQueue workQueue_{"BT ServiceMgr"};
    bool stackStarted_ = false;
    RecursiveMutex servicesLock_;
    std::vector<Service*> services_;
    RecursiveMutex requestLock_;
    std::deque<QueuedRequest> requests_;
    uint64_t nextRequestId_ = 0;
    // Per device, SDP results still to come for requests that timed out.
    std::map<Device*, int> abandonedSdp_;
    RecursiveMutex callbackLock_;
    std::vector<ServiceSessionCallback> sessionCallbacks_;
    RecursiveMutex listenerLock_;
    std::vector<ServiceEventListener*> listeners_;
    RecursiveMutex stopLock_;
    Condition stopCondition_;
    std::vector<Service*> stoppingServices_;
    BD_ADDR delayedReconnectAddress_{};
    std::mutex delayedMutex_;
    std::condition_variable delayedDone_;
    int delayedPending_ = 0;
    uint64_t stopWaitMs_ = 10000;
    uint64_t forceDelayMs_ = 7000;
    uint64_t sdpSleepMs_ = 1800;
    std::mutex guardMutex_;
    std::shared_ptr<platform::queue::TimerSource> guard_;
    std::shared_ptr<platform::queue::Queue> guardQueue_;
    std::atomic<uint64_t> connectTimeoutMs_{60000};
    StackManager* stack_;
    ConnectionManager* connections_;
};
