#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/objects/Value.h"
#include "platform/prefs/Preferences.h"
#include "platform/queue/Queue.h"
#include "platform/queue/Source.h"
#include "stack/hci/transport/transport.h"


// Takes one "GeneralDebug" entry: a 16-bit code and its value bytes.
class GeneralDebugSender {
  public:
    virtual ~GeneralDebugSender() = default;
    virtual int generalDebug(uint16_t code, const uint8_t* value, uint16_t length) = 0;
};

// Sends the entry to the controller as a vendor command (under the stack lock, not waited for).
class FirmwareDebugSender : public GeneralDebugSender {
  public:
    int generalDebug(uint16_t code, const uint8_t* value, uint16_t length) override;
};

// The HCI driver's own trace options ("driver.*" keys), through the bound driver's record.
class DriverDebugSettings : public GeneralDebugSender {
  public:
    // The record of the bound driver, or null while none is bound.
    DriverDebugSettings();
    explicit DriverDebugSettings(HciDriver_t* driver) : driver_(driver) {}
    void apply();
    int generalDebug(uint16_t code, const uint8_t* value, uint16_t length) override;
    HciDriver_t* driver() const { return driver_; }

  private:
    HciDriver_t* driver_ = nullptr;
};

// What the system information object answers about this device; the daemon core installs it
// (this library sits below it). Unset answers false.
struct DebugCapabilities {
    std::function<bool()> antennaDiversity;
    std::function<bool()> firmwareLogCapture;
};

// The daemon's access to the debug preference domain "com.zelko.Harbolt.debug": a section is
// a top-level key whose value is a dictionary, the key is looked up inside it. A read answers
// whether the key is there with a value of the right type; otherwise the caller's default
// stays. Besides the typed access it owns the HCI trace and audio logging switches; the
// controller-facing settings wait for the stack (stackDidStart). The domain's file is readable
// by its user alone: it holds the docked accessories' PIN.
class DebugSettings {
  public:
    static constexpr const char* kDomain = "com.zelko.Harbolt.debug";
    // The domain as every part of the daemon opens it: with its file's mode.
    static platform::prefs::Domain preferencesDomain();
    // Posted when the device's managed settings change; every process re-reads its overrides.
    static constexpr const char* kManagedSettingsChanged = "com.zelko.managedconfiguration.settingschanged";

    static DebugSettings* instance();
    // Replaces the process-wide object (tests). Not owned; null brings the default back.
    static void install(DebugSettings* settings);

    virtual ~DebugSettings();

    virtual void reload();
    virtual bool isInternalBuild();
    virtual bool getString(const std::string& section, const std::string& key, std::string& out);
    // Booleans, numbers, and exactly "TRUE", "YES", "FALSE", "NO".
    virtual bool getBool(const std::string& section, const std::string& key, bool& out);
    virtual void setBool(const std::string& section, const std::string& key, bool value);
    virtual bool getInt(const std::string& section, const std::string& key, int32_t& out);
    virtual bool getUInt(const std::string& section, const std::string& key, uint32_t& out);
    virtual void setUInt(const std::string& section, const std::string& key, uint32_t value);

    bool isAudioLoggingEnabled() const { return audioLoggingEnabled_; }
    bool isEnhancedAudioLoggingDisabled() const { return enhancedAudioLoggingDisabled_; }
    bool isAdaptiveEncoderBitrateDisabled() const { return adaptiveEncoderBitrateDisabled_; }
    bool hasDiversityModeOverride() const { return diversityModeOverridden_; }
    int getDiversityModeOverride() const { return diversityMode_; }
    bool hasDiversityLogModeOverride() const { return diversityLogModeOverridden_; }
    int getDiversityLogModeOverride() const { return diversityLogMode_; }
    bool isDiversitySlaveOverrideEnabled() const { return diversitySlaveOverride_; }
    bool areDiversityHaaMapsApplied() const { return haaMapsApplied_; }
    bool isFwStreamLoggingEnabled() const { return fwStreamLoggingEnabled_; }
    bool isFwCoreDumpEnabled() const { return fwCoreDumpEnabled_; }

