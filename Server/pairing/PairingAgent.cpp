#include "Server/pairing/PairingAgent.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Server/core/CallbackMgr.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* securityLog() {
    return logHandle(LogCategory::Security);
}

std::mutex g_peersLock;
PairingAgentPeers& peersLocked() {
    static PairingAgentPeers* peers = new PairingAgentPeers();
    return *peers;
}

const char* eventName(uint32_t event) {
    switch (event) {
        case kPairingAgentStarted:
            return "pairing agent started";
        case kPairingAgentStopped:
            return "pairing agent stopped";
        case kPairingAttemptStarted:
            return "pairing attempt started";
        case kPairingAttemptComplete:
            return "pairing attempt complete";
        default:
            return "unknown";
    }
}

std::string describe(Device* device) {
    return device ? device->description() : std::string("NULL");
}

// A callback for one registration, delivered only while its session, its agent handle and
// (when it names one) its device handle are still known.
class PairingCallbackTask : public Task {
  public:
    PairingCallbackTask(uint32_t session, uint32_t agent, uint32_t device, std::function<void()> invoke)
        : Task(true), session_(session), agent_(agent), device_(device), invoke_(std::move(invoke)) {}
    void run() override {
        auto* sm = SessionManager::instance();
        if (!sm->isValidExternalHandle(session_) || !sm->isValidExternalHandle(agent_)) return;
        if (device_ != kPairingAgentNoDevice && !sm->isValidExternalHandle(device_)) return;
        // A handle whose session detached stays in the table without an owner.
        if (sm->sessionHandleForExternalHandle(agent_) != session_) return;
        invoke_();
    }

  private:
    uint32_t session_, agent_, device_;
    std::function<void()> invoke_;
};

}  // namespace

void setPairingAgentPeers(PairingAgentPeers peers) {
    std::lock_guard<std::mutex> lock(g_peersLock);
    peersLocked() = std::move(peers);
}

PairingAgentPeers pairingAgentPeers() {
    PairingAgentPeers p;
    {
        std::lock_guard<std::mutex> lock(g_peersLock);
        p = peersLocked();
    }
    if (!p.setPincode) p.setPincode = [](Device* d, const PinCode& pin) { return PairingManager::instance()->setPincode(d, pin); };
    if (!p.respondSSP) p.respondSSP = [](Device* d, int error) { return PairingManager::instance()->respondSSP(d, error); };
    if (!p.cancelAllPairingAttempts)
        p.cancelAllPairingAttempts = [] { return PairingManager::instance()->cancelAllPairingAttempts(); };
    if (!p.unpairDevice) p.unpairDevice = [](Device* d) { return PairingManager::instance()->unpairDevice(d); };
    if (!p.setIOCapability)
        p.setIOCapability = [](uint32_t c) { return SecurityManager::instance()->setIOCapability(c); };
    return p;
}

bool PairingAgent::PinOrder::operator()(const PinCode& a, const PinCode& b) const {
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}

void PairingAgent::addClient(uint32_t handle, const BTPairingAgentCallbacks& callbacks, BTContext context) {
    {
        MutexGuard g(registrationLock_);
        bool present = std::any_of(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
            return r.handle == handle && r.callbacks == callbacks;
        });
        if (!present) registrations_.push_back({handle, callbacks, -1, context});
    }
    MutexGuard g(lock_);
    handleStarted_[handle] = false;
}

void PairingAgent::removeClient(uint32_t handle) {
    dropRegistrationsOf(handle);
    bool wasStarted = false;
    {
        MutexGuard g(lock_);
        auto it = handleStarted_.find(handle);
        if (it == handleStarted_.end()) return;
        wasStarted = it->second;
    }
    // Its registrations are gone already, so the "stopped" event reaches no one else.
    if (wasStarted) stop(handle);
    MutexGuard g(lock_);
    handleStarted_.erase(handle);
}

bool PairingAgent::hasClient(uint32_t handle) {
    MutexGuard g(lock_);
    return handleStarted_.count(handle) != 0;
}

void PairingAgent::dropRegistrationsOf(uint32_t handle) {
    MutexGuard g(registrationLock_);
    std::erase_if(registrations_, [handle](const Registration& r) { return r.handle == handle; });
}

int PairingAgent::start(uint32_t handle) {
    {
        MutexGuard g(lock_);
        auto it = handleStarted_.find(handle);
        if (it == handleStarted_.end()) return kPairingAgentUnknownHandle;
        if (it->second) return kPairingAgentAlreadyStarted;
        it->second = true;
        if (!started_) {
            started_ = true;
            currentDevice_ = nullptr;
        }
    }
    sendStatusEvent(kPairingAgentStarted, nullptr, 0, handle);
    return 0;
}

