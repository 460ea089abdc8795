#include "platform/thread/Thread.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace platform::thread {

namespace {

std::mutex& hookMutex() {
    static auto* m = new std::mutex;
    return *m;
}

LogHook& hook() {
    static auto* h = new LogHook;
    return *h;
}

void logLine(const std::string& line) {
    LogHook h;
    {
        std::lock_guard lock(hookMutex());
        h = hook();
    }
    if (h) {
        h(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// Logs a given fall-back once per process: pool threads come and go and would repeat it.
void logOnce(const std::string& key, const std::string& line) {
    static auto* seen = new std::set<std::string>;
    {
        std::lock_guard lock(hookMutex());
        if (!seen->insert(key).second) return;
    }
    logLine(line);
}

std::string nameOf(pthread_t thread) {
    char buf[32] = {};
    if (pthread_getname_np(thread, buf, sizeof buf) != 0) return "?";
    return buf;
}

sigset_t asyncSignals() {
    sigset_t set;
    sigfillset(&set);
    // Faults must still reach their handlers (and the sanitizers'); blocking them would only
    // turn a fault into a silent kill.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&set, sig);
    return set;
}

struct Start {
    Options options;
    std::function<void()> body;
};

void* threadMain(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->options.name.empty()) setCurrentName(start->options.name);
    if (start->options.priority) setCurrentPriority(*start->options.priority);
    auto body = std::move(start->body);
    start.reset();
    if (body) body();
    return nullptr;
}

}  // namespace

std::string truncateName(std::string_view name) {
    if (name.size() <= kMaxNameLength) return std::string(name);
    std::size_t cut = kMaxNameLength;
    // Back off continuation bytes so that no UTF-8 sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

bool setCurrentName(std::string_view name) {
    return pthread_setname_np(pthread_self(), truncateName(name).c_str()) == 0;
}

std::string currentName() {
    return nameOf(pthread_self());
}

PriorityResult setPriority(pthread_t thread, int priority) {
    int lo = sched_get_priority_min(SCHED_RR);
    int hi = sched_get_priority_max(SCHED_RR);
    int err = 0;
    if (priority < lo || priority > hi) {
        err = EINVAL;
    } else {
        sched_param param{};
        param.sched_priority = priority;
        err = pthread_setschedparam(thread, SCHED_RR, &param);
    }
    if (err == 0) return PriorityResult::RealTime;
    logOnce("rr/" + std::to_string(priority) + "/" + std::to_string(err),
            "thread " + nameOf(thread) + ": SCHED_RR priority " + std::to_string(priority) +
                " not available (" + std::strerror(err) + "), keeping the current policy");
    return PriorityResult::FellBack;
}

PriorityResult setCurrentPriority(int priority) {
    return setPriority(pthread_self(), priority);
}

bool setTimeConstraint(pthread_t thread, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
    logOnce("time-constraint",
            "thread " + nameOf(thread) + ": time-constraint scheduling is not available on this system");
    return false;
}

void setLogHook(LogHook h) {
    std::lock_guard lock(hookMutex());
    hook() = std::move(h);
}

void blockAsyncSignals() {
    sigset_t set = asyncSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Thread::Thread(std::string name, std::function<void()> body)
    : Thread(Options{std::move(name), std::nullopt, false}, std::move(body)) {}

Thread::Thread(Options options, std::function<void()> body) {
    bool block = options.blockAsyncSignals;
    auto* start = new Start{std::move(options), std::move(body)};
    // The new thread inherits the creator's mask: blocking around pthread_create leaves no
    // window in which the new thread could take a signal.
    sigset_t old;
    if (block) {
        sigset_t set = asyncSignals();
        pthread_sigmask(SIG_BLOCK, &set, &old);
    }
    int err = pthread_create(&handle_, nullptr, threadMain, start);
    if (block) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        delete start;
        errno = err;
        return;
    }
    started_ = true;
}

Thread::~Thread() {
    if (started_) join();
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (started_) join();
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

void Thread::join() {
    if (!started_) return;
    started_ = false;
    if (pthread_equal(handle_, pthread_self())) {
        // Joining oneself would deadlock; let the thread end on its own.
        pthread_detach(handle_);
        return;
    }
    pthread_join(handle_, nullptr);
}

void Thread::detach() {
    if (!started_) return;
    started_ = false;
    pthread_detach(handle_);
}

}  // namespace platform::thread
