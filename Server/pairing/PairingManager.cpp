#include "Server/pairing/PairingManager.h"

#include <algorithm>

#include "Server/core/SessionManager.h"
#include "Server/managers/Device.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/secmgr.h"

namespace {

platform::log::Log* plog() {
    return logHandle(LogCategory::Security);
}

std::string named(Device* device) {
    return device ? device->description() : std::string("NULL");
}

PairingManager* g_manager = nullptr;
PairingAccessoryPeers g_accessoryPeers;
PairingManager::SessionDetachedHandler g_sessionDetached = nullptr;

constexpr uint32_t kHxlpServiceMask = 0x80000;
constexpr int32_t kServiceSupported = 4;

}  // namespace

// ---- Attempts ----------------------------------------------------------------------------

PairingAttempt::PairingAttempt(Device* device, int type) : device_(device), type_(type) {
    OI_Time_Now(&created_);
}

PinCodePairingAttempt::PinCodePairingAttempt(Device* device, uint8_t minLength)
    : PairingAttempt(device, PinCode), minLength_(minLength) {}

std::unique_ptr<PairingAttempt> PinCodePairingAttempt::clone() const {
    return std::make_unique<PinCodePairingAttempt>(*this);
}

void PinCodePairingAttempt::clear() {
    answered_ = false;
    pin_ = {};
}

void PinCodePairingAttempt::setPincode(const ::PinCode& pin) {
    if (answered_) return;
    pin_ = pin;
    answered_ = true;
    StackLockGuard stack;
    OI_SECMGR_PinCode(1, &device_->address(), pin_.bytes, pin_.length);
}

void PinCodePairingAttempt::reject() {
    if (answered_) return;
    answered_ = true;
    StackLockGuard stack;
    OI_SECMGR_PinCode(0, &device_->address(), nullptr, 0);
}

UserConfirmationPairingAttempt::UserConfirmationPairingAttempt(Device* device, uint32_t passkey,
                                                               bool numericComparison)
    : PairingAttempt(device, UserConfirmation), passkey_(passkey), numericComparison_(numericComparison) {}

std::unique_ptr<PairingAttempt> UserConfirmationPairingAttempt::clone() const {
    return std::make_unique<UserConfirmationPairingAttempt>(*this);
}

void UserConfirmationPairingAttempt::clear() {
    passkey_ = 0;
    numericComparison_ = false;
}

void UserConfirmationPairingAttempt::accept() {
    StackLockGuard stack;
    OI_SECMGR_UserConfirmationReply(1, &device_->address());
}

void UserConfirmationPairingAttempt::reject() {
    StackLockGuard stack;
    OI_SECMGR_UserConfirmationReply(0, &device_->address());
}

PasskeyPairingAttempt::PasskeyPairingAttempt(Device* device, uint32_t passkey)
    : PairingAttempt(device, PasskeyDisplay), passkey_(passkey) {}

std::unique_ptr<PairingAttempt> PasskeyPairingAttempt::clone() const {
    return std::make_unique<PasskeyPairingAttempt>(*this);
}

void PasskeyPairingAttempt::clear() {
    passkey_ = 0;
}

void PasskeyPairingAttempt::accept() {
    StackLockGuard stack;
    OI_SECMGR_UserPasskeyReply(passkey_ != 0 ? 1 : 0, &device_->address(), passkey_);
}

void PasskeyPairingAttempt::reject() {
    StackLockGuard stack;
    OI_SECMGR_UserPasskeyReply(0, &device_->address(), 0);
}

// ---- Manager -----------------------------------------------------------------------------

PairingManager* PairingManager::instance() {
    if (g_manager) return g_manager;
    static PairingManager* manager = new PairingManager();
    return manager;
}

PairingManager::PairingManager(PairingManagerOptions options)
    : options_(options), security_(options.security ? options.security : SecurityManager::instance()) {
    g_manager = this;
}

PairingManager::~PairingManager() {
    *alive_ = false;
    queue_.stop();
    if (g_manager == this) g_manager = nullptr;
}

void PairingManager::setAccessoryPeers(const PairingAccessoryPeers& peers) {
    g_accessoryPeers = peers;
}

PairingAccessoryPeers PairingManager::accessoryPeers() {
    return g_accessoryPeers;
}

void PairingManager::setSessionDetachedHandler(SessionDetachedHandler handler) {
    g_sessionDetached = handler;
}

