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
// it (up to the cap); idle threads leave after a while.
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

    void push(Work work) {
        bool spawn = false;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
            if (items_.size() > waiting_ && threads_ < config_.maxThreads) {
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
            if (items_.empty()) {
                if (closing_) break;
                ++waiting_;
                bool got = cv_.wait_for(lock, config_.idle, [&] { return !items_.empty() || closing_; });
                --waiting_;
                if (!got) break;
                continue;
            }
            Work work = std::move(items_.front());
            items_.pop_front();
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
    std::size_t threads_ = 0;
    std::size_t waiting_ = 0;
    bool closing_ = false;
};

class PoolQueue final : public Queue {
  public:
    PoolQueue(std::string label, Pool::Config config)
        : Queue(std::move(label)), pool_(std::make_shared<Pool>(std::move(config))) {}
    ~PoolQueue() override { pool_->close(); }

    bool isSerial() const override { return false; }
    void submit(Work work) override { pool_->push(std::move(work)); }
    const void* identity() const override { return pool_.get(); }

  private:
    const std::shared_ptr<Pool> pool_;
};

class SerialQueue : public Queue {
  public:
    SerialQueue(std::string label, std::shared_ptr<Queue> target, QoS qos)
        : Queue(std::move(label)), qos_(qos), target_(std::move(target)) {}

    bool isSerial() const override { return true; }

    void submit(Work work) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) scheduleDrain();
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

  protected:
    virtual void scheduleDrain() {
        target()->submit(
            [self = std::static_pointer_cast<SerialQueue>(shared_from_this())] { self->drain(); });
    }

    void drain() {
        // A bounded batch, then the queue goes to the back of its target so that queues
        // sharing a target (or the main run loop's other sources) take turns.
        constexpr int kBatch = 32;
        {
            FrameScope scope(this, shared_from_this());
            for (int i = 0; i < kBatch; ++i) {
                Work work;
                {
                    std::lock_guard lock(mutex_);
                    if (items_.empty()) {
                        scheduled_ = false;
                        return;
                    }
                    work = std::move(items_.front());
                    items_.pop_front();
                }
                work();
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                scheduled_ = false;
                return;
            }
        }
        scheduleDrain();
    }

  private:
    const QoS qos_;
    mutable std::mutex mutex_;
    std::deque<Work> items_;
    bool scheduled_ = false;
    std::shared_ptr<Queue> target_;
};

class MainQueue final : public SerialQueue {
  public:
    MainQueue() : SerialQueue("com.zelko.main-thread", nullptr, QoS::UserInteractive) {}
    std::shared_ptr<Queue> serialTarget() const override { return nullptr; }

  protected:
    bool retarget(std::shared_ptr<Queue>) override { return false; }

    void scheduleDrain() override {
        runloop::RunLoop::main()->perform(
            [self = std::static_pointer_cast<MainQueue>(shared_from_this())] { self->drain(); });
    }
};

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
    return std::make_shared<PoolQueue>(std::move(label), std::move(c));
}

std::shared_ptr<Queue> Queue::global(QoS qos) {
    // Never destroyed: blocks may be submitted until the very end of the process.
    static auto* queues = [] {
        auto* q = new std::shared_ptr<Queue>[5];
        const char* labels[] = {"com.zelko.root.background-qos", "com.zelko.root.utility-qos",
                                "com.zelko.root.default-qos", "com.zelko.root.user-initiated-qos",
                                "com.zelko.root.user-interactive-qos"};
        for (int i = 0; i < 5; ++i) {
            q[i] = std::make_shared<PoolQueue>(labels[i], globalConfig(static_cast<QoS>(i)));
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
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    submit([&] {
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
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
