/*
 * Builds the record that describes a device and converts it between the SVPairedDevice struct, a
 * binary property list and a protocol message. The property-list pair shares one set of keys and
 * carries the whole record; the protocol pair carries a subset and has no way to mark a text as
 * absent. For the current device, the record is put together from the identifier file, the device
 * properties and the management settings. Nothing is cached here, so each call reads its sources
 * again.
 */
#include "media/client/SVPairedDevice.h"

#include "media/client/SonivoProtocol.pb.h"
#include "platform/devprops/DeviceProperties.h"
#include "platform/management/Management.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

using platform::Value;

namespace {

// These strings are the encoded form of the record, and both directions use the same constants.
// Changing one makes data encoded earlier lose that field on decoding, because an unknown key is
// ignored and a missing one is not an error.
constexpr const char* kIdentifierKey = "identifier";
constexpr const char* kNameKey = "name";
constexpr const char* kModelKey = "model";
constexpr const char* kBuildKey = "systemBuildVersion";
constexpr const char* kPairingIdentityKey = "localReceiverPairingIdentity";
constexpr const char* kPairingAllowedKey = "pairingAllowed";
constexpr const char* kConnectedKey = "connected";
constexpr const char* kBundleIdentifierKey = "bundleIdentifier";
constexpr const char* kBundleVersionKey = "bundleVersion";
constexpr const char* kProtocolVersionKey = "protocolVersion";
constexpr const char* kSharedQueueKey = "supportsSharedQueue";
constexpr const char* kSharedQueueVersionKey = "sharedQueueVersion";
constexpr const char* kBluetoothAddressKey = "bluetoothAddress";

// The identifier file is tiny; anything larger is not one.
constexpr size_t kMaxDeviceInfoFileSize = 64 * 1024;

// Treats a missing key and a value of another kind alike, so one bad field costs only itself and
// not the whole record.
std::optional<std::string> stringAt(const Value& dict, const char* key) {
    const Value* v = dict.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return std::string(*v->asString());
}

}  // namespace

// Optional fields get a key only when they hold a value, which lets the decoder tell an absent
// name from an empty one. The flags and version numbers are written in every case. If
// serialization fails, the result is an empty vector, so a caller that must notice failure has to
// test for that.
std::vector<uint8_t> SVPairedDeviceCreateExternalRepresentation(const SVPairedDevice& device) {
    Value dict(Value::Dictionary{});
    if (device.identifier) dict.setValue(kIdentifierKey, *device.identifier);
    if (device.name) dict.setValue(kNameKey, *device.name);
    if (device.model) dict.setValue(kModelKey, *device.model);
    if (device.systemBuildVersion) dict.setValue(kBuildKey, *device.systemBuildVersion);
    if (device.localReceiverPairingIdentity) dict.setValue(kPairingIdentityKey, *device.localReceiverPairingIdentity);
    dict.setValue(kPairingAllowedKey, device.pairingAllowed);
    dict.setValue(kConnectedKey, device.connected);
    if (device.bundleIdentifier) dict.setValue(kBundleIdentifierKey, *device.bundleIdentifier);
    if (device.bundleVersion) dict.setValue(kBundleVersionKey, *device.bundleVersion);
    dict.setValue(kProtocolVersionKey, device.protocolVersion);
    dict.setValue(kSharedQueueKey, device.supportsSharedQueue);
    dict.setValue(kSharedQueueVersionKey, device.sharedQueueVersion);
    if (device.bluetoothAddress) dict.setValue(kBluetoothAddressKey, *device.bluetoothAddress);
    auto data = platform::plist::serializeData(dict, platform::plist::Format::Binary);
    return data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
}

// Fails only when the bytes are not a property list or its root is not a dictionary. Past that
// point a record comes back whatever the fields look like, even with none of the known keys
// present.
std::optional<SVPairedDevice> SVPairedDeviceCreateFromExternalRepresentation(const std::vector<uint8_t>& data) {
    auto dict = platform::plist::parse(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!dict || !dict->isDictionary()) return std::nullopt;
    SVPairedDevice device;
    device.identifier = stringAt(*dict, kIdentifierKey);
    device.name = stringAt(*dict, kNameKey);
    device.model = stringAt(*dict, kModelKey);
    device.systemBuildVersion = stringAt(*dict, kBuildKey);
    device.localReceiverPairingIdentity = stringAt(*dict, kPairingIdentityKey);
    // Assigned only from a real boolean; otherwise the struct's own default stands. A record
    // without this key therefore allows pairing, while one without the connected key is not
    // connected.
    if (const Value* v = dict->get(kPairingAllowedKey); v && v->isBool()) device.pairingAllowed = *v->asBool();
    if (const Value* v = dict->get(kConnectedKey); v && v->isBool()) device.connected = *v->asBool();
    device.bundleIdentifier = stringAt(*dict, kBundleIdentifierKey);
    device.bundleVersion = stringAt(*dict, kBundleVersionKey);
    device.protocolVersion = dict->getUInt(kProtocolVersionKey).value_or(0);
    device.supportsSharedQueue = dict->getBool(kSharedQueueKey).value_or(false);
    auto queueVersion = dict->getUInt(kSharedQueueVersionKey).value_or(0);
    // A number too large for 32 bits becomes 0 instead of being cut down to its low bits:
    // 4294967297 gives 0, where a plain cast would give 1 and pass for a real version.
    device.sharedQueueVersion = queueVersion <= UINT32_MAX ? static_cast<uint32_t>(queueVersion) : 0;
    device.bluetoothAddress = stringAt(*dict, kBluetoothAddressKey);
    return device;
}