void PairingManager::init() {
    {
        MutexGuard g(stateLock_);
        stackStarted_ = false;
    }
    security_->addListener(this);
    if (options_.registerWithSystem) {
        SessionManager::instance()->addListener(this);
        ConnectionManager::instance()->addListener(this);
        StackManager::instance()->addListener(this);
    }
}

void PairingManager::shutdown() {
    security_->removeListener(this);
    if (options_.registerWithSystem) {
        SessionManager::instance()->removeListener(this);
        ConnectionManager::instance()->removeListener(this);
        StackManager::instance()->removeListener(this);
    }
    {
        MutexGuard g(agentLock_);
        for (uint32_t handle : agentHandles_) {
            if (agent_) agent_->removeClient(handle);
            if (options_.registerWithSystem) SessionManager::instance()->releaseExternalHandle(handle);
        }
        agentHandles_.clear();
        agent_.reset();
    }
    MutexGuard g(stateLock_);
    stackStarted_ = false;
    queue_.stop();
}

void PairingManager::stackDidStart() {
    MutexGuard g(stateLock_);
    if (stackStarted_) return;
    queue_.start();
    stackStarted_ = true;
    {
        MutexGuard p(pairingLock_);
        pairingDevices_.clear();
    }
    StackLockGuard stack;
    OI_SECMGR_SetBondable(TRUE);
}

void PairingManager::stackWillStop() {
    MutexGuard g(stateLock_);
    if (!stackStarted_) return;
    stackStarted_ = false;
    std::vector<Device*> devices;
    {
        MutexGuard p(pairingLock_);
        for (auto& [d, gen] : pairingDevices_)
            if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
        pairingDevices_.clear();
    }
    for (Device* d : devices) pairingComplete(d, kPairingTimedOut);
    queue_.stop();
}

void PairingManager::setAgent(std::unique_ptr<PairingAgentInterface> agent) {
    MutexGuard g(agentLock_);
    agent_ = std::move(agent);
}

PairingAgentInterface* PairingManager::agent() {
    MutexGuard g(agentLock_);
    return agent_.get();
}

// ---- Requests ----------------------------------------------------------------------------

void PairingManager::postPinCodeRequest(const PinCodePairingAttempt& attempt) {
    auto copy = std::make_shared<PinCodePairingAttempt>(attempt);
    queue_.async([this, copy, alive = alive_] {
        if (*alive) handlePinCodeRequest(*copy);
    });
}

void PairingManager::postUserConfirmationRequest(const UserConfirmationPairingAttempt& attempt) {
    auto copy = std::make_shared<UserConfirmationPairingAttempt>(attempt);
    queue_.async([this, copy, alive = alive_] {
        if (*alive) handleUserConfirmationRequest(*copy);
    });
}

void PairingManager::postPasskeyDisplayRequest(const PasskeyPairingAttempt& attempt) {
    auto copy = std::make_shared<PasskeyPairingAttempt>(attempt);
    queue_.async([this, copy, alive = alive_] {
        if (*alive) handlePasskeyDisplayRequest(*copy);
    });
}

void PairingManager::postPairingFailed(Device* device, int result) {
    queue_.async([this, device, result, alive = alive_] {
        if (*alive) pairingFailed(device, result);
    });
}

uint64_t PairingManager::startRequest(PairingAttempt& attempt, const char* what) {
    Device* device = attempt.device();
    uint64_t generation;
    {
        MutexGuard p(pairingLock_);
        generation = nextGeneration_++;
        pairingDevices_.emplace_back(device, generation);
        pendingAttempts_[device] = attempt.clone();
        pendingGenerations_[device] = generation;
        platform::log::logDefault(plog(), "Tracking %s request for device %{private}s", what,
                                  device->description().c_str());
    }
    setAcceptedByAgent(device, false);
    if (!stackStarted_) {
        platform::log::logError(plog(), "Stack is not running - rejecting pairing attempt");
        // Nothing will complete it: it is not tracked.
        takePending(device);
        removeDevice(device);
        attempt.reject();
        return 0;
    }
    if (options_.registerWithSystem) ConnectionManager::instance()->pairingStarted();
    notifyPairingStarted(device, false);
    StackLockGuard stack;
    OI_SECMGR_SetBondingLinkTimeout(&device->address(), static_cast<OI_UINT16>(attempt.timeoutSeconds()));
    return generation;
}

