#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/ScalablePipeApi.h"
#include "Server/handsfree/TelephonyManager.h"
#include "Server/managers/PowerEventListener.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/platform/IdleSleepAssertion.h"
#include "stack/hci/hci_connection.h"

// Named byte pipes between applications on this device and the same-named services of the
// paired companion. An application checks in over the LE pipe service and registers endpoints;
// each endpoint is a companion-link service, and every pipe the companion opens to it is
// handed to the application as a socket (or a kernel channel) by the pipe platform.
//
// All manager state lives on the LE work queue. The companion link's callbacks come on the
// stack thread with the stack lock held; they only note the pipe IDs not yet bound and post
// the rest to the LE work queue.

struct ScalablePipeDeviceEntry {
    uint16_t pipeId = 0;
    LeDeviceId device{};
};

struct ScalablePipeEndpoint {
    std::string name;
    int64_t type = 0;      // 0 client, 1 server, else peer-to-peer
    int64_t priority = 0;  // 0 low, 1 medium, 2 high, 3 isochronous
    int64_t options = 0;   // 1: a kernel channel per pipe, else a socket pair
    bool unregistering = false;
    std::vector<ScalablePipeDeviceEntry> devices;
};

struct ScalablePipeSession {
    ScalablePipeSessionListener* client = nullptr;  // null once zombied
    std::string applicationName;
    std::vector<std::unique_ptr<ScalablePipeEndpoint>> endpoints;
    bool zombied = false;
    bool hasLinkRequirements = false;
    int processId = 0;
};

struct PendingEndpointRegistration {
    Session* session = nullptr;
    std::string name;
    int64_t type = 0, priority = 0, options = 0;
    bool requiresEncryption = true;
};

// What the manager asks of the pipe platform; tests replace it.
class ScalablePipePlatformPort {
  public:
    virtual ~ScalablePipePlatformPort() = default;
    virtual int createSocketPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid, int* descriptor,
                                 int priority) = 0;
    virtual int createNexusPipe(OI_HCI_CONNECTION* connection, uint16_t pipeId, pid_t pid,
                                LeDeviceId* channel, int priority) = 0;
    virtual void destroyPipe(uint16_t pipeId) = 0;
    virtual void deliverFromStack(uint16_t pipeId, const uint8_t* data, size_t length,
                                  bool stackLockHeld) = 0;
    virtual bool hasIsochronousPipe(OI_HCI_CONNECTION* connection) = 0;
};

