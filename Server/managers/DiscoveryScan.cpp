/*
 * Drives four kinds of Bluetooth scan as state machines: an inquiry with name and service lookups,
 * a shorter inquiry cut off once a device needs a service lookup, a single name request, and a
 * check of paired devices. start() informs the owner and runs step(), which acts on the current
 * mode; completions update the work lists and step again until end() reports the result. The stack
 * carries a scan's numeric id as context, and a shared registry turns it back into an object.
 * stop() marks the mode finished and cancels outstanding work, leaving end() to a later completion
 * or step.
 */
#include "Server/managers/DiscoveryScan.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "Server/managers/DeviceManager.h"
#include "Server/managers/SdpManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_eir.h"
#include "stack/hci/hci_api.h"
#include "stack/runtime/debug.h"

// Stack callbacks and SDP completions never touch a scan's state where they arrive: kinds 0-2
// copy what they carry into work for the object's own queue. Objects are shared: the work and
// the callbacks hold the object only while they run, so the owner may drop it at any time.

namespace {

platform::log::Log* discoveryLog() {
    return logHandle(LogCategory::Discovery);
}

constexpr OI_UINT32 kGeneralInquiryLap = 0x9E8B33;
constexpr OI_UINT8 kClassicInquiryLength = 4;  // 5.12 s
constexpr OI_UINT8 kMaxResponses = 64;
constexpr OI_UINT8 kNameTimeoutSeconds = 4;
// Inquiry lengths count periods of 1.28 s, so 2 gives 2.56 s for a first scan and 3 gives 3.84 s
// for later ones.
constexpr OI_UINT8 kD2dFirstInquiryLength = 2;
constexpr OI_UINT8 kD2dInquiryLength = 3;
// Page timeouts count slots of 0.625 ms: 2160 x 0.625 ms = 1350 ms and 8192 x 0.625 ms = 5120 ms.
constexpr uint16_t kShortPageTimeout = 2160;  // 1.35 s
constexpr uint16_t kPageTimeout = 8192;       // 5.12 s
// Result of a name request scan that is stepped in any mode but the created one.
constexpr int kInvalidScanState = 114;

// What a scan object reaches from its destructor and its steps lives to the process's very end:
// the last holder of a scan can be the work on its own queue, which may still be finishing
// while the process exits and destroys its static objects.
struct ScanShared {
    std::mutex registryLock;
    // Raw pointers that own nothing. An entry may only be followed under registryLock, because the
    // destructor takes the same lock to remove it before the base object goes away.
    std::map<uint32_t, BaseScanObj*> registry;
    uint32_t nextId = 1;
    std::mutex pairedLock;
    // Replaces the device manager as the source of paired devices while set. It returns false on
    // failure, and the scan then works with an empty list.
    std::function<bool(std::vector<Device*>&)> pairedSource;
};
ScanShared& scanShared() {
    static ScanShared* s = new ScanShared();
    return *s;
}

std::mutex g_timingsLock;
ScanTimings g_timings;

void sleepMs(uint64_t ms) {
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// An inquiry result copied off the stack thread, with its EIR bytes.
struct CopiedResult {
    InquiryResult result;
    std::vector<uint8_t> eir;
    // The response and its EIR block belong to the stack, so both are copied before the callback
    // returns. A non-null eir must point to a full OI_EIR_BLOCK_SIZE bytes, since that many are
    // read whatever the data's real length.
    explicit CopiedResult(const OI_HCI_INQUIRY_RESPONSE* r) {
        result.address = r->addr;
        result.classOfDevice = r->classOfDevice;
        result.rssi = r->rssi;
        if (r->eir) eir.assign(r->eir, r->eir + OI_EIR_BLOCK_SIZE);
    }
    // The returned eir points into this object's vector, so the view is only usable while the copy
    // lives. A handler must not keep the pointer.
    InquiryResult view() const {
        InquiryResult r = result;
        r.eir = eir.empty() ? nullptr : eir.data();
        return r;
    }
};

std::string copiedName(const OI_CHAR* name) {
    if (!name) return std::string();
    // The controller's name field is at most 248 bytes and need not be terminated.
    return std::string(name, strnlen(name, 248));
}

Device* deviceOf(const BD_ADDR& address) {
    return DeviceManager::instance()->getDevice(address, true);
}

// An inquiry can report the same device several times; one entry is enough, and the first report
// decides its place in the list.
void appendOnce(std::vector<Device*>& list, Device* d) {
    if (!deviceListContains(list, d)) list.push_back(d);
}

// Seconds since the Unix epoch, independent of the time zone. The 32 bits last until early 2106.
uint32_t localWallClockSeconds() {
    return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace

const char* scanKindName(uint32_t kind) {
    switch (kind) {
        case kScanClassic:
            return "Bluetooth";
        case kScanDeviceToDevice:
            return "DeviceToDevice";
        case kScanNameRequest:
            return "Name Request";
        case kScanInRange:
            return "In range";
        default:
            return "Unknown";
    }
}

// Affects running scans too: each delay is read when its step is reached, so a scan already under
// way uses the new value for delays it has not read yet.
void setScanTimings(const ScanTimings& timings) {
    std::lock_guard<std::mutex> l(g_timingsLock);
    g_timings = timings;
}

ScanTimings scanTimings() {
    std::lock_guard<std::mutex> l(g_timingsLock);
    return g_timings;
}

// ---- Base ----------------------------------------------------------------------------------

BaseScanObj::BaseScanObj(uint32_t kind, DiscoveryScanListener* owner) : kind_(kind), owner_(owner) {
    ScanShared& s = scanShared();
    std::lock_guard<std::mutex> l(s.registryLock);
    id_ = s.nextId++;
    // Zero is skipped when the counter wraps, so no scan gets the id 0: after 0xFFFFFFFF comes 1.
    if (s.nextId == 0) s.nextId = 1;
    s.registry[id_] = this;
}

// Unregistering comes first, so a late stack callback finds no object for this id. Work still
// queued holds only a weak pointer that can no longer be locked, so it does not touch the derived
// parts, which are already destroyed here. The queue is stopped before it is deleted.
BaseScanObj::~BaseScanObj() {
    {
        ScanShared& s = scanShared();
        std::lock_guard<std::mutex> l(s.registryLock);
        s.registry.erase(id_);
    }
    if (queue_) {
        queue_->stop();
        delete queue_;
    }
}

// The weak pointer is locked while registryLock is held, which keeps the destructor from finishing
// in between. The caller receives a share of the ownership, so the object stays valid for as long
// as the result is held. An unknown id gives null.
std::shared_ptr<BaseScanObj> BaseScanObj::find(uint32_t id) {
    ScanShared& s = scanShared();
    std::lock_guard<std::mutex> l(s.registryLock);
    auto it = s.registry.find(id);
    if (it == s.registry.end()) return nullptr;
    // Null once the last holder let go (the destructor is about to unregister it).
    return it->second->weak_from_this().lock();
}

void BaseScanObj::startOwnQueue(const char* label) {
    queue_ = new WorkQueue(label);
    queue_->start();
}

// The object must be owned by a shared_ptr: the work captures a weak pointer, and if that cannot
// be locked when the work's turn comes, the work is silently dropped even though posting
// succeeded. False is returned when there is no queue, which callers use to run the step in place.
// A delay of 0 posts at once.
bool BaseScanObj::postOwn(std::function<void(BaseScanObj*)> work, uint64_t delayMs) {
    if (!queue_) return false;
    std::weak_ptr<BaseScanObj> weak = weak_from_this();
    auto run = [weak, work = std::move(work)] {
        if (std::shared_ptr<BaseScanObj> self = weak.lock()) work(self.get());
    };
    return delayMs ? queue_->asyncAfter(delayMs, std::move(run)) : queue_->async(std::move(run));
}

// Entry point for stack callbacks, which know only the id. A callback that outlives its scan is
// dropped here and returns false.
bool BaseScanObj::postTo(uint32_t id, std::function<void(BaseScanObj*)> work) {
    std::shared_ptr<BaseScanObj> o = find(id);
    return o && o->postOwn(std::move(work));
}

void BaseScanObj::start() {
    {
        MutexGuard g(lock_);
        if (running_) {
            OI_AssertCapture();
            return;
        }
        running_ = true;
    }
    // The owner hears of the start before the first step, so no result or completion from a step
    // can precede it. lock_ is already released, which lets the owner call back into the scan.
    owner_->scanStarted(this);
    // The steps sleep and wait on the stack: they run on the object's own queue where it has one.
    if (!postOwn([](BaseScanObj* o) { o->stepLogged(); })) stepLogged();
}

// Reports the end with result 0 without cancelling anything in the stack. Where there is a queue,
// the owner has to keep the object until scanCompleted arrives, or the posted work is dropped with
// it.
void BaseScanObj::abandon() {
    if (!postOwn([](BaseScanObj* o) { o->end(0); })) end(0);
}

void BaseScanObj::stepLogged() {
    platform::log::logDefault(discoveryLog(), "Stepping scan with mode %u", mode());
    step();
}

void BaseScanObj::logStop() {
    platform::log::logDefault(discoveryLog(), "Stopping scan with mode %u", mode());
}

bool BaseScanObj::isRunning() {
    MutexGuard g(lock_);
    return running_;
}

// Only a snapshot, as stop() can change the mode from another thread right afterwards. Code that
// must decide and change the mode or a work list as one action takes modeLock_ itself.
uint32_t BaseScanObj::mode() {
    MutexGuard g(modeLock_);
    return mode_;
}

void BaseScanObj::setMode(uint32_t mode) {
    MutexGuard g(modeLock_);
    mode_ = mode;
}

// running_ is cleared before the owner is told, so isRunning() is already false inside
// scanCompleted.
void BaseScanObj::end(int result) {
    {
        MutexGuard g(lock_);
        running_ = false;
    }
    owner_->scanCompleted(this, result);
}

// Stores the result in the device manager first, then lets the owner judge the device on the
// updated properties. When no device comes back, needs and match stay as they were, so callers
// initialise them and return early.
Device* BaseScanObj::evaluateResult(const InquiryResult& result, uint32_t& needs, bool& match,
                                    bool& nameComplete) {
    bool eirFresh = false;
    Device* device =
        DeviceManager::instance()->deviceFound(result, PropertyTime::now(), eirFresh, nameComplete);
    if (device) match = owner_->evaluateDevice(device, &needs, eirFresh);
    return device;
}

// Picks the device and sets the matching mode under one lock. The device stays at the front of the
// list until its SDP completion removes it, so a handler that did not remove it would make the
// next step query the same device again.
Device* BaseScanObj::nextSdpDevice(const std::vector<Device*>& sdpList) {
    MutexGuard g(modeLock_);
    mode_ = sdpList.empty() ? kScanModeFinished : kScanModeSdp;
    return sdpList.empty() ? nullptr : sdpList.front();
}

// The stack lock covers only the start call and is released before end() runs the owner's code. A
// refused start finishes the scan with the stack's status, since no completion will come to do it;
// without a failureFormat the failure is not logged but still reaches the owner.
void BaseScanObj::startStep(const std::function<OI_STATUS()>& start, uint32_t nextMode,
                            const char* failureFormat) {
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = start();
    }
    if (s != OI_OK) {
        if (failureFormat) platform::log::logError(discoveryLog(), failureFormat, s);
        setMode(kScanModeFinished);
        end(s);
        return;
    }
    setMode(nextMode);
}

// Blocks the thread that runs the step for the whole delay. The mode is already finished by then,
// so a stop() during the sleep has nothing left to cancel.
void BaseScanObj::endAfter(uint64_t delayMs) {
    platform::log::logDefault(discoveryLog(), "Sleeping %u ms before ending scan", unsigned(delayMs));
    sleepMs(delayMs);
    end(0);
}

template <class Scan>
void BaseScanObj::postResult(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context,
                             void (Scan::*handle)(const InquiryResult&)) {
    // The cast below relies on the context being the id of a Scan: each class hands the stack its
    // own static callbacks together with its own id.
    if (!response) return;
    auto copy = std::make_shared<CopiedResult>(response);
    postTo(context, [copy, handle](BaseScanObj* o) { (static_cast<Scan*>(o)->*handle)(copy->view()); });
}

// SDP completions arrive on the object itself, so no id lookup is needed. The device pointer is
// passed on without ownership and must stay valid until the work runs.
template <class Scan>
void BaseScanObj::postSdp(Device* device, void (Scan::*handle)(Device*)) {
    postOwn([device, handle](BaseScanObj* o) { (static_cast<Scan*>(o)->*handle)(device); });
}

template <class Scan>
void BaseScanObj::postName(OI_STATUS status, const BD_ADDR* address, const OI_CHAR* name, OI_UINT32 context,
                           void (Scan::*handle)(OI_STATUS, const BD_ADDR&, const std::string&, bool)) {
    if (!address) return;
    BD_ADDR a = *address;
    std::string text = copiedName(name);
    // Keeps a missing name apart from an empty one, since both become an empty string in the copy.
    bool have = name != nullptr;
    postTo(context, [status, a, text, have, handle](BaseScanObj* o) {
        (static_cast<Scan*>(o)->*handle)(status, a, text, have);
    });
}

// ---- Classic inquiry -----------------------------------------------------------------------

ScanObj::ScanObj(DiscoveryScanListener* owner) : BaseScanObj(kScanClassic, owner) {
    startOwnQueue("BT ScanObj");
}

ScanObj::~ScanObj() = default;

void ScanObj::inquiryResult(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context) {
    postResult(response, context, &ScanObj::handleResult);
}

void ScanObj::inquiryComplete(OI_STATUS status, OI_UINT32 context) {
    postTo(context, [status](BaseScanObj* o) { static_cast<ScanObj*>(o)->handleInquiryComplete(status); });
}

void ScanObj::nameComplete(OI_STATUS status, const BD_ADDR* address, const OI_CHAR* name, OI_UINT32 context) {
    postName(status, address, name, context, &ScanObj::handleName);
}

void ScanObj::sdpQueryComplete(Device* device, int) {
    postSdp(device, &ScanObj::handleSdp);
}

// Names come before services, because a new name can change what a device needs. For example, if A
// needs its name and B needs SDP, the modes run created, inquiry, name request (A), SDP (B),
// finished. After a stop() the finished mode makes whichever step comes next end the scan with 0.
void ScanObj::step() {
    uint32_t m = mode();
    if (m == kScanModeFinished) {
        end(0);
        return;
    }
    if (m == kScanModeCreated) {
        platform::log::logDefault(discoveryLog(), "Scanning for %u scan periods (%u x 1.28s)",
                                  unsigned(kClassicInquiryLength), unsigned(kClassicInquiryLength));
        startStep(
            [this] {
                return OI_DEVMGR_StartInquiry(kGeneralInquiryLap, kClassicInquiryLength, kMaxResponses,
                                              inquiryResult, inquiryComplete, id());
            },
            kScanModeInquiry);
        return;
    }
    if (m == kScanModeInquiry || m == kScanModeNameRequest) {
        Device* first = nullptr;
        {
            MutexGuard g(modeLock_);
            if (!nameRequests_.empty()) first = nameRequests_.front();
        }
        if (first) {
            BD_ADDR a = first->address();
            startStep(
                [&] { return OI_DEVMGR_RemoteNameRequest(nameComplete, &a, kNameTimeoutSeconds, id()); },
                kScanModeNameRequest);
            return;
        }
    }
    stepSdp();
}

void ScanObj::stepSdp() {
    if (Device* first = nextSdpDevice(sdpList_))
        SdpManager::instance()->runSdpOnDevice(first, this, true);
    else
        endAfter(scanTimings().classicEndDelayMs);
}

// Lookups are only collected here, as they wait for the inquiry to complete. A device is reported
// at once as found or lost, and can be reported again after its lookups.
void ScanObj::handleResult(const InquiryResult& result) {
    uint32_t needs = 0;
    bool match = false, nameComplete = false;
    Device* device = evaluateResult(result, needs, match, nameComplete);
    if (!device) return;
    {
        MutexGuard g(modeLock_);
        if ((needs & kScanNeedsName) && !nameComplete) appendOnce(nameRequests_, device);
        if (needs & kScanNeedsSdp) appendOnce(sdpList_, device);
    }
    if (match)
        owner_->deviceFound(device);
    else
        owner_->deviceLost(device);
}

// Any status but OK skips the collected lookups and becomes the scan's result.
void ScanObj::handleInquiryComplete(OI_STATUS status) {
    if (status == OI_OK) {
        stepLogged();
        return;
    }
    setMode(kScanModeFinished);
    end(status);
}

void ScanObj::handleName(OI_STATUS status, const BD_ADDR& address, const std::string& name, bool haveName) {
    Device* device = deviceOf(address);
    if (!device) {
        stepLogged();
        return;
    }
    if (status == OI_OK && haveName) {
        device->setName(name, PropertyTime::now());
        owner_->nameChanged(device);
    }
    // The device is judged again with the new name, which may now call for SDP. It leaves the name
    // list even when the request failed; otherwise the next step would ask for the same name
    // again.
    uint32_t needs = 0;
    owner_->evaluateDevice(device, &needs, false);
    {
        MutexGuard g(modeLock_);
        deviceListRemove(nameRequests_, device);
        if (needs & kScanNeedsSdp) appendOnce(sdpList_, device);
    }
    stepLogged();
}

void ScanObj::handleSdp(Device* device) {
    {
        MutexGuard g(modeLock_);
        deviceListRemove(sdpList_, device);
    }
    owner_->deviceFound(device);
    stepLogged();
}

// The old mode decides what to cancel, so it is read and replaced under one lock. The device being
// named is saved before the list is cleared, because its address is needed for the cancel. In the
// created mode nothing runs in the stack, and the pending first step ends the scan.
void ScanObj::stop() {
    logStop();
    uint32_t m;
    Device* naming = nullptr;
    {
        MutexGuard g(modeLock_);
        m = mode_;
        if (m == kScanModeNameRequest) {
            if (!nameRequests_.empty()) naming = nameRequests_.front();
            nameRequests_.clear();
        }
        if (m == kScanModeSdp) sdpList_.clear();
        mode_ = kScanModeFinished;
    }
    if (m == kScanModeInquiry) {
        StackLockGuard lock;
        OI_DEVMGR_CancelInquiry(inquiryComplete, id());
    } else if (m == kScanModeNameRequest && naming) {
        BD_ADDR a = naming->address();
        StackLockGuard lock;
        OI_DEVMGR_CancelRemoteNameRequest(&a);
    } else if (m == kScanModeSdp) {
        SdpManager::instance()->cancelQueries(true);
    }
}

// ---- Device to device ----------------------------------------------------------------------

D2DScanObj::D2DScanObj(DiscoveryScanListener* owner, bool firstScan)
    : BaseScanObj(kScanDeviceToDevice, owner), firstScan_(firstScan) {
    startOwnQueue("BT D2DScanObj");
}

D2DScanObj::~D2DScanObj() = default;

void D2DScanObj::inquiryResult(const OI_HCI_INQUIRY_RESPONSE* response, OI_UINT32 context) {
    postResult(response, context, &D2DScanObj::handleResult);
}

void D2DScanObj::inquiryComplete(OI_STATUS status, OI_UINT32 context) {
    postTo(context, [status](BaseScanObj* o) {
        auto* d = static_cast<D2DScanObj*>(o);
        if (status == OI_OK) {
            d->stepLogged();
            return;
        }
        d->setMode(kScanModeFinished);
        d->end(status);
    });
}

void D2DScanObj::cancelComplete(OI_STATUS, OI_UINT32 context) {
    postTo(context, [](BaseScanObj* o) { static_cast<D2DScanObj*>(o)->handleCancelComplete(); });
}

void D2DScanObj::sdpQueryComplete(Device* device, int) {
    postSdp(device, &D2DScanObj::handleSdp);
}

void D2DScanObj::step() {
    uint32_t m = mode();
    if (m == kScanModeFinished) {
        end(0);
        return;
    }
    if (m == kScanModeCreated) {
        if (firstScan_) {
            uint64_t delay = scanTimings().d2dFirstDelayMs;
            platform::log::logDefault(discoveryLog(), "Sleeping %u ms before starting first scan",
                                      unsigned(delay));
            sleepMs(delay);
            // stop() can arrive during the sleep, when there is no inquiry to cancel yet. Without
            // this second check the inquiry would start after the stop.
            if (mode() == kScanModeFinished) {
                end(0);
                return;
            }
        }
        OI_UINT8 length = firstScan_ ? kD2dFirstInquiryLength : kD2dInquiryLength;
        platform::log::logDefault(discoveryLog(), "Scanning for %u scan periods (%u x 1.28s)",
                                  unsigned(length), unsigned(length));
        startStep(
            [&] {
                return OI_DEVMGR_StartInquiry(kGeneralInquiryLap, length, kMaxResponses, inquiryResult,
                                              inquiryComplete, id());
            },
            kScanModeInquiry, "Failed to perform inquiry with result %{bluetooth:OI_STATUS}u");
        return;
    }
    if (Device* first = nextSdpDevice(sdpList_))
        SdpManager::instance()->runSdpOnDevice(first, this, true);
    else
        nothingLeft();
}

// With restartPending_ set, a cancel is still on its way although the list is already empty.
// Clearing the flag and returning leaves the end to handleCancelComplete, which then finds it
// clear and calls end(0); ending here as well would report completion twice.
void D2DScanObj::nothingLeft() {
    {
        MutexGuard g(modeLock_);
        if (restartPending_) {
            // The cancel's completion runs the list.
            restartPending_ = false;
            return;
        }
    }
    endAfter(scanTimings().d2dEndDelayMs);
}

// The first device that needs SDP arms a timer to cut the inquiry short. With a delay of 1000 ms,
// devices seen at 0 and 400 ms are both covered by the one cancel at 1000 ms. Devices that do not
// match are not reported as lost in this kind of scan.
void D2DScanObj::handleResult(const InquiryResult& result) {
    uint32_t needs = 0;
    bool match = false, nameComplete = false;
    Device* device = evaluateResult(result, needs, match, nameComplete);
    if (!device) return;
    if (match) owner_->deviceFound(device);
    bool arm = false;
    {
        MutexGuard g(modeLock_);
        if (mode_ != kScanModeFinished && (needs & kScanNeedsSdp)) {
            device->d2dSdp = true;
            appendOnce(sdpList_, device);
            // A later device does not postpone a cancel already posted.
            if (!timerPosted_) timerPosted_ = arm = true;
        }
    }
    if (arm)
        postOwn([](BaseScanObj* o) { static_cast<D2DScanObj*>(o)->cancelTimerFired(); },
                scanTimings().d2dCancelDelayMs);
}

void D2DScanObj::cancelTimerFired() {
    bool cancel = false;
    {
        MutexGuard g(modeLock_);
        // Only a running inquiry is worth cancelling. If it has already completed, the SDP list is
        // being worked through and the timer has nothing to do.
        if (mode_ == kScanModeInquiry) cancel = restartPending_ = true;
    }
    if (!cancel) {
        MutexGuard g(modeLock_);
        timerPosted_ = false;
        return;
    }
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_DEVMGR_CancelInquiry(cancelComplete, id());
    }
    // No cancel completion will follow, so the flag must be cleared or nothingLeft would wait for
    // it and the scan would not end. The inquiry's own completion runs the list instead.
    if (s != OI_OK) {
        MutexGuard g(modeLock_);
        restartPending_ = false;
    }
}

// A flag still set means the list has yet to be run, so the scan moves to SDP. A clear flag means
// nothingLeft has already seen the list empty, and only the end remains.
void D2DScanObj::handleCancelComplete() {
    bool restart;
    {
        MutexGuard g(modeLock_);
        timerPosted_ = false;
        restart = restartPending_;
        restartPending_ = false;
    }
    if (restart) {
        setMode(kScanModeSdp);
        step();
        return;
    }
    end(0);
}

void D2DScanObj::handleSdp(Device* device) {
    {
        MutexGuard g(modeLock_);
        deviceListRemove(sdpList_, device);
    }
    uint32_t needs = 0;
    // A change is reported only if the device matches and the query left nothing open. A device
    // that still needs something is passed over without a second query, and the scan steps on
    // either way.
    if (owner_->evaluateDevice(device, &needs, false) && needs == 0) owner_->deviceChanged(device);
    stepLogged();
}

void D2DScanObj::stop() {
    logStop();
    uint32_t m;
    {
        MutexGuard g(modeLock_);
        // Devices still waiting lose the mark handleResult gave them, as their query will not run.
        // The list itself can stay, because a step in the finished mode ends before looking at it.
        for (Device* d : sdpList_) d->d2dSdp = false;
        m = mode_;
        mode_ = kScanModeFinished;
    }
    if (m == kScanModeInquiry) {
        StackLockGuard lock;
        OI_DEVMGR_CancelInquiry(inquiryComplete, id());
    } else if (m == kScanModeSdp) {
        SdpManager::instance()->cancelQueries(true);
    }
}

// ---- One remote name -----------------------------------------------------------------------

NameRequestScanObj::NameRequestScanObj(DiscoveryScanListener* owner, Device* device)
    : BaseScanObj(kScanNameRequest, owner), device_(device) {
    startOwnQueue("BT NameRequestScanObj");
}

NameRequestScanObj::~NameRequestScanObj() = default;

void NameRequestScanObj::nameComplete(OI_STATUS status, const BD_ADDR* address, const OI_CHAR* name,
                                      OI_UINT32 context) {
    postName(status, address, name, context, &NameRequestScanObj::handleName);
}

// Good for a single step. A stop() before that step leaves the mode finished, so the scan then
// ends with 114 rather than with 0 as the inquiry scans do.
void NameRequestScanObj::step() {
    uint32_t m = mode();
    if (m != kScanModeCreated) {
        setMode(kScanModeFinished);
        end(kInvalidScanState);
        return;
    }
    BD_ADDR a = device_->address();
    startStep([&] { return OI_DEVMGR_RemoteNameRequest(nameComplete, &a, kNameTimeoutSeconds, id()); },
              kScanModeNameRequest);
}

// The scan ends with 0 even when the name could not be read; the owner can tell only by the
// absence of nameChanged. A request the stack refuses to start does end with its status.
void NameRequestScanObj::handleName(OI_STATUS status, const BD_ADDR& address, const std::string& name,
                                    bool haveName) {
    Device* device = deviceOf(address);
    if (status == OI_OK && haveName && device) {
        device->setName(name, PropertyTime::now());
        owner_->nameChanged(device);
    }
    setMode(kScanModeFinished);
    end(0);
}

void NameRequestScanObj::stop() {
    logStop();
    uint32_t m;
    {
        MutexGuard g(modeLock_);
        m = mode_;
        if (m == kScanModeNameRequest || m == kScanModeCreated) mode_ = kScanModeFinished;
    }
    if (m == kScanModeNameRequest) {
        BD_ADDR a = device_->address();
        StackLockGuard lock;
        OI_DEVMGR_CancelRemoteNameRequest(&a);
    }
}

// ---- Paired devices in range ---------------------------------------------------------------

InRangeScanObj::InRangeScanObj(DiscoveryScanListener* owner, uint32_t mask)
    : BaseScanObj(kScanInRange, owner), mask_(mask) {}

InRangeScanObj::~InRangeScanObj() = default;

void InRangeScanObj::setPairedDevicesSource(std::function<bool(std::vector<Device*>&)> source) {
    ScanShared& s = scanShared();
    std::lock_guard<std::mutex> l(s.pairedLock);
    s.pairedSource = std::move(source);
}

namespace {

bool pairedClassicDevices(std::vector<Device*>& out) {
    std::function<bool(std::vector<Device*>&)> source;
    {
        ScanShared& s = scanShared();
        std::lock_guard<std::mutex> l(s.pairedLock);
        source = s.pairedSource;
    }
    // Called on a copy after the lock is released, so a slow source does not block
    // setPairedDevicesSource and may even call it.
    if (source) return source(out);
    for (Device* d : DeviceManager::instance()->devices())
        if (d->isPaired()) out.push_back(d);
    return true;
}

void pageTimeoutDone(OI_STATUS status) {
    if (status != OI_OK) platform::log::logError(discoveryLog(), "Failed to set page timeout.");
}

}  // namespace

// Failures appear in two places: a refused command is logged here with the caller's text, while
// one the controller rejects later is logged by pageTimeoutDone. Neither stops the scan.
void InRangeScanObj::writePageTimeout(uint16_t slots, const char* failure) {
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_HCI_WritePageTimeout(pageTimeoutDone, slots);
    }
    if (s != OI_OK) platform::log::logError(discoveryLog(), "%{public}s", failure);
}