std::optional<std::string> SVPairedDeviceGetLegacyIdentifier() {
    return std::nullopt;
}

std::string SVCopyDeviceInfoPath() {
    return platform::paths::resolve("/var/mobile/Library/Sonivo/DeviceInfo.plist");
}

// An unreadable file, an archive that does not decode, a root that is no string and an empty
// string all give the same answer, none. A caller thus never gets an empty identifier, but it
// cannot tell why there is none.
std::optional<std::string> SVCopyStoredDeviceIdentifier() {
    auto bytes = platform::plist::readWholeFile(SVCopyDeviceInfoPath(), nullptr, kMaxDeviceInfoFileSize);
    if (!bytes) return std::nullopt;
    auto root = platform::plist::unarchive(*bytes);
    if (!root || !root->isString() || root->asString()->empty()) return std::nullopt;
    return std::string(*root->asString());
}

bool SVDeviceSupportsExternalStrivelUI() {
    return platform::devprops::hasCapability(platform::devprops::kExternalStrivelUI);
}

// Fills only what the device can say of itself. The connected flag, the pairing identity, and the
// bundle, protocol and shared-queue fields keep their defaults.
SVPairedDevice SVCreateCurrentDeviceInfo() {
    namespace devprops = platform::devprops;
    SVPairedDevice device;
    device.identifier = SVCopyStoredDeviceIdentifier();
    device.name = devprops::stringAnswer(devprops::kUserAssignedDeviceName);
    // The fallback applies only when there is no user-assigned name at all; an empty one counts as
    // present and is kept.
    if (!device.name) device.name = devprops::stringAnswer(devprops::kDeviceName);
    device.model = devprops::stringAnswer(devprops::kProductType);
    device.systemBuildVersion = devprops::stringAnswer(devprops::kBuildVersion);
    // Compared with the explicit no instead of the yes, so a setting that nobody has made leaves
    // pairing allowed.
    device.pairingAllowed = platform::management::effectiveBoolValue(
                                platform::management::kAllowRemoteAppPairingSetting) !=
                            platform::management::kBoolValueNo;
    return device;
}

namespace {
std::optional<std::string> textOrNone(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}
}  // namespace

// Absent texts go out as empty strings, which textOrNone() turns back into none. A text that is
// present but empty therefore comes back absent. The pairingAllowed and connected fields are not
// carried.
void SVPairedDeviceToProtocol(const SVPairedDevice& device, sonivo::protocol::DeviceInfo& out) {
    out.set_identifier(device.identifier.value_or(""));
    out.set_name(device.name.value_or(""));
    out.set_model(device.model.value_or(""));
    out.set_system_build_version(device.systemBuildVersion.value_or(""));
    out.set_bundle_identifier(device.bundleIdentifier.value_or(""));
    out.set_bundle_version(device.bundleVersion.value_or(""));
    out.set_protocol_version(device.protocolVersion);
    out.set_supports_shared_queue(device.supportsSharedQueue);
    out.set_shared_queue_version(device.sharedQueueVersion);
    out.set_bluetooth_address(device.bluetoothAddress.value_or(""));
    out.set_local_receiver_pairing_identity(device.localReceiverPairingIdentity.value_or(""));
}

// Since the message says nothing of pairingAllowed and connected, the result has their defaults,
// true and false, whatever the sender's record held. A caller that tracks the connection has to
// set the flag afterwards.
SVPairedDevice SVPairedDeviceFromProtocol(const sonivo::protocol::DeviceInfo& info) {
    SVPairedDevice device;
    device.identifier = textOrNone(info.identifier());
    device.name = textOrNone(info.name());
    device.model = textOrNone(info.model());
    device.systemBuildVersion = textOrNone(info.system_build_version());
    device.bundleIdentifier = textOrNone(info.bundle_identifier());
    device.bundleVersion = textOrNone(info.bundle_version());
    device.protocolVersion = info.protocol_version();
    device.supportsSharedQueue = info.supports_shared_queue();
    device.sharedQueueVersion = info.shared_queue_version();
    device.bluetoothAddress = textOrNone(info.bluetooth_address());
    device.localReceiverPairingIdentity = textOrNone(info.local_receiver_pairing_identity());
    return device;
}
