/*
 * Drives timer, signal and file descriptor sources with real clocks, signals and pipes. A source
 * is created on a target queue, given its handlers while still suspended, then resumed; its
 * handlers report back to the test thread through semaphores and atomics. Those handlers capture
 * the test's locals by reference, so a test has to see the source's cancel handler run before its
 * locals go away. Waits for something that must happen use the long bound, while short waits and
 * sleeps give something that must not happen the time to show itself.
 */
#include "platform/queue/Source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include "platform/queue/Semaphore.h"

using namespace std::chrono_literals;

namespace platform::queue {
namespace {

constexpr auto kLong = 10s;  // bounds correctness waits only

// Waits until every block submitted to `q` so far has run.
void drain(const std::shared_ptr<Queue>& q) {
    // On a serial queue the empty block gets its turn only after the blocks submitted earlier, so
    // returning from sync means they have finished.
    q->sync([] {});
}

// Cancels and waits for the cancel handler, after which no handler of the source can still be
// running with references to the test's locals.
void cancelAndWait(const std::shared_ptr<Source>& source) {
    Semaphore done;
    // Set before cancel(), so that the handler is in place when the cancellation is delivered.
    source->setCancelHandler([&] { done.signal(); });
    source->cancel();
    ASSERT_TRUE(done.wait(kLong));
}

TEST(TimerSource, CreatedSuspendedFiresOnlyAfterResume) {
    auto q = Queue::createSerial("com.zelko.test.timer");
    auto timer = TimerSource::create(q);
    std::atomic<int> fired{0};
    Semaphore tick;
    timer->setEventHandler([&] {
        ++fired;
        tick.signal();
    });
    // Due at once, so only the suspension can explain the missing tick below.
    timer->setTimer(0ms);
    EXPECT_FALSE(tick.wait(50ms));  // still suspended
    timer->resume();
    ASSERT_TRUE(tick.wait(kLong));
    // The handler raises the count before it signals, so a successful wait guarantees that the
    // increment is visible here.
    EXPECT_EQ(fired, 1);
    // One-shot: nothing more.
    EXPECT_FALSE(tick.wait(50ms));
    // A new schedule arms it again.
    timer->setTimer(5ms);
    ASSERT_TRUE(tick.wait(kLong));
    EXPECT_EQ(fired, 2);
    cancelAndWait(timer);
}

TEST(TimerSource, RepeatsUntilCancelledAndFinalisesOnce) {
    auto q = Queue::global();  // a concurrent target: handlers must still never overlap
    auto timer = TimerSource::create(q);
    std::atomic<int> fired{0}, active{0}, cancels{0};
    std::atomic<bool> overlapped{false}, afterCancel{false};
    Semaphore three, cancelled;
    timer->setEventHandler([&] {
        // fetch_add returns the value before the addition: anything but 0 means another call is
        // still between here and the fetch_sub.
        if (active.fetch_add(1) != 0) overlapped = true;
        if (cancels > 0) afterCancel = true;
        EXPECT_GE(timer->data(), 1u);
        if (++fired == 3) three.signal();
        // Lasts at least as long as the 1ms interval, so the next firing falls due while this call
        // is still running and would overlap it if calls were not serialised.
        std::this_thread::sleep_for(1ms);
        active.fetch_sub(1);
    });
    timer->setCancelHandler([&] {
        ++cancels;
        cancelled.signal();
    });
    timer->setTimer(1ms, 1ms, 1ms);
    timer->resume();
    ASSERT_TRUE(three.wait(kLong));
    timer->cancel();
    // A second cancel() must not run the cancel handler again; the count is checked after a pause
    // that gives a stray second call time to arrive.
    timer->cancel();
    ASSERT_TRUE(cancelled.wait(kLong));
    EXPECT_TRUE(timer->isCancelled());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(afterCancel);
    int seen = fired;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired, seen);
    // Cancelled sources ignore everything.
    timer->setTimer(0ms, 1ms);
    timer->resume();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fired, seen);
}

TEST(TimerSource, SuspendHoldsFiringsAndResumeMergesThem) {
    auto q = Queue::createSerial("com.zelko.test.suspend");
    auto timer = TimerSource::create(q);
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> merged{0};
    Semaphore tick;
    timer->setEventHandler([&] {
        ++calls;
        // data() is the number of firings this call stands for, so the sum counts firings while
        // calls counts deliveries.
        merged += timer->data();
        tick.signal();
    });
    timer->setTimer(1ms, 2ms);
    timer->resume();
    ASSERT_TRUE(tick.wait(kLong));
    timer->resume();  // unbalanced: ignored, so the suspend() below still suspends
    timer->suspend();
    drain(q);  // a delivery queued before suspend() is held back too
    // Read after the drain, when no handler is part way through on the serial queue, so the value
    // can only change if a new delivery gets past the suspension.
    int before = calls;
    // About 50 firings of the 2ms interval fall due in this time. If two calls of one firing each
    // came before and one call brings these 50, merged is 52 against 3 calls.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, before);
    timer->resume();
    ASSERT_TRUE(tick.wait(kLong));
    drain(q);
    // The firings during the suspension arrive merged into few calls.
    EXPECT_GT(merged.load(), static_cast<std::uint64_t>(calls.load()));
    cancelAndWait(timer);
}

