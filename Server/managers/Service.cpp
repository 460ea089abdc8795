/*
 * Takes a service's connect requests from admission to answer. connectDevice checks and queues a
 * request, processPendingConnection picks a profile for the front one, and connectPendingDevice
 * asks that profile to connect on the service's work queue. The profile's report comes back
 * through connectionResult, which drops the request, tells the service manager and starts the
 * next. stateLock_ covers the started flag and the count of profiles still stopping, requestLock_
 * the requests, workQueueLock_ the work queue; the profile list has no lock, so profiles belong in
 * it before the service starts.
 */
#include "Server/managers/Service.h"

#include <algorithm>
#include <functional>

#include "Server/managers/Device.h"
#include "Server/managers/ServiceManager.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// Carries a closure to the work queue. The closures posted below hold the service and the device
// as plain pointers, so both must still exist when the task runs.
class ServiceTask : public Task {
  public:
    explicit ServiceTask(std::function<void()> call) : call_(std::move(call)) {}
    void run() override { call_(); }

  private:
    std::function<void()> call_;
};

std::string describe(Device* d) {
    return d ? d->description() : std::string("(null)");
}

}  // namespace

Service::Service(std::string name, uint32_t serviceMask) : name_(std::move(name)), serviceMask_(serviceMask) {}

Service::~Service() {
    stopWorkQueue();
}

// A profile registered twice is kept once, at its first place. The service holds the pointer
// without owning it.
void Service::registerProfile(Profile* profile) {
    platform::log::logDefault(coreLog(), "Registering \"%{public}s\" profile in %{public}s",
                              profileIdName(profile->profileId()), name_.c_str());
    if (std::find(profiles_.begin(), profiles_.end(), profile) == profiles_.end()) profiles_.push_back(profile);
}

// The queue is made and started on first use, whether or not the service is started; later calls
// get the same object, which the service owns.
WorkQueue* Service::getWorkQueue() {
    MutexGuard g(workQueueLock_);
    if (!workQueue_) {
        workQueue_ = std::make_unique<WorkQueue>(name_.c_str());
        workQueue_->start();
    }
    return workQueue_.get();
}

void Service::postTask(Task* task) {
    getWorkQueue()->post(task);
}

// Stops the queue but keeps the object, so pointers from getWorkQueue stay valid and start() can
// set it going again.
void Service::stopWorkQueue() {
    MutexGuard g(workQueueLock_);
    if (workQueue_) workQueue_->stop();
}

bool Service::isStarted() {
    MutexGuard g(stateLock_);
    return started_;
}

// Starting a started service is logged and answered 0. The profiles start with stateLock_ held, so
// isStarted on another thread waits for the outcome, while a profile may call it from inside its
// own start because the lock is recursive.
int Service::start() {
    if (isStarted()) {
        platform::log::logError(coreLog(), "%{public}s is already started", name_.c_str());
        return 0;
    }
    MutexGuard g(stateLock_);
    // Raised before the profiles start, so one that calls back into the service meanwhile does not
    // find it stopped.
    started_ = true;
    {
        MutexGuard q(workQueueLock_);
        if (workQueue_) workQueue_->start();
    }
    for (Profile* p : profiles_) {
        // The first failure ends the loop: with three profiles of which the second answers 5, the
        // third is not tried and the caller gets 5.
        if (int r = p->start(this)) {
            // A service whose profile did not start takes no requests: the profiles that did
            // start stay started and are stopped with the service's next stop.
            started_ = false;
            return r;
        }
    }
    return 0;
}

int Service::stop() {
    // Held until the return, so a profileStopped from another thread counts down only after the
    // loop below has settled the count.
    MutexGuard g(stateLock_);
    if (!started_) {
        platform::log::logError(coreLog(), "%{public}s is already stopped", name_.c_str());
        return 0;
    }
    platform::log::logDefault(coreLog(), "Stopping %{public}s and its registered profiles", name_.c_str());
    {
        MutexGuard r(requestLock_);
        // Emptied before the profiles stop: a disconnection they then report finds no waiting
        // request and starts no new connection.
        requests_.clear();
    }
    // Counts the profiles that still have to stop. With three profiles, two answering 0 and one
    // kResultStopPending, it goes from 3 to 1, and the profileStopped of the last one brings it to
    // 0.
    pendingStopCount_ = static_cast<int>(profiles_.size());
    for (Profile* p : profiles_) {
        int r = p->stop();
        if (r == 0)
            --pendingStopCount_;
        else if (r != kResultStopPending)
            platform::log::logError(coreLog(), "Failed to stop %{public}s with result %d", name_.c_str(), r);
    }
    if (pendingStopCount_ != 0) {
        platform::log::logDefault(coreLog(), "%{public}s still has %zu profile(s) pending disconnection - delaying stop",
                                  name_.c_str(), static_cast<size_t>(pendingStopCount_));
        // started_ stays true meanwhile, so calls such as disconnectDevice and isDeviceConnected
        // still reach the profiles.
        return kResultStopPending;
    }
    started_ = false;
    stopWorkQueue();
    platform::log::logDefault(coreLog(), "%{public}s has stopped", name_.c_str());
    return 0;
}

