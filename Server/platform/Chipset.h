#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "Server/platform/vsc/vsc.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// The controller's vendor extensions behind one interface. One object exists per process,
// made by the factory on first use (Chipset::instance; null when the device has no known
// controller). Results: 0 done, 1 failed, 2 not supported or not available; a few operations
// answer other codes, as their comments say.

// Receivers of the controller's vendor events. Every operation has an empty default.
class ChipsetEventListener {
  public:
    virtual ~ChipsetEventListener() = default;
    // The controller's lost-device report: two byte blocks (valid during the call). It is the
    // zone monitor's loss of a zone (the zone's bytes and their mask), where the default hands it.
    virtual void leVendorReport(const uint8_t* a, uint16_t aLength, const uint8_t* b, uint16_t bLength) {
        zoneLost(a, aLength, b, bLength);
    }
    virtual void a2dpLinkQualityReport(uint16_t, uint16_t, uint16_t, uint16_t) {}
    // The 179-byte link-quality report block.
    virtual void linkQualityReport(const uint8_t*) {}
    virtual void coexistenceEvent(int, int) {}
    virtual void connectionVendorEvent(uint16_t, uint8_t, uint8_t) {}
    // The zone monitor lost a zone (zone bytes and their mask, valid during the call).
    virtual void zoneLost(const uint8_t*, size_t, const uint8_t*, size_t) {}
};

// What the chipset needs of the daemon above it: the stack manager's state and its wait for
// a vendor command's completion, device facts, and where vendor events go. The stack manager
// installs the real one; the default knows no stack (every sender answers 2).
class ChipsetHost {
  public:
    virtual ~ChipsetHost() = default;
    static ChipsetHost* instance();
    // Not owned; null brings the default back.
    static void install(ChipsetHost* host);

    virtual bool isStackReady() { return false; }
    // The completion status of the command, waited for when it is still pending.
    virtual OI_STATUS waitForVscCompletion(uint32_t) { return OI_FAIL; }
    // A command's completion callback ran (on the stack thread).
    virtual void vscCommandComplete(OI_STATUS, uint32_t) {}
    virtual unsigned deviceModelCode() { return 0; }
    virtual int deviceClassCode() { return 0; }
    // The system information's wideband restriction: true on every device of this system.
    virtual bool widebandRestricted() { return true; }
    // Vendor events for the managers (run on the stack thread; the receivers move them to
    // their own queues).
    virtual void remoteSleepState(OI_HCI_CONNECTION*, bool) {}
    virtual void rssiThresholdCrossed(OI_HCI_CONNECTION*, bool, int8_t) {}
    virtual void piconetClock(uint32_t, uint32_t) {}
    // The HCI handle of an LE device's link (the device's 16-byte identifier); false when it
    // has none.
    virtual bool leHandleOf(const std::array<uint8_t, 16>&, uint16_t&) { return false; }
    virtual void transportSwitchFailed(uint8_t) {}
    // kind 0: the 251-byte audio-link record, 1: the 236-byte companion-link record.
    virtual void qobLinkInfo(int, const uint8_t*, uint16_t) {}
    // The stack manager's controller reset with a reason code and text (asynchronous).
    virtual void requestControllerReset(OI_STATUS, const std::string&) {}
};

class Chipset {
  public:
    static constexpr uint32_t kVscCount = 102;

    // Runs the factory once; null when it chose no controller.
    static Chipset* instance();
    // Replaces the process-wide object (tests). Not owned; null brings the factory's back.
    static void install(Chipset* chipset);
    // The factory: "QOB BT" in BT_CHIP, else the first device-type group that matches.
    static Chipset* create();
    // The chip id the factory would choose, 4000 when none (logged by the factory).
    static uint32_t chooseChipId();
    static const char* chipName(uint32_t chipId);
    static const char* vscName(uint32_t index);

    virtual ~Chipset() = default;

