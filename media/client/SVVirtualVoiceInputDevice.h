#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a virtual voice-input device (a remote's or companion's microphone) offers: its name and
// the audio format of the voice data it sends.
struct SVVirtualVoiceInputDeviceDescriptor {
    std::optional<std::string> name;
    double sampleRate = 16000;
    uint32_t channelCount = 1;
    uint32_t formatID = 0;  // the platform audio format code
    friend bool operator==(const SVVirtualVoiceInputDeviceDescriptor&,
                           const SVVirtualVoiceInputDeviceDescriptor&) = default;

    // A binary property list of a dictionary. Decoding answers nothing for anything else, for a
    // representation over kMaxExternalRepresentationSize, a rate that is no positive finite
    // number, or no or over 32 channels.
    std::vector<uint8_t> externalRepresentation() const;
    static std::optional<SVVirtualVoiceInputDeviceDescriptor> fromExternalRepresentation(
        const std::vector<uint8_t>& data);
    std::string description() const;
    static constexpr size_t kMaxExternalRepresentationSize = 16 * 1024;
};

// A connected virtual voice-input device: the identifier the daemon gave it (0: none), its
// descriptor and the recording state an endpoint reported.
class SVVirtualVoiceInputDevice {
  public:
    SVVirtualVoiceInputDevice() = default;
    explicit SVVirtualVoiceInputDevice(uint32_t identifier) : identifier_(identifier) {}
    virtual ~SVVirtualVoiceInputDevice() = default;

    uint32_t identifier() const { return identifier_; }
    const SVVirtualVoiceInputDeviceDescriptor& descriptor() const { return descriptor_; }
    void setDescriptor(SVVirtualVoiceInputDeviceDescriptor descriptor) {
        descriptor_ = std::move(descriptor);
    }
    uint32_t recordingState() const { return recordingState_; }
    void setRecordingState(uint32_t state) { recordingState_ = state; }

    // The device's data representation: a binary property list of identifier, descriptor and
    // recording state.
    std::vector<uint8_t> data() const;
    static std::optional<SVVirtualVoiceInputDevice> fromData(const std::vector<uint8_t>& data);
    // A list of devices as the get-devices reply carries it: a binary property list of data.
    static std::vector<uint8_t> arrayData(const std::vector<std::vector<uint8_t>>& devices);
    static std::optional<std::vector<SVVirtualVoiceInputDevice>> fromArrayData(
        const std::vector<uint8_t>& data);
    std::string description() const;

  private:
    uint32_t identifier_ = 0;
    SVVirtualVoiceInputDeviceDescriptor descriptor_;
    uint32_t recordingState_ = 0;
};
