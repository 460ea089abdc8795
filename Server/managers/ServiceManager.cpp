/*
 * Runs connect requests for devices one after another across the services. connectServices queues
 * a request; startRequest sets the time-out and runs the SDP query, whose answer goes through
 * sdpQueryComplete to handleSdpResult, which asks the wanted services to connect.
 * connectionResult, failRequest or the time-out then ends the request, and processNextConnection
 * starts the next. Connect requests are refused before stackDidStart, and posted work needs the
 * queue that init() starts. Separate locks guard services, requests, state, stops, listeners and
 * callbacks; the service and listener lists are copied before use, so the code called may call
 * back in.
 */
#include "Server/managers/ServiceManager.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Server/core/CallbackMgr.h"
#include "Server/core/Callbacks.h"
#include "Server/core/Signpost.h"
#include "Server/core/SystemInfo.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/Restart.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"
#include "stack/classic/devmgr.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

ServiceManager* makeDefaultServiceManager() {
    return new ServiceManager();
}

std::mutex g_sdpMutex;
SdpSeam g_sdp;

// Returns a copy, so the seam's functions run without the lock and setSdpSeam may replace them
// meanwhile.
SdpSeam sdpSeam() {
    std::lock_guard<std::mutex> lock(g_sdpMutex);
    return g_sdp;
}

// Runs a closure on the manager's queue. The closures hold plain pointers to devices and services,
// which must still exist when the task runs.
class ManagerTask : public Task {
  public:
    explicit ManagerTask(std::function<void()> call) : call_(std::move(call)) {}
    void run() override { call_(); }

  private:
    std::function<void()> call_;
};

class DelayedManagerTask : public DelayedTask {
  public:
    DelayedManagerTask(uint64_t delayMs, std::function<void()> call) : DelayedTask(delayMs), call_(std::move(call)) {}
    void run() override { call_(); }

  private:
    std::function<void()> call_;
};

// The order services are kept in, by their bits; others follow.
int serviceRank(uint32_t mask) {
    // The index is the rank: Handsfree is 0, A2DP 2, HXLP 5, and a service not listed gets 6. The
    // loop's bound and the last return must follow the table's length.
    static constexpr uint32_t kOrder[] = {kServiceHandsfree, kServiceHID,     kServiceA2DP,
                                          kServiceRemote,    kServiceBraille, kServiceHXLP};
    for (int i = 0; i < 6; ++i)
        if (kOrder[i] == mask) return i;
    return 6;
}

const char* supportingText(uint32_t mask) {
    switch (mask) {
        case kServiceHandsfree:
            return "handsfree";
        case kServiceHID:
            return "HID";
        case kServiceA2DP:
            return "A2DP";
        case kServiceRemote:
            return "Remote";
        case kServiceBraille:
            return "Braille";
        case kServiceHXLP:
            return "HXLP Client";
        default:
            return serviceMaskName(mask);
    }
}

// The all-zero address stands for no address; shutdown() and stackDidStart() store it to forget a
// delayed reconnection.
bool isZeroAddress(const BD_ADDR& a) {
    for (uint8_t b : a.addr)
        if (b) return false;
    return true;
}

std::string describe(Device* d) {
    return d ? d->description() : std::string("(null)");
}

}  // namespace

void setSdpSeam(SdpSeam seam) {
    std::lock_guard<std::mutex> lock(g_sdpMutex);
    g_sdp = std::move(seam);
}

ServiceManager* ServiceManager::instance() {
    return Replaceable<ServiceManager, makeDefaultServiceManager>::get();
}

void ServiceManager::install(ServiceManager* manager) {
    Replaceable<ServiceManager, makeDefaultServiceManager>::install(manager);
}

ServiceManager::ServiceManager(StackManager* stack, ConnectionManager* connections)
    : stack_(stack), connections_(connections) {}

// Ends first the time-out, then the delayed work, then the queue. In another order a timer or a
// delayed task could still run on a manager that is half gone.
ServiceManager::~ServiceManager() {
    std::shared_ptr<platform::queue::Queue> guardQueue;
    {
        std::lock_guard<std::mutex> guard(guardMutex_);
        if (guard_) guard_->cancel();
        guard_.reset();
        // Moved out here and waited for after the lock is released, because a running time-out can
        // reach cancelGuard, which takes the same lock.
        guardQueue.swap(guardQueue_);
    }
    // A time-out already running finishes before the manager goes; a cancelled one never runs.
    if (guardQueue) guardQueue->sync([] {});
    std::unique_lock<std::mutex> lock(delayedMutex_);
    // The count reaches 0 when the delayed tasks have run or been dropped, so this can last until
    // the longest delay is over.
    delayedDone_.wait(lock, [this] { return delayedPending_ == 0; });
    // Released before the drain, as work that runs there may itself use postDelayed.
    lock.unlock();
    // What is already on the queue runs before the manager goes, on a queue stop() let go too.
    workQueue_.drain();
    workQueue_.stop();
}

void ServiceManager::postDelayed(uint64_t delayMs, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(delayedMutex_);
        // Counted before the task is posted, so the destructor cannot see 0 while one is on its
        // way.
        ++delayedPending_;
    }
    auto finished = [this] {
        std::lock_guard<std::mutex> lock(delayedMutex_);
        --delayedPending_;
        // Notified under the lock, so the waiting destructor cannot go on and destroy the
        // condition before this call is done.
        delayedDone_.notify_all();
    };
    // The deleter of a shared pointer does the counting down. It runs when both the copy here and
    // the one in the task are gone, so once for each count.
    auto token = std::shared_ptr<int>(new int(0), [finished](int* p) {
        delete p;
        finished();
    });
    // The token goes when the task does, whether it ran or was dropped by a stopped queue.
    postTask(new DelayedManagerTask(delayMs, [work = std::move(work), token] {
        (void)token;
        work();
    }));
}

