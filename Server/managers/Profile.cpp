#include "Server/managers/Profile.h"

#include <algorithm>
#include <functional>

#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/Restart.h"
#include "Server/managers/Service.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

// One report to a service: the values it carries are bound into the call.
class ReportTask : public Task {
  public:
    explicit ReportTask(std::function<void()> call) : call_(std::move(call)) {}
    void run() override { call_(); }

  private:
    std::function<void()> call_;
};

bool contains(const std::vector<Device*>& v, Device* d) {
    return std::find(v.begin(), v.end(), d) != v.end();
}

bool remove(std::vector<Device*>& v, Device* d) {
    auto it = std::find(v.begin(), v.end(), d);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

void appendOnce(std::vector<Device*>& v, Device* d) {
    if (!contains(v, d)) v.push_back(d);
}

const char* stateText(ProfileState s) {
    switch (s) {
        case kProfileStopped:
            return "stopped";
        case kProfileStopping:
            return "stopping";
        case kProfileStarting:
            return "starting";
        default:
            return "started";
    }
}

std::string describe(Device* d) {
    return d ? d->description() : std::string("(null)");
}

}  // namespace

const char* profileIdName(int32_t id) {
    static const char* const kNames[] = {"None",
                                         "SDP Client",
                                         "Handsfree Gateway",
                                         "Headset Gateway",
                                         "AT Phonebook Gateway",
                                         "OPP Client",
                                         "OBEX Sync Server",
                                         "PBAP Server",
                                         "AVRCP Target",
                                         "A2DP Source",
                                         "HID Host",
                                         "Sensor Gateway",
                                         "Remote Sensor Gateway",
                                         "L2CAP Test",
                                         "Wireless RULO",
                                         "Dial-up Networking",
                                         "Tethering",
                                         "Tethering Client",
                                         "Device to Device",
                                         "HID Mouse",
                                         "Braille",
                                         "Message Access",
                                         "LE Audio",
                                         "Wireless RULO Sink",
                                         "HXLP Client"};
    if (id < 0 || id > 24) return "Unknown";
    return kNames[id];
}

ProfileState Profile::state() {
    MutexGuard g(lock_);
    return state_;
}

int Profile::start(Service* service) {
    const char* name = profileIdName(profileId_);
    if (!service) {
        platform::log::logError(coreLog(), "Failed to start \"%{public}s\" profile - no service is attached", name);
        return 1;
    }
    {
        MutexGuard g(lock_);
        if (state_ != kProfileStopped) {
            platform::log::logError(coreLog(), "Failed to start \"%{public}s\" profile - profile is not stopped", name);
            return 0;
        }
        state_ = kProfileStarting;
        service_ = service;
    }
    if (int r = initialize()) {
        platform::log::logError(coreLog(),
                                "Failed to start \"%{public}s\" profile - profile failed initialization with result %d",
                                name, r);
        MutexGuard g(lock_);
        state_ = kProfileStopped;
        return r;
    }
    int r;
    {
        StackLockGuard stack;
        r = registerProfile();
    }
    if (r != 0) {
        platform::log::logError(coreLog(),
                                "Failed to start \"%{public}s\" profile - profile failed registration with result %d",
                                name, r);
        cleanup();
        MutexGuard g(lock_);
        state_ = kProfileStopped;
        return r;
    }
    MutexGuard g(lock_);
    state_ = kProfileStarted;
    return 0;
}

