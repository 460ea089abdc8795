#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/vcontroller/Hci.h"

namespace zelko::testing::vcontroller {

class Controller;
struct ControllerConfig;

// The radio medium shared by a set of virtual controllers. One thread serves every transport
// and timer of the air; all controller state is guarded by one lock, so controllers can be
// driven from tests while the air runs.
class Air {
  public:
    struct Options {
        // Radio timings (inquiry length, page and accept time-outs, advertising intervals) are
        // multiplied by this factor so that tests do not wait for real-world durations.
        double timeScale = 0.1;
    };

    Air();
    explicit Air(Options options);
    ~Air();
    Air(const Air&) = delete;
    Air& operator=(const Air&) = delete;

    // Creates a controller; without an address in `config` a unique public address is given.
    Controller& addController();
    Controller& addController(const ControllerConfig& config);
    std::vector<Controller*> controllers();
    Controller* controller(size_t index);

    double timeScale() const { return options_.timeScale; }
    void setTimeScale(double scale);

    // The lock that guards the whole air (recursive).
    std::recursive_mutex& mutex() { return mu_; }

    // Waits until `done` holds (checked under the lock whenever the air changes) or the time-out
    // passes; returns the last result of `done`.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    // ---- used by the controllers and transports (lock held) ----
    using TimerId = uint64_t;
    // Runs `fn` after `ms` real milliseconds on the air's thread.
    TimerId schedule(double ms, std::function<void()> fn);
    void cancel(TimerId id);
    // Milliseconds of real time for a radio duration (already scaled), at least `floorMs`.
    double scaled(double realMs, double floorMs = 1.0) const;

    struct Watch {
        int fd = -1;
        std::function<void()> onReadable;
        std::function<bool()> wantsWrite;
        std::function<void()> onWritable;
    };
    int addWatch(Watch w);
    void removeWatch(int id);
    void wake();
    void changed();  // wakes waitUntil callers
    bool onAirThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    void run();

    Options options_;
    std::recursive_mutex mu_;
    std::condition_variable_any changedCv_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>> timers_;
    TimerId nextTimer_ = 1;
    std::set<TimerId> cancelledDue_;
    std::map<int, Watch> watches_;
    int nextWatch_ = 1;
    int wakeFd_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zelko::testing::vcontroller
