#include "Server/handsfree/InputDevice.h"
#include "Server/core/Signpost.h"

#include <algorithm>
#include <cstring>

#include "Server/managers/Device.h"
#include "Server/managers/DeviceAddress.h"
#include "Server/platform/LogCategories.h"
#include "platform/log/Log.h"

namespace {

platform::log::Log* hidLog() {
    return logHandle(LogCategory::HID);
}

}  // namespace

InputDevice::InputDevice(HidReportRequests* owner)
    : owner_(owner),
      queue_(platform::queue::Queue::createSerial("com.zelko.Harbolt.InputDevice")),
      properties_(platform::Value::dictionary({{"Transport", platform::Value(std::string("Bluetooth"))}})) {}

InputDevice::~InputDevice() {
    MutexGuard g(deviceLock_);
    userDevice_.reset();
}

void InputDevice::fillProperties(Device* device) {
    MutexGuard g(deviceLock_);
    const BD_ADDR& address = device->address();
    properties_.setValue("LocationID", platform::Value(static_cast<uint64_t>(address.addr[2])));
    properties_.setValue("SerialNumber", platform::Value(bdAddrToString(address)));
    properties_.setValue("Product", platform::Value(device->getName()));
    ByteBuffer descriptor;
    uint16_t vendorId = 0, vendorIdSource = 0, productId = 0, version = 0;
    if (device->getHIDInfo(descriptor, vendorId, vendorIdSource, productId, version)) {
        properties_.setValue("ReportDescriptor",
                             platform::Value::data(descriptor.bytes(), descriptor.length()));
        properties_.setValue("VendorID", platform::Value(static_cast<uint64_t>(vendorId)));
        properties_.setValue("VendorIDSource", platform::Value(static_cast<uint64_t>(vendorIdSource)));
        properties_.setValue("ProductID", platform::Value(static_cast<uint64_t>(productId)));
        properties_.setValue("VersionNumber", platform::Value(static_cast<uint64_t>(version)));
    } else {
        for (const char* key :
             {"ReportDescriptor", "VendorID", "VendorIDSource", "ProductID", "VersionNumber"})
            properties_.removeValue(key);
    }
    bool authenticated = false;
    uint8_t category = 0;
    if (device->getHIDAuthentication(authenticated, category)) {
        properties_.setValue("Authenticated", platform::Value(authenticated));
        properties_.setValue("RULOHIDAccessoryCategory", platform::Value(static_cast<uint64_t>(category)));
    }
}

bool InputDevice::createUserDevice() {
    MutexGuard g(deviceLock_);
    std::string error;
    std::shared_ptr<platform::hid::UserDevice> created =
        platform::hid::UserDevice::create(properties_, &error);
    if (!created) {
        platform::log::logError(hidLog(), "Failed to create HID device");
        platform::log::logDebug(hidLog(), "HID user device not made: %{public}s", error.c_str());
        return false;
    }
    userDevice_ = std::move(created);
    return true;
}

bool InputDevice::create(Device* device) {
    if (device) fillProperties(device);
    createUserDevice();
    created_ = true;
    return true;
}

void InputDevice::recreate(Device* device) {
    if (!created_) return;
    close();
    if (device) fillProperties(device);
    if (createUserDevice()) schedule();
}

void InputDevice::schedule() {
    MutexGuard g(deviceLock_);
    if (!userDevice_) return;
    // The reader thread only queues each request: the answer waits on the object's queue, so
    // the reader never blocks on the stack.
    userDevice_->schedule([this, queue = queue_](platform::hid::ReportRequest request) {
        queue->async([this, request = std::move(request)]() mutable { serve(std::move(request)); });
    });
}

void InputDevice::close() {
    std::shared_ptr<platform::hid::UserDevice> gone;
    {
        MutexGuard g(deviceLock_);
        gone = std::move(userDevice_);
    }
    if (gone) gone->unschedule();
    MutexGuard g(requestLock_);
    requestResult_ = false;
    requestPending_ = false;
    requestCondition_.broadcast();
}

void InputDevice::release() {
    auto queue = queue_;
    queue->async([this] {
        // Deleted off its own queue, after the blocks queued before it.
        platform::queue::Queue::global()->async([this] { delete this; });
    });
}

bool InputDevice::hasUserDevice() {
    MutexGuard g(deviceLock_);
    return userDevice_ != nullptr;
}

std::string InputDevice::socketPath() {
    MutexGuard g(deviceLock_);
    return userDevice_ ? userDevice_->socketPath() : std::string();
}

