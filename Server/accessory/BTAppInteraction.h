#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"

namespace platform::procassert {
class Assertion;
}
namespace platform::procstate {
class Monitor;
struct Info;
}  // namespace platform::procstate

// Told what the app services report of the registered apps. Calls come from the root work
// queue, never from the app-interaction queue, so an implementation may wait on that queue.
class AppInteractionListener {
  public:
    virtual ~AppInteractionListener() = default;
    virtual void applicationStateChanged(const std::string& bundleIdentifier, int state) = 0;
    virtual void applicationLaunched(const std::string& bundleIdentifier) = 0;
    // reason 0 terminated, 1 killed by the user, 2 uninstalled.
    virtual void applicationTerminated(const std::string& bundleIdentifier, int reason) = 0;
};

// The daemon's contact with the system's app services: the registered apps and their process
// state, relaunches for state restoration, and process assertions that keep an app running
// for a few seconds. Every field lives on one serial queue; operations either post to it or
// wait for it, and nothing running there waits for anything else.
class BTAppInteraction {
  public:
    static BTAppInteraction* instance();
    BTAppInteraction();
    ~BTAppInteraction();
    BTAppInteraction(const BTAppInteraction&) = delete;
    BTAppInteraction& operator=(const BTAppInteraction&) = delete;

    // Application state codes.
    static constexpr int kStateUnknown = 1;
    static constexpr int kStateTerminated = 2;
    static constexpr int kStateSuspended = 4;
    static constexpr int kStateBackgroundRunning = 8;
    static constexpr int kStateForegroundRunning = 16;
    static constexpr int kStateDaemon = 32;
    static const char* stateName(int state);

    void setListener(AppInteractionListener* listener);

    // Posted.
    void registerApplication(const std::string& bundleIdentifier, pid_t pid);
    void unregisterApplication(const std::string& bundleIdentifier);
    void launchApplication(const std::string& bundleIdentifier, const std::vector<std::string>& centrals,
                           const std::vector<std::string>& peripherals);
    void updateApplicationState(pid_t pid);
    void takeAssertionForProcess(const std::string& bundleIdentifier, uint32_t seconds);
    // Waited for.
    pid_t pidForIdentifier(const std::string& bundleIdentifier);
    void setCentralBackgroundingSupported(const std::string& bundleIdentifier);
    void setPeripheralBackgroundingSupported(const std::string& bundleIdentifier);
    int applicationStateForProcess(const std::string& bundleIdentifier);
    bool isBackgroundingSupported(const std::string& bundleIdentifier, bool central);
    void printDebug();

    // The seconds left on the app's process assertion; -1 without one (waited for).
    int assertionSecondsLeft(const std::string& bundleIdentifier);
    // Tests shorten the countdown tick (5 s) and the pause between launch attempts (3 s).
    void setTimingForTesting(uint64_t tickMs, uint64_t launchRetryMs);
    // Forgets every app and assertion (waited for).
    void resetForTesting();

  private:
    struct AppInfo {
        pid_t pid = 0;
        bool isApp = false;
        bool supportsBackgroundedCentrals = false;
        bool supportsBackgroundedPeripherals = false;
        std::shared_ptr<platform::procstate::Monitor> monitor;
    };
    struct ProcessAssertion {
        std::shared_ptr<platform::procassert::Assertion> assertion;
        uint32_t secondsLeft = 0;
    };

    void sync(const std::function<void()>& block);
    void setBackgroundingSupported(const std::string& bundleIdentifier, bool central);
    void stateChanged(const std::string& bundleIdentifier, const platform::procstate::Info& info);
    void openBundle(const std::string& bundleIdentifier, const std::string& options, int attempt);
    std::shared_ptr<platform::procassert::Assertion> acquireAssertion(const std::string& bundleIdentifier,
                                                                      const char* logPrefix);
    void assertionInvalidated(const std::string& bundleIdentifier,
                              const std::shared_ptr<platform::procassert::Assertion>& assertion);
    void scheduleTick();
    void assertionTimerFired();
    void notify(std::function<void(AppInteractionListener*)> call);

    const std::shared_ptr<platform::queue::Queue> queue_;
    AppInteractionListener* listener_ = nullptr;
    std::map<std::string, AppInfo> applications_;
    std::map<std::string, ProcessAssertion> assertions_;
    uint64_t tickMs_ = 5000;
    uint64_t launchRetryMs_ = 3000;
    // Bumped by a reset, so that ticks and retries of before it do nothing.
    uint64_t generation_ = 0;
    // Acquisitions whose answer has not come yet; a reset waits them out.
    std::mutex acquiringLock_;
    std::condition_variable acquiringDone_;
    int acquiring_ = 0;
};
