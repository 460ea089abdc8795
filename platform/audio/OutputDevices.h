#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/objects/Error.h"
#include "platform/objects/Value.h"

// The audio system's output devices and output contexts, kept in the system controller's
// state: the devices it found are the attribute "OutputDevices" (an array of device
// dictionaries that the audio system, or a test standing in for it, publishes); each shared
// context is the attribute "OutputContext.<name>" (an array of the devices it plays to). Every
// change posts the attribute's notification (SystemController::notificationName).
namespace platform::audio {

inline constexpr const char* kOutputDevicesAttribute = "OutputDevices";
// The output-device discovery session's mode: 0 none, 1 presence, 2 detailed.
inline constexpr const char* kOutputDeviceDiscoveryModeAttribute = "OutputDeviceDiscoveryMode";
// Device dictionary keys.
inline constexpr const char* kOutputDeviceIDKey = "ID";
inline constexpr const char* kOutputDeviceNameKey = "Name";
inline constexpr const char* kOutputDeviceModelIDKey = "ModelID";
inline constexpr const char* kOutputDeviceTypeKey = "Type";
inline constexpr const char* kOutputDeviceSubtypeKey = "Subtype";
inline constexpr const char* kOutputDeviceRequiresAuthorizationKey = "RequiresAuthorization";
inline constexpr const char* kOutputDeviceCanSetVolumeKey = "CanSetVolume";
inline constexpr const char* kOutputDeviceHardwareAddressKey = "HardwareAddress";  // data
inline constexpr const char* kOutputDeviceVolumeKey = "Volume";  // a real, 0.0 to 1.0
// A context's own volume is the attribute "OutputContextVolume.<name>"; each change of it or of
// one of its devices' volumes is recorded in "OutputContextVolumeChange.<name>" (a dictionary of
// the three keys below: named notifications carry no payload) and announced by that attribute's
// notification.
inline constexpr const char* kOutputContextVolumeAttribute = "OutputContextVolume";
inline constexpr const char* kOutputContextVolumeChangeAttribute = "OutputContextVolumeChange";
inline constexpr const char* kOutputContextVolumeChangeVolumeKey = "Volume";
inline constexpr const char* kOutputContextVolumeChangeContextKey = "Context";
inline constexpr const char* kOutputContextVolumeChangeDeviceKey = "OutputDevice";  // absent: the context
// The option that carries a device's password when a context is given the device. It goes to
// the device and is kept nowhere.
inline constexpr const char* kOutputContextPasswordOption = "Password";

// Device types: 0 streaming receiver, 1 Bluetooth, 2 car, 3 built-in, 4 wired.
inline constexpr int64_t kOutputDeviceTypeBuiltIn = 3;

struct OutputDevice {
    std::optional<std::string> ID;
    std::optional<std::string> name;
    std::optional<std::string> modelID;
    int64_t type = 0;
    int64_t subtype = 0;
    bool requiresAuthorization = false;
    bool canSetVolume = false;
    std::optional<std::vector<uint8_t>> hardwareAddress;  // the identifying hardware address
    float volume = 0;

    friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
    size_t hash() const;
    std::string description() const;
    platform::Value toValue() const;
    // Nothing for a value that is not a dictionary; fields of the wrong kind are left out.
    static std::optional<OutputDevice> fromValue(const platform::Value& value);
};

// Shared output contexts by kind.
enum OutputContextKind : int {
    kOutputContextSharedAudioPresentation = 1,
    kOutputContextSharedSystemAudio = 2,
    kOutputContextSharedSystemScreen = 3,
    kOutputContextMediaStoreAudio = 4,
    kOutputContextAuxiliary = 5,
};

class OutputContext {
  public:
    // The shared context of `kind`; none for a kind this platform does not provide (it has no
    // media-store or auxiliary context).
    static std::optional<OutputContext> shared(int kind);
    static OutputContext sharedSystemAudio() { return OutputContext(kOutputContextSharedSystemAudio); }
    static OutputContext sharedSystemScreen() { return OutputContext(kOutputContextSharedSystemScreen); }
    static OutputContext sharedAudioPresentation() { return OutputContext(kOutputContextSharedAudioPresentation); }

    int kind() const { return kind_; }
    std::string name() const;
    std::string attributeName() const;

    std::vector<OutputDevice> outputDevices() const;
    // The first device, or none.
    std::optional<OutputDevice> outputDevice() const;
    // Plays to `device` only (none: to nothing). A device that requires authorization is
    // refused without a password option (a non-empty string under kOutputContextPasswordOption).
    bool setOutputDevice(const std::optional<OutputDevice>& device, const platform::Value& options = {},
                         platform::Error* error = nullptr);
    bool setOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error = nullptr);
    // Plays to these too (devices already in the context stay once) / no longer to these (by ID).
    bool addOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error = nullptr);
    bool removeOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error = nullptr);

    // The context's volume is controllable while one of its devices can set its volume.
    bool isVolumeControlAvailable() const;
    float volume() const;
    // Clamped to 0.0 to 1.0; a value that is not a finite number is refused, and so is a device
    // that is not in the context or cannot set its volume.
    bool setVolume(float volume, platform::Error* error = nullptr);
    bool setVolumeOfOutputDevice(const std::string& deviceID, float volume, platform::Error* error = nullptr);
    // The last volume change of the context (kOutputContextVolumeChange* keys), and the name of
    // the notification that announces each.
    platform::Value lastVolumeChange() const;
    std::string volumeChangeNotificationName() const;

  private:
    bool recordVolumeChange(float volume, const std::optional<std::string>& deviceID, platform::Error* error);
    explicit OutputContext(int kind) : kind_(kind) {}
    int kind_;
};

// The devices the audio system found, in its order.
std::vector<OutputDevice> availableOutputDevices();
// The device's own built-in output (the first published built-in device), or none.
std::optional<OutputDevice> sharedLocalOutputDevice();
// The audio system's side: publishes the devices it found.
bool publishOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error = nullptr);

// The output-device discovery session.
uint32_t outputDeviceDiscoveryMode();
// Modes above 2 are refused.
bool setOutputDeviceDiscoveryMode(uint32_t mode, platform::Error* error = nullptr);

}  // namespace platform::audio
