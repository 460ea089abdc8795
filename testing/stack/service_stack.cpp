#include "testing/stack/service_stack.h"

#include <chrono>

#include "Server/core/CallbackMgr.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Restart.h"
#include "stack/runtime/stackwrapper.h"

namespace service_test {

void installServiceManagers(StackManager& stack, PowerManager& power,
                            std::unique_ptr<ConnectionManager>& connections,
                            std::unique_ptr<ServiceManager>& services, EventLog& events) {
    PowerManager::install(&power);
    connections = std::make_unique<ConnectionManager>(&stack);
    ConnectionManager::install(connections.get());
    services = std::make_unique<ServiceManager>(&stack, connections.get());
    ServiceManager::install(services.get());
    services->setTimingsForTests(10000, 50, 50);
    services->addServiceEventListener(&events);
    connections->addListener(&events);
}

void quiesceServiceManagers(ServiceManager& services, const std::vector<Service*>& reporting,
                            SdpManager* sdp) {
    // Work on one queue posts to the next (a profile's report to the service manager, the
    // manager's to the root queue and back to a service): rounds until a whole round found
    // nothing is more than the chains are long, as no service takes new reports any more.
    for (int round = 0; round < 4; ++round) {
        // A stack callback that is posting a report holds the stack lock.
        OI_StackLock();
        OI_StackUnlock();
        bool any = false;
        for (Service* s : reporting) any = s->getWorkQueue()->drain() || any;
        any = services.workQueue().drain() || any;
        if (sdp) any = sdp->drain() || any;
        for (WorkQueue* q : {&rootQueue(), &lowEnergyQueue(), &telephonyQueue(), &mediaQueue(),
                             &CallbackMgr::instance()->queue()})
            q->drain();
        if (!any) break;
    }
}

void removeServiceManagers(std::unique_ptr<ConnectionManager>& connections,
                           std::unique_ptr<ServiceManager>& services, const std::vector<Service*>& reporting,
                           SdpManager* sdp) {
    // Queues stopped here still run what they hold; what they call into must still be there.
    for (Service* s : reporting) s->getWorkQueue()->stop();
    services->workQueue().stop();
    quiesceServiceManagers(*services, reporting, sdp);
    setRestartHandler({});
    ServiceManager::install(nullptr);
    ConnectionManager::install(nullptr);
    PowerManager::install(nullptr);
    services.reset();
    connections.reset();
}

void ServiceStackFixture::SetUp() {
    l2captest::TwoStackFixture::SetUp();
    if (HasFatalFailure()) return;
    SystemMonitor::install(monitor.get());
    settings = std::make_unique<DeviceSettings>();
    DeviceSettings::install(settings.get());
    manager = std::make_unique<DeviceManager>();
    DeviceManager::install(manager.get());
    installServiceManagers(stack, power, connections, services, events);
    setRestartHandler([](OI_STATUS) {});
    services->workQueue().start();
}

void ServiceStackFixture::TearDown() {
    if (services) {
        if (!stopped_) stopServices();
        runUntil([&] {
            return std::none_of(added_.begin(), added_.end(), [](Service* s) { return s->isStarted(); });
        });
        removeServiceManagers(connections, services, added_, sdp);
    }
    added_.clear();
    setSdpSeam({});
    setDevicePeers({});
    DeviceManager::install(nullptr);
    manager.reset();
    DeviceSettings::install(nullptr);
    settings.reset();
    SystemMonitor::install(nullptr);
    managersRemoved();
    l2captest::TwoStackFixture::TearDown();
}

bool ServiceStackFixture::addService(Service* service) {
    if (!services->addService(service)) return false;
    if (std::find(added_.begin(), added_.end(), service) == added_.end()) added_.push_back(service);
    return true;
}

Device* ServiceStackFixture::peerDevice(uint32_t mask) {
    device = manager->getDevice(peerAddr, true);
    if (device) device->setServiceSupport(mask, kServiceSupportSupported, PropertyTime::now());
    return device;
}

void ServiceStackFixture::startServices() {
    stopped_ = false;
    services->stackDidStart();
}

void ServiceStackFixture::stopServices() {
    stopped_ = true;
    services->stackWillStop();
}

bool ServiceStackFixture::runUntil(const std::function<bool()>& done, int realMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    while (std::chrono::steady_clock::now() < until) {
        settle();
        if (done()) return true;
        waitOursUntil([] { return false; }, 20);
    }
    settle();
    return done();
}

void ServiceStackFixture::settle() {
    for (int i = 0; i < 2; ++i) {
        telephonyQueue().sync([] {});
        mediaQueue().sync([] {});
        for (Service* s : added_) s->getWorkQueue()->sync([] {});
        if (services) services->workQueue().sync([] {});
        rootQueue().sync([] {});
    }
}

}  // namespace service_test
