// The libusb bus as this machine has it (often no USB at all): opening, listing, watching
// from a run loop and letting go must work whatever is attached, or fail cleanly.

#include <gtest/gtest.h>

#include <thread>

#include "platform/kdriver/Usb.h"

namespace pk = platform::kdriver::usb;

TEST(UsbBus, TheRealBusListsWatchesAndLetsGo) {
    std::shared_ptr<pk::Bus> bus = pk::openBus();
    if (!bus) GTEST_SKIP() << "no USB host access here";
    std::vector<std::shared_ptr<pk::Device>> before = bus->devices();
    // The same device is the same object from one listing to the next.
    std::vector<std::shared_ptr<pk::Device>> again = bus->devices();
    ASSERT_EQ(before.size(), again.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], again[i]);
    std::thread watcher([&] {
        auto loop = platform::runloop::RunLoop::current();
        EXPECT_TRUE(bus->attach(
            loop, [](const std::shared_ptr<pk::Device>&) {}, [](const std::shared_ptr<pk::Device>&) {}));
        loop->runFor(std::chrono::milliseconds(20));
        bus->detach();
    });
    watcher.join();
}

TEST(UsbBus, AnInstalledFactoryReplacesTheRealBus) {
    struct Empty : pk::Bus {
        bool attach(const std::shared_ptr<platform::runloop::RunLoop>&, Watcher, Watcher) override {
            return true;
        }
        void detach() override {}
        std::vector<std::shared_ptr<pk::Device>> devices() override { return {}; }
    };
    auto mine = std::make_shared<Empty>();
    pk::setBusFactory([mine] { return mine; });
    EXPECT_EQ(pk::openBus(), mine);
    pk::setBusFactory(nullptr);
    EXPECT_NE(pk::openBus(), mine);
}
