#include "Server/managers/DiscoveryManager.h"

#include <algorithm>
#include <cstring>

#include "Server/core/CallbackMgr.h"
#include "Server/core/Session.h"
#include "Server/core/SystemInfo.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/SdpDataElement.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "Server/platform/Replaceable.h"

// Lock order: the scan lock may be held while the state, pause or agent locks are taken, and
// while an agent is told something; an agent never calls back into the manager under its own
// locks.

namespace {

platform::log::Log* discoveryLog() {
    return logHandle(LogCategory::Discovery);
}

platform::log::Log* sessionLog() {
    return logHandle(LogCategory::Privacy);
}

std::string sessionNameOf(uint32_t handle) {
    Session* s = SessionManager::instance()->sessionForHandle(handle);
    return s ? s->getName() : std::string("(NULL)");
}

const char* statusEventText(uint32_t event) {
    switch (event) {
        case kDiscoveryScanStartedEvent:
            return "scan started";
        case kDiscoveryScanStoppedEvent:
            return "scan stopped";
        case kDiscoveryQueryStartedEvent:
            return "query started";
        case kDiscoveryQueryStoppedEvent:
            return "query stopped";
        default:
            return "unknown";
    }
}

const char* deviceEventText(uint32_t event) {
    switch (event) {
        case kDiscoveryDeviceFoundEvent:
            return "device found";
        case kDiscoveryDeviceLostEvent:
            return "device lost";
        case kDiscoveryDeviceChangedEvent:
            return "device changed";
        default:
            return "unknown";
    }
}

bool badKey(const uint8_t* bytes, size_t length) {
    return !bytes || length < 1 || length > kDiscoveryMaxKeyLength;
}

bool sameKey(const std::vector<uint8_t>& key, const uint8_t* bytes, size_t length) {
    return key.size() == length && std::memcmp(key.data(), bytes, length) == 0;
}

constexpr uint32_t kSweepTimeoutSeconds = 20;
constexpr int kNameChangedEvent = 701;
constexpr uint16_t kDirtyByteAttribute = 0xF000;

DiscoveryManager* makeDefaultDiscoveryManager() {
    return new DiscoveryManager();
}

}  // namespace

// ---- Agent ---------------------------------------------------------------------------------

DiscoveryAgent::DiscoveryAgent(uint32_t session) : session_(session) {}

DiscoveryAgent::~DiscoveryAgent() = default;

std::string DiscoveryAgent::sessionName() {
    return sessionNameOf(session_);
}

uint32_t DiscoveryAgent::mask() {
    return mask_.load();
}

bool DiscoveryAgent::firstScan() {
    return firstScan_.load();
}

int DiscoveryAgent::addCallbacks(uint32_t handle, BTCallback statusCallback, BTCallback deviceCallback,
                                 BTContext context) {
    MutexGuard g(registrationLock_);
    for (const Registration& r : registrations_)
        if (r.handle == handle && r.statusCallback == statusCallback && r.deviceCallback == deviceCallback)
            return 0;
    registrations_.push_back({handle, statusCallback, deviceCallback, -1, context});
    return 0;
}

int DiscoveryAgent::startScan(uint32_t kind, uint32_t mask) {
    mask_.store(mask);
    DiscoveryManager* m = DiscoveryManager::instance();
    switch (kind) {
        case 0:
        case 1:
            return m->queueClassicScan(shared_from_this());
        case 2:
        case 3:
            if (SystemInfo::instance()->restrictsDeviceToDeviceScans()) return kDiscoveryKindNotAvailable;
            return m->queueD2DScan(shared_from_this(), firstScan());
        case 4:
            return m->queueInRangeScan(shared_from_this(), mask);
        default:
            return kDiscoveryKindNotAvailable;
    }
}

int DiscoveryAgent::stopScan() {
    return DiscoveryManager::instance()->stopScanForAgent(this);
}

int DiscoveryAgent::addKey(const uint8_t* bytes, size_t length) {
    if (badKey(bytes, length)) return kDiscoveryBadKey;
    MutexGuard g(keyLock_);
    for (const auto& k : keys_) {
        if (sameKey(k, bytes, length)) {
            platform::log::logDebug(discoveryLog(), "Key already exists");
            return 0;
        }
    }
    if (keys_.size() >= kDiscoveryMaxKeys) {
        platform::log::logError(discoveryLog(), "Exceeded maximum amount of keys!");
        return kDiscoveryTooManyKeys;
    }
    keys_.emplace_back(bytes, bytes + length);
    return 0;
}