// A stack given to the constructor wins over the shared instance, which is looked up at each call;
// connections() works the same way.
StackManager* ServiceManager::stack() {
    return stack_ ? stack_ : StackManager::instance();
}

ConnectionManager* ServiceManager::connections() {
    return connections_ ? connections_ : ConnectionManager::instance();
}

void ServiceManager::setTimingsForTests(uint64_t stopWaitMs, uint64_t forceDelayMs, uint64_t sdpSleepMs) {
    stopWaitMs_ = stopWaitMs;
    forceDelayMs_ = forceDelayMs;
    sdpSleepMs_ = sdpSleepMs;
}

// Read when a timer is set, so a change applies from the next request on and not to a timer
// already running.
void ServiceManager::setConnectTimeout(uint64_t ms) {
    connectTimeoutMs_ = ms;
}

// False means only that the system does not support the service; adding one twice answers true and
// leaves the list alone.
bool ServiceManager::addService(Service* service) {
    uint32_t mask = service->serviceMask();
    if (SystemInfo::instance()->isServiceSupported(mask) == 0) return false;
    MutexGuard g(servicesLock_);
    if (std::find(services_.begin(), services_.end(), service) != services_.end()) return true;
    platform::log::logDefault(coreLog(), "Supporting service %{public}s", supportingText(mask));
    // Goes in before the first service of higher rank, so equal ranks keep their order of arrival.
    // With Handsfree (0) and Remote (3) present, A2DP (2) lands between them.
    auto at = std::find_if(services_.begin(), services_.end(),
                           [&](Service* s) { return serviceRank(s->serviceMask()) > serviceRank(mask); });
    services_.insert(at, service);
    return true;
}

// Callers walk the copy without servicesLock_. Only the pointers are copied, so the services
// themselves are shared with the list.
std::vector<Service*> ServiceManager::servicesCopy() {
    MutexGuard g(servicesLock_);
    return services_;
}

// Wants the exact mask of a service: a mask joining the bits of two services finds neither.
Service* ServiceManager::serviceForMask(uint32_t mask) {
    for (Service* s : servicesCopy())
        if (s->serviceMask() == mask) return s;
    return nullptr;
}

bool ServiceManager::postTask(Task* task) {
    MutexGuard g(stateLock_);
    return workQueue_.post(task);
}

void ServiceManager::init() {
    // Started before the listeners are added, so an event that comes at once can post its work.
    workQueue_.start();
    SessionManager::instance()->addListener(this);
    stack()->addListener(this);
}

// Goes the other way round from init(): first the listeners are removed, then the time-out is
// cancelled, and the queue stops last.
void ServiceManager::shutdown() {
    {
        MutexGuard g(stateLock_);
        delayedReconnectAddress_ = BD_ADDR{};
    }
    SessionManager::instance()->removeListener(this);
    stack()->removeListener(this);
    cancelGuard();
    workQueue_.stop();
}

void ServiceManager::stackDidStart() {
    {
        MutexGuard g(stateLock_);
        // Raised before the services start, so a connect request made during their start is not
        // refused for a stopped stack.
        stackStarted_ = true;
        delayedReconnectAddress_ = BD_ADDR{};
    }
    SystemMonitor::instance()->addPowerManagementListener(this);
    for (Service* s : servicesCopy()) {
        // A service that fails to start is logged and does not keep the later ones from starting.
        if (int r = s->start())
            platform::log::logError(coreLog(), "Could not start service %{public}s - result was %d",
                                    s->getName().c_str(), r);
    }
}

// Stops the started services, waits for those that answered kResultStopPending, and then ends the
// requests left in the queue.
void ServiceManager::stackWillStop() {
    SystemMonitor::instance()->removePowerManagementListener(this);
    for (Service* s : servicesCopy()) {
        if (!s->isStarted()) continue;
        {
            MutexGuard g(stopLock_);
            // Listed before stop() is called, because serviceStopped may come from another thread
            // before stop() returns. Listed afterwards, the service would stay in the list with
            // nobody left to remove it.
            stoppingServices_.push_back(s);
        }
        if (s->stop() != kResultStopPending) {
            MutexGuard g(stopLock_);
            std::erase(stoppingServices_, s);
        }
    }
    {
        MutexGuard g(stopLock_);
        while (!stoppingServices_.empty()) {
            if (stopCondition_.waitFor(g, stopWaitMs_)) continue;
            // The last service may have stopped just as the wait ran out.
            if (stoppingServices_.empty()) break;
            platform::log::logFault(coreLog(), "Still waiting for %lu services to shut down",
                                    static_cast<unsigned long>(stoppingServices_.size()));
            // The restart reason is the mask of the first service that has not answered.
            uint32_t reason = stoppingServices_.front()->serviceMask();
            // The restart does not come back in the daemon; a test's handler does, and the
            // stop then goes on without the services that did not answer.
            restartDaemon(static_cast<OI_STATUS>(reason));
            stoppingServices_.clear();
        }
        stoppingServices_.clear();
    }
    {
        MutexGuard g(stateLock_);
        // Lowered before the requests are emptied, so connectServices refuses new ones from here
        // on.
        stackStarted_ = false;
    }
    cancelGuard();
    std::vector<Device*> unanswered;
    {
        MutexGuard g(requestLock_);
        // The started request hears its SDP step or its services end; the ones behind it
        // would hear nothing.
        for (const QueuedRequest& r : requests_)
            if (!r.started) unanswered.push_back(r.device);
        requests_.clear();
    }
    // Told after requestLock_ is released, since a listener may call back into the manager.
    for (Device* d : unanswered)
        raiseEvent(d, kServiceAll, kServiceEventTypeConnection, kServiceEventConnectionResult, kResultStackNotStarted,
                   0);
}