void PairingManager::postTimeout(Device* device, uint64_t generation, int seconds) {
    uint64_t ms = options_.timeoutMsOverride ? options_.timeoutMsOverride : static_cast<uint64_t>(seconds) * 1000;
    queue_.asyncAfter(ms, [this, device, generation, alive = alive_] {
        if (*alive) pairingTimedOut(device, generation);
    });
}

std::unique_ptr<PairingAttempt> PairingManager::takePending(Device* device) {
    MutexGuard p(pairingLock_);
    auto it = pendingAttempts_.find(device);
    if (it == pendingAttempts_.end()) return nullptr;
    std::unique_ptr<PairingAttempt> attempt = std::move(it->second);
    pendingAttempts_.erase(it);
    pendingGenerations_.erase(device);
    return attempt;
}

void PairingManager::removeDevice(Device* device) {
    MutexGuard p(pairingLock_);
    pairingDevices_.erase(std::remove_if(pairingDevices_.begin(), pairingDevices_.end(),
                                         [device](const auto& e) { return e.first == device; }),
                          pairingDevices_.end());
}

void PairingManager::setAcceptedByAgent(Device* device, bool accepted) {
    std::lock_guard<std::mutex> l(acceptedLock_);
    acceptedByAgent_[device] = accepted;
}

bool PairingManager::wasAcceptedByAgent(Device* device) {
    std::lock_guard<std::mutex> l(acceptedLock_);
    auto it = acceptedByAgent_.find(device);
    return it != acceptedByAgent_.end() && it->second;
}

bool PairingManager::isPairing(Device* device) {
    MutexGuard p(pairingLock_);
    return std::any_of(pairingDevices_.begin(), pairingDevices_.end(),
                       [device](const auto& e) { return e.first == device; });
}

bool PairingManager::isDockedAccessory(Device* device) {
    return g_accessoryPeers.isDockedAccessory && g_accessoryPeers.isDockedAccessory(device);
}

bool PairingManager::doesUnnecessaryPairing(Device* device) {
    DeviceDefaults d;
    if (!device->getDeviceDefaults(d) || !d.flag(7)) return false;
    std::vector<Device*> paired;
    getPairedDevices(paired);
    return std::find(paired.begin(), paired.end(), device) != paired.end();
}

void PairingManager::handlePinCodeRequest(PinCodePairingAttempt& attempt) {
    MutexGuard state(stateLock_);
    Device* device = attempt.device();
    uint64_t generation = startRequest(attempt, "pin-code");
    if (!generation) return;
    MutexGuard agentGuard(agentLock_);
    // Answered here: the stack request is done, nothing is left to reject later.
    auto answer = [&](const ::PinCode& pin) {
        takePending(device);
        attempt.setPincode(pin);
    };
    if (isDockedAccessory(device)) {
        ::PinCode pin = security_->defaultPincode();
        ::PinCode stored;
        if (security_->readPincode(device, stored) == 0) pin = stored;
        if (pin.length > 0) {
            if (agent_) agent_->pairingAttemptStarted(device);
            platform::log::logDefault(plog(), "Detected docked accessory - automatically pairing device %{private}s",
                                      device->description().c_str());
            answer(pin);
            postTimeout(device, generation, attempt.timeoutSeconds());
            return;
        }
        // No PIN provisioned for it: the user decides, as for any other device.
    } else {
        platform::log::logDefault(plog(), "Checking if this device does unnecessary pairing");
        ::PinCode stored;
        if (doesUnnecessaryPairing(device) && security_->readPincode(device, stored) == 0) {
            platform::log::logDefault(plog(), "Using pre selected pin code for this device");
            answer(stored);
            postTimeout(device, generation, attempt.timeoutSeconds());
            return;
        }
    }
    if (rejectWithoutAgent(attempt)) return;
    agent_->pairingAttemptStarted(device);
    postTimeout(device, generation, attempt.timeoutSeconds());
    DeviceDefaults defaults;
    ::PinCode cached;
    if (options_.registerWithSystem && ConnectionManager::instance()->isOutgoingConnection(device) &&
        device->getDeviceDefaults(defaults) && defaults.pincodePresent) {
        platform::log::logDefault(plog(), "Using the default pin code of device %{private}s",
                                  device->description().c_str());
        answer(defaults.pincode);
    } else if (agent_->getCachedPincode(device, cached) == 0 && agent_->getPincodeUseCount(device, cached) == 0) {
        platform::log::logDefault(plog(), "Using the cached pin code for device %{private}s",
                                  device->description().c_str());
        agent_->countPincodeUse(device, cached);
        setAcceptedByAgent(device, true);
        answer(cached);
    } else if (agent_->sendPincodeRequest() != 0) {
        takePending(device);
        attempt.reject();
        pairingComplete(device, kPairingNotAsked);
    }
}