    bool isDiversityCoexLogEnabled() const { return diversityCoexLogEnabled_; }
    bool hasDiversityCellOverride() const { return diversityCellOverridden_; }
    int getDiversityCellMode() const { return diversityCellMode_; }

    // The controller debugging settings: stream logging, driver log and core dumps over the
    // controller driver's debug service, the firmware log capture switch.
    virtual void configureFwStreamLogging(bool force);
    virtual void dumpDriverLogs(const std::string& reason);
    virtual bool triggerPcieCoreDump(const std::string& reason);
    virtual bool updateFwLogCapture();

    // Firmware ("fw.*", "phy.*") and driver ("driver.*") trace keys, diversity overrides.
    void applyFirmwareDebugSettings();
    void applyDiversityOverrides();
    DriverDebugSettings& driverDebugSettings() { return driverDebugSettings_; }

    static void setCapabilities(DebugCapabilities capabilities);
    // Where the stack's request to ask the user for a problem report goes (reason code, reason
    // text, component id, name, version); the app-interaction side installs it.
    using TapToFixlogHandler =
        std::function<void(int, const std::string&, const std::string&, const std::string&, const std::string&)>;
    static void setTapToFixlogHandler(TapToFixlogHandler handler);
    static void forwardTapToFixlog(int kind, const char* description, const char* componentId,
                                   const char* componentName, const char* componentVersion);

    // The stack manager's announcements.
    virtual void stackDidStart();
    virtual void stackWillStop();
    bool stackUp() const { return stackUp_.load(); }

    // The HCI trace and audio work is serialised here; tests wait on it.
    std::shared_ptr<platform::queue::Queue> queue() const { return queue_; }
    const std::string& logDirectory() const { return logDirectory_; }
    // The software text of the trace header (the OS version); the daemon core sets it.
    static void setSoftwareVersion(const std::string& text);

  protected:
    DebugSettings();
    friend DebugSettings* makeDefaultDebugSettings();

  private:
    std::optional<platform::Value::Dictionary> section(const std::string& name);
    std::optional<platform::Value> lookup(const std::string& sectionName, const std::string& key);
    void setValue(const std::string& sectionName, const std::string& key, const platform::Value& value);
    void applyControllerSettings(bool force);
    bool readMapOverride(const char* key, const char* label, std::array<uint8_t, 10>& map);
    void applyAudioSettings();
    void configureHciTracing();
    void onHciTraceAutoDisable();

    int notifyToken_ = 0;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<platform::queue::TimerSource> autoDisableTimer_;
    std::atomic<bool> stackUp_{false};
    std::atomic<bool> audioLoggingEnabled_{false};
    std::atomic<bool> enhancedAudioLoggingDisabled_{false};
    std::atomic<bool> adaptiveEncoderBitrateDisabled_{false};
    bool diversityModeOverridden_ = false;
    int diversityMode_ = 5;
    bool diversityLogModeOverridden_ = false;
    int diversityLogMode_ = 0;
    bool diversitySlaveOverride_ = false;
    bool diversityCoexLogEnabled_ = false;
    bool diversityCellOverridden_ = false;
    int diversityCellMode_ = 3;
    bool afhMapSet_ = false;
    std::array<uint8_t, 10> afhMap_{};
    std::array<bool, 4> haaMapSet_{};
    std::array<std::array<uint8_t, 10>, 4> haaMap_{};
    bool haaMapsApplied_ = false;
    bool fwStreamLoggingEnabled_ = false;
    uint32_t fwStreamLoggingBufferSize_ = 0;
    uint32_t fwStreamLoggingNumReads_ = 0;
    bool fwCoreDumpEnabled_ = false;
    FirmwareDebugSender firmwareDebugSender_;
    DriverDebugSettings driverDebugSettings_;
    std::string logDirectory_;
};
