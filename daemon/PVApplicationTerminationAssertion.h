#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/apps/Apps.h"

// Keeps an app terminated while it is being replaced or removed. Reasons: 0 installation,
// 1 cache deletion, 255 critical. The wait for the platform's answer is bounded by the
// configuration's terminationAssertionTimeout; no answer in time counts as a refusal.
class PVApplicationTerminationAssertion {
  public:
    // The granted assertion, or nothing (refused, timed out or not available).
    static std::unique_ptr<PVApplicationTerminationAssertion> initWithBundleIdentifier(
        const std::string& identifier, uint8_t reason);
    // The owner must invalidate before the last reference goes; not doing so stops the process.
    ~PVApplicationTerminationAssertion();
    PVApplicationTerminationAssertion(const PVApplicationTerminationAssertion&) = delete;
    PVApplicationTerminationAssertion& operator=(const PVApplicationTerminationAssertion&) = delete;

    void invalidate();
    const std::shared_ptr<platform::apps::TerminationAssertion>& termAssertion() const { return termAssertion_; }
    void setTermAssertion(std::shared_ptr<platform::apps::TerminationAssertion> a) { termAssertion_ = std::move(a); }

  private:
    PVApplicationTerminationAssertion() = default;
    std::shared_ptr<platform::apps::TerminationAssertion> termAssertion_;
};