    // 4000 and above: no family.
    virtual uint32_t chipId() const { return 4000; }
    // Whether the controller has the external power amplifier or packet-error-rate based
    // power control (the A2DP payload cap depends on it).
    virtual bool supportsEpaOrPerPowerControl() { return false; }
    // Voice codecs the controller carries beside CVSD (mSBC; AAC-ELD).
    virtual bool supportsWidebandSpeech() { return false; }
    virtual bool supportsUwbsAacEldForHfp() { return false; }
    // Whether voice needs SCO buffers reserved in the controller; whether the controller
    // reports erroneous SCO data.
    virtual bool hasReservedVoiceBuffer() { return false; }
    virtual bool isChipIdAtLeast7() const { return false; }
    // The firmware log streaming vendor command is among the controller's supported ones.
    virtual bool supportsFwLogStreaming() const { return false; }

    // ---- the interface, in its order ----
    virtual int onServiceEvent(int) { return 0; }
    virtual int writeHighPriorityConnection(const BD_ADDR&, int, uint32_t, bool, bool, bool) { return 0; }
    virtual int setHighPowerClassic(int, uint8_t, uint8_t, uint8_t) { return 0; }
    virtual int setSarLocation(uint8_t, uint8_t) { return 0; }
    virtual int setHighPowerForConnection(const BD_ADDR&, int, uint8_t, uint8_t, uint8_t) { return 0; }
    virtual int enableEpaVendorEvents(uint8_t) { return 0; }
    virtual int enableHighPower(const BD_ADDR&, uint8_t, uint8_t, uint8_t, uint8_t) { return 0; }
    virtual int getPowerConsumption(uint32_t& power) {
        power = 0;
        return 0;
    }
    virtual int setNumCompletedPacketsThreshold(int, bool) { return 0; }
    virtual int setRssiThreshold(bool, bool) { return 0; }
    virtual int readBtSettings(bool& wbsSupported, bool) {
        wbsSupported = false;
        return 0;
    }
    virtual int enableWbs(const BD_ADDR&, bool, bool) { return 0; }
    virtual int setIgnoreFec(const BD_ADDR&, uint8_t, bool) { return 0; }
    // The A2DP/ACL-simultaneous command with its two values; 2 where no controller has it.
    virtual int setA2dpAclSimultaneous(uint8_t, uint8_t) { return 2; }
    virtual int readRawRssi(uint16_t, int8_t&) { return 0; }

    virtual int leEnableFeatures(bool) { return 2; }
    virtual int leAddIrkToList(uint8_t, const BD_ADDR&, const uint8_t*, bool) { return 2; }
    virtual int leRemoveIrkFromList(uint8_t, const BD_ADDR&, bool) { return 2; }
    // Tells the controller an LE peer's public address (address type, address); 2 where no
    // controller has the command.
    virtual int writeLeRemotePublicAddress(uint8_t, const BD_ADDR&, bool) { return 2; }
    virtual int leClearIrkList(bool) { return 2; }
    virtual int leSelectAdvPcfFeatures(bool) { return 2; }
    virtual int leSetAdvPcfFeatureAndServiceUuid(bool) { return 2; }
    virtual int leAddAdvPcfServiceUuid(const uint8_t*, uint8_t, bool) { return 2; }
    virtual int leRemoveAdvPcfServiceUuid(const uint8_t*, uint8_t, bool) { return 2; }
    virtual int setLeAudio(uint8_t, uint8_t, uint8_t, bool) { return 2; }
    virtual int readLeSettings(int32_t&) { return 2; }
    virtual int changeLeSettings(uint8_t, bool) { return 2; }

    virtual int enableWci2(int, int) { return 2; }
    virtual int triggerWci2(int, int) { return 2; }
    // The 8-byte monitoring block of the coexistence manager for the link to the device.
    virtual int setLteCoexLinkQualityMetrics(const uint8_t*, uint8_t, const BD_ADDR&) { return 2; }
    virtual int writeSleepModeParam(uint16_t) { return 2; }
    virtual int readLinkQualityStats(const uint8_t*, uint16_t, const BD_ADDR&) { return 2; }
    virtual int remoteApWriteLocalState(uint8_t, bool) { return 2; }
    virtual int sendLteVsc(uint8_t, bool) { return 2; }
    virtual int selectCountryCode(uint8_t, uint8_t, uint8_t) { return 2; }
    // length: in the buffer's capacity, out the bytes read.
    virtual int readFactoryCalibrationTable(uint8_t, uint16_t&, uint8_t*) { return 2; }