// Also works when stackWillStop is not waiting yet, since that tests the list before it waits.
void ServiceManager::serviceStopped(Service* service) {
    MutexGuard g(stopLock_);
    std::erase(stoppingServices_, service);
    stopCondition_.broadcast();
}

bool ServiceManager::canSystemSleep() {
    bool all = true;
    // The service is asked left of the &&, so each one hears the question even after another said
    // no.
    for (Service* s : servicesCopy()) all = s->canSystemSleep() && all;
    return all;
}

// ---- Requests ------------------------------------------------------------------------------

void ServiceManager::runSdp(Device* device) {
    // Without a seam function the answer is posted rather than given inside this call, because
    // processNextConnection gets here with requestLock_ held.
    SdpSeam seam = sdpSeam();
    if (seam.runSdpOnDevice) {
        seam.runSdpOnDevice(device, this);
        return;
    }
    // No SDP manager: the query has nothing to learn and completes at once.
    postTask(new ManagerTask([this, device] { sdpQueryComplete(device, 0); }));
}

void ServiceManager::allowQueries() {
    SdpSeam seam = sdpSeam();
    if (seam.allowQueries) seam.allowQueries();
}

// The caller holds requestLock_, which guards the id counter. The id tells a request from a later
// one for the same device, which an old time-out must not end.
ServiceManager::QueuedRequest ServiceManager::newRequest(Device* device, uint32_t mask) {
    QueuedRequest request;
    request.device = device;
    request.serviceMask = mask;
    request.id = ++nextRequestId_;
    return request;
}

void ServiceManager::startRequest(Device* device) {
    uint64_t id = 0;
    {
        MutexGuard g(requestLock_);
        // When the front is for another device, no request is marked and id stays 0, so no
        // time-out is set.
        if (!requests_.empty() && requests_.front().device == device) {
            requests_.front().started = true;
            // Set before the query runs, as connectTimedOut treats a request in its query
            // differently from one already with the services.
            requests_.front().sdpRunning = true;
            id = requests_.front().id;
        }
    }
    // Armed before the query, so a query that gets no answer is timed as well.
    if (id != 0) armGuard(id);
    connections()->connectionStarted(device);
    raiseEvent(device, kServiceAll, kServiceEventTypeConnection, kServiceEventConnectionStarted, 0, 0);
    runSdp(device);
}

// 0 means that the request was taken, not that anything is connected; the outcome comes as an
// event.
int ServiceManager::connectServices(Device* device, uint32_t mask) {
    platform::log::logDefault(coreLog(), "Connecting 0x%x services to device %{private}s", mask,
                              describe(device).c_str());
    {
        MutexGuard g(stateLock_);
        if (!stackStarted_) return kResultStackNotStarted;
    }
    if (PowerManager::instance()->getPowerState() != kPowerOn) {
        platform::log::logError(coreLog(), "Bluetooth power not ON - shouldn't be trying to connect");
        return kResultStackNotStarted;
    }
    MutexGuard g(requestLock_);
    for (auto& r : requests_) {
        // Requests for the same device count as duplicates only when their masks share a bit;
        // without one, both stay in the queue.
        if (r.device != device || !(r.serviceMask & mask)) continue;
        platform::log::logDefault(coreLog(),
                                  "Connection request for 0x%x to device %{private}s already queued, ignoring "
                                  "duplicate request",
                                  r.serviceMask, describe(device).c_str());
        // Adds what is new to the queued request. With 0x3 queued and 0x6 asked for, remaining is
        // 0x4 and the request becomes 0x7. When a service in remaining is connected already,
        // nothing is added, and the top bit is masked off.
        uint32_t remaining = mask & ~r.serviceMask;
        if (remaining != 0 && (getConnectedServices(device) & remaining) == 0) r.serviceMask |= remaining & 0x7FFFFFFF;
        return 0;
    }
    requests_.push_back(newRequest(device, mask));
    // The first request has nobody to start it, so it starts here; a later one is started by
    // processNextConnection. The lock is released first, as startRequest raises events and runs
    // the query.
    if (requests_.size() == 1) {
        g.unlock();
        startRequest(device);
        return 0;
    }
    platform::log::logDefault(coreLog(), "Queued up connection request - queue size is %lu",
                              static_cast<unsigned long>(requests_.size()));
    return 0;
}

// Ends the first request of the given device, then starts the one at the front. With null it ends
// none and just starts the front.
void ServiceManager::processNextConnection(Device* device) {
    MutexGuard g(requestLock_);
    if (device) {
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [device](const ServiceConnectionRequest& r) { return r.device == device; });
        if (it != requests_.end()) requests_.erase(it);
    }
    if (requests_.empty()) {
        // Nothing is left to time. In the other case startRequest replaces the old timer.
        cancelGuard();
        platform::log::logInfo(coreLog(), "No pending connection to process");
        return;
    }
    Device* next = requests_.front().device;
    platform::log::logDefault(coreLog(), "Connecting to device %{private}s", describe(next).c_str());
    startRequest(next);
}

