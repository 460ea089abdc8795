/*
 * Carries a component's metrics to its records file and answers queries for them. A container
 * holds one serialised protobuf message, which SubmitMetric() passes to appendRecord(). Queries
 * arrive as named notifications on a serial queue and look up their callback in a State shared by
 * the connection and, weakly, by the handlers. One mutex guards that State during registration,
 * callbacks and destruction.
 */
#include "platform/metrics/Metrics.h"

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <map>
#include <mutex>

#include "platform/notify/Notify.h"
#include "platform/queue/Queue.h"

namespace platform::metrics {

uint64_t getTallyoTimestamp() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

bool MetricContainer::storeMetric(uint64_t timestamp, uint32_t identifier,
                                  const google::protobuf::MessageLite& record) {
    // Serialises into a local string first, so a failure leaves the record stored earlier, if
    // there is one, untouched.
    std::string bytes;
    if (!record.SerializeToString(&bytes)) return false;
    bytes_ = std::move(bytes);
    recordIdentifier_ = identifier;
    timestamp_ = timestamp;
    stored_ = true;
    return true;
}

MetricFactory* MetricFactory::getSharedMetricFactory() {
    static MetricFactory factory;
    return &factory;
}

std::unique_ptr<MetricContainer> MetricFactory::newMetricContainerWithIdentifier(uint32_t identifier) {
    return std::make_unique<MetricContainer>(identifier);
}

// The query registrations; a callback runs under `lock`, so that once the connection is gone
// (alive false) none runs any more.
struct ServerConnection::State {
    std::mutex lock;
    bool alive = true;
    std::map<uint32_t, QueriableMetricCallback> callbacks;
    std::vector<platform::notify::Token> tokens;
    std::shared_ptr<platform::queue::Queue> queue = platform::queue::Queue::createSerial("com.zelko.metrics.query");
};

ServerConnection::ServerConnection(uint32_t component) : component_(component), state_(std::make_shared<State>()) {}

ServerConnection::~ServerConnection() {
    // Taking the lock waits for a running callback. The mutex is not recursive, so a callback must
    // neither destroy its connection nor register another callback on it.
    std::lock_guard<std::mutex> l(state_->lock);
    state_->alive = false;
    for (platform::notify::Token t : state_->tokens) platform::notify::cancel(t);
    state_->tokens.clear();
    state_->callbacks.clear();
}

bool ServerConnection::RegisterQueriableMetricCallbackForIdentifier(QueriableMetricCallback callback,
                                                                    uint32_t identifier) {
    std::lock_guard<std::mutex> l(state_->lock);
    // Registering an identifier again swaps the callback and keeps the one subscription, so a
    // query does not run it twice.
    if (state_->callbacks.count(identifier)) {
        state_->callbacks[identifier] = std::move(callback);
        return true;
    }
    // A strong reference in the handler would let the subscription keep State alive after the
    // connection is gone.
    std::weak_ptr<State> weak = state_;
    platform::notify::Token token = -1;
    uint32_t status = platform::notify::registerDispatch(
        queryNotificationName(identifier), token, state_->queue, [weak, identifier](platform::notify::Token) {
            std::shared_ptr<State> s = weak.lock();
            if (!s) return;
            // Declared after s, so the guard unlocks before the last reference to State can go. A
            // query that arrives during registration waits here and then finds its callback in the
            // map.
            std::lock_guard<std::mutex> g(s->lock);
            if (!s->alive) return;
            auto it = s->callbacks.find(identifier);
            if (it != s->callbacks.end() && it->second) it->second(identifier);
        });
    if (status != platform::notify::kStatusOK) return false;
    state_->tokens.push_back(token);
    state_->callbacks[identifier] = std::move(callback);
    return true;
}

bool ServerConnection::SubmitMetric(std::unique_ptr<MetricContainer> container) {
    // Refused before any file is touched.
    if (!container || !container->hasRecord()) return false;
    return appendRecord(component_, container->identifier(), container->bytes());
}

}  // namespace platform::metrics
