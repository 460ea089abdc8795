/*
 * Turns each request into a Job and carries it through the work queue twice. A request or an
 * incoming SDP channel is posted, startQuery hands the query to SdpQueryClient, and queryFinished
 * posts the result back, so that queryCompleted can update the stack and answer the listener from
 * the queue. A queue that refuses work makes the job answer on the spot with 308. lock_ guards the
 * peers, the registration flag and the posting; peers are copied out under it and called after its
 * release.
 */
#include "Server/managers/SdpManager.h"

#include "Server/core/Locks.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"

namespace {

constexpr int kCancelled = 308;

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

SdpManager*& installed() {
    static SdpManager* m = nullptr;
    return m;
}

}  // namespace

// One request: the device, who hears the result, and whether other queries may stay queued.
// Every job is answered exactly once, then freed.
class SdpManager::Job : public SdpQueryOwner {
  public:
    Job(SdpManager* manager, Device* device, SdpQueryListener* listener, bool allowOthers)
        : manager(manager), device(device), listener(listener), allowOthers(allowOthers) {}
    void queryFinished(SdpQuery*, int r) override {
        result = r;
        // A stopped queue (the stack is stopping) cannot carry the result: it is told here.
        if (!manager->postBlock([this] { manager->queryCompleted(this); })) answerAndFree(kCancelled);
    }
    // The job is gone after this call, so callers must not touch it again. A null listener is
    // allowed.
    void answerAndFree(int r) {
        if (listener) listener->sdpQueryComplete(device, r);
        delete this;
    }

    SdpManager* manager;
    Device* device;
    SdpQueryListener* listener;
    int result = 1;
    bool allowOthers;
};

SdpManager* SdpManager::instance() {
    // An installed manager wins; the daemon's own is created only when it is first needed and is
    // never deleted.
    if (installed()) return installed();
    static SdpManager* m = new SdpManager();
    return m;
}

void SdpManager::install(SdpManager* manager) {
    installed() = manager;
}

SdpManager::SdpManager() = default;

SdpManager::~SdpManager() {
    platform::log::logDefault(coreLog(), "SDP Manager deconstructor");
    shutdown();
}

void SdpManager::init() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    // A second init must not register the listener twice.
    if (registered_) return;
    registered_ = true;
    StackManager::instance()->addListener(this);
}

void SdpManager::shutdown() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    if (registered_) StackManager::instance()->removeListener(this);
    registered_ = false;
    queue_.stop();
}

SdpManagerPeers SdpManager::peers() {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return peers_;
}

void SdpManager::setPeers(SdpManagerPeers peers) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    peers_ = std::move(peers);
}

bool SdpManager::drain() {
    return queue_.drain();
}

bool SdpManager::post(Task* task) {
    std::lock_guard<std::recursive_mutex> l(lock_);
    return queue_.post(task);
}

bool SdpManager::postBlock(std::function<void()> block) {
    // Starting and stopping the queue happen under the same lock, so a post falls wholly before or
    // after either.
    std::lock_guard<std::recursive_mutex> l(lock_);
    return queue_.async(std::move(block));
}

void SdpManager::runSdpOnDevice(Device* device, SdpQueryListener* listener, bool allowOthers) {
    if (!device) return;
    platform::log::logDefault(coreLog(), "Running SDP on device %{private}s", device->description().c_str());
    Job* job = new Job(this, device, listener, allowOthers);
    // While the stack does not run the request is answered at once, never dropped.
    if (!postBlock([this, job] { startQuery(job); })) job->answerAndFree(kCancelled);
}

void SdpManager::startQuery(Job* job) {
    SdpQuery* query = new SdpQuery(job->device);
    // Once enqueued the job may be answered and freed on another thread (the stack stopping
    // under it), so nothing of it is read after enqueue.
    const bool allowOthers = job->allowOthers;
    // Cleared before the enqueue, so the new query is not among those dropped. The running query
    // is kept.
    if (!allowOthers) SdpQueryClient::clearQueue(true);
    SdpQueryClient::enqueue(query, job);
    // Set after the enqueue, which would otherwise refuse this very query. With false, later
    // queries are answered with 1 until allowQueries, a request that admits others or the next
    // stack start lifts the ban.
    SdpQueryClient::setQueriesAllowed(allowOthers);
}

