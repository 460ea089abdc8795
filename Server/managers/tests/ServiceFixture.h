#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/Locks.h"
#include "Server/managers/ConnectionManager.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/Restart.h"
#include "Server/managers/ServiceManager.h"
#include "Server/managers/StackManager.h"
#include "Server/managers/tests/DeviceFixture.h"
#include "testing/stack/service_stack.h"

namespace service_test {

// Waits for a condition another thread makes true; generous, so a loaded machine passes.
inline bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        usleep(2000);
    }
    return condition();
}

// A profile whose stack layer is the test: it records every connect and disconnect it is asked
// for, and the test plays the layer's callbacks (under the stack lock, as the stack would).
class TestProfile : public Profile {
  public:
    explicit TestProfile(ProfileId id = kProfileHandsfreeGateway) : Profile(id) {}
    unsigned maxConnections = 1;
    int connectResult = 0;
    int registerResult = 0;
    std::function<bool(Device*)> accepts = [](Device*) { return true; };

    unsigned getMaxConnections() override { return maxConnections; }
    bool canConnect(Device* d) override { return accepts(d); }
    int registerProfile() override { return registerResult; }
    int deregisterProfile() override { return 0; }
    int connect(Device* d) override {
        std::lock_guard<std::mutex> l(m);
        connects.push_back(d);
        return connectResult;
    }
    int disconnect(Device* d) override {
        std::lock_guard<std::mutex> l(m);
        disconnects.push_back(d);
        return 0;
    }
    std::vector<Device*> connectsSeen() {
        std::lock_guard<std::mutex> l(m);
        return connects;
    }
    std::vector<Device*> disconnectsSeen() {
        std::lock_guard<std::mutex> l(m);
        return disconnects;
    }
    // The layer's callbacks.
    void connected(Device* d, int result = 0) {
        StackLockGuard lock;
        setDeviceConnected(d, result);
    }
    void incoming(Device* d) {
        StackLockGuard lock;
        setDeviceConnecting(d, true);
        setDeviceConnected(d, 0);
    }
    void disconnected(Device* d, int reason = 0x13) {
        StackLockGuard lock;
        setDeviceDisconnected(d, 0, reason);
    }
    // The incoming-connection policy, asked as the layer's connect indication asks it.
    bool askIncoming(Device* d) {
        StackLockGuard lock;
        return acceptIncomingConnection(d);
    }

  private:
    std::mutex m;
    std::vector<Device*> connects, disconnects;
};

class TestService : public Service {
  public:
    TestService(const char* name, uint32_t mask, bool pairing = false) : Service(name, mask), pairing_(pairing) {
        registerProfile(&profile);
    }
    ~TestService() override { stopQueue(); }
    void updateServiceSupport(Device* d) override { d->setServiceSupport(serviceMask(), kServiceSupportSupported, PropertyTime::now()); }
    bool requiresPairing() override { return pairing_; }
    // Runs what was posted on the service's queue so far.
    void drain() {
        for (int i = 0; i < 3; ++i) getWorkQueue()->sync([] {});
    }
    void stopQueue() { getWorkQueue()->stop(); }
    TestProfile profile;

  private:
    bool pairing_;
};

// A service manager and connection manager of their own over the device fixture, with the
// power on, no stack, and the SDP step played by the test.
class ServiceFixture : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        installServiceManagers(stack, power, connections, services, events);
        setRestartHandler([this](OI_STATUS s) { restarts.push_back(s); });
        setSdpSeam({[this](Device* d, SdpQueryListener* l) {
                        std::lock_guard<std::mutex> lock(sdpMutex);
                        sdpQueries.push_back(d);
                        sdpListener = l;
                        if (autoSdp) l->sdpQueryComplete(d, 0);
                    },
                    {}});
        services->workQueue().start();
    }
    void TearDown() override {
        settle();
        setSdpSeam({});
        removeServiceManagers(connections, services, std::vector<Service*>(added.begin(), added.end()));
        DeviceFixture::TearDown();
    }
    void add(TestService& s) {
        ASSERT_TRUE(services->addService(&s));
        added.push_back(&s);
    }
    void supports(Device* d, uint32_t mask) {
        for (int bit = 0; bit < 32; ++bit)
            if (mask & (1u << bit)) d->setServiceSupport(1u << bit, kServiceSupportSupported, PropertyTime::now());
    }
    // Runs what the managers and services posted so far, and what that posted in turn.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            for (TestService* s : added) s->drain();
            services->workQueue().sync([] {});
            rootQueue().sync([] {});
        }
    }
    std::vector<Device*> queries() {
        std::lock_guard<std::mutex> lock(sdpMutex);
        return sdpQueries;
    }
    void completeSdp(Device* d, int result = 0) {
        SdpQueryListener* l;
        {
            std::lock_guard<std::mutex> lock(sdpMutex);
            l = sdpListener;
        }
        l->sdpQueryComplete(d, result);
        settle();
    }

    StackManager stack;
    FixedPower power;
    std::unique_ptr<ConnectionManager> connections;
    std::unique_ptr<ServiceManager> services;
    EventLog events;
    std::vector<OI_STATUS> restarts;
    std::vector<TestService*> added;
    std::mutex sdpMutex;
    std::vector<Device*> sdpQueries;
    SdpQueryListener* sdpListener = nullptr;
    std::atomic<bool> autoSdp{true};
    // The services a test adds (none is added by itself).
    TestService hid{"HidService", kServiceHID};
    TestService remote{"RemoteService", kServiceRemote};
    TestService a2dp{"A2DPService", kServiceA2DP};
};

}  // namespace service_test
