#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Catches a message handler that does not return: every message counts and marks the
// session busy until its handler returns; a repeating 30 s timer that finds the count
// unchanged since its previous tick while busy ends the daemon.
class TavelHandlingWatchdog {
  public:
    static constexpr uint64_t kPeriodMs = 30000;
    static constexpr uint64_t kLeewayMs = 1000;
    static constexpr uint64_t kExceptionCode = 0xdeadbeef;

    // A running timer; destroying or cancelling it stops the ticks.
    class Timer {
      public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };
    // Starts a repeating timer (first tick one period from now) that calls `tick`.
    using TimerFactory = std::function<std::unique_ptr<Timer>(std::function<void()> tick)>;
    // The default: a timer on the utility global queue. Tests install their own.
    static void setTimerFactory(TimerFactory factory);
    // What a stuck handler leads to; the default reports a stackshot ("BT Tavel Timeout"),
    // captures the controller state and aborts with a state dump.
    static void setTimeoutHandler(std::function<void()> handler);

    TavelHandlingWatchdog();
    ~TavelHandlingWatchdog();
    TavelHandlingWatchdog(const TavelHandlingWatchdog&) = delete;
    TavelHandlingWatchdog& operator=(const TavelHandlingWatchdog&) = delete;

    void begin();
    void end();
    bool hasTimer() const;

  private:
    struct State;
    static void tick(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

[[noreturn]] void tavelHandlingTimeout();