int DiscoveryAgent::removeKey(const uint8_t* bytes, size_t length) {
    if (badKey(bytes, length)) return kDiscoveryBadKey;
    MutexGuard g(keyLock_);
    for (auto it = keys_.begin(); it != keys_.end(); ++it) {
        if (sameKey(*it, bytes, length)) {
            keys_.erase(it);
            break;
        }
    }
    return 0;
}

size_t DiscoveryAgent::keyCount() {
    MutexGuard g(keyLock_);
    return keys_.size();
}

std::vector<Device*> DiscoveryAgent::foundDevices() {
    MutexGuard g(deviceLock_);
    return found_;
}

bool DiscoveryAgent::eirMatchesKeys(Device* device) {
    MutexGuard g(keyLock_);
    for (const auto& k : keys_)
        if (device->vendorEirContains(k.data(), k.size())) return true;
    return false;
}

bool DiscoveryAgent::sdpKeyMatch(Device* device) {
    MutexGuard g(keyLock_);
    for (const auto& k : keys_)
        if (device->hasSdpKey(k.data(), k.size())) return true;
    return false;
}

bool DiscoveryAgent::sdpMatchesKeys(Device* device) {
    const std::string who = device->addressString();
    bool matched = sdpKeyMatch(device);
    bool result;
    if (matched) {
        device->sdpMatched = true;
        result = true;
    } else if (device->sdpMatched) {
        // Once more, so the agent sees that the device stopped advertising what it looked for.
        platform::log::logDefault(
            discoveryLog(), "SDP previously matched for device %{private}s, but no longer does", who.c_str());
        device->sdpMatched = false;
        result = true;
    } else {
        result = false;
    }
    platform::log::logDefault(discoveryLog(), "SDP %{public}s for device %{private}s",
                              matched ? "matched" : "did not match", who.c_str());
    return result;
}

bool DiscoveryAgent::evaluateDevice(Device* device, uint32_t* needs, bool eirFresh) {
    const uint32_t m = mask();
    const std::string who = device->addressString();
    if (m == kDiscoveryMaskAny) {
        if (device->getName().empty()) *needs |= kScanNeedsName;
        return true;
    }
    if (m != kDiscoveryMaskKeys) return false;
    if (!device->hasSdpRecords()) {
        bool eir = eirMatchesKeys(device);
        if (eir || device->sdpMatched) {
            if (eir)
                platform::log::logDefault(discoveryLog(),
                                          "EIR matched for device %{private}s, requesting SDP", who.c_str());
            else
                platform::log::logDefault(discoveryLog(),
                                          "EIR previously matched for device %{private}s, requesting SDP for "
                                          "deadvertised service(s)",
                                          who.c_str());
            *needs |= kScanNeedsSdp;
        }
        return false;
    }
    const OI_DATAELEM d2dClass = OI_ELEMENT_UUID16(0x1115);
    std::vector<OI_DATAELEM> dirty;
    bool present = device->getSdpAttribute(d2dClass, kDirtyByteAttribute, dirty);
    bool valid = present && dirty.size() == 1 && dirty[0].type == OI_DATAELEM_UINT && dirty[0].size == 1;
    uint8_t dirtyByte = valid ? static_cast<uint8_t>(dirty[0].value.uint) : 0;
    if (present && !valid && !dirty.empty())
        platform::log::logError(
            discoveryLog(),
            "Failed to locate dirty byte in SDP record - format was invalid (type = %d, size = %d)",
            int(dirty[0].type), int(dirty[0].size));
    for (OI_DATAELEM& e : dirty) freeSdpDataElement(&e);
    uint8_t counter = 0;
    bool haveEir = device->getVendorEirCounter(counter);
    if (valid) {
        platform::log::logDefault(discoveryLog(), "Device %{private}s supports SDP dirty byte caching",
                                  who.c_str());
        if (!haveEir) {
            platform::log::logDefault(discoveryLog(), "We have SDP but not EIR for device %{private}s",
                                      who.c_str());
            return sdpMatchesKeys(device);
        }
        if (counter == dirtyByte) {
            platform::log::logDefault(discoveryLog(),
                                      "Both EIR and SDP are up-to-date for device %{private}s", who.c_str());
            return sdpMatchesKeys(device);
        }
        if (eirFresh) {
            platform::log::logDefault(discoveryLog(),
                                      "EIR is newer than SDP for device %{private}s, re-requesting SDP",
                                      who.c_str());
            device->clearSdpRecords();
            *needs |= kScanNeedsSdp;
            return false;
        }
        platform::log::logDefault(discoveryLog(),
                                  "SDP is newer than EIR for device %{private}s, clearing EIR", who.c_str());
        device->clearEIR();
        return sdpMatchesKeys(device);
    }
    platform::log::logDefault(discoveryLog(), "Device %{private}s does not support SDP dirty byte caching",
                              who.c_str());
    if (!haveEir) {
        platform::log::logDefault(discoveryLog(), "We have SDP but not EIR for device %{private}s",
                                  who.c_str());
        return sdpMatchesKeys(device);
    }
    if (eirFresh) {
        platform::log::logDefault(
            discoveryLog(), "EIR is newer than SDP for device %{private}s, re-requesting SDP", who.c_str());
        device->clearSdpRecords();
        *needs |= kScanNeedsSdp;
        return false;
    }
    platform::log::logDefault(discoveryLog(), "Both EIR and SDP are up-to-date for device %{private}s",
                              who.c_str());
    return sdpMatchesKeys(device);
}

