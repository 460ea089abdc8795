#pragma once

#include <string>

// What the stack and power managers ask of the system monitor: the host name, tethering,
// sleep and wake, airplane and low power mode, and their listeners. Until the monitor with
// its platform sources is built, every read answers "not read" (false) and no event comes.

class HostnameListener {
  public:
    virtual ~HostnameListener() = default;
    virtual void hostnameChanged(const std::string& name) = 0;
};

class PowerManagementListener {
  public:
    virtual ~PowerManagementListener() = default;
    virtual bool canSystemSleep() = 0;
    virtual void systemWillSleep() = 0;
    virtual void systemHasPoweredOn() = 0;
};

class PowerModeListener {
  public:
    virtual ~PowerModeListener() = default;
    virtual void powerModesChanged(bool airplaneMode, bool lowPowerMode) = 0;
};

class SystemMonitor {
  public:
    static SystemMonitor* instance();
    // Not owned; never destroyed while the daemon runs. Null brings the default back.
    static void install(SystemMonitor* monitor);
    virtual ~SystemMonitor() = default;

    virtual void addHostnameListener(HostnameListener*) {}
    virtual void removeHostnameListener(HostnameListener*) {}
    virtual bool getHostName(std::string&) { return false; }
    virtual bool getTetheringState(bool& /*active*/, int& /*hostCount*/, int& /*maxHosts*/) { return false; }
    virtual void addPowerManagementListener(PowerManagementListener*) {}
    virtual void removePowerManagementListener(PowerManagementListener*) {}
    virtual void addPowerModeListener(PowerModeListener*) {}
    virtual void removePowerModeListener(PowerModeListener*) {}
    virtual bool getAirplaneMode(bool&) { return false; }
    virtual bool getLowPowerMode(bool&) { return false; }

  protected:
    SystemMonitor() = default;
    friend SystemMonitor* makeDefaultSystemMonitor();
};
