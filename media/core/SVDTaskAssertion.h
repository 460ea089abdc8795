#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objects/Date.h"
#include "platform/procassert/ProcessAssertion.h"
#include "platform/queue/Source.h"

enum SVDTaskAssertionType : int {
    kSVDTaskAssertionTypeSendCommand = 1,
    kSVDTaskAssertionTypeRelayMessage = 2,
    kSVDTaskAssertionTypeBrowsableContent = 3,
    kSVDTaskAssertionTypeTransaction = 4,
    kSVDTaskAssertionTypeRestoreState = 5,
};

// Keeps an app running while the daemon talks to it, through a process assertion.
// Creation blocks up to 5 s until the assertion service answers.
class SVDTaskAssertion : public std::enable_shared_from_this<SVDTaskAssertion> {
  public:
    static std::shared_ptr<SVDTaskAssertion> initWithType(int type, const std::string& bundleID);
    static std::shared_ptr<SVDTaskAssertion> initWithType(int type, pid_t pid);
    ~SVDTaskAssertion();

    bool isValid() const;
    // The stored pid; for an assertion made by bundle identifier, looked up on first request.
    pid_t pid();
    int type() const { return type_; }
    const std::optional<std::string>& bundleID() const { return bundleID_; }
    std::optional<std::string> name() const;
    void setName(std::string name);
    void invalidate();
    // Invalidates when `date` comes (whole seconds from now; a past date at once).
    void invalidateOnDate(platform::Date date);
    // The date last given to invalidateOnDate, if any.
    std::optional<platform::Date> invalidationDate() const;
    std::string description() const;

    // The process assertion's name for a type ("com.zelko.sonivod.SendCommand", ...).
    static std::string assertionName(int type);

    // Waiting for the assertion service: 5 s unless a test shortens it.
    static void setAcquisitionTimeoutForTesting(std::chrono::milliseconds timeout);

  private:
    SVDTaskAssertion(int type, std::optional<std::string> bundleID, pid_t pid);
    void start();
    void cancelInvalidationTimer(std::function<void()> completion);

    std::optional<std::string> bundleID_;
    pid_t pid_;
    mutable std::mutex mutex_;
    std::shared_ptr<platform::queue::TimerSource> invalidationTimer_;
    bool acquired_ = false;
    std::shared_ptr<platform::procassert::Assertion> processAssertion_;
    const int type_;
    std::optional<std::string> name_;
    std::optional<platform::Date> invalidationDate_;
};
