#include "daemon/PVApplicationTerminationAssertion.h"

#include <cstdlib>
#include <cstring>

#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "platform/queue/Semaphore.h"

std::unique_ptr<PVApplicationTerminationAssertion> PVApplicationTerminationAssertion::initWithBundleIdentifier(
    const std::string& identifier, uint8_t reason) {
    platform::apps::TerminationReason platformReason;
    switch (reason) {
        case 0: platformReason = platform::apps::TerminationReason::Installation; break;
        case 1: platformReason = platform::apps::TerminationReason::CacheDeletion; break;
        case 255: platformReason = platform::apps::TerminationReason::Critical; break;
        default:
            PVLOG_ERROR("Unknown reason: %d", int(reason));
            std::abort();
    }
    // Shared with the handler, which may still run after a wait that timed out.
    struct Shared {
        platform::queue::Semaphore done{0};
        std::atomic<bool> acquired{true};
    };
    auto shared = std::make_shared<Shared>();
    platform::Value id(identifier);
    auto assertion = platform::apps::TerminationAssertion::create(
        identifier, platformReason, [shared, identifier](int error) {
            if (error) {
                platform::Value i(identifier), e(std::string(std::strerror(error)));
                PVLOG_ERROR("Failed to acquire termination assertion for %@ : %@", &i, &e);
                shared->acquired = false;
            }
            shared->done.signal();
        });
    if (!assertion) {
        PVLOG_ERROR("Could not create termination assertion for %@", &id);
        return nullptr;
    }
    std::unique_ptr<PVApplicationTerminationAssertion> self(new PVApplicationTerminationAssertion());
    self->termAssertion_ = assertion;
    uint64_t timeout = PVGlobalConfiguration::sharedInstance().terminationAssertionTimeout();
    if (!shared->done.wait(std::chrono::milliseconds(timeout))) {
        PVLOG_ERROR("Timed out after %llu ms waiting for the termination assertion for %@",
                    (unsigned long long)timeout, &id);
        shared->acquired = false;
    }
    if (!shared->acquired) {
        self->invalidate();
        return nullptr;
    }
    return self;
}

PVApplicationTerminationAssertion::~PVApplicationTerminationAssertion() {
    if (termAssertion_) {
        PVLOG_ERROR("Termination assertion destroyed while still held");
        std::abort();
    }
}

void PVApplicationTerminationAssertion::invalidate() {
    if (!termAssertion_) return;
    termAssertion_->invalidate();
    termAssertion_.reset();
}