    virtual int leGetZoneMonitorCapability(uint8_t& capability) {
        capability = 0;
        return 2;
    }
    virtual int leSetZoneMonitorFeatureEnabled(bool) { return 2; }
    virtual int leSetAdvMatchingFeatureEnabled(bool) { return 2; }
    // The LE scan filters: zone-monitor entries (at most 21 bytes; flags), matching rules on
    // advertised payloads (out: the controller's handle of the rule), the addresses rules are
    // limited to (type byte and six bytes), the rule types whose matches bypass the duplicate
    // filter, and the extended duplicate filter. No controller of this system has them yet.
    virtual int leResetZoneMonitorFeature() { return 2; }
    virtual int leAddZoneMonitorEntry(const uint8_t*, uint8_t /*length*/, uint8_t /*flags*/) { return 2; }
    virtual int leRemoveZoneMonitorEntry(const uint8_t*, uint8_t /*length*/, bool /*wait*/) { return 2; }
    virtual int leAddAdvMatchingRule(const uint8_t* /*payload*/, uint8_t /*payloadLength*/, const uint8_t* /*mask*/,
                                     uint8_t /*maskLength*/, int8_t /*rssiThreshold*/, uint8_t /*type*/,
                                     bool /*matchAllDevices*/, uint8_t& /*ruleHandle*/) {
        return 2;
    }
    // The rule as it was added, and the handle the controller gave it.
    virtual int leRemoveAdvMatchingRule(const uint8_t* /*payload*/, uint8_t /*payloadLength*/, const uint8_t* /*mask*/,
                                        uint8_t /*maskLength*/, int8_t /*rssiThreshold*/, uint8_t /*type*/,
                                        uint8_t /*ruleHandle*/) {
        return 2;
    }
    virtual int leResetAdvMatchingRules() { return 2; }
    virtual int leAddAdvMatchingAddress(const std::array<uint8_t, 7>&) { return 2; }
    virtual int leRemoveAdvMatchingAddress(const std::array<uint8_t, 7>&) { return 2; }
    virtual int leClearAdvMatchingAddresses() { return 2; }
    virtual int setAdvDuplicateFilterBypass(uint32_t /*typeMask*/) { return 2; }
    virtual int enableExtendedDuplicateFilter(bool) { return 2; }
    virtual int leEnableAsymmetricLatency(bool) { return 2; }
    // The controller's RSSI history of an LE link (HCI handle), and RSSI proximity monitoring
    // on it at the levels -87, -84 and -80 dBm.
    virtual int leReadConnRssiHistory(uint16_t /*handle*/, uint8_t /*flag*/, bool /*wait*/) { return 2; }
    virtual int leMonitorRssiForProximity(uint16_t /*handle*/, bool /*wait*/) { return 2; }
    virtual int readLeNumCompletedPackets(uint8_t, bool) { return 2; }
    virtual int setMaxTxRxPairs(uint8_t, bool) { return 2; }
    // The number of connection events the controller lets an LE link go unserved before it
    // takes priority, and marking an LE link high priority (1) or not (0), by the link's HCI
    // handle. No controller of this system has them yet.
    virtual int setPrioritizationThreshold(uint16_t, uint8_t) { return 2; }
    virtual int writeHighPriorityLeConnection(uint16_t, uint8_t) { return 2; }
    virtual int select300KhzDeviation(uint16_t /*handle*/, uint8_t, bool /*wait*/) { return 2; }
    virtual int setMinAfhLeChannels(uint8_t /*count*/) { return 2; }
    // 7 when the LE device has no connection.
    virtual int setMaxConnectionUpdateInstant(const std::array<uint8_t, 16>& /*device*/, uint8_t) { return 2; }
    // The controller's own connection parameters for an address of its white list (intervals
    // and connection-event lengths in 1.25 ms units, timeout in 10 ms units); 3 for a null
    // address.
    virtual int leAddToWhiteList(const uint8_t* /*address6*/, uint8_t /*addressType*/, uint16_t /*minInterval*/,
                                 uint16_t /*maxInterval*/, uint16_t /*latency*/, uint16_t /*timeout*/,
                                 uint16_t /*minCe*/, uint16_t /*maxCe*/) {
        return 2;
    }

