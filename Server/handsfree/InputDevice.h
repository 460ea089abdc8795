#pragma once

// The system's face of one connected Bluetooth HID device: a HID user device of the platform
// made from the remote device's report descriptor and identity, which gets the remote device's
// input reports and whose get-report and set-report requests go to the HID host profile and
// wait for the remote device's answer.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Server/core/Locks.h"
#include "platform/hid/UserDevice.h"
#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

class Device;
class InputDevice;

// What a virtual HID device asks of the HID host profile; report types are the HID ones
// (1 input, 2 output, 3 feature). True when the request went out.
class HidReportRequests {
  public:
    virtual ~HidReportRequests() = default;
    virtual bool getReport(InputDevice* device, uint8_t reportType, uint8_t reportId) = 0;
    virtual bool setReport(InputDevice* device, uint8_t reportType, uint8_t reportId, const uint8_t* data,
                           size_t length) = 0;
};

class InputDevice {
  public:
    static constexpr uint32_t kStatusSuccess = 0;
    static constexpr uint32_t kStatusError = 0xE00002BC;
    static constexpr uint32_t kStatusBadArgument = 0xE00002C2;
    // A request waits at most this long: below the kernel's own five seconds, above the
    // stack's three-second answer timer, so the stack's failure normally comes first.
    static constexpr uint64_t kRequestWaitMs = 4000;

    explicit InputDevice(HidReportRequests* owner);
    virtual ~InputDevice();
    InputDevice(const InputDevice&) = delete;
    InputDevice& operator=(const InputDevice&) = delete;

    virtual bool create(Device* device);
    virtual void recreate(Device* device);
    virtual void schedule();
    virtual void close();
    // Hands the object to its queue, which deletes it after the blocks already queued.
    virtual void release();
    virtual void handleInputReport(const uint8_t* data, size_t length);
    virtual void getReportCompleted(bool success, const uint8_t* data, size_t length);
    virtual void setReportCompleted(bool success);

    // The platform's requests, on the object's queue; types 0 input, 1 output, 2 feature.
    // *length is the buffer's capacity in and the answer's length out.
    uint32_t getReportRequest(uint8_t type, uint8_t reportId, uint8_t* buffer, size_t* length);
    uint32_t setReportRequest(uint8_t type, uint8_t reportId, const uint8_t* data, size_t length);

    platform::Value properties();
    bool hasUserDevice();
    // The socket of the HID user device in its socket form ("" otherwise or without one).
    std::string socketPath();

  private:
    void fillProperties(Device* device);
    bool createUserDevice();
    void serve(platform::hid::ReportRequest request);
    // Waits for the completion of the request just sent; false on failure or time-out.
    bool waitForCompletion();

    HidReportRequests* owner_;
    bool created_ = false;
    RecursiveMutex deviceLock_;  // guards the HID user device pointer and the properties
    std::shared_ptr<platform::hid::UserDevice> userDevice_;
    std::shared_ptr<platform::queue::Queue> queue_;
    platform::Value properties_;
    RecursiveMutex requestLock_;
    Condition requestCondition_;
    bool requestPending_ = false;
    bool requestResult_ = false;
    uint8_t* replyBuffer_ = nullptr;
    size_t* replyLength_ = nullptr;
};
