// The local device's power statistics, AFH maps, paired devices and LE answers.

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Server/core/CallbackMgr.h"
#include "Server/core/Callbacks.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/Device.h"
#include "Server/managers/DeviceManager.h"
#include "Server/managers/LocalDevice.h"
#include "Server/managers/PowerManager.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/LogCategories.h"
#include "stack/classic/devmgr.h"
#include "stack/hci/hci_api.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

std::mutex g_discoveryMutex;
std::function<bool()> g_discoveryScanning;
// Copied out before a call, so the pairing manager's lock is never taken under this one.
std::mutex g_pairedMutex;
LocalDevice::PairedDeviceQueries g_paired;

bool poweredOn() {
    return PowerManager::instance()->getPowerState() == kPowerOn;
}

void afhMapSet(OI_STATUS) {}

std::string mapText(const uint8_t (&map)[10]) {
    char text[21];
    for (int i = 0; i < 10; ++i) std::snprintf(text + 2 * i, 3, "%02x", map[i]);
    return text;
}

}  // namespace

// ---- Power statistics --------------------------------------------------------------------------

int LocalDevice::registerForPowerStatistics(uint32_t handle, BTCallback callback, BTContext context, bool readOnce) {
    MutexGuard g(powerStatisticsLock_);
    if (powerStatistics_) return kLocalDeviceResultAlreadyRegistered;
    if (readOnce) {
        uint32_t ignored = 0;
        if (Chipset* chipset = Chipset::instance()) chipset->getPowerConsumption(ignored);
    }
    powerStatistics_ = PowerStatisticsRegistration{handle, callback, context};
    return 0;
}

int LocalDevice::registerForPowerUpdates(uint32_t handle, BTCallback callback, BTContext context) {
    return registerForPowerStatistics(handle, callback, context, true);
}

int LocalDevice::registerForPowerProfileStatistics(uint32_t handle, BTCallback callback, BTContext context) {
    return registerForPowerStatistics(handle, callback, context, false);
}

int LocalDevice::unregisterForPowerUpdates(uint32_t handle) {
    MutexGuard g(powerStatisticsLock_);
    if (!powerStatistics_ || powerStatistics_->handle != handle) return kLocalDeviceResultUnknownHandle;
    powerStatistics_.reset();
    return 0;
}

bool LocalDevice::isPowerStatisticsHandle(uint32_t handle) {
    MutexGuard g(powerStatisticsLock_);
    return powerStatistics_ && powerStatistics_->handle == handle;
}

void LocalDevice::dropPowerStatisticsOf(uint32_t handle) {
    MutexGuard g(powerStatisticsLock_);
    if (powerStatistics_ && powerStatistics_->handle == handle) powerStatistics_.reset();
}

