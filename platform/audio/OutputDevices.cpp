/*
 * Models output devices and the shared output contexts on top of attributes in the
 * SystemController. Device lists are stored as arrays of dictionaries; toValue and fromValue
 * convert them, and entries that are not dictionaries are skipped on reading. An OutputContext
 * holds only its kind, from which its attribute names are built, so two objects of one kind see
 * the same state. Changing a context's devices means reading the list, editing the copy and
 * publishing it whole. Volume changes are stored first and then recorded in a separate attribute
 * that observers can watch.
 */
#include "platform/audio/OutputDevices.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/audio/SystemController.h"

namespace platform::audio {

namespace {

constexpr const char* kAudioDomain = "com.zelko.audio";
constexpr int64_t kCodeAuthorizationRequired = 3;
constexpr int64_t kCodeInvalidVolume = 4;
constexpr int64_t kCodeNoVolumeControl = 5;

// Refuses what is not a finite number; clamps the rest to what a volume can be.
bool checkedVolume(float volume, float& out, platform::Error* error) {
    // Must come before the clamp: NaN compares false with both bounds, so std::clamp would pass it
    // through. Infinity is refused too, not turned into 1.
    if (!std::isfinite(volume)) {
        if (error) *error = platform::Error::make(kAudioDomain, kCodeInvalidVolume, "The volume is not a number");
        return false;
    }
    out = std::clamp(volume, 0.0f, 1.0f);
    return true;
}

// A value of another kind is treated like a missing one.
std::optional<std::string> stringAt(const platform::Value& v, const char* key) {
    const platform::Value* s = v.get(key);
    if (!s || !s->isString()) return std::nullopt;
    return std::string(*s->asString());
}

// Keeps the published order, which outputDevice and sharedLocalOutputDevice rely on when they take
// the first match. Anything but an array gives an empty list.
std::vector<OutputDevice> devicesOf(const platform::Value& list) {
    std::vector<OutputDevice> devices;
    if (const auto* items = list.asArray())
        for (const auto& item : *items)
            if (auto d = OutputDevice::fromValue(item)) devices.push_back(*d);
    return devices;
}

platform::Value valueOf(const std::vector<OutputDevice>& devices) {
    platform::Value::Array items;
    for (const auto& d : devices) items.push_back(d.toValue());
    return platform::Value(items);
}

}  // namespace

// Volume, model and the other fields are left out, so a volume change does not move a device in a
// hash table. A missing ID or name hashes like an empty one. The shift keeps an equal ID and name
// from cancelling out in the XOR; type 1 with subtype 2 contributes the hash of 33.
size_t OutputDevice::hash() const {
    return std::hash<std::string>()(ID.value_or("")) ^ (std::hash<std::string>()(name.value_or("")) << 1) ^
           std::hash<int64_t>()(type * 31 + subtype);
}

std::string OutputDevice::description() const {
    return "<OutputDevice ID=" + ID.value_or("(null)") + " name=" + name.value_or("(null)") +
           " type=" + std::to_string(type) + "/" + std::to_string(subtype) + ">";
}

// Fields without a value get no key at all, so fromValue reads them back as missing and not as
// empty strings.
platform::Value OutputDevice::toValue() const {
    platform::Value v(platform::Value::Dictionary{});
    if (ID) v.setValue(kOutputDeviceIDKey, *ID);
    if (name) v.setValue(kOutputDeviceNameKey, *name);
    if (modelID) v.setValue(kOutputDeviceModelIDKey, *modelID);
    v.setValue(kOutputDeviceTypeKey, type);
    v.setValue(kOutputDeviceSubtypeKey, subtype);
    v.setValue(kOutputDeviceRequiresAuthorizationKey, requiresAuthorization);
    v.setValue(kOutputDeviceCanSetVolumeKey, canSetVolume);
    if (hardwareAddress) v.setValue(kOutputDeviceHardwareAddressKey, platform::Value(*hardwareAddress));
    v.setValue(kOutputDeviceVolumeKey, static_cast<double>(volume));
    return v;
}

// Only a value that is not a dictionary is rejected; a device may lack even its ID. A field that
// is missing or of the wrong kind keeps the default of a new OutputDevice.
std::optional<OutputDevice> OutputDevice::fromValue(const platform::Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    OutputDevice d;
    d.ID = stringAt(value, kOutputDeviceIDKey);
    d.name = stringAt(value, kOutputDeviceNameKey);
    d.modelID = stringAt(value, kOutputDeviceModelIDKey);
    if (const auto* t = value.get(kOutputDeviceTypeKey); t && t->asInt()) d.type = *t->asInt();
    if (const auto* t = value.get(kOutputDeviceSubtypeKey); t && t->asInt()) d.subtype = *t->asInt();
    if (const auto* b = value.get(kOutputDeviceRequiresAuthorizationKey); b && b->isBool())
        d.requiresAuthorization = *b->asBool();
    if (const auto* b = value.get(kOutputDeviceCanSetVolumeKey); b && b->isBool()) d.canSetVolume = *b->asBool();
    if (const auto* a = value.getData(kOutputDeviceHardwareAddressKey)) d.hardwareAddress = *a;
    // A stored 1.7 is read as 1.0, while a value that is not finite leaves the default volume.
    if (const auto* v = value.get(kOutputDeviceVolumeKey); v && v->asDouble() && std::isfinite(*v->asDouble()))
        d.volume = std::clamp(static_cast<float>(*v->asDouble()), 0.0f, 1.0f);
    return d;
}

std::optional<OutputContext> OutputContext::shared(int kind) {
    if (kind < kOutputContextSharedAudioPresentation || kind > kOutputContextSharedSystemScreen) return std::nullopt;
    return OutputContext(kind);
}

std::string OutputContext::name() const {
    switch (kind_) {
        case kOutputContextSharedAudioPresentation:
            return "SharedAudioPresentation";
        case kOutputContextSharedSystemAudio:
            return "SharedSystemAudio";
        case kOutputContextSharedSystemScreen:
            return "SharedSystemScreen";
        default:
            return "Unknown";
    }
}

// For the system audio context this gives "OutputContext.SharedSystemAudio". The text is the
// storage key, so changing any name in name() would separate a context from its published state.
std::string OutputContext::attributeName() const {
    return "OutputContext." + name();
}

std::vector<OutputDevice> OutputContext::outputDevices() const {
    return devicesOf(SystemController::shared().attribute(attributeName()));
}

// The first device of the list stands for the context when a caller wants just one.
std::optional<OutputDevice> OutputContext::outputDevice() const {
    auto devices = outputDevices();
    if (devices.empty()) return std::nullopt;
    return devices.front();
}

bool OutputContext::setOutputDevice(const std::optional<OutputDevice>& device, const platform::Value& options,
                                    platform::Error* error) {
    // A null device skips this check and publishes an empty list, which clears the context.
    if (device && device->requiresAuthorization) {
        const platform::Value* password = options.get(kOutputContextPasswordOption);
        if (!password || !password->isString() || password->asString()->empty()) {
            if (error)
                *error = platform::Error::make(kAudioDomain, kCodeAuthorizationRequired,
                                               "The output device requires authorization");
            return false;
        }
    }
    std::vector<OutputDevice> devices;
    if (device) devices.push_back(*device);
    return setOutputDevices(devices, error);
}

// Replaces the whole list, so callers must pass the devices that are to stay as well.
bool OutputContext::setOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error) {
    return SystemController::shared().publishAttribute(attributeName(), valueOf(devices), error);
}

