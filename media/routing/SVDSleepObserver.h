#pragma once

#include <functional>
#include <memory>

#include "platform/sysstate/SystemState.h"

class SVDSleepObserver;

class SVDSleepObserverDelegate {
  public:
    virtual ~SVDSleepObserverDelegate() = default;
    // The system asks whether it may sleep; it waits (bounded by the sleeper) until `completion`
    // runs.
    virtual void sleepObserverSystemWillSleep(SVDSleepObserver& observer,
                                              std::function<void()> completion) = 0;
    virtual void sleepObserverSystemDidWake(SVDSleepObserver&) {}
};

// Hears the system's power messages on the main queue and lets its delegate finish work before
// the system may sleep.
class SVDSleepObserver : public std::enable_shared_from_this<SVDSleepObserver> {
  public:
    static std::shared_ptr<SVDSleepObserver> create();
    void setDelegate(std::weak_ptr<SVDSleepObserverDelegate> delegate) { delegate_ = std::move(delegate); }
    bool isRegistered() const { return registration_ != nullptr; }

  private:
    SVDSleepObserver() = default;
    void powerCallback(platform::sysstate::SystemPowerMessage message,
                       platform::sysstate::SystemPowerRegistration::Answer answer);
    void notifyDelegateOfSleepWithCompletion(std::function<void()> completion);
    void notifyDelegateOfWake();

    std::weak_ptr<SVDSleepObserverDelegate> delegate_;
    std::unique_ptr<platform::sysstate::SystemPowerRegistration> registration_;
};

// A hold on idle sleep that the system lets go of by itself after its time-out; destroying the
// object does not end it.
class SVDSleepAssertion {
  public:
    // None when the power service refused. The time-out is bounded to 0..300 seconds.
    static std::shared_ptr<SVDSleepAssertion> initWithName(const std::string& name, double timeoutSeconds);
    void invalidate();

  private:
    explicit SVDSleepAssertion(std::string name) : name_(std::move(name)) {}
    struct Held;
    std::string name_;
    std::shared_ptr<Held> held_;
};
