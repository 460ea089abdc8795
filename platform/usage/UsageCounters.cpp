/*
 * Keeps named integer counters in one property list file that separate processes update together.
 * An update takes the lock, reads the whole dictionary, changes one entry and writes the whole
 * dictionary back, so the lock has to span both the read and the write or two writers could lose
 * counts. Reads use the same lock and loader. Nothing is cached between calls; the file is the
 * shared state.
 */
#include "platform/usage/UsageCounters.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::usage {

namespace {

// Holds the counters' lock file for its lifetime.
class Lock {
  public:
    Lock() {
        std::string path = countersPath() + ".lock";
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A signal can interrupt the wait for the lock, so EINTR tries again.
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    // Closing the descriptor ends the flock taken on it.
    ~Lock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A file that cannot be read or holds no dictionary gives an empty one, so counting starts from
// zero.
Value::Dictionary load() {
    auto v = platform::plist::readFile(countersPath());
    return v && v->isDictionary() ? *v->asDictionary() : Value::Dictionary{};
}

}  // namespace

std::string countersPath() {
    return platform::paths::resolve("/var/db/usage/counters.plist");
}

void addValueToScalarCounter(const std::string& name, int64_t value) {
    Lock lock;
    if (!lock.held()) {
        platform::log::logError(nullptr, "usage counters: cannot take the lock; %s not counted",
                                name.c_str());
        return;
    }
    Value::Dictionary counters = load();
    auto it = counters.find(name);
    // An absent entry, or one with no integer reading, counts as 0; a stored 5 with value 3 is
    // written back as 8.
    int64_t current = it == counters.end() ? 0 : it->second.asInt().value_or(0);
    counters.insert_or_assign(name, Value(current + value));
    Error e;
    if (!platform::plist::writeFile(countersPath(), Value(counters), platform::plist::Format::XML, &e))
        platform::log::logError(nullptr, "usage counters: cannot write %s: %s", countersPath().c_str(),
                                e.description().c_str());
}

int64_t scalarCounterValue(const std::string& name) {
    Lock lock;
    Value::Dictionary counters = load();
    auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second.asInt().value_or(0);
}

}  // namespace platform::usage