// Reads the device's defaults at once and leaves the rest to the manager's queue, so the result is
// not handled inside the caller.
void ServiceManager::sdpQueryComplete(Device* device, int result) {
    DeviceDefaults defaults;
    bool flag = device->getDeviceDefaults(defaults) && defaults.flag(4);
    postTask(new ManagerTask([this, device, result, flag] {
        // The stack's security manager keeps no record of the remote's simple-pairing
        // support: taken as supported.
        bool remoteSsp = true;
        // With remoteSsp true, the wait happens when the device has flag 4 set and is not paired.
        if ((flag || !remoteSsp) && !device->isPaired()) {
            platform::log::logDefault(coreLog(), "Sleep workaround after SDP due device-database %d, remote ssp %d",
                                      flag ? 1 : 0, remoteSsp ? 1 : 0);
            // Waits on a timer, not on the queue: the manager's other work goes on meanwhile.
            postDelayed(sdpSleepMs_, [this, device, result] { handleSdpResult(device, result); });
            return;
        }
        handleSdpResult(device, result);
    }));
}

void ServiceManager::handleSdpResult(Device* device, int result) {
    {
        MutexGuard g(requestLock_);
        auto abandoned = abandonedSdp_.find(device);
        if (abandoned != abandonedSdp_.end()) {
            // One report is swallowed for each query that timed out. After two time-outs the count
            // is 2: two reports are ignored, and the third is handled as usual.
            if (--abandoned->second == 0) abandonedSdp_.erase(abandoned);
            platform::log::logDefault(coreLog(),
                                      "SDP result %d for device %{private}s came after its connection timed out - "
                                      "ignoring it",
                                      result, describe(device).c_str());
            return;
        }
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [device](const QueuedRequest& r) { return r.device == device; });
        // From here on a time-out has to cancel in the services instead of giving up on the query.
        if (it != requests_.end()) it->sdpRunning = false;
    }
    if (result != 0) {
        failRequest(device, result);
        return;
    }
    uint32_t mask = 0;
    {
        MutexGuard g(requestLock_);
        if (requests_.empty()) {
            g.unlock();
            connections()->sdpFinished(device, 0);
            platform::log::logDefault(coreLog(),
                                      "Got an SDP response without a connection in progress for device %{private}s - "
                                      "was the pairing cancelled?",
                                      describe(device).c_str());
            return;
        }
        auto it = std::find_if(requests_.begin(), requests_.end(),
                               [device](const ServiceConnectionRequest& r) { return r.device == device; });
        if (it == requests_.end()) {
            g.unlock();
            platform::log::logDefault(coreLog(),
                                      "Got an SDP response without a connection in progress for device %{private}s - "
                                      "was there a successful incoming connection during the outgoing one?",
                                      describe(device).c_str());
            // This device has no request to remove, but the others still need the queue to move
            // on.
            connections()->sdpFinished(device, 0);
            allowQueries();
            processNextConnection(device);
            return;
        }
        // Copied because the request can go once the lock is released.
        mask = it->serviceMask;
    }
    bool started = false;
    bool answered = false;
    int error = 0;
    for (Service* s : servicesCopy()) {
        if (!(s->serviceMask() & mask)) continue;
        int r = s->connectDevice(device);
        // These two answers are taken to mean that the service plays no part for this device:
        // neither a start nor an error.
        if (r == 107 || r == kResultNotSupported) continue;
        answered = true;
        // Both answers promise a later connectionResult. The first of the other codes is kept as
        // the error, and it counts only if no service started: one service answering 0 and another
        // kResultNotAvailable leave the request open.
        if (r == 0 || r == kResultRequestQueued)
            started = true;
        else if (error == 0)
            error = r;
    }
    if (started) return;
    if (error != 0) {
        failRequest(device, error);
        return;
    }
    // With no service taking part, a device whose name starts with these twelve characters is
    // answered with success, others with kResultNoServiceStarted.
    if (answered || device->getName().compare(0, 12, "MB Bluetooth") != 0) {
        failRequest(device, kResultNoServiceStarted);
        return;
    }
    // The mask is 0, so raiseEvent passes this to the listeners but to no session, as no filter
    // can match it.
    raiseEvent(device, 0, kServiceEventTypeConnection, kServiceEventConnectionResult, 0, 0);
    platform::log::logDefault(coreLog(),
                              "This device reports no services supported and then makes incoming connection :( ");
    connections()->sdpFinished(device, 0);
    allowQueries();
    processNextConnection(device);
}

// The common end of a failed request. The result goes out before the next request starts, so
// listeners hear the end of one before the start of another.
void ServiceManager::failRequest(Device* device, int result) {
    connections()->sdpFinished(device, result);
    raiseEvent(device, kServiceAll, kServiceEventTypeConnection, kServiceEventConnectionResult, result, 0);
    allowQueries();
    processNextConnection(device);
}

// ---- Connect time-out ----------------------------------------------------------------------

void ServiceManager::armGuard(uint64_t id) {
    auto queue = workQueue_.queue();
    std::lock_guard<std::mutex> lock(guardMutex_);
    // One timer serves the front request; setting it for a new one drops the old.
    if (guard_) guard_->cancel();
    guard_.reset();
    // With no queue to run on there is no timer, and the request goes on untimed.
    if (!queue) return;
    // A timer source rather than a delayed task: a stop cancels it instead of waiting for it.
    guard_ = platform::queue::TimerSource::create(queue);
    // Kept for the destructor, which waits on it for a time-out still running.
    guardQueue_ = queue;
    guard_->setEventHandler([this, id] { connectTimedOut(id); });
    guard_->setTimer(platform::queue::durationFromMs(connectTimeoutMs_.load()));
    guard_->resume();
}

