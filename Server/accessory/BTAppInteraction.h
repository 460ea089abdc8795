#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <list>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs/Dialogs.h"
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
    // The next queued pairing request waits for someone to claim it (or cancel it).
    virtual void pairingRequestPending(const std::array<uint8_t, 16>& device) = 0;
};

// The daemon's contact with the system's app services: the registered apps and their process
// state, relaunches for state restoration, and process assertions that keep an app running
// for a few seconds, and the alerts that ask the user (over the system dialog service). Every field lives on one serial queue; operations either post to it or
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

    using DeviceId = std::array<uint8_t, 16>;
    // Pairing types of the alerts.
    static constexpr int kPairingJustWorks = 0;
    static constexpr int kPairingPasskeyDisplay = 1;
    static constexpr int kPairingPasskeyEntry = 2;
    static constexpr int kPairingNumericComparison = 4;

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

    // Alerts (posted). validate: only for a registered app. Launch alert types: 1 device
    // disconnected, 2 connected, 3 data from the device. The all-zero device shows the head of
    // the pairing queue (showPairingAlert) or clears every pairing alert (cancelPairingAlert).
    void showPowerAlert(const std::string& bundleIdentifier, bool validate);
    void showAppLaunchAlert(const std::string& bundleIdentifier, const DeviceId& device, int type);
    void cancelAppLaunchAlert(const std::string& bundleIdentifier);
    void showPairingAlert(const DeviceId& device, int type, uint32_t passkey);
    void cancelPairingAlert(const DeviceId& device);
    // Asks the user to file a problem report and, on "OK", opens the report form. Blocks the
    // calling thread until the user answers: never call it from the stack thread or a queue.
    // type 0 a controller crash, 1 an error described by `reason`.
    void btControllerTapToFixlog(int type, const std::string& reason, const std::string& componentId,
                                 const std::string& componentName, const std::string& componentVersion);
    // The report form's address ("/etc/tethrad/problem-report-url", root-owned); empty when
    // not set or not trustworthy.
    static std::string problemReportAddress();
    // Every character but letters and digits as %XX of its UTF-8 bytes.
    static std::string percentEncode(const std::string& text);
    // The query of a report; empty for an unknown type.
    static std::string problemReportQuery(int type, const std::string& reason, const std::string& componentId,
                                          const std::string& componentName, const std::string& componentVersion);

    // The seconds left on the app's process assertion; -1 without one (waited for).
    int assertionSecondsLeft(const std::string& bundleIdentifier);
    // Tests shorten the countdown tick (5 s) and the pause between launch attempts (3 s). A tick
    // of 0 holds ticks until runTicksForTesting, which runs those due and says how many ran.
    void setTimingForTesting(uint64_t tickMs, uint64_t launchRetryMs);
    int runTicksForTesting();
    // The pairing alerts queued, the head first, and whether the head is on screen (waited for).
    std::vector<DeviceId> pairingQueueForTesting(bool* headShown = nullptr);
    // Forgets every app, assertion and alert, and watches for uninstalls below the current
    // root (waited for).
    void resetForTesting();
    // Runs `block` on the queue, holding off whatever else is posted meanwhile.
    void runOnQueueForTesting(const std::function<void()>& block) { sync(block); }

  private:
    struct AppInfo {
        pid_t pid = 0;
        bool isApp = false;
        bool supportsBackgroundedCentrals = false;
        bool supportsBackgroundedPeripherals = false;
        // Installed through the installation daemon (it has an app-registry record): its
        // record going away is an uninstall.
        bool installed = false;
        std::shared_ptr<platform::procstate::Monitor> monitor;
    };
    // An alert on screen (type 0 power, 1-3 app launch, 4 pairing); removing it withdraws it.
    struct Notification {
        uint64_t id = 0;
        int type = 0;
        DeviceId device{};
        std::string bundleID;
        int pairingType = 0;
        uint32_t passkey = 0;
        std::shared_ptr<platform::dialogs::PresentedDialog> dialog;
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
    void readBackgroundModes(const std::string& bundleIdentifier, AppInfo& info);
    void watchUninstalls();
    void deletionPosted();
    void withdraw(Notification& n);
    // Puts the alert on screen; its answer reaches `answered` on the queue with the alert's id.
    std::shared_ptr<platform::dialogs::PresentedDialog> present(
        const platform::dialogs::Dialog& dialog, uint64_t id,
        void (BTAppInteraction::*answered)(uint64_t, const platform::dialogs::Response&));
    void powerAnswered(uint64_t id, const platform::dialogs::Response& response);
    void launchAnswered(uint64_t id, const platform::dialogs::Response& response);
    void pairingAnswered(uint64_t id, const platform::dialogs::Response& response);
    void showPairingHead();
    void cancelAppLaunchAlertNow(const std::string& bundleIdentifier);

    const std::shared_ptr<platform::queue::Queue> queue_;
    AppInteractionListener* listener_ = nullptr;
    std::map<std::string, AppInfo> applications_;
    std::map<std::string, ProcessAssertion> assertions_;
    std::optional<Notification> power_;
    std::list<Notification> launches_;
    std::list<Notification> pairings_;
    uint64_t nextNotificationId_ = 1;
    int deletionToken_ = -1;
    // One countdown chain: a tick scheduled and not yet run.
    bool tickScheduled_ = false;
    int heldTicks_ = 0;
    uint64_t tickMs_ = 5000;
    uint64_t launchRetryMs_ = 3000;
    // Bumped by a reset, so that ticks and retries of before it do nothing.
    uint64_t generation_ = 0;
    // Acquisitions whose answer has not come yet; a reset waits them out.
    std::mutex acquiringLock_;
    std::condition_variable acquiringDone_;
    int acquiring_ = 0;
};
