/*
 * Drives one epoll set per loop, holding an eventfd for wake-ups, a timerfd for the nearest
 * deadline and a duplicate of each enabled watched descriptor. Other threads queue work and change
 * sources or timers under mutex_; the owner's runUntil drains the queued blocks, sleeps in
 * epoll_wait, then routes each event by its id. Functions ending in Locked expect the caller to
 * hold mutex_. Callbacks run with it released, because they may call back into the loop and the
 * mutex is not recursive.
 */
#include "platform/runloop/RunLoop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace platform::runloop {

namespace {

constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kTimerId = 1;

thread_local std::shared_ptr<RunLoop> tlsLoop;

// Saturating: a huge delay means never, not a deadline wrapped into the past.
Clock::time_point later(Clock::time_point from, Duration delay) {
    if (delay <= Duration::zero()) return from;
    // Compares against the room left instead of adding first, since the addition itself could
    // overflow. A zero or negative delay has already returned, so it means due at once.
    if (delay >= Clock::time_point::max() - from) return Clock::time_point::max();
    return from + std::chrono::duration_cast<Clock::duration>(delay);
}

Clock::time_point deadlineAfter(Duration delay) {
    return later(Clock::now(), delay);
}

std::uint32_t toEpoll(std::uint32_t events) {
    std::uint32_t e = 0;
    if (events & RunLoop::kReadable) e |= EPOLLIN | EPOLLRDHUP;
    if (events & RunLoop::kWritable) e |= EPOLLOUT;
    return e;
}

// One epoll result can set several bits: EPOLLIN with EPOLLRDHUP gives kReadable | kHangUp, that
// is 1 | 4 = 5. EPOLLHUP and EPOLLERR arrive even though toEpoll does not ask for them.
std::uint32_t fromEpoll(std::uint32_t e) {
    std::uint32_t events = 0;
    if (e & EPOLLIN) events |= RunLoop::kReadable;
    if (e & EPOLLOUT) events |= RunLoop::kWritable;
    if (e & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) events |= RunLoop::kHangUp;
    return events;
}

}  // namespace

bool RunLoop::isMainThread() {
    // On Linux the first thread's id equals the process id.
    return gettid() == getpid();
}

std::shared_ptr<RunLoop> RunLoop::main() {
    // Never destroyed: work may be performed on it until the very end of the process.
    static auto* loop = new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>(Private{}, getpid()));
    return *loop;
}

std::shared_ptr<RunLoop> RunLoop::current() {
    if (isMainThread()) return main();
    if (!tlsLoop) tlsLoop = std::make_shared<RunLoop>(Private{}, gettid());
    return tlsLoop;
}

RunLoop::RunLoop(Private, pid_t owner) : owner_(owner) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Must be the clock behind Clock, because rearmTimerLocked passes Clock's time since its epoch
    // as an absolute expiry.
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
        std::perror("run loop: cannot create its descriptors");
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev);
    ev.data.u64 = kTimerId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, timerFd_, &ev);
    // Ids 0 and 1 stay reserved for the two internal descriptors, so sources start at 2. Timer
    // keys draw on the same counter, and ids are not reused.
    nextId_ = kTimerId + 1;
}

RunLoop::~RunLoop() {
    for (int fd : {epoll_, wakeFd_, timerFd_}) {
        if (fd >= 0) close(fd);
    }
}

bool RunLoop::isCurrent() const {
    return gettid() == owner_;
}

RunResult RunLoop::run() {
    return runUntil(nullptr);
}

RunResult RunLoop::runFor(Duration duration) {
    auto deadline = deadlineAfter(duration);
    return runUntil(&deadline);
}

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    // The flag is set before the write. If the owner is between its last check and epoll_wait, the
    // eventfd is already readable and the wait returns at once.
    wake();
}

void RunLoop::wake() {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) {
        ssize_t r = write(wakeFd_, &one, sizeof one);
        (void)r;  // EAGAIN: the counter is already non-zero, the loop wakes anyway
    }
}

void RunLoop::perform(std::function<void()> work) {
    if (!work) return;
    {
        std::lock_guard lock(mutex_);
        performs_.push_back(std::move(work));
    }
    wake();
}

