#include "platform/queue/Queue.h"

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "platform/queue/EventThread.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/Thread.h"

namespace platform::queue {

namespace {

// The queues whose blocks the calling thread is running, innermost first.
struct Frame {
    const void* identity;
    std::shared_ptr<Queue> queue;  // null for pool threads: a pool never hands itself out
    Frame* outer;
};
thread_local Frame* tlsFrames = nullptr;

class FrameScope {
  public:
    FrameScope(const void* identity, std::shared_ptr<Queue> queue)
        : frame_{identity, std::move(queue), tlsFrames} {
        tlsFrames = &frame_;
    }
    ~FrameScope() { tlsFrames = frame_.outer; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

  private:
    Frame frame_;
};

bool onFrames(const void* identity) {
    for (Frame* f = tlsFrames; f; f = f->outer) {
        if (f->identity == identity) return true;
    }
    return false;
}

// A pool of threads serving one concurrent queue. Threads are added while work waits and no
// thread is idle, so a block that waits for a later block of the same pool does not starve
// it (up to the cap); idle threads leave after a while. Work that a sync caller waits for goes
// first and gets a thread even past the cap, so a pool whose threads all wait on syncs still
// runs what they wait for; threads past the cap leave once no such work is left.
class Pool : public std::enable_shared_from_this<Pool> {
  public:
    struct Config {
        std::string threadName;
        std::optional<int> priority;
        int nice = 0;
        std::size_t maxThreads = 64;
        std::chrono::milliseconds idle{10000};
    };

    explicit Pool(Config config) : config_(std::move(config)) {}

    void push(Work work, bool awaited) {
        bool spawn = false;
        {
            std::lock_guard lock(mutex_);
            (awaited ? awaited_ : items_).push_back(std::move(work));
            if (items_.size() + awaited_.size() > waiting_ && (threads_ < config_.maxThreads || awaited)) {
                ++threads_;
                spawn = true;
            } else {
                cv_.notify_one();
            }
        }
        if (spawn) startThread();
    }

    // The owning queue is gone: threads leave as soon as the work is done.
    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        cv_.notify_all();
    }

  private:
    void startThread() {
        thread::Thread t(thread::Options{config_.threadName, config_.priority, true},
                         [self = shared_from_this()] { self->serve(); });
        if (!t.started()) {
            std::perror("queue: cannot start a worker thread");
            std::lock_guard lock(mutex_);
            --threads_;
            return;
        }
        t.detach();
    }

    void serve() {
        if (config_.nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), config_.nice);
        std::unique_lock lock(mutex_);
        for (;;) {
            std::deque<Work>* from = !awaited_.empty() ? &awaited_ : nullptr;
            if (!from) {
                if (threads_ > config_.maxThreads) break;
                if (!items_.empty()) from = &items_;
            }
            if (!from) {
                if (closing_) break;
                ++waiting_;
                bool got = cv_.wait_for(lock, config_.idle,
                                        [&] { return !items_.empty() || !awaited_.empty() || closing_; });
                --waiting_;
                if (!got) break;
                continue;
            }
            Work work = std::move(from->front());
            from->pop_front();
            lock.unlock();
            {
                FrameScope scope(this, nullptr);
                work();
                work = nullptr;  // captured state goes before the lock is taken again
            }
            lock.lock();
        }
        --threads_;
    }

    const Config config_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Work> items_;
    std::deque<Work> awaited_;  // what sync callers wait for
    std::size_t threads_ = 0;
    std::size_t waiting_ = 0;
    bool closing_ = false;
};

class PoolQueue final : public Queue {
  public:
    PoolQueue(std::string label, Pool::Config config, bool global)
        : Queue(std::move(label)), pool_(std::make_shared<Pool>(std::move(config))), global_(global) {}
    ~PoolQueue() override { pool_->close(); }

    bool isSerial() const override { return false; }
    void submit(Work work) override { enqueue(std::move(work), false); }
    // `awaited`: a sync caller waits for the block, which then gets a thread even where all of
    // the pool's threads are busy.
    void enqueue(Work work, bool awaited) { pool_->push(std::move(work), awaited); }
    const void* identity() const override { return pool_.get(); }
    // The global queues' threads carry nothing of their own, so a serial queue on one may run
    // its blocks on any thread that holds it.
    bool lendsCallerThreads() const { return global_; }

