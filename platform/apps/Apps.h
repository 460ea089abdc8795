#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"

// Apps and their processes. An app is an executable with a bundle identifier in the root-owned
// entitlement registry (the same registry that names a messaging peer); its processes are
// found through /proc by their executable, so nothing here trusts what a process says of itself.
namespace platform::apps {

// The short name of a running process (its command name); empty when it is gone.
std::string processName(pid_t pid);
// The effective user of a process; nothing when it is gone or cannot be read.
std::optional<uid_t> effectiveUserID(pid_t pid);
// Whether the process exists (and is not a zombie).
bool processExists(pid_t pid);
// The executable of a running process; empty when it cannot be read.
std::string executablePath(pid_t pid);
// The bundle identifier of a running process; empty without a registry entry.
std::string bundleIdentifierForProcess(pid_t pid);

// What the registry knows of an app.
struct ApplicationRecord {
    std::string bundleIdentifier;
    std::string executable;
    std::string localizedName;  // the executable's file name (the registry keeps no display name)
    bool installed = true;
};
std::optional<ApplicationRecord> applicationRecord(const std::string& bundleIdentifier);

// Why an app cannot be opened (the reason of canOpenApplication).
enum OpenRefusal : int {
    kOpenRefusalNone = 0,
    kOpenRefusalNotRegistered = 1,  // no registry entry has the bundle identifier
    kOpenRefusalNotInstalled = 2,   // the entry's executable is missing or not executable
};
// Whether launchApplication could start the app; when not, `reason` says why.
bool canOpenApplication(const std::string& bundleIdentifier, int& reason);

// The lowest pid of the app's running processes; 0 when it does not run.
pid_t processIDForApplication(const std::string& bundleIdentifier);

// Starts the app's executable as a process of its own (detached, no arguments). The answer
// (0 and the pid, or an errno value) goes to `completion` on `queue`.
void launchApplication(const std::string& bundleIdentifier, std::shared_ptr<platform::queue::Queue> queue,
                       std::function<void(int error, pid_t pid)> completion);

}  // namespace platform::apps

namespace platform::apps {

// Why an app is kept from running.
enum class TerminationReason { Installation, CacheDeletion, Critical };

// Keeps an app from running while it is held: once granted, the app's processes have ended
// and launchApplication refuses it (EBUSY). Holders of the same app may overlap, also across
// processes: each holds a shared lock on the app's file below /var/run/apps/termination,
// which a launch takes exclusively around its check and spawn.
class TerminationAssertion {
  public:
    // The handler is called once, from another thread: with nothing when the assertion is
    // granted, with an errno value when it was refused (the app's processes could not be
    // ended, or its lock file not opened). Nothing when no assertion could be made at all.
    using AcquisitionHandler = std::function<void(int error)>;
    static std::shared_ptr<TerminationAssertion> create(const std::string& bundleIdentifier,
                                                        TerminationReason reason, AcquisitionHandler handler);
    ~TerminationAssertion();
    TerminationAssertion(const TerminationAssertion&) = delete;
    TerminationAssertion& operator=(const TerminationAssertion&) = delete;

    // Ends the assertion (also one still being acquired); later calls do nothing.
    void invalidate();
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    TerminationReason reason() const { return reason_; }

  private:
    struct State;
    TerminationAssertion(std::string bundleIdentifier, TerminationReason reason);
    std::string bundleIdentifier_;
    TerminationReason reason_;
    std::shared_ptr<State> state_;
};

// Whether some process holds a termination assertion on the app.
bool terminationAssertionHeld(const std::string& bundleIdentifier);

}  // namespace platform::apps
