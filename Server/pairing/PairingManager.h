#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/core/PeerSlots.h"
#include "Server/core/SessionManager.h"
#include "Server/core/WorkQueue.h"
#include "Server/pairing/PairingEvents.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceDefaults.h"
#include "Server/managers/StackEventListener.h"
#include "Server/pairing/SecurityManager.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/types.h"

class Device;

// Results of classic pairing (0 success).
enum : int {
    kPairingNoAttempt = 1,
    kPairingStackNotRunning = 111,
    kPairingNoCallbacks = 106,
    kPairingLinkLost = 156,
    kPairingFailedAfterShortPin = 158,
    kPairingPinTooShort = 159,
    kPairingAgentAlreadyStarted = 160,
    kPairingTimedOut = 161,
    kPairingNoAgent = 162,
    kPairingNotAsked = 165,
};

// A stack request that waits for an answer from the local side. Copied by value into tasks
// and into the pending map; each kind answers the stack in its own reply.
class PairingAttempt {
  public:
    enum Type : int { PinCode = 1, UserConfirmation = 2, PasskeyDisplay = 3 };

    PairingAttempt(Device* device, int type);
    virtual ~PairingAttempt() = default;
    virtual std::unique_ptr<PairingAttempt> clone() const = 0;
    virtual void clear() = 0;
    virtual int timeoutSeconds() const { return 30; }
    // Negative answer of the attempt's own kind.
    virtual void reject() = 0;
    virtual void accept() = 0;
    int type() const { return type_; }
    Device* device() const { return device_; }
    OI_TIME created() const { return created_; }

  protected:
    Device* device_;
    OI_TIME created_{};
    int type_;
};

class PinCodePairingAttempt : public PairingAttempt {
  public:
    PinCodePairingAttempt(Device* device, uint8_t minLength);
    std::unique_ptr<PairingAttempt> clone() const override;
    void clear() override;
    // Sends the PIN once; later answers of this attempt send nothing.
    void setPincode(const ::PinCode& pin);
    void reject() override;
    void accept() override {}
    uint8_t minLength() const { return minLength_; }

  private:
    uint8_t minLength_;
    bool answered_ = false;
    ::PinCode pin_;
};

class UserConfirmationPairingAttempt : public PairingAttempt {
  public:
    UserConfirmationPairingAttempt(Device* device, uint32_t passkey, bool numericComparison);
    std::unique_ptr<PairingAttempt> clone() const override;
    void clear() override;
    void reject() override;
    void accept() override;
    uint32_t passkey() const { return passkey_; }
    bool numericComparison() const { return numericComparison_; }

  private:
    uint32_t passkey_;
    bool numericComparison_;
};

class PasskeyPairingAttempt : public PairingAttempt {
  public:
    PasskeyPairingAttempt(Device* device, uint32_t passkey);
    std::unique_ptr<PairingAttempt> clone() const override;
    void clear() override;
    void reject() override;
    void accept() override;
    uint32_t passkey() const { return passkey_; }

  private:
    uint32_t passkey_;
};

// What the pairing manager asks of the pairing agent that client sessions drive. Without an
// agent installed the manager refuses every request that needs a user (162).
class PairingAgentInterface {
  public:
    virtual ~PairingAgentInterface() = default;
    virtual int pairingAttemptStarted(Device* device) = 0;
    virtual int pairingAttemptComplete(int result) = 0;
    virtual int sendPincodeRequest() = 0;
    virtual int sendUserConfirmationRequest(uint32_t passkey, bool numericComparison) = 0;
    virtual int sendPasskeyDisplayRequest(uint32_t passkey) = 0;
    // 0 and the PIN when a client set one for the device, else 1.
    virtual int getCachedPincode(Device* device, ::PinCode& pin) = 0;
    virtual int getPincodeUseCount(Device* device, const ::PinCode& pin) = 0;
    virtual void countPincodeUse(Device* device, const ::PinCode& pin) = 0;
    virtual void removeClient(uint32_t agentHandle) = 0;
    virtual void statedump(std::string& out) = 0;
};

// What the pairing manager asks of the accessory side; neutral until accessories are built.
struct PairingAccessoryPeers {
    bool (*isDockedAccessory)(Device*) = nullptr;
    // True when an Easy Unpair request was sent to the accessory.
    bool (*easyUnpair)(Device*) = nullptr;
    void forEachSlot(const SlotVisitor& visit) const {
        visit("isDockedAccessory", isDockedAccessory != nullptr);
        visit("easyUnpair", easyUnpair != nullptr);
    }
};

struct PairingManagerOptions {
    SecurityManager* security = nullptr;  // SecurityManager::instance() when null
    bool registerWithSystem = true;       // the listener lists of the other managers
    uint32_t easyUnpairDelayMs = 500;
    // The wait of every attempt; 0 takes the attempt's own (tests shorten it).
    uint32_t timeoutMsOverride = 0;
};

