#include "media/routing/SVDVirtualTouchDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "media/core/SVDLog.h"

namespace {

// Two fingers (transducer index, touch bit, X, Y) and a vendor-defined flag; bytes 47-48,
// 110-111 hold the X maximum and 60-61, 123-124 the Y maximum.
constexpr uint8_t kDescriptorTemplate[SVDVirtualTouchDevice::kReportDescriptorSize] = {
    0x05, 0x0D, 0x09, 0x05, 0xA1, 0x01,
    // first finger
    0x05, 0x0D, 0x09, 0x22, 0xA1, 0x02, 0x05, 0x0D, 0x09, 0x38, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
    0x09, 0x33, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x95, 0x01,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0x20, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81,
    0x02, 0x09, 0x31, 0x15, 0x00, 0x26, 0xE0, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0xC0,
    // second finger
    0x05, 0x0D, 0x09, 0x22, 0xA1, 0x02, 0x05, 0x0D, 0x09, 0x38, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
    0x09, 0x33, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x95, 0x01,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0x20, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81,
    0x02, 0x09, 0x31, 0x15, 0x00, 0x26, 0xE0, 0x01, 0x75, 0x10, 0x95, 0x01, 0x81, 0x02, 0xC0,
    // vendor flag
    0x06, 0x60, 0xFF, 0x09, 0x05, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x95, 0x01,
    0xC0,
};

std::atomic<uint64_t> gTouchDeviceCounter{0};

uint16_t descriptorDimension(float value) {
    if (!(value > 0)) return 0;  // also NaN
    if (value >= 32767.0f) return 32767;
    return static_cast<uint16_t>(value);
}

void putLE16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::array<uint8_t, SVDVirtualTouchDevice::kReportDescriptorSize> SVDVirtualTouchDevice::reportDescriptor(
    float width, float height) {
    std::array<uint8_t, kReportDescriptorSize> out;
    std::copy(std::begin(kDescriptorTemplate), std::end(kDescriptorTemplate), out.begin());
    uint16_t w = descriptorDimension(width), h = descriptorDimension(height);
    putLE16(&out[47], w);
    putLE16(&out[110], w);
    putLE16(&out[60], h);
    putLE16(&out[123], h);
    return out;
}

uint16_t SVDVirtualTouchDevice::reportCoordinate(float value) {
    if (!(value > 0)) return 0;  // also NaN
    if (value >= 65535.0f) return 65535;
    return static_cast<uint16_t>(value);
}

SVDVirtualTouchDevice::SVDVirtualTouchDevice(const SVVirtualTouchDeviceDescriptor& descriptor)
    : _deviceDescriptor(descriptor), _uniqueIdentifier(++gTouchDeviceCounter) {
    std::string error;
    _ioDevice = platform::hid::VirtualDevice::create(deviceProperties(), &error);
    if (!_ioDevice)
        platform::log::logError(SVDLogGeneral(), "WARNING: Failed to create virtual touch device %llu: %{public}s",
                                static_cast<unsigned long long>(_uniqueIdentifier), error.c_str());
}

SVDVirtualTouchDevice::~SVDVirtualTouchDevice() = default;

const platform::Value& SVDVirtualTouchDevice::deviceProperties() {
    if (_deviceProperties.isNull()) {
        auto descriptor = reportDescriptor(_deviceDescriptor.screenWidth, _deviceDescriptor.screenHeight);
        _deviceProperties = platform::Value::dictionary({
            {"ReportDescriptor", platform::Value::data(descriptor.data(), descriptor.size())},
            {"DisplayIntegrated", platform::Value(_deviceDescriptor.isIntegratedDisplay)},
            {"ProductID", platform::Value(614)},
            {"VendorID", platform::Value(76)},
        });
    }
    return _deviceProperties;
}

bool SVDVirtualTouchDevice::handleTouchEvent(const SVHIDTouchEvent& event) {
    auto found = _activeTouchEventsForFingerIndices.find(event.finger);
    if (found == _activeTouchEventsForFingerIndices.end()) {
        if (_activeTouchEventsForFingerIndices.size() >= kMaxActiveFingers) {
            platform::log::logError(SVDLogGeneral(),
                                    "WARNING: Dropping touch of finger %u on device ID %llu: %zu fingers down",
                                    event.finger, static_cast<unsigned long long>(_uniqueIdentifier),
                                    _activeTouchEventsForFingerIndices.size());
            return false;
        }
        found = _activeTouchEventsForFingerIndices.emplace(event.finger, ActiveTouch{{}, -1, ++_touchOrder}).first;
    }
    found->second.event = SVValueWithSVHIDTouchEvent(event);

    // A finger keeps its slot while it is down; a free slot goes to the earliest finger
    // waiting for one.
    for (int slot = 0; slot < 2; ++slot) {
        bool taken = false;
        ActiveTouch* waiting = nullptr;
        for (auto& [finger, touch] : _activeTouchEventsForFingerIndices) {
            if (touch.slot == slot) taken = true;
            if (touch.slot < 0 && (!waiting || touch.order < waiting->order)) waiting = &touch;
        }
        if (!taken && waiting) waiting->slot = slot;
    }

    std::vector<uint8_t> report(kReportSize, 0);
    if (event.phase == kSVHIDTouchPhaseCancelled) report[12] = 1;
    for (const auto& [finger, touch] : _activeTouchEventsForFingerIndices) {
        if (touch.slot < 0) continue;
        SVHIDTouchEvent entry = SVHIDTouchEventValue(touch.event);
        uint8_t* at = &report[static_cast<size_t>(touch.slot) * 6];
        at[0] = static_cast<uint8_t>(touch.slot + 1);
        at[1] = SVHIDTouchPhaseIsTouching(entry.phase) ? 1 : 0;
        putLE16(at + 2, reportCoordinate(entry.point.x));
        putLE16(at + 4, reportCoordinate(entry.point.y));
    }
    if (!SVHIDTouchPhaseIsTouching(event.phase)) _activeTouchEventsForFingerIndices.erase(found);

    if (!_ioDevice) return false;
    return _ioDevice->handleReport(report.data(), report.size(), event.timestamp) == 0;
}

bool SVDVirtualTouchDevice::handleHIDReport(const std::vector<uint8_t>& report) {
    int result = _ioDevice ? _ioDevice->handleReport(report.data(), report.size(), platform::hid::absoluteTime())
                           : ENODEV;
    if (result != 0) {
        platform::log::logError(SVDLogGeneral(), "WARNING: Failed to handle HID report for device ID %llu. (kernel error = %d)",
                                static_cast<unsigned long long>(_uniqueIdentifier), result);
        return false;
    }
    return true;
}