bool OutputContext::addOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error) {
    auto current = outputDevices();
    // Compares against the growing list, so repeats within the argument are dropped too: adding A,
    // B, B to a context with A gives A, B. A device already present keeps its stored fields. Two
    // devices without an ID count as the same.
    for (const auto& d : devices)
        if (std::none_of(current.begin(), current.end(), [&](const OutputDevice& c) { return c.ID == d.ID; }))
            current.push_back(d);
    return setOutputDevices(current, error);
}

bool OutputContext::removeOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error) {
    auto current = outputDevices();
    // Only IDs are compared, so the other fields of the given devices need not be current. Devices
    // that are not in the context are ignored.
    std::erase_if(current, [&](const OutputDevice& c) {
        return std::any_of(devices.begin(), devices.end(), [&](const OutputDevice& d) { return c.ID == d.ID; });
    });
    return setOutputDevices(current, error);
}

// One adjustable device is enough; an empty context has no volume control.
bool OutputContext::isVolumeControlAvailable() const {
    auto devices = outputDevices();
    return std::any_of(devices.begin(), devices.end(), [](const OutputDevice& d) { return d.canSetVolume; });
}

// The context's own volume, stored apart from the volumes of its devices. A result of 0 can also
// mean that no usable value is stored.
float OutputContext::volume() const {
    auto v = SystemController::shared().attribute(std::string(kOutputContextVolumeAttribute) + "." + name()).asDouble();
    return v && std::isfinite(*v) ? std::clamp(static_cast<float>(*v), 0.0f, 1.0f) : 0.0f;
}

