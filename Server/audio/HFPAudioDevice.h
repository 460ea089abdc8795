#pragma once

#include <atomic>
#include <cstdint>

#include "Server/audio/BTAudioDevice.h"

// The face of a hands-free audio device that the hands-free gateway holds: the common
// operations, then the voice-path properties. Each getter is false, leaving its output alone,
// while the property was never set.
class HFPAudioDeviceInterface : public virtual AudioDeviceInterface {
  public:
    virtual void setScoIsEnabled(bool value) = 0;
    virtual void setECNRIsEnabled(bool value) = 0;
    virtual void setNRLevel(int32_t value) = 0;
    virtual void setCategory(int32_t value) = 0;
    virtual void setEQSettingID(int32_t value) = 0;
    virtual void setNBSSupport(bool value) = 0;
    virtual void setWBSSupport(bool value) = 0;
    virtual void setAllowSCOForTBT(bool value) = 0;
    virtual void setUWBSSupport(bool value) = 0;
    virtual void setDSPOffload(bool value) = 0;
    virtual bool getScoIsEnabled(bool& value) = 0;
    virtual bool getECNRIsEnabled(bool& value) = 0;
    virtual bool getNRLevel(int32_t& value) = 0;
    virtual bool getCategory(int32_t& value) = 0;
    virtual bool getEQSettingID(int32_t& value) = 0;
    virtual bool getNBSSupport(bool& value) = 0;
    virtual bool getWBSSupport(bool& value) = 0;
    virtual bool getAllowSCOForTBT(bool& value) = 0;
    virtual bool getUWBSSupport(bool& value) = 0;
    virtual bool getDSPOffload(bool& value) = 0;

  protected:
    ~HFPAudioDeviceInterface() override = default;
};

// What the hands-free gateway hears of its audio devices, each call naming the device. The
// first six follow the plug-in's events as BTAudioDeviceListener's do.
class HFPAudioDeviceDelegate {
  public:
    virtual ~HFPAudioDeviceDelegate() = default;
    virtual void streamWillStart(HFPAudioDeviceInterface* device) = 0;
    virtual void audioAvailable(HFPAudioDeviceInterface* device) = 0;
    // On the plug-in connection's thread, not the telephony queue.
    virtual void ioDataAvailable(HFPAudioDeviceInterface* device) = 0;
    virtual void streamDidStop(HFPAudioDeviceInterface* device) = 0;
    virtual void streamReset(HFPAudioDeviceInterface* device) = 0;
    virtual void volumeDidUpdate(HFPAudioDeviceInterface* device, float volume) = 0;
    // The plug-in's SelectScoDataSource: four-character data source and route reason codes
    // (0 when absent) and the sample rate (8000 when absent).
    virtual void scoRouteChange(HFPAudioDeviceInterface* device, uint32_t dataSource, uint32_t reason,
                                uint32_t sampleRate) = 0;
    virtual void enableSco(HFPAudioDeviceInterface* device, uint32_t dataSource, uint32_t reason,
                           uint32_t sampleRate) = 0;
    virtual void setAllowScoForTBT(HFPAudioDeviceInterface* device, bool allow) = 0;
};

// The 'tsco' device that presents one hands-free link's voice path to the audio plug-in.
// Built on the telephony queue; its plug-in events reach the delegate there, except the
// 'data' signal, which arrives on the plug-in connection's thread.
class HFPAudioDevice : public BTAudioDevice, public HFPAudioDeviceInterface {
  public:
    static constexpr const char* kPropertyScoIsEnabled = "kBTAudioMsgPropertyScoIsEnabled";
    static constexpr const char* kPropertyECNRIsEnabled = "kBTAudioMsgPropertyECNRIsEnabled";
    static constexpr const char* kPropertyNRLevel = "kBTAudioMsgPropertyNRLevel";
    static constexpr const char* kPropertyCategory = "kBTAudioMsgPropertyCategory";
    static constexpr const char* kPropertyEQSettingID = "kBTAudioMsgPropertyEQSettingID";
    static constexpr const char* kPropertyNBSSupport = "kBTAudioMsgPropertyNBSSupport";
    static constexpr const char* kPropertyWBSSupport = "kBTAudioMsgPropertyWBSSupport";
    static constexpr const char* kPropertyAllowSCOForTBT = "kBTAudioMsgPropertyAllowSCOForTBT";
    static constexpr const char* kPropertyUWBSSupport = "kBTAudioMsgPropertyUWBSSupport";
    static constexpr const char* kPropertyDSPOffload = "kBTAudioMsgPropertyDSPOffload";
    static constexpr const char* kArgScoDataSource = "kBTAudioMsgPropertyScoDataSource";
    static constexpr const char* kArgScoRouteReason = "kBTAudioMsgPropertyScoRouteReason";
    static constexpr const char* kArgScoSampleRate = "kBTAudioMsgPropertyScoSampleRate";
    static constexpr uint32_t kDefaultSampleRate = 8000;