// Does not wait for a time-out already running; the id check in connectTimedOut lets a late one
// end without effect.
void ServiceManager::cancelGuard() {
    std::lock_guard<std::mutex> lock(guardMutex_);
    if (guard_) guard_->cancel();
    guard_.reset();
}

void ServiceManager::connectTimedOut(uint64_t id) {
    Device* device = nullptr;
    uint32_t mask = 0;
    bool inSdp = false;
    {
        MutexGuard g(requestLock_);
        // The timer can fire just as its request ends, and the front may then be a later request,
        // even for the same device.
        if (requests_.empty() || requests_.front().id != id) return;
        QueuedRequest& r = requests_.front();
        device = r.device;
        mask = r.serviceMask;
        inSdp = r.sdpRunning;
        // The query still runs and reports once; that report belongs to no request now.
        if (inSdp) {
            r.sdpRunning = false;
            ++abandonedSdp_[device];
        }
    }
    platform::log::logError(coreLog(), "Connection of 0x%x services to device %{private}s timed out", mask,
                            describe(device).c_str());
    // During the query no service has been asked for this request yet, so there is nothing to
    // cancel and it fails at once.
    if (inSdp) {
        failRequest(device, kResultTimeout);
        return;
    }
    std::vector<Service*> taking;
    for (Service* s : servicesCopy())
        if ((s->serviceMask() & mask) && s->isStarted()) taking.push_back(s);
    cancelInServices(device, std::move(taking), id);
}

// One service after the other, each on its own queue so that what its profiles reported before
// is handled first; then the manager ends what the services' answers did not.
void ServiceManager::cancelInServices(Device* device, std::vector<Service*> services, uint64_t id) {
    if (services.empty()) {
        postTask(new ManagerTask([this, device, id] { finishTimedOut(device, id); }));
        return;
    }
    // Works from the back: for Handsfree and A2DP, A2DP cancels first, then Handsfree, then the
    // empty list leads to finishTimedOut. The task keeps its own copy of the shortened list.
    Service* s = services.back();
    services.pop_back();
    s->postTask(new ManagerTask([this, s, device, services, id] {
        s->cancelConnection(device, kResultTimeout);
        cancelInServices(device, services, id);
    }));
}

// The services' failed results may have ended the request already. The search goes by id, since
// the device may have a new request by now that must not fail with the old one.
void ServiceManager::finishTimedOut(Device* device, uint64_t id) {
    {
        MutexGuard g(requestLock_);
        if (std::none_of(requests_.begin(), requests_.end(), [id](const QueuedRequest& r) { return r.id == id; }))
            return;
    }
    failRequest(device, kResultTimeout);
}

void ServiceManager::connectionAttempt(Device* device, uint32_t mask, int32_t profileId, bool incoming) {
    connections()->connectionAttempt(device, mask, profileId, incoming);
    raiseEvent(device, mask, kServiceEventTypeConnection, kServiceEventConnectionAttempt, 0, 0);
}

// True means that a request for HXLP is in the queue and the caller must not call
// processNextConnection for this device, which could remove it again.
bool ServiceManager::queueHXLPConnection(Device* device, uint32_t mask) {
    if (SystemInfo::instance()->isServiceSupported(kServiceHXLP) == 0) return false;
    Service* hxlp = serviceForMask(kServiceHXLP);
    // A result of HXLP itself does not lead to another HXLP request.
    if (!hxlp || mask == kServiceHXLP) return false;
    if (device->getServiceSupport(kServiceHXLP) != kServiceSupportSupported) return false;
    if (hxlp->isConnectionPending(device) || hxlp->isDeviceConnected(device)) return false;
    // Held through connectServices, which takes it again on the same thread, so the lock has to be
    // recursive.
    MutexGuard g(requestLock_);
    for (auto& r : requests_) {
        if (r.device == device && (r.serviceMask & kServiceHXLP)) {
            platform::log::logDefault(coreLog(),
                                      "Connection request list already has HXLP connection queued up. Wait for it "
                                      "complete");
            return true;
        }
    }
    if (connectServices(device, kServiceHXLP) != 0) return false;
    platform::log::logDefault(coreLog(), "Queuing HXLP client connection request");
    return true;
}

void ServiceManager::connectionResult(Device* device, uint32_t mask, int32_t profileId, int result) {
    bool done = connections()->connectionResult(device, mask, profileId, result);
    raiseEvent(device, mask, kServiceEventTypeConnection, kServiceEventConnectionResult, result, 0);
    // Until the connection manager counts the device as done, only the event goes out and the
    // request stays in the queue.
    if (!done) return;
    if (DeviceSettings* settings = DeviceSettings::instance()) settings->writeSdpRecords(device, device->copySdpRecords());
    allowQueries();
    // Read before processNextConnection, which may start another connection; the value is needed
    // again after it.
    bool outgoing = connections()->isOutgoingConnection(device);
    if (connections()->hasRecord(device) && !outgoing && queueHXLPConnection(device, mask))
        platform::log::logDefault(coreLog(),
                                  "outgoing profile connection queud for an incoming connection, Skipping "
                                  "processNextConnection");
    else
        processNextConnection(device);
    if (result != 0) return;
    // An incoming connection with a single service may be followed by the missing ones. The
    // connected services equal mask only while this one is alone, so a second service does not set
    // off another round. HID and devices with kServiceCapabilityNoForcing are left out.
    if (device->getServiceSupport(kServiceCapabilityNoForcing) != kServiceSupportSupported && mask != kServiceHID &&
        !outgoing && getConnectedServices(device) == mask)
        postDelayed(forceDelayMs_, [this, device] { forceMissingServices(device); });
    updateNonA2dpLinkCount(false, mask);
}