  private:
    const std::shared_ptr<Pool> pool_;
    const bool global_;
};

// Hands `work` to `queue`; `awaited` when a sync caller waits for it.
void enqueueOn(Queue& queue, Work work, bool awaited);

// A block of a serial queue run by the thread that holds the queue. An exception escaping it
// ends the process, as on a pool thread.
void runHeld(Work& work) noexcept {
    work();
    work = nullptr;
}

// A serial queue is held by at most one thread at a time: a drain of its target, or a thread
// in sync() running its own block. Its items are blocks and the places of sync callers that
// wait for their turn; a holder that reaches such a place hands the queue to that caller.
// Only drains run the queue's blocks: a sync caller runs nothing but its own work, so no block
// ever runs inside another's frames, on a thread that holds another queue, a lock or the main
// thread's run loop.
class SerialQueue : public Queue {
  public:
    SerialQueue(std::string label, std::shared_ptr<Queue> target, QoS qos)
        : Queue(std::move(label)), qos_(qos), target_(std::move(target)) {}

    bool isSerial() const override { return true; }

    void submit(Work work) override { enqueue(std::move(work), false); }
    // `awaited`: a sync caller waits for the block.
    void enqueue(Work work, bool awaited) {
        std::optional<bool> schedule;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(Item{std::move(work), nullptr, awaited});
            if (awaited) ++awaited_;
            schedule = claimDrainLocked();
        }
        if (schedule) scheduleDrain(*schedule);
    }

    std::shared_ptr<Queue> serialTarget() const override {
        auto t = target();
        return t && t->isSerial() ? t : nullptr;
    }

    bool retarget(std::shared_ptr<Queue> target) override {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
        return true;
    }

    std::shared_ptr<Queue> target() const {
        std::lock_guard lock(mutex_);
        return target_ ? target_ : Queue::global(qos_);
    }

    // A sync from a thread that holds none of the queue's serial chain, for a queue whose blocks
    // may run on any thread (its chain ends in a global queue): `work` runs on the calling
    // thread once the caller holds the queue and, after it, each serial queue it runs on, as a
    // drain would hold them. False (nothing done) for queues whose blocks belong on their
    // target's threads: on a root queue or the main queue.
    bool syncAsHolder(const Work& work) {
        if (!runsOnCallers()) return false;
        holdAndRun(work);
        return true;
    }

    // Whether this queue's blocks may run on a thread that holds it, whoever that is.
    virtual bool runsOnCallers() const {
        auto t = target();
        if (auto serial = std::dynamic_pointer_cast<SerialQueue>(t)) return serial->runsOnCallers();
        auto pool = std::dynamic_pointer_cast<PoolQueue>(t);
        return pool && pool->lendsCallerThreads();
    }