    // resultLength: in the result buffer's capacity, out the bytes of the command's response
    // (status, current antenna, previous antenna); 0 when there was none.
    virtual int setAntennaPreference(uint16_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t& resultLength, uint8_t*) {
        resultLength = 0;
        return 2;
    }
    // The host-assisted AFH maps of antenna diversity: a value, then four 12-byte entries (two
    // bytes and a 10-byte channel map each).
    virtual int setDiversityAfhMaps(uint8_t, const uint8_t* /*entries48*/) { return 2; }
    // Antenna diversity of a link, with the values of the client's request: the action, the
    // link's handle, then the configuration (enable, diversity RSSI threshold (not sent), switch
    // RSSI threshold, switch decision duration, deep-fade timeout, packets on the favourite,
    // RSSI of the favourite and the backup, instant RSSI of both). resultLength: in the result
    // buffer's capacity, out the bytes of the command's completion parameters (from the credits
    // byte: opcode, status, then what the controller returned).
    virtual int setAntennaDiversity(uint16_t /*action*/, uint8_t /*handle*/, uint8_t /*enable*/,
                                    int8_t /*diversityRssiThreshold*/, int8_t /*rssiSwitchThreshold*/,
                                    uint16_t /*switchDecisionDuration*/, uint16_t /*deepFadingTimeout*/,
                                    uint8_t /*packetsOnFavourite*/, int8_t /*rssiFavourite*/, int8_t /*rssiBackup*/,
                                    int8_t /*instantFavourite*/, int8_t /*instantBackup*/, uint16_t& resultLength,
                                    uint8_t*) {
        resultLength = 0;
        return 2;
    }
    // Cellular coexistence of antenna diversity: the log switch, the cell override (0 cell off,
    // 1 and 2 cell on antenna 0 or 1, 3 no override), whether the AFH map is set, and the
    // 10-byte AFH channel map.
    virtual int setDiversityCellCoex(uint8_t /*logEnabled*/, uint8_t /*cellOverride*/, uint8_t /*afhMapSet*/,
                                     const uint8_t* /*map10*/) {
        return 2;
    }
    // Bluetooth sync with an LE device (16-byte identifier) at a period; 1 without a connection.
    virtual int btSync(const std::array<uint8_t, 16>& /*device*/, uint16_t /*period*/) { return 2; }
    virtual int setTxPowerCap(uint8_t) { return 2; }
    virtual int setLeCountryPowerSelect(uint8_t, uint8_t) { return 2; }
    virtual int setCoexMultiHidLeConfig(uint8_t, uint8_t, bool) { return 2; }
    virtual int setPowerLdoDuringSleep(uint8_t) { return 2; }
    virtual int setDelayedHostWake(uint16_t) { return 2; }
    virtual int readProfilingStats(bool, uint16_t (&)[4]) { return 2; }
    virtual int readTransportSwitchStats(uint32_t (&)[4]) { return 2; }
    virtual int clearTransportSwitchStats() { return 2; }
    virtual int readDetailedProfileStats(uint32_t (&)[14]) { return 2; }
    virtual int clearDetailedProfileStats() { return 2; }
    virtual int coreDump() { return 2; }
    // Fills the 11-entry vendor-event callback table; 1 for a null table.
    virtual int getVendorEventCallbacks(VscVendorEventCallbacks*) { return 2; }
    virtual int sendConnectionVendorCommand(const BD_ADDR&, uint8_t, uint8_t, uint8_t) { return 2; }
    virtual int getAnalyticsData() { return 2; }
    virtual int enableFwLogStreaming(bool, uint32_t, uint32_t) { return 2; }
    virtual int enableCoexDebugCounters(uint8_t) { return 2; }
    virtual int readFwMemoryStatistics() { return 2; }
    virtual int enableLmpRouting(uint8_t) { return 2; }
    virtual int setTraceMode(uint8_t) { return 2; }
    virtual int configPageScanResponse(uint8_t, bool) { return 2; }