// Runs every classic pairing that needs an answer from the local side, on its queue
// "BT PairingMgr": tracks each attempt with its own timeout, answers it where the system knows
// the answer and otherwise asks the pairing agent; completes, cancels and unpairs.
//
// Lock order: stateLock, pairingLock, agentLock, then the stack lock around single stack calls.
class PairingManager : public SecurityEventListener,
                       public SessionEventListener,
                       public ConnectionEventListener,
                       public StackEventListener {
  public:
    static PairingManager* instance();
    explicit PairingManager(PairingManagerOptions options = {});
    ~PairingManager() override;

    void init();
    void shutdown();
    void stackDidStart() override;
    void stackWillStop() override;

    // From the security manager, on the stack thread: each posts its own copy to the queue.
    void postPinCodeRequest(const PinCodePairingAttempt& attempt);
    void postUserConfirmationRequest(const UserConfirmationPairingAttempt& attempt);
    void postPasskeyDisplayRequest(const PasskeyPairingAttempt& attempt);
    void postPairingFailed(Device* device, int result);
    void pairingFailed(Device* device, int result);

    // Answers from clients, through the agent.
    int setPincode(Device* device, const ::PinCode& pin);
    int respondSSP(Device* device, int error);
    int cancelAllPairingAttempts();
    int unpairDevice(Device* device);
    int deleteLinkKey(Device* device);
    void incomingPairingStarted(Device* device);

    int getPairedDevices(std::vector<Device*>& devices);
    bool hasPairedDevices();

    // Whether the device's current pairing was answered by a client through the agent: only
    // then may its new key be weaker than the stored one.
    bool wasAcceptedByAgent(Device* device);
    bool isPairing(Device* device);

    // The agent seam. The manager owns the installed agent; the handles are those the agent's
    // client API registered, released at shutdown.
    void setAgent(std::unique_ptr<PairingAgentInterface> agent);
    PairingAgentInterface* agent();
    RecursiveMutex& agentLock() { return agentLock_; }
    std::vector<uint32_t>& agentHandles() { return agentHandles_; }
    static void setAccessoryPeers(const PairingAccessoryPeers& peers);
    static PairingAccessoryPeers accessoryPeers();

    void statedump(std::string& out);
    void statedump();

    // SecurityEventListener
    void devicePaired(Device* device) override;
    void deviceUnpaired(Device*) override {}
    // SessionEventListener: the agent's client API handles a detached session.
    void sessionAttached(uint32_t) override {}
    void sessionDetached(uint32_t handle) override;
    using SessionDetachedHandler = void (*)(uint32_t handle);
    static void setSessionDetachedHandler(SessionDetachedHandler handler);

    WorkQueue& queue() { return queue_; }

  private:
    void handlePinCodeRequest(PinCodePairingAttempt& attempt);
    void handleUserConfirmationRequest(UserConfirmationPairingAttempt& attempt);
    void handlePasskeyDisplayRequest(PasskeyPairingAttempt& attempt);
    // Tracks the attempt; false when the stack is down (the attempt was rejected).
    // Tracks the attempt and answers its generation; 0 when the stack is down (the attempt was
    // rejected and is not tracked).
    uint64_t startRequest(PairingAttempt& attempt, const char* what);
    void postTimeout(Device* device, uint64_t generation, int seconds);
    // The device's pending attempt, taken out of the map (null when none).
    std::unique_ptr<PairingAttempt> takePending(Device* device);
    bool rejectWithoutAgent(PairingAttempt& attempt);
    void setAcceptedByAgent(Device* device, bool accepted);
    void pairingTimedOut(Device* device, uint64_t generation);
    void pairingComplete(Device* device, int result);
    void removeDevice(Device* device);
    // Deletes the device's PIN and key; on success drops its link.
    int removePairing(Device* device);
    void blockPairing(Device* device, bool block);
    bool isDockedAccessory(Device* device);
    bool doesUnnecessaryPairing(Device* device);
    void notifyPairingStarted(Device* device, bool incoming);
    void notifyPairingComplete(Device* device, int result);
    void notifyDeviceUnpaired(Device* device, int result);

    PairingManagerOptions options_;
    SecurityManager* security_;
    WorkQueue queue_{"BT PairingMgr"};
    RecursiveMutex agentLock_;
    std::unique_ptr<PairingAgentInterface> agent_;
    std::vector<uint32_t> agentHandles_;
    RecursiveMutex stateLock_;
    // Written under stateLock; read also by completions outside it.
    std::atomic<bool> stackStarted_{false};
    RecursiveMutex pairingLock_;
    // One entry per request not yet completed, each with the generation of its timeout.
    std::vector<std::pair<Device*, uint64_t>> pairingDevices_;
    std::map<Device*, std::unique_ptr<PairingAttempt>> pendingAttempts_;
    std::map<Device*, uint64_t> pendingGenerations_;
    uint64_t nextGeneration_ = 1;
    // Asked from the stack thread with the stack lock held: a leaf lock of its own.
    std::mutex acceptedLock_;
    std::map<Device*, bool> acceptedByAgent_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
