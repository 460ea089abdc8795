#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Server/core/messaging/TavelServiceConnection.h"
#include "Server/pairing/CloudPairing.h"
#include "Server/pairing/CloudPairingDaemonLink.h"

// The identity service on this system: the cloud broker's relay between the devices of one
// account ("com.zelko.Kavrix.identity" in the daemon's root). Its events are heard only from a
// process holding the cloud pairing entitlement. Runs on the LE queue.
class BrokerRelvoService : public CloudRelvoService, public TavelServiceConnectionDelegate {
  public:
    struct State {
        std::string localId;
        std::string account;
        bool signedIn = false;
        std::vector<RelvoDeviceRef> devices;
    };
    // Called on the LE queue with each new account state, each message and each delivery.
    struct Handlers {
        std::function<void(const State&)> stateChanged;
        std::function<void(const platform::Value& message, const std::string& from)> incoming;
        std::function<void(const std::string& id, bool success, const std::string& error)> delivered;
    };
    BrokerRelvoService(Handlers handlers, std::string serviceName, std::shared_ptr<platform::queue::Queue> queue);
    ~BrokerRelvoService() override;

    std::optional<std::string> sendMessage(const platform::Value& message, const RelvoDevice& to,
                                           std::string* error) override;
    RelvoDeviceRef deviceForFromID(const std::string& fromId) override;
    const State& state() const { return state_; }

    void messageReceived(const std::string& name, const platform::tavel::Object& arguments) override;
    void connectionInterrupted() override;
    // No broker serves the name (not started yet, or gone for good): connect again later.
    void connectionInvalidated() override;

    // Waits between attempts while no broker serves the name: doubling from the first, at most
    // the last.
    static constexpr uint32_t kFirstRetryMs = 1000;
    static constexpr uint32_t kMaxRetryMs = 30000;

  private:
    void connect();

    Handlers handlers_;
    std::string serviceName_;
    std::shared_ptr<platform::queue::Queue> queue_;
    uint32_t retryMs_ = 0;
    std::unique_ptr<TavelServiceConnection> connection_;
    State state_;
    uint64_t nextId_ = 0;
    // Delayed steps run only while this object lives (both on the LE queue).
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The daemon's entry to cloud pairing: owns the one CloudPairing object, registers it with the
// identity service once the stack is up, and keeps the eligible peers. Every call runs on (or
// posts to) the LE queue, where the object's state lives.
class CloudPairingManager {
  public:
    static CloudPairingManager* instance();

    // The LE devices paired through cloud pairing in earlier runs (device, cloud identifier).
    using LocallyPaired = std::vector<std::pair<LeDeviceId, std::string>>;
    // The LE security manager's hand-over once its paired devices are loaded: makes the object
    // (when LE is there and the address can be read) and registers it with these devices, at
    // once when the stack has started, else at its first start (the registration needs the
    // controller's address). It registers once.
    void registerWithCloudPairedDevices(LocallyPaired devices);
    // The stack is up (the LE security manager's stack start, while cloud pairing is on).
    void stackDidStart();
    void printDebug();
    bool getAccountStatus();
    bool getDuzazStatus();
    void sendNimbraPush();
    void hostnameChanged(const std::string& name);

    // "BluetoothDuzazStatus" of "com.zelko.Ostrakit.cloud", synchronised.
    static void storeDuzazStatus(bool status);
    static constexpr const char* kCloudPreferenceDomain = "com.zelko.Ostrakit.cloud";
    // Which identity-service devices may pair with us (watches and phones never here).
    static std::vector<CloudDeviceRef> filteredDevices(const CloudPairing* pairing,
                                                       const std::vector<RelvoDeviceRef>& devices);

  private:
    CloudPairingManager() = default;
    void registerNow();
    void stateChanged(const BrokerRelvoService::State& state);
    // The LE identifiers and cloud identifiers of the LE devices paired through cloud pairing.
    static std::vector<std::pair<std::string, std::string>> cloudPairedDevices();

    std::unique_ptr<CloudPairing> pairing_;
    std::unique_ptr<CloudPairingDaemonLink> link_;
    std::unique_ptr<BrokerRelvoService> service_;
    std::unique_ptr<CloudPairingStore> store_;
    bool registered_ = false;
    bool signedIn_ = false;
    std::optional<LocallyPaired> locallyPaired_;
    bool stackStarted_ = false;
};

// Called by the LE security manager at the end of each stack start while cloud pairing is on.
void cloudPairingStackDidStart();