    virtual int notifyCoexistenceEvent(int, int) { return 2; }
    virtual int notifyA2dpLinkQualityReport(uint16_t, uint16_t, uint16_t, uint16_t) { return 2; }
    virtual int notifyLinkQualityReport(const uint8_t*) { return 2; }
    virtual int notifyConnectionVendorEvent(uint16_t, uint8_t, uint8_t) { return 2; }
    virtual int notifyLeVendorReport(const uint8_t*, uint16_t, const uint8_t*, uint16_t) { return 2; }
    virtual int notifyZoneLost(const uint8_t*, size_t, const uint8_t*, size_t) { return 2; }

    virtual int writePcmParam() { return 0; }
    virtual int setScoPath() { return 0; }
    virtual int setScoRouteI2S8K(const BD_ADDR&) { return 0; }
    virtual int setScoRouteI2S16K(const BD_ADDR&) { return 0; }

    // Every chipset of this system ignores the count.
    virtual int notifyNonA2dpLinkCount(int) { return 0; }

    // ---- bookkeeping of vendor commands (ChipsetBase keeps the flags) ----
    virtual bool beginVsc(uint32_t) { return false; }
    virtual void markVscPending(uint32_t) {}
    virtual bool isVscPending(uint32_t) { return false; }
    virtual void endVsc(uint32_t) {}
    virtual int initSupportedVscs() { return 0; }
    // 110 when there is no callback table or the vendor layer refused it.
    virtual int registerVendorCallbacks() { return 110; }
    virtual int setScoRoute(int, const BD_ADDR&) { return 1; }
    virtual void addListener(ChipsetEventListener*) {}
    virtual void removeListener(ChipsetEventListener*) {}

  protected:
    Chipset() = default;
};

// The state and the common operations of every controller.
class ChipsetBase : public Chipset {
  public:
    explicit ChipsetBase(uint32_t chipId);

    uint32_t chipId() const override { return chipId_; }
    bool isVscSupported(uint32_t index) const;
    size_t supportedVscCount() const;
    bool multipleAdvertisingSupported() const { return multipleAdvertisingSupported_; }
    int scoRoute() const { return scoRoute_; }

    // Capability queries: pure functions of the chip id and the device facts.
    bool supportsWidebandSpeech() override;
    bool supportsUwbsAacEldForHfp() override;
    bool canKeepScoOpenOnAnswer();
    bool isChipIdAtLeast9() const { return chipId_ >= 9 && chipId_ <= 1999; }
    bool isChipIdAtLeast7() const override { return chipId_ >= 7 && chipId_ <= 1999; }
    bool supportsPerBasedPowerControl();
    bool supportsEpa();
    bool supportsEpaOrPerPowerControl() override { return supportsEpa() || supportsPerBasedPowerControl(); }
    bool supportsSarLocation();
    bool hasEpaDeviceModel();
    bool supportsFwLogStreaming() const override { return isVscSupported(41); }
    uint8_t epaLowTxPower();
    uint8_t epaHighTxPower();
    uint8_t epaMidTxPower();
    bool hasReservedVoiceBuffer() override;

