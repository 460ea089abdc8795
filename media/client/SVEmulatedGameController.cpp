#include "media/client/SVEmulatedGameController.h"

SVEmulatedGameController::SVEmulatedGameController(platform::Value properties)
    : properties_(std::move(properties)) {}

platform::Value SVEmulatedGameController::properties() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return properties_;
}

void SVEmulatedGameController::setProperties(platform::Value properties) {
    std::shared_ptr<SVEmulatedGameControllerDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        properties_ = properties;
        delegate = delegate_.lock();
    }
    if (delegate) delegate->gameControllerPropertiesDidChange(*this, properties);
}

void SVEmulatedGameController::setDelegate(std::weak_ptr<SVEmulatedGameControllerDelegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
}

bool SVEmulatedGameController::handleInputState(std::string state) {
    if (state.size() > kMaxStateSize) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    lastState_ = std::move(state);
    ++inputs_;
    return true;
}

std::string SVEmulatedGameController::lastInputState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastState_;
}

uint64_t SVEmulatedGameController::inputCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
}