int PairingAgent::stop(uint32_t handle) {
    {
        MutexGuard g(lock_);
        if (!started_) return 0;
        auto it = handleStarted_.find(handle);
        if (it != handleStarted_.end()) it->second = false;
    }
    sendStatusEvent(kPairingAgentStopped, nullptr, 0, handle);
    return 0;
}

void PairingAgent::stopAll() {
    platform::log::logDefault(securityLog(), "Stopping pairing agent...");
    bool current = false;
    {
        MutexGuard g(lock_);
        current = currentDevice_ != nullptr;
    }
    if (current) pairingAttemptComplete(kPairingTimedOut);
    {
        MutexGuard g(lock_);
        started_ = false;
    }
    pairingAgentPeers().cancelAllPairingAttempts();
    sendStatusEvent(kPairingAgentStopped, nullptr, 0, 0);
}

bool PairingAgent::isStarted() {
    MutexGuard g(lock_);
    return started_;
}

int PairingAgent::cancelPairing() {
    if (!isStarted()) return 0;
    return pairingAgentPeers().cancelAllPairingAttempts();
}

int PairingAgent::setPincode(Device* device, const PinCode& pin) {
    {
        MutexGuard g(lock_);
        cachedPincodes_[device] = pin;
    }
    return pairingAgentPeers().setPincode(device, pin);
}

int PairingAgent::acceptSSP(Device* device, int error) {
    return pairingAgentPeers().respondSSP(device, error);
}

void PairingAgent::forgetDevice(Device* device) {
    MutexGuard g(lock_);
    cachedPincodes_.erase(device);
    pincodeUseCounts_.erase(device);
}

int PairingAgent::pairingAttemptStarted(Device* device) {
    Device* previous = nullptr;
    {
        MutexGuard g(lock_);
        if (!started_) {
            platform::log::logDefault(securityLog(), "Pairing agent is not started - ignoring pairing attempt");
            return kPairingNoAgent;
        }
        if (currentDevice_ && currentDevice_ != device) previous = currentDevice_;
    }
    if (previous) {
        std::string d = describe(previous);
        platform::log::logDefault(securityLog(), "Pairing already in progress for device %{private}s", d.c_str());
        pairingAttemptComplete(kPairingTimedOut);
    }
    {
        MutexGuard g(lock_);
        currentDevice_ = device;
    }
    sendStatusEvent(kPairingAttemptStarted, device, 0, 0);
    return 0;
}

int PairingAgent::pairingAttemptComplete(int result) {
    Device* device = nullptr;
    {
        MutexGuard g(lock_);
        if (!started_) {
            platform::log::logDefault(securityLog(), "Pairing agent is not started - ignoring pairing attempt");
            return kPairingNoAgent;
        }
        if (!currentDevice_) return 0;
        device = currentDevice_;
        currentDevice_ = nullptr;
    }
    sendStatusEvent(kPairingAttemptComplete, device, result, 0);
    return 0;
}

int PairingAgent::checkedRequest(Request request, uint32_t passkey, bool numericComparison) {
    {
        MutexGuard g(lock_);
        if (!started_) {
            platform::log::logError(securityLog(), "Pairing agent is not started");
            return kPairingNoAgent;
        }
        if (!currentDevice_) {
            platform::log::logError(securityLog(), "No pairing attempts currently pending");
            return kPairingNoAgent;
        }
    }
    return sendRequest(request, passkey, numericComparison);
}

int PairingAgent::sendPincodeRequest() {
    return checkedRequest(Request::Pincode, 0, false);
}

int PairingAgent::sendUserConfirmationRequest(uint32_t passkey, bool numericComparison) {
    return checkedRequest(Request::UserConfirmation, passkey, numericComparison);
}

int PairingAgent::sendPasskeyDisplayRequest(uint32_t passkey) {
    return checkedRequest(Request::PasskeyDisplay, passkey, false);
}

std::vector<PairingAgent::Registration> PairingAgent::registrationsCopy() {
    MutexGuard g(registrationLock_);
    return registrations_;
}