// With no agent to ask the user, a request is answered at once in its own kind; called with
// the agent lock held.
bool PairingManager::rejectWithoutAgent(PairingAttempt& attempt) {
    if (agent_) return false;
    platform::log::logError(plog(), "No pairing agent - rejecting pairing attempt");
    takePending(attempt.device());
    pairingComplete(attempt.device(), kPairingNoAgent);
    attempt.reject();
    return true;
}

void PairingManager::handleUserConfirmationRequest(UserConfirmationPairingAttempt& attempt) {
    MutexGuard state(stateLock_);
    Device* device = attempt.device();
    uint64_t generation =
        startRequest(attempt, attempt.numericComparison() ? "numeric comparison" : "user confirmation");
    if (!generation) return;
    MutexGuard agentGuard(agentLock_);
    if (isDockedAccessory(device)) {
        if (agent_) agent_->pairingAttemptStarted(device);
        platform::log::logDefault(plog(), "Detected docked accessory - automatically pairing device %{private}s",
                                  device->description().c_str());
        takePending(device);
        attempt.accept();
        postTimeout(device, generation, attempt.timeoutSeconds());
        return;
    }
    if (rejectWithoutAgent(attempt)) return;
    agent_->pairingAttemptStarted(device);
    postTimeout(device, generation, attempt.timeoutSeconds());
    if (options_.registerWithSystem && ConnectionManager::instance()->isOutgoingConnection(device) &&
        !attempt.numericComparison()) {
        platform::log::logDefault(plog(), "Auto accepting outgoing SSP request.");
        takePending(device);
        attempt.accept();
    } else if (agent_->sendUserConfirmationRequest(attempt.passkey(), attempt.numericComparison()) != 0) {
        takePending(device);
        attempt.reject();
        pairingComplete(device, kPairingNotAsked);
    }
}

void PairingManager::handlePasskeyDisplayRequest(PasskeyPairingAttempt& attempt) {
    MutexGuard state(stateLock_);
    Device* device = attempt.device();
    uint64_t generation = startRequest(attempt, "passkey");
    if (!generation) return;
    MutexGuard agentGuard(agentLock_);
    if (rejectWithoutAgent(attempt)) return;
    agent_->pairingAttemptStarted(device);
    postTimeout(device, generation, attempt.timeoutSeconds());
    if (agent_->sendPasskeyDisplayRequest(attempt.passkey()) != 0) {
        takePending(device);
        attempt.reject();
        pairingComplete(device, kPairingNotAsked);
    }
}

// ---- Answers from clients ----------------------------------------------------------------

int PairingManager::setPincode(Device* device, const ::PinCode& pin) {
    platform::log::logDefault(plog(), "Setting pin code for device %{private}s", named(device).c_str());
    if (!device || isDockedAccessory(device)) return 0;
    MutexGuard state(stateLock_);
    if (!stackStarted_) return 0;
    std::unique_ptr<PairingAttempt> pending;
    {
        MutexGuard p(pairingLock_);
        auto it = pendingAttempts_.find(device);
        if (it != pendingAttempts_.end() && it->second->type() == PairingAttempt::PinCode) pending = takePending(device);
    }
    if (pin.length < 4) {
        if (pending) pending->reject();
        return kPairingPinTooShort;
    }
    if (!isPairing(device) || !pending) return 0;
    {
        MutexGuard a(agentLock_);
        if (agent_) agent_->countPincodeUse(device, pin);
    }
    setAcceptedByAgent(device, true);
    static_cast<PinCodePairingAttempt*>(pending.get())->setPincode(pin);
    return 0;
}

int PairingManager::respondSSP(Device* device, int error) {
    std::unique_ptr<PairingAttempt> attempt;
    {
        MutexGuard p(pairingLock_);
        if (!isPairing(device)) {
            platform::log::logError(plog(), "No pending pairing attempts for device %{private}s", named(device).c_str());
            return kPairingNotAsked;
        }
        attempt = takePending(device);
        if (!attempt) {
            platform::log::logError(plog(), "No authentification request found for device %{private}s",
                                    named(device).c_str());
            return kPairingNoAttempt;
        }
    }
    if (error != 0) {
        platform::log::logDefault(plog(), "Rejecting SSP request for device %{private}s", named(device).c_str());
        attempt->reject();
    } else {
        platform::log::logDefault(plog(), "Accepting SSP request for device %{private}s", named(device).c_str());
        setAcceptedByAgent(device, true);
        attempt->accept();
    }
    return 0;
}

