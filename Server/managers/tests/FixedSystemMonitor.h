/*
 * Answers the system queries from public fields and constants, so a test decides what the daemon
 * sees. Queries that return 1 leave their out-parameters untouched, as the base class asks for a
 * value that was not read. Setting a field calls no listener; a test that wants the change heard
 * must also call the matching notify method.
 */
#pragma once

#include <string>

#include "Server/managers/SystemMonitor.h"

// A system monitor whose queries answer what the test put in; its sources only count.
class FixedSystemMonitor : public SystemMonitor {
  public:
    std::string hostname;  // empty: not read
    bool tethering = false;
    bool airplane = false;
    bool lowPower = false;
    // Indexed by SystemMonitorKind. Only a list's first listener starts its source, so two Wi-Fi
    // listeners added and then both removed leave starts[2] and stops[2] at 1.
    int starts[kMonitorKindCount] = {};
    int stops[kMonitorKindCount] = {};

    int getHostname(std::string& out) override {
        if (hostname.empty()) return 1;
        out = hostname;
        return 0;
    }
    int getTetheringState(bool* enabled, uint8_t* current, uint8_t* max) override {
        *enabled = tethering;
        *current = 0;
        *max = 0;
        return 0;
    }
    int isWifiAssociated(bool*) override { return 1; }
    int getPowerModes(bool* a, bool* l) override {
        *a = airplane;
        *l = lowPower;
        return 0;
    }
    int getBatteryState(bool*, uint8_t*) override { return 1; }
    int isKeybagUnlocked(bool* u) override {
        *u = true;
        return 0;
    }
    int getPowerSource(int*) override { return 1; }
    int isMicrophoneActive(bool*) override { return 1; }
    int isKaluEnabled(bool*) override { return 1; }
    int getSpareFlag(bool* f) override {
        *f = false;
        return 0;
    }
    int isScreenOn(bool*) override { return 1; }
    int getContainerPath(std::string&) override { return 1; }
    bool canReadPowerStatistics(bool) override { return false; }

  protected:
    void startKind(int kind) override { ++starts[kind]; }
    void stopKind(int kind) override { ++stops[kind]; }
};
