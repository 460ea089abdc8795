#include "platform/thread/Thread.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <vector>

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

namespace {

// sched_setattr(2) has no glibc wrapper; its attribute record as the kernel defines it.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
constexpr std::uint32_t kSchedDeadline = 6;
// A deadline thread may not create threads unless its children start on the normal policy;
// without it, a queue that needs a new worker on such a thread waits for it for ever.
constexpr std::uint64_t kSchedFlagResetOnFork = 1;

}  // namespace

bool setTimeConstraint(pthread_t thread, std::uint64_t period, std::uint64_t computation, std::uint64_t constraint,
                       bool) {
    // The deadline policy can be given to the calling thread only (the kernel wants its id),
    // and it has no notion of preemptibility, so a request without a period changes nothing.
    int err = 0;
    if (!pthread_equal(thread, pthread_self()) || period == 0) {
        err = EINVAL;
    } else {
        SchedAttr attr{};
        attr.size = sizeof attr;
        attr.policy = kSchedDeadline;
        attr.flags = kSchedFlagResetOnFork;
        attr.runtime = computation;
        attr.deadline = constraint;
        attr.period = period;
        if (::syscall(SYS_sched_setattr, 0, &attr, 0) != 0) err = errno;
    }
    if (err == 0) return true;
    logOnce("time-constraint/" + std::to_string(err),
            "thread " + nameOf(thread) + ": time-constraint scheduling (SCHED_DEADLINE) not available (" + std::strerror(err) +
                "), keeping the current policy");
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

namespace {

// The calling thread's own credentials (the kernel keeps them per thread).
struct Credentials {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;
    bool operator==(const Credentials&) const = default;
};

Credentials currentCredentials() {
    Credentials c;
    syscall(SYS_getresuid, &c.ruid, &c.euid, &c.suid);
    syscall(SYS_getresgid, &c.rgid, &c.egid, &c.sgid);
    long n = syscall(SYS_getgroups, 0, nullptr);
    if (n > 0) {
        c.groups.resize(size_t(n));
        n = syscall(SYS_getgroups, n, c.groups.data());
        c.groups.resize(n > 0 ? size_t(n) : 0);
    }
    return c;
}

// A thread with the process's own credentials that creates threads for those without them.
struct Spawner {
    Credentials original;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> requests;

    void run() {
        for (;;) {
            std::function<void()> request;
            {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return !requests.empty(); });
                request = std::move(requests.front());
                requests.pop_front();
            }
            request();
        }
    }
};

std::atomic<Spawner*> gSpawner{nullptr};

void* spawnerMain(void* arg) {
    static_cast<Spawner*>(arg)->run();
    return nullptr;
}

// pthread_create from the spawner when the caller's credentials are not the process's own.
int createThread(pthread_t* handle, void* (*main)(void*), void* arg) {
    Spawner* spawner = gSpawner.load();
    if (!spawner || currentCredentials() == spawner->original) return pthread_create(handle, nullptr, main, arg);
    // The new thread takes the caller's signal mask, as it would from the caller itself.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    int err = 0;
    {
        std::lock_guard lock(spawner->mutex);
        spawner->requests.push_back([&] {
            sigset_t own;
            pthread_sigmask(SIG_SETMASK, &mask, &own);
            int e = pthread_create(handle, nullptr, main, arg);
            pthread_sigmask(SIG_SETMASK, &own, nullptr);
            std::lock_guard l(m);
            err = e;
            finished = true;
            done.notify_one();
        });
    }
    spawner->cv.notify_one();
    std::unique_lock lock(m);
    done.wait(lock, [&] { return finished; });
    return err;
}

}  // namespace

void keepProcessCredentialsForNewThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* spawner = new Spawner;  // lives as long as the process
        spawner->original = currentCredentials();
        sigset_t set = asyncSignals(), old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        pthread_t handle;
        int err = pthread_create(&handle, nullptr, spawnerMain, spawner);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (err != 0) {
            delete spawner;
            return;
        }
        pthread_detach(handle);
        gSpawner.store(spawner);
    });
}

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
    int err = createThread(&handle_, threadMain, start);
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