void SdpManager::queryCompleted(Job* job) {
    Device* d = job->device;
    platform::log::logDefault(coreLog(), "SDP query has completed for device %{private}s with status %d",
                              d->description().c_str(), job->result);
    uint32_t cod = 0;
    if (!d->getClassOfDevice(cod)) cod = 0;
    std::function<void(const BD_ADDR&)> linkPolicy;
    {
        // lock_ is released before the stack lock is taken below, so the two are not nested here.
        std::lock_guard<std::recursive_mutex> l(lock_);
        linkPolicy = peers_.applyLinkPolicy;
    }
    {
        StackLockGuard lock;
        OI_STATUS s = OI_DEVMGR_SetRemoteDeviceClass(&d->address(), cod);
        if (s != OI_OK) platform::log::logError(coreLog(), "Set Remote Device class failed with %u", unsigned(s));
        if (linkPolicy) linkPolicy(d->address());
    }
    job->answerAndFree(job->result);
}

void SdpManager::cancelQueries(bool keepAllowed) {
    // Forbidden first, so that nothing new can join the queue while it is being cleared.
    if (!keepAllowed) SdpQueryClient::setQueriesAllowed(false);
    SdpQueryClient::clearQueue(true);
}

void SdpManager::allowQueries() {
    SdpQueryClient::setQueriesAllowed(true);
}

bool SdpManager::isQueryInProgress() {
    return SdpQueryClient::isQueryRunning();
}

void SdpManager::handleIncomingSdp(const BD_ADDR& address) {
    // The caller is a stack callback that holds the stack lock, while the task takes that lock
    // itself, hence the post. The address is captured by value because the task outlives the call.
    postBlock([this, address] { incomingSdpTask(address); });
}

void SdpManager::incomingSdpTask(const BD_ADDR& address) {
    uint32_t cod = 0;
    {
        StackLockGuard lock;
        cod = OI_DEVMGR_GetRemoteClassOfDevice(&address);
    }
    DeviceManager* dm = DeviceManager::instance();
    Device* d = dm ? dm->getDevice(address, true) : nullptr;
    if (!d) return;
    dm->setClassOfDevice(d, cod);
    if (d->hasSdpRecords()) return;
    // Makes the query client's state machine choose the device-to-device search, which clears the
    // flag again.
    d->d2dSdp = true;
    SdpManagerPeers peers;
    {
        std::lock_guard<std::recursive_mutex> l(lock_);
        peers = peers_;
    }
    if (peers.updateServiceSupport) peers.updateServiceSupport(d);
    SdpQueryListener* listener = peers.discoveryListener ? peers.discoveryListener() : nullptr;
    // Already on the manager's queue, so the query is started directly.
    startQuery(new Job(this, d, listener, true));
}

void SdpManager::stackDidStart() {
    platform::log::logDefault(coreLog(), "SDP Manager stackDidStart");
    std::lock_guard<std::recursive_mutex> l(lock_);
    // The queue must accept tasks before the stack callbacks are registered, since both incoming
    // SDP and the results of flushed queries are posted to it.
    queue_.start();
    SdpQueryClientPeers peers;
    peers.incomingSdp = [this](const BD_ADDR& a) { handleIncomingSdp(a); };
    // Copied at this moment: a link policy given to setPeers later reaches the query client at the
    // next stack start.
    peers.applyLinkPolicy = peers_.applyLinkPolicy;
    SdpQueryClient::setPeers(std::move(peers));
    SdpQueryClient::registerStackCallbacks();
    SdpQueryClient::setQueriesAllowed(true);
}

void SdpManager::stackWillStop() {
    platform::log::logDefault(coreLog(), "SDP Manager stackWillStop");
    {
        std::lock_guard<std::recursive_mutex> l(lock_);
        // Stopped before the queries are answered below, so queryFinished can no longer post and
        // answers with 308 directly.
        queue_.stop();
        SdpQueryClient::stackWillStop();
    }
    // The running query's completion will reach nobody: its job is answered now, once. Waiting
    // queries hear 308 through their jobs, whose results the stopped queue cannot carry.
    if (SdpQueryOwner* owner = SdpQueryClient::detachCurrent()) static_cast<Job*>(owner)->answerAndFree(kCancelled);
    SdpQueryClient::clearQueue(false);
}