TEST(TimerSource, CancelHandlerRunsWhenSuspendedOrDropped) {
    auto q = Queue::createSerial("com.zelko.test.drop");
    Semaphore finalised;
    {
        auto suspended = TimerSource::create(q);
        suspended->setCancelHandler([&] { finalised.signal(); });
        suspended->cancel();  // never resumed
    }
    EXPECT_TRUE(finalised.wait(kLong));

    // Dropping the last reference cancels; the handlers, which hold the source weakly here,
    // are released with it.
    std::weak_ptr<TimerSource> weak;
    std::atomic<int> fired{0};
    {
        auto timer = TimerSource::create(q);
        weak = timer;
        // Captures only the counter and not the timer, so the local shared_ptr stays the sole
        // owner and leaving the scope drops the last reference.
        timer->setEventHandler([&] { ++fired; });
        timer->setCancelHandler([&] { finalised.signal(); });
        // Far beyond the length of the test, so the timer cannot fire by itself and fired must
        // stay 0.
        timer->setTimer(1h);
        timer->resume();
    }
    EXPECT_TRUE(finalised.wait(kLong));
    // Each of the two sources has signalled once and both signals are consumed, so a further one
    // would mean that a cancel handler ran twice.
    EXPECT_FALSE(finalised.wait(20ms));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(fired, 0);
}

TEST(TimerSource, HandlerHoldingItsSourceIsReleasedAfterCancel) {
    auto q = Queue::createSerial("com.zelko.test.cycle");
    std::weak_ptr<TimerSource> weak;
    Semaphore fired;
    {
        auto timer = TimerSource::create(q);
        weak = timer;
        timer->setEventHandler([&fired, timer] {  // a cycle until cancel
            fired.signal();
            timer->cancel();
        });
        timer->setTimer(0ms);
        timer->resume();
    }
    ASSERT_TRUE(fired.wait(kLong));
    // The handler signals before it calls cancel(), and its captured reference is released later
    // on the queue's side, so the expiry is polled for, up to 1000 times 1ms, rather than expected
    // at once.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
}

TEST(SignalSource, RealSignalReachesTheHandler) {
    auto q = Queue::createSerial("com.zelko.test.signal");
    std::error_code error;
    auto a = SignalSource::create(SIGUSR1, q, &error);
    auto b = SignalSource::create(SIGUSR1, Queue::global(), &error);
    ASSERT_TRUE(a && b) << error.message();
    Semaphore gotA, gotB, cancelled;
    a->setEventHandler([&] {
        EXPECT_GE(a->data(), 1u);
        gotA.signal();
    });
    b->setEventHandler([&] { gotB.signal(); });
    a->setCancelHandler([&] { cancelled.signal(); });
    a->resume();
    b->resume();
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_TRUE(gotA.wait(kLong));  // every source of the signal gets it
    EXPECT_TRUE(gotB.wait(kLong));

    // Raised on a thread that left the signal unblocked: forwarded, not fatal.
    std::thread raiser([] {
        // The mask belongs to the calling thread, so unblocking here affects only this thread. The
        // default action of SIGUSR1 would end the process.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        // raise() directs the signal at the calling thread, whereas kill() with the process id
        // lets any thread that has it unblocked take it.
        raise(SIGUSR1);
    });
    raiser.join();
    EXPECT_TRUE(gotA.wait(kLong));
    EXPECT_TRUE(gotB.wait(kLong));

    // This source already has the cancel handler that the test wants to see run, so it is
    // cancelled directly instead of through cancelAndWait, which would set another.
    a->cancel();
    EXPECT_TRUE(cancelled.wait(kLong));
    cancelAndWait(b);
}

TEST(SignalSource, StopSignalsReachTheHandlerWithTheirNames) {
    std::mutex m;
    std::vector<std::string> names;
    Semaphore got;
    auto sources = createStopSignalSources(Queue::createSerial("com.zelko.test.stop"), [&](const char* name) {
        {
            std::lock_guard<std::mutex> lock(m);
            names.push_back(name);
        }
        got.signal();
    });
    ASSERT_EQ(sources.size(), 2u);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    // The second signal is sent only once the first has been handled; with both pending at once,
    // the order of the names would not be certain.
    ASSERT_TRUE(got.wait(kLong));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(got.wait(kLong));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(names, (std::vector<std::string>{"SIGINT", "SIGTERM"}));
    }
    for (auto& s : sources) cancelAndWait(s);
}

