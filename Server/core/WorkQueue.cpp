#include "Server/core/WorkQueue.h"

using platform::queue::Queue;

void Task::runAndFinish(Task* task) {
    task->run();
    if (task->autoDelete_) delete task;
}

void Task::post(const std::shared_ptr<Queue>& queue) {
    queue->async([this] { runAndFinish(this); });
}

void DelayedTask::post(const std::shared_ptr<Queue>& queue) {
    queue->after(platform::queue::durationFromMs(delay_), [this] { runAndFinish(this); });
}

void WorkQueue::start() {
    std::lock_guard<std::mutex> lock(m_);
    if (!queue_) queue_ = Queue::createSerial(label_, platform::queue::QoS::UserInitiated);
}

void WorkQueue::stop() {
    std::shared_ptr<Queue> old;
    {
        std::lock_guard<std::mutex> lock(m_);
        old.swap(queue_);
        if (!old) return;
        std::erase_if(stopped_, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
        stopped_.push_back(old);
    }
}

bool WorkQueue::isRunning() const {
    return queue() != nullptr;
}

std::shared_ptr<Queue> WorkQueue::queue() const {
    std::lock_guard<std::mutex> lock(m_);
    return queue_;
}

bool WorkQueue::async(std::function<void()> block) {
    auto q = queue();
    if (!q) return false;
    q->async(std::move(block));
    return true;
}

bool WorkQueue::sync(const std::function<void()>& block) {
    auto q = queue();
    if (!q) return false;
    q->sync(block);  // runs inline when called from this very queue
    return true;
}

bool WorkQueue::drain() {
    std::vector<std::shared_ptr<Queue>> queues;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const std::weak_ptr<Queue>& q : stopped_)
            if (auto held = q.lock()) queues.push_back(std::move(held));
        if (queue_) queues.push_back(queue_);
    }
    // Oldest first: work a stopped queue still runs may post to the running one.
    for (const std::shared_ptr<Queue>& q : queues) q->sync([] {});
    return !queues.empty();
}

bool WorkQueue::asyncAfter(uint64_t milliseconds, std::function<void()> block) {
    auto q = queue();
    if (!q) return false;
    q->after(platform::queue::durationFromMs(milliseconds), std::move(block));
    return true;
}

bool WorkQueue::post(Task* task) {
    auto q = queue();
    if (q) {
        task->post(q);
        return true;
    }
    if (task && task->autoDelete()) delete task;
    return false;
}

void WorkQueue::setPriority(int priority) {
    auto q = queue();
    if (!q) return;
    if (priority == 0) {
        q->setTarget(nullptr);
        return;
    }
    q->setTarget(Queue::createRoot(label_, priority));
}

namespace {
WorkQueue* makeStarted(const char* label) {
    auto* q = new WorkQueue(label);
    q->start();
    return q;
}
}  // namespace

WorkQueue& rootQueue() {
    static WorkQueue* q = makeStarted("com.zelko.bluetooth.root");
    return *q;
}
WorkQueue& lowEnergyQueue() {
    static WorkQueue* q = makeStarted("com.zelko.bluetooth.lowenergy");
    return *q;
}
WorkQueue& telephonyQueue() {
    static WorkQueue* q = makeStarted("com.zelko.bluetooth.telephony");
    return *q;
}
WorkQueue& mediaQueue() {
    static WorkQueue* q = makeStarted("com.zelko.bluetooth.media");
    return *q;
}