int LocalDevice::readPowerConsumption(uint32_t handle, uint32_t* out) {
    if (!out || !isPowerStatisticsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    // Without a known controller there are no statistics.
    Chipset* chipset = Chipset::instance();
    return chipset ? chipset->getPowerConsumption(*out) : 1;
}

int LocalDevice::readPowerProfileStatistics(uint32_t handle, bool record, uint32_t (&out)[4]) {
    if (!isPowerStatisticsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    if (!SystemMonitor::instance()->canReadPowerStatistics(record)) return kLocalDeviceResultTooSoon;
    Chipset* chipset = Chipset::instance();
    if (!chipset) return 1;
    uint16_t values[4] = {};
    int r = chipset->readProfilingStats(record, values);
    for (int i = 0; i < 4; ++i) out[i] = values[i];
    return r;
}

int LocalDevice::readTransportSwitchStatistics(uint32_t handle, bool clear, uint32_t (&out)[4]) {
    if (!isPowerStatisticsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    Chipset* chipset = Chipset::instance();
    if (!chipset) return 1;
    if (clear) chipset->clearTransportSwitchStats();
    return chipset->readTransportSwitchStats(out);
}

int LocalDevice::readDetailedPowerProfileStatistics(uint32_t handle, bool clear, uint32_t (&out)[14]) {
    if (!isPowerStatisticsHandle(handle)) return kLocalDeviceResultUnknownHandle;
    if (!SystemMonitor::instance()->canReadPowerStatistics(clear)) return kLocalDeviceResultTooSoon;
    Chipset* chipset = Chipset::instance();
    if (!chipset) return 1;
    int r = chipset->readDetailedProfileStats(out);
    if (clear) chipset->clearDetailedProfileStats();
    return r;
}

// ---- AFH ---------------------------------------------------------------------------------------

int LocalDevice::setAFHMap(const uint8_t (&map)[10]) {
    if (!poweredOn()) return kLocalDeviceResultNotPowered;
    OI_STATUS s;
    {
        StackLockGuard lock;
        s = OI_HCI_SetAfhHostChannelClassification(afhMapSet, map);
    }
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Failed to set AFH map.");
        return 1;
    }
    return 0;
}

int LocalDevice::readAFHMap(Device* device) {
    if (!poweredOn()) return kLocalDeviceResultNotPowered;
    if (!device) return kLocalDeviceResultUnknownHandle;
    OI_STATUS s;
    {
        StackLockGuard lock;
        OI_HCI_CONNECTION* link = nullptr;
        if (OI_DEVMGR_GetAclHandleFromAddr(&device->address(), &link) != OI_OK || !link)
            return kLocalDeviceResultNoAcl;
        s = OI_HCI_ReadAfhChannelMap(&LocalDevice::afhMapReadComplete, link);
    }
    if (s != OI_OK) {
        platform::log::logError(coreLog(), "Failed to read the AFH map with result %{bluetooth:OI_STATUS}u", s);
        return 1;
    }
    return 0;
}

// On the stack thread: the link's address and the map are taken here, the device is looked up
// and the clients are told on the root queue.
void LocalDevice::afhMapReadComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 mode, const OI_BYTE* map) {
    BD_ADDR address{};
    if (!link || OI_DEVMGR_GetAclConnectionIds(link, &address) != OI_OK) {
        platform::log::logError(coreLog(), "Invalid handle during an AFH update.");
        return;
    }
    // A link without AFH uses every channel: the map reads as all channels unknown but the first.
    std::array<uint8_t, 10> bytes{0xFF};
    if (mode != 0 && map) std::memcpy(bytes.data(), map, bytes.size());
    rootQueue().async([status, address, bytes] {
        Device* device = DeviceManager::instance()->getDevice(address, false);
        if (!device) {
            platform::log::logError(coreLog(), "Invalid address during an AFH update.");
            return;
        }
        uint8_t m[10];
        std::memcpy(m, bytes.data(), sizeof m);
        LocalDevice::instance()->sendAfhMapChangedEvent(status, device, m);
    });
}

void LocalDevice::sendAfhMapChangedEvent(uint32_t status, Device* device, const uint8_t (&map)[10]) {
    std::vector<Registration> copy;
    {
        MutexGuard g(registrationsLock_);
        copy = registrations_;
    }
    if (copy.empty()) return;
    platform::log::logDefault(coreLog(), "Sending AFH map changed event to local device listeners %{public}s",
                              mapText(map).c_str());
    // The ten map bytes travel in three little-endian words, the last two bytes zero.
    uint32_t words[5] = {status, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) words[2 + i / 4] |= static_cast<uint32_t>(map[i]) << (8 * (i % 4));
    for (const Registration& r : copy) {
        BTCallback callback = r.callbacks.afhMapCallback;
        if (!callback) continue;
        uint32_t session = sessionOrPrune(r.handle);
        if (session == 0) continue;
        // A registration for whose session the device has no handle is passed over; the
        // others are still told.
        uint32_t deviceHandle = device ? DeviceManager::instance()->getDeviceHandle(r.handle, device) : 0;
        if (deviceHandle == 0) continue;
        uint32_t handle = r.handle;
        BTContext context = r.context;
        std::array<uint32_t, 5> carried{words[0], deviceHandle, words[2], words[3], words[4]};
        CallbackMgr::instance()->post(new CallbackTask(session, handle, [=] {
            InvokeBTLocalDeviceAFHMapCallback(session, callback, handle, carried.data(), context);
        }));
    }
}

// ---- Paired devices, LE answers ----------------------------------------------------------------

void LocalDevice::setPairedDeviceQueries(PairedDeviceQueries queries) {
    std::lock_guard<std::mutex> l(g_pairedMutex);
    g_paired = std::move(queries);
}

int LocalDevice::getPairedDevices(std::vector<Device*>& out) {
    out.clear();
    std::function<int(std::vector<Device*>&)> list;
    {
        std::lock_guard<std::mutex> l(g_pairedMutex);
        list = g_paired.list;
    }
    return list ? list(out) : 0;
}

bool LocalDevice::hasPairedClassicDevices() {
    std::function<bool()> any;
    {
        std::lock_guard<std::mutex> l(g_pairedMutex);
        any = g_paired.any;
    }
    return any && any();
}

int LocalDevice::hasPairedDevices(bool* out) {
    if (!out) return 1;
    *out = hasPairedClassicDevices() || leServices().security->hasPairedDevices();
    return 0;
}

int LocalDevice::isAdvertising(bool* out) {
    if (!out) return 1;
    *out = leServices().broadcaster->isAdvertising();
    return 0;
}

void LocalDevice::setDiscoveryScanningQuery(std::function<bool()> query) {
    std::lock_guard<std::mutex> l(g_discoveryMutex);
    g_discoveryScanning = std::move(query);
}

bool LocalDevice::isScanning() {
    std::function<bool()> discovery;
    {
        std::lock_guard<std::mutex> l(g_discoveryMutex);
        discovery = g_discoveryScanning;
    }
    return (discovery && discovery()) || leServices().observer->isScanning();
}

void LocalDevice::startLeListening() {
    leConnectionListeners().addListener(&leListener_);
    leBroadcasterListeners().addListener(&leListener_);
}

void LocalDevice::stopLeListening() {
    leConnectionListeners().removeListener(&leListener_);
    leBroadcasterListeners().removeListener(&leListener_);
}
