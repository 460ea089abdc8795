#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/objects/Value.h"
#include "platform/queue/Queue.h"

inline constexpr const char* kSVDAVSystemEndpointControllerActiveEndpointDidChangeNotification =
    "SVDAVSystemEndpointControllerActiveEndpointDidChangeNotification";

// The active system endpoints (groups of output devices that play the system's audio, named by
// their group leader's UID), most recent first, kept in a small file so that they survive a
// restart of the daemon. Every change is announced on the main queue.
class SVDAVSystemEndpointController {
  public:
    // `notificationQueue`: where the change notification is posted (the main queue in the daemon).
    explicit SVDAVSystemEndpointController(
        std::shared_ptr<platform::queue::Queue> notificationQueue = platform::queue::Queue::main());
    ~SVDAVSystemEndpointController();
    SVDAVSystemEndpointController(const SVDAVSystemEndpointController&) = delete;
    SVDAVSystemEndpointController& operator=(const SVDAVSystemEndpointController&) = delete;

    // 2: making an endpoint active clears all others.
    static constexpr int32_t kExclusiveBehavior = 2;
    int32_t systemEndpointBehavior() const;
    void setSystemEndpointBehavior(int32_t behavior);

    void updateActiveEndpointStatusForGroupLeaderWithUID(const std::string& uid);
    void clearActiveEndpointStatusForGroupLeaderWithUID(const std::string& uid);
    void clearAllActiveEndpointStatus();
    std::vector<std::string> activeEndpointGroupLeaderUIDs() const;

    // "Sonivo_ActiveSystemEndpointInfo.plist" in the daemon's own directory below the root
    // ("/var/run/sonivod", mode 0700).
    static std::string persistentStoragePath();

  private:
    // An origin that goes takes the endpoint its device leads with it.
    void originDidUnregister(const platform::Value& userInfo);
    void onQueueOrderedListDidChange();
    void onQueueSynchronizePersistentStorage();

    std::shared_ptr<platform::queue::Queue> serialQueue_;
    std::shared_ptr<platform::queue::Queue> notificationQueue_;
    std::vector<std::string> activeEndpointGroupLeaderUIDs_;
    bool persistentStorageDirty_ = false;
    int32_t systemEndpointBehavior_ = kExclusiveBehavior;
    struct ObserverTarget {
        std::mutex m;
        SVDAVSystemEndpointController* controller = nullptr;
    };
    std::shared_ptr<ObserverTarget> originObserverTarget_;
    uint64_t originObserver_ = 0;
};