// Tells the chipset how many connected devices are not on A2DP and get false from
// OI_DEVMGR_IsMaster, counted only while A2DP has a device. With X on A2DP and such a device Y on
// HID alone, the count is 1. After a connection only a count above 0 is sent, after a
// disconnection only 0.
void ServiceManager::updateNonA2dpLinkCount(bool afterDisconnection, uint32_t mask) {
    if (SystemInfo::instance()->isServiceSupported(kServiceA2DP) == 0) return;
    Service* a2dp = serviceForMask(kServiceA2DP);
    bool a2dpConnected = a2dp && a2dp->hasConnectedDevices();
    int count = 0;
    if (a2dpConnected) {
        std::vector<Device*> devices;
        connections()->getConnectedDevices(devices);
        for (Device* d : devices) {
            if (a2dp->isDeviceConnected(d)) continue;
            OI_BOOL master = FALSE;
            {
                StackLockGuard lock;
                master = OI_DEVMGR_IsMaster(&d->address());
            }
            if (!master) ++count;
        }
    }
    if (!afterDisconnection) {
        if (count > 0)
            postTask(new ManagerTask([count] {
                // The chipset is looked up when the task runs and may be absent.
                if (Chipset* chipset = Chipset::instance()) chipset->notifyNonA2dpLinkCount(count);
            }));
        if (Chipset* chipset = Chipset::instance()) chipset->setNumCompletedPacketsThreshold(1, true);
        return;
    }
    if (count == 0)
        postTask(new ManagerTask([] {
            if (Chipset* chipset = Chipset::instance()) chipset->notifyNonA2dpLinkCount(0);
        }));
    // The threshold set to 1 at a connection goes to 2 when the last A2DP device has left.
    if (mask == kServiceA2DP && !a2dpConnected)
        if (Chipset* chipset = Chipset::instance()) chipset->setNumCompletedPacketsThreshold(2, true);
}

// Runs after a delay, so the connected services are asked for again rather than passed in.
void ServiceManager::forceMissingServices(Device* device) {
    uint32_t connected = getConnectedServices(device);
    constexpr uint32_t kAudio = kServiceHandsfree | kServiceRemote | kServiceA2DP;
    // Without SDP records the device's services cannot be narrowed down, so all three audio
    // services are candidates. With A2DP connected, that leaves Handsfree and Remote as missing.
    uint32_t candidates = device->hasSdpRecords() ? (getSupportedServices(device) & kAudio) : kAudio;
    uint32_t missing = candidates & ~connected;
    // Ends here when the audio services have gone meanwhile or the missing ones have connected by
    // themselves.
    if (!(connected & kAudio) || missing == 0) return;
    // Gives an empty text for an absent bit, as the format takes six strings in any case.
    auto part = [](uint32_t m, uint32_t bit, const char* text) { return (m & bit) ? text : ""; };
    platform::log::logDefault(coreLog(),
                              "Forcing connection of%{public}s%{public}s%{public}s after incoming connection of "
                              "only%{public}s%{public}s%{public}s for device %{private}s",
                              part(missing, kServiceHandsfree, " HFP"), part(missing, kServiceA2DP, " A2DP"),
                              part(missing, kServiceRemote, " AVRCP"), part(connected, kServiceHandsfree, " HFP"),
                              part(connected, kServiceA2DP, " A2DP"), part(connected, kServiceRemote, " AVRCP"),
                              describe(device).c_str());
    {
        MutexGuard g(requestLock_);
        requests_.push_back(newRequest(device, missing));
    }
    // With a connection under way the request waits its turn; otherwise the queue is started here,
    // and null keeps that call from removing a request.
    if (!connections()->isConnectionInProgress()) processNextConnection(nullptr);
}

void ServiceManager::disconnectionAttempt(Device* device, uint32_t mask, int32_t, int) {
    raiseEvent(device, mask, kServiceEventTypeDisconnection, kServiceEventDisconnectionAttempt, 0, 0);
}

void ServiceManager::disconnectionResult(Device* device, uint32_t mask, int32_t profileId, int status, int reason) {
    connections()->disconnectionResult(device, mask, profileId, status, reason);
    raiseEvent(device, mask, kServiceEventTypeDisconnection, kServiceEventDisconnectionResult, status, reason);
    // Remote goes down with A2DP, on the manager's queue and not inside this report.
    if (mask == kServiceA2DP) {
        if (Service* remote = serviceForMask(kServiceRemote))
            postTask(new ManagerTask([remote, device] { remote->disconnectDevice(device); }));
    }
    updateNonA2dpLinkCount(true, mask);
    bool paired = device->isPaired();
    bool f0 = device->supportsZelkoFeature(0), f1 = device->supportsZelkoFeature(1),
         f3 = device->supportsZelkoFeature(3);
    platform::log::logDefault(coreLog(),
                              "ServiceManager disconnection result for %{public}s with service %{public}s (%d), "
                              "profile 0x%x, result %d, reason %d, isPaired %s, bs %s, inear %s, unt %s",
                              describe(device).c_str(), serviceMaskName(mask), mask, profileId, status, reason,
                              paired ? "paired" : "not paired", f0 ? "supported" : "not supported",
                              f1 ? "supported" : "not supported", f3 ? "supported" : "not supported");
    // Reconnecting is considered only when the device's last service has gone.
    if (getConnectedServices(device) != 0) return;
    BD_ADDR delayed;
    {
        MutexGuard g(stateLock_);
        delayed = delayedReconnectAddress_;
    }
    // A stored address wins over the check further down and may name a device other than the one
    // that left. It is used once: it is cleared even when the device is not found or not paired.
    if (!isZeroAddress(delayed)) {
        Device* d = DeviceManager::instance()->getDevice(delayed, false);
        if (d && d->isPaired()) {
            platform::log::logDefault(coreLog(), "quickDisconnect reconnection attempt for %{public}s",
                                      d->addressString().c_str());
            if (int r = connectServices(d, kServiceAll)) platform::log::logError(coreLog(), "result %d", r);
        } else {
            platform::log::logDefault(coreLog(), "QuickDisconnect device not found or not paired");
        }
        MutexGuard g(stateLock_);
        delayedReconnectAddress_ = BD_ADDR{};
        return;
    }
    // The reason, the pairing and the three features must all fit; otherwise nothing is
    // reconnected here.
    if (reason == 10721 && paired && f0 && f1 && f3) {
        platform::log::logDefault(coreLog(), "Post-swap reconnection attempt for %{public}s", describe(device).c_str());
        if (int r = connectServices(device, kServiceAll))
            platform::log::logError(coreLog(), "Reconnection failed with result %d", r);
    }
}