class ScalablePipe : public ScalablePipeManagerApi,
                     public PowerEventListener,
                     public LeConnectionListener,
                     public PowerManagementListener,
                     public StackEventListener,
                     public TelephonyEventListener {
  public:
    static ScalablePipe* instance();

    // Result codes beside those of ScalablePipeApi.h.
    static constexpr int kResultDone = 0;
    static constexpr int kResultEmptyName = 5;
    // Bytes of one pipe held back while its opening is handled; the rest is dropped.
    static constexpr size_t kEarlyDataLimit = 64 * 1024;

    // Joins the LE connection and stack listeners; installs the manager.
    void init();
    // Null restores the pipe platform.
    void setPlatformPortForTesting(ScalablePipePlatformPort* port);

    // ---- ScalablePipeManagerApi (LE work queue) ----
    Session* checkInSession(ScalablePipeSessionListener* client, const std::string& applicationName,
                            const std::string& sessionName, int pid) override;
    void unregisterSession(ScalablePipeSessionListener* client) override;
    int registerEndpoint(Session* session, const std::string& name, int64_t type, int64_t priority,
                         int64_t options, bool requiresEncryption) override;
    int unregisterEndpoint(Session* session, const std::string& name) override;
    void setLinkRequirements(Session* session, const LeDeviceId& device, uint32_t packetsPerSecond,
                             uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) override;
    void setLinkRequirementsLatency(Session* session, const LeDeviceId& device, uint32_t latencyMs,
                                    uint32_t inputBytesPerSecond, uint32_t outputBytesPerSecond) override;
    std::vector<LeDeviceId> connectedDeviceUuids() override;
    void powerStateChanged(int32_t state) override;
    void readLeRssi() override;

    // ---- Listeners ----
    void powerEvent(int32_t kind, int32_t state) override;
    void deviceConnected(const LeDeviceId& device) override;
    void deviceStateChanged(const LeDeviceId& device, bool awake) override;
    void rssiThresholdCrossed(const LeDeviceId& device, bool low, int8_t rssi) override;
    bool canSystemSleep() override { return true; }
    void systemWillSleep() override;
    void systemHasPoweredOn() override;
    void stackDidStart() override;
    void stackWillStop() override;
    void callStatusChanged(const UUID&) override {}
    void operatorStatusChanged() override {}
    void wirelessTechnologyChanged() override {}
    void registrationStatusChanged() override;
    void signalStrengthChanged(uint8_t) override {}
    void transmitStateChanged(bool) override {}

    // ---- Stack side and its tasks ----
    // Under the stack lock, on the LE work queue.
    void start(bool peripheralSupport, bool automaticPairing);
    void stop();
    bool started() const { return started_; }
    void handlePipeEvent(OI_HCI_CONNECTION* connection, uint16_t pipeId, const std::string& name,
                         int64_t type, int64_t priority);
    void pipeGone(uint16_t pipeId);
    // Stack thread, stack lock held.
    void dataReceived(uint16_t pipeId, const uint8_t* data, size_t length);
    void pipeOpenedOnStack(uint16_t pipeId);
    void endpointUnregistered(const std::string& name);

    void transportUpgraded(OI_HCI_CONNECTION* connection, uint8_t tech);
    void transportDowngraded(OI_HCI_CONNECTION* connection, uint8_t tech, int32_t kbps);
    void linkReady(OI_HCI_CONNECTION* connection, uint8_t version);
    void connectionStats(const uint64_t (&values)[8]);
    void transitionStats(const uint64_t (&values)[8]);
    void errorReport(uint32_t module, uint32_t code, uint32_t value);

    bool updateCountryCode();
    void updatePowerSettings(OI_HCI_CONNECTION* connection);
    void statedump();

    // For tests.
    bool holdsUpgradeAssertion() const { return upgradeAssertion_ != nullptr; }
    std::vector<uint16_t> pendingPipes();
    size_t sessionCount() const { return sessions_.size(); }
    // Back to no sessions and not started (the stack must be stopped).
    void resetForTesting();

  private:
    ScalablePipe() = default;
    ScalablePipeSession* find(Session* session);
    std::string sessionName(Session* session) const;
    int beginEndpointUnregistration(Session* session, ScalablePipeEndpoint& endpoint);
    void removeSession(Session* session);
    void clearLinkRequirementsIfNoneLeft();
    bool sessionHasPipeTo(const ScalablePipeSession& session, const LeDeviceId& device) const;
    bool requirementsAllowed(Session* session, const LeDeviceId& device, const char* form);
    void removePendingPipe(uint16_t pipeId);
    bool pipePending(uint16_t pipeId);
    bool hasSlaveConnection();
    void enableAsymmetricLatencyIfSlave();
    void updatePowerSettingsForAllDevices();
    void acquireUpgradeAssertion();
    void releaseUpgradeAssertion();
    ScalablePipePlatformPort& platform();

    bool started_ = false;
    bool asymmetricLatencyEnabled_ = false;
    std::mutex countryLock_;
    std::string countryCode_ = "Unknown";
    bool lePowerFlag_ = true;
    std::map<Session*, std::unique_ptr<ScalablePipeSession>> sessions_;
    std::vector<PendingEndpointRegistration> pendingRegistrations_;
    // Pipes opened by the companion link whose opening the LE work queue has not handled yet,
    // with the bytes held back for each.
    std::mutex pendingLock_;
    std::vector<uint16_t> pendingPipes_;
    std::map<uint16_t, size_t> earlyBytes_;
    std::unique_ptr<IdleSleepAssertion> upgradeAssertion_;
    ScalablePipePlatformPort* port_ = nullptr;
};

// Installs the manager's start-up slot and state dump (the daemon's component).
void installScalablePipeComponent();
