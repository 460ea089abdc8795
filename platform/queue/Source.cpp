/*
 * Turns timer firings, signals and descriptor readiness into handler calls on a target queue.
 * Watch callbacks add to a pending count through merge(), and scheduleLocked() submits one
 * deliver() at a time, which empties the count, runs the handler without the lock, then rearms the
 * watch and reschedules. Cancelling detaches the watch, and the cancel handler is submitted once
 * no delivery is in flight. Signals take a detour through one process-wide hub, fed by a signalfd
 * and a pipe. A source's mutex is taken before the hub's, so the hub lets go of its own before
 * calling into a source.
 */
#include "platform/queue/Source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/queue/EventThread.h"

namespace platform::queue {

Source::Source(std::shared_ptr<Queue> queue) : queue_(queue ? std::move(queue) : Queue::global()) {}

Source::~Source() = default;

void Source::setEventHandler(Work handler) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // An empty handler is stored as null. The shared pointer lets deliver() keep the handler it is
    // running alive while that handler installs another one.
    handler_ = handler ? std::make_shared<Work>(std::move(handler)) : nullptr;
}

void Source::setCancelHandler(Work handler) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelHandler_ = std::move(handler);
}

void Source::resume() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    if (suspendCount_ == 0) {
        std::fprintf(stderr, "queue: resume() without a matching suspend() ignored\n");
        return;
    }
    // Only the step to zero schedules. After creation (count 1) and one suspend() (count 2), the
    // first resume() leaves 1 and does nothing; the second submits whatever was merged meanwhile.
    if (--suspendCount_ == 0) scheduleLocked();
}

void Source::suspend() {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
}

void Source::cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    detachLocked();
    // With a delivery under way the cancel handler follows it (see deliver()).
    if (!inFlight_) finishCancelLocked();
}

// Called from the destructors of the derived classes, not from ~Source(), because detachLocked()
// is virtual and the override is gone by the time the base destructor runs.
void Source::cancelFromDestructor() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    detachLocked();
    finishCancelLocked();  // no delivery can be under way: each one holds the source
}

bool Source::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::uint64_t Source::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void Source::merge(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // Counts add up while a delivery is in flight: three merge(1) calls during a running handler
    // lead to one further call with a pending count of 3.
    pending_ += count;
    scheduleLocked();
}

void Source::scheduleLocked() {
    if (cancelled_ || inFlight_ || suspendCount_ > 0 || pending_ == 0) return;
    // Stays set from submission until deliver() ends, which keeps handler calls from overlapping
    // on a concurrent queue. The block's shared reference keeps the source alive until then.
    // submit() is called with mutex_ held and deliver() locks it again, so the block must not run
    // inline here.
    inFlight_ = true;
    queue_->submit([self = shared_from_this()] { self->deliver(); });
}

void Source::deliver() {
    std::shared_ptr<Work> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            inFlight_ = false;
            finishCancelLocked();
            return;
        }
        if (suspendCount_ > 0) {  // suspended after this delivery was queued: resume() redoes it
            // pending_ is left as it is, so the resume() that brings the count to zero finds it
            // and submits a new delivery.
            inFlight_ = false;
            return;
        }
        data_ = measure(pending_);
        pending_ = 0;
        handler = handler_;
    }
    // Runs unlocked, so the handler may call data(), suspend(), cancel() or setEventHandler() on
    // its own source. With no handler set, the events are still consumed.
    if (handler && *handler) (*handler)();
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    if (cancelled_) {
        finishCancelLocked();
        return;
    }
    // Rearming comes after the handler has returned, and a cancelled source never gets here.
    // scheduleLocked() then picks up events merged during the call.
    rearmLocked();
    scheduleLocked();
}

void Source::finishCancelLocked() {
    // The handlers leave the source here, and are destroyed on the queue rather than under
    // the lock, as what they hold may call back into the source.
    auto cancel = std::move(cancelHandler_);
    cancelHandler_ = nullptr;
    auto event = std::move(handler_);
    handler_ = nullptr;
    if (!cancel && !event) return;
    // The block captures the handlers but not the source, as this also runs from a destructor,
    // where shared_from_this() no longer works. It drops its event handler before calling the
    // cancel handler.
    queue_->submit([cancel = std::move(cancel), event = std::move(event)]() mutable {
        event.reset();
        if (cancel) cancel();
    });
}

// Timers ---------------------------------------------------------------------------------

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> queue) {
    return std::make_shared<TimerSource>(std::move(queue));
}

TimerSource::~TimerSource() {
    cancelFromDestructor();
}

void TimerSource::setTimer(Duration start, Duration interval, Duration) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    // An interval of zero stands for a one-shot timer in the call to the run loop; kForever and
    // negative values are mapped to it.
    Duration every = interval == kForever || interval <= Duration::zero() ? Duration::zero() : interval;
    if (timer_) {
        timer_->schedule(start, every);
    } else {
        // The timer callback holds only a weak reference. A shared one would form a cycle through
        // timer_, and dropping the last outside reference would not cancel the source.
        std::weak_ptr<TimerSource> weak = std::static_pointer_cast<TimerSource>(shared_from_this());
        timer_ = eventLoop()->addTimer(start, every, [weak] {
            if (auto self = weak.lock()) self->merge(1);
        });
    }
}

