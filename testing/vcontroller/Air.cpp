/*
 * One thread runs the whole virtual radio: it polls the watched descriptors, fires due timers and
 * flushes queued output, all under one recursive lock that test threads take too. Each round of
 * run() builds its poll set from the watches, sleeps until a descriptor or the earliest timer is
 * ready, and then calls back with the lock held, so a callback may itself schedule, cancel or
 * change watches. New timers and watches write to an eventfd so that a sleeping poll takes them
 * into account. Callers of waitUntil() are woken at the end of a round.
 */
#include "testing/vcontroller/Air.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "testing/vcontroller/Controller.h"

namespace zelko::testing::vcontroller {

using Clock = std::chrono::steady_clock;

Air::Air() : Air(Options{}) {}

Air::Air(Options options) : options_(options) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
    // The thread starts last because run() polls the wake descriptor at once.
    thread_ = std::thread([this] { run(); });
}

Air::~Air() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake();
    // Joining comes before the controllers are destroyed, since timers and watches call into them.
    // The lock must be free here, or run() could not take it to see stop_.
    thread_.join();
    std::lock_guard lock(mu_);
    controllers_.clear();
    ::close(wakeFd_);
}

Controller& Air::addController() {
    return addController(ControllerConfig{});
}

Controller& Air::addController(const ControllerConfig& config) {
    std::lock_guard lock(mu_);
    ControllerConfig c = config;
    if (c.address.isZero()) {
        // Numbers count from one: the first controller gets the wire bytes 01 00 00 00 5A 02.
        size_t n = controllers_.size() + 1;
        c.address.wire = {uint8_t(n), uint8_t(n >> 8), 0x00, 0x00, 0x5A, 0x02};
    }
    controllers_.push_back(std::make_unique<Controller>(*this, controllers_.size(), c));
    return *controllers_.back();
}

std::vector<Controller*> Air::controllers() {
    std::lock_guard lock(mu_);
    std::vector<Controller*> v;
    for (auto& c : controllers_) v.push_back(c.get());
    return v;
}

Controller* Air::controller(size_t index) {
    std::lock_guard lock(mu_);
    return index < controllers_.size() ? controllers_[index].get() : nullptr;
}

void Air::setTimeScale(double scale) {
    std::lock_guard lock(mu_);
    options_.timeScale = scale;
}

bool Air::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The wait releases one level of the recursive lock, so a caller that already holds it would
    // keep the air's thread out.
    return changedCv_.wait_for(lock, timeout, done);
}

Air::TimerId Air::schedule(double ms, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    TimerId id = nextTimer_++;
    auto when = Clock::now() + std::chrono::microseconds(int64_t(std::max(0.0, ms) * 1000));
    timers_.emplace(when, std::make_pair(id, std::move(fn)));
    wake();
    return id;
}

void Air::cancel(TimerId id) {
    if (!id) return;
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == id) {
            timers_.erase(it);
            return;
        }
    }
    cancelledDue_.insert(id);  // may be in the batch that is running now
}

double Air::scaled(double realMs, double floorMs) const {
    // With a scale of 0.1, 2 ms becomes 0.2 ms and a floor of 1 raises it to 1 ms.
    return std::max(floorMs, realMs * options_.timeScale);
}

int Air::addWatch(Watch w) {
    std::lock_guard lock(mu_);
    int id = nextWatch_++;
    watches_[id] = std::move(w);
    wake();
    return id;
}

void Air::removeWatch(int id) {
    std::lock_guard lock(mu_);
    watches_.erase(id);
}

void Air::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
}

void Air::changed() {
    changedCv_.notify_all();
}

void Air::run() {
    // A host that closes its end of a pipe turns the next write into EPIPE, never a signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::vector<pollfd> fds;
    std::vector<int> ids;
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(mu_);
            if (stop_) return;
            fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
            ids.assign(1, 0);
            for (auto& [id, w] : watches_) {
                short events = w.onReadable ? POLLIN : 0;
                if (w.wantsWrite && w.wantsWrite()) events |= POLLOUT;
                fds.push_back(pollfd{w.fd, events, 0});
                ids.push_back(id);
            }
            if (!timers_.empty()) {
                auto d = timers_.begin()->first - Clock::now();
                auto ms = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
                // Rounds up, so 1500 us sleeps 2 ms; rounding down would spin on zero time-outs
                // just before a timer is due.
                timeoutMs = ms <= 0 ? 0 : int((ms + 999) / 1000);
            }
        }
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) return;
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            while (::read(wakeFd_, &v, sizeof v) > 0) {
            }
        }
        for (size_t i = 1; i < fds.size() && n > 0; ++i) {
            if (!fds[i].revents) continue;
            auto it = watches_.find(ids[i]);
            // An earlier callback of this round may have removed the watch.
            if (it == watches_.end() || it->second.fd != fds[i].fd) continue;
            if (fds[i].revents & POLLOUT) {
                // The callback is copied because it may remove its own watch while it runs.
                auto fn = it->second.onWritable;
                if (fn) fn();
            }
            it = watches_.find(ids[i]);
            if (it == watches_.end()) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                auto fn = it->second.onReadable;
                if (fn) fn();
            }
        }
        auto now = Clock::now();
        // Due timers leave the map first, so a timer scheduled by a callback waits for the next
        // round.
        std::vector<std::pair<TimerId, std::function<void()>>> due;
        while (!timers_.empty() && timers_.begin()->first <= now) {
            due.push_back(std::move(timers_.begin()->second));
            timers_.erase(timers_.begin());
        }
        // Drops ids noted before this batch; from here on the set holds only timers cancelled by
        // the batch's own callbacks.
        cancelledDue_.clear();
        for (auto& [id, fn] : due)
            if (!cancelledDue_.count(id)) fn();
        cancelledDue_.clear();
        // What this round queued for the hosts leaves now, one write per host.
        ids.clear();
        // Ids are collected first because onWritable may change the watches.
        for (auto& [id, w] : watches_)
            if (w.onWritable && w.wantsWrite && w.wantsWrite()) ids.push_back(id);
        for (int id : ids) {
            auto it = watches_.find(id);
            if (it == watches_.end()) continue;
            auto fn = it->second.onWritable;
            fn();
        }
        changedCv_.notify_all();
    }
}

}  // namespace zelko::testing::vcontroller
