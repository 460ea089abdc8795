#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "media/client/SVHIDTouchEvent.h"
#include "platform/hid/HID.h"
#include "platform/objects/Value.h"

// A remote's touch surface as a virtual two-finger digitizer: one 13-byte input report per
// touch event. Not locked: its owner calls it from one queue at a time.
class SVDVirtualTouchDevice {
  public:
    static constexpr size_t kReportDescriptorSize = 148;
    static constexpr size_t kReportSize = 13;
    // Fingers down at once that the device keeps; a further finger is refused until one lifts.
    static constexpr size_t kMaxActiveFingers = 10;

    explicit SVDVirtualTouchDevice(const SVVirtualTouchDeviceDescriptor& descriptor);
    ~SVDVirtualTouchDevice();
    SVDVirtualTouchDevice(const SVDVirtualTouchDevice&) = delete;
    SVDVirtualTouchDevice& operator=(const SVDVirtualTouchDevice&) = delete;

    // True when the HID system took the report.
    bool handleTouchEvent(const SVHIDTouchEvent& event);
    bool handleHIDReport(const std::vector<uint8_t>& report);

    const SVVirtualTouchDeviceDescriptor& deviceDescriptor() const { return _deviceDescriptor; }
    uint64_t uniqueIdentifier() const { return _uniqueIdentifier; }
    platform::hid::VirtualDevice* ioDevice() const { return _ioDevice.get(); }
    const platform::Value& deviceProperties();

    // The report descriptor for a screen size: the size in whole units, 0 for negative or NaN,
    // at most 32767 (the descriptor's logical maximum is a signed 16-bit item).
    static std::array<uint8_t, kReportDescriptorSize> reportDescriptor(float width, float height);
    // A coordinate as the report carries it: whole units, 0 for negative or NaN, at most 65535.
    static uint16_t reportCoordinate(float value);

  private:
    struct ActiveTouch {
        SVBoxedValue event;
        int slot = -1;       // report slot 0 or 1; -1 while both are taken by earlier fingers
        uint64_t order = 0;  // when the finger came down
    };

    platform::Value _deviceProperties;
    std::map<uint32_t, ActiveTouch> _activeTouchEventsForFingerIndices;
    SVVirtualTouchDeviceDescriptor _deviceDescriptor;
    std::unique_ptr<platform::hid::VirtualDevice> _ioDevice;
    uint64_t _uniqueIdentifier = 0;
    uint64_t _touchOrder = 0;
};