void InRangeScanObj::step() {
    uint32_t m = mode();
    if (m == kScanModeCreated) {
        std::vector<Device*> paired;
        if (!pairedClassicDevices(paired)) paired.clear();
        // Most recently seen devices are checked first; those with equal times keep the order of
        // the source.
        std::stable_sort(paired.begin(), paired.end(),
                         [](Device* a, Device* b) { return a->getLastSeenTime() > b->getLastSeenTime(); });
        {
            MutexGuard g(modeLock_);
            for (Device* d : paired) {
                // One requested service of unknown support is enough to check a device. With mask
                // 0x5, bits 0x1 and 0x4 are tested: a device with 0x1 known and 0x4 unknown is
                // listed, one with both known is skipped. The loop ends when the shift pushes the
                // top bit out and bit becomes 0.
                for (uint32_t bit = 1; bit != 0; bit <<= 1) {
                    if (!(mask_ & bit)) continue;
                    if (d->getServiceSupport(bit) != kServiceSupportUnknown) continue;
                    platform::log::logDefault(discoveryLog(),
                                              "Checking device %{private}s with last seen time %u",
                                              d->addressString().c_str(), d->getLastSeenTime());
                    appendOnce(checkList_, d);
                    break;
                }
            }
            collected_ = !paired.empty();
        }
        next(true);
        return;
    }
    next(false);
}