// Finishes what stop() left open when it answered kResultStopPending: the profile that brings the
// count to 0 clears started_, stops the queue and tells the service manager, whose stackWillStop
// may be waiting for it.
void Service::profileStopped() {
    {
        MutexGuard g(stateLock_);
        --pendingStopCount_;
        if (pendingStopCount_ != 0) {
            platform::log::logDefault(coreLog(), "%{public}s still has %zu profile(s) pending disconnection",
                                      name_.c_str(), static_cast<size_t>(std::max(pendingStopCount_, 0)));
            return;
        }
        platform::log::logDefault(coreLog(), "%{public}s has stopped", name_.c_str());
        started_ = false;
    }
    // Done after stateLock_ is released, since both calls take other locks.
    stopWorkQueue();
    ServiceManager::instance()->serviceStopped(this);
}

// Goes by the support recorded for the device, so a value other than kServiceSupportSupported
// counts as no. connectionResult records that value after a successful connection.
bool Service::isSupportedByDevice(Device* device) {
    return device->getServiceSupport(serviceMask_) == kServiceSupportSupported;
}

// By default nothing is advertised, and the extra mask is left as the caller set it.
int Service::isServiceAdvertised(Device*, bool* advertised, uint32_t*) {
    if (advertised) *advertised = false;
    return 0;
}

int Service::getEirData(uint8_t*, uint16_t* length) {
    if (length) *length = 0;
    return 0;
}

// 0 means that a profile was picked, kResultRequestQueued that the request waits behind another;
// the outcome of both comes later. 1 means that no profile could take the device, and the other
// codes that the request was not queued.
int Service::connectDevice(Device* device) {
    if (!isStarted()) {
        platform::log::logError(coreLog(), "%{public}s is not started", name_.c_str());
        return kResultNotStarted;
    }
    if (!isSupportedByDevice(device)) {
        platform::log::logInfo(coreLog(), "%{public}s is not supported by device %{private}s", name_.c_str(),
                               describe(device).c_str());
        return kResultNotSupported;
    }
    if (!isAvailableOnDevice(device)) {
        platform::log::logError(coreLog(), "%{public}s is not available on device %{private}s", name_.c_str(),
                                describe(device).c_str());
        return kResultNotAvailable;
    }
    MutexGuard g(requestLock_);
    // A device has at most one request here, whatever its state, so a search by device finds the
    // right one.
    for (auto& r : requests_) {
        if (r.device != device) continue;
        platform::log::logInfo(coreLog(),
                               "%{public}s is currently processing another connection for device %{private}s - "
                               "ignoring duplicate request",
                               name_.c_str(), describe(device).c_str());
        return kResultDuplicateRequest;
    }
    requests_.push_back({device, kRequestPending, nullptr, serviceMask_});
    // Alone in the queue, this request has nobody else to start it. The lock is released first: it
    // is recursive, and if it were kept here the unlock inside processPendingConnection would not
    // really free it.
    if (requests_.size() == 1) {
        g.unlock();
        return processPendingConnection(true) ? 1 : 0;
    }
    platform::log::logDefault(coreLog(),
                              "%{public}s is currently processing another connection - queueing connection to "
                              "device %{private}s",
                              name_.c_str(), describe(device).c_str());
    return kResultRequestQueued;
}

// Works through the queue until a request is handed to a profile or none can start. Say a waiting
// caller's device A has no willing profile and B was queued meanwhile: A is dropped and makes the
// result true, then B is tried, and if no profile takes it either, that is reported through the
// service manager.
bool Service::processPendingConnection(bool callerWaits) {
    bool first = callerWaits;
    bool nothingDone = false;
    for (;;) {
        MutexGuard g(requestLock_);
        // A front that is connecting or waiting for a disconnection holds the queue, so a call at
        // such a time changes nothing.
        if (requests_.empty() || requests_.front().state != kRequestPending) return nothingDone;
        ServiceConnectionRequest& front = requests_.front();
        Device* device = front.device;
        platform::log::logDefault(coreLog(), "%{public}s - handling connection that was pending for device %{private}s",
                                  name_.c_str(), describe(device).c_str());
        // Marked under the lock, so a second call does not start the same request again.
        front.state = kRequestConnecting;
        // The first willing profile in registration order gets the device; the others are not
        // tried if its connection fails.
        for (Profile* p : profiles_) {
            if (!p->canConnect(device)) continue;
            front.profile = p;
            g.unlock();
            postConnectTask(device);
            return nothingDone;
        }
        platform::log::logDefault(coreLog(), "%{public}s found no connectable profiles on device %{private}s",
                                  name_.c_str(), describe(device).c_str());
        requests_.pop_front();
        g.unlock();
        if (first) {
            // The caller hears it from the result.
            nothingDone = true;
        } else {
            // A request that was queued behind another was answered 303.
            reportFailedConnection(device, kProfileNone, false, 1);
        }
        first = false;
        // The next queued request would otherwise wait for a result that never comes.
    }
}

