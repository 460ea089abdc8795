#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/queue/Queue.h"

class WorkQueue;

// One unit of work posted to a WorkQueue. An auto-delete task deletes itself after run(),
// and is deleted when it cannot be posted.
class Task {
  public:
    explicit Task(bool autoDelete = true) : autoDelete_(autoDelete) {}
    virtual ~Task() = default;
    virtual void run() = 0;
    virtual void post(const std::shared_ptr<platform::queue::Queue>& queue);
    bool autoDelete() const { return autoDelete_; }
    void setAutoDelete(bool autoDelete) { autoDelete_ = autoDelete; }

  protected:
    // Runs the task and, when it is auto-delete, deletes it.
    static void runAndFinish(Task* task);

  private:
    bool autoDelete_;
};

// A task that runs `delay` milliseconds after it was posted.
class DelayedTask : public Task {
  public:
    DelayedTask(uint64_t delayMs, bool autoDelete = true) : Task(autoDelete), delay_(delayMs) {}
    void post(const std::shared_ptr<platform::queue::Queue>& queue) override;
    uint64_t delay() const { return delay_; }

  private:
    uint64_t delay_;
};

// A named serial queue; no queue exists before start() and after stop().
class WorkQueue {
  public:
    explicit WorkQueue(const char* label) : label_(label) {}
    ~WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    const char* label() const { return label_; }
    void start();
    void stop();
    bool isRunning() const;
    // Do nothing (and return false) while the queue does not exist.
    bool async(std::function<void()> block);
    bool sync(const std::function<void()>& block);
    // Waits until the work posted so far has run: on the running queue and on those an earlier
    // stop() let go, whose work still runs after it. False when there was none to wait for.
    bool drain();
    bool asyncAfter(uint64_t milliseconds, std::function<void()> block);
    // False when the queue does not exist; an auto-delete task is then deleted, any other
    // task stays with its creator.
    bool post(Task* task);
    // 0 returns the queue to its default target; any other value moves it onto a root queue
    // whose threads run at that scheduling priority.
    void setPriority(int priority);
    std::shared_ptr<platform::queue::Queue> queue() const;

  private:
    const char* label_;
    mutable std::mutex m_;
    std::shared_ptr<platform::queue::Queue> queue_;
    // Queues stop() let go that may still hold work; each expires once its work has run.
    std::vector<std::weak_ptr<platform::queue::Queue>> stopped_;
};

// The four process-wide queues, created and started on first use, never stopped.
WorkQueue& rootQueue();
WorkQueue& lowEnergyQueue();
WorkQueue& telephonyQueue();
WorkQueue& mediaQueue();
