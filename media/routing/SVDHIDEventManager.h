#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hid/HID.h"
#include "platform/queue/Queue.h"

// Turns remote button presses and text into HID events. The base builds the events; where
// they go is the subclass's.
class SVDHIDEventManager {
  public:
    virtual ~SVDHIDEventManager() = default;

    virtual void dispatchHIDEvent(const platform::hid::Event& event) = 0;

    // Consumer page, AC Home.
    void dispatchHomeButton();
    // 1 Backspace, 2 Clear, 3 Return (keyboard page); any other number does nothing.
    void dispatchKeypressEvent(uint32_t key);
    void dispatchUnicodeEventWithText(const std::string& text);
    // A press: key down, then key up with a later timestamp.
    void _dispatchKeypressEventWithUsagePage(uint32_t usagePage, uint32_t usage);
};

// Into the system's HID event system, in call order.
class SVDSystemHIDEventManager : public SVDHIDEventManager {
  public:
    SVDSystemHIDEventManager();
    void dispatchHIDEvent(const platform::hid::Event& event) override;

  private:
    std::shared_ptr<platform::hid::EventSystemClient> _hidSystemClient;
    std::shared_ptr<platform::queue::Queue> _serialQueue;
};

// To one application, each event also resetting the idle timer.
class SVDProcessHIDEventManager : public SVDHIDEventManager {
  public:
    SVDProcessHIDEventManager(std::string bundleID, int32_t processID);
    void dispatchHIDEvent(const platform::hid::Event& event) override;

  private:
    std::shared_ptr<platform::queue::Queue> _serialQueue;
    std::string _bundleID;
    int32_t _processID = 0;
};