void DiscoveryAgent::deviceFound(Device* device) {
    bool added = false;
    {
        MutexGuard g(deviceLock_);
        sweeps_[device] = 0;
        if (!deviceListContains(found_, device)) {
            found_.push_back(device);
            added = true;
        }
    }
    if (added) sendDeviceEvent(kDiscoveryDeviceFoundEvent, device, device->getKnownPropertyMask());
}

void DiscoveryAgent::deviceChanged(Device* device) {
    bool known;
    {
        MutexGuard g(deviceLock_);
        known = deviceListContains(found_, device);
    }
    if (mask() != kDiscoveryMaskKeys) {
        if (!known) {
            platform::log::logDefault(discoveryLog(),
                                      "Got a device changed call for one we haven't found yet...");
            deviceFound(device);
            return;
        }
        sendDeviceEvent(kDiscoveryDeviceChangedEvent, device, device->getKnownPropertyMask());
        return;
    }
    uint32_t needs = 0;
    bool match = evaluateDevice(device, &needs, false);
    if (known) {
        if (!match) {
            platform::log::logDefault(discoveryLog(), "Device %{private}s no longer matches our service list",
                                      device->addressString().c_str());
            deviceLost(device);
            return;
        }
        sendDeviceEvent(kDiscoveryDeviceChangedEvent, device, device->getKnownPropertyMask());
        return;
    }
    if (match)
        deviceFound(device);
    else
        sendDeviceEvent(kDiscoveryDeviceChangedEvent, device, device->getKnownPropertyMask());
}

void DiscoveryAgent::removeFound(Device* device) {
    deviceListRemove(found_, device);
    sweeps_.erase(device);
}

void DiscoveryAgent::deviceLost(Device* device) {
    bool removed = false;
    {
        MutexGuard g(deviceLock_);
        if (deviceListContains(found_, device)) {
            removeFound(device);
            removed = true;
        }
    }
    if (removed) sendDeviceEvent(kDiscoveryDeviceLostEvent, device, device->getKnownPropertyMask());
}

void DiscoveryAgent::scanStarted() {
    firstScan_.store(false);
    sendStatusEvent(kDiscoveryScanStartedEvent, nullptr, 0);
    const int64_t now = PropertyTime::now().seconds;
    std::vector<Device*> lost;
    {
        MutexGuard g(deviceLock_);
        for (Device* d : found_) {
            uint32_t& sweep = sweeps_[d];
            if (now - d->getLastSeen().seconds >= kSweepTimeoutSeconds && sweep > 0)
                lost.push_back(d);
            else
                ++sweep;
        }
    }
    for (Device* d : lost) deviceLost(d);
}

