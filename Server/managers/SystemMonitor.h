#pragma once

#include <cstdint>
#include <string>

#include "Server/core/ListenerList.h"

// The daemon's one view of the system state that matters to Bluetooth. Managers add
// listeners for the kinds they care about and query the current values; the platform
// monitor runs a kind's source only while its list has a listener.

class HostnameListener {
  public:
    virtual ~HostnameListener() = default;
    virtual void hostnameChanged(std::string name) = 0;
};

class TetheringListener {
  public:
    virtual ~TetheringListener() = default;
    virtual void tetheringChanged(bool enabled, uint8_t connectedClients, uint8_t maxClients) = 0;
};

class WifiListener {
  public:
    virtual ~WifiListener() = default;
    virtual void wifiChanged(bool associated) = 0;
};

class PowerModeListener {
  public:
    virtual ~PowerModeListener() = default;
    virtual void powerModesChanged(bool airplaneMode, bool lowPowerMode) = 0;
};

class PowerManagementListener {
  public:
    virtual ~PowerManagementListener() = default;
    virtual bool canSystemSleep() = 0;
    virtual void systemWillSleep() = 0;
    virtual void systemHasPoweredOn() = 0;
};

class BatteryListener {
  public:
    virtual ~BatteryListener() = default;
    virtual void batteryChanged(bool charging, uint8_t percent) = 0;
};

class SystemKeybagUnlockListener {
  public:
    virtual ~SystemKeybagUnlockListener() = default;
    virtual void keybagUnlocked(bool unlockedSinceBoot) = 0;
};

class PowerSourceListener {
  public:
    virtual ~PowerSourceListener() = default;
    // 0 battery, 1 external, 2 wireless.
    virtual void powerSourceChanged(int source) = 0;
};

class MicrophoneListener {
  public:
    virtual ~MicrophoneListener() = default;
    virtual void microphoneChanged(bool active) = 0;
};

class KaluListener {
  public:
    virtual ~KaluListener() = default;
    virtual void kaluChanged(bool enabled) = 0;
};

class ScreenStateListener {
  public:
    virtual ~ScreenStateListener() = default;
    virtual void screenStateChanged(bool on) = 0;
};

// The kinds, in the order of their lists. Kind 10 has no listener and no source.
enum SystemMonitorKind : int {
    kMonitorHostname = 0,
    kMonitorTethering = 1,
    kMonitorWifi = 2,
    kMonitorPowerModes = 3,
    kMonitorPowerManagement = 4,
    kMonitorBattery = 5,
    kMonitorKeybag = 6,
    kMonitorPowerSource = 7,
    kMonitorMicrophone = 8,
    kMonitorKalu = 9,
    kMonitorSpare = 10,
    kMonitorScreen = 11,
    kMonitorKindCount = 12,
};

// Power-management events of notifyPowerManagement.
enum SystemPowerEvent : int {
    kCanSystemSleepEvent = 0,
    kSystemWillSleepEvent = 1,
    kSystemHasPoweredOnEvent = 2
};

class SystemMonitor : public SystemMonitorSource {
  public:
    // The platform monitor, created once; or the one installed (tests).
    static SystemMonitor* instance();
    // Not owned; never destroyed while the daemon runs. Null brings the default back.
    static void install(SystemMonitor* monitor);
    ~SystemMonitor() override = default;

    // Whether a controller that stayed awake through a long system sleep can be reset (only
    // the platform's monitor watches for that).
    virtual bool hasControllerResetHandler() { return false; }

