#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// Work queues. A serial queue runs its blocks one at a time in submission order on threads
// of its target (a global concurrent queue by default); a concurrent queue runs them on a
// pool of threads. The main queue is serial and runs on the main thread's run loop.
//
// Queues are held by shared_ptr; a queue whose last reference is dropped still runs the
// work already submitted to it (including blocks submitted with after()).
namespace platform::queue {

using Work = std::function<void()>;
using Duration = std::chrono::nanoseconds;
inline constexpr Duration kForever = Duration::max();

// A delay given as unsigned milliseconds (as the system's callers hold them), saturating:
// values too large for a Duration become kForever instead of wrapping into the past.
constexpr Duration durationFromMs(std::uint64_t ms) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(Duration::max().count() / 1000000);
    return ms >= kMax ? kForever : Duration(static_cast<Duration::rep>(ms) * 1000000);
}

// Quality-of-service classes of the global concurrent queues.
enum class QoS {
    Background,       // class value 9
    Utility,          // 17
    Default,          // 21
    UserInitiated,    // 25
    UserInteractive,  // 33
};
// The class for a numeric class value; an unknown value gives Default.
QoS qosFromClass(int classValue);

class Queue : public std::enable_shared_from_this<Queue> {
  public:
    // A serial queue on the global queue of `qos`.
    static std::shared_ptr<Queue> createSerial(std::string label, QoS qos = QoS::Default);
    // A serial queue on `target` (a serial or concurrent queue).
    static std::shared_ptr<Queue> createSerial(std::string label, std::shared_ptr<Queue> target);
    // A concurrent queue with threads of its own, each of which requests SCHED_RR at
    // `priority` when it starts (a logged fall-back where not permitted). Serial queues put
    // on it run at that priority.
    static std::shared_ptr<Queue> createRoot(std::string label, std::optional<int> priority);
    // The process-wide concurrent queue of a class; never destroyed.
    static std::shared_ptr<Queue> global(QoS qos = QoS::Default);
    // The serial queue of the main thread: its blocks run while the main thread runs its run
    // loop (platform::runloop::RunLoop::main()) or dispatchMain().
    static std::shared_ptr<Queue> main();

    // The innermost serial queue whose block the calling thread runs, or null.
    static std::shared_ptr<Queue> current();

    virtual ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const { return label_; }
    virtual bool isSerial() const = 0;

    void async(Work work);
    // Runs `work` and waits for it. On a serial queue that the calling thread already holds (this queue, or a
    // serial queue it runs on) it runs inline instead of deadlocking; on a concurrent queue or a serial queue
    // on a global queue, on the calling thread after the blocks before it; those run on the queue's threads,
    // never the caller's, and never wait for a free pool thread. What `work` throws reaches the caller.
    void sync(const Work& work);
    // Submits `work` once `delay` has passed. Blocks due at the same time run in the order of
    // the calls.
    void after(Duration delay, Work work);

    // True while the calling thread runs a block of this queue (directly, or through a queue
    // that targets it). For the main queue: true on the main thread.
    bool isCurrent() const;

    // Moves a serial queue onto another target; null restores the default (the global queue
    // of its class). False for concurrent queues and the main queue, and when the new target
    // would make a cycle.
    bool setTarget(std::shared_ptr<Queue> target);

    // Internal: hands a block to the queue without the public checks.
    virtual void submit(Work work) = 0;
    // Internal: the serial queue this one runs on, if any.
    virtual std::shared_ptr<Queue> serialTarget() const { return nullptr; }
    // Internal: the identity that marks this queue's blocks as running on a thread.
    virtual const void* identity() const { return this; }

  protected:
    virtual bool retarget(std::shared_ptr<Queue>) { return false; }

    explicit Queue(std::string label) : label_(std::move(label)) {}

  private:
    const std::string label_;
};

// Runs the main queue forever on the main thread; never returns. Called from another thread
// it stops the process, as that is a programming error that would otherwise hang silently.
[[noreturn]] void dispatchMain();

}  // namespace platform::queue
