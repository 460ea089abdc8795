#include "media/client/SVPairedDevice.h"

#include "platform/devprops/DeviceProperties.h"
#include "platform/management/Management.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/KeyedArchive.h"
#include "platform/plist/PropertyList.h"

using platform::Value;

namespace {

constexpr const char* kIdentifierKey = "identifier";
constexpr const char* kNameKey = "name";
constexpr const char* kModelKey = "model";
constexpr const char* kBuildKey = "systemBuildVersion";
constexpr const char* kPairingIdentityKey = "localReceiverPairingIdentity";
constexpr const char* kPairingAllowedKey = "pairingAllowed";
constexpr const char* kConnectedKey = "connected";

// The identifier file is tiny; anything larger is not one.
constexpr size_t kMaxDeviceInfoFileSize = 64 * 1024;

std::optional<std::string> stringAt(const Value& dict, const char* key) {
    const Value* v = dict.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return std::string(*v->asString());
}

}  // namespace

std::vector<uint8_t> SVPairedDeviceCreateExternalRepresentation(const SVPairedDevice& device) {
    Value dict(Value::Dictionary{});
    if (device.identifier) dict.setValue(kIdentifierKey, *device.identifier);
    if (device.name) dict.setValue(kNameKey, *device.name);
    if (device.model) dict.setValue(kModelKey, *device.model);
    if (device.systemBuildVersion) dict.setValue(kBuildKey, *device.systemBuildVersion);
    if (device.localReceiverPairingIdentity) dict.setValue(kPairingIdentityKey, *device.localReceiverPairingIdentity);
    dict.setValue(kPairingAllowedKey, device.pairingAllowed);
    dict.setValue(kConnectedKey, device.connected);
    auto data = platform::plist::serializeData(dict, platform::plist::Format::Binary);
    return data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
}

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
    if (const Value* v = dict->get(kPairingAllowedKey); v && v->isBool()) device.pairingAllowed = *v->asBool();
    if (const Value* v = dict->get(kConnectedKey); v && v->isBool()) device.connected = *v->asBool();
    return device;
}

std::optional<std::string> SVPairedDeviceGetLegacyIdentifier() {
    return std::nullopt;
}

std::string SVCopyDeviceInfoPath() {
    return platform::paths::resolve("/var/mobile/Library/Sonivo/DeviceInfo.plist");
}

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

SVPairedDevice SVCreateCurrentDeviceInfo() {
    namespace devprops = platform::devprops;
    SVPairedDevice device;
    device.identifier = SVCopyStoredDeviceIdentifier();
    device.name = devprops::stringAnswer(devprops::kUserAssignedDeviceName);
    if (!device.name) device.name = devprops::stringAnswer(devprops::kDeviceName);
    device.model = devprops::stringAnswer(devprops::kProductType);
    device.systemBuildVersion = devprops::stringAnswer(devprops::kBuildVersion);
    device.pairingAllowed = platform::management::effectiveBoolValue(
                                platform::management::kAllowRemoteAppPairingSetting) !=
                            platform::management::kBoolValueNo;
    return device;
}
