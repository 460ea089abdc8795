#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

// A thread's run loop: file-descriptor sources, timers and blocks performed on the loop's
// thread, served while that thread runs the loop. Every call but run/runFor may be made from
// any thread; callbacks always run on the loop's own thread.
namespace platform::runloop {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

enum class RunResult {
    Stopped,   // stop() was called
    TimedOut,  // the time given to runFor passed
    NotOwner,  // called on a thread that does not own the loop; nothing ran
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
  public:
    // Event bits of file-descriptor sources.
    static constexpr std::uint32_t kReadable = 1;
    static constexpr std::uint32_t kWritable = 2;
    static constexpr std::uint32_t kHangUp = 4;  // hang-up or error on the descriptor

    class FdSource;
    class Timer;

    // The calling thread's loop, created on first use; on the main thread the same as main().
    static std::shared_ptr<RunLoop> current();
    // The main thread's loop (the thread whose id is the process id), from any thread.
    static std::shared_ptr<RunLoop> main();
    static bool isMainThread();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Serves the loop until stop(). A stop() made while the loop is not running is kept and
    // ends the next run at once, so a stop sent before the owner starts running is not lost.
    RunResult run();
    // Serves the loop until stop() or until `duration` has passed.
    RunResult runFor(Duration duration);
    void stop();

    // Runs `work` on the loop's thread, in the order of the calls, when the loop runs.
    void perform(std::function<void()> work);

    // True on the loop's own thread.
    bool isCurrent() const;

    // Watches `fd` for the given event bits; `callback` gets the bits that are ready. The loop
    // watches its own duplicate of the descriptor: remove the source before closing `fd`.
    // Null (errno set) when the descriptor cannot be watched.
    std::shared_ptr<FdSource> addFd(int fd, std::uint32_t events,
                                    std::function<void(std::uint32_t)> callback);

    // A timer that first fires after `delay`, then every `interval` (zero: once).
    std::shared_ptr<Timer> addTimer(Duration delay, Duration interval, std::function<void()> callback);

  private:
    struct Private {};

  public:
    RunLoop(Private, pid_t owner);

  private:
    friend class FdSource;
    friend class Timer;
    using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

    RunResult runUntil(const Clock::time_point* deadline);
    void wake();
    void rearmTimerLocked();
    void fireTimers();
    void dispatchFd(std::uint64_t id, std::uint32_t events);
    void scheduleLocked(const std::shared_ptr<Timer>& timer, Duration delay, Duration interval);

    const pid_t owner_;
    int epoll_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;
    mutable std::mutex mutex_;
    bool stopRequested_ = false;
    std::deque<std::function<void()>> performs_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<FdSource>> fds_;
    std::map<TimerKey, std::shared_ptr<Timer>> timers_;
    Clock::time_point armed_ = Clock::time_point::max();
};

class RunLoop::FdSource {
  public:
    ~FdSource();
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    // A disabled source stays registered but its callback is not called.
    void setEnabled(bool enabled);
    // Takes the source off its loop; its callback is not called again once any call already
    // under way on the loop's thread has returned.
    void remove();
    int fd() const { return fd_; }

  private:
    friend class RunLoop;
    FdSource(std::weak_ptr<RunLoop> loop, std::uint64_t id, int fd, int watched, std::uint32_t events,
             std::function<void(std::uint32_t)> callback);
    void updateLocked(RunLoop& loop);

    const std::weak_ptr<RunLoop> loop_;
    const std::uint64_t id_;
    const int fd_;
    const int watched_;  // the loop's duplicate of fd_
    const std::uint32_t events_;
    const std::function<void(std::uint32_t)> callback_;
    // Guarded by the loop's mutex.
    bool enabled_ = true;
    bool removed_ = false;
    bool registered_ = false;
};

class RunLoop::Timer : public std::enable_shared_from_this<RunLoop::Timer> {
  public:
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // (Re)arms the timer: first firing after `delay`, then every `interval` (zero: once).
    // Does nothing once the timer is invalidated.
    void schedule(Duration delay, Duration interval);
    // Stops the timer for good; the callback is not called again once any call already under
    // way on the loop's thread has returned.
    void invalidate();
    bool isValid() const;

  private:
    friend class RunLoop;
    Timer(std::weak_ptr<RunLoop> loop, std::function<void()> callback);

    const std::weak_ptr<RunLoop> loop_;
    const std::function<void()> callback_;
    std::atomic<bool> valid_{true};
    // Guarded by the loop's mutex.
    bool scheduled_ = false;
    TimerKey key_{};
    Duration interval_{};
};

}  // namespace platform::runloop
