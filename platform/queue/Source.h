#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/runloop/RunLoop.h"

// Event sources: timers, signals and file descriptors watched by the process's event thread,
// whose handlers run on a target queue.
//
// A source is created suspended: set its handlers, then resume() it. Its event handler never
// runs twice at once, even on a concurrent queue; events that arrive meanwhile (or while it is
// suspended) are merged into one later call, and data() tells how many were merged.
// cancel() stops the events; the cancel handler then runs exactly once on the target queue,
// after any event handler already running has returned, also when the source is suspended.
// Dropping the last reference cancels the source the same way. After the cancel handler has
// run both handlers are released, so a handler may hold the source itself.
namespace platform::queue {

class Source : public std::enable_shared_from_this<Source> {
  public:
    virtual ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void setEventHandler(Work handler);
    void setCancelHandler(Work handler);

    // Suspension is counted; the source starts with a count of one. A resume() without a
    // matching suspend() is ignored.
    void resume();
    void suspend();
    void cancel();
    bool isCancelled() const;

    // Inside the event handler: the number of events merged into this call (timer firings,
    // signals received); for a read source the bytes ready to read (0 at end of file).
    std::uint64_t data() const;

    const std::shared_ptr<Queue>& queue() const { return queue_; }

  protected:
    explicit Source(std::shared_ptr<Queue> queue);

    // Called by the event thread with newly arrived events.
    void merge(std::uint64_t count);
    // Stops the underlying watch; called once, under the source's lock.
    virtual void detachLocked() = 0;
    // The data reported for a delivery of `pending` merged events.
    virtual std::uint64_t measure(std::uint64_t pending) { return pending; }
    // After each delivery: the source may watch for events again.
    virtual void rearmLocked() {}
    // Cancels without a reference to the source itself; for the destructors.
    void cancelFromDestructor();

    mutable std::mutex mutex_;
    bool cancelled_ = false;

  private:
    void scheduleLocked();
    void deliver();
    void finishCancelLocked();

    const std::shared_ptr<Queue> queue_;
    std::shared_ptr<Work> handler_;
    Work cancelHandler_;
    int suspendCount_ = 1;
    bool inFlight_ = false;
    std::uint64_t pending_ = 0;
    std::uint64_t data_ = 0;
};

class TimerSource final : public Source {
  public:
    static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> queue);

    // First firing `start` from now (zero: at once), then every `interval`; kForever makes a
    // one-shot timer. Calling it again replaces the schedule and drops undelivered firings.
    // The leeway is accepted as a hint; the timer fires on time.
    void setTimer(Duration start, Duration interval = kForever, Duration leeway = Duration::zero());

    explicit TimerSource(std::shared_ptr<Queue> queue) : Source(std::move(queue)) {}
    ~TimerSource() override;

  private:
    void detachLocked() override;
    std::shared_ptr<runloop::RunLoop::Timer> timer_;
};

class SignalSource final : public Source {
  public:
    // Delivers `signo` to the handler instead of its disposition. The signal is blocked in the
    // calling thread and is always blocked in the queues' and the event thread's threads;
    // create signal sources on the main thread before starting other threads, as threads that
    // leave the signal unblocked still hand it over, through a forwarding handler. Null (with
    // `error`) for SIGKILL, SIGSTOP, the fault signals and numbers out of range.
    static std::shared_ptr<SignalSource> create(int signo, std::shared_ptr<Queue> queue,
                                                std::error_code* error = nullptr);
    int signal() const { return signo_; }

    SignalSource(int signo, std::shared_ptr<Queue> queue) : Source(std::move(queue)), signo_(signo) {}
    ~SignalSource() override;

  private:
    friend class SignalHub;
    void detachLocked() override;
    const int signo_;
    bool registered_ = false;
};

// A daemon's stop: the service manager's SIGTERM, and SIGINT, which a terminal's Ctrl-C sends
// to every process of its group. `handler` runs on `queue` with the signal's name ("SIGTERM",
// "SIGINT"). The sources are live (resumed) while the caller keeps them; create them as
// SignalSource::create says, before other threads.
std::vector<std::shared_ptr<SignalSource>> createStopSignalSources(std::shared_ptr<Queue> queue,
                                                                   std::function<void(const char* name)> handler);

class FdSource final : public Source {
  public:
    enum class Kind { Read, Write };

    // Calls the handler while `fd` is ready to read (or write). The source watches its own
    // duplicate of `fd`; cancel it before closing `fd`. Null (with `error`) for a descriptor
    // that cannot be watched, such as a closed one or a regular file.
    static std::shared_ptr<FdSource> create(int fd, Kind kind, std::shared_ptr<Queue> queue,
                                            std::error_code* error = nullptr);
    int fd() const { return fd_; }
    Kind kind() const { return kind_; }

    FdSource(int fd, Kind kind, std::shared_ptr<Queue> queue)
        : Source(std::move(queue)), fd_(fd), kind_(kind) {}
    ~FdSource() override;

  private:
    void ready();
    void detachLocked() override;
    std::uint64_t measure(std::uint64_t pending) override;
    void rearmLocked() override;

    const int fd_;
    const Kind kind_;
    std::shared_ptr<runloop::RunLoop::FdSource> watch_;
};

}  // namespace platform::queue