// ---- Completion, failure, timeout, cancel ------------------------------------------------

void PairingManager::pairingComplete(Device* device, int result) {
    if (result != 0) security_->deletePincode(device);
    if (stackStarted_) {
        StackLockGuard stack;
        OI_SECMGR_SetBondingLinkTimeout(&device->address(), 0);
    } else {
        platform::log::logDefault(plog(), "Stack shutting down, ignore pairing timeout");
    }
    platform::log::logDefault(plog(), "Pairing complete for device %{private}s", device->description().c_str());
    // The whole pairing ends: every request of it is done, their timeouts find nothing.
    removeDevice(device);
    takePending(device);
    MutexGuard a(agentLock_);
    if (agent_) agent_->pairingAttemptComplete(result);
    if (options_.registerWithSystem) ConnectionManager::instance()->pairingEnded();
    notifyPairingComplete(device, result);
}

void PairingManager::devicePaired(Device* device) {
    pairingComplete(device, 0);
}

void PairingManager::pairingTimedOut(Device* device, uint64_t generation) {
    std::unique_ptr<PairingAttempt> attempt;
    {
        MutexGuard p(pairingLock_);
        auto it = std::find(pairingDevices_.begin(), pairingDevices_.end(), std::make_pair(device, generation));
        // Completed (or superseded by a later request) already: the timeout is spent.
        if (it == pairingDevices_.end()) return;
        pairingDevices_.erase(it);
        auto g = pendingGenerations_.find(device);
        if (g != pendingGenerations_.end() && g->second == generation) attempt = takePending(device);
    }
    platform::log::logError(plog(), "Reached pairing timeout for pending attempt with device %{private}s",
                            device->description().c_str());
    // Only the stack request this timeout belongs to is answered, in its own kind.
    if (attempt) attempt->reject();
    pairingComplete(device, kPairingTimedOut);
}

void PairingManager::blockPairing(Device* device, bool block) {
    platform::log::logDefault(plog(), block ? "Blocking pairing for device %{private}s"
                                            : "Unblocking pairing for device %{private}s",
                              device->description().c_str());
    StackLockGuard stack;
    OI_SECMGR_BlockPairing(&device->address(), block ? TRUE : FALSE);
}

void PairingManager::pairingFailed(Device* device, int result) {
    if (!device || !isPairing(device)) return;
    platform::log::logError(plog(), "Pairing failure reported for device %{private}s", named(device).c_str());
    blockPairing(device, false);
    ::PinCode cached;
    bool shortPin = false;
    {
        MutexGuard a(agentLock_);
        shortPin = agent_ && agent_->getCachedPincode(device, cached) == 0 && cached.length < 4;
    }
    if (shortPin) {
        pairingComplete(device, kPairingFailedAfterShortPin);
        return;
    }
    DeviceDefaults d;
    if (device->getDeviceDefaults(d) && !(d.bit1Present && d.bit1) && d.bit2Present && d.bit2) {
        cancelAllPairingAttempts();
    } else {
        pairingComplete(device, result);
    }
}

int PairingManager::cancelAllPairingAttempts() {
    MutexGuard state(stateLock_);
    if (!stackStarted_) {
        platform::log::logError(plog(), "Stack is not running");
        return kPairingNoAttempt;
    }
    platform::log::logDefault(plog(), "Cancelling all currently pending pairing attempts");
    std::vector<Device*> devices;
    {
        MutexGuard p(pairingLock_);
        for (auto& [d, gen] : pairingDevices_)
            if (std::find(devices.begin(), devices.end(), d) == devices.end()) devices.push_back(d);
        pairingDevices_.clear();
    }
    state.unlock();
    for (Device* d : devices) {
        blockPairing(d, true);
        std::unique_ptr<PairingAttempt> attempt = takePending(d);
        pairingComplete(d, kPairingTimedOut);
        // A request still waiting gets its own kind of no.
        if (attempt) attempt->reject();
    }
    return 0;
}

// ---- Unpairing ---------------------------------------------------------------------------

