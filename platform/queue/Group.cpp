/*
 * Counts outstanding tasks and releases waiters and stored notifications when the count reaches
 * zero. Work is handed to queues after the mutex is released, so submitting it cannot block on the
 * group's own lock.
 */
#include "platform/queue/Group.h"

#include <cstdio>

#include "platform/queue/Semaphore.h"

namespace platform::queue {

std::shared_ptr<Group> Group::create() {
    return std::make_shared<Group>();
}

void Group::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave() {
    std::vector<std::pair<std::shared_ptr<Queue>, Work>> ready;
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0) {
            std::fprintf(stderr, "queue: Group::leave() without a matching enter() ignored\n");
            return;
        }
        if (--count_ > 0) return;
        // After two enter() calls the first leave() goes from 2 to 1 and returns; the second
        // reaches 0 and takes the notifications, so each is submitted once.
        ready.swap(notifications_);
        cv_.notify_all();
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void Group::async(const std::shared_ptr<Queue>& queue, Work work) {
    if (!queue || !work) return;
    // Counted before submission, so a wait() or notify() right after async() already sees the
    // task.
    enter();
    queue->async([self = shared_from_this(), work = std::move(work)] {
        work();
        self->leave();
    });
}

void Group::notify(const std::shared_ptr<Queue>& queue, Work work) {
    if (!queue || !work) return;
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            notifications_.emplace_back(queue, std::move(work));
            return;
        }
    }
    queue->async(std::move(work));
}

bool Group::wait(Duration timeout) {
    std::unique_lock lock(mutex_);
    return waitUntilOrForever(lock, cv_, timeout, [this] { return count_ == 0; });
}

}  // namespace platform::queue