void DiscoveryAgent::scanStopped() {
    sendStatusEvent(kDiscoveryScanStoppedEvent, nullptr, 0);
}

void DiscoveryAgent::sendStatusEvent(uint32_t event, Device* device, uint32_t value) {
    send(true, event, device, value);
}

void DiscoveryAgent::sendDeviceEvent(uint32_t event, Device* device, uint32_t value) {
    send(false, event, device, value);
}

void DiscoveryAgent::send(bool status, uint32_t event, Device* device, uint32_t value) {
    const char* text = status ? statusEventText(event) : deviceEventText(event);
    if (device)
        platform::log::logDefault(discoveryLog(), "Sending '%{public}s' event for device %{private}s", text,
                                  device->addressString().c_str());
    else
        platform::log::logDefault(discoveryLog(), "Sending '%{public}s' event", text);
    std::vector<Registration> copy;
    {
        MutexGuard g(registrationLock_);
        copy = registrations_;
    }
    SessionManager* sessions = SessionManager::instance();
    for (const Registration& r : copy) {
        BTCallback callback = status ? r.statusCallback : r.deviceCallback;
        if (!callback) continue;
        uint32_t deviceHandle =
            device ? DeviceManager::instance()->getDeviceHandle(r.handle, device) : kDiscoveryNoDeviceHandle;
        uint32_t session = sessions->sessionHandleForExternalHandle(r.handle);
        if (deviceHandle == 0 || session == 0 || !sessions->sessionForHandle(session)) {
            // A session that went away stops its agent's scan: no need to say so.
            if (!(status && event == kDiscoveryScanStoppedEvent))
                platform::log::logDefault(discoveryLog(),
                                          "Found invalid handle - removing associated callbacks");
            MutexGuard g(registrationLock_);
            std::erase_if(registrations_, [&](const Registration& x) { return x.handle == r.handle; });
            continue;
        }
        const uint32_t agent = r.handle;
        const BTContext context = r.context;
        CallbackMgr::instance()->post(new CallbackTask(session, agent, [=] {
            if (status)
                InvokeBTDiscoveryAgentStatusCallback(session, callback, agent, event, deviceHandle, value,
                                                     context);
            else
                InvokeBTDiscoveryAgentDeviceCallback(session, callback, agent, event, deviceHandle, value,
                                                     context);
        }));
    }
}

// ---- Manager -------------------------------------------------------------------------------

DiscoveryManager* DiscoveryManager::instance() {
    return Replaceable<DiscoveryManager, makeDefaultDiscoveryManager>::get();
}

void DiscoveryManager::install(DiscoveryManager* manager) {
    Replaceable<DiscoveryManager, makeDefaultDiscoveryManager>::install(manager);
}

DiscoveryManager::DiscoveryManager() = default;

DiscoveryManager::~DiscoveryManager() = default;

void DiscoveryManager::init() {
    if (listening_) return;
    listening_ = true;
    SessionManager::instance()->addListener(this);
    StackManager::instance()->addListener(this);
}

void DiscoveryManager::shutdown() {
    if (!listening_) return;
    listening_ = false;
    StackManager::instance()->removeListener(this);
    SessionManager::instance()->removeListener(this);
}

bool DiscoveryManager::isStarted() {
    MutexGuard g(stateLock_);
    return started_;
}

std::shared_ptr<DiscoveryAgent> DiscoveryManager::createAgent(uint32_t session, uint32_t* outHandle) {
    auto agent = std::make_shared<DiscoveryAgent>(session);
    uint32_t handle = SessionManager::instance()->allocateExternalHandle(session);
    if (outHandle) *outHandle = handle;
    if (handle == 0) return nullptr;
    {
        MutexGuard g(agentLock_);
        agents_[handle] = agent;
    }
    platform::log::logDefault(discoveryLog(), "Creating discovery agent %{public}s",
                              sessionNameOf(session).c_str());
    return agent;
}

std::shared_ptr<DiscoveryAgent> DiscoveryManager::getAgent(uint32_t handle) {
    MutexGuard g(agentLock_);
    auto it = agents_.find(handle);
    return it == agents_.end() ? nullptr : it->second;
}

uint32_t DiscoveryManager::handleForAgent(const DiscoveryAgent* agent) {
    MutexGuard g(agentLock_);
    for (const auto& [handle, a] : agents_)
        if (a.get() == agent) return handle;
    return 0;
}

