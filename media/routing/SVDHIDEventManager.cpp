#include "media/routing/SVDHIDEventManager.h"

#include "media/core/SVDLog.h"

namespace hid = platform::hid;

void SVDHIDEventManager::dispatchHomeButton() {
    _dispatchKeypressEventWithUsagePage(12, 0x223);
}

void SVDHIDEventManager::dispatchKeypressEvent(uint32_t key) {
    switch (key) {
        case 1: _dispatchKeypressEventWithUsagePage(7, 42); break;
        case 2: _dispatchKeypressEventWithUsagePage(7, 156); break;
        case 3: _dispatchKeypressEventWithUsagePage(7, 40); break;
        default: break;
    }
}

void SVDHIDEventManager::dispatchUnicodeEventWithText(const std::string& text) {
    hid::UnicodeEvent event;
    event.bytes.assign(text.begin(), text.end());
    event.encoding = 0;
    event.options = 0;
    event.timestamp = hid::absoluteTime();
    dispatchHIDEvent(event);
}

void SVDHIDEventManager::_dispatchKeypressEventWithUsagePage(uint32_t usagePage, uint32_t usage) {
    dispatchHIDEvent(hid::KeyboardEvent{usagePage, usage, true, 0, hid::absoluteTime()});
    dispatchHIDEvent(hid::KeyboardEvent{usagePage, usage, false, 0, hid::absoluteTime()});
}

SVDSystemHIDEventManager::SVDSystemHIDEventManager()
    : _hidSystemClient(std::make_shared<hid::EventSystemClient>()),
      _serialQueue(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDSystemHIDEventManager")) {}

void SVDSystemHIDEventManager::dispatchHIDEvent(const hid::Event& event) {
    // The client is shared with the block, so events already queued still leave after the
    // manager is gone.
    _serialQueue->async([client = _hidSystemClient, event] { client->dispatch(event); });
}

SVDProcessHIDEventManager::SVDProcessHIDEventManager(std::string bundleID, int32_t processID)
    : _serialQueue(platform::queue::Queue::createSerial("com.zelko.sonivo.SVDProcessHIDEventManager")),
      _bundleID(std::move(bundleID)),
      _processID(processID) {}

void SVDProcessHIDEventManager::dispatchHIDEvent(const hid::Event& event) {
    _serialQueue->async([bundleID = _bundleID, pid = _processID, event] {
        if (!hid::deliverToApplication(bundleID, pid, event))
            platform::log::logError(SVDLogGeneral(), "HID event not delivered to %{public}s (%d)",
                                    bundleID.c_str(), pid);
        hid::resetIdleTimer();
    });
}
