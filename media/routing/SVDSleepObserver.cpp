/*
 * Passes system sleep and wake messages to a delegate and holds power assertions that keep an idle
 * system awake for a limited time. Power messages arrive on the main queue, and a request to sleep
 * is answered only when the delegate runs its completion. An assertion ends through invalidate()
 * or its time-out, whichever comes first; both work on one shared Held record.
 */
#include "media/routing/SVDSleepObserver.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "media/core/SVDLog.h"
#include "platform/queue/Queue.h"

namespace ss = platform::sysstate;

std::shared_ptr<SVDSleepObserver> SVDSleepObserver::create() {
    std::shared_ptr<SVDSleepObserver> observer(new SVDSleepObserver());
    std::weak_ptr<SVDSleepObserver> weak = observer;
    // The observer owns the registration, and the weak capture keeps the callback from owning the
    // observer in turn. If the observer is gone, the message is still answered, so sleep does not
    // wait for it.
    observer->registration_ = ss::SystemPowerRegistration::createAsync(
        platform::queue::Queue::main(),
        [weak](ss::SystemPowerMessage message, ss::SystemPowerRegistration::Answer answer) {
            if (auto self = weak.lock())
                self->powerCallback(message, std::move(answer));
            else
                answer(true);
        });
    if (!observer->registration_)
        platform::log::logError(SVDLogGeneral(), "Could not register for system power messages");
    // Returned even when registration failed; such an observer just gets no messages.
    return observer;
}

void SVDSleepObserver::powerCallback(ss::SystemPowerMessage message,
                                     ss::SystemPowerRegistration::Answer answer) {
    platform::log::logDefault(SVDLogGeneral(), "Did recieve any power callback.");
    switch (message) {
        case ss::kCanSystemSleep:
            // The delegate may complete on another thread, so the answer is sent back through the
            // main queue. Until the completion runs, the request stays unanswered.
            notifyDelegateOfSleepWithCompletion(
                [answer] { platform::queue::Queue::main()->async([answer] { answer(true); }); });
            break;
        case ss::kSystemWillPowerOn:
            notifyDelegateOfWake();
            break;
        case ss::kSystemWillNotSleep:
        case ss::kSystemHasPoweredOn:
            break;
        default:
            answer(true);
            break;
    }
}

void SVDSleepObserver::notifyDelegateOfSleepWithCompletion(std::function<void()> completion) {
    platform::log::logDefault(SVDLogGeneral(), "Did receive System will Sleep notification.");
    if (auto delegate = delegate_.lock())
        delegate->sleepObserverSystemWillSleep(*this, std::move(completion));
    else
        completion();  // nobody to wait for
}

void SVDSleepObserver::notifyDelegateOfWake() {
    platform::log::logDefault(SVDLogGeneral(), "Did receive System Did Wake notification.");
    if (auto delegate = delegate_.lock()) delegate->sleepObserverSystemDidWake(*this);
}

// ---- assertions ----------------------------------------------------------------------------

struct SVDSleepAssertion::Held {
    ss::PowerAssertionId id = 0;
    std::atomic<bool> released{false};
    // The exchange lets only the first caller reach releasePowerAssertion(), even if invalidate()
    // and the time-out run together. Later calls return false.
    bool release() { return !released.exchange(true) && ss::releasePowerAssertion(id); }
};

std::shared_ptr<SVDSleepAssertion> SVDSleepAssertion::initWithName(const std::string& name,
                                                                   double timeoutSeconds) {
    platform::log::logDefault(SVDLogGeneral(), "Initialization sleep assertion %{public}s", name.c_str());
    // The time-out comes from a settings file the user writes.
    double timeout = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 300.0) : 0.0;
    auto id = ss::createPowerAssertion(ss::kPreventUserIdleSystemSleep, ss::kPowerAssertionLevelOn,
                                       "com.zelko.sonivo.powerassertion");
    // The caller gets null when no assertion was taken and must check for it.
    if (!id || *id == 0) {
        platform::log::logError(SVDLogGeneral(), "Could not take sleep assertion");
        return nullptr;
    }
    std::shared_ptr<SVDSleepAssertion> assertion(new SVDSleepAssertion(name));
    assertion->held_ = std::make_shared<Held>();
    assertion->held_->id = *id;
    platform::log::logDefault(SVDLogGeneral(), "Taking sleep assertion %{public}s for a max of %lf seconds",
                              name.c_str(), timeout);
    // The time-out releases it whether or not the object still exists.
    std::shared_ptr<Held> held = assertion->held_;
    // The block shares Held, not the assertion object, so 2.5 seconds releases the id after 2500
    // ms.
    platform::queue::Queue::global()->after(std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)),
                                            [held] { held->release(); });
    return assertion;
}

// After the time-out has already released the id, release() returns false and the error line is
// logged.
void SVDSleepAssertion::invalidate() {
    if (held_ && held_->release())
        platform::log::logDefault(SVDLogGeneral(), "Releasing sleep assertion %{public}s", name_.c_str());
    else
        platform::log::logError(SVDLogGeneral(), "Could not release sleep assertion %{public}s",
                                name_.c_str());
}
