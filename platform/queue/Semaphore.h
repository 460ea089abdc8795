#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/queue/Queue.h"

namespace platform::queue {

// A counting semaphore. Waiters are woken in no particular order.
class Semaphore {
  public:
    explicit Semaphore(std::size_t initial = 0) : count_(initial) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes one unit, waiting for it at most `timeout`; false when the time ran out.
    bool wait(Duration timeout = kForever);
    void signal();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t count_;
};

// Internal: deadline helper shared by the waits: now + timeout, saturating (kForever never ends).
bool waitUntilOrForever(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
                        const std::function<bool()>& ready);

}  // namespace platform::queue
