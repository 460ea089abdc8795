#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Object.h"

// A notification on its way to clients: name, user info and an optional queue to send from.
// The message built from it is cached, so one notification sent to many clients is encoded
// once.
class SVNotification {
  public:
    SVNotification(std::string name, platform::Value userInfo,
                   std::shared_ptr<platform::queue::Queue> queue = nullptr)
        : name_(std::move(name)), userInfo_(std::move(userInfo)), queue_(std::move(queue)) {}

    const std::string& name() const { return name_; }
    const platform::Value& userInfo() const { return userInfo_; }
    const std::shared_ptr<platform::queue::Queue>& queue() const { return queue_; }

    std::optional<platform::tavel::Object> cachedMessage() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return cachedMessage_;
    }
    void setCachedMessage(platform::tavel::Object message) {
        std::lock_guard<std::mutex> lock(mutex_);
        cachedMessage_ = std::move(message);
    }

  private:
    const std::string name_;
    const platform::Value userInfo_;
    const std::shared_ptr<platform::queue::Queue> queue_;
    mutable std::mutex mutex_;
    std::optional<platform::tavel::Object> cachedMessage_;
};

// The notification message of the daemon (id 0xf000000002) for a name and user info.
platform::tavel::Object SVNotificationMessageCreate(const std::string& name, const platform::Value& userInfo);
// Name and user info of a received notification message; false when it is not one.
bool SVNotificationMessageParse(const platform::tavel::Object& message, std::string& name,
                                platform::Value& userInfo);
