/*
 * Turns virtual voice-input devices and their descriptors into binary property lists and reads
 * them back. Encoding builds a Value tree and serializes it; decoding checks the size, parses,
 * then checks the fields, and answers nothing when a required part or a number of the audio format
 * is bad. The same descriptor helpers serve a descriptor sent alone and one nested in a device. A
 * device list holds each device as its own encoded blob, so reading a list parses once for the
 * list and once more for each entry.
 */
#include "media/client/SVVirtualVoiceInputDevice.h"

#include <cmath>
#include <limits>

#include "platform/plist/PropertyList.h"

using platform::Value;

namespace {

constexpr const char* kNameKey = "name";
constexpr const char* kSampleRateKey = "sampleRate";
constexpr const char* kChannelCountKey = "channelCount";
constexpr const char* kFormatIDKey = "formatID";
constexpr const char* kIdentifierKey = "identifier";
constexpr const char* kDescriptorKey = "descriptor";
constexpr const char* kRecordingStateKey = "recordingState";
// Inclusive: 32 channels decode, 33 are refused.
constexpr uint32_t kMaxChannels = 32;
// A get-devices list holds at most what the daemon keeps; more is no such list.
constexpr size_t kMaxArrayDataSize = 4 * 1024 * 1024;

// A value that can't be serialized comes back as an empty vector, with no other sign of the
// failure.
std::vector<uint8_t> binary(const Value& value) {
    auto data = platform::plist::serializeData(value, platform::plist::Format::Binary);
    return data ? std::vector<uint8_t>(data->begin(), data->end()) : std::vector<uint8_t>{};
}

std::optional<Value> parse(const std::vector<uint8_t>& data, size_t limit) {
    // Checked before parsing, so an oversized input costs no parse; a size equal to the limit
    // still passes.
    if (data.size() > limit) return std::nullopt;
    auto value =
        platform::plist::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A missing key, another kind of value and a number over 32 bits all give nothing. 4294967296 is
// refused here, where a bare cast would make it 0.
std::optional<uint32_t> u32At(const Value& dict, const char* key) {
    const Value* v = dict.get(key);
    if (!v) return std::nullopt;
    auto n = v->asUInt();
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

Value descriptorValue(const SVVirtualVoiceInputDeviceDescriptor& d) {
    Value dict(Value::Dictionary{});
    // With no name the key is left out, so it decodes as no name rather than an empty one.
    if (d.name) dict.setValue(kNameKey, *d.name);
    dict.setValue(kSampleRateKey, d.sampleRate);
    dict.setValue(kChannelCountKey, uint64_t{d.channelCount});
    dict.setValue(kFormatIDKey, uint64_t{d.formatID});
    return dict;
}

// An absent key keeps the struct's default, so an empty dictionary decodes to 16000 Hz, one
// channel and format 0. A number that is present but bad refuses the whole descriptor, while a
// name of another kind is just dropped.
std::optional<SVVirtualVoiceInputDeviceDescriptor> descriptorFrom(const Value& dict) {
    if (!dict.isDictionary()) return std::nullopt;
    SVVirtualVoiceInputDeviceDescriptor d;
    if (const Value* v = dict.get(kNameKey); v && v->isString()) d.name = *v->asString();
    if (const Value* v = dict.get(kSampleRateKey)) {
        auto rate = v->asDouble();
        // NaN compares false with everything, so the <= 0 test alone would let it through;
        // isfinite stops it and infinity.
        if (!rate || !std::isfinite(*rate) || *rate <= 0) return std::nullopt;
        d.sampleRate = *rate;
    }
    // The key is looked up first because u32At gives the same answer for a missing value, which is
    // fine here, and a bad one, which is not.
    if (dict.get(kChannelCountKey)) {
        auto channels = u32At(dict, kChannelCountKey);
        if (!channels || *channels == 0 || *channels > kMaxChannels) return std::nullopt;
        d.channelCount = *channels;
    }
    if (dict.get(kFormatIDKey)) {
        auto format = u32At(dict, kFormatIDKey);
        if (!format) return std::nullopt;
        d.formatID = *format;
    }
    return d;
}

}  // namespace

std::vector<uint8_t> SVVirtualVoiceInputDeviceDescriptor::externalRepresentation() const {
    return binary(descriptorValue(*this));
}

std::optional<SVVirtualVoiceInputDeviceDescriptor>
SVVirtualVoiceInputDeviceDescriptor::fromExternalRepresentation(const std::vector<uint8_t>& data) {
    auto value = parse(data, kMaxExternalRepresentationSize);
    if (!value) return std::nullopt;
    return descriptorFrom(*value);
}

std::string SVVirtualVoiceInputDeviceDescriptor::description() const {
    return "<SVVirtualVoiceInputDeviceDescriptor name=" + name.value_or("(none)") +
           " sampleRate=" + std::to_string(sampleRate) + " channels=" + std::to_string(channelCount) +
           " format=" + std::to_string(formatID) + ">";
}

std::vector<uint8_t> SVVirtualVoiceInputDevice::data() const {
    // The descriptor goes in as a nested dictionary, not as encoded bytes, which is why fromData
    // can hand it straight to descriptorFrom.
    return binary(Value::dictionary({{kIdentifierKey, uint64_t{identifier_}},
                                     {kDescriptorKey, descriptorValue(descriptor_)},
                                     {kRecordingStateKey, uint64_t{recordingState_}}}));
}

std::optional<SVVirtualVoiceInputDevice> SVVirtualVoiceInputDevice::fromData(
    const std::vector<uint8_t>& data) {
    // Twice the descriptor's limit, 32 KiB, leaves room for the fields around it. The nested
    // descriptor is not measured again on its own.
    auto value = parse(data, SVVirtualVoiceInputDeviceDescriptor::kMaxExternalRepresentationSize * 2);
    if (!value || !value->isDictionary()) return std::nullopt;
    auto identifier = u32At(*value, kIdentifierKey);
    const Value* descriptor = value->get(kDescriptorKey);
    if (!identifier || !descriptor) return std::nullopt;
    auto d = descriptorFrom(*descriptor);
    if (!d) return std::nullopt;
    SVVirtualVoiceInputDevice device(*identifier);
    device.setDescriptor(std::move(*d));
    // Unlike the identifier and the descriptor, the state is optional: missing or unreadable, it
    // becomes 0.
    device.setRecordingState(u32At(*value, kRecordingStateKey).value_or(0));
    return device;
}

// Takes devices already encoded by data() and wraps them as they are; a bad blob only shows when
// the list is read.
std::vector<uint8_t> SVVirtualVoiceInputDevice::arrayData(const std::vector<std::vector<uint8_t>>& devices) {
    Value::Array items;
    for (const auto& d : devices) items.push_back(Value(Value::Data(d)));
    return binary(Value(std::move(items)));
}

std::optional<std::vector<SVVirtualVoiceInputDevice>> SVVirtualVoiceInputDevice::fromArrayData(
    const std::vector<uint8_t>& data) {
    auto value = parse(data, kMaxArrayDataSize);
    if (!value || !value->isArray()) return std::nullopt;
    std::vector<SVVirtualVoiceInputDevice> devices;
    // One entry that is not data or doesn't decode refuses the whole list. An empty array is a
    // valid list of no devices, distinct from nullopt.
    for (const auto& item : *value->asArray()) {
        const auto* bytes = item.asData();
        if (!bytes) return std::nullopt;
        auto device = fromData(*bytes);
        if (!device) return std::nullopt;
        devices.push_back(std::move(*device));
    }
    return devices;
}

std::string SVVirtualVoiceInputDevice::description() const {
    return "<SVVirtualVoiceInputDevice id=" + std::to_string(identifier_) + " " + descriptor_.description() +
           " recordingState=" + std::to_string(recordingState_) + ">";
}