int Profile::stop() {
    const char* name = profileIdName(profileId_);
    {
        MutexGuard g(lock_);
        if (state_ != kProfileStarted) {
            platform::log::logError(coreLog(), "\"%{public}s\" profile is already stopped", name);
            return 0;
        }
        state_ = kProfileStopping;
    }
    std::vector<Device*> waiting, toDisconnect;
    {
        StackLockGuard stack;
        waiting = connecting_;
        waiting.insert(waiting.end(), connected_.begin(), connected_.end());
        toDisconnect = connected_;
    }
    if (waiting.empty()) {
        finishStop(false);
        return 0;
    }
    for (Device* d : waiting)
        platform::log::logDefault(coreLog(), "\"%{public}s\" profile waiting for device %{private}s to disconnect", name,
                                  describe(d).c_str());
    for (Device* d : toDisconnect) {
        platform::log::logDefault(coreLog(), "\"%{public}s\" profile is disconnecting device %{private}s", name,
                                  describe(d).c_str());
        if (disconnectDevice(d) == 0) continue;
        platform::log::logError(coreLog(), "\"%{public}s\" profile failed to disconnect device %{private}s", name,
                                describe(d).c_str());
        remove(waiting, d);
        // A link the layer cannot take down would keep the profile from ever stopping: drop
        // the device from the lists and the link under it, so the stop can finish.
        StackLockGuard stack;
        remove(connected_, d);
        remove(disconnecting_, d);
        handles_.erase(d);
        OI_DEVMGR_Disconnect(&d->address());
    }
    if (waiting.empty()) {
        finishStop(false);
        return 0;
    }
    return kResultStopPending;
}

void Profile::finishStop(bool notify) {
    const char* name = profileIdName(profileId_);
    {
        MutexGuard g(lock_);
        if (state_ != kProfileStopping) return;
    }
    {
        StackLockGuard stack;
        if (!connecting_.empty() || !connected_.empty() || !disconnecting_.empty()) {
            platform::log::logDefault(coreLog(), "Can't stop \"%{public}s\" profile - there are still devices attached",
                                      name);
            if (!notify) restartDaemon(static_cast<OI_STATUS>(profileId_));
            return;
        }
        if (int r = deregisterProfile()) {
            platform::log::logFault(coreLog(), "Can't stop \"%{public}s\" profile - failed to deregister with result %d",
                                    name, r);
            restartDaemon(static_cast<OI_STATUS>(profileId_));
        }
    }
    if (int r = cleanup()) {
        platform::log::logFault(coreLog(), "Can't stop \"%{public}s\" profile - failed to clean up with result %d", name,
                                r);
        restartDaemon(static_cast<OI_STATUS>(profileId_));
    }
    {
        MutexGuard g(lock_);
        state_ = kProfileStopped;
    }
    if (notify && service_) service_->profileStopped();
}

int Profile::connectDevice(Device* device) {
    {
        MutexGuard g(lock_);
        if (state_ != kProfileStarted) {
            platform::log::logError(coreLog(),
                                    "Can't connect to device %{private}s as \"%{public}s\" profile state is "
                                    "%{public}s, not started",
                                    describe(device).c_str(), profileIdName(profileId_), stateText(state_));
            return kResultNotStarted;
        }
    }
    StackLockGuard stack;
    if (contains(connecting_, device)) return 0;
    if (contains(connected_, device)) {
        reportAttempt(device, false);
        reportResult(device, 0);
        return 0;
    }
    int r = connect(device);
    setDeviceConnecting(device, false);
    if (r != 0) setDeviceConnected(device, r);
    return r;
}

int Profile::disconnectDevice(Device* device) {
    StackLockGuard stack;
    if (!contains(connected_, device)) return kResultNotConnected;
    if (contains(disconnecting_, device)) return 0;
    int r = disconnect(device);
    if (r == 0) setDeviceDisconnecting(device, 0);
    return r;
}

bool Profile::cancelConnect(Device* device) {
    StackLockGuard stack;
    if (!remove(connecting_, device)) return false;
    handles_.erase(device);
    disconnect(device);
    return true;
}

bool Profile::disconnectAll() {
    StackLockGuard stack;
    bool any = false;
    std::vector<Device*> targets = connected_;
    for (Device* d : targets) {
        if (contains(disconnecting_, d)) continue;
        any = true;
        if (disconnect(d) == 0) setDeviceDisconnecting(d, 0);
    }
    return any;
}

bool Profile::hasConnectedDevices() {
    StackLockGuard stack;
    return !connected_.empty();
}

bool Profile::isDeviceConnected(Device* device) {
    StackLockGuard stack;
    return contains(connected_, device);
}

Device* Profile::getFirstConnectedDevice() {
    StackLockGuard stack;
    return connected_.empty() ? nullptr : connected_.front();
}

size_t Profile::getConnectedDeviceCount() {
    StackLockGuard stack;
    return connected_.size();
}

