#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/objects/Value.h"

class SVEmulatedGameController;

class SVEmulatedGameControllerDelegate {
  public:
    virtual ~SVEmulatedGameControllerDelegate() = default;
    virtual void gameControllerPropertiesDidChange(SVEmulatedGameController& controller,
                                                   const platform::Value& properties) = 0;
};

// A game controller that a remote emulates: its properties (name, profile, ...) and the latest
// input state it sent. Thread-safe.
class SVEmulatedGameController {
  public:
    explicit SVEmulatedGameController(platform::Value properties);

    platform::Value properties() const;
    // Replaces the properties and tells the delegate, outside the lock.
    void setProperties(platform::Value properties);
    void setDelegate(std::weak_ptr<SVEmulatedGameControllerDelegate> delegate);

    // One input report of the remote; a state over kMaxStateSize is refused.
    bool handleInputState(std::string state);
    std::string lastInputState() const;
    uint64_t inputCount() const;
    static constexpr size_t kMaxStateSize = 4096;

  private:
    mutable std::mutex mutex_;
    platform::Value properties_;
    std::weak_ptr<SVEmulatedGameControllerDelegate> delegate_;
    std::string lastState_;
    uint64_t inputs_ = 0;
};
