#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/queue/Queue.h"

namespace platform::queue {

// Tracks a set of outstanding tasks. Notifications registered while tasks are outstanding
// run (on their queues) once the count drops to zero; with nothing outstanding they are
// submitted at once.
class Group : public std::enable_shared_from_this<Group> {
  public:
    static std::shared_ptr<Group> create();

    void enter();
    // A leave() without a matching enter() is reported and ignored.
    void leave();
    // Runs `work` on `queue` as a member of the group.
    void async(const std::shared_ptr<Queue>& queue, Work work);
    void notify(const std::shared_ptr<Queue>& queue, Work work);
    // Waits until nothing is outstanding; false when `timeout` passed first.
    bool wait(Duration timeout = kForever);

    Group() = default;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long count_ = 0;
    std::vector<std::pair<std::shared_ptr<Queue>, Work>> notifications_;
};

}  // namespace platform::queue
