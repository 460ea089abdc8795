#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class DaemonCoreListener {
  public:
    virtual ~DaemonCoreListener() = default;
    // profile: 2 A2DP, 1 HFP.
    virtual void audioStreamingChanged(const void* device, bool on, int profile) = 0;
};

// The process-wide record of daemon state that components set and read: power state and
// connection counts (posted as named notifications), audio streaming, terminating, the
// OS-version-changed flag and the blacklist time.
class DaemonCore {
  public:
    static constexpr const char* kPowerNotification = "com.zelko.bluetooth.power";
    static constexpr const char* kConnectionNotification = "com.zelko.bluetooth.connection";
    static constexpr const char* kPreferencesDomain = "com.zelko.Kavrix";
    static constexpr const char* kBuildText = "112.11";

    static DaemonCore* instance();
    DaemonCore();

    // True when the message services started.
    bool start();
    void checkOSVersionChange();
    bool didOSVersionChange() const { return osVersionChanged_; }

    void addListener(DaemonCoreListener* listener);
    void removeListener(DaemonCoreListener* listener);

    void setPowerState(uint8_t state);
    void setClassicConnectionCount(int32_t count);
    void setLEConnectionCount(int32_t count);
    // `description` is the device's text for the log (private).
    void setA2DPStreaming(bool on, const void* device, const std::string& description);
    void setHFPStreaming(bool on, const void* device, const std::string& description);
    void setDevMgmtPipeConnected(bool connected) { devMgmtPipeConnected_ = connected; }
    bool isDevMgmtPipeConnected() const { return devMgmtPipeConnected_; }
    void setLteCoexState(uint8_t state) { lteCoexState_ = state; }
    uint8_t lteCoexState() const { return lteCoexState_; }
    void setTerminating(bool terminating) { terminating_ = terminating; }
    bool isTerminating() const { return terminating_; }
    void setPipeHighPriority(bool high);
    bool isPipeHighPriority() const { return pipeHighPriority_; }
    bool isIdleForScan() const;
    bool isIdleForAdvertising() const;
    void setBlacklistEnabledTime(double seconds);
    double getBlacklistEnabledTime();
    uint8_t powerState() const { return powerState_; }

    // The LE observer's re-evaluation of its scan parameters (until it is built, nothing).
    static void setScanParametersChangedHook(std::function<void()> hook);

  private:
    void postConnectionCount();
    void setStreaming(std::atomic<bool>& flag, bool on, const void* device, const std::string& description,
                      const char* format, int profile);

    std::mutex listenerLock_;
    std::vector<DaemonCoreListener*> listeners_;
    std::atomic<bool> osVersionChanged_{false};
    std::atomic<uint8_t> powerState_{0};
    std::atomic<int32_t> classicConnections_{0};
    std::atomic<int32_t> leConnections_{0};
    int powerToken_ = -1;
    int connectionToken_ = -1;
    std::atomic<bool> devMgmtPipeConnected_{false};
    std::atomic<bool> a2dpStreaming_{false};
    std::atomic<bool> hfpStreaming_{false};
    std::atomic<bool> terminating_{false};
    std::atomic<uint8_t> lteCoexState_{1};
    std::atomic<bool> pipeHighPriority_{false};
};
