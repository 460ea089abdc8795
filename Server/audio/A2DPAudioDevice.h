#pragma once

#include <atomic>
#include <cstdint>

#include "Server/audio/BTAudioDevice.h"

// The face of an A2DP audio device that the A2DP manager holds: the common operations, then
// what the plug-in needs to encode the stream.
class A2DPAudioDeviceInterface : public virtual AudioDeviceInterface {
  public:
    virtual void setCodec(int32_t codec) = 0;
    virtual void setBitpool(int32_t bitpool) = 0;
    virtual void setFrameCount(int32_t count) = 0;
    virtual void setFrameLen(int32_t length) = 0;
    virtual void setRtpInterval(int32_t microseconds) = 0;
    virtual void setCategory(int32_t category) = 0;
    virtual void setLinkAdaptEncoderBitrate(int32_t bitrate) = 0;
    // Each false, leaving the output alone, while the property was never set.
    virtual bool getCodec(int32_t& codec) = 0;
    virtual bool getFrameLen(int32_t& length) = 0;
    virtual bool getFrameCount(int32_t& count) = 0;
    virtual bool getRtpInterval(int32_t& microseconds) = 0;
    virtual bool isAudioStarted() = 0;

  protected:
    ~A2DPAudioDeviceInterface() override = default;
};

// The 'tacl' device that presents one A2DP stream to the audio plug-in. Built on the media
// queue; its plug-in events reach the listener (the A2DP manager) there, except the 'data'
// signal, which arrives on the plug-in connection's thread.
class A2DPAudioDevice : public BTAudioDevice, public A2DPAudioDeviceInterface {
  public:
    static constexpr const char* kPropertyCodec = "kBTAudioMsgPropertyCodec";
    static constexpr const char* kPropertyBitpool = "kBTAudioMsgPropertyBitpool";
    static constexpr const char* kPropertyFrameCount = "kBTAudioMsgPropertyFrameCount";
    static constexpr const char* kPropertyFrameLen = "kBTAudioMsgPropertyFrameLen";
    static constexpr const char* kPropertyRtpInterval = "kBTAudioMsgPropertyRtpInterval";
    static constexpr const char* kPropertyCategory = "kBTAudioMsgPropertyCategory";
    static constexpr const char* kPropertyLinkAdaptEncoderBitrate = "kBTAudioMsgPropertyLinkAdaptEncoderBitrate";

    // Not published until the manager calls publish; closing deletes it.
    static A2DPAudioDeviceInterface* create(BTAudioDeviceListener* listener);

    bool hasAudioBuffers() override { return inputMapped(); }

    void setCodec(int32_t codec) override { setReadable(kPropertyCodec, codec_, codec); }
    void setBitpool(int32_t bitpool) override { setIntProperty(kPropertyBitpool, bitpool); }
    void setFrameCount(int32_t count) override { setReadable(kPropertyFrameCount, frameCount_, count); }
    void setFrameLen(int32_t length) override { setReadable(kPropertyFrameLen, frameLen_, length); }
    void setRtpInterval(int32_t microseconds) override { setReadable(kPropertyRtpInterval, rtpInterval_, microseconds); }
    void setCategory(int32_t category) override { setIntProperty(kPropertyCategory, category); }
    void setLinkAdaptEncoderBitrate(int32_t bitrate) override {
        setIntProperty(kPropertyLinkAdaptEncoderBitrate, bitrate);
    }
    bool getCodec(int32_t& codec) override { return readable(codec_, codec); }
    bool getFrameLen(int32_t& length) override { return readable(frameLen_, length); }
    bool getFrameCount(int32_t& count) override { return readable(frameCount_, count); }
    bool getRtpInterval(int32_t& microseconds) override { return readable(rtpInterval_, microseconds); }
    bool isAudioStarted() override { return audioStarted_; }

  protected:
    explicit A2DPAudioDevice(BTAudioDeviceListener* listener);
    ~A2DPAudioDevice() override = default;

    void onAudioStarted() override;
    void onAudioAvailable() override;
    void onDataAvailable() override;
    void onAudioStopped() override;
    void onVolumeChanged(float volume) override;
    void onPluginRestarted() override;

  private:
    // The properties the send threads read live beside the property dictionary, which only
    // the media queue touches.
    static constexpr int64_t kUnset = INT64_MIN;
    void setReadable(const char* name, std::atomic<int64_t>& copy, int32_t value) {
        setIntProperty(name, value);
        copy = value;
    }
    static bool readable(const std::atomic<int64_t>& copy, int32_t& out) {
        int64_t v = copy;
        if (v == kUnset) return false;
        out = static_cast<int32_t>(v);
        return true;
    }

    BTAudioDeviceListener* listener_;
    std::atomic<int64_t> codec_{kUnset}, frameCount_{kUnset}, frameLen_{kUnset}, rtpInterval_{kUnset};
    // Read by the send threads while the queue sets it.
    std::atomic<bool> audioStarted_{false};
};
