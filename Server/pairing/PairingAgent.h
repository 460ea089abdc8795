#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Server/core/Callbacks.h"
#include "Server/core/Locks.h"
#include "Server/core/PeerSlots.h"
#include "Server/core/SessionManager.h"
#include "Server/managers/DeviceDefaults.h"
#include "Server/pairing/PairingManager.h"

class Device;

// The table a client registers: five function addresses (an RPC client's own words), each
// called with the registration's context last. The third is not used.
struct BTPairingAgentCallbacks {
    BTCallback status = 0;            // (agent, event, device, result, context)
    BTCallback pincodeRequest = 0;    // (agent, device, minimum length, context)
    BTCallback unused = 0;
    BTCallback userConfirmation = 0;  // (agent, device, passkey, numeric comparison, context)
    BTCallback passkeyDisplay = 0;    // (agent, device, passkey, context)
    bool operator==(const BTPairingAgentCallbacks&) const = default;
};

enum PairingAgentEvent : uint32_t {
    kPairingAgentStarted = 0,
    kPairingAgentStopped = 1,
    kPairingAttemptStarted = 2,
    kPairingAttemptComplete = 3,
};

// Results of the client API beside the pairing manager's (PairingManager.h).
constexpr int kPairingAgentUnknownHandle = 7;
// The device of status events 0 and 1.
constexpr uint32_t kPairingAgentNoDevice = SessionManager::kNoDeviceHandle;

// What the agent asks of the pairing and security managers: the process-wide managers unless
// others are set (tests).
struct PairingAgentPeers {
    std::function<int(Device*, const PinCode&)> setPincode;
    std::function<int(Device*, int error)> respondSSP;
    std::function<int()> cancelAllPairingAttempts;
    std::function<int(Device*)> unpairDevice;
    std::function<int(uint32_t capability)> setIOCapability;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("setPincode", setPincode != nullptr);
        visit("respondSSP", respondSSP != nullptr);
        visit("cancelAllPairingAttempts", cancelAllPairingAttempts != nullptr);
        visit("unpairDevice", unpairDevice != nullptr);
        visit("setIOCapability", setIOCapability != nullptr);
    }
};
void setPairingAgentPeers(PairingAgentPeers peers);
PairingAgentPeers pairingAgentPeers();

// The one agent that every client session's agent handle shares: it tells the registered
// clients of pairing attempts and passes their answers on. Events and requests are posted to
// the callback manager's queue from a copy of the registrations, after both locks are let go.
class PairingAgent : public PairingAgentInterface {
  public:
    PairingAgent() = default;
    PairingAgent(const PairingAgent&) = delete;
    PairingAgent& operator=(const PairingAgent&) = delete;

    // Registration of an agent handle (an external handle of the client's session).
    void addClient(uint32_t handle, const BTPairingAgentCallbacks& callbacks, BTContext context);
    void removeClient(uint32_t handle) override;
    bool hasClient(uint32_t handle);

    // 0; 7 for a handle not registered; 160 when the handle is started already.
    int start(uint32_t handle);
    // 0 always; the agent as a whole stays started.
    int stop(uint32_t handle);
    // The agent going away: the current attempt ends with 161, every pairing is cancelled and
    // every registration hears "stopped".
    void stopAll();
    bool isStarted();

    // The client answers (the device already checked).
    int cancelPairing();
    int setPincode(Device* device, const PinCode& pin);
    int acceptSSP(Device* device, int error);
    // Drops what the agent keeps for the device before it is unpaired.
    void forgetDevice(Device* device);

    // Attempt tracking for the pairing manager.
    int pairingAttemptStarted(Device* device) override;
    int pairingAttemptComplete(int result) override;
    int sendPincodeRequest() override;
    int sendUserConfirmationRequest(uint32_t passkey, bool numericComparison) override;
    int sendPasskeyDisplayRequest(uint32_t passkey) override;