    // Data sources and route reasons the gateway understands.
    static constexpr uint32_t kDataSourceBasebandPCM = 0x73626273;  // 'sbbs'
    static constexpr uint32_t kDataSourceHCI = 0x73686369;          // 'shci'
    static constexpr uint32_t kDataSourceI2S8k = 0x73617073;        // 'saps'
    static constexpr uint32_t kDataSourceI2S16k = 0x73617074;       // 'sapt'
    static constexpr uint32_t kReasonAudioIO = 0x72617564;          // 'raud'
    static constexpr uint32_t kReasonVoiceCommand = 0x72766F63;     // 'rvoc'
    static constexpr uint32_t kReasonCall = 0x7263616C;             // 'rcal'

    // Not published until the gateway calls publish; closing deletes it. On the telephony queue.
    static HFPAudioDeviceInterface* create(HFPAudioDeviceDelegate* delegate);

    // The send thread reads the input ring, the gateway writes the output ring: both must be there.
    bool hasAudioBuffers() override { return inputMapped() && outputMapped(); }

    void setScoIsEnabled(bool v) override { setBoolProperty(kPropertyScoIsEnabled, v); }
    void setECNRIsEnabled(bool v) override { setBoolProperty(kPropertyECNRIsEnabled, v); }
    void setNRLevel(int32_t v) override { setIntProperty(kPropertyNRLevel, v); }
    void setCategory(int32_t v) override { setIntProperty(kPropertyCategory, v); }
    void setEQSettingID(int32_t v) override { setIntProperty(kPropertyEQSettingID, v); }
    void setNBSSupport(bool v) override { setBoolProperty(kPropertyNBSSupport, v); }
    void setWBSSupport(bool v) override { setBoolProperty(kPropertyWBSSupport, v); }
    void setAllowSCOForTBT(bool v) override { setBoolProperty(kPropertyAllowSCOForTBT, v); }
    void setUWBSSupport(bool v) override { setBoolProperty(kPropertyUWBSSupport, v); }
    void setDSPOffload(bool v) override { setBoolProperty(kPropertyDSPOffload, v); }
    bool getScoIsEnabled(bool& v) override { return getBoolProperty(kPropertyScoIsEnabled, v); }
    bool getECNRIsEnabled(bool& v) override { return getBoolProperty(kPropertyECNRIsEnabled, v); }
    bool getNRLevel(int32_t& v) override { return getIntProperty(kPropertyNRLevel, v); }
    bool getCategory(int32_t& v) override { return getIntProperty(kPropertyCategory, v); }
    bool getEQSettingID(int32_t& v) override { return getIntProperty(kPropertyEQSettingID, v); }
    bool getNBSSupport(bool& v) override { return getBoolProperty(kPropertyNBSSupport, v); }
    bool getWBSSupport(bool& v) override { return getBoolProperty(kPropertyWBSSupport, v); }
    bool getAllowSCOForTBT(bool& v) override { return getBoolProperty(kPropertyAllowSCOForTBT, v); }
    bool getUWBSSupport(bool& v) override { return getBoolProperty(kPropertyUWBSSupport, v); }
    bool getDSPOffload(bool& v) override { return getBoolProperty(kPropertyDSPOffload, v); }

  protected:
    explicit HFPAudioDevice(HFPAudioDeviceDelegate* delegate);
    ~HFPAudioDevice() override = default;

    void handlePropertyUpdate(const std::string& name, const platform::tavel::Object& value) override;
    void handleCommand(int64_t id, const platform::Value& arguments) override;
    void onAudioStarted() override;
    void onAudioAvailable() override;
    void onDataAvailable() override;
    void onAudioStopped() override;
    void onVolumeChanged(float volume) override;
    void onPluginRestarted() override;

  private:
    HFPAudioDeviceDelegate* delegate_;
};
