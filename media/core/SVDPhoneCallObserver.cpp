#include "media/core/SVDPhoneCallObserver.h"

#include "platform/queue/Queue.h"

SVDPhoneCallObserver::SVDPhoneCallObserver() {
    callObserver_ = std::make_unique<platform::telephony::CallObserver>(
        platform::queue::Queue::main(), [this](const platform::telephony::Call& call) {
            if (auto delegate = delegate_.lock()) delegate->phoneCallObserverCallDidChange(call.uuid);
        });
}

void SVDPhoneCallObserver::numberOfActivePhoneCalls(const std::function<void(size_t)>& completion) const {
    if (!completion) return;
    size_t active = 0;
    for (const auto& call : callObserver_->calls())
        if (!call.hasEnded) ++active;
    completion(active);
}
