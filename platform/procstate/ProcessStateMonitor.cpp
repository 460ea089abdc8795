/*
 * Turns lookups in the process table into reports of one app's state changes. setHandler() starts
 * a pidfd source and a timer, and both lead to poll(), which compares a fresh lookup with last_.
 * On a difference it drops both sources, reports, and starts watching again for the new pid. The
 * mutex guards what these steps share and is released before a handler runs.
 */
#include "platform/procstate/ProcessStateMonitor.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/apps/Apps.h"

namespace platform::procstate {

namespace {

// A process stopped by a signal (SIGSTOP, SIGTSTP) or a tracer is what this system has of a
// suspended app: it holds its resources but runs no code until it is continued.
bool isStopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that ended since its pid was looked up has no stat line and counts as not stopped.
    if (!std::getline(in, line)) return false;
    // The state follows the command name, which is in parentheses and may hold any byte.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    // In "42 (my app) T 1" the last ')' is at index 10, so the state is at index 12.
    char state = line[close + 2];
    return state == 'T' || state == 't';
}

}  // namespace

std::shared_ptr<Monitor> Monitor::create(std::string bundleIdentifier, uint32_t stateMask,
                                         std::shared_ptr<platform::queue::Queue> queue) {
    std::shared_ptr<Monitor> m(new Monitor(std::move(bundleIdentifier), stateMask, std::move(queue)));
    // The baseline for poll(): the state at creation is not reported, just differences from it.
    m->last_ = m->currentInfo();
    return m;
}

Monitor::Monitor(std::string bundleIdentifier, uint32_t stateMask,
                 std::shared_ptr<platform::queue::Queue> queue)
    : bundleIdentifier_(std::move(bundleIdentifier)), mask_(stateMask), queue_(std::move(queue)) {}

// Can run while watching is active, because the sources' handlers hold weak references. The
// sources are cancelled before their descriptor is closed.
Monitor::~Monitor() {
    if (exitWatch_) exitWatch_->cancel();
    if (startPoll_) startPoll_->cancel();
    if (pidfd_ >= 0) ::close(pidfd_);
}

Info Monitor::currentInfo() const {
    pid_t pid = platform::apps::processIDForApplication(bundleIdentifier_);
    if (pid <= 0) return Info{kStateNotRunning, 0};
    return Info{isStopped(pid) ? kStateSuspended : kStateRunning, pid};
}

void Monitor::setHandler(Handler handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return;
        handler_ = std::move(handler);
    }
    startWatching();
}

void Monitor::requestCurrentInfo(Handler handler) {
    std::weak_ptr<Monitor> weak = shared_from_this();
    // Looked up on the caller's thread, so the handler gets the state as of this call, even if the
    // queue runs it later.
    Info info = currentInfo();
    queue_->async([weak, handler, info] {
        if (auto self = weak.lock())
            if (handler) handler(self, info);
    });
}

void Monitor::invalidate() {
    std::shared_ptr<platform::queue::FdSource> watch;
    std::shared_ptr<platform::queue::TimerSource> poll;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        invalidated_ = true;
        handler_ = nullptr;
        // Moved out under the lock and cancelled after it, so cancel() does not run with the mutex
        // held.
        watch = std::move(exitWatch_);
        poll = std::move(startPoll_);
    }
    if (watch) watch->cancel();
    if (poll) poll->cancel();
}

void Monitor::startWatching() {
    std::weak_ptr<Monitor> weak = shared_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    // A handler may call invalidate() during report(); poll() then comes here and must not start
    // new sources.
    if (invalidated_) return;
    if (last_.pid > 0) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, last_.pid, 0));
        if (fd >= 0) {
            if (pidfd_ >= 0) ::close(pidfd_);
            pidfd_ = fd;
            exitWatch_ = platform::queue::FdSource::create(fd, platform::queue::FdSource::Kind::Read, queue_);
            if (exitWatch_) {
                exitWatch_->setEventHandler([weak] {
                    if (auto self = weak.lock()) self->poll();
                });
                exitWatch_->resume();
            }
        }
    }
    // Not running: look for a start every 100 ms. Running: the pidfd tells the end at once, but
    // a stop or a continue shows only in the process table, looked at every 250 ms.
    const auto period = std::chrono::milliseconds(exitWatch_ ? 250 : 100);
    startPoll_ = platform::queue::TimerSource::create(queue_);
    startPoll_->setTimer(period, period);
    startPoll_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->poll();
    });
    startPoll_->resume();
}

void Monitor::poll() {
    Info now = currentInfo();
    std::shared_ptr<platform::queue::FdSource> watch;
    std::shared_ptr<platform::queue::TimerSource> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_ || (now.state == last_.state && now.pid == last_.pid)) return;
        last_ = now;
        // Leaves exitWatch_ null, which startWatching() relies on: if the app has ended, no new
        // watch is made and the period becomes 100 ms.
        watch = std::move(exitWatch_);
        timer = std::move(startPoll_);
    }
    if (watch) watch->cancel();
    if (timer) timer->cancel();
    report(now);
    startWatching();
}

void Monitor::report(Info info) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With a mask of 4 (1 << kStateRunning), kStateNotRunning gives bit 2, and 4 & 2 is 0, so
        // nothing is reported.
        if (invalidated_ || !(mask_ & (1u << info.state))) return;
        handler = handler_;
    }
    // Called on a copy outside the lock, so the handler may itself call invalidate() or
    // setHandler().
    if (handler) handler(shared_from_this(), info);
}

}  // namespace platform::procstate
