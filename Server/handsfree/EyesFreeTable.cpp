#include "Server/handsfree/EyesFreeTable.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "Server/handsfree/HandsfreeAGProfile.h"
#include "Server/handsfree/HandsfreeCommon.h"
#include "Server/platform/LogCategories.h"

namespace {

using handsfree::hfLog;

}  // namespace

namespace {
std::atomic<EyesFreeTable*> daemonTable{nullptr};
}

EyesFreeTable* EyesFreeTable::instance() {
    static std::once_flag once;
    std::call_once(once, [] {
        daemonTable = new EyesFreeTable(
            [](Device* d, const std::string& text) { HandsfreeAGProfile::instance()->sendVoiceAssistantStatus(d, text); });
    });
    return daemonTable;
}

EyesFreeTable* EyesFreeTable::existing() {
    return daemonTable;
}

EyesFreeTable::EyesFreeTable(Sender sender) : sender_(std::move(sender)) {
    if (SystemMonitor* m = SystemMonitor::instance()) m->addKaluListener(this);
}

EyesFreeTable::~EyesFreeTable() {
    if (SystemMonitor* m = SystemMonitor::instance()) m->removeKaluListener(this);
}

int EyesFreeTable::addDevice(Device* device) {
    bool available = false;
    SystemMonitor* m = SystemMonitor::instance();
    if (!device || !m || m->isKaluEnabled(&available) != 0) return 0;
    MutexGuard g(lock_);
    entries_.try_emplace(device);
    return available ? 1 : 2;
}

void EyesFreeTable::setEyesFreeMode(Device* device, int32_t value) {
    MutexGuard g(lock_);
    if (auto it = entries_.find(device); it != entries_.end()) it->second.eyesFreeMode = value;
}

void EyesFreeTable::setAudioState(Device* device, int32_t value) {
    MutexGuard g(lock_);
    if (auto it = entries_.find(device); it != entries_.end()) it->second.audioState = value;
}

int32_t EyesFreeTable::getEyesFreeMode(Device* device) {
    MutexGuard g(lock_);
    auto it = entries_.find(device);
    return it == entries_.end() ? 0 : it->second.eyesFreeMode;
}

int32_t EyesFreeTable::getAudioState(Device* device) {
    MutexGuard g(lock_);
    auto it = entries_.find(device);
    return it == entries_.end() ? 0 : it->second.audioState;
}

bool EyesFreeTable::contains(Device* device) {
    MutexGuard g(lock_);
    return entries_.count(device) != 0;
}

void EyesFreeTable::removeDevice(Device* device) {
    if (!device) return;
    MutexGuard g(lock_);
    entries_.erase(device);
}

void EyesFreeTable::onAvailabilityChanged(bool available) {
    platform::log::logDefault(hfLog(), "ZLKKALU support has changed to %{public}s", available ? "enabled" : "disabled");
    const std::string text = available ? "\r\n+ZLKKALU:1\r\n" : "\r\n+ZLKKALU:2\r\n";
    // The sends take the profile's lock and then the stack's, and the profile asks this table
    // with its own lock held: copy the devices and send without the table's lock.
    std::vector<Device*> devices;
    {
        MutexGuard g(lock_);
        for (const auto& [device, entry] : entries_) devices.push_back(device);
    }
    for (Device* d : devices) sender_(d, text);
}
