#include "Server/accessory/AccessoryManager.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Server/core/CallbackMgr.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/PowerManager.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* accessoryLog() {
    return logHandle(LogCategory::Accessory);
}

constexpr uint32_t kAllServices = 0xFFFFFFFF;

}  // namespace

namespace {
std::mutex g_opsMutex;
AccessoryProfileOps g_ops;
}  // namespace

void setAccessoryProfileOps(AccessoryProfileOps ops) {
    std::lock_guard<std::mutex> lock(g_opsMutex);
    g_ops = std::move(ops);
}

AccessoryProfileOps accessoryProfileOps() {
    AccessoryProfileOps ops;
    {
        std::lock_guard<std::mutex> lock(g_opsMutex);
        ops = g_ops;
    }
    if (!ops.setMicMode)
        ops.setMicMode = [](Device* d, uint32_t mode) {
            d->setMicMode(mode);
            return 312;
        };
    if (!ops.setDoubleTapAction)
        ops.setDoubleTapAction = [](Device* d, uint32_t action) {
            d->setDoubleTapAction(action);
            return 1;
        };
    if (!ops.setDoubleTapActionEx)
        ops.setDoubleTapActionEx = [](Device* d, uint8_t left, uint8_t right) {
            d->setDoubleTapAction(uint32_t{left} << 8 | right);
            return 1;
        };
    if (!ops.setInEarDetection)
        ops.setInEarDetection = [](Device* d, bool enable) {
            d->setInEarDetection(enable);
            return 0;
        };
    if (!ops.sendCustomMessage) ops.sendCustomMessage = [](Device*, uint16_t, uint16_t, const uint8_t*) { return 7; };
    if (!ops.sendControlCommand) ops.sendControlCommand = [](Device*, uint32_t, uint32_t) { return 7; };
    if (!ops.getFirmwareVersion) ops.getFirmwareVersion = [](const BD_ADDR&, const uint32_t*, std::string*) { return 7; };
    if (!ops.addTestDataCallback) ops.addTestDataCallback = [](uint32_t, uint16_t, BTCallback, BTContext) { return 1; };
    if (!ops.removeTestDataCallback) ops.removeTestDataCallback = [](uint32_t, BTCallback) { return 1; };
    return ops;
}

int AccessoryManager::setMicMode(Device* device, uint32_t mode) {
    return accessoryProfileOps().setMicMode(device, mode);
}

int AccessoryManager::setDoubleTapAction(Device* device, uint32_t action) {
    return accessoryProfileOps().setDoubleTapAction(device, action);
}

int AccessoryManager::setDoubleTapActionEx(Device* device, uint8_t left, uint8_t right) {
    return accessoryProfileOps().setDoubleTapActionEx(device, left, right);
}

int AccessoryManager::setInEarDetection(Device* device, bool enable) {
    return accessoryProfileOps().setInEarDetection(device, enable);
}

const char* accessoryPlugStateName(int32_t state) {
    switch (state) {
        case kAccessoryPluggedIn: return "Plugged in";
        case kAccessoryUnplugged: return "Unplugged";
        default: return "Unknown";
    }
}

AccessoryManager* AccessoryManager::instance() {
    static AccessoryManager* manager = new AccessoryManager;  // lives as long as the process
    return manager;
}

AccessoryManager::AccessoryManager() = default;

AccessoryManager::~AccessoryManager() {
    if (listening_) shutdown();
}

void AccessoryManager::setPeers(AccessoryManagerPeers peers) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    peers_ = std::move(peers);
}

AccessoryManagerPeers AccessoryManager::peers() {
    AccessoryManagerPeers p;
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        p = peers_;
    }
    if (!p.powerState) p.powerState = [] { return PowerManager::instance()->getPowerState(); };
    if (!p.setPowerOn) p.setPowerOn = [] { return PowerManager::instance()->setPowerOn(); };
    if (!p.connectServices)
        p.connectServices = [](Device* d, uint32_t mask) { return ServiceManager::instance()->connectServices(d, mask); };
    if (!p.updateServiceSupport)
        p.updateServiceSupport = [](Device* d) { ServiceManager::instance()->updateServiceSupport(d); };
    if (!p.isPaired) p.isPaired = [](Device* d) { return d->isPaired(); };
    if (!p.deviceHandle)
        p.deviceHandle = [](uint32_t session, Device* d) { return DeviceManager::instance()->getDeviceHandle(session, d); };
    return p;
}