RunResult RunLoop::runUntil(const Clock::time_point* deadline) {
    if (!isCurrent()) return RunResult::NotOwner;
    if (epoll_ < 0) return RunResult::Stopped;
    for (;;) {
        std::size_t batch;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                // Consumed here, so several stops made before a run end just that one run.
                stopRequested_ = false;
                return RunResult::Stopped;
            }
            // With three blocks queued and the first performing a fourth, batch stays 3 and the
            // fourth waits for the next pass.
            batch = performs_.size();
        }
        // Only the blocks present now: a block that performs another must not starve the
        // loop's sources.
        for (std::size_t i = 0; i < batch; ++i) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                // A stop in mid-batch leaves the remaining blocks queued for the next run. The
                // queue can also be shorter than batch, if a block ran the loop itself.
                if (performs_.empty() || stopRequested_) break;
                work = std::move(performs_.front());
                performs_.pop_front();
            }
            work();
        }
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            // Goes back to the top, where the flag is cleared and Stopped returned.
            if (stopRequested_) continue;
            if (!performs_.empty()) timeoutMs = 0;
        }
        if (deadline) {
            auto now = Clock::now();
            // Tested after the blocks, so runFor with a zero duration still performs what was
            // queued, but returns before polling any descriptor.
            if (now >= *deadline) return RunResult::TimedOut;
            // Rounds up: with 0.4 ms left, rounding down would give a time-out of 0 and spin until
            // the deadline. A long wait is cut to 1000000 ms and simply recomputed on the next
            // pass.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            if (timeoutMs < 0 || left < timeoutMs)
                timeoutMs = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        epoll_event events[32];
        int n = epoll_wait(epoll_, events, 32, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("run loop: epoll_wait");
            return RunResult::Stopped;
        }
        // The stop flag is not looked at here, so events already collected are still dispatched
        // after a callback calls stop().
        for (int i = 0; i < n; ++i) {
            std::uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                std::uint64_t count;
                // Resets the counter to zero; otherwise the level-triggered eventfd would end
                // every later wait at once. Several wakes collapse into this one read.
                ssize_t r = read(wakeFd_, &count, sizeof count);
                (void)r;
            } else if (id == kTimerId) {
                fireTimers();
            } else {
                dispatchFd(id, fromEpoll(events[i].events));
            }
        }
    }
}

// Looks the source up by id because an earlier callback from the same epoll_wait may have removed
// or disabled it. The local shared_ptr keeps the source alive while its own callback removes it.
void RunLoop::dispatchFd(std::uint64_t id, std::uint32_t events) {
    std::shared_ptr<FdSource> source;
    {
        std::lock_guard lock(mutex_);
        auto it = fds_.find(id);
        if (it == fds_.end() || it->second->removed_ || !it->second->enabled_) return;
        source = it->second;
    }
    source->callback_(events);
}

std::shared_ptr<RunLoop::FdSource> RunLoop::addFd(int fd, std::uint32_t events,
                                                  std::function<void(std::uint32_t)> callback) {
    if (fd < 0 || !callback || (events & (kReadable | kWritable)) == 0 || epoll_ < 0) {
        errno = EINVAL;
        return nullptr;
    }
    // A duplicate of our own: several sources may watch one descriptor (epoll refuses the same
    // number twice), and a caller's close cannot make us drop an unrelated descriptor later.
    int watched = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) return nullptr;
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    std::shared_ptr<FdSource> source(
        new FdSource(weak_from_this(), id, fd, watched, events, std::move(callback)));
    source->updateLocked(*this);
    if (!source->registered_) return nullptr;  // errno from epoll_ctl (EPERM for plain files)
    // The map owns a reference too, so the watch goes on if the caller drops the returned pointer,
    // until remove() is called.
    fds_.emplace(id, source);
    return source;
}

std::shared_ptr<RunLoop::Timer> RunLoop::addTimer(Duration delay, Duration interval,
                                                  std::function<void()> callback) {
    std::shared_ptr<Timer> timer(new Timer(weak_from_this(), std::move(callback)));
    std::lock_guard lock(mutex_);
    scheduleLocked(timer, delay, interval);
    return timer;
}

void RunLoop::scheduleLocked(const std::shared_ptr<Timer>& timer, Duration delay, Duration interval) {
    // The old entry must go before key_ changes, or it could no longer be found. The id in the new
    // key keeps timers with equal deadlines in scheduling order.
    if (timer->scheduled_) timers_.erase(timer->key_);
    timer->key_ = {deadlineAfter(delay), nextId_++};
    timer->interval_ = interval > Duration::zero() ? interval : Duration::zero();
    timer->scheduled_ = true;
    timers_.emplace(timer->key_, timer);
    rearmTimerLocked();
}