platform::Value InputDevice::properties() {
    MutexGuard g(deviceLock_);
    return properties_;
}

void InputDevice::handleInputReport(const uint8_t* data, size_t length) {
    (void)Signpost::instance()->traceTimestamp2();
    std::shared_ptr<platform::hid::UserDevice> device;
    {
        MutexGuard g(deviceLock_);
        device = userDevice_;
    }
    if (!device) {
        platform::log::logDefault(hidLog(),
                                  "The HID device hasn't fully opened yet, discarding input report");
        return;
    }
    if (int r = device->handleReport(data, length))
        platform::log::logError(hidLog(), "Input report of %zu bytes not delivered (errno %d)", length, r);
}

void InputDevice::getReportCompleted(bool success, const uint8_t* data, size_t length) {
    MutexGuard g(requestLock_);
    requestResult_ = success;
    if (replyBuffer_ && replyLength_) {
        size_t n = success && data ? std::min(length, *replyLength_) : 0;
        if (n) std::memcpy(replyBuffer_, data, n);
        *replyLength_ = n;
    }
    requestPending_ = false;
    requestCondition_.broadcast();
}

void InputDevice::setReportCompleted(bool success) {
    MutexGuard g(requestLock_);
    requestResult_ = success;
    requestPending_ = false;
    requestCondition_.broadcast();
}

bool InputDevice::waitForCompletion() {
    MutexGuard g(requestLock_);
    while (requestPending_) {
        if (!requestCondition_.waitFor(g, kRequestWaitMs) && requestPending_) {
            platform::log::logError(hidLog(), "HID report request got no answer within %llu ms",
                                    static_cast<unsigned long long>(kRequestWaitMs));
            requestPending_ = false;
            requestResult_ = false;
        }
    }
    replyBuffer_ = nullptr;
    replyLength_ = nullptr;
    return requestResult_;
}

uint32_t InputDevice::getReportRequest(uint8_t type, uint8_t reportId, uint8_t* buffer, size_t* length) {
    if (!buffer || !length || type > 2) return kStatusBadArgument;
    {
        MutexGuard g(requestLock_);
        replyBuffer_ = buffer;
        replyLength_ = length;
        requestPending_ = true;
    }
    // Sent with the request lock released: the owner takes the stack lock, under which the
    // completion takes the request lock.
    if (!owner_->getReport(this, static_cast<uint8_t>(type + 1), reportId)) {
        MutexGuard g(requestLock_);
        requestPending_ = false;
        replyBuffer_ = nullptr;
        replyLength_ = nullptr;
        return kStatusError;
    }
    return waitForCompletion() ? kStatusSuccess : kStatusError;
}

uint32_t InputDevice::setReportRequest(uint8_t type, uint8_t reportId, const uint8_t* data, size_t length) {
    if ((!data && length) || type > 2) return kStatusBadArgument;
    {
        MutexGuard g(requestLock_);
        requestPending_ = true;
    }
    if (!owner_->setReport(this, static_cast<uint8_t>(type + 1), reportId, data, length)) {
        MutexGuard g(requestLock_);
        requestPending_ = false;
        return kStatusError;
    }
    return waitForCompletion() ? kStatusSuccess : kStatusError;
}

void InputDevice::serve(platform::hid::ReportRequest request) {
    std::shared_ptr<platform::hid::UserDevice> device;
    {
        MutexGuard g(deviceLock_);
        device = userDevice_;
    }
    const auto type = static_cast<uint8_t>(request.kind);
    switch (request.type) {
        case platform::hid::ReportRequest::Type::GetReport: {
            uint8_t buffer[platform::hid::UserDevice::kMaxReportSize];
            size_t length = sizeof buffer;
            uint32_t status = getReportRequest(type, request.reportId, buffer, &length);
            if (device)
                device->replyGetReport(request.id, status == kStatusSuccess ? 0 : EIO, buffer, length);
            break;
        }
        case platform::hid::ReportRequest::Type::SetReport: {
            uint32_t status =
                setReportRequest(type, request.reportId, request.data.data(), request.data.size());
            if (device) device->replySetReport(request.id, status == kStatusSuccess ? 0 : EIO);
            break;
        }
        case platform::hid::ReportRequest::Type::Output:
            // An output report gets no answer; its completion only ends the wait.
            setReportRequest(type, request.reportId, request.data.data(), request.data.size());
            break;
    }
}
