/*
 * Runs a real-time audio loop: the base prepares, does a first step, then alternates wait and step
 * until a step returns false. Subclasses supply the pacing, either by sleeping to absolute
 * deadlines on the monotonic clock or by taking one semaphore count per cycle. `wait` returns the
 * period so that the loop can tell a long wait from a normal one, and `prepare` must come first
 * because it sets that period.
 */
#include "Server/audio/AudioSendThread.h"

#include <cerrno>
#include <ctime>

#include "Server/platform/DebugSettings.h"
#include "Server/platform/LogCategories.h"
#include "platform/ktrace/Trace.h"
#include "platform/log/Log.h"

namespace {

platform::log::Log* audioLog() { return logHandle(LogCategory::Audio); }

constexpr uint64_t kDiagnosisThresholdNs = 20'000'000;

}  // namespace

// The thresholds are computed from the timebase members, which works because those are declared
// before them in the class.
AudioSendThread::AudioSendThread(const char* name)
    : Thread(name, true), numerator_(1), denominator_(1),
      overrunThreshold_(kDiagnosisThresholdNs * denominator_ / numerator_),
      overwaitSlack_(kDiagnosisThresholdNs * denominator_ / numerator_) {}

uint64_t AudioSendThread::hostTime() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void AudioSendThread::sleepUntil(uint64_t deadline) {
    uint64_t ns = deadline * numerator_ / denominator_;
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    // An interrupted sleep resumes with the same absolute time, so signals do not lengthen it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

uint64_t AudioSendThread::periodTicks() { return periodMicroseconds() * 1000 * denominator_ / numerator_; }

void AudioSendThread::setRealTimeConstraint(uint64_t period) {
    // Where the kernel does not grant a deadline policy the round-robin priority stays;
    // platform::thread says so once per process.
    if (period == 0) {
        setTimeConstraint(0, 0, 0, false);
        return;
    }
    setTimeConstraint(static_cast<uint32_t>(period), static_cast<uint32_t>(period / 4),
                      static_cast<uint32_t>(period / 4), false);
}

void AudioSendThread::run() {
    platform::log::logDefault(audioLog(), "AudioSendThread starting");
    setPriority(63);
    prepare();
    bool disabled = false;
    if (DebugSettings::instance()->getBool("A2DP", "DisableDiagnosingLoop", disabled) && disabled) {
        platform::log::logDefault(audioLog(), "DiagnosingAudioLoop for A2DP disabled by defaults write -  No "
                                              "AudioSendThread overwait / overrun reporting");
        loop(false);
    } else {
        loop(true);
    }
    platform::log::logDefault(audioLog(), "AudioSendThread stopping");
}

void AudioSendThread::loop(bool diagnose) {
    // t marks where the current phase began, so work and waiting are measured separately: with a
    // 10 ms period, work is reported from 20 ms and a wait from 30 ms.
    uint64_t t = diagnose ? hostTime() : 0;
    if (!step()) return;
    for (;;) {
        if (diagnose) {
            uint64_t now = hostTime();
            if (now >= t + overrunThreshold_) {
                auto ms = static_cast<unsigned>(ticksToMilliseconds(now - t));
                platform::log::logError(audioLog(), "AudioSendThread overrun (%u ms)", ms);
                platform::ktrace::emit(kOverrunTracePoint, ms);
            }
            t = now;
        }
        uint64_t p = wait();
        if (diagnose) {
            uint64_t now = hostTime();
            if (now >= t + p + overwaitSlack_) {
                auto ms = static_cast<unsigned>(ticksToMilliseconds(now - t));
                platform::log::logError(audioLog(), "AudioSendThread overwait (%u ms)", ms);
                platform::ktrace::emit(kOverwaitTracePoint, ms);
            }
            t = now;
        }
        if (!step()) return;
    }
}

void TimedAudioSendThread::prepare() {
    // The first step runs without waiting; the first wait ends one period after this moment.
    nextDeadline_ = hostTime();
    period_ = periodTicks();
    started_ = true;
    setRealTimeConstraint(period_);
}

uint64_t TimedAudioSendThread::wait() {
    nextDeadline_ += period_;
    sleepUntil(nextDeadline_);
    return period_;
}

void SemaphoreAudioSendThread::prepare() {
    period_ = periodTicks();
    setRealTimeConstraint(period_);
    semaphore_.acquire();
}

uint64_t SemaphoreAudioSendThread::wait() {
    // Signals sent while a step is running are counted, so the next waits return at once instead
    // of losing them.
    semaphore_.acquire();
    return period_;
}