// 0 means that the disconnections were posted; their results come later as events.
int ServiceManager::disconnectServices(Device* device, uint32_t mask) {
    platform::log::logDefault(coreLog(), "Disconnecting services from device %{private}s", describe(device).c_str());
    {
        MutexGuard g(stateLock_);
        if (!stackStarted_) return kResultStackNotStarted;
    }
    // Looser than connectServices, which wants the power on: here only the off state refuses, so
    // services can still be disconnected in between.
    if (PowerManager::instance()->getPowerState() == kPowerOff) return kResultStackNotStarted;
    allowQueries();
    // Drops the device's queued request first, so that it does not bring back what is taken down
    // here, and lets the next device go ahead.
    processNextConnection(device);
    for (Service* s : servicesCopy()) {
        if (!(s->serviceMask() & mask) || !s->isStarted()) continue;
        postTask(new ManagerTask([s, device] { s->disconnectDevice(device); }));
    }
    return 0;
}

// Goes straight to the stack, past the services, and so takes the stack lock itself.
void ServiceManager::disconnectPhysicalLink(Device* device) {
    postTask(new ManagerTask([device] {
        StackLockGuard lock;
        OI_DEVMGR_Disconnect(&device->address());
    }));
}

// Connects nothing now. disconnectionResult uses the address when a device loses its last service;
// there is one place for it, so a second call replaces the first.
void ServiceManager::delayedConnectServices(const BD_ADDR& address) {
    // Six pairs of digits, five colons and the closing zero make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address.addr[0], address.addr[1],
                  address.addr[2], address.addr[3], address.addr[4], address.addr[5]);
    platform::log::logDefault(coreLog(), "delayedConnectServices addr %s", text);
    MutexGuard g(stateLock_);
    delayedReconnectAddress_ = address;
}

void ServiceManager::serviceEvent(Device* device, uint32_t mask, int32_t, int event, int value) {
    Signpost::instance()->traceEvent3to6(static_cast<uint64_t>(SignpostEvent::ServiceEvent));
    raiseEvent(device, mask, kServiceEventTypeProfile, event, value, 0);
}

// ---- Queries -------------------------------------------------------------------------------

uint32_t ServiceManager::getConnectedServices(Device* device) {
    // Asks the services themselves rather than a record; the base class answers no while it is not
    // started.
    uint32_t mask = 0;
    for (Service* s : servicesCopy())
        if (s->isDeviceConnected(device)) mask |= s->serviceMask();
    return mask;
}

uint32_t ServiceManager::getSupportedServices(Device* device) {
    uint32_t mask = 0;
    for (Service* s : servicesCopy())
        if (s->isSupportedByDevice(device)) mask |= s->serviceMask();
    return mask;
}

void ServiceManager::getAdvertisedServices(Device* device, uint32_t mask, bool* advertised, uint32_t* extraMask) {
    *advertised = false;
    // The answer was just set to false, but extraMask is only added to, so the caller has to set
    // it beforehand.
    for (Service* s : servicesCopy()) {
        if (!(s->serviceMask() & mask)) continue;
        bool yes = false;
        uint32_t extra = 0;
        s->isServiceAdvertised(device, &yes, &extra);
        *extraMask |= extra;
        if (!yes) continue;
        platform::log::logDefault(coreLog(), "%{public}s supports device %{private}s", s->getName().c_str(),
                                  describe(device).c_str());
        *advertised = true;
    }
}

void ServiceManager::updateServiceSupport(Device* device) {
    for (Service* s : servicesCopy()) s->updateServiceSupport(device);
}

// The mask may address several services, and 0 comes back whatever they answer.
int ServiceManager::setDeviceCustomProperty(Device* device, uint32_t mask, int key, int value) {
    for (Service* s : servicesCopy())
        if (s->serviceMask() & mask) s->setDeviceCustomProperty(device, key, value);
    return 0;
}

// 1 means that no service has exactly this mask; other answers come from the service.
int ServiceManager::getDeviceCustomProperty(Device* device, uint32_t mask, int key, int* value) {
    Service* s = serviceForMask(mask);
    return s ? s->getDeviceCustomProperty(device, key, value) : 1;
}

