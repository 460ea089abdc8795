#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Named threads and scheduling requests. A scheduling request that the system does not
// permit never fails the caller's work: the thread keeps its current policy and one line
// says so (standard error, or the hook installed with setLogHook).
namespace platform::thread {

// The kernel keeps 15 bytes of a thread name (16 with the terminating NUL).
inline constexpr std::size_t kMaxNameLength = 15;

// The name cut to at most kMaxNameLength bytes, never inside a UTF-8 sequence.
std::string truncateName(std::string_view name);

// Names the calling thread (truncated as above). False when the system refused.
bool setCurrentName(std::string_view name);
std::string currentName();

enum class PriorityResult {
    RealTime,  // SCHED_RR at the requested priority
    FellBack,  // not permitted here; the thread keeps its policy (logged)
};

// Requests round-robin real-time scheduling at `priority` for a thread.
PriorityResult setPriority(pthread_t thread, int priority);
PriorityResult setCurrentPriority(int priority);

// Time-constraint scheduling: the calling thread gets SCHED_DEADLINE with `computation` as its
// runtime, `constraint` as its deadline and `period` (nanoseconds of CLOCK_MONOTONIC, the host
// clock). False when the kernel does not grant it (unprivileged processes, another thread, a
// period of 0); the thread then keeps its policy (such as SCHED_RR) and one line says so.
bool setTimeConstraint(pthread_t thread, std::uint64_t period, std::uint64_t computation,
                       std::uint64_t constraint, bool preemptible);

// Receives the fall-back lines in place of standard error; an empty hook restores stderr.
using LogHook = std::function<void(std::string_view line)>;
void setLogHook(LogHook hook);

// Blocks every asynchronous signal in the calling thread (the synchronous ones, such as
// SIGSEGV, stay deliverable). Threads that serve queues use it so that signals reach the
// signal sources instead of arbitrary worker threads.
void blockAsyncSignals();

// A new thread starts with the credentials of the thread that creates it. A process whose
// threads take other users' credentials for a while (per-thread switches) calls this once,
// early, while its credentials are still its own: from then on, a thread created by a thread
// whose credentials differ from those is created on its behalf by a thread that kept them,
// so that worker threads a switched thread happens to start never run as that user.
void keepProcessCredentialsForNewThreads();

struct Options {
    std::string name;                // truncated to kMaxNameLength
    std::optional<int> priority;     // SCHED_RR request made by the new thread itself
    bool blockAsyncSignals = false;  // start with every asynchronous signal blocked
};

// A started thread. Unlike std::thread, destroying a joinable Thread joins it.
class Thread {
  public:
    Thread() = default;
    Thread(std::string name, std::function<void()> body);
    Thread(Options options, std::function<void()> body);
    ~Thread();

    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // False when the thread could not be created (errno is set); the body then never runs.
    bool started() const { return started_; }
    bool joinable() const { return started_; }
    void join();
    void detach();
    pthread_t nativeHandle() const { return handle_; }

  private:
    pthread_t handle_{};
    bool started_ = false;
};

}  // namespace platform::thread
