#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/queue/Source.h"

// Process assertions: a holder asks that a target process keep running for a task. Nothing on
// Linux suspends processes, so what the service keeps is the record: while an assertion is
// valid a file below "/var/run/procassert/<target pid>/" names it, so that other processes
// (and tests) can see who protects whom. An assertion is valid from its acquisition until it
// is invalidated or the target process ends, which the service watches through a pidfd.
namespace platform::procassert {

class Assertion : public std::enable_shared_from_this<Assertion> {
  public:
    // For a process, or for the running process of an app (by bundle identifier). `flags` and
    // `reason` are the caller's values, kept in the record.
    static std::shared_ptr<Assertion> createForProcess(pid_t pid, std::string name, uint32_t flags,
                                                       uint32_t reason);
    static std::shared_ptr<Assertion> createForBundleIdentifier(std::string bundleIdentifier,
                                                                std::string name, uint32_t flags,
                                                                uint32_t reason);
    ~Assertion();
    Assertion(const Assertion&) = delete;
    Assertion& operator=(const Assertion&) = delete;

    // Asks the service; `handler(acquired)` runs once on a global queue.
    void acquire(std::function<void(bool acquired)> handler);
    // Runs on a global queue when a valid assertion stops being valid for a reason other than
    // invalidate() (the target ended).
    void setInvalidationHandler(std::function<void()> handler);
    bool isValid() const;
    void invalidate();
    pid_t pid() const;
    const std::string& name() const { return name_; }

  private:
    Assertion(pid_t pid, std::string bundleIdentifier, std::string name, uint32_t flags, uint32_t reason);
    void end(bool notify);

    mutable std::mutex mutex_;
    pid_t pid_;
    const std::string bundleIdentifier_;
    const std::string name_;
    const uint32_t flags_;
    const uint32_t reason_;
    bool valid_ = false;
    int pidfd_ = -1;
    std::string recordPath_;
    std::shared_ptr<platform::queue::FdSource> watch_;
    std::function<void()> invalidationHandler_;
};

// The names of the valid assertions on a process (from every holder process that still runs).
std::vector<std::string> assertionNamesForProcess(pid_t pid);

}  // namespace platform::procassert