// The number is checked before the volume control, so NaN reports an invalid volume even in a
// context without control. The volumes in the device list are left as they are.
bool OutputContext::setVolume(float volume, platform::Error* error) {
    float v = 0;
    if (!checkedVolume(volume, v, error)) return false;
    if (!isVolumeControlAvailable()) {
        if (error) *error = platform::Error::make(kAudioDomain, kCodeNoVolumeControl, "The context has no volume control");
        return false;
    }
    if (!SystemController::shared().publishAttribute(std::string(kOutputContextVolumeAttribute) + "." + name(),
                                                     static_cast<double>(v), error))
        return false;
    // Recorded after the volume is published, so whoever reacts to the record can already read the
    // new value. If only this step fails, the result is false although the volume has been stored.
    return recordVolumeChange(v, std::nullopt, error);
}

bool OutputContext::setVolumeOfOutputDevice(const std::string& deviceID, float volume, platform::Error* error) {
    float v = 0;
    if (!checkedVolume(volume, v, error)) return false;
    auto devices = outputDevices();
    // A device without an ID never equals a string, so it cannot be chosen here. An unknown device
    // and one without volume control end in the same error code.
    auto it = std::find_if(devices.begin(), devices.end(), [&](const OutputDevice& d) { return d.ID == deviceID; });
    if (it == devices.end() || !it->canSetVolume) {
        if (error)
            *error = platform::Error::make(kAudioDomain, kCodeNoVolumeControl,
                                           "No output device " + deviceID + " with volume control in the context");
        return false;
    }
    // Changes only the local copy; publishing the full list below is what stores it.
    it->volume = v;
    if (!setOutputDevices(devices, error)) return false;
    return recordVolumeChange(v, deviceID, error);
}

bool OutputContext::recordVolumeChange(float volume, const std::optional<std::string>& deviceID,
                                       platform::Error* error) {
    platform::Value change(platform::Value::Dictionary{});
    change.setValue(kOutputContextVolumeChangeVolumeKey, static_cast<double>(volume));
    change.setValue(kOutputContextVolumeChangeContextKey, name());
    // Present only when a single device was changed, which lets a reader tell that from a change
    // of the context's volume.
    if (deviceID) change.setValue(kOutputContextVolumeChangeDeviceKey, *deviceID);
    return SystemController::shared().publishAttribute(
        std::string(kOutputContextVolumeChangeAttribute) + "." + name(), change, error);
}

platform::Value OutputContext::lastVolumeChange() const {
    return SystemController::shared().attribute(std::string(kOutputContextVolumeChangeAttribute) + "." + name());
}

// Must use the same attribute name as recordVolumeChange, or observers would wait for a
// notification that its records do not post.
std::string OutputContext::volumeChangeNotificationName() const {
    return SystemController::notificationName(std::string(kOutputContextVolumeChangeAttribute) + "." + name());
}

std::vector<OutputDevice> availableOutputDevices() {
    return devicesOf(SystemController::shared().attribute(kOutputDevicesAttribute));
}

// Picks the first built-in device in published order, or nothing when none is published.
std::optional<OutputDevice> sharedLocalOutputDevice() {
    for (const auto& d : availableOutputDevices())
        if (d.type == kOutputDeviceTypeBuiltIn) return d;
    return std::nullopt;
}

bool publishOutputDevices(const std::vector<OutputDevice>& devices, platform::Error* error) {
    return SystemController::shared().publishAttribute(kOutputDevicesAttribute, valueOf(devices), error);
}

uint32_t outputDeviceDiscoveryMode() {
    auto v = SystemController::shared().attribute(kOutputDeviceDiscoveryModeAttribute).asUInt();
    // The range is enforced on reading, not in the setter: a stored 3 reads as 0, as does a
    // missing value.
    return v && *v <= 2 ? static_cast<uint32_t>(*v) : 0;
}

bool setOutputDeviceDiscoveryMode(uint32_t mode, platform::Error* error) {
    return SystemController::shared().setAttribute(kOutputDeviceDiscoveryModeAttribute, uint64_t{mode}, error);
}

}  // namespace platform::audio