void TimerSource::detachLocked() {
    if (timer_) timer_->invalidate();
    timer_.reset();
}

// Signals --------------------------------------------------------------------------------

namespace {

// A signal handler gets no context argument, so the pipe's write end has to be global. It is -1
// until the hub has its pipe.
std::atomic<int> gForwardFd{-1};

// Runs in whatever thread left the signal unblocked; only async-signal-safe calls.
void forwardSignal(int signo) {
    // write() may change errno, which the interrupted code could be about to read. Signal numbers
    // accepted below fit in one byte.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    int fd = gForwardFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t r = write(fd, &byte, 1);
        (void)r;
    }
    errno = saved;
}

bool acceptableSignal(int signo) {
    if (signo < 1 || signo >= NSIG) return false;
    // The runtime's own real-time signals (below SIGRTMIN) cannot be blocked.
    if (signo > SIGSYS && signo < SIGRTMIN) return false;
    // SIGKILL and SIGSTOP can be neither caught nor blocked, and a fault raised while its signal
    // is blocked kills the process, so these cannot be routed to a queue.
    switch (signo) {
        case SIGKILL:
        case SIGSTOP:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
            return false;
        default:
            return true;
    }
}

}  // namespace

// One signalfd for all signal sources. Threads that keep a signal unblocked run a forwarding
// handler that reaches the same sources through a pipe, so no signal that has a source ever
// takes its default action.
class SignalHub {
  public:
    static SignalHub& instance() {
        // Never destroyed, as the event thread's callbacks and sources released during process
        // exit still use it.
        static auto* hub = new SignalHub;
        return *hub;
    }

    bool add(SignalSource& source, std::error_code* error) {
        std::lock_guard lock(mutex_);
        if (signalFd_ < 0 || pipe_[0] < 0) {
            if (error) *error = std::error_code(EMFILE, std::generic_category());
            return false;
        }
        int signo = source.signo_;
        auto& list = sources_[signo];
        // Only the first source of a signal installs the handler. Doing it again for a second one
        // would save forwardSignal itself as the disposition to restore.
        if (list.empty()) {
            sigaddset(&mask_, signo);
            signalfd(signalFd_, &mask_, 0);
            struct sigaction action {};
            action.sa_handler = forwardSignal;
            action.sa_flags = SA_RESTART;
            sigfillset(&action.sa_mask);
            struct sigaction old {};
            sigaction(signo, &action, &old);
            saved_[signo] = old;
        }
        list.push_back(&source);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signo);
        // Blocking comes last: a signal arriving before this line runs forwardSignal, one arriving
        // after it waits for the signalfd, and neither meets the default action.
        pthread_sigmask(SIG_BLOCK, &one, nullptr);
        return true;
    }

    void remove(SignalSource& source) {
        std::lock_guard lock(mutex_);
        int signo = source.signo_;
        auto& list = sources_[signo];
        list.erase(std::remove(list.begin(), list.end(), &source), list.end());
        // Other sources of the same signal still need the mask entry and the handler.
        if (!list.empty()) return;
        sources_.erase(signo);
        // The signal stays blocked where it was; its disposition goes back to what it was.
        sigdelset(&mask_, signo);
        signalfd(signalFd_, &mask_, 0);
        auto it = saved_.find(signo);
        if (it != saved_.end()) {
            sigaction(signo, &it->second, nullptr);
            saved_.erase(it);
        }
    }

  private:
    SignalHub() {
        sigemptyset(&mask_);
        signalFd_ = signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC);
        if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
        if (signalFd_ < 0 || pipe_[0] < 0) {
            std::perror("queue: cannot set up signal delivery");
            return;
        }
        gForwardFd.store(pipe_[1]);
        auto loop = eventLoop();
        signalWatch_ =
            loop->addFd(signalFd_, runloop::RunLoop::kReadable, [this](std::uint32_t) { readSignalFd(); });
        pipeWatch_ =
            loop->addFd(pipe_[0], runloop::RunLoop::kReadable, [this](std::uint32_t) { readPipe(); });
    }

    void readSignalFd() {
        std::map<int, std::uint64_t> counts;
        signalfd_siginfo info[16];
        // Under the lock only to order the read with mask changes for race checkers; the
        // descriptor is non-blocking.
        std::unique_lock lock(mutex_);
        // Reads until the descriptor is empty: with 20 records waiting, the first read returns 16,
        // the second 4, and the third fails and ends the loop.
        for (;;) {
            ssize_t n = read(signalFd_, info, sizeof info);
            if (n <= 0) break;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
                ++counts[static_cast<int>(info[i].ssi_signo)];
            }
        }
        // deliver() locks mutex_ itself, and the mutex is not recursive.
        lock.unlock();
        deliver(counts);
    }

    void readPipe() {
        std::map<int, std::uint64_t> counts;
        unsigned char bytes[64];
        for (;;) {
            ssize_t n = read(pipe_[0], bytes, sizeof bytes);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) ++counts[bytes[i]];
        }
        deliver(counts);
    }

    void deliver(const std::map<int, std::uint64_t>& counts) {
        // Declared outside the locked block on purpose: if one of these references turns out to be
        // the last, the source's destructor calls remove(), which needs mutex_.
        std::vector<std::pair<std::shared_ptr<SignalSource>, std::uint64_t>> targets;
        {
            std::lock_guard lock(mutex_);
            for (auto& [signo, count] : counts) {
                auto it = sources_.find(signo);
                if (it == sources_.end()) continue;
                // A source being destroyed is still listed until its destructor removes it
                // (under this lock), but it can no longer be locked.
                for (SignalSource* s : it->second) {
                    if (auto strong = std::static_pointer_cast<SignalSource>(s->weak_from_this().lock())) {
                        targets.emplace_back(std::move(strong), count);
                    }
                }
            }
        }
        for (auto& [source, count] : targets) source->merge(count);
    }

    std::mutex mutex_;
    sigset_t mask_;
    int signalFd_ = -1;
    int pipe_[2] = {-1, -1};
    std::map<int, std::vector<SignalSource*>> sources_;
    std::map<int, struct sigaction> saved_;
    std::shared_ptr<runloop::RunLoop::FdSource> signalWatch_;
    std::shared_ptr<runloop::RunLoop::FdSource> pipeWatch_;
};

