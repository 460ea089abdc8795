#pragma once

#include <cstdint>
#include <atomic>
#include <semaphore>

#include "Server/core/Thread.h"

// Base of the real-time threads that send one audio stream each: raises itself to
// round-robin priority 63 with a time constraint of a quarter period, then runs "one cycle
// of work, wait for the next" until its step says stop, and deletes itself. Cycles whose work
// took 20 ms or more (overrun) and waits that overshot their period by 20 ms or more
// (overwait) are logged and traced unless "A2DP"/"DisableDiagnosingLoop" is set.
//
// Host ticks are nanoseconds of CLOCK_MONOTONIC (a timebase of 1/1).
class AudioSendThread : public Thread {
  public:
    static constexpr uint32_t kOverrunTracePoint = 0x2B834104;
    static constexpr uint32_t kOverwaitTracePoint = 0x2B834108;

  protected:
    explicit AudioSendThread(const char* name);

    void run() final;
    virtual uint64_t periodMicroseconds() = 0;
    virtual void prepare() = 0;
    virtual bool step() = 0;
    // Blocks until the next cycle; returns the period in ticks.
    virtual uint64_t wait() = 0;

    // The host clock and an absolute sleep on it (tests move time instead).
    virtual uint64_t hostTime();
    virtual void sleepUntil(uint64_t deadline);

    uint64_t periodTicks();
    // Time-constraint scheduling of one period with a quarter period of computation.
    void setRealTimeConstraint(uint64_t period);
    uint64_t ticksToMilliseconds(uint64_t ticks) const { return ticks * numerator_ / denominator_ / 1000000; }

  private:
    void loop(bool diagnose);

    uint32_t numerator_;
    uint32_t denominator_;
    uint64_t overrunThreshold_;
    uint64_t overwaitSlack_;
};

// Paced by absolute deadlines exactly one period apart: a late cycle is followed by cycles
// that start at once until the schedule is met again, and nothing drifts.
class TimedAudioSendThread : public AudioSendThread {
  public:
    bool isStarted() const { return started_; }

  protected:
    explicit TimedAudioSendThread(const char* name) : AudioSendThread(name) {}
    void prepare() override;
    uint64_t wait() override;

  private:
    uint64_t nextDeadline_ = 0;
    uint64_t period_ = 0;
    std::atomic<bool> started_{false};
};

// Paced by another thread's signals, one cycle each; the first cycle waits for the first signal.
class SemaphoreAudioSendThread : public AudioSendThread {
  public:
    void signal() { semaphore_.release(); }

  protected:
    explicit SemaphoreAudioSendThread(const char* name) : AudioSendThread(name) {}
    void prepare() override;
    uint64_t wait() override;

  private:
    std::counting_semaphore<> semaphore_{0};
    uint64_t period_ = 0;
};
