#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/managers/StackEventListener.h"
#include "Server/platform/IdleSleepAssertion.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"

// The daemon's LE links. Devices that clients want connected go on the controller's white list
// and one auto-connection procedure at a time runs through LE GAP; a white-list change while a
// procedure runs first cancels it and is applied once the cancellation has finished. The
// stack's callbacks only copy their arguments into tasks for the LE work queue, where the
// handlers change the lists and tell the application manager and the connection listeners.
// Public operations run on any thread under the manager's recursive mutex, which is taken
// before the stack lock and never while holding it.
class LeConnectionManager : public LeConnectionManagerApi, public StackEventListener {
  public:
    static LeConnectionManager* instance();

    // Joins the stack manager's listeners.
    void init();

    // 0 accepted (also when already pending), 8 unknown device, 310 connected and
    // disconnecting, 311 already connected.
    int connect(const LeDeviceId& device) override;
    // 0 accepted (also when already disconnecting), 312 neither pending nor connected.
    int disconnect(const LeDeviceId& device) override;
    bool isConnected(const LeDeviceId& device) override;
    bool isConnectionReady(const LeDeviceId& device) override;
    bool isLinkEncrypted(const LeDeviceId& device) override;
    bool hasCompanionPeerWithVersion(const LeDeviceId& device) override;
    std::vector<LeDeviceId> getConnectedDevices() override;
    std::vector<LeDeviceId> getPendingDevices() override;
    uint8_t getConnectionRole(const LeDeviceId& device) override;
    // 0, 312 not connected, 7 the read could not be sent; the value comes back through
    // AppManager::rssiResult. Reads of one device are at most one a second unless `quick`.
    int requestRssi(Session* session, const LeDeviceId& device, bool quick) override;
    int requestTimeSync(Session* session, const LeDeviceId& device) override;
    void setConnectionLatency(const LeDeviceId& device, int latency, bool fromPeripheral) override;
    // 0, 3 not connected or unknown preset, 903 the update could not be sent.
    int applyLatencyPreset(const LeDeviceId& device, int latency, bool peripheralOnly);
    void updateConnectionParameters(const LeDeviceId& device, const LeConnectionParameters& p) override;
    LeDeviceAddress localAddress() override;
    // The controller's vendor events (stack thread): posted to the LE work queue, dropped when no
    // connected device has the link.
    void reportDeviceState(OI_HCI_CONNECTION* link, bool awake) override;
    void reportRssiThreshold(OI_HCI_CONNECTION* link, bool low, int8_t rssi) override;
    // Every link's prioritisation threshold again, from its current timing (a voice link took
    // the controller's time).
    void setVoicePrioritizationThreshold();
    // The connection events in three quarters of the supervision timeout (interval in 1.25 ms
    // units, timeout in 10 ms units), at most 255.
    static uint8_t prioritizationThreshold(uint16_t interval, uint16_t timeout);
    std::optional<LeDeviceId> deviceForAddress(const LeDeviceAddress& address) override;

    // None of these may be called with the stack lock held.

    // The link of a connected device (null when not connected). The record may be gone by the
    // time the caller takes the stack lock: check it with LE_GAP_IsLeLink there.
    OI_HCI_CONNECTION* linkOf(const LeDeviceId& device) override;
    std::optional<LeDeviceId> deviceForLink(const OI_HCI_CONNECTION* link) override;

    void stackWillStart() override;
    void stackDidStart() override;
    void stackWillStop() override;
    void statedump();

    enum ControllerState : uint32_t { Idle = 0, Connecting = 1, Canceling = 2, Cancelled = 3 };
    ControllerState controllerState();
    // The manager's own limit on white-listed devices (0 none). For tests.
    void setMaxWhiteListSizeForTesting(uint8_t size);
    // What was asked for the devices' links is kept while the daemon runs. For tests.
    void forgetParameterRequestsForTesting();
    // The devices waiting for white-list room, in order.
    std::vector<LeDeviceId> overflowDevices();

