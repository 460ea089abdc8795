#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/core/DaemonCore.h"
#include "Server/core/WorkQueue.h"
#include "Server/managers/StackEventListener.h"
#include "Server/managers/SystemMonitor.h"
#include "Server/platform/Chipset.h"
#include "Server/platform/clients/MetricRecords.h"
#include "stack/classic/devmgr.h"
#include "stack/runtime/types.h"

class Device;

// The controller's link-quality report as the link manager keeps it: the controller's 175
// bytes and four bytes computed on arrival (the noise floor's 50th, 75th and 90th percentile
// and the number of channels in use).
struct LinkQualityReport {
    static constexpr size_t kSize = 179;
    static constexpr size_t kFromController = 175;
    std::array<uint8_t, kSize> bytes{};

    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
    int8_t i8(size_t at) const { return static_cast<int8_t>(bytes[at]); }
    // Fills the computed bytes from the noise floors and the channel map.
    void complete();
};

// What the link manager reads of the stack and the audio profiles. The daemon's is the
// default; tests replace the parts no virtual controller plays (an AAC stream's facts).
class LinkManagerHost {
  public:
    virtual ~LinkManagerHost() = default;
    virtual bool isStackReady();
    // The device class's features (SystemInfo): antenna diversity on audio links, HFP
    // link-quality reports, the wireless-charging power mode.
    virtual bool supportsLinkDiversity();
    virtual bool supportsHfpLinkQuality();
    virtual bool supportsWirelessChargingPowerMode();
    // Under the stack lock.
    virtual bool isMaster(const BD_ADDR& address);
    virtual bool aclHandle(const BD_ADDR& address, uint16_t& handle);
    virtual bool scoHandle(const BD_ADDR& address, uint16_t& handle);
    virtual uint8_t aclConnectionCount();
    virtual bool registerRoleChange(OI_DEVMGR_ROLE_CHANGE_CB callback);
    // false for each of the two scan types the stack refused.
    virtual void setInterlacedScans(bool interlaced, bool& inquiryOk, bool& pageOk);
    // The A2DP profile's stream records.
    virtual uint16_t a2dpStreamHandle(const Device* device);
    virtual Device* a2dpDevice(uint16_t handle);
    virtual uint32_t a2dpBitrate(uint16_t handle);
    virtual bool a2dpAacActive(uint16_t handle);
    // Asks the A2DP profile to encode the stream at `kbps` (on the media queue).
    virtual void applyEncoderBitrate(uint16_t handle, uint32_t kbps);
    virtual uint16_t hfpHandle(Device* device);
    // The three ePA values of the streaming profile (1 HFP, 2 A2DP).
    virtual std::array<uint8_t, 3> epaSettings(int profile);
    // 0 when the power source could not be read.
    virtual int powerSource();
    virtual void submit(const A2dpLinkStatistics& statistics);
    virtual void submit(const HfpLinkStatistics& statistics);
    // The power log's amplifier shares of an ended A2DP stream and voice link.
    virtual void powerLogA2dp(uint32_t duration, uint32_t percentExternal);
    virtual void powerLogHfp(uint32_t duration, uint32_t percentFirst, uint32_t percentSecond);
    // Seconds on the platform's absolute clock.
    virtual double now();
};