int PairingManager::unpairDevice(Device* device) {
    if (!device) return 0;
    if (device->getServiceSupport(kHxlpServiceMask) == kServiceSupported && g_accessoryPeers.easyUnpair &&
        g_accessoryPeers.easyUnpair(device)) {
        platform::log::logDefault(plog(),
                                  "Easy Unpairing device %{private}s - Wait for Easy Unpair to complete before "
                                  "tearing down link",
                                  device->description().c_str());
        queue_.asyncAfter(options_.easyUnpairDelayMs, [this, device, alive = alive_] {
            if (*alive) deleteLinkKey(device);
        });
        return 0;
    }
    platform::log::logDefault(plog(), "Unpairing device %{private}s - disconnecting and removing link key",
                              device->description().c_str());
    return removePairing(device);
}

int PairingManager::removePairing(Device* device) {
    device->setAuthenticationAllowed(false);
    security_->deletePincode(device);
    int r = security_->deleteLinkKey(device);
    if (r != 0) {
        // Still paired: the link and its key stay as they were, and listeners hear the error.
        device->setAuthenticationAllowed(true);
        platform::log::logError(plog(), "KeyChain delete link-key failed");
        notifyDeviceUnpaired(device, r);
        return r;
    }
    notifyDeviceUnpaired(device, 0);
    if (options_.registerWithSystem) ServiceManager::instance()->disconnectPhysicalLink(device);
    return 0;
}

int PairingManager::deleteLinkKey(Device* device) {
    {
        MutexGuard state(stateLock_);
        if (!stackStarted_) {
            platform::log::logError(plog(), "Unpairing device %{private}s - failed as stack is not running",
                                    named(device).c_str());
            return kPairingStackNotRunning;
        }
    }
    LinkKey key;
    if (security_->getLinkKey(device, key) != 0) {
        platform::log::logDefault(plog(), "Device %{private}s -  already unpaired", named(device).c_str());
        return 0;
    }
    return removePairing(device);
}

void PairingManager::incomingPairingStarted(Device* device) {
    notifyPairingStarted(device, true);
    MutexGuard a(agentLock_);
    if (agent_) agent_->pairingAttemptStarted(device);
}

int PairingManager::getPairedDevices(std::vector<Device*>& devices) {
    return security_->getPairedDevices(devices);
}

bool PairingManager::hasPairedDevices() {
    return security_->hasPairedDevices();
}

void PairingManager::sessionDetached(uint32_t handle) {
    if (g_sessionDetached) g_sessionDetached(handle);
}

// ---- Notifications -----------------------------------------------------------------------

void PairingManager::notifyPairingStarted(Device* device, bool incoming) {
    platform::log::logDefault(plog(), "Sending 'pairing started' event for %{public}s %{private}s",
                              incoming ? "incoming device" : "device", device->description().c_str());
    pairingEventListeners().notify([&](PairingEventListener* l) { l->pairingStarted(device, incoming); });
}

void PairingManager::notifyPairingComplete(Device* device, int result) {
    platform::log::logDefault(plog(), "Sending 'pairing complete' event for device %{private}s with result %d",
                              device->description().c_str(), result);
    pairingEventListeners().notify([&](PairingEventListener* l) { l->pairingComplete(device, result); });
}

void PairingManager::notifyDeviceUnpaired(Device* device, int result) {
    platform::log::logDefault(plog(), "Sending 'device unpaired' event for device %{private}s with result %d",
                              device->description().c_str(), result);
    pairingEventListeners().notify([&](PairingEventListener* l) { l->deviceUnpaired(device, result); });
}

void PairingManager::statedump(std::string& out) {
    MutexGuard state(stateLock_);
    out += "\nPairingManager STATUS :{\n";
    out += "\tfStackStarted: ";
    out += stackStarted_ ? "YES" : "NO";
    out += "\n\tfAgent : {\n";
    MutexGuard a(agentLock_);
    if (agent_) {
        agent_->statedump(out);
    } else {
        out += "\t\t(null)";
    }
    out += "}\n} END PairingManager STATUS\n\n";
}

void PairingManager::statedump() {
    // A holder of these locks may be waiting for the stack lock, which the dumper may hold.
    if (!stateLock_.tryLock()) {
        platform::log::logDefault(plog(), "statedump: PairingManager busy");
        return;
    }
    if (!agentLock_.tryLock()) {
        stateLock_.unlock();
        platform::log::logDefault(plog(), "statedump: PairingManager busy");
        return;
    }
    std::string text;
    statedump(text);
    agentLock_.unlock();
    stateLock_.unlock();
    platform::log::logDefault(plog(), "%s", text.c_str());
}