int AccessoryManager::init() {
    SessionManager::instance()->addListener(this);
    ConnectionManager::instance()->addListener(this);
    pairingEventListeners().addListener(this);
    ServiceManager::instance()->addServiceEventListener(this);
    PowerManager::instance()->addListener(this);
    std::lock_guard<RecursiveMutex> lock(lock_);
    listening_ = true;
    connecting_ = false;
    pairing_ = false;
    return 0;
}

void AccessoryManager::shutdown() {
    if (listening_) {
        SessionManager::instance()->removeListener(this);
        ConnectionManager::instance()->removeListener(this);
        pairingEventListeners().removeListener(this);
        ServiceManager::instance()->removeServiceEventListener(this);
        PowerManager::instance()->removeListener(this);
    }
    std::vector<uint32_t> handles;
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        listening_ = false;
        handles.swap(handles_);
        callbacks_.clear();
    }
    for (uint32_t h : handles) SessionManager::instance()->releaseExternalHandle(h);
}

uint32_t AccessoryManager::getHandleForSession(uint32_t session) {
    auto* sm = SessionManager::instance();
    if (session == 0 || !sm->sessionForHandle(session)) return 0;
    std::lock_guard<RecursiveMutex> lock(lock_);
    for (uint32_t h : handles_)
        if (sm->sessionHandleForExternalHandle(h) == session) return h;
    uint32_t h = sm->allocateExternalHandle(session);
    if (h != 0) handles_.push_back(h);
    return h;
}

AccessoryManager* AccessoryManager::managerForHandle(uint32_t handle) {
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        if (handle != 0 && std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) return this;
    }
    auto* sm = SessionManager::instance();
    Session* session = sm->sessionForHandle(sm->sessionHandleForExternalHandle(handle));
    if (!session) session = sm->sessionForHandle(handle);
    platform::log::logError(accessoryLog(), "Couldn't find accessory manager for session %{public}s",
                            session ? session->getName().c_str() : "(NULL)");
    return nullptr;
}

int AccessoryManager::addCallbacks(uint32_t handle, BTCallback callback, BTContext userData) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    for (const CallbackRecord& r : callbacks_)
        if (r.handle == handle && r.callback == callback) return 0;
    callbacks_.push_back({handle, callback, userData});
    return 0;
}

int AccessoryManager::removeCallbacks(uint32_t handle, BTCallback callback) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                    [&](const CallbackRecord& r) { return r.handle == handle && r.callback == callback; }),
                     callbacks_.end());
    return 0;
}

bool AccessoryManager::isAccessoryLocked(Device* device) const {
    return std::find(accessories_.begin(), accessories_.end(), device) != accessories_.end();
}

bool AccessoryManager::isAccessory(Device* device) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    return isAccessoryLocked(device);
}

int AccessoryManager::registerAccessory(Device* device) {
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        if (isAccessoryLocked(device)) {
            platform::log::logDefault(accessoryLog(), "Device %{private}s has already been registered",
                                      device->description().c_str());
            return 601;
        }
        accessories_.push_back(device);
    }
    peers().updateServiceSupport(device);
    platform::log::logDefault(accessoryLog(), "Device %{private}s was registered as a new accessory",
                              device->description().c_str());
    return postEvent(device, kAccessoryEventRegistered, 0);
}

const char* AccessoryManager::busyReasonLocked() const {
    return connecting_ ? "(someone is connecting)" : "(someone is pairing)";
}

void AccessoryManager::autoConnect(Device* device) {
    AccessoryManagerPeers p = peers();
    platform::log::logDefault(accessoryLog(), "Device %{private}s was plugged in", device->description().c_str());
    if (p.isPaired(device)) return;
    // Outside the lock: the service manager's connection reports come back to this manager.
    if (p.connectServices(device, kAllServices) == 0) {
        std::lock_guard<RecursiveMutex> lock(lock_);
        autoConnectDevice_ = device;
    }
}

