#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A paired-device record: what a remote or companion device learns of a device it pairs with.
// The current device's own record is its device info.
struct SVPairedDevice {
    std::optional<std::string> identifier;  // the stable device identifier
    std::optional<std::string> name;
    std::optional<std::string> model;
    std::optional<std::string> systemBuildVersion;
    std::optional<std::string> localReceiverPairingIdentity;
    bool pairingAllowed = true;
    bool connected = false;
    // What a remote says of the app it runs and the protocol it speaks.
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundleVersion;  // compared as an integer
    uint64_t protocolVersion = 0;
    bool supportsSharedQueue = false;
    uint32_t sharedQueueVersion = 0;
    std::optional<std::string> bluetoothAddress;  // "AA:BB:CC:DD:EE:FF"
    friend bool operator==(const SVPairedDevice&, const SVPairedDevice&) = default;
};

// A binary property list of a dictionary; decoding answers nothing for anything else, and
// leaves out fields of the wrong kind.
std::vector<uint8_t> SVPairedDeviceCreateExternalRepresentation(const SVPairedDevice& device);
std::optional<SVPairedDevice> SVPairedDeviceCreateFromExternalRepresentation(const std::vector<uint8_t>& data);
namespace sonivo::protocol {
class DeviceInfo;
}
// The record as the external-device protocol carries it, and back (empty texts are absent).
void SVPairedDeviceToProtocol(const SVPairedDevice& device, sonivo::protocol::DeviceInfo& out);
SVPairedDevice SVPairedDeviceFromProtocol(const sonivo::protocol::DeviceInfo& info);
inline bool SVPairedDeviceIsPairingAllowed(const SVPairedDevice& device) { return device.pairingAllowed; }
inline void SVPairedDeviceSetIsConnected(SVPairedDevice& device, bool connected) { device.connected = connected; }
inline std::optional<std::string> SVPairedDeviceCopyLocalReceiverPairingIdentity(const SVPairedDevice& device) {
    return device.localReceiverPairingIdentity;
}
// The identifier of an earlier identifier scheme to take over. This library has had no other
// scheme, so there is none.
std::optional<std::string> SVPairedDeviceGetLegacyIdentifier();

// Whether this device has the external touch-strip interface (a device-property capability;
// a watch has none, so it is false unless the device properties say otherwise).
bool SVDeviceSupportsExternalStrivelUI();

// The file that holds this device's identifier: a keyed archive whose root object is the
// identifier string ("/var/mobile/Library/Sonivo/DeviceInfo.plist" below the root).
std::string SVCopyDeviceInfoPath();
// The identifier stored in that file; none without a readable one.
std::optional<std::string> SVCopyStoredDeviceIdentifier();
// This device's record: the stored identifier, the name the user gave the device (else its
// device name), model and build from the device properties, and whether the management
// settings allow pairing with remote apps (unless explicitly not).
SVPairedDevice SVCreateCurrentDeviceInfo();