  protected:
    // `awaited`: a sync caller waits for this drain, so it must not wait for a free thread.
    virtual void scheduleDrain(bool awaited) {
        enqueueOn(
            *target(), [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); },
            awaited);
    }

    void drain() {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::nullopt;
            // Held by a sync caller: its release asks for the next drain.
            if (held_ || items_.empty()) return;
            held_ = true;
        }
        // A bounded batch, then the queue goes to the back of its target so that queues
        // sharing a target (or the main run loop's other sources) take turns.
        constexpr int kBatch = 32;
        {
            FrameScope scope(this, shared_from_this());
            for (int i = 0; i < kBatch; ++i) {
                Work work;
                {
                    std::lock_guard lock(mutex_);
                    if (items_.empty() || items_.front().waiter) break;
                    if (items_.front().awaited) --awaited_;
                    work = std::move(items_.front().work);
                    items_.pop_front();
                }
                runHeld(work);
            }
        }
        release();
    }

  private:
    struct Waiter {
        bool holds = false;
        std::condition_variable turn;
    };
    struct Item {
        Work work;
        Waiter* waiter;  // a sync caller's place; then `work` is empty
        bool awaited;    // a sync caller waits for this block
    };

    // Whether a drain must be asked of the target now (and whether a sync caller waits for
    // it); the caller then asks for it. A drain already asked for that is not awaited is asked
    // again as awaited once a caller waits: the first may wait for a thread that never comes.
    std::optional<bool> claimDrainLocked() {
        if (held_ || items_.empty()) return std::nullopt;
        const bool awaited = waiters_ > 0 || awaited_ > 0;
        if (pending_ && (*pending_ || !awaited)) return std::nullopt;
        pending_ = awaited;
        return awaited;
    }

    // Holds the queue on the calling thread once every block before this call has run on the
    // queue's drains, then each serial queue it runs on, and runs `work` inside their frames.
    void holdAndRun(const Work& work) {
        {
            std::unique_lock lock(mutex_);
            if (!held_ && items_.empty()) {
                held_ = true;
            } else {
                Waiter me;
                items_.push_back(Item{nullptr, &me, false});
                ++waiters_;
                // A holder hands the queue over when it reaches this place; with no holder, the
                // blocks before it need a drain that does not wait for a free thread.
                std::optional<bool> schedule = claimDrainLocked();
                if (schedule) {
                    lock.unlock();
                    scheduleDrain(*schedule);
                    lock.lock();
                }
                me.turn.wait(lock, [&] { return me.holds; });
                items_.pop_front();  // this caller's place, first now
                --waiters_;
            }
        }
        std::exception_ptr error;
        try {
            auto run = [&] {
                FrameScope scope(this, shared_from_this());
                work();
            };
            auto t = target();
            if (t->isSerial())
                static_cast<SerialQueue*>(t.get())->holdAndRun(run);
            else
                run();
        } catch (...) {
            error = std::current_exception();
        }
        release();
        if (error) std::rethrow_exception(error);
    }

    // The holder is done: the sync caller whose place is first holds the queue next, else the
    // target drains what is left.
    void release() {
        std::optional<bool> schedule;
        {
            std::lock_guard lock(mutex_);
            if (!items_.empty() && items_.front().waiter) {
                items_.front().waiter->holds = true;
                items_.front().waiter->turn.notify_one();
                return;
            }
            held_ = false;
            schedule = claimDrainLocked();
        }
        if (schedule) scheduleDrain(*schedule);
    }

    const QoS qos_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t waiters_ = 0;      // sync callers' places in items_
    std::size_t awaited_ = 0;      // items that sync callers wait for
    bool held_ = false;            // a thread runs the queue's blocks
    std::optional<bool> pending_;  // a drain was asked of the target and has not begun; awaited?
    std::shared_ptr<Queue> target_;
};

class MainQueue final : public SerialQueue {
  public:
    MainQueue() : SerialQueue("com.zelko.main-thread", nullptr, QoS::UserInteractive) {}
    std::shared_ptr<Queue> serialTarget() const override { return nullptr; }

    // Its blocks run on the main thread only.
    bool runsOnCallers() const override { return false; }

  protected:
    bool retarget(std::shared_ptr<Queue>) override { return false; }

    void scheduleDrain(bool) override {
        runloop::RunLoop::main()->perform(
            [self = std::static_pointer_cast<MainQueue>(shared_from_this())] { self->drain(); });
    }
};

void enqueueOn(Queue& queue, Work work, bool awaited) {
    if (auto* serial = dynamic_cast<SerialQueue*>(&queue))
        serial->enqueue(std::move(work), awaited);
    else if (auto* pool = dynamic_cast<PoolQueue*>(&queue))
        pool->enqueue(std::move(work), awaited);
    else
        queue.submit(std::move(work));
}

Pool::Config globalConfig(QoS qos) {
    Pool::Config c;
    switch (qos) {
        case QoS::Background:
            c.threadName = "q.background";
            c.nice = 10;
            break;
        case QoS::Utility:
            c.threadName = "q.utility";
            c.nice = 5;
            break;
        case QoS::Default:
            c.threadName = "q.default";
            break;
        case QoS::UserInitiated:
            c.threadName = "q.user-init";
            break;
        case QoS::UserInteractive:
            c.threadName = "q.interactive";
            break;
    }
    return c;
}

}  // namespace

