/*
 * Holds named assertions on other processes and lists the ones held on a given process. An
 * assertion starts out inactive; acquire() does its work on the global queue, where it finds the
 * target, opens a pidfd and writes a small record file into a directory named after the target's
 * pid. Both invalidate() and the destruction of the object, as well as the end of the target, lead
 * to end(), which undoes this once. assertionNamesForProcess() works from the record files alone,
 * so it also sees assertions held by other processes. The fields that change after construction
 * are guarded by mutex_.
 */
#include "platform/procassert/ProcessAssertion.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "platform/apps/Apps.h"
#include "platform/paths/paths.h"

namespace platform::procassert {

namespace {

std::string directoryFor(pid_t pid) {
    return platform::paths::resolve("/var/run/procassert/" + std::to_string(pid));
}

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Keeps apart the records this process writes for one target: process 812 names its first record
// "812-1" and its next "812-2", whatever their targets.
std::atomic<uint64_t> serial{0};

}  // namespace

std::shared_ptr<Assertion> Assertion::createForProcess(pid_t pid, std::string name, uint32_t flags,
                                                       uint32_t reason) {
    return std::shared_ptr<Assertion>(new Assertion(pid, {}, std::move(name), flags, reason));
}

std::shared_ptr<Assertion> Assertion::createForBundleIdentifier(std::string bundleIdentifier,
                                                                std::string name, uint32_t flags,
                                                                uint32_t reason) {
    // Pid 0 marks a target not looked up yet; acquire() turns the bundle identifier into a pid.
    return std::shared_ptr<Assertion>(
        new Assertion(0, std::move(bundleIdentifier), std::move(name), flags, reason));
}

Assertion::Assertion(pid_t pid, std::string bundleIdentifier, std::string name, uint32_t flags,
                     uint32_t reason)
    : pid_(pid),
      bundleIdentifier_(std::move(bundleIdentifier)),
      name_(std::move(name)),
      flags_(flags),
      reason_(reason) {}

Assertion::~Assertion() {
    end(false);
}

void Assertion::acquire(std::function<void(bool)> handler) {
    // The queued block holds only a weak reference, so a pending acquire does not keep the
    // assertion alive. If the last owner lets go first, the handler gets false.
    std::weak_ptr<Assertion> weak = shared_from_this();
    platform::queue::Queue::global()->async([weak, handler] {
        auto self = weak.lock();
        if (!self) {
            if (handler) handler(false);
            return;
        }
        bool acquired = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->pid_ == 0 && !self->bundleIdentifier_.empty())
                self->pid_ = platform::apps::processIDForApplication(self->bundleIdentifier_);
            int fd = self->pid_ > 0 ? openPidfd(self->pid_) : -1;
            if (fd >= 0 && platform::apps::processExists(self->pid_)) {
                self->pidfd_ = fd;
                self->valid_ = true;
                acquired = true;
                std::string dir = directoryFor(self->pid_);
                platform::paths::makeDirectories(dir, 0755);
                self->recordPath_ = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
                // The name must stay on the first line, the only one assertionNamesForProcess()
                // reads. Name "sync" with flags 1 and reason 4 gives "sync", then "1 4".
                std::ofstream(self->recordPath_) << self->name_ << "\n"
                                                 << self->flags_ << " " << self->reason_ << "\n";
                // The pidfd becomes readable when the target ends.
                self->watch_ = platform::queue::FdSource::create(fd, platform::queue::FdSource::Kind::Read,
                                                                 platform::queue::Queue::global());
                if (self->watch_) {
                    // Weak again: the assertion owns the watch, so a strong reference in its
                    // handler would be a cycle and the destructor would never run.
                    self->watch_->setEventHandler([weak] {
                        if (auto s = weak.lock()) s->end(true);
                    });
                    self->watch_->resume();
                }
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        // Called after the lock is released, so the handler may call isValid() or pid(), which
        // take the same non-recursive mutex.
        if (handler) handler(acquired);
    });
}

void Assertion::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

bool Assertion::isValid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return valid_;
}

void Assertion::invalidate() {
    end(false);
}

pid_t Assertion::pid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid_;
}

void Assertion::end(bool notify) {
    std::function<void()> handler;
    std::shared_ptr<platform::queue::FdSource> watch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes a second call, or one before a successful acquire, do nothing.
        if (!valid_) return;
        valid_ = false;
        if (!recordPath_.empty()) ::unlink(recordPath_.c_str());
        watch = std::move(watch_);
        // Only the target's end passes notify as true; invalidate() and the destructor drop the
        // assertion silently.
        if (notify) handler = std::move(invalidationHandler_);
    }
    if (watch) watch->cancel();
    // The source watches a duplicate of the pidfd, so ours can close now.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pidfd_ >= 0) ::close(pidfd_);
        pidfd_ = -1;
    }
    // Queued with no lock held, and as a copy of its own, so it can run after the assertion is
    // destroyed.
    if (handler) platform::queue::Queue::global()->async(handler);
}

std::vector<std::string> assertionNamesForProcess(pid_t pid) {
    std::vector<std::string> names;
    std::string dir = directoryFor(pid);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..", which readdir also returns.
        if (e->d_name[0] == '.') continue;
        // "<holder pid>-<serial>": a holder that ended without invalidating holds nothing.
        pid_t holder = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (!platform::apps::processExists(holder)) continue;
        std::ifstream in(dir + "/" + e->d_name);
        std::string name;
        if (std::getline(in, name)) names.push_back(name);
    }
    ::closedir(d);
    return names;
}

}  // namespace platform::procassert