int PairingAgent::deliver(Device* device, const std::function<BTCallback(const Registration&)>& callbackOf,
                          const std::function<std::function<void()>(const Registration&, BTCallback, uint32_t session,
                                                                    uint32_t deviceHandle)>& invoker) {
    std::vector<Registration> regs = registrationsCopy();
    if (regs.empty()) {
        platform::log::logError(securityLog(), "No pairing callbacks registered");
        return kPairingNoCallbacks;
    }
    auto* sm = SessionManager::instance();
    for (const Registration& r : regs) {
        BTCallback cb = callbackOf(r);
        if (!cb) continue;
        uint32_t deviceHandle =
            device ? DeviceManager::instance()->getDeviceHandle(r.handle, device) : kPairingAgentNoDevice;
        uint32_t session = sm->sessionHandleForExternalHandle(r.handle);
        // A registration whose session or device handle is gone is dropped for good.
        if (deviceHandle == 0 || session == 0) {
            dropRegistrationsOf(r.handle);
            continue;
        }
        CallbackMgr::instance()->post(
            new PairingCallbackTask(session, r.handle, deviceHandle, invoker(r, cb, session, deviceHandle)));
    }
    return 0;
}

int PairingAgent::sendStatusEvent(uint32_t event, Device* device, int result, uint32_t target) {
    platform::log::logDefault(securityLog(), "Sending '%{public}s' event with result %d", eventName(event), result);
    auto code = static_cast<uint32_t>(result);
    return deliver(
        device,
        [target](const Registration& r) { return target == 0 || r.handle == target ? r.callbacks.status : 0; },
        [=](const Registration& r, BTCallback cb, uint32_t session, uint32_t deviceHandle) {
            return std::function<void()>([=, agent = r.handle, context = r.context] {
                InvokeBTPairingAgentStatusCallback(session, cb, agent, event, deviceHandle, code, context);
            });
        });
}

int PairingAgent::sendRequest(Request request, uint32_t passkey, bool numericComparison) {
    Device* device = nullptr;
    {
        MutexGuard g(lock_);
        device = currentDevice_;
    }
    std::string d = describe(device);
    switch (request) {
        case Request::Pincode:
            platform::log::logDefault(securityLog(), "Sending 'pincode request' pairing event for device %{private}s",
                                      d.c_str());
            break;
        case Request::UserConfirmation:
            platform::log::logDefault(securityLog(), "Sending '%{public}s request' pairing event for device %{private}s",
                                      numericComparison ? "numeric comparison" : "user confirmation", d.c_str());
            break;
        case Request::PasskeyDisplay:
            platform::log::logDefault(securityLog(),
                                      "Sending 'passkey display request' pairing event for device %{private}s",
                                      d.c_str());
            break;
    }
    if (!device) return kPairingNoAgent;
    return deliver(
        device,
        [request](const Registration& r) {
            return request == Request::Pincode            ? r.callbacks.pincodeRequest
                   : request == Request::UserConfirmation ? r.callbacks.userConfirmation
                                                          : r.callbacks.passkeyDisplay;
        },
        [=](const Registration& r, BTCallback cb, uint32_t session, uint32_t deviceHandle) {
            uint32_t agent = r.handle;
            BTContext context = r.context;
            switch (request) {
                case Request::Pincode:
                    return std::function<void()>(
                        [=] { InvokeBTPairingAgentPincodeCallback(session, cb, agent, deviceHandle, 4, context); });
                case Request::UserConfirmation:
                    return std::function<void()>([=] {
                        InvokeBTPairingAgentUserConfirmationCallback(session, cb, agent, deviceHandle, passkey,
                                                                     numericComparison, context);
                    });
                case Request::PasskeyDisplay:
                    break;
            }
            return std::function<void()>([=] {
                InvokeBTPairingAgentPasskeyDisplayCallback(session, cb, agent, deviceHandle, passkey, context);
            });
        });
}

int PairingAgent::getCachedPincode(Device* device, PinCode& pin) {
    MutexGuard g(lock_);
    auto it = cachedPincodes_.find(device);
    if (it == cachedPincodes_.end()) return 1;
    pin = it->second;
    return 0;
}

int PairingAgent::getPincodeUseCount(Device* device, const PinCode& pin) {
    MutexGuard g(lock_);
    auto it = pincodeUseCounts_.find(device);
    if (it == pincodeUseCounts_.end()) return 0;
    auto c = it->second.find(pin);
    return c == it->second.end() ? 0 : c->second;
}

void PairingAgent::countPincodeUse(Device* device, const PinCode& pin) {
    MutexGuard g(lock_);
    ++pincodeUseCounts_[device][pin];
}

void PairingAgent::statedump(std::string& out) {
    MutexGuard g(lock_);
    out += "\t\tfStarted: ";
    out += started_ ? "YES" : "NO";
    out += "\n";
}
