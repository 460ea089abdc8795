#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/objects/Value.h"

// The HID event system: keyboard and text events injected into the system or delivered to one
// application, and virtual HID devices made from a report descriptor.
//
// Linux has the kernel's uinput (events) and uhid (devices) interfaces, used when "/dev/uinput"
// and "/dev/uhid" below the root are writable. Where they are not (a scratch root, a machine
// without them) every event and report goes to a sink below the root instead, so what was
// injected can be read back:
//   "/var/run/hid/events"            one line per system event, in dispatch order
//   "/var/run/hid/apps/<bundle id>"  one line per event delivered to that application
//   "/var/run/hid/idle"              one line per idle-timer reset
//   "/var/run/hid/devices/<name>/"   a virtual device: "descriptor" (the report descriptor),
//                                    "properties" (its other properties, one "key=value" a
//                                    line) and "reports" (records: 8-byte little-endian
//                                    timestamp, 2-byte little-endian length, the report)
// A device's folder is removed with the device, as the kernel removes a uhid device.
namespace platform::hid {

// The system's absolute time: nanoseconds of the monotonic clock.
uint64_t absoluteTime();

struct KeyboardEvent {
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    bool down = false;
    uint32_t options = 0;
    uint64_t timestamp = 0;
    // The device the press belongs to (0: none), for receivers that tie a key to its source.
    uint64_t senderID = 0;
};

// Text typed as one event; encoding 0 is UTF-8.
struct UnicodeEvent {
    std::vector<uint8_t> bytes;
    uint32_t encoding = 0;
    uint32_t options = 0;
    uint64_t timestamp = 0;
};

using Event = std::variant<KeyboardEvent, UnicodeEvent>;

// The sink's line for an event:
//   "keyboard page=7 usage=40 down=1 options=0 time=<ns>"
//   "unicode encoding=0 options=0 length=2 bytes=6869 time=<ns>"  (bytes in hex)
std::string describe(const Event& event);

// A client of the event system. Dispatch is synchronous and thread-safe; events leave in call
// order.
class EventSystemClient {
  public:
    EventSystemClient();
    ~EventSystemClient();
    EventSystemClient(const EventSystemClient&) = delete;
    EventSystemClient& operator=(const EventSystemClient&) = delete;

    // False when the event could not be injected (logged).
    bool dispatch(const Event& event);

  private:
    std::mutex mutex_;
    int uinput_ = -1;
};

// Delivers an event to one application (bundle identifier and process id). False for a bundle
// identifier that cannot name an application (empty, over 255 bytes, a "/" or NUL, "." or "..")
// or when the event could not be delivered.
bool deliverToApplication(const std::string& bundleIdentifier, int32_t processIdentifier,
                          const Event& event);

// Tells the system that the user is active, so the display does not go idle.
void resetIdleTimer();

// A virtual HID device. Properties: "ReportDescriptor" (data, required, at most 4096 bytes),
// "VendorID", "ProductID" (numbers), "DisplayIntegrated" (boolean), "Product" (name).
class VirtualDevice {
  public:
    static constexpr size_t kMaxReportDescriptorSize = 4096;
    static constexpr size_t kMaxReportSize = 4096;

    // Null (with a reason in `error`) when the properties are unusable or the device could
    // not be made.
    static std::unique_ptr<VirtualDevice> create(const platform::Value& properties,
                                                 std::string* error = nullptr);
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice&) = delete;
    VirtualDevice& operator=(const VirtualDevice&) = delete;

    // Hands one input report to the device: 0 on success, else an errno value.
    int handleReport(const uint8_t* bytes, size_t size, uint64_t timestamp);

    // The sink folder's real path ("" for a kernel device).
    const std::string& sinkPath() const { return sinkPath_; }

  private:
    VirtualDevice() = default;
    std::mutex mutex_;
    int uhid_ = -1;
    int reports_ = -1;
    std::string sinkPath_;
};

}  // namespace platform::hid