void DiscoveryManager::destroyAgent(uint32_t handle) {
    std::shared_ptr<DiscoveryAgent> agent;
    {
        MutexGuard g(agentLock_);
        auto it = agents_.find(handle);
        if (it != agents_.end()) {
            agent = it->second;
            agents_.erase(it);
        }
    }
    platform::log::logDefault(discoveryLog(), "Destroying discovery agent %{public}s",
                              agent ? agent->sessionName().c_str() : "(NULL)");
    if (!agent) return;
    stopScanForAgent(agent.get());
    platform::log::logDefault(sessionLog(), "Session \"%{public}s\" is asking to destroy scan agent",
                              agent->sessionName().c_str());
    SessionManager::instance()->releaseExternalHandle(handle);
}

void DiscoveryManager::sessionDetached(uint32_t session) {
    unmapAgentsOf(session);
}

void DiscoveryManager::unmapAgentsOf(uint32_t session) {
    SessionManager* sessions = SessionManager::instance();
    std::vector<std::pair<uint32_t, std::shared_ptr<DiscoveryAgent>>> gone;
    {
        MutexGuard g(agentLock_);
        for (auto it = agents_.begin(); it != agents_.end();) {
            // The session manager may already have forgotten the handles of a detached session.
            uint32_t owner = sessions->sessionHandleForExternalHandle(it->first);
            if (owner == session || owner == 0) {
                gone.emplace_back(it->first, it->second);
                it = agents_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [handle, agent] : gone) {
        stopScanForAgent(agent.get());
        sessions->releaseExternalHandle(handle);
    }
}

int DiscoveryManager::startNameRequest(Device* device) {
    if (!isStarted()) return kDiscoveryStackNotStarted;
    {
        MutexGuard g(scanLock_);
        queue_.insert(queue_.begin(), Entry{std::make_shared<NameRequestScanObj>(this, device), nullptr});
    }
    runNextScan();
    return 0;
}

int DiscoveryManager::queueClassicScan(const std::shared_ptr<DiscoveryAgent>& agent) {
    return queueAgentScan(nullptr, agent);
}

int DiscoveryManager::queueD2DScan(const std::shared_ptr<DiscoveryAgent>& agent, bool firstScan) {
    return queueAgentScan(std::make_shared<D2DScanObj>(this, firstScan), agent);
}

int DiscoveryManager::queueInRangeScan(const std::shared_ptr<DiscoveryAgent>& agent, uint32_t mask) {
    return queueAgentScan(std::make_shared<InRangeScanObj>(this, mask), agent);
}

int DiscoveryManager::queueAgentScan(std::shared_ptr<BaseScanObj> scan,
                                     const std::shared_ptr<DiscoveryAgent>& agent) {
    bool dut = false;
    LocalDevice::instance()->isInDeviceUnderTestMode(&dut);
    if (dut) {
        platform::log::logError(discoveryLog(), "Unable to scan, device is in DUT mode");
        return kDiscoveryDeviceUnderTest;
    }
    if (!isStarted()) return kDiscoveryStackNotStarted;
    if (!scan) scan = std::make_shared<ScanObj>(this);
    {
        MutexGuard g(scanLock_);
        if (queue_.size() >= 32) return kDiscoveryQueueFull;
        queue_.push_back(Entry{std::move(scan), agent});
    }
    runNextScan();
    return 0;
}

size_t DiscoveryManager::queuedScans() {
    MutexGuard g(scanLock_);
    return queue_.size();
}

bool DiscoveryManager::runNextScan() {
    MutexGuard g(scanLock_);
    int paused;
    {
        MutexGuard p(pauseLock_);
        paused = pauseCount_;
    }
    if (paused) {
        if (!queue_.empty() && queue_.front().scan && queue_.front().scan->kind() == kScanNameRequest) {
            platform::log::logDefault(discoveryLog(), "Name requests can't be paused. FULL STEAM AHEAD!");
        } else {
            platform::log::logDefault(discoveryLog(), "Scanning is paused with a count of %d - returning",
                                      paused);
            return false;
        }
    }
    if (current_ || queue_.empty()) {
        platform::log::logDefault(discoveryLog(), "%{public}s - returning",
                                  current_ ? "Scan in progress" : "No scans queued");
        return false;
    }
    if (!isStarted()) {
        platform::log::logDefault(discoveryLog(), "Stack wasn't started - returning");
        return false;
    }
    while (!queue_.empty()) {
        Entry e = std::move(queue_.front());
        queue_.erase(queue_.begin());
        if (!e.scan) {
            if (e.agent) {
                platform::log::logDefault(discoveryLog(), "Had no object for the scan from %{public}s",
                                          e.agent->sessionName().c_str());
                e.agent->scanStarted();
                e.agent->scanStopped();
            }
            continue;
        }
        current_ = e.scan;
        currentAgent_ = e.agent;
        std::shared_ptr<BaseScanObj> scan = e.scan;
        rootQueue().async([scan] {
            platform::log::logDefault(discoveryLog(), "Running new %{public}s scan",
                                      scanKindName(scan->kind()));
            scan->start();
        });
        return true;
    }
    return false;
}

std::shared_ptr<DiscoveryAgent> DiscoveryManager::currentAgent() {
    MutexGuard g(scanLock_);
    return current_ ? currentAgent_ : nullptr;
}

int DiscoveryManager::stopScanForAgent(const DiscoveryAgent* agent) {
    std::shared_ptr<BaseScanObj> stopping;
    std::vector<Entry> dropped;
    {
        MutexGuard g(scanLock_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->agent.get() == agent) {
                dropped.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        if (current_ && currentAgent_.get() == agent) {
            platform::log::logDefault(discoveryLog(),
                                      "Stopping current %{public}s scan on behalf of %{public}s",
                                      scanKindName(current_->kind()), currentAgent_->sessionName().c_str());
            stopping = current_;
        }
    }
    // Dropped entries and the stop run outside the scan lock: a stopped scan reports back.
    dropped.clear();
    if (!stopping) return 0;
    stopping->stop();
    return kDiscoveryScanStopped;
}

void DiscoveryManager::pause() {
    std::shared_ptr<BaseScanObj> stopping;
    {
        MutexGuard g(scanLock_);
        int count;
        {
            MutexGuard p(pauseLock_);
            count = ++pauseCount_;
        }
        if (count == 1) {
            if (current_) {
                platform::log::logDefault(discoveryLog(), "Pausing current %{public}s scan",
                                          scanKindName(current_->kind()));
                stopping = current_;
            } else {
                platform::log::logDefault(discoveryLog(), "Pausing DManager");
            }
        } else {
            platform::log::logDefault(discoveryLog(), "Pausing an already paused scan - new count is %d",
                                      count);
        }
    }
    if (stopping) stopping->stop();
}

void DiscoveryManager::resume() {
    int count;
    {
        MutexGuard p(pauseLock_);
        if (pauseCount_ == 0) {
            platform::log::logError(discoveryLog(), "Tried to resume a scan that wasn't paused!");
            return;
        }
        count = --pauseCount_;
    }
    platform::log::logDefault(discoveryLog(), "Resuming a scan - new count is %d", count);
    if (count == 0) runNextScan();
}

int DiscoveryManager::pauseCount() {
    MutexGuard p(pauseLock_);
    return pauseCount_;
}

void DiscoveryManager::connectionInProgressChanged(bool inProgress) {
    if (inProgress)
        pause();
    else
        resume();
}

void DiscoveryManager::stackDidStart() {
    ConnectionManager::instance()->addListener(this);
    {
        MutexGuard g(stateLock_);
        started_ = true;
    }
    runNextScan();
}

void DiscoveryManager::stackWillStop() {
    ConnectionManager::instance()->removeListener(this);
    {
        MutexGuard g(stateLock_);
        started_ = false;
    }
    // The stopped scan's end may need queues that this thread blocks (the root queue runs the
    // SDP client's follow-ups): it is not waited for. Its agent is told now and its late end
    // finds it no longer current.
    std::shared_ptr<BaseScanObj> stopping;
    std::shared_ptr<DiscoveryAgent> agent;
    {
        MutexGuard g(scanLock_);
        if (current_) {
            platform::log::logDefault(discoveryLog(), "Stopping current %{public}s scan",
                                      scanKindName(current_->kind()));
            stopping = std::move(current_);
            agent = std::move(currentAgent_);
            current_.reset();
            currentAgent_.reset();
            // Kept until its late end: the SDP manager or the stack may still report to it.
            retired_.push_back(stopping);
            scanning_.store(false);
        }
    }
    if (stopping) {
        stopping->stop();
        if (agent) agent->scanStopped();
        LocalDevice::instance()->sendEvent(kLocalDeviceDiscoveryStopped, 0);
    }
    MutexGuard p(pauseLock_);
    pauseCount_ = 0;
}

void DiscoveryManager::stackDidStop() {
    // A scan let go at the stop whose stack ended before it could finish ends now.
    std::vector<std::shared_ptr<BaseScanObj>> left;
    {
        MutexGuard g(scanLock_);
        left = retired_;
    }
    for (const auto& scan : left) scan->abandon();
}

void DiscoveryManager::scanStarted(BaseScanObj* scan) {
    platform::log::logDefault(discoveryLog(), "%{public}s scan started", scanKindName(scan->kind()));
    std::shared_ptr<DiscoveryAgent> agent;
    {
        // Under the scan lock, so a stack stop that lets the scan go cannot be overtaken.
        MutexGuard g(scanLock_);
        if (current_.get() != scan) return;
        agent = currentAgent_;
        scanning_.store(true);
    }
    if (agent) agent->scanStarted();
    LocalDevice::instance()->sendEvent(kLocalDeviceDiscoveryStarted, 0);
}

void DiscoveryManager::deviceFound(Device* device) {
    if (auto a = currentAgent()) a->deviceFound(device);
}

void DiscoveryManager::deviceChanged(Device* device) {
    if (auto a = currentAgent()) a->deviceChanged(device);
}

void DiscoveryManager::deviceLost(Device* device) {
    if (auto a = currentAgent()) a->deviceLost(device);
}

void DiscoveryManager::nameChanged(Device* device) {
    platform::log::logDefault(discoveryLog(), "Sending 'name changed' event for device %{private}s",
                              device->addressString().c_str());
    ServiceManager::instance()->serviceEvent(device, kServiceAll, 0, kNameChangedEvent, 0);
}

void DiscoveryManager::scanCompleted(BaseScanObj* scan, int result) {
    {
        MutexGuard g(scanLock_);
        if (current_.get() != scan) {
            // The late end of a scan that was let go at a stack stop.
            for (auto it = retired_.begin(); it != retired_.end(); ++it) {
                if (it->get() != scan) continue;
                std::shared_ptr<BaseScanObj> done = std::move(*it);
                retired_.erase(it);
                rootQueue().async([done] {});
                break;
            }
            return;
        }
        if (currentAgent_) currentAgent_->scanStopped();
        currentAgent_.reset();
        platform::log::logDefault(discoveryLog(), "%{public}s scan completed", scanKindName(scan->kind()));
        // Deleted on the root queue, never on the queue that reported.
        std::shared_ptr<BaseScanObj> done = std::move(current_);
        current_.reset();
        rootQueue().async([done] {});
    }
    (void)result;
    if (!runNextScan()) {
        LocalDevice::instance()->sendEvent(kLocalDeviceDiscoveryStopped, 0);
        scanning_.store(false);
    }
}

bool DiscoveryManager::isIdle() {
    MutexGuard g(scanLock_);
    return !current_ && queue_.empty() && retired_.empty() && !scanning_.load();
}

bool DiscoveryManager::evaluateDevice(Device* device, uint32_t* needs, bool eirFresh) {
    *needs = 0;
    std::shared_ptr<DiscoveryAgent> agent = currentAgent();
    if (!agent) return false;
    bool match = agent->evaluateDevice(device, needs, eirFresh);
    if (match) return true;
    bool advertised = false;
    uint32_t extra = 0;
    ServiceManager::instance()->getAdvertisedServices(device, agent->mask() & ~kDiscoveryMaskKeys,
                                                      &advertised, &extra);
    *needs |= extra;
    if (advertised && device->getName().empty()) *needs |= kScanNeedsName;
    return advertised;
}

void DiscoveryManager::sdpQueryComplete(Device* device, int result) {
    if (result == 0) deviceChanged(device);
}
