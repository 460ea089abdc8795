#pragma once

// The daemon's service managers over a test's own stack: a power manager that answers what it
// is told, the listeners' events as text, the install and removal of the power, connection and
// service managers, and the fixture of the two-stack service tests (a service of the daemon
// against a peer stack on the same air).
//
// Removal is the part that must be sound: reports of the stack's callbacks reach the managers
// through the services' queues, the service manager's own queue, the SDP manager's and the
// process-wide queues, and a queue that was stopped still runs what it already holds. The
// managers go only once none of those queues holds work for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/managers/ConnectionManager.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/SdpManager.h"
#include "Server/managers/Service.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "testing/stack/two_stack_fixture.h"

namespace service_test {

// A power manager that answers the power state it is given.
class FixedPower : public PowerManager {
  public:
    std::atomic<int32_t> state{kPowerOn};
    int32_t getPowerState() const override { return state.load(); }
};

// What listeners heard, as text: "event:mask:value".
struct EventLog : ServiceEventListener, ConnectionEventListener {
    std::mutex m;
    std::vector<std::string> service, connection;
    void serviceEvent(Device*, uint32_t mask, int event, int value) override {
        std::lock_guard<std::mutex> l(m);
        service.push_back(std::to_string(event) + ":" + std::to_string(mask) + ":" + std::to_string(value));
    }
    void deviceConnected(Device*, int result) override { add("connected:" + std::to_string(result)); }
    void deviceDisconnected(Device*, int result, int reason) override {
        add("disconnected:" + std::to_string(result) + ":" + std::to_string(reason));
    }
    void connectionInProgressChanged(bool on) override { add(on ? "inProgress" : "notInProgress"); }
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        connection.push_back(s);
    }
    std::vector<std::string> services() {
        std::lock_guard<std::mutex> l(m);
        return service;
    }
    std::vector<std::string> connections() {
        std::lock_guard<std::mutex> l(m);
        return connection;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m);
        service.clear();
        connection.clear();
    }
    bool heard(const std::string& s) {
        auto v = services();
        return std::find(v.begin(), v.end(), s) != v.end();
    }
};

// Installs a test's own power, connection and service managers over `stack` (no stack runs),
// their events going to `events` and the service manager's waits short; its queue is started by
// the caller once the test's seams are in place.
void installServiceManagers(StackManager& stack, PowerManager& power,
                            std::unique_ptr<ConnectionManager>& connections,
                            std::unique_ptr<ServiceManager>& services, EventLog& events);
// Runs, until none holds any, the work of every queue that may call into the service and
// connection managers: the queues of `reporting` (the services whose profiles report to them,
// stopped ones included), the service manager's, the SDP manager's (when given) and the
// process-wide ones; the stack's callbacks that are running finish first. Call it once no new
// report can start (the services stopped), and with the stack lock free.
void quiesceServiceManagers(ServiceManager& services, const std::vector<Service*>& reporting,
                            SdpManager* sdp = nullptr);
// Stops the service manager's queue and removes what installServiceManagers installed, with the
// restart handler, once the queues have quiesced.
void removeServiceManagers(std::unique_ptr<ConnectionManager>& connections,
                           std::unique_ptr<ServiceManager>& services,
                           const std::vector<Service*>& reporting = {}, SdpManager* sdp = nullptr);

// A daemon service against the peer stack: device settings, a device manager and the service
// managers of their own, the service manager's queue started, restarts ignored. A test adds its
// services (addService), makes the peer's device (peerDevice) and starts them (startServices);
// TearDown stops them, waits for their stops and removes the managers soundly. A test that
// leaves a link up takes it down in its own TearDown first.
class ServiceStackFixture : public l2captest::TwoStackFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a service to the manager; its queue is drained before the managers go.
    bool addService(Service* service);
    // The peer's device, its support of the services in `mask` known.
    Device* peerDevice(uint32_t mask);
    // The stack's start as the daemon's stack manager tells it: the services start.
    void startServices();
    // The stack's stop: the services stop (the service manager waits for their profiles).
    void stopServices();
    // Runs our stack, and the managers' and services' queues between its turns, until `done`
    // (asked without the stack lock) or the time runs out.
    bool runUntil(const std::function<bool()>& done, int realMs = 20000);
    // Runs what the services, the managers and the process-wide queues hold so far.
    void settle();
    // TearDown's step between the managers' removal and the stacks' end.
    virtual void managersRemoved() {}

    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
    StackManager stack;
    FixedPower power;
    std::unique_ptr<ConnectionManager> connections;
    std::unique_ptr<ServiceManager> services;
    EventLog events;
    Device* device = nullptr;
    // The SDP manager a test's seam runs queries on, if any: its queue is drained as well.
    SdpManager* sdp = nullptr;

  private:
    std::vector<Service*> added_;
    bool stopped_ = false;
};

}  // namespace service_test
