#pragma once

#include <cstdint>
#include <mutex>
#include <set>

// The controller's vendor extensions. The default is a controller without any: chip id 0 and
// operations that do nothing and answer 0. The chipset component installs the real one.
class Chipset {
  public:
    static Chipset* instance();
    // Not owned; never destroyed while the daemon runs. Null brings the default back.
    static void install(Chipset* chipset);
    virtual ~Chipset() = default;

    // 0 none; below 2000 one controller family, 2000-3999 another.
    virtual uint32_t chipId() { return 0; }
    virtual void initSupportedVscs() {}
    virtual int registerVendorCallbacks() { return 0; }
    virtual int configPageScanResponse(int, int) { return 0; }
    virtual int enableLmpRouting(int) { return 0; }
    virtual int enableCoexDebugCounters(uint64_t) { return 0; }
    virtual int setTraceMode(int) { return 0; }
    // Statistics read after a long system sleep; a controller without them answers 1.
    virtual int readFirmwareMemoryStatistics() { return 1; }
    // Profiling statistics of the first family (mode 0): four values, the third counts sleeps.
    virtual int readPowerProfilingStatistics(uint16_t (&)[4]) { return 1; }
    // Detailed profile statistics of the second family: the fourth value counts sleeps.
    virtual int readDetailedPowerProfileStatistics(uint32_t (&)[14]) { return 1; }
    // Connected devices with neither an A2DP connection nor a link this controller masters.
    virtual int notifyNonA2dpLinkCount(int) { return 0; }
    // Mode 1 after a profile connection, 2 when the last A2DP device disconnected.
    virtual int setNumCompletedPacketsThreshold(int, int) { return 0; }
    // Asks the controller for a core dump; 0 when it accepted (a controller without the
    // command does not).
    virtual int coreDump() { return 1; }
    // Keeps the controller's power regulator on through sleep (while a microphone is in use).
    virtual int setPowerLdoDuringSleep(bool) { return 0; }
    // The cellular transmit state for the controller's coexistence.
    virtual int sendLteVsc(uint8_t, int) { return 0; }
    // How long the controller holds back waking the host (value, enable flag).
    virtual int setDelayedHostWake(uint32_t, int) { return 1; }

    // Power statistics of the local device's clients; a controller without them answers 1.
    virtual int getPowerConsumption(uint32_t&) { return 1; }
    // The profiling statistics with the record flag (the monitor's read above is flag 0).
    virtual int readProfilingStats(uint32_t, uint32_t (&)[4]) { return 1; }
    virtual int readTransportSwitchStats(uint32_t (&)[4]) { return 1; }
    virtual int clearTransportSwitchStats() { return 1; }
    // Clears what readDetailedPowerProfileStatistics reads.
    virtual int clearDetailedProfileStats() { return 1; }

    // Vendor commands outstanding, by their index: a sender marks its command before sending
    // it and the command's completion clears the mark.
    void beginVsc(uint32_t index);
    bool isVscPending(uint32_t index);
    void endVsc(uint32_t index);
    virtual const char* vscName(uint32_t) { return "Vendor command"; }

  protected:
    Chipset() = default;
    friend Chipset* makeDefaultChipset();

  private:
    std::mutex vscLock_;
    std::set<uint32_t> pendingVscs_;
};