void Service::postConnectTask(Device* device) {
    postTask(new ServiceTask([this, device] { connectPendingDevice(device); }));
}

// Time has passed since the task was posted, so the started flag and the front request are checked
// anew.
void Service::connectPendingDevice(Device* device) {
    if (!isStarted()) {
        platform::log::logError(coreLog(), "%{public}s is not started", name_.c_str());
        // The request ends here, answered, rather than connecting a profile of a stopped
        // service.
        {
            MutexGuard g(requestLock_);
            if (!requests_.empty() && requests_.front().device == device) requests_.pop_front();
        }
        ServiceManager::instance()->connectionResult(device, serviceMask_, kProfileNone, kResultNotStarted);
        return;
    }
    Profile* profile = nullptr;
    {
        MutexGuard g(requestLock_);
        // A request given up before its task ran is not the front any more.
        if (!requests_.empty() && requests_.front().device == device) profile = requests_.front().profile;
    }
    if (!profile) {
        platform::log::logError(coreLog(), "%{public}s - profile was null", name_.c_str());
        return;
    }
    // Makes room when the profile is full. With a maximum of 1 and another device connected, the
    // request is set waiting and that device is disconnected; its disconnectionResult posts this
    // task again, which then counts 0 and connects.
    unsigned max = profile->getMaxConnections();
    if (profile->getConnectedDeviceCount() < max) {
        profile->connectDevice(device);
        return;
    }
    Device* oldest = profile->getFirstConnectedDevice();
    // With no device to give up, or with this one connected already, the profile is asked in spite
    // of the limit.
    if (!oldest || isDeviceConnected(device)) {
        profile->connectDevice(device);
        return;
    }
    {
        MutexGuard g(requestLock_);
        // Set before the disconnection is asked for, so that a result arriving at once finds the
        // request waiting.
        if (!requests_.empty()) requests_.front().state = kRequestWaitingForDisconnection;
    }
    platform::log::logDefault(coreLog(),
                              "%{public}s connection would exceed maximum allowed connections (%d) - disconnecting "
                              "device %{private}s",
                              name_.c_str(), static_cast<int>(max), describe(oldest).c_str());
    profile->disconnectDevice(oldest);
}

// When no profile made an attempt, one is announced first, so the failed result does not reach the
// service manager without an attempt before it.
void Service::reportFailedConnection(Device* device, ProfileId id, bool attempted, int result) {
    if (!attempted) ServiceManager::instance()->connectionAttempt(device, serviceMask_, id, false);
    ServiceManager::instance()->connectionResult(device, serviceMask_, id, result);
}

void Service::cancelConnection(Device* device, int result) {
    Profile* profile = nullptr;
    bool front = false;
    {
        MutexGuard g(requestLock_);
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [device](const ServiceConnectionRequest& r) { return r.device == device; });
        if (it == requests_.end()) return;
        front = it == requests_.begin();
        if (it->state != kRequestPending) profile = it->profile;
        // Gone before the profile is told to cancel: a result it then reports for this device
        // removes no other request.
        requests_.erase(it);
    }
    platform::log::logDefault(coreLog(), "%{public}s is giving up the connection to device %{private}s with result %d",
                              name_.c_str(), describe(device).c_str(), result);
    // Run on this service's queue: an attempt the profile made has been reported already.
    bool attempted = profile && profile->cancelConnect(device);
    reportFailedConnection(device, attempted ? profile->profileId() : kProfileNone, attempted, result);
    // Only the front request holds up the queue; one taken from further back leaves the current
    // connection at work.
    if (front) processPendingConnection(false);
}

void Service::connectionAttempt(Device* device, ProfileId id, bool incoming) {
    ServiceManager::instance()->connectionAttempt(device, serviceMask_, id, incoming);
}

void Service::disconnectionAttempt(Device* device, ProfileId id, int value) {
    ServiceManager::instance()->disconnectionAttempt(device, serviceMask_, id, value);
}