TEST(SignalSource, RefusesSignalsItCannotOwn) {
    // SIGKILL and SIGSTOP cannot be caught, blocked or ignored; SIGSEGV, SIGBUS, SIGFPE and SIGILL
    // normally report a fault in the very thread that caused it. 0 and -1 are not signal numbers,
    // and NSIG lies one past the highest.
    for (int signo : {0, -1, SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, 32, NSIG}) {
        std::error_code error;
        EXPECT_EQ(SignalSource::create(signo, Queue::global(), &error), nullptr) << signo;
        EXPECT_EQ(error, std::errc::invalid_argument) << signo;
    }
}

// Owns both ends of a non-blocking pipe and closes them on destruction. An end of -1 is not open:
// if pipe2 fails both stay so, and a test that closes an end itself must set it back to -1.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) r = fds[0], w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
};

TEST(FdSource, ReadSourceSeesDataThenEndOfFile) {
    auto q = Queue::createSerial("com.zelko.test.fd");
    Pipe p;
    auto source = FdSource::create(p.r, FdSource::Kind::Read, q);
    ASSERT_TRUE(source);
    std::string got;
    std::atomic<bool> eof{false};
    Semaphore step;
    source->setEventHandler([&] {
        // Taken before the read, as it tells how many bytes were waiting: 5 for "hello", and 0 at
        // end of file.
        std::uint64_t available = source->data();
        char buf[64];
        // With the pipe empty but its write end open, the non-blocking read returns -1; neither
        // branch takes that, yet step is still signalled.
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n > 0) {
            EXPECT_EQ(available, static_cast<std::uint64_t>(n));
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            EXPECT_EQ(available, 0u);
            eof = true;
        }
        step.signal();
    });
    source->resume();
    ASSERT_EQ(write(p.w, "hello", 5), 5);
    ASSERT_TRUE(step.wait(kLong));
    drain(q);
    EXPECT_EQ(got, "hello");
    close(p.w);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    p.w = -1;
    // Loops because a step may come from a call that did not see the end of file; a wait that
    // times out ends the loop and lets the check below fail.
    while (!eof && step.wait(kLong)) {
    }
    EXPECT_TRUE(eof);
    cancelAndWait(source);  // before the descriptor is closed
}

TEST(FdSource, UnreadDataKeepsCallingButNeverConcurrently) {
    auto q = Queue::global();
    Pipe p;
    auto source = FdSource::create(p.r, FdSource::Kind::Read, q);
    std::atomic<int> calls{0}, active{0};
    std::atomic<bool> overlapped{false};
    Semaphore many;
    source->setEventHandler([&] {
        if (active.fetch_add(1) != 0) overlapped = true;
        if (++calls == 5) many.signal();
        active.fetch_sub(1);
    });
    source->resume();
    ASSERT_EQ(write(p.w, "x", 1), 1);  // never read: level-triggered
    EXPECT_TRUE(many.wait(kLong));
    source->suspend();
    drain(q);
    // On a concurrent queue the drain runs on the caller's thread and does not wait for a handler
    // already under way, so this pause lets one finish before the count is taken.
    std::this_thread::sleep_for(10ms);
    int held = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, held);
    EXPECT_FALSE(overlapped);
    cancelAndWait(source);
}

TEST(FdSource, WriteSourceAndBadDescriptors) {
    auto q = Queue::createSerial("com.zelko.test.fdw");
    Pipe p;
    auto writer = FdSource::create(p.w, FdSource::Kind::Write, q);
    ASSERT_TRUE(writer);
    Semaphore writable;
    writer->setEventHandler([&] {
        // An empty pipe stays writable, so without suspending from inside the handler the calls
        // would go on until the cancel.
        writer->suspend();
        writable.signal();
    });
    writer->resume();
    EXPECT_TRUE(writable.wait(kLong));
    cancelAndWait(writer);

    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/fdsource-plain-XXXXXX";
    int plain = mkstemp(path);
    ASSERT_GE(plain, 0);
    // Only the name goes; the open descriptor keeps the file usable until it is closed, and
    // nothing is left behind if a check fails.
    unlink(path);
    // Pairs a descriptor with the error its refusal must give: a negative number, a number
    // expected not to be open, and a regular file, which epoll on Linux refuses with EPERM.
    struct Case {
        int fd;
        std::errc err;
    } cases[] = {{-1, std::errc::invalid_argument},
                 {1000, std::errc::bad_file_descriptor},
                 {plain, std::errc::operation_not_permitted}};
    for (const auto& c : cases) {
        std::error_code error;
        EXPECT_EQ(FdSource::create(c.fd, FdSource::Kind::Read, q, &error), nullptr) << c.fd;
        EXPECT_EQ(error, c.err) << c.fd;
    }
    close(plain);
}

}  // namespace
}  // namespace platform::queue