QoS qosFromClass(int classValue) {
    switch (classValue) {
        case 9:
            return QoS::Background;
        case 17:
            return QoS::Utility;
        case 25:
            return QoS::UserInitiated;
        case 33:
            return QoS::UserInteractive;
        default:
            return QoS::Default;
    }
}

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::createSerial(std::string label, QoS qos) {
    return std::make_shared<SerialQueue>(std::move(label), nullptr, qos);
}

std::shared_ptr<Queue> Queue::createSerial(std::string label, std::shared_ptr<Queue> target) {
    auto q = std::make_shared<SerialQueue>(std::move(label), nullptr, QoS::Default);
    if (target && !q->setTarget(std::move(target))) return nullptr;
    return q;
}

std::shared_ptr<Queue> Queue::createRoot(std::string label, std::optional<int> priority) {
    Pool::Config c;
    c.threadName = label;
    c.priority = priority;
    return std::make_shared<PoolQueue>(std::move(label), std::move(c), false);
}

std::shared_ptr<Queue> Queue::global(QoS qos) {
    // Never destroyed: blocks may be submitted until the very end of the process.
    static auto* queues = [] {
        auto* q = new std::shared_ptr<Queue>[5];
        const char* labels[] = {"com.zelko.root.background-qos", "com.zelko.root.utility-qos",
                                "com.zelko.root.default-qos", "com.zelko.root.user-initiated-qos",
                                "com.zelko.root.user-interactive-qos"};
        for (int i = 0; i < 5; ++i) {
            q[i] = std::make_shared<PoolQueue>(labels[i], globalConfig(static_cast<QoS>(i)), true);
        }
        return q;
    }();
    return queues[static_cast<int>(qos)];
}

std::shared_ptr<Queue> Queue::main() {
    static auto* q = new std::shared_ptr<Queue>(std::make_shared<MainQueue>());
    return *q;
}

std::shared_ptr<Queue> Queue::current() {
    for (Frame* f = tlsFrames; f; f = f->outer) {
        if (f->queue) return f->queue;
    }
    return nullptr;
}

bool Queue::isCurrent() const {
    if (this == Queue::main().get() && runloop::RunLoop::isMainThread()) return true;
    return onFrames(identity());
}

void Queue::async(Work work) {
    if (work) submit(std::move(work));
}

void Queue::sync(const Work& work) {
    if (!work) return;
    auto self = shared_from_this();
    // Inline when the calling thread already holds this queue or a serial queue it drains on:
    // then the queue cannot be running anything else, and waiting would deadlock.
    bool inline_ = !isSerial();
    for (auto q = self; q && !inline_; q = q->serialTarget()) inline_ = q->isCurrent();
    if (inline_) {
        FrameScope scope(identity(), isSerial() ? self : nullptr);
        work();
        return;
    }
    if (auto serial = dynamic_cast<SerialQueue*>(this); serial && serial->syncAsHolder(work)) return;
    // Handed to the queue, on whose threads it runs; it does not wait for a free thread.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    enqueueOn(
        *this,
        [&] {
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        },
        true);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

void Queue::after(Duration delay, Work work) {
    if (!work) return;
    if (delay <= Duration::zero()) {
        submit(std::move(work));
        return;
    }
    // The event loop keeps a scheduled timer until it fires; the timer keeps the queue.
    eventLoop()->addTimer(
        delay, Duration::zero(),
        [self = shared_from_this(), work = std::move(work)]() mutable { self->submit(std::move(work)); });
}

bool Queue::setTarget(std::shared_ptr<Queue> target) {
    for (auto q = target; q; q = q->serialTarget()) {
        if (q.get() == this) return false;
    }
    return retarget(std::move(target));
}

void dispatchMain() {
    if (!runloop::RunLoop::isMainThread()) {
        std::fprintf(stderr, "dispatchMain called off the main thread\n");
        std::abort();
    }
    auto loop = runloop::RunLoop::main();
    for (;;) loop->run();
}

}  // namespace platform::queue
