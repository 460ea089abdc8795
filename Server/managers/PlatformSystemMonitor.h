#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Server/managers/SystemMonitor.h"
#include "platform/sysstate/SystemState.h"

// The system monitor over this system's sources (platform/sysstate): the configuration
// store's computer name and sharing state, the default route, the radios preferences, the
// system-power messages, the power supplies and a few named notification states. Every
// source delivers on the root work queue; a callback reads the value again through its
// query and tells the listeners only when the query succeeded.
class PlatformSystemMonitor : public SystemMonitor {
  public:
    PlatformSystemMonitor();
    ~PlatformSystemMonitor() override;

    int getHostname(std::string& name) override;
    int getTetheringState(bool* enabled, uint8_t* current, uint8_t* max) override;
    int isWifiAssociated(bool* associated) override;
    int getPowerModes(bool* airplane, bool* lowPower) override;
    int getBatteryState(bool* charging, uint8_t* percent) override;
    int isKeybagUnlocked(bool* unlocked) override;
    int getPowerSource(int* source) override;
    int isMicrophoneActive(bool* active) override;
    int isKaluEnabled(bool* enabled) override;
    int getSpareFlag(bool* flag) override;
    int isScreenOn(bool* on) override;
    int getContainerPath(std::string& path) override;
    bool canReadPowerStatistics(bool update) override;

    // One system-power message; answers whether the sleep may go on.
    bool handleSystemPower(uint32_t message);

    // Asked for a controller reset (status) when the controller stayed awake through a long
    // system sleep.
    void setControllerResetHandler(std::function<void(int status)> handler);
    bool hasControllerResetHandler() override;

    // The state of the audio system's active-ports notification (bit 0: an input is active).
    static std::string microphoneNotificationName();
    static constexpr const char* kBluetoothGroupContainer = "systemgroup.com.zelko.bluetooth";

  protected:
    void startKind(int kind) override;
    void stopKind(int kind) override;
    // Seconds since the platform's reference date (tests move it).
    virtual double absoluteTime();

  private:
    void updateConfigStore();
    void configChanged(const std::string& key);
    void registerNamed(int kind, const char* name, std::function<void()> callback);
    void cancelNamed(int kind);
    void checkMissedSleep(double sleptSeconds);

    std::mutex lock_;
    std::unique_ptr<platform::sysstate::ConfigStoreSession> store_;
    bool computerNameKey_ = false;
    bool sharingKey_ = false;
    std::unique_ptr<platform::sysstate::RouteWatcher> reachability_;
    std::unique_ptr<platform::sysstate::SystemPowerRegistration> systemPower_;
    bool sleepQueryAnswered_ = false;
    double lastPowerStatisticsRead_ = 0;
    double lastPowerStatisticsCheck_ = 0;
    int tokens_[kMonitorKindCount];
    bool spareFlag_ = false;
    double sleepStartTime_ = 0;
    std::string containerRoot_;
    std::string containerPath_;
    std::function<void(int)> resetHandler_;
};