    bool beginVsc(uint32_t index) override;
    void markVscPending(uint32_t index) override;
    bool isVscPending(uint32_t index) override;
    void endVsc(uint32_t index) override;
    int initSupportedVscs() override;
    int registerVendorCallbacks() override;
    int setScoRoute(int type, const BD_ADDR& device) override;
    void addListener(ChipsetEventListener* listener) override;
    void removeListener(ChipsetEventListener* listener) override;

    int notifyA2dpLinkQualityReport(uint16_t handle, uint16_t a, uint16_t b, uint16_t c) override;
    int notifyLinkQualityReport(const uint8_t* report) override;
    int notifyConnectionVendorEvent(uint16_t handle, uint8_t a, uint8_t b) override;

    // The senders (they block up to the wait's limit; never call them with the stack lock).
    int writeHighPriorityConnection(const BD_ADDR& address, int type, uint32_t requester, bool high, bool enableEpa,
                                    bool wait) override;
    int setHighPowerClassic(int mode, uint8_t p1, uint8_t p2, uint8_t p3) override;
    int setSarLocation(uint8_t a, uint8_t b) override;
    int setHighPowerForConnection(const BD_ADDR& address, int mode, uint8_t p1, uint8_t p2, uint8_t p3) override;
    int enableEpaVendorEvents(uint8_t value) override;
    int enableHighPower(const BD_ADDR& address, uint8_t a, uint8_t b, uint8_t c, uint8_t d) override;
    int getPowerConsumption(uint32_t& power) override;
    int setNumCompletedPacketsThreshold(int count, bool wait) override;
    int setRssiThreshold(bool forceMax, bool wait) override;
    int readBtSettings(bool& wbsSupported, bool wait) override;
    int enableWbs(const BD_ADDR& address, bool enabled, bool wait) override;
    int setIgnoreFec(const BD_ADDR& address, uint8_t value, bool wait) override;
    int setA2dpAclSimultaneous(uint8_t on, uint8_t flag) override;
    int readRawRssi(uint16_t handle, int8_t& rssi) override;
    int enableWci2(int a, int b) override;
    int triggerWci2(int a, int b) override;
    int setLteCoexLinkQualityMetrics(const uint8_t* block, uint8_t length, const BD_ADDR& address) override;
    int writeSleepModeParam(uint16_t value) override;
    int readLinkQualityStats(const uint8_t* config, uint16_t length, const BD_ADDR& address) override;
    int sendLteVsc(uint8_t value, bool wait) override;
    int selectCountryCode(uint8_t a, uint8_t b, uint8_t c) override;
    int readFactoryCalibrationTable(uint8_t table, uint16_t& length, uint8_t* buffer) override;
    int setAntennaPreference(uint16_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e, uint16_t& resultLength,
                             uint8_t* result) override;
    int setDiversityAfhMaps(uint8_t value, const uint8_t* entries48) override;
    int setAntennaDiversity(uint16_t action, uint8_t handle, uint8_t enable, int8_t diversityRssiThreshold,
                            int8_t rssiSwitchThreshold, uint16_t switchDecisionDuration, uint16_t deepFadingTimeout,
                            uint8_t packetsOnFavourite, int8_t rssiFavourite, int8_t rssiBackup, int8_t instantFavourite,
                            int8_t instantBackup, uint16_t& resultLength, uint8_t* result) override;
    int setDiversityCellCoex(uint8_t logEnabled, uint8_t cellOverride, uint8_t afhMapSet, const uint8_t* map10) override;
    int btSync(const std::array<uint8_t, 16>& device, uint16_t period) override;
    int setTxPowerCap(uint8_t value) override;
    int setLeCountryPowerSelect(uint8_t a, uint8_t b) override;
    int setCoexMultiHidLeConfig(uint8_t a, uint8_t b, bool wait) override;
    int setPowerLdoDuringSleep(uint8_t value) override;
    int setDelayedHostWake(uint16_t value) override;
    int readProfilingStats(bool reset, uint16_t (&out)[4]) override;
    int readTransportSwitchStats(uint32_t (&out)[4]) override;
    int clearTransportSwitchStats() override;
    int readDetailedProfileStats(uint32_t (&out)[14]) override;
    int clearDetailedProfileStats() override;
    int coreDump() override;
    int sendConnectionVendorCommand(const BD_ADDR& address, uint8_t a, uint8_t b, uint8_t c) override;
    int getAnalyticsData() override;
    int enableFwLogStreaming(bool enable, uint32_t bufferSize, uint32_t reads) override;
    int enableCoexDebugCounters(uint8_t value) override;
    int readFwMemoryStatistics() override;
    int enableLmpRouting(uint8_t value) override;
    int setTraceMode(uint8_t value) override;
    int configPageScanResponse(uint8_t value, bool wait) override;
    int writePcmParam() override;
    int setScoPath() override;
    int setScoRouteI2S8K(const BD_ADDR& device) override;
    int setScoRouteI2S16K(const BD_ADDR& device) override;

