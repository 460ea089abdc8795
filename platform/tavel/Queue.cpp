/*
 * Runs queued functions one at a time, in the order added, on a thread that a queue's first
 * async() starts. Queue and thread share a state whose mutex guards the items and the stop flag.
 */
#include "platform/tavel/Queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace platform::tavel {

namespace {
struct QueueState {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> items;
    bool stop = false;
};

void runQueue(std::shared_ptr<QueueState> s) {
    std::unique_lock<std::mutex> lock(s->m);
    for (;;) {
        s->cv.wait(lock, [&] { return s->stop || !s->items.empty(); });
        // Tests the items, not `stop`: with two left when the queue is destroyed, both still run
        // before the thread ends.
        if (s->items.empty()) return;
        auto work = std::move(s->items.front());
        s->items.pop_front();
        lock.unlock();
        work();
        // Frees the captures while unlocked, since they may hold the last reference to the queue,
        // whose destructor locks this mutex.
        work = nullptr;
        lock.lock();
    }
}
}  // namespace

class SerialQueue {
public:
    explicit SerialQueue(const char* label) : label_(label ? label : "") {}
    ~SerialQueue() {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->stop = true;
        }
        state_->cv.notify_all();
        if (thread_.joinable()) {
            // The last reference may be dropped by work running on this very queue.
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();
            else
                thread_.join();
        }
    }
    void async(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->items.push_back(std::move(work));
        if (!thread_.joinable()) thread_ = std::thread(runQueue, state_);
        state_->cv.notify_one();
    }

private:
    std::string label_;
    // The thread holds a reference too, so the state outlives a queue destroyed by its own work.
    std::shared_ptr<QueueState> state_ = std::make_shared<QueueState>();
    std::thread thread_;
};

QueueRef makeSerialQueue(const char* label) { return std::make_shared<SerialQueue>(label); }

void dispatchAsync(const QueueRef& queue, std::function<void()> work) {
    // Never deleted, so exit does not run its destructor, which would join the thread.
    static QueueRef* fallback = new QueueRef(makeSerialQueue("tavel.default"));
    (queue ? queue : *fallback)->async(std::move(work));
}

}  // namespace platform::tavel