void Profile::setDeviceConnecting(Device* device, bool incoming) {
    appendOnce(connecting_, device);
    reportAttempt(device, incoming);
}

void Profile::setDeviceConnected(Device* device, int result) {
    remove(connecting_, device);
    if (result == 0)
        appendOnce(connected_, device);
    else
        handles_.erase(device);
    reportResult(device, result);
}

void Profile::setDeviceDisconnecting(Device* device, int value) {
    appendOnce(disconnecting_, device);
    Service* s = service_;
    ProfileId id = profileId_;
    if (s) s->postTask(new ReportTask([s, device, id, value] { s->disconnectionAttempt(device, id, value); }));
}

void Profile::setDeviceDisconnected(Device* device, int status, int reason) {
    if (status != 0) return;
    bool wasConnecting = remove(connecting_, device);
    bool wasConnected = remove(connected_, device);
    remove(disconnecting_, device);
    handles_.erase(device);
    if (wasConnecting)
        reportResult(device, kResultDisconnectedWhileConnecting);
    else if (wasConnected)
        reportDisconnection(device, 0, reason);
}

void Profile::reportAttempt(Device* device, bool incoming) {
    Service* s = service_;
    ProfileId id = profileId_;
    if (s) s->postTask(new ReportTask([s, device, id, incoming] { s->connectionAttempt(device, id, incoming); }));
}

void Profile::reportResult(Device* device, int result) {
    if (service_) service_->postTask(new ReportTask([this, device, result] { connectionResultReport(device, result); }));
}

void Profile::reportDisconnection(Device* device, int status, int reason) {
    if (service_)
        service_->postTask(
            new ReportTask([this, device, status, reason] { disconnectionResultReport(device, status, reason); }));
}

void Profile::connectionResultReport(Device* device, int result) {
    service_->connectionResult(device, profileId_, result);
    if (state() != kProfileStopping) return;
    if (result != 0)
        finishStop(true);
    else
        disconnectDevice(device);
}

void Profile::disconnectionResultReport(Device* device, int status, int reason) {
    service_->disconnectionResult(device, profileId_, status,
                                  StackManager::resultFromStatus(static_cast<OI_STATUS>(reason), 10000));
    if (state() == kProfileStopping) finishStop(true);
}

bool Profile::acceptIncomingConnection(Device* device) {
    const char* name = profileIdName(profileId_);
    {
        MutexGuard g(lock_);
        if (!device || state_ != kProfileStarted) {
            platform::log::logError(coreLog(), "\"%{public}s\" profile rejecting incoming connection as %{public}s", name,
                                    device ? "it isn't started" : "device is null");
            return false;
        }
    }
    if (PowerManager::instance()->getPowerState() != kPowerOn) {
        platform::log::logError(coreLog(),
                                "\"%{public}s\" profile rejecting incoming connection as Bluetooth power is not on",
                                name);
        return false;
    }
    // Asked from the subclass's connect indication, which holds the stack lock already: the
    // count is read as it stands (taking the lock again would deadlock).
    unsigned max = getMaxConnections();
    if (connected_.size() >= max) {
        platform::log::logError(coreLog(),
                                "\"%{public}s\" profile rejecting incoming connection as it would exceed the maximum "
                                "number of connections (%d)",
                                name, static_cast<int>(max));
        return false;
    }
    return service_->acceptIncomingConnection(device, profileId_);
}

void Profile::setDeviceHandle(Device* device, uint16_t handle) {
    handles_[device] = handle;
}

uint16_t Profile::getDeviceHandle(Device* device) {
    if (!device) return 0;
    auto it = handles_.find(device);
    return it == handles_.end() ? 0 : it->second;
}

Device* Profile::getDeviceForHandle(uint16_t handle) {
    if (handle == 0) return nullptr;
    for (auto& [d, h] : handles_)
        if (h == handle) return d;
    return nullptr;
}

void Profile::notifyServiceEvent(Device* device, int event, int value) {
    Service* s = service_;
    ProfileId id = profileId_;
    if (s) s->postTask(new ReportTask([s, device, id, event, value] { s->serviceEvent(device, id, event, value); }));
}
