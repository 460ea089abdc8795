#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One touch of a remote's touch surface, as the remote sends it. The layout is fixed (32
// bytes): x and y (floats, also readable as a two-float array), phase, timestamp (absolute
// time), finger index.
union SVHIDPoint {
    struct {
        float x;
        float y;
    };
    float v[2];
};

struct SVHIDTouchEvent {
    SVHIDPoint point{};
    uint32_t phase = 0;
    uint64_t timestamp = 0;
    uint32_t finger = 0;
};
static_assert(sizeof(SVHIDTouchEvent) == 32, "the touch record is 32 bytes");

// Touch phases: 1-3 touching, 5 flagged in the report, anything else ends the touch.
enum : uint32_t {
    kSVHIDTouchPhaseBegan = 1,
    kSVHIDTouchPhaseMoved = 2,
    kSVHIDTouchPhaseStationary = 3,
    kSVHIDTouchPhaseEnded = 4,
    kSVHIDTouchPhaseCancelled = 5,
};
inline bool SVHIDTouchPhaseIsTouching(uint32_t phase) { return phase >= 1 && phase <= 3; }

// A value boxed with its type encoding, as touch events are kept per finger.
struct SVBoxedValue {
    std::string typeEncoding;
    std::vector<uint8_t> bytes;
};

inline constexpr const char* kSVHIDTouchEventTypeEncoding = "{_SVHIDTouchEvent=(_SVHIDPoint={?=ff}[2f])IQI}";

SVBoxedValue SVValueWithSVHIDTouchEvent(const SVHIDTouchEvent& event);
// The record of a boxed touch event; all zeros for a value of any other type.
SVHIDTouchEvent SVHIDTouchEventValue(const SVBoxedValue& value);

// The wire form of a touch record: the 32-byte layout above, little-endian, gaps zero.
std::vector<uint8_t> SVHIDTouchEventData(const SVHIDTouchEvent& event);
// Nothing unless exactly 32 bytes.
bool SVHIDTouchEventFromData(const uint8_t* bytes, size_t size, SVHIDTouchEvent* out);

// What a remote says about a touch surface it registers: the screen size (in the units of its
// coordinates) and whether the surface is on a display.
struct SVVirtualTouchDeviceDescriptor {
    float screenWidth = 0;
    float screenHeight = 0;
    bool isIntegratedDisplay = false;
};

// A remote's button, pressed (down) or released, as a HID usage.
struct SVHIDButtonEvent {
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    bool down = false;
    friend bool operator==(const SVHIDButtonEvent&, const SVHIDButtonEvent&) = default;
};