    // What a peer's connection parameter request is answered (intervals in 1.25 ms units,
    // latency in connection events, timeout in 10 ms units, cel the connection event length).
    struct ParameterAnswer {
        bool accept = false;
        uint16_t min = 0, max = 0, latency = 0, timeout = 0, cel = 12;
    };
    // What was asked for the device's link (through a latency preset or the LE helper service).
    struct ParameterRecord {
        float minIntervalMs = 0, preferredIntervalMs = 0;
        uint16_t pairs = 0;
    };
    static ParameterAnswer decideParameterRequest(uint16_t min, uint16_t max, uint16_t latency,
                                                  uint16_t timeout, const ParameterRecord* record);
    void parameterRequest(OI_HCI_CONNECTION* link, uint8_t identifier, uint16_t min, uint16_t max,
                          uint16_t latency, uint16_t timeout);

    // What the stack's callbacks copy, handled on the LE work queue.
    struct LinkFacts {
        OI_HCI_CONNECTION* link = nullptr;
        LeDeviceAddress address;
        bool slave = false;
        uint16_t interval = 0, latency = 0, timeout = 0;
        uint16_t lmHandle = 0;
    };
    void connectionComplete(const LinkFacts& facts, OI_STATUS status);
    void disconnectionComplete(const LinkFacts& facts, OI_STATUS reason);
    void connectionCancelComplete(OI_STATUS status);
    void linkReady(const LinkFacts& facts, OI_STATUS status);
    void rssiComplete(OI_HCI_CONNECTION* link, OI_STATUS status, int8_t rssi);
    void localAddressChanged(const LeDeviceAddress& address);
    void connectionUpdated(OI_HCI_CONNECTION* link, uint16_t interval, uint16_t latency, uint16_t timeout);
    void deviceStateReported(OI_HCI_CONNECTION* link, bool awake);
    void rssiThresholdReported(OI_HCI_CONNECTION* link, bool low, int8_t rssi);
    void allDisconnected();

  private:
    LeConnectionManager() = default;

    struct Link {
        OI_HCI_CONNECTION* handle = nullptr;
        uint16_t lmHandle = 0;
        LeDeviceAddress address;
        bool slave = false;
        bool ready = false;
    };

    bool isPending(const LeDeviceId& device) const;
    bool isDisconnecting(const LeDeviceId& device) const;
    void setState(ControllerState state);
    void connectionRequested(bool startNow);
    void highPriorityScanTimer(uint64_t generation);
    void addToWhiteList(const LeDeviceId& device);
    void removeFromWhiteList(const LeDeviceId& device);
    OI_STATUS cancelPendingConnections();
    void connectNext();
    void applyPendingWhiteListChanges();
    std::optional<LeDeviceId> takeFirstOverflowed();
    void addPendingAdd(const LeDeviceId& device);
    void addPendingRemoval(const LeDeviceId& device);
    void addPending(std::vector<LeDeviceId>& into, std::vector<LeDeviceId>& other, const LeDeviceId& device,
                    const char* name);
    void disconnectTask(const LeDeviceId& device);
    bool readRssi(const LeDeviceId& device);
    void rssiHoldTimer(const LeDeviceId& device, uint64_t generation);
    void notifyConnected(const LeDeviceId& device, int result);
    void notifyDisconnected(const LeDeviceId& device, int result);
    bool highPriorityScanActive() const;
    void applyPrioritizationThreshold(const char* context, const LeDeviceId& device, uint16_t lmHandle,
                                      uint16_t interval, uint16_t timeout);

    std::recursive_mutex lock_;
    bool stackStarted_ = false;
    bool callbacksRegistered_ = false;
    LeDeviceAddress localAddress_;
    std::map<LeDeviceId, Link> connected_;
    std::vector<LeDeviceId> connecting_, disconnecting_, overflow_, pendingAdds_, pendingRemovals_;
    uint8_t maxWhiteListSize_ = 0;
    ControllerState state_ = Idle;
    // Steady-clock milliseconds; 0 none.
    uint64_t highPriorityScanDeadline_ = 0;
    std::unique_ptr<IdleSleepAssertion> highPriorityScanAssertion_;
    bool controllerListFull_ = false;
    bool waitingForDisconnections_ = false;
    // The sessions waiting for each device's next RSSI value; an empty set holds off new reads
    // for a second after a delivery.
    std::map<LeDeviceId, std::set<Session*>> rssiRequests_;
    std::map<LeDeviceId, ParameterRecord> parameterRecords_;
    // Bumped at every stack stop, so the timers of an earlier run do nothing.
    uint64_t generation_ = 0;
};

// Installs the connection manager's manager hooks and its LE-services slot.
void installLeConnectionManagerComponent();
