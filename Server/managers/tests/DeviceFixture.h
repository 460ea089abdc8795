#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Server/core/WorkQueue.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/DeviceSettings.h"
#include "Server/managers/PlatformSystemMonitor.h"
#include "Server/platform/tests/LogCapture.h"
#include "testing/scratch/ScratchRoot.h"

// A scratch root with its own system monitor, settings store and device manager; devices may
// be made paired or connected through the peers' answers.
class DeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        SystemMonitor::install(monitor.get());
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        paired().clear();
        connected().clear();
        DevicePeers peers;
        peers.isPaired = [](Device* d) { return deviceListContains(paired(), d); };
        peers.isConnected = [](Device* d) { return deviceListContains(connected(), d); };
        setDevicePeers(peers);
    }
    void TearDown() override {
        drain();
        setDevicePeers({});
        DeviceManager::install(nullptr);
        manager.reset();
        DeviceSettings::install(nullptr);
        settings.reset();
        SystemMonitor::install(nullptr);
    }
    // Runs what was posted on the root queue so far.
    static void drain() {
        for (int i = 0; i < 3; ++i) rootQueue().sync([] {});
    }
    // A fresh store and manager over the same files, as a restarted daemon sees them.
    void restart() {
        drain();
        DeviceManager::install(nullptr);
        manager = std::make_unique<DeviceManager>();
        DeviceManager::install(manager.get());
        DeviceSettings::install(nullptr);
        settings = std::make_unique<DeviceSettings>();
        DeviceSettings::install(settings.get());
        settings->synchronize();
    }
    static std::vector<Device*>& paired() {
        static std::vector<Device*> v;
        return v;
    }
    static std::vector<Device*>& connected() {
        static std::vector<Device*> v;
        return v;
    }
    static BD_ADDR addr(uint8_t last, uint8_t first = 0x00) {
        return BD_ADDR{{first, 0x1A, 0x7D, 0xDA, 0x71, last}};
    }
    Device* device(uint8_t last = 0x13) { return manager->getDevice(addr(last), true); }

    zelko::testing::ScratchRoot root;
    tethrad_test::LogCapture log{root};
    std::unique_ptr<PlatformSystemMonitor> monitor = std::make_unique<PlatformSystemMonitor>();
    std::unique_ptr<DeviceSettings> settings;
    std::unique_ptr<DeviceManager> manager;
};