void Service::serviceEvent(Device* device, ProfileId id, int event, int value) {
    ServiceManager::instance()->serviceEvent(device, serviceMask_, id, event, value);
}

// The device may have no request here, so the front one is dropped only when it is for this
// device.
void Service::connectionResult(Device* device, ProfileId id, int result) {
    {
        MutexGuard g(requestLock_);
        if (!requests_.empty() && requests_.front().device == device) requests_.pop_front();
    }
    bool unauthorized = result == 0 && requiresPairing() && !device->isPaired();
    // The disconnection is posted, so it comes after the refusal has been reported below.
    if (unauthorized) {
        platform::log::logError(coreLog(), "Device %{private}s is no longer authorized for service %{public}s - disconnecting",
                                describe(device).c_str(), name_.c_str());
        // Reported as a refused connection, never as a success, and the link goes down.
        postTask(new ServiceTask([this, device] { disconnectDevice(device); }));
    }
    ServiceManager::instance()->connectionResult(device, serviceMask_, id, unauthorized ? 162 : result);
    if (result == 0) device->setServiceSupport(serviceMask_, kServiceSupportSupported, PropertyTime::now());
    processPendingConnection(false);
}

void Service::disconnectionResult(Device* device, ProfileId id, int status, int reason) {
    ServiceManager::instance()->disconnectionResult(device, serviceMask_, id, status, reason);
    // A failed disconnection frees no place, so a waiting request keeps waiting.
    if (status != 0) return;
    Device* waiting = nullptr;
    {
        MutexGuard g(requestLock_);
        if (!requests_.empty() && requests_.front().state == kRequestWaitingForDisconnection)
            waiting = requests_.front().device;
    }
    if (!waiting) return;
    platform::log::logDefault(coreLog(), "%{public}s had a queued connection pending this disconnection",
                              name_.c_str());
    // The task counts the connections anew, so it does not matter here which device left.
    postConnectTask(waiting);
}

// A request still in the queue is dropped and answered 0 without asking a profile; otherwise the
// first profile connected to the device is asked. 1 means that neither was found.
int Service::disconnectDevice(Device* device) {
    platform::log::logDefault(coreLog(), "%{public}s is disconnecting device %{private}s", name_.c_str(),
                              describe(device).c_str());
    if (!isStarted()) {
        platform::log::logError(coreLog(), "%{public}s is not started", name_.c_str());
        return kResultNotStarted;
    }
    {
        MutexGuard g(requestLock_);
        for (auto it = requests_.begin(); it != requests_.end(); ++it) {
            if (it->device != device) continue;
            platform::log::logDefault(coreLog(), "Connection was still pending - cancelling");
            requests_.erase(it);
            return 0;
        }
    }
    for (Profile* p : profiles_)
        if (p->isDeviceConnected(device)) return p->disconnectDevice(device);
    return 1;
}

bool Service::disconnectAll() {
    if (!isStarted()) return false;
    bool any = false;
    // The call stands left of the ||, so a profile is asked to disconnect even after an earlier
    // one answered true.
    for (Profile* p : profiles_) any = p->disconnectAll() || any;
    return any;
}

Device* Service::getFirstConnectedDevice() {
    if (!isStarted()) return nullptr;
    for (Profile* p : profiles_)
        if (Device* d = p->getFirstConnectedDevice()) return d;
    return nullptr;
}

// This and isDeviceConnected answer false for a service that is not started, without asking its
// profiles.
bool Service::hasConnectedDevices() {
    if (!isStarted()) return false;
    return std::any_of(profiles_.begin(), profiles_.end(), [](Profile* p) { return p->hasConnectedDevices(); });
}

bool Service::isDeviceConnected(Device* device) {
    if (!isStarted()) return false;
    return std::any_of(profiles_.begin(), profiles_.end(), [device](Profile* p) { return p->isDeviceConnected(device); });
}

// An outgoing request blocks incoming connections even when it is for another device, since only
// the emptiness of the queue is tested.
bool Service::acceptIncomingConnection(Device* device, ProfileId) {
    MutexGuard g(requestLock_);
    if (requests_.empty()) return true;
    platform::log::logDefault(coreLog(), "%{public}s already has a pending outgoing connection to device %{private}s",
                              name_.c_str(), describe(device).c_str());
    return false;
}

// state is written only when a request is found.
bool Service::queuedRequestState(Device* device, int32_t& state) {
    MutexGuard g(requestLock_);
    for (const ServiceConnectionRequest& r : requests_)
        if (r.device == device) {
            state = r.state;
            return true;
        }
    return false;
}

bool Service::isConnectionPending(Device* device) {
    MutexGuard g(requestLock_);
    return std::any_of(requests_.begin(), requests_.end(),
                       [device](const ServiceConnectionRequest& r) { return r.device == device; });
}
