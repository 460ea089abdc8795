/*
 * Holds a process assertion for the length of a task, and can end it on a chosen date. Creation
 * blocks until the service answers or the timeout passes, and the object is returned in either
 * case, so callers learn the outcome from isValid(). Callbacks hold weak pointers, so neither the
 * service nor a timer keeps the object alive. The mutex guards the name, pid, date, timer and
 * acquisition result, while timer changes are made on the main queue, except in the destructor.
 */
#include "media/core/SVDTaskAssertion.h"

#include <atomic>
#include <cmath>
#include <cstdio>

#include "media/core/SVDLog.h"
#include "media/core/SVDUtilities.h"
#include "platform/queue/Semaphore.h"

namespace {

// Read afresh by each start(), so a change reaches only assertions that have not begun to wait.
// Atomic, because it is shared without a lock.
std::atomic<int64_t> acquisitionTimeoutMs{5000};

const char* typeName(int type) {
    switch (type) {
        case kSVDTaskAssertionTypeSendCommand:
            return "SendCommand";
        case kSVDTaskAssertionTypeRelayMessage:
            return "RelayServerMessage";
        case kSVDTaskAssertionTypeBrowsableContent:
            return "BrowsableContent";
        case kSVDTaskAssertionTypeTransaction:
            return "Transaction";
        case kSVDTaskAssertionTypeRestoreState:
            return "RestoreState";
        default:
            return "UnknownAssertionType";
    }
}

// Differs from typeName() for browsable content, which reads BrowsableContentMessage here but
// BrowsableContent in the assertion's name, and for unknown types.
const char* descriptionWord(int type) {
    switch (type) {
        case kSVDTaskAssertionTypeBrowsableContent:
            return "BrowsableContentMessage";
        case kSVDTaskAssertionTypeSendCommand:
        case kSVDTaskAssertionTypeRelayMessage:
        case kSVDTaskAssertionTypeTransaction:
        case kSVDTaskAssertionTypeRestoreState:
            return typeName(type);
        default:
            return "UnknownType";
    }
}

// Flags and reason of the process-assertion service: keep the process running for a task.
constexpr uint32_t kAssertionFlags = 3;
constexpr uint32_t kAssertionReason = 1;

}  // namespace

void SVDTaskAssertion::setAcquisitionTimeoutForTesting(std::chrono::milliseconds timeout) {
    acquisitionTimeoutMs = timeout.count();
}

// The send-command type gives com.zelko.sonivod.SendCommand.
std::string SVDTaskAssertion::assertionName(int type) {
    return std::string("com.zelko.sonivod.") + typeName(type);
}

// Construction and start() are separate steps because start() calls shared_from_this(), which
// throws until a shared_ptr owns the object.
std::shared_ptr<SVDTaskAssertion> SVDTaskAssertion::initWithType(int type, const std::string& bundleID) {
    std::shared_ptr<SVDTaskAssertion> a(new SVDTaskAssertion(type, bundleID, 0));
    a->start();
    return a;
}

std::shared_ptr<SVDTaskAssertion> SVDTaskAssertion::initWithType(int type, pid_t pid) {
    std::shared_ptr<SVDTaskAssertion> a(new SVDTaskAssertion(type, std::nullopt, pid));
    a->start();
    return a;
}

SVDTaskAssertion::SVDTaskAssertion(int type, std::optional<std::string> bundleID, pid_t pid)
    : bundleID_(std::move(bundleID)), pid_(pid), type_(type) {}

// Blocks the calling thread for up to the acquisition timeout, 5000 ms by default.
void SVDTaskAssertion::start() {
    SVDTrace(0x2ba50044);
    std::string name = assertionName(type_);
    // A bundle identifier takes precedence over a pid. With neither, or with pid 0, no process
    // assertion is made.
    if (bundleID_)
        processAssertion_ = platform::procassert::Assertion::createForBundleIdentifier(
            *bundleID_, name, kAssertionFlags, kAssertionReason);
    else if (pid_ != 0)
        processAssertion_ =
            platform::procassert::Assertion::createForProcess(pid_, name, kAssertionFlags, kAssertionReason);
    // Shared with the callback, because an answer that comes after the timeout still signals it
    // when this function has long returned.
    auto semaphore = std::make_shared<platform::queue::Semaphore>();
    std::weak_ptr<SVDTaskAssertion> weak = shared_from_this();
    if (processAssertion_) {
        processAssertion_->setInvalidationHandler([weak] {
            if (auto self = weak.lock())
                platform::log::logDebug(SVDLogGeneral(), "Task assertion %s was invalidated.",
                                        self->description().c_str());
        });
        processAssertion_->acquire([weak, semaphore](bool acquired) {
            if (auto self = weak.lock()) {
                {
                    // The lock ends before description() is called below: that function takes the
                    // same non-recursive mutex and would deadlock.
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->acquired_ = acquired;
                }
                if (!acquired)
                    platform::log::logDebug(SVDLogGeneral(),
                                            "Failed to acquire process assertion for task %s.",
                                            self->description().c_str());
            }
            // Signals on failure too, and even if the object is gone, so the waiting thread need
            // not sit out the full timeout.
            semaphore->signal();
        });
    }
    // Without a process assertion nobody signals, and the wait runs out as the service's would.
    if (!semaphore->wait(std::chrono::milliseconds(acquisitionTimeoutMs.load())))
        platform::log::logDebug(SVDLogGeneral(),
                                "Timed out while waiting to acquire process assertion for task %s.",
                                description().c_str());
    // Logged after a failure or a timeout as well; the valid field in the description tells the
    // cases apart.
    platform::log::logDebug(SVDLogGeneral(), "Began task assertion: %s", description().c_str());
    SVDTrace(0x2ba50048);
}