int AccessoryManager::plugDevice(Device* device) {
    std::unique_lock<RecursiveMutex> lock(lock_);
    if (!isAccessoryLocked(device)) {
        platform::log::logError(accessoryLog(), "Device %{private}s is an unknown accessory",
                                device->description().c_str());
        return 600;
    }
    int32_t state = 0;
    device->getAccessoryState(state);
    if (state == kAccessoryPluggedIn) return 603;
    device->setAccessoryState(kAccessoryPluggedIn);
    lock.unlock();
    postEvent(device, kAccessoryEventPlugState, kAccessoryPluggedIn);
    AccessoryManagerPeers p = peers();
    lock.lock();
    if (p.powerState() != kPowerOff) {
        if (!connecting_ && !pairing_) {
            lock.unlock();
            autoConnect(device);
            return 0;
        }
        platform::log::logDefault(accessoryLog(),
                                  "Auto pairing is not allowed at the moment %{public}s, queuing up device %{private}s for later",
                                  busyReasonLocked(), device->description().c_str());
        autoPairQueue_.push_back(device);
        return 0;
    }
    platform::log::logDefault(accessoryLog(), "Queuing up device %{private}s for after power on",
                              device->description().c_str());
    autoPairQueue_.push_back(device);
    lock.unlock();
    return p.setPowerOn() != 0 ? 200 : 0;
}

int AccessoryManager::unplugDevice(Device* device) {
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        if (!isAccessoryLocked(device)) {
            platform::log::logError(accessoryLog(), "Device %{private}s is an unknown accessory",
                                    device->description().c_str());
            return 600;
        }
        int32_t state = 0;
        device->getAccessoryState(state);
        if (state == kAccessoryUnplugged) return 604;
        device->setAccessoryState(kAccessoryUnplugged);
        auto it = std::find(autoPairQueue_.begin(), autoPairQueue_.end(), device);
        if (it != autoPairQueue_.end()) autoPairQueue_.erase(it);
        platform::log::logDefault(accessoryLog(), "Device %{private}s was unplugged", device->description().c_str());
    }
    return postEvent(device, kAccessoryEventPlugState, kAccessoryUnplugged);
}

int AccessoryManager::getPlugState(Device* device, int32_t& state) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    if (!isAccessoryLocked(device)) {
        platform::log::logError(accessoryLog(), "Device %{private}s is an unknown accessory",
                                device->description().c_str());
        return 600;
    }
    int32_t stored = 0;
    device->getAccessoryState(stored);
    state = stored;
    return 0;
}

void AccessoryManager::getAccessories(std::vector<Device*>& out) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    out = accessories_;
}

int AccessoryManager::getBatteryLevel(Device* device, uint8_t& level) {
    int value = 0;
    int r = device->getBatteryLevel(value);
    if (r == 0) level = static_cast<uint8_t>(std::clamp(value, 0, 255));
    return r;
}

int AccessoryManager::batteryLevelChanged(Device* device) {
    platform::log::logDefault(accessoryLog(), "Device %{private}s reported a battery level change",
                              device->description().c_str());
    return postEvent(device, kAccessoryEventBatteryLevel, 0);
}

int AccessoryManager::nameChanged(Device* device) {
    platform::log::logDefault(accessoryLog(), "Sending BT_ACCESSORY_NAME_CHANGED for %s", device->getName().c_str());
    return postEvent(device, kAccessoryEventNameChanged, 0);
}

