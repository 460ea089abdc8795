#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/queue/Source.h"

// Watches the process state of one app (by bundle identifier). An app's process ending is
// seen at once through a pidfd; an app starting is seen by looking at the process table
// every 100 ms while the app is not running, and its process being stopped (suspended) or
// continued every 250 ms while it runs.
namespace platform::procstate {

enum State : uint32_t {
    kStateUnknown = 0,
    kStateNotRunning = 1,
    kStateRunning = 2,  // running in the background
    kStateSuspended = 3,  // its process is stopped (SIGSTOP, SIGTSTP, a tracer)
    kStateForeground = 4,
};
// A mask selects states by bit (1 << state); kAllStates takes every report.
inline constexpr uint32_t kAllStates = 0xffffffff;

struct Info {
    State state = kStateUnknown;
    pid_t pid = 0;  // 0 when not running
};

class Monitor : public std::enable_shared_from_this<Monitor> {
  public:
    using Handler = std::function<void(const std::shared_ptr<Monitor>&, const Info&)>;
    static std::shared_ptr<Monitor> create(std::string bundleIdentifier, uint32_t stateMask,
                                           std::shared_ptr<platform::queue::Queue> queue);
    ~Monitor();

    // Called on the queue with each change of state that the mask selects.
    void setHandler(Handler handler);
    // The current state, looked up now.
    Info currentInfo() const;
    // The current state, handed to `handler` on the queue.
    void requestCurrentInfo(Handler handler);
    void invalidate();

  private:
    Monitor(std::string bundleIdentifier, uint32_t stateMask, std::shared_ptr<platform::queue::Queue> queue);
    void startWatching();
    void poll();
    void report(Info info);

    const std::string bundleIdentifier_;
    const uint32_t mask_;
    const std::shared_ptr<platform::queue::Queue> queue_;
    mutable std::mutex mutex_;
    Handler handler_;
    bool invalidated_ = false;
    Info last_;
    std::shared_ptr<platform::queue::FdSource> exitWatch_;
    std::shared_ptr<platform::queue::TimerSource> startPoll_;
    int pidfd_ = -1;
};

}  // namespace platform::procstate