// The timer is cancelled directly here, not through cancelInvalidationTimer(): weak pointers to
// this object have already expired, so the queued block would find nothing to cancel.
SVDTaskAssertion::~SVDTaskAssertion() {
    platform::log::logDebug(SVDLogGeneral(), "Invalidating task assertion: %{public}s (dealloc)",
                            description().c_str());
    if (processAssertion_) processAssertion_->invalidate();
    std::shared_ptr<platform::queue::TimerSource> timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = std::move(invalidationTimer_);
    }
    if (timer) timer->cancel();
}

bool SVDTaskAssertion::isValid() const {
    return processAssertion_ && processAssertion_->isValid();
}

// For an assertion made by bundle identifier, the pid is looked up on first request and then kept.
// A lookup that yields 0 is tried again on the next call.
pid_t SVDTaskAssertion::pid() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ == 0 && bundleID_) pid_ = SVDProcessIDForApplication(*bundleID_);
    return pid_;
}

std::optional<std::string> SVDTaskAssertion::name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void SVDTaskAssertion::setName(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::move(name);
}

// The process assertion ends at once, but the timer is cancelled later, in a block on the main
// queue. The stored invalidation date is left as it is.
void SVDTaskAssertion::invalidate() {
    platform::log::logDebug(SVDLogGeneral(), "Invalidating task assertion: %{public}s",
                            description().c_str());
    if (processAssertion_) processAssertion_->invalidate();
    cancelInvalidationTimer(nullptr);
}

// The completion runs after the old timer is cancelled, and also when the object no longer exists,
// so it must check for that itself.
void SVDTaskAssertion::cancelInvalidationTimer(std::function<void()> completion) {
    std::weak_ptr<SVDTaskAssertion> weak = weak_from_this();
    auto work = [weak, completion] {
        if (auto self = weak.lock()) {
            std::shared_ptr<platform::queue::TimerSource> timer;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                // Moving the pointer out leaves the member null, so a second cancellation finds
                // nothing. The cancel call itself is made outside the lock.
                timer = std::move(self->invalidationTimer_);
            }
            if (timer) timer->cancel();
        }
        if (completion) completion();
    };
    // Queued even when the caller is on the main queue, so the timer may still be set when this
    // function returns.
    platform::queue::Queue::main()->async(work);
}

std::optional<platform::Date> SVDTaskAssertion::invalidationDate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidationDate_;
}

// The date is readable at once, while the timer is set up later on the main queue. Replacing the
// old timer inside the completion means that a second call cancels the first one's timer before it
// installs its own.
void SVDTaskAssertion::invalidateOnDate(platform::Date date) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        invalidationDate_ = date;
    }
    std::weak_ptr<SVDTaskAssertion> weak = weak_from_this();
    cancelInvalidationTimer([weak, date] {
        auto self = weak.lock();
        if (!self) return;
        // The remaining time is measured when the block runs, so time spent in the queue is
        // already taken off. Rounding down makes 10.7 seconds a timer of 10, and a date in the
        // past fires without delay.
        double seconds = std::floor(date.secondsSinceReference - platform::Date::now().secondsSinceReference);
        if (seconds < 0) seconds = 0;
        auto timer = platform::queue::TimerSource::create(platform::queue::Queue::main());
        timer->setTimer(std::chrono::seconds(static_cast<int64_t>(seconds)));
        // The object owns the timer, so a strong pointer here would form a cycle and keep both
        // alive.
        timer->setEventHandler([weak] {
            if (auto s = weak.lock()) s->invalidate();
        });
        {
            // Stored before resume(), so that the timer can be found and cancelled by the time it
            // can fire.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->invalidationTimer_ = timer;
        }
        timer->resume();
    });
}

// Takes the mutex for the name, so it must not be called with the mutex held.
std::string SVDTaskAssertion::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string out = std::string("<SVDTaskAssertion ") + address;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (name_) out += " \"" + *name_ + "\"";
    }
    out += std::string(", type = ") + descriptionWord(type_) +
           ", bundleID = " + (bundleID_ ? *bundleID_ : "(null)") + ", valid = " + (isValid() ? "YES" : "NO") +
           ">";
    return out;
}
