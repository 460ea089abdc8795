#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/core/SVDAVRouting.h"
#include "platform/queue/Queue.h"

// Waits, for a bounded time, until a route with a given UID shows up among the pickable routes;
// discovery is detailed while it waits. Ends exactly once per search: the route, error 26 (time
// ran out) or error 25 (cancelled, begun again, or released while searching). Everything runs
// on the queue it is given.
class SVDAVReconnaissanceSession : public std::enable_shared_from_this<SVDAVReconnaissanceSession> {
  public:
    using Callback = std::function<void(std::shared_ptr<SVDAVRoute>, std::optional<uint64_t> error)>;
    static std::shared_ptr<SVDAVReconnaissanceSession> create(
        const std::string& routeUID, std::shared_ptr<platform::queue::Queue> queue = platform::queue::Queue::main());
    ~SVDAVReconnaissanceSession();

    const std::string& routeUID() const { return routeUID_; }
    bool searchInProgress() const { return searchInProgress_; }
    void beginSearchWithTimeout(double seconds, Callback callback);
    void cancelSearch();

  private:
    SVDAVReconnaissanceSession(std::string uid, std::shared_ptr<platform::queue::Queue> queue)
        : routeUID_(std::move(uid)), queue_(std::move(queue)) {}
    void pickableRoutesDidChange();
    void concludeSearchWithRoute(std::shared_ptr<SVDAVRoute> route);
    void timeoutTimerFired(uint64_t generation);
    void endSearch();

    std::string routeUID_;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<SVDAVRoutingDataSource> routingDataSource_;
    uint64_t observer_ = 0;
    bool searchInProgress_ = false;
    double timeoutInterval_ = 0;
    uint64_t generation_ = 0;
    Callback callback_;
};
