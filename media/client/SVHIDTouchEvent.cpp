#include "media/client/SVHIDTouchEvent.h"

#include <cstring>

namespace {

void putLE(std::vector<uint8_t>& out, size_t offset, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLE(const uint8_t* bytes, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

uint32_t floatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float bitsFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

SVBoxedValue SVValueWithSVHIDTouchEvent(const SVHIDTouchEvent& event) {
    return {kSVHIDTouchEventTypeEncoding, SVHIDTouchEventData(event)};
}

SVHIDTouchEvent SVHIDTouchEventValue(const SVBoxedValue& value) {
    SVHIDTouchEvent event;
    if (value.typeEncoding != kSVHIDTouchEventTypeEncoding) return event;
    SVHIDTouchEvent decoded;
    if (!SVHIDTouchEventFromData(value.bytes.data(), value.bytes.size(), &decoded)) return event;
    return decoded;
}

std::vector<uint8_t> SVHIDTouchEventData(const SVHIDTouchEvent& event) {
    std::vector<uint8_t> out(32, 0);
    putLE(out, 0, floatBits(event.point.x), 4);
    putLE(out, 4, floatBits(event.point.y), 4);
    putLE(out, 8, event.phase, 4);
    putLE(out, 16, event.timestamp, 8);
    putLE(out, 24, event.finger, 4);
    return out;
}

bool SVHIDTouchEventFromData(const uint8_t* bytes, size_t size, SVHIDTouchEvent* out) {
    if (size != 32 || bytes == nullptr) return false;
    SVHIDTouchEvent event;
    event.point.x = bitsFloat(static_cast<uint32_t>(getLE(bytes, 4)));
    event.point.y = bitsFloat(static_cast<uint32_t>(getLE(bytes + 4, 4)));
    event.phase = static_cast<uint32_t>(getLE(bytes + 8, 4));
    event.timestamp = getLE(bytes + 16, 8);
    event.finger = static_cast<uint32_t>(getLE(bytes + 24, 4));
    *out = event;
    return true;
}
