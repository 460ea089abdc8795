#pragma once

// USB host access: devices on the bus, their descriptors, interfaces and asynchronous
// transfers. One bus object serves one user; it is attached to a run loop, and every
// completion, arrival and removal is called on that loop's thread.
//
// The real bus is libusb's; tests install a bus of their own (setBusFactory) behind the same
// interface.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace platform::kdriver::usb {

enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct EndpointDescriptor {
    uint8_t address = 0;  // number | direction << 7
    TransferType type = TransferType::Control;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    bool in() const { return (address & 0x80) != 0; }
};

// One alternate setting of one interface.
struct InterfaceDescriptor {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointDescriptor> endpoints;
};

struct ConfigurationDescriptor {
    uint8_t value = 1;
    std::vector<InterfaceDescriptor> interfaces;  // every alternate setting is its own entry
};

// What is known of a device without opening it.
struct DeviceInfo {
    std::string productName;  // empty when the device does not say or cannot be asked
    uint32_t locationId = 0;  // bus << 24 | port path, one nibble per hub level
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;
};

enum class Result {
    Success,
    Error,      // the transfer failed on the bus
    Stall,      // the endpoint stalled
    Overflow,   // the device sent more than the buffer holds
    NoDevice,   // the device is gone
    Cancelled,  // cancelled by close()
};
const char* resultName(Result r);

// A finished transfer: its result and the bytes moved.
using Completion = std::function<void(Result result, size_t transferred)>;

class Device {
  public:
    virtual ~Device() = default;
    virtual const DeviceInfo& info() const = 0;

    virtual bool open() = 0;
    // Cancels what is outstanding and waits for it: every completion has been called (with
    // Cancelled or its own result) when close returns. Interfaces are released.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    virtual std::vector<ConfigurationDescriptor> configurations() = 0;
    virtual bool setConfiguration(uint8_t value) = 0;
    virtual bool claimInterface(uint8_t number) = 0;
    virtual void releaseInterface(uint8_t number) = 0;
    virtual bool setAlternateSetting(uint8_t interface, uint8_t alternate) = 0;
    // Microseconds per bus frame: 1000 at full speed, 125 (a microframe) at high speed.
    virtual uint32_t frameListTime() = 0;
    // The bus frame now, in units of frameListTime.
    virtual std::optional<uint64_t> currentFrame() = 0;

    // Asynchronous transfers: false when the submission failed (the completion is then never
    // called). `data` must stay valid until the completion.
    virtual bool controlRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint8_t* data, uint16_t length, Completion done) = 0;
    // Bulk or interrupt, in or out, after the endpoint's address.
    virtual bool transfer(uint8_t endpoint, uint8_t* data, size_t length, Completion done) = 0;
    // Isochronous out: one frame per entry of `frames`, starting at bus frame `startFrame`.
    virtual bool isochronousWrite(uint8_t endpoint, uint8_t* data, const std::vector<uint16_t>& frames,
                                  uint64_t startFrame, Completion done) = 0;
};

class Bus {
  public:
    virtual ~Bus() = default;
    using Watcher = std::function<void(const std::shared_ptr<Device>& device)>;
    // Attaches the bus to `loop` (called on the loop's thread): `arrived` is called for each
    // device plugged in from now on, `removed` for each device that goes; completions of
    // every device's transfers are called on the loop too. False when the bus cannot watch.
    virtual bool attach(const std::shared_ptr<platform::runloop::RunLoop>& loop, Watcher arrived,
                        Watcher removed) = 0;
    // Stops watching (on the loop's thread, or after the loop's thread ended).
    virtual void detach() = 0;
    // The devices attached now.
    virtual std::vector<std::shared_ptr<Device>> devices() = 0;
};

// The bus: the installed factory's, else libusb's. Null when no bus can be opened.
std::shared_ptr<Bus> openBus();
// Tests install their own bus; an empty factory restores libusb.
void setBusFactory(std::function<std::shared_ptr<Bus>()> factory);

}  // namespace platform::kdriver::usb
