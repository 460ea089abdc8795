#include "Server/core/messaging/TavelHandlingWatchdog.h"

#include "Server/platform/Fatal.h"
#include "platform/queue/Source.h"
#include "stack/runtime/debug.h"

namespace {

class SourceTimer : public TavelHandlingWatchdog::Timer {
  public:
    explicit SourceTimer(std::function<void()> tick) {
        source_ = platform::queue::TimerSource::create(
            platform::queue::Queue::global(platform::queue::QoS::Utility));
        source_->setEventHandler(std::move(tick));
        auto period = std::chrono::milliseconds(TavelHandlingWatchdog::kPeriodMs);
        source_->setTimer(period, period, std::chrono::milliseconds(TavelHandlingWatchdog::kLeewayMs));
        source_->resume();
    }
    ~SourceTimer() override { cancel(); }
    void cancel() override {
        if (source_) source_->cancel();
    }

  private:
    std::shared_ptr<platform::queue::TimerSource> source_;
};

std::mutex g_m;
TavelHandlingWatchdog::TimerFactory g_factory;
std::function<void()> g_timeout;

}  // namespace

// The record outlives the watchdog while a tick may still run on it.
struct TavelHandlingWatchdog::State {
    std::mutex lock;
    bool busy = false;
    uint32_t messages = 0;
    uint32_t seenAtLastTick = 0;
    std::unique_ptr<Timer> timer;
};

void TavelHandlingWatchdog::setTimerFactory(TimerFactory factory) {
    std::lock_guard<std::mutex> lock(g_m);
    g_factory = std::move(factory);
}

void TavelHandlingWatchdog::setTimeoutHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(g_m);
    g_timeout = std::move(handler);
}

void tavelHandlingTimeout() {
    reportStackshot("BT Tavel Timeout", TavelHandlingWatchdog::kExceptionCode);
    OI_AssertCapture();
    abortWithStatedump(true);
}

TavelHandlingWatchdog::TavelHandlingWatchdog() : state_(std::make_shared<State>()) {}

TavelHandlingWatchdog::~TavelHandlingWatchdog() {
    std::unique_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(state_->lock);
        timer = std::move(state_->timer);
    }
    if (timer) timer->cancel();
}

void TavelHandlingWatchdog::begin() {
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->busy = true;
    state_->messages += 1;
    if (state_->timer) return;
    TimerFactory factory;
    {
        std::lock_guard<std::mutex> g(g_m);
        factory = g_factory;
    }
    std::weak_ptr<State> weak = state_;
    auto tickFn = [weak] {
        if (auto s = weak.lock()) tick(s);
    };
    state_->timer = factory ? factory(tickFn) : std::make_unique<SourceTimer>(tickFn);
}

void TavelHandlingWatchdog::end() {
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->busy = false;
}

bool TavelHandlingWatchdog::hasTimer() const {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->timer != nullptr;
}

void TavelHandlingWatchdog::tick(const std::shared_ptr<State>& s) {
    std::unique_ptr<Timer> dropped;
    bool stuck = false;
    {
        std::lock_guard<std::mutex> lock(s->lock);
        if (s->messages == s->seenAtLastTick) {
            stuck = s->busy;
            dropped = std::move(s->timer);  // idle for a whole period, or about to end
        } else {
            s->seenAtLastTick = s->messages;
        }
    }
    if (stuck) {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> g(g_m);
            handler = g_timeout;
        }
        if (handler)
            handler();
        else
            tavelHandlingTimeout();
    }
    if (dropped) dropped->cancel();
}