std::shared_ptr<SignalSource> SignalSource::create(int signo, std::shared_ptr<Queue> queue,
                                                   std::error_code* error) {
    if (!acceptableSignal(signo)) {
        if (error) *error = std::error_code(EINVAL, std::generic_category());
        return nullptr;
    }
    auto source = std::make_shared<SignalSource>(signo, std::move(queue));
    // Held while registering, so a signal that arrives at once waits in merge() until registered_
    // is set. On failure, cancelled_ keeps the destructor from detaching, and the lock is released
    // before the source is destroyed.
    std::lock_guard lock(source->mutex_);
    if (!SignalHub::instance().add(*source, error)) {
        source->cancelled_ = true;  // nothing to detach
        return nullptr;
    }
    source->registered_ = true;
    return source;
}

SignalSource::~SignalSource() {
    cancelFromDestructor();
}

void SignalSource::detachLocked() {
    if (registered_) SignalHub::instance().remove(*this);
    registered_ = false;
}

std::vector<std::shared_ptr<SignalSource>> createStopSignalSources(std::shared_ptr<Queue> queue,
                                                                   std::function<void(const char* name)> handler) {
    std::vector<std::shared_ptr<SignalSource>> sources;
    for (auto [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
        auto source = SignalSource::create(signo, queue);
        // A signal that cannot be watched is skipped, so the result may hold fewer than two
        // sources, or none.
        if (!source) continue;
        source->setEventHandler([handler, name = name] { handler(name); });
        source->resume();
        sources.push_back(std::move(source));
    }
    return sources;
}

// File descriptors -----------------------------------------------------------------------

std::shared_ptr<FdSource> FdSource::create(int fd, Kind kind, std::shared_ptr<Queue> queue,
                                           std::error_code* error) {
    auto source = std::make_shared<FdSource>(fd, kind, std::move(queue));
    std::weak_ptr<FdSource> weak = source;
    auto watch =
        eventLoop()->addFd(fd, kind == Kind::Read ? runloop::RunLoop::kReadable : runloop::RunLoop::kWritable,
                           [weak](std::uint32_t) {
                               if (auto self = weak.lock()) self->ready();
                           });
    // Saved right after addFd(), before locking or other calls can overwrite it.
    int err = errno;
    std::lock_guard lock(source->mutex_);
    if (!watch) {
        if (error) *error = std::error_code(err, std::generic_category());
        source->cancelled_ = true;
        return nullptr;
    }
    // The event thread may already have called ready() before this assignment, which is why
    // ready() tests watch_ for null.
    source->watch_ = std::move(watch);
    return source;
}

FdSource::~FdSource() {
    cancelFromDestructor();
}

void FdSource::ready() {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        // Level-triggered: keep quiet until the handler has had its turn.
        if (watch_) watch_->setEnabled(false);
    }
    // Outside the block above, as merge() locks the same mutex.
    merge(1);
}

void FdSource::rearmLocked() {
    // If unread data remains, the level-triggered watch reports it again, so a handler need not
    // drain the descriptor in one call.
    if (watch_) watch_->setEnabled(true);
}

std::uint64_t FdSource::measure(std::uint64_t pending) {
    if (kind_ == Kind::Write) return pending;
    int available = 0;
    // When the byte count cannot be had, 1 is reported rather than 0, which would read as end of
    // file.
    if (ioctl(fd_, FIONREAD, &available) != 0) return 1;
    return available > 0 ? static_cast<std::uint64_t>(available) : 0;
}

void FdSource::detachLocked() {
    if (watch_) watch_->remove();
    watch_.reset();
}

}  // namespace platform::queue