int AccessoryManager::postEvent(Device* device, uint32_t event, uint32_t value) {
    auto* sm = SessionManager::instance();
    AccessoryManagerPeers p = peers();
    std::vector<CallbackRecord> records;
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        if (callbacks_.empty()) return 106;
        // A snapshot: records added or removed meanwhile do not disturb the walk.
        records = callbacks_;
    }
    for (const CallbackRecord& r : records) {
        uint32_t session = sm->sessionHandleForExternalHandle(r.handle);
        if (session == 0 || !sm->sessionForHandle(session)) {
            platform::log::logError(accessoryLog(),
                                    "AccessoryManager, Invalid BTAccessoryManager handle - removing associated callbacks");
            std::lock_guard<RecursiveMutex> lock(lock_);
            callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                            [&](const CallbackRecord& c) { return c.handle == r.handle; }),
                             callbacks_.end());
            continue;
        }
        uint32_t deviceHandle = p.deviceHandle(r.handle, device);
        const uint32_t manager = r.handle;
        const BTCallback callback = r.callback;
        const BTContext userData = r.userData;
        CallbackMgr::instance()->post(new CallbackTask(session, manager, [=] {
            auto* s = SessionManager::instance();
            if (deviceHandle == 0 || !s->isValidExternalHandle(deviceHandle)) {
                platform::log::logError(accessoryLog(), "Invalid handle(s)");
                return;
            }
            InvokeBTAccessoryEventCallback(session, callback, manager, event, deviceHandle, value, userData);
        }));
    }
    return 0;
}

void AccessoryManager::runAutoPairQueue() {
    Device* next = nullptr;
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        if (autoPairQueue_.empty()) return;
        if (connecting_ || pairing_) {
            platform::log::logDefault(accessoryLog(), "Auto pairing is not allowed at the moment %{public}s, trying again later",
                                      busyReasonLocked());
            return;
        }
        next = autoPairQueue_.front();
        autoPairQueue_.pop_front();
    }
    autoConnect(next);
}

void AccessoryManager::resetForTesting() {
    shutdown();
    std::lock_guard<RecursiveMutex> lock(lock_);
    accessories_.clear();
    autoPairQueue_.clear();
    autoConnectDevice_ = nullptr;
    connecting_ = pairing_ = false;
    peers_ = {};
}

std::vector<Device*> AccessoryManager::queuedDevices() {
    std::lock_guard<RecursiveMutex> lock(lock_);
    return {autoPairQueue_.begin(), autoPairQueue_.end()};
}

void AccessoryManager::statedump(std::string& out) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    char line[256];
    std::snprintf(line, sizeof line, "AccessoryManager: connecting %d, pairing %d, %zu accessories, %zu queued, %zu callbacks\n",
                  connecting_, pairing_, accessories_.size(), autoPairQueue_.size(), callbacks_.size());
    out += line;
    for (Device* d : accessories_) {
        int32_t state = 0;
        d->getAccessoryState(state);
        out += "  " + d->description() + ": " + accessoryPlugStateName(state) + "\n";
    }
}

void AccessoryManager::sessionDetached(uint32_t session) {
    auto* sm = SessionManager::instance();
    std::vector<uint32_t> released;
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (sm->sessionHandleForExternalHandle(*it) == session) {
                const uint32_t h = *it;
                callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                                [&](const CallbackRecord& c) { return c.handle == h; }),
                                 callbacks_.end());
                released.push_back(h);
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (uint32_t h : released) sm->releaseExternalHandle(h);
}

void AccessoryManager::deviceConnected(Device* device, int) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    connecting_ = false;
    if (device == autoConnectDevice_) autoConnectDevice_ = nullptr;
}

void AccessoryManager::deviceDisconnected(Device*, int, int) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    connecting_ = false;
}

void AccessoryManager::connectionInProgressChanged(bool inProgress) {
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        connecting_ = inProgress;
    }
    if (!inProgress) runAutoPairQueue();
}

void AccessoryManager::pairingStarted(Device*, bool) {
    std::lock_guard<RecursiveMutex> lock(lock_);
    pairing_ = true;
}

void AccessoryManager::pairingComplete(Device*, int32_t) {
    {
        std::lock_guard<RecursiveMutex> lock(lock_);
        pairing_ = false;
    }
    runAutoPairQueue();
}

void AccessoryManager::powerEvent(int32_t kind, int32_t state) {
    if (kind != kPowerEventStateChanged) return;
    if (state == kPowerOff) {
        std::lock_guard<RecursiveMutex> lock(lock_);
        connecting_ = false;
        pairing_ = false;
        // The connection it started is lost with the power: it is tried again after power on.
        if (autoConnectDevice_) autoPairQueue_.push_back(autoConnectDevice_);
    } else if (state == kPowerOn) {
        runAutoPairQueue();
    }
}