int ServiceManager::getDeviceInfoString(Device* device, uint32_t mask, char* buffer, size_t length) {
    Service* s = serviceForMask(mask);
    if (!s) return kResultNoSuchService;
    std::string text = s->getDeviceInfoString(device);
    if (text.empty()) return kResultNoSuchService;
    // The closing zero needs room too: ten characters fit a length of 11, while a length of 10
    // gives 5 and leaves the buffer alone.
    if (text.size() >= length) return 5;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int ServiceManager::collectEirData(uint8_t* out, uint16_t* length, size_t capacity) {
    *length = 0;
    for (Service* s : servicesCopy()) {
        uint8_t buffer[256] = {};
        uint16_t n = 0;
        s->getEirData(buffer, &n);
        // Keeps the copy within the buffer whatever length a service sets. With a capacity of 240
        // and 200 used, 50 more bytes are skipped, yet 30 from a later service still go in.
        n = std::min<uint16_t>(n, sizeof buffer);
        // What does not fit is left out whole rather than cut.
        if (*length + static_cast<size_t>(n) > capacity) continue;
        std::memcpy(out + *length, buffer, n);
        *length = static_cast<uint16_t>(*length + n);
    }
    return 1;
}

// ---- Listeners and events ------------------------------------------------------------------

void ServiceManager::addServiceEventListener(ServiceEventListener* l) {
    MutexGuard g(listenerLock_);
    // Adding twice keeps one entry, so a listener hears an event once.
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end()) listeners_.push_back(l);
}

void ServiceManager::removeServiceEventListener(ServiceEventListener* l) {
    MutexGuard g(listenerLock_);
    auto it = std::find(listeners_.begin(), listeners_.end(), l);
    if (it != listeners_.end()) listeners_.erase(it);
}

int ServiceManager::addSessionCallback(uint32_t session, uint32_t callback, uint32_t maskFilter, uint32_t context) {
    MutexGuard g(callbackLock_);
    // Session and callback together are the key; a repeated call keeps the first filter and
    // context.
    for (auto& r : sessionCallbacks_)
        if (r.session == session && r.callback == callback) return 0;
    sessionCallbacks_.push_back({session, callback, maskFilter, context});
    return 0;
}

int ServiceManager::removeSessionCallback(uint32_t session, uint32_t callback) {
    MutexGuard g(callbackLock_);
    std::erase_if(sessionCallbacks_, [&](const ServiceSessionCallback& r) {
        return r.session == session && r.callback == callback;
    });
    return 0;
}

// Also used by raiseEvent when it meets a session that no longer exists.
void ServiceManager::sessionDetached(uint32_t session) {
    MutexGuard g(callbackLock_);
    std::erase_if(sessionCallbacks_, [session](const ServiceSessionCallback& r) { return r.session == session; });
}

void ServiceManager::raiseEvent(Device* device, uint32_t mask, int eventType, int event, int result, int reason) {
    std::vector<ServiceEventListener*> listeners;
    {
        MutexGuard g(listenerLock_);
        // The calls go through this copy, so a change a listener makes to the list applies from
        // the next event on.
        listeners = listeners_;
    }
    // Listeners get one number: the reason for a disconnection result, otherwise the result.
    // Sessions get the result in both cases.
    int value = event == kServiceEventDisconnectionResult ? reason : result;
    for (ServiceEventListener* l : listeners) l->serviceEvent(device, mask, event, value);

    std::vector<ServiceSessionCallback> callbacks;
    {
        MutexGuard g(callbackLock_);
        callbacks = sessionCallbacks_;
    }
    SessionManager* sessions = SessionManager::instance();
    for (const auto& r : callbacks) {
        // A session hears every event that concerns one of its services: the start and the
        // failure of a whole connect request name all services, and must reach a caller that
        // asked for only some of them.
        if ((r.maskFilter & mask) == 0) continue;
        // The erase works on the member list while the loop walks the copy, so it does not disturb
        // the loop.
        if (!sessions->sessionForHandle(r.session)) {
            sessionDetached(r.session);
            continue;
        }
        if (r.callback == 0) {
            platform::log::logError(coreLog(),
                                    "Invalid fCallback: service %d, eventType %d, event %d, result %d, reason %d", mask,
                                    eventType, event, result, reason);
            continue;
        }
        // A device handle belongs to one session, so it is looked up for each callback.
        uint32_t handle = DeviceManager::instance()->getDeviceHandle(r.session, device);
        if (handle == 0) {
            platform::log::logError(coreLog(), "Service event device handle is NULL");
            continue;
        }
        // The posted call outlives this loop and its list, so it carries its own copy.
        ServiceSessionCallback c = r;
        CallbackMgr::instance()->post(new CallbackTask(c.session, handle, [c, handle, mask, eventType, event, result] {
            InvokeBTServiceEventCallback(c.session, c.callback, handle, mask, static_cast<uint32_t>(eventType),
                                         static_cast<uint32_t>(event), static_cast<uint32_t>(result), c.context);
        }));
    }
}

void ServiceManager::statedump() {
    auto* log = coreLog();
    platform::log::logDefault(log, "statedump: ------------------ Service Manager ------------------");
    platform::log::logDefault(log, "statedump: Supported services:");
    for (Service* s : servicesCopy())
        platform::log::logDefault(log, "statedump:    %{public}s", serviceMaskName(s->serviceMask()));
    platform::log::logDefault(log, "statedump: Services pending stop:");
    // Needed for the second list only; the services above come from a copy.
    MutexGuard g(stopLock_);
    for (Service* s : stoppingServices_)
        platform::log::logDefault(log, "statedump:    %{public}s", serviceMaskName(s->serviceMask()));
}