  protected:
    // The sender pattern without the command lock and the "Sending:" line: the bracket, the
    // send (stack lock held; the callback is null when the caller does not wait), the wait.
    // `sent` gets the send's status. 3603 (nothing to change) counts as done.
    int runVsc(uint32_t index, bool wait, const std::function<OI_STATUS(BT_VSC_CB)>& send,
               OI_STATUS* sent = nullptr);
    // The whole pattern for one command.
    int simpleVsc(uint32_t index, bool wait, const std::function<OI_STATUS(BT_VSC_CB)>& send);
    // What the last reading command's completion handed back (valid after its wait).
    static BT_VSC_RESULT lastResult();
    // The response bytes of the last data command, at most capacity of them; their count.
    static uint16_t copyLastData(uint8_t* buffer, uint16_t capacity);
    int highPower(uint16_t handle, int mode, uint8_t p1, uint8_t p2, uint8_t p3);
    // PCM configuration 2, the I2S interface (0 for 8 kHz, 1 for 16 kHz), then the voice route
    // of the device's link.
    int scoRouteI2S(const char* name, const BD_ADDR& device, uint8_t interfaceMode);
    static BT_VSC_CB completionFor(uint32_t index);

    // Calls op on every listener of a copy of the set, under listenerLock_ (recursive: a
    // listener may add or remove listeners on this thread; the delivery in progress keeps
    // its copy, and a removal on another thread waits until the delivery is over).
    template <typename Op>
    void deliver(const Op& op) {
        std::lock_guard<std::recursive_mutex> lock(listenerLock_);
        std::set<ChipsetEventListener*> copy = listeners_;
        for (ChipsetEventListener* l : copy) op(l);
    }

    std::recursive_mutex listenerLock_;
    std::recursive_mutex commandLock_;
    std::set<ChipsetEventListener*> listeners_;
    bool multipleAdvertisingSupported_ = false;
    int scoRoute_ = 0;
    std::array<uint8_t, kVscCount> vscSupported_{};
    std::array<uint8_t, kVscCount> vscPending_{};
    uint32_t chipId_;
};

// The only concrete chipset: the base plus the LE vendor features and the vendor-event table.
class LeChipset : public ChipsetBase {
  public:
    explicit LeChipset(uint32_t chipId);

    int getVendorEventCallbacks(VscVendorEventCallbacks* table) override;