void RunLoop::rearmTimerLocked() {
    auto earliest = timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
    // Skips the system call when the nearest deadline is unchanged. No wake() is needed after
    // arming, since epoll_wait notices the timerfd even when another thread sets it.
    if (earliest == armed_ || timerFd_ < 0) return;
    armed_ = earliest;
    // Left all zero, which disarms the timerfd, when there are no timers or the nearest deadline
    // is the saturated maximum.
    itimerspec spec{};
    if (earliest != Clock::time_point::max()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count();
        if (ns <= 0) ns = 1;  // zero would disarm
        spec.it_value.tv_sec = ns / 1000000000;
        spec.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void RunLoop::fireTimers() {
    std::uint64_t expirations;
    // Clears the readable state. The descriptor is non-blocking, so this cannot hang if another
    // thread re-armed it after epoll reported it.
    ssize_t r = read(timerFd_, &expirations, sizeof expirations);
    (void)r;
    auto now = Clock::now();
    std::vector<std::shared_ptr<Timer>> due;
    {
        std::lock_guard lock(mutex_);
        armed_ = Clock::time_point::max() - Clock::duration(1);  // force a fresh arm below
        while (!timers_.empty() && timers_.begin()->first.first <= now) {
            auto timer = timers_.begin()->second;
            timers_.erase(timers_.begin());
            timer->scheduled_ = false;
            if (timer->interval_ > Duration::zero()) {
                // Missed periods are merged into one firing rather than replayed.
                auto next = later(timer->key_.first, timer->interval_);
                // With a deadline of 10 ms, an interval of 10 ms and now at 35 ms, 20 ms is
                // already past, so the next firing is at 45 ms. The result lies after now, which
                // lets the enclosing loop end.
                if (next <= now) next = later(now, timer->interval_);
                timer->key_ = {next, nextId_++};
                timer->scheduled_ = true;
                timers_.emplace(timer->key_, timer);
            }
            due.push_back(std::move(timer));
        }
        rearmTimerLocked();
    }
    for (auto& timer : due) {
        // Checked again here because an earlier callback in this batch may have invalidated a
        // later timer.
        if (timer->valid_) timer->callback_();
    }
}

RunLoop::FdSource::FdSource(std::weak_ptr<RunLoop> loop, std::uint64_t id, int fd, int watched,
                            std::uint32_t events, std::function<void(std::uint32_t)> callback)
    : loop_(std::move(loop)),
      id_(id),
      fd_(fd),
      watched_(watched),
      events_(events),
      callback_(std::move(callback)) {}

RunLoop::FdSource::~FdSource() {
    close(watched_);
}

// Brings the epoll set in line with enabled_ and removed_; registered_ records what epoll actually
// holds. If adding fails it stays false, which addFd takes as refusal.
void RunLoop::FdSource::updateLocked(RunLoop& loop) {
    bool want = enabled_ && !removed_;
    if (want == registered_) return;
    // A disabled source leaves the epoll set altogether: a hung-up descriptor would report
    // EPOLLHUP even with no events asked for.
    if (want) {
        epoll_event ev{};
        ev.events = toEpoll(events_);
        ev.data.u64 = id_;
        if (epoll_ctl(loop.epoll_, EPOLL_CTL_ADD, watched_, &ev) == 0) registered_ = true;
    } else {
        // Closing the duplicate would not do: epoll keeps the entry while the caller's descriptor
        // still refers to the same open file.
        epoll_ctl(loop.epoll_, EPOLL_CTL_DEL, watched_, nullptr);
        registered_ = false;
    }
}

void RunLoop::FdSource::setEnabled(bool enabled) {
    auto loop = loop_.lock();
    if (!loop) return;
    std::lock_guard lock(loop->mutex_);
    enabled_ = enabled;
    updateLocked(*loop);
}

void RunLoop::FdSource::remove() {
    auto loop = loop_.lock();
    if (!loop) return;
    // Locals are destroyed in reverse order, so declaring this before the lock lets a last
    // reference, and whatever the callback captured, go after the mutex is free.
    std::shared_ptr<FdSource> self;  // released after the lock
    std::lock_guard lock(loop->mutex_);
    if (removed_) return;
    removed_ = true;
    updateLocked(*loop);
    auto it = loop->fds_.find(id_);
    if (it != loop->fds_.end()) {
        self = std::move(it->second);
        loop->fds_.erase(it);
    }
}

RunLoop::Timer::Timer(std::weak_ptr<RunLoop> loop, std::function<void()> callback)
    : loop_(std::move(loop)), callback_(std::move(callback)) {}

void RunLoop::Timer::schedule(Duration delay, Duration interval) {
    auto loop = loop_.lock();
    if (!loop) return;
    std::lock_guard lock(loop->mutex_);
    // Read under the lock: either invalidate() comes later and takes the new entry out, or its
    // cleared flag is seen here.
    if (!valid_) return;
    loop->scheduleLocked(shared_from_this(), delay, interval);
}

void RunLoop::Timer::invalidate() {
    auto loop = loop_.lock();
    // Cleared even when the loop is gone, so isValid() turns false regardless. It is atomic
    // because fireTimers reads it without the lock.
    valid_ = false;
    if (!loop) return;
    std::shared_ptr<Timer> self;  // released after the lock
    std::lock_guard lock(loop->mutex_);
    // False for a one-shot that has already fired, which has no map entry left to take out.
    if (scheduled_) {
        auto it = loop->timers_.find(key_);
        if (it != loop->timers_.end()) {
            self = std::move(it->second);
            loop->timers_.erase(it);
        }
        scheduled_ = false;
        loop->rearmTimerLocked();
    }
}

bool RunLoop::Timer::isValid() const {
    return valid_;
}

}  // namespace platform::runloop
