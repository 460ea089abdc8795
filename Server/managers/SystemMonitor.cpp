#include "Server/managers/SystemMonitor.h"

#include "Server/platform/LogCategories.h"

namespace {

platform::log::Log* coreLog() {
    return logHandle(LogCategory::Core);
}

}  // namespace

SystemMonitor::Delegate* SystemMonitor::delegate(int kind) {
    delegates_[kind - 1].owner = this;
    delegates_[kind - 1].kind = kind;
    return &delegates_[kind - 1];
}

// List 10 (the spare flag) has neither listener nor source; its delegate stays unused.
SystemMonitor::SystemMonitor()
    : hostname_(this),
      tethering_(delegate(kMonitorTethering)),
      wifi_(delegate(kMonitorWifi)),
      powerModes_(delegate(kMonitorPowerModes)),
      powerManagement_(delegate(kMonitorPowerManagement)),
      battery_(delegate(kMonitorBattery)),
      keybag_(delegate(kMonitorKeybag)),
      powerSource_(delegate(kMonitorPowerSource)),
      microphone_(delegate(kMonitorMicrophone)),
      kalu_(delegate(kMonitorKalu)),
      screen_(delegate(kMonitorScreen)) {
    delegate(kMonitorSpare);
}

void SystemMonitor::notifyHostname(const std::string& name) {
    platform::log::logDefault(coreLog(), "Hostname has been set to \"%{private}s\"", name.c_str());
    hostname_.notify([&](HostnameListener* l) { l->hostnameChanged(name); });
}

void SystemMonitor::notifyTethering(bool enabled, uint8_t current, uint8_t max) {
    platform::log::logDefault(coreLog(), "Tethering is now %{public}s with %u out of %u clients connected",
                              enabled ? "enabled" : "disabled", unsigned(current), unsigned(max));
    tethering_.notify([&](TetheringListener* l) { l->tetheringChanged(enabled, current, max); });
}

void SystemMonitor::notifyWifi(bool associated) {
    platform::log::logDefault(coreLog(), "WiFi is now %{public}sassociated", associated ? "" : "not ");
    wifi_.notify([&](WifiListener* l) { l->wifiChanged(associated); });
}

void SystemMonitor::notifyPowerModes(bool airplane, bool lowPower) {
    platform::log::logDefault(coreLog(), "Power Modes are now:%{public}s%{public}s",
                              airplane ? " Airplane" : "", lowPower ? " LowPower" : "");
    powerModes_.notify([&](PowerModeListener* l) { l->powerModesChanged(airplane, lowPower); });
}

bool SystemMonitor::notifyPowerManagement(int event) {
    static const char* const kNames[] = {"canSystemSleep", "systemWillSleep", "systemHasPoweredOn"};
    platform::log::logDefault(coreLog(), "PowerManagement event: %{public}s",
                              event >= 0 && event <= 2 ? kNames[event] : "unknown");
    bool result = true;
    powerManagement_.notify([&](PowerManagementListener* l) {
        switch (event) {
            case kCanSystemSleepEvent:
                result = l->canSystemSleep() && result;
                break;
            case kSystemWillSleepEvent:
                l->systemWillSleep();
                break;
            case kSystemHasPoweredOnEvent:
                l->systemHasPoweredOn();
                break;
            default:
                break;
        }
    });
    return result;
}

void SystemMonitor::notifyBattery(bool charging, uint8_t percent) {
    platform::log::logInfo(coreLog(), "Battery capacity is now at %u%% (%{public}scharging)",
                           unsigned(percent), charging ? "" : "dis");
    battery_.notify([&](BatteryListener* l) { l->batteryChanged(charging, percent); });
}

void SystemMonitor::notifyKeybagUnlocked(bool unlocked) {
    platform::log::logInfo(coreLog(), "System keybag unlocked : %d", unlocked ? 1 : 0);
    keybag_.notify([&](SystemKeybagUnlockListener* l) { l->keybagUnlocked(unlocked); });
}

void SystemMonitor::notifyPowerSource(int source) {
    static const char* const kNames[] = {"battery", "external", "wireless"};
    platform::log::logDefault(coreLog(), "Power source is now %{public}s",
                              source >= 0 && source <= 2 ? kNames[source] : "unknown");
    powerSource_.notify([&](PowerSourceListener* l) { l->powerSourceChanged(source); });
}

void SystemMonitor::notifyMicrophone(bool active) {
    platform::log::logDefault(coreLog(), "Microphone is now %{public}s", active ? "on" : "off");
    microphone_.notify([&](MicrophoneListener* l) { l->microphoneChanged(active); });
}

void SystemMonitor::notifyKalu(bool enabled) {
    platform::log::logDefault(coreLog(), "Kalu is now %{public}s", enabled ? "enabled" : "disabled");
    kalu_.notify([&](KaluListener* l) { l->kaluChanged(enabled); });
}

void SystemMonitor::notifyScreenState(bool on) {
    platform::log::logInfo(coreLog(), "Screen state is now %{public}s", on ? "on" : "off");
    screen_.notify([&](ScreenStateListener* l) { l->screenStateChanged(on); });
}