    // The LE vendor features.
    int leEnableFeatures(bool wait) override;
    int leAddIrkToList(uint8_t addressType, const BD_ADDR& address, const uint8_t* key, bool wait) override;
    int leRemoveIrkFromList(uint8_t addressType, const BD_ADDR& address, bool wait) override;
    int leClearIrkList(bool wait) override;
    int leSelectAdvPcfFeatures(bool wait) override;
    int leSetAdvPcfFeatureAndServiceUuid(bool wait) override;
    int leAddAdvPcfServiceUuid(const uint8_t* uuid, uint8_t length, bool wait) override;
    int leRemoveAdvPcfServiceUuid(const uint8_t* uuid, uint8_t length, bool wait) override;
    int setLeAudio(uint8_t a, uint8_t b, uint8_t c, bool wait) override;
    int readLeSettings(int32_t& value) override;
    int changeLeSettings(uint8_t value, bool wait) override;
    int remoteApWriteLocalState(uint8_t state, bool wait) override;
    int leGetZoneMonitorCapability(uint8_t& capability) override;
    int leAddZoneMonitorEntry(const uint8_t* zone, uint8_t length, uint8_t flags) override;
    int leRemoveZoneMonitorEntry(const uint8_t* zone, uint8_t length, bool wait) override;
    int leResetZoneMonitorFeature() override;
    int leSetZoneMonitorFeatureEnabled(bool enable) override;
    int leResetAdvMatchingRules() override;
    int leAddAdvMatchingRule(const uint8_t* payload, uint8_t payloadLength, const uint8_t* mask, uint8_t maskLength,
                             int8_t rssiThreshold, uint8_t type, bool matchAllDevices, uint8_t& ruleHandle) override;
    int leRemoveAdvMatchingRule(const uint8_t* payload, uint8_t payloadLength, const uint8_t* mask, uint8_t maskLength,
                                int8_t rssiThreshold, uint8_t type, uint8_t ruleHandle) override;
    int setAdvDuplicateFilterBypass(uint32_t typeMask) override;
    int leSetAdvMatchingFeatureEnabled(bool enable) override;
    int leAddAdvMatchingAddress(const std::array<uint8_t, 7>& address) override;
    int leRemoveAdvMatchingAddress(const std::array<uint8_t, 7>& address) override;
    int leClearAdvMatchingAddresses() override;
    int leEnableAsymmetricLatency(bool enable) override;
    int leReadConnRssiHistory(uint16_t handle, uint8_t flag, bool wait) override;
    int leMonitorRssiForProximity(uint16_t handle, bool wait) override;
    int readLeNumCompletedPackets(uint8_t value, bool wait) override;
    int setMaxTxRxPairs(uint8_t value, bool wait) override;
    int select300KhzDeviation(uint16_t handle, uint8_t value, bool wait) override;
    int enableExtendedDuplicateFilter(bool enable) override;
    int setMinAfhLeChannels(uint8_t count) override;
    int setMaxConnectionUpdateInstant(const std::array<uint8_t, 16>& device, uint8_t value) override;
    int writeHighPriorityLeConnection(uint16_t handle, uint8_t value) override;
    int setPrioritizationThreshold(uint16_t handle, uint8_t value) override;
    int leAddToWhiteList(const uint8_t* address6, uint8_t addressType, uint16_t minInterval, uint16_t maxInterval,
                         uint16_t latency, uint16_t timeout, uint16_t minCe, uint16_t maxCe) override;
    int writeLeRemotePublicAddress(uint8_t addressType, const BD_ADDR& address, bool wait) override;

    // Not waited for: the dump comes back as vendor events.
    int coreDump() override;
    int notifyCoexistenceEvent(int a, int b) override;
    int notifyLeVendorReport(const uint8_t* a, uint16_t aLength, const uint8_t* b, uint16_t bLength) override;
    int notifyZoneLost(const uint8_t* zone, size_t zoneLength, const uint8_t* mask, size_t maskLength) override;

    uint32_t enabledFeatures() const { return enabledFeatures_; }
    bool pcfSelected() const { return pcfSelected_; }

  private:
    // The feature-switch pattern: a bit already as asked answers 0 unsent, else the mask is
    // sent again with the bit changed.
    int switchFeature(uint32_t bit, bool enable);
    // The matching-address list command: the answer is the send's, the wait only ends it.
    int matchingAddressCommand(const char* what, const std::function<OI_STATUS(BT_VSC_CB)>& send);
    // The whole pattern, waiting, with the plain "Sending:" line of the LE link commands.
    int linkVsc(uint32_t index, const std::function<OI_STATUS(BT_VSC_CB)>& send);

    bool pcfSelected_ = false;
    uint32_t enabledFeatures_ = 0x1027;
};