    // PIN bookkeeping: 0 and the PIN, or 1 when the agent holds none for the device.
    int getCachedPincode(Device* device, PinCode& pin) override;
    int getPincodeUseCount(Device* device, const PinCode& pin) override;
    void countPincodeUse(Device* device, const PinCode& pin) override;

    void statedump(std::string& out) override;

  private:
    struct Registration {
        uint32_t handle;
        BTPairingAgentCallbacks callbacks;
        int reserved;
        BTContext context;
    };
    enum class Request { Pincode, UserConfirmation, PasskeyDisplay };
    struct PinOrder {
        bool operator()(const PinCode& a, const PinCode& b) const;
    };

    // `target` 0 sends to every registration.
    int sendStatusEvent(uint32_t event, Device* device, int result, uint32_t target);
    int sendRequest(Request request, uint32_t passkey, bool numericComparison);
    int checkedRequest(Request request, uint32_t passkey, bool numericComparison);
    // Posts a callback to each copied registration that `callbackOf` gives one for, with its
    // session and its handle of `device` (the no-device value without one). 106 with none.
    int deliver(Device* device, const std::function<BTCallback(const Registration&)>& callbackOf,
                const std::function<std::function<void()>(const Registration&, BTCallback, uint32_t session,
                                                          uint32_t deviceHandle)>& invoker);
    std::vector<Registration> registrationsCopy();
    void dropRegistrationsOf(uint32_t handle);

    RecursiveMutex lock_;
    bool started_ = false;
    Device* currentDevice_ = nullptr;
    std::map<Device*, PinCode> cachedPincodes_;
    std::map<Device*, std::map<PinCode, int, PinOrder>> pincodeUseCounts_;
    std::map<uint32_t, bool> handleStarted_;
    RecursiveMutex registrationLock_;
    std::vector<Registration> registrations_;
};

// The pairing manager's side of the agent: the single agent and the client handles
// registered with it, under one lock. The agent exists from the first handle made to the last
// one destroyed or detached. Callers take the agent out and use it with no lock held.
class PairingAgentHolder : public SessionEventListener {
  public:
    static PairingAgentHolder* instance();

    // 0 and the new handle; 7 when the session gives no handle.
    int createAgent(uint32_t session, const BTPairingAgentCallbacks& callbacks, BTContext context,
                    uint32_t* outHandle);
    void destroyAgent(uint32_t handle);
    // The agent when the handle is registered with it, else null.
    std::shared_ptr<PairingAgent> agentForHandle(uint32_t handle);
    // The agent when there is one (attempt tracking).
    std::shared_ptr<PairingAgent> agent();
    // Pairing-manager shutdown: every handle released, the agent gone.
    void shutdown();

    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t session) override;

  private:
    // Takes the agent out when no handle is left; agentLock_ held.
    std::shared_ptr<PairingAgent> releaseLocked(uint32_t handle);

    RecursiveMutex agentLock_;
    std::shared_ptr<PairingAgent> agent_;
    std::vector<uint32_t> agentHandles_;
};

// The client API; results as the RPC routines answer them.
int BTPairingAgentCreate(BTSession session, const BTPairingAgentCallbacks* callbacks, BTContext context,
                         BTPairingAgent* outAgent);
int BTPairingAgentDestroy(BTPairingAgent* agent);
int BTPairingAgentStart(BTPairingAgent agent);
int BTPairingAgentStop(BTPairingAgent agent);
int BTPairingAgentCancelPairing(BTPairingAgent agent);
int BTPairingAgentSetPincode(BTPairingAgent agent, BTDevice device, const char* pin);
int BTPairingAgentAcceptSSP(BTPairingAgent agent, BTDevice device, int error);
int BTPairingAgentDeletePairing(BTPairingAgent agent, BTDevice device);
int BTPairingAgentSetIOCapability(BTPairingAgent agent, uint32_t capability);

// The bodies of the pairing-agent RPC routines (behind the call service's pairing gate and
// handle check) and the holder's session listener. The daemon installs them once.
void installPairingAgentRoutines();