// Starts the query for the front device or finishes the scan. The short page timeout is written
// once, with the first device, and holds for those that follow; the normal value is written back
// before the end, even when there was no device to check.
void InRangeScanObj::next(bool first) {
    Device* device = nullptr;
    bool shortTimeout = false;
    {
        MutexGuard g(modeLock_);
        if (mode_ != kScanModeFinished && !checkList_.empty()) {
            mode_ = kScanModeSdp;
            device = checkList_.front();
            shortTimeout = first && collected_;
        } else {
            mode_ = kScanModeFinished;
        }
    }
    if (device) {
        SdpManager::instance()->runSdpOnDevice(device, this, true);
        if (shortTimeout) writePageTimeout(kShortPageTimeout, "Failed to write page timeout.");
        return;
    }
    writePageTimeout(kPageTimeout, "Failed to rewrite page timeout.");
    end(0);
}

void InRangeScanObj::sdpQueryComplete(Device* device, int result) {
    // The caller's queue: the object stays while this runs even if its owner drops it.
    std::shared_ptr<BaseScanObj> self = weak_from_this().lock();
    if (!self) return;
    {
        MutexGuard g(modeLock_);
        deviceListRemove(checkList_, device);
    }
    if (result == 0) {
        // The time is stored two minutes ahead: at 1000000 it becomes 1000120. The next scan of
        // this kind therefore sorts the device before one stamped with the current time.
        device->setLastSeenTime(localWallClockSeconds() + 120);
        owner_->deviceFound(device);
    }
    // A device that did not answer is only dropped from the list, not reported as lost, and the
    // next one gets its turn. After a stop() the list is empty, so this step restores the page
    // timeout and ends the scan.
    stepLogged();
}

void InRangeScanObj::stop() {
    logStop();
    uint32_t m;
    {
        MutexGuard g(modeLock_);
        m = mode_;
        // Cleared before the query is cancelled, so that its completion finds no further device to
        // start.
        if (m == kScanModeSdp) checkList_.clear();
        if (m == kScanModeSdp || m == kScanModeCreated) mode_ = kScanModeFinished;
    }
    if (m == kScanModeSdp)
        SdpManager::instance()->cancelQueries(true);
    else if (m != kScanModeFinished && m != kScanModeCreated)
        platform::log::logError(discoveryLog(), "Invalid scan state.");
}
