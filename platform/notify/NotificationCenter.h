#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

namespace platform::notify {

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender, compared by identity only
    platform::Value userInfo;
};

// The in-process notification centre.
class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    static NotificationCenter& defaultCenter();

    // Observes `name` (every name when empty) from `object` (any sender when null). With a
    // queue the observer runs there; without one it runs on the posting thread.
    uint64_t addObserver(std::string name, const void* object, std::shared_ptr<platform::queue::Queue> queue,
                         Observer observer);
    void removeObserver(uint64_t token);
    void post(std::string name, const void* object = nullptr, platform::Value userInfo = {});

  private:
    struct Impl;
    NotificationCenter();
    Impl* impl_;
};

// The distributed centre: a name and a dictionary payload, to observers in every process.
// Payloads wait in a per-name spool below the notify directory; a named notification wakes
// the observers, which read what was posted since they looked last.
class DistributedCenter {
  public:
    using Observer = std::function<void(const std::string& name, const platform::Value& userInfo)>;
    static DistributedCenter& defaultCenter();

    uint64_t addObserver(std::string name, std::shared_ptr<platform::queue::Queue> queue, Observer observer);
    void removeObserver(uint64_t token);
    // False when the payload cannot be encoded or the spool cannot be written.
    bool post(std::string_view name, const platform::Value& userInfo = {});

  private:
    struct Impl;
    DistributedCenter();
    Impl* impl_;
};

}  // namespace platform::notify