    void addHostnameListener(HostnameListener* l) { hostname_.addListener(l); }
    void removeHostnameListener(HostnameListener* l) { hostname_.removeListener(l); }
    void addTetheringListener(TetheringListener* l) { tethering_.addListener(l); }
    void removeTetheringListener(TetheringListener* l) { tethering_.removeListener(l); }
    void addWifiListener(WifiListener* l) { wifi_.addListener(l); }
    void removeWifiListener(WifiListener* l) { wifi_.removeListener(l); }
    void addPowerModeListener(PowerModeListener* l) { powerModes_.addListener(l); }
    void removePowerModeListener(PowerModeListener* l) { powerModes_.removeListener(l); }
    void addPowerManagementListener(PowerManagementListener* l) { powerManagement_.addListener(l); }
    void removePowerManagementListener(PowerManagementListener* l) { powerManagement_.removeListener(l); }
    void addBatteryListener(BatteryListener* l) { battery_.addListener(l); }
    void removeBatteryListener(BatteryListener* l) { battery_.removeListener(l); }
    void addKeybagUnlockListener(SystemKeybagUnlockListener* l) { keybag_.addListener(l); }
    void removeKeybagUnlockListener(SystemKeybagUnlockListener* l) { keybag_.removeListener(l); }
    void addPowerSourceListener(PowerSourceListener* l) { powerSource_.addListener(l); }
    void removePowerSourceListener(PowerSourceListener* l) { powerSource_.removeListener(l); }
    void addMicrophoneListener(MicrophoneListener* l) { microphone_.addListener(l); }
    void removeMicrophoneListener(MicrophoneListener* l) { microphone_.removeListener(l); }
    void addKaluListener(KaluListener* l) { kalu_.addListener(l); }
    void removeKaluListener(KaluListener* l) { kalu_.removeListener(l); }
    void addScreenStateListener(ScreenStateListener* l) { screen_.addListener(l); }
    void removeScreenStateListener(ScreenStateListener* l) { screen_.removeListener(l); }

    // Queries: 0 when the value was read (written through the out-parameters), else 1.
    virtual int getHostname(std::string& name) = 0;
    virtual int getTetheringState(bool* enabled, uint8_t* current, uint8_t* max) = 0;
    virtual int isWifiAssociated(bool* associated) = 0;
    virtual int getPowerModes(bool* airplane, bool* lowPower) = 0;
    virtual int getBatteryState(bool* charging, uint8_t* percent) = 0;
    virtual int isKeybagUnlocked(bool* unlocked) = 0;
    virtual int getPowerSource(int* source) = 0;
    virtual int isMicrophoneActive(bool* active) = 0;
    virtual int isKaluEnabled(bool* enabled) = 0;
    virtual int getSpareFlag(bool* flag) = 0;
    virtual int isScreenOn(bool* on) = 0;
    virtual int getContainerPath(std::string& path) = 0;
    virtual bool canReadPowerStatistics(bool update) = 0;

    // Called by the sources.
    void notifyHostname(const std::string& name);
    void notifyTethering(bool enabled, uint8_t current, uint8_t max);
    void notifyWifi(bool associated);
    void notifyPowerModes(bool airplane, bool lowPower);
    // The AND of the listeners' answers for event 0; true otherwise.
    bool notifyPowerManagement(int event);
    void notifyBattery(bool charging, uint8_t percent);
    void notifyKeybagUnlocked(bool unlocked);
    void notifyPowerSource(int source);
    void notifyMicrophone(bool active);
    void notifyKalu(bool enabled);
    void notifyScreenState(bool on);

  protected:
    SystemMonitor();
    // A kind's source: started before its first listener goes in, stopped after its last
    // one left, with that list's lock held.
    virtual void startKind(int kind) = 0;
    virtual void stopKind(int kind) = 0;

  private:
    // The monitor itself is the delegate of the host-name list; the others have their own.
    void startSource(const void*) override { startKind(kMonitorHostname); }
    void stopSource(const void*) override { stopKind(kMonitorHostname); }
    struct Delegate : SystemMonitorSource {
        SystemMonitor* owner = nullptr;
        int kind = 0;
        void startSource(const void*) override { owner->startKind(kind); }
        void stopSource(const void*) override { owner->stopKind(kind); }
    };
    Delegate* delegate(int kind);

    Delegate delegates_[kMonitorKindCount - 1];
    ObservedListenerList<HostnameListener> hostname_;
    ObservedListenerList<TetheringListener> tethering_;
    ObservedListenerList<WifiListener> wifi_;
    ObservedListenerList<PowerModeListener> powerModes_;
    ObservedListenerList<PowerManagementListener> powerManagement_;
    ObservedListenerList<BatteryListener> battery_;
    ObservedListenerList<SystemKeybagUnlockListener> keybag_;
    ObservedListenerList<PowerSourceListener> powerSource_;
    ObservedListenerList<MicrophoneListener> microphone_;
    ObservedListenerList<KaluListener> kalu_;
    ObservedListenerList<ScreenStateListener> screen_;
};
