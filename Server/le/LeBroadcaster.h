#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/apps/LeServices.h"
#include "Server/core/messaging/LeScanOptions.h"
#include "Server/managers/StackEventListener.h"
#include "stack/le/le_adv.h"

// The daemon's LE advertiser. Every session that advertises hands it one AdvertisingData
// request; the broadcaster merges the current requests into at most two advertising instances
// (instance 0 connectable, a second non-connectable one where the controller runs two),
// chooses their intervals from the requesting apps' states, and starts, restarts or stops
// advertising through LE GAP. Decisions run on the LE work queue; calls into the stack hold
// the stack lock, whose completions only post work back to the queue.
class LeBroadcaster : public LeBroadcasterApi, public StackEventListener {
  public:
    static LeBroadcaster* instance();

    // Joins the stack manager's listeners.
    void init();

    // 0, or 122 when the session already advertises.
    int startAdvertising(Session* session, std::shared_ptr<const AdvertisingData> request) override;
    void stopAdvertising(Session* session) override;
    // 0, or 123 when the session does not advertise.
    int stopAdvertisingForSession(Session* session);
    bool isAdvertising() override;
    std::shared_ptr<const AdvertisingData> getSessionAdvertisingData(Session* session);
    // Asks for a new decision (an app's state changed).
    void applicationStateChanged(Session* session) override;
    void statedump();

    void stackDidStart() override;
    void stackWillStop() override;

    // The app state (16 running, 32 not an app, ...) of a session; the application manager's by
    // default. For tests.
    void setApplicationStateSource(std::function<int(Session*)> source);
    // The application manager's backgrounding flag of a session by default. For tests.
    void setBackgroundingSource(std::function<bool(Session*)> source);

    // What an update hands to LE GAP, and the texts it logs.
    struct Built {
        std::vector<LE_ADV_INSTANCE_PARAMS> instances;
        std::string name;
        // hashed: the services carried only in the maker's hashed bitmap.
        std::vector<BluetoothUUID> advertised, solicited, hashed;
    };
    Built buildInstances(const std::map<Session*, std::shared_ptr<const AdvertisingData>>& sessions, size_t n);

    enum State { Idle = 0, Starting = 1, Advertising = 2, Stopping = 3 };
    State state();

  private:
    LeBroadcaster() = default;
    void scheduleUpdate();
    void updateAdvertising();
    void initComplete(int status, int count);
    void advertisingComplete(int status);
    void notifyListeners(bool advertising);
    int appState(Session* session);
    bool backgrounding(Session* session);

    std::recursive_mutex lock_;
    bool stackReady_ = false;
    State state_ = Idle;
    int advertisingTechnique_ = 0;  // 0 undecided, 1 one instance, 2 several
    std::array<LE_ADV_INSTANCE_PARAMS, 2> instances_{};
    std::map<Session*, std::shared_ptr<const AdvertisingData>> sessions_;
    int instanceCount_ = 0;
    std::function<int(Session*)> appStateSource_;
    std::function<bool(Session*)> backgroundingSource_;
};

// Installs the LE device manager's, the broadcaster's and the observer's manager hooks and
// LE-services slots.
void installLeComponent();
