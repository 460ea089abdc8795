/*
 * Tests the audio send threads through senders that record what their loop asks of them. One runs
 * on a clock that the script moves, so late deadlines and overruns come out exact without real
 * waiting; the other runs on semaphore signals and is held at a gate inside its step. Both report
 * into a shared Probe that outlives them, and a scripted run is judged only after its deletion
 * mark. The fixture installs the settings and the trace observer before a sender starts.
 */
#include "Server/audio/AudioSendThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Server/platform/DebugSettings.h"
#include "Server/platform/tests/LogCapture.h"
#include "platform/ktrace/Trace.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

constexpr uint64_t kMs = 1000000;  // host ticks are nanoseconds

// What a sender did, for the test to wait on; the sender deletes itself, the probe stays.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    bool deleted = false;

    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    void markDeleted() {
        std::lock_guard lock(m);
        deleted = true;
        cv.notify_all();
    }
    // The predicate runs with m held, so it may read events and deleted directly but must not call
    // snapshot(), which would lock m again. The result is false if it still does not hold after a
    // minute.
    bool waitUntil(const std::function<bool()>& done) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::minutes(1), done);
    }
    bool waitDeleted() { return waitUntil([&] { return deleted; }); }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return events;
    }
};

class DiagnosisSettings : public DebugSettings {
  public:
    bool disabled = false;
    bool getBool(const std::string& section, const std::string& key, bool& out) override {
        if (section != "A2DP" || key != "DisableDiagnosingLoop" || !disabled) return false;
        out = true;
        return true;
    }
};

// A timed sender on a clock the test moves: each step advances it by its cycle's work, and
// a wait ends at its deadline, or `overshoot` after it began when that is set.
class ScriptedTimedSender : public TimedAudioSendThread {
  public:
    struct Cycle {
        uint64_t work = 0;
        uint64_t overshoot = 0;  // 0: the wait ends at its deadline
    };
    ScriptedTimedSender(std::shared_ptr<Probe> probe, uint64_t periodUs, std::vector<Cycle> cycles)
        : TimedAudioSendThread("ScriptedSender"), probe_(std::move(probe)), periodUs_(periodUs),
          cycles_(std::move(cycles)) {}
    ~ScriptedTimedSender() override { probe_->markDeleted(); }

  protected:
    uint64_t periodMicroseconds() override { return periodUs_; }
    bool step() override {
        // The end of the script ends the loop and leaves no event.
        if (next_ >= cycles_.size()) return false;
        now_ += cycles_[next_].work;
        probe_->add("step " + std::to_string(next_));
        return true;
    }
    uint64_t hostTime() override { return now_; }
    void sleepUntil(uint64_t deadline) override {
        // Stays within cycles_ only because the step() before it returned true. next_ moves on
        // here, so each step must be followed by exactly one wait.
        const Cycle& c = cycles_[next_++];
        // Names a deadline by its period number counted from kStart: with 10 ms periods, kStart +
        // 50 ms is 5. One off that grid, such as kStart + 52 ms, is also marked as drifted.
        std::string which = std::to_string((deadline - kStart) / (periodUs_ * 1000));
        bool exact = (deadline - kStart) % (periodUs_ * 1000) == 0;
        probe_->add(std::string(deadline <= now_ ? "late " : "sleep ") + which + (exact ? "" : " drifted"));
        // An overshoot counts from the start of the wait, not from the deadline. Without one the
        // clock never runs backwards: at 45 ms, a deadline of 20 ms leaves it at 45 ms.
        now_ = c.overshoot ? now_ + c.overshoot : std::max(now_, deadline);
    }

  private:
    static constexpr uint64_t kStart = 1000 * kMs;
    std::shared_ptr<Probe> probe_;
    uint64_t periodUs_;
    std::vector<Cycle> cycles_;
    size_t next_ = 0;
    uint64_t now_ = kStart;
};

class AudioSendThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DebugSettings::install(&settings_);
        // The observer captures this and can run on the sender's thread, hence the mutex, and
        // hence its removal in TearDown() while the fixture still exists.
        platform::ktrace::setObserver([this](uint32_t code, uint64_t ms, uint64_t) {
            std::lock_guard lock(traceMutex_);
            traces_.push_back({code, ms});
        });
    }
    void TearDown() override {
        platform::ktrace::setObserver({});
        DebugSettings::install(nullptr);
    }
    // Runs a scripted sender to its end.
    std::vector<std::string> runScript(uint64_t periodUs, std::vector<ScriptedTimedSender::Cycle> cycles) {
        auto probe = std::make_shared<Probe>();
        auto* sender = new ScriptedTimedSender(probe, periodUs, std::move(cycles));
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(sender->start());
        EXPECT_TRUE(probe->waitDeleted());
        return probe->snapshot();
    }
    std::vector<std::pair<uint32_t, uint64_t>> takeTraces() {
        std::lock_guard lock(traceMutex_);
        return std::exchange(traces_, {});
    }

    zelko::testing::ScratchRoot root_;
    tethrad_test::LogCapture log_{root_};
    DiagnosisSettings settings_;
    std::mutex traceMutex_;
    std::vector<std::pair<uint32_t, uint64_t>> traces_;
};

TEST_F(AudioSendThreadTest, AStepThatStopsAtOnceNeverWaits) {
    auto events = runScript(20000, {});
    EXPECT_TRUE(events.empty());
    std::string text = log_.text();
    size_t starting = text.find("AudioSendThread starting");
    ASSERT_NE(starting, std::string::npos);
    EXPECT_NE(text.find("AudioSendThread stopping", starting), std::string::npos);
    EXPECT_NE(text.find("com.zelko.bluetooth:Server.Audio"), std::string::npos);
}

