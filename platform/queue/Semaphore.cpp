/*
 * Blocks callers on a condition variable until a count is above zero or a deadline passes. wait()
 * hands its lock and its test to the deadline helper and takes a unit under that same lock.
 */
#include "platform/queue/Semaphore.h"

namespace platform::queue {

bool waitUntilOrForever(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
                        const std::function<bool()>& ready) {
    if (timeout == kForever) {
        cv.wait(lock, ready);
        return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (timeout <= Duration::zero()) return ready();
    auto limit = std::chrono::steady_clock::time_point::max() - now;
    // With the clock at 5 s, the limit is max - 5 s; a timeout of max - 3 s would overflow the
    // sum, so it waits without a deadline.
    if (timeout >= limit) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
                         ready);
}

bool Semaphore::wait(Duration timeout) {
    std::unique_lock lock(mutex_);
    if (!waitUntilOrForever(lock, cv_, timeout, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void Semaphore::signal() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_one();
}

}  // namespace platform::queue