// Tunes the classic link while audio streams run: antenna diversity on the audio link,
// the controller's link-quality reports and their statistics, the adaptive A2DP encoder
// bitrate, interlaced scans during calls, the power-amplifier caps while charging wirelessly,
// and the controller's power tables in the state dump. Its work runs on its own serial queue.
class BTLinkManager : public ChipsetEventListener,
                      public DaemonCoreListener,
                      public StackEventListener,
                      public PowerSourceListener {
  public:
    static constexpr uint32_t kStreamHfp = 1, kStreamA2dp = 2;
    static constexpr uint16_t kNoLink = 4095;
    static constexpr size_t kMaxPendingReports = 10;
    static constexpr uint16_t kVendorTableCapacity = 425, kPprTableCapacity = 8, kRegulatoryTableCapacity = 128,
                              kSarTableCapacity = 33;

    static BTLinkManager* instance();
    // A manager of its own (tests); null host: the daemon's.
    explicit BTLinkManager(std::unique_ptr<LinkManagerHost> host = nullptr);
    ~BTLinkManager() override;
    BTLinkManager(const BTLinkManager&) = delete;
    BTLinkManager& operator=(const BTLinkManager&) = delete;

    void init();
    void shutdown();
    // Read without the queue by the profiles when they set the power mode at stream start.
    bool isWirelessCharging() const { return wirelessCharging_; }
    // The A2DP stream purged media packets (timestamp in microseconds).
    void collectPurgedData(uint16_t streamHandle, uint64_t timestampUs);
    void statedump();
    // Runs everything posted so far (tests).
    void drain();

    // ChipsetEventListener.
    void a2dpLinkQualityReport(uint16_t retransmitted, uint16_t transmitted, uint16_t crcErrors,
                               uint16_t received) override;
    void linkQualityReport(const uint8_t* report) override;
    // DaemonCoreListener.
    void audioStreamingChanged(const void* device, bool on, int profile) override;
    // StackEventListener.
    void stackDidStart() override;
    void stackWillStop() override;
    // PowerSourceListener.
    void powerSourceChanged(int type) override;

    // The encoder bitrate a report with retransmission percentage r leads to; 0 for none.
    // The streak counts consecutive reports that allow a step up.
    struct BitrateState {
        uint32_t current = 256;
        uint32_t streak = 0;
        bool upgradeAllowed = true;
    };
    static uint32_t evaluateBitrate(BitrateState& state, uint32_t r);

    // The power tables read back at stack start, and the dump's lines for a chip.
    struct PowerTables {
        std::vector<uint8_t> vendor, ppr, regulatory, sar;
    };
    static std::vector<std::string> powerTargetLines(uint32_t chipId, const PowerTables& tables);

    // What tests read (on the queue's side; call drain() first).
    BitrateState bitrate() const;
    bool adaptiveBitrateActive() const;
    size_t pendingReports() const;
    const A2dpLinkStatistics* a2dpStatistics() const { return a2dp_.get(); }
    const HfpLinkStatistics* hfpStatistics() const { return hfp_.get(); }
    PowerTables powerTables() const;
    bool isStackStarted() const { return stackStarted_; }

  private:
    static void roleChanged(const BD_ADDR* address, OI_UINT8 role);
    Chipset* chipset() const;
    bool isChipIdAtLeast9() const;

    void start();
    void stop();
    void onStackStarted();
    void setDiversityDefaults();
    void readPowerTables();
    void onAudioStreamingChanged(Device* device, bool on, uint32_t profile);
    void updateDiversity(Device* device, bool on, uint32_t profile);
    void setLinkQualityMode(Device* device, bool on, uint32_t profile);
    void configureInterlacedScans(bool on);
    void startAdaptiveBitrate();
    void adjustEncoderBitrate(uint16_t streamHandle, uint32_t target);
    void onLinkQualityReport(const LinkQualityReport& report);
    void onA2dpCounters(uint16_t retransmitted, uint16_t transmitted, uint16_t crcErrors, uint16_t received);
    void onPurgedData(uint16_t streamHandle, uint64_t timestampUs);
    void onPowerSource(int type);
    void endA2dpStatistics();
    void endHfpStatistics();
    void logA2dpReports();
    void logHfpReports();
    void setDiversityMode(uint16_t handle, int mode);
    void setDiversityLogMode(uint16_t handle, int mode);
    int8_t rawRssi(Device* device);

    std::unique_ptr<LinkManagerHost> host_;
    WorkQueue queue_{"com.zelko.BTLinkManagerSerialQueue"};
    // Below: the queue's state.
    std::unique_ptr<A2dpLinkStatistics> a2dp_;
    std::unique_ptr<HfpLinkStatistics> hfp_;
    double a2dpStart_ = 0, hfpStart_ = 0;
    uint64_t nextSampleUs_ = 0;
    bool adaptiveBitrate_ = false;
    BitrateState bitrate_;
    std::atomic<bool> stackStarted_{false};
    bool streamActive_ = false;
    uint32_t streamProfile_ = 0;
    std::atomic<bool> wirelessCharging_{false};
    bool listening_ = false;
    std::vector<LinkQualityReport> reports_;
    // The tables are read by the state dump from any thread.
    mutable std::mutex tablesLock_;
    PowerTables tables_;
};

// Installs the link manager's start, stop and state dump, the profiles' wireless-charging
// query and the A2DP purged-data samples.
void installLinkManagerComponent();