TEST_F(AudioSendThreadTest, OverrunsAndOverwaitsAreReportedFrom20Ms) {
    struct Case {
        const char* what;
        uint64_t work, overshoot;
        bool disabled;
        const char* line;  // nullptr: nothing reported
        uint32_t trace;
        uint64_t ms;
    };
    // The period is 20 ms throughout. A wait of 41 ms ends 21 ms past its deadline and is reported
    // with its full length; one of 39 ms ends 19 ms past it and is silent.
    const Case cases[] = {
        {"a step of 25 ms", 25 * kMs, 0, false, "AudioSendThread overrun (25 ms)", AudioSendThread::kOverrunTracePoint, 25},
        {"a step of 19 ms", 19 * kMs, 0, false, nullptr, 0, 0},
        {"a wait of 41 ms for a 20 ms period", 0, 41 * kMs, false, "AudioSendThread overwait (41 ms)",
         AudioSendThread::kOverwaitTracePoint, 41},
        {"a wait of 39 ms", 0, 39 * kMs, false, nullptr, 0, 0},
        {"both, with diagnosis disabled", 25 * kMs, 41 * kMs, true, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_.disabled = c.disabled;
        // The log keeps growing from case to case, so a run's reports are the difference between
        // the counts before and after it.
        size_t overruns = log_.count("AudioSendThread overrun ("), overwaits = log_.count("AudioSendThread overwait (");
        runScript(20000, {{c.work, c.overshoot}});
        size_t reported = log_.count("AudioSendThread overrun (") - overruns + log_.count("AudioSendThread overwait (") - overwaits;
        auto traces = takeTraces();
        if (c.line) {
            EXPECT_EQ(reported, 1u);
            EXPECT_TRUE(log_.contains(c.line));
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_EQ(traces[0].first, c.trace);
            EXPECT_EQ(traces[0].second, c.ms);
        } else {
            EXPECT_EQ(reported, 0u);
            EXPECT_TRUE(traces.empty());
        }
    }
    EXPECT_TRUE(log_.contains("DiagnosingAudioLoop for A2DP disabled by defaults write -  No AudioSendThread overwait / "
                              "overrun reporting"));
}

TEST_F(AudioSendThreadTest, ALateTimedSenderCatchesUpWithoutDrift) {
    // 10 ms periods; the second cycle's work takes three and a half of them.
    auto events = runScript(10000, {{0, 0}, {35 * kMs, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    // In milliseconds after kStart, step 1 begins at 10 and ends at 45. Deadlines 20, 30 and 40
    // have passed by then, so steps 2 to 4 follow without a wait, and the loop sleeps again for
    // 50. A deadline recomputed from the late time would show up as drifted.
    std::vector<std::string> expected = {"step 0", "sleep 1", "step 1", "late 2", "step 2", "late 3", "step 3",
                                         "late 4", "step 4", "sleep 5", "step 5", "sleep 6"};
    EXPECT_EQ(events, expected);
}

// A semaphore sender on the real clock: one cycle per signal, the first after the first signal.
class GatedSender : public SemaphoreAudioSendThread {
  public:
    explicit GatedSender(std::shared_ptr<Probe> probe) : SemaphoreAudioSendThread("GatedSender"), probe_(std::move(probe)) {}
    ~GatedSender() override { probe_->markDeleted(); }
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    std::atomic<bool> stop{false};

  protected:
    uint64_t periodMicroseconds() override {
        // Shows when the period is asked for: once, before the first signal, and not again for
        // each cycle.
        probe_->add("prepared");
        return 20000;
    }
    bool step() override {
        // Checked before the event is added, so the cycle that ends the loop records no step.
        if (stop) return false;
        probe_->add("step");
        std::unique_lock lock(gateMutex);
        gateCv.wait(lock, [&] { return gateOpen; });
        return true;
    }

  private:
    std::shared_ptr<Probe> probe_;
};

TEST_F(AudioSendThreadTest, ASemaphoreSenderRunsOneCyclePerSignal) {
    auto probe = std::make_shared<Probe>();
    auto* sender = new GatedSender(probe);
    ASSERT_TRUE(sender->start());
    ASSERT_TRUE(probe->waitUntil([&] { return probe->events.size() == 1; }));
    EXPECT_EQ(probe->snapshot(), std::vector<std::string>{"prepared"});  // no cycle before the first signal
    sender->signal();
    ASSERT_TRUE(probe->waitUntil([&] { return probe->events.size() == 2; }));
    // Two signals while the first cycle is busy: two further cycles.
    sender->signal();
    sender->signal();
    {
        std::lock_guard lock(sender->gateMutex);
        sender->gateOpen = true;
    }
    sender->gateCv.notify_all();
    ASSERT_TRUE(probe->waitUntil([&] { return probe->events.size() == 4; }));
    // The owner's way to end it: make the step say stop, then signal once more.
    sender->stop = true;
    // stop has to be set before this signal, or the woken cycle could still find it false.
    // Afterwards the sender may be gone, so the pointer is not used again.
    sender->signal();
    ASSERT_TRUE(probe->waitDeleted());
    EXPECT_EQ(probe->snapshot(), (std::vector<std::string>{"prepared", "step", "step", "step"}));
}

}  // namespace
