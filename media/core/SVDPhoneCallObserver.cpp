#include "media/core/SVDPhoneCallObserver.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/queue/Queue.h"

namespace {

// A file's identity as far as a rewrite shows in it; "absent" when there is no file.
struct FileIdentity {
    bool absent = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
    if (a.absent || b.absent) return a.absent == b.absent;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && sameTime(a.mtime, b.mtime) &&
           sameTime(a.ctime, b.ctime);
}

// False when the file cannot be looked at (other than by its absence): nothing is cached then.
bool identityOf(const std::string& path, FileIdentity& id) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        id = FileIdentity{};
        id.absent = errno == ENOENT || errno == ENOTDIR;
        return id.absent;
    }
    id = FileIdentity{false, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

// File times tick coarsely (a kernel clock tick), so a second rewrite of the same size soon after
// a first can leave every field as it was: an identity is trusted only once its change time is
// that far in the past.
constexpr long kRacyWindowNs = 50'000'000;

bool settled(const FileIdentity& id) {
    if (id.absent) return true;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long ageNs = (static_cast<long long>(now.tv_sec) - id.ctime.tv_sec) * 1'000'000'000LL +
                            (now.tv_nsec - id.ctime.tv_nsec);
    return ageNs > kRacyWindowNs;
}

}  // namespace

struct SVDPhoneCallObserver::ActiveCallsCache {
    bool valid = false;
    FileIdentity identity;
    size_t active = 0;
};

SVDPhoneCallObserver::SVDPhoneCallObserver() : cache_(std::make_unique<ActiveCallsCache>()) {
    callObserver_ = std::make_unique<platform::telephony::CallObserver>(
        platform::queue::Queue::main(), [this](const platform::telephony::Call& call) {
            if (auto delegate = delegate_.lock()) delegate->phoneCallObserverCallDidChange(call.uuid);
        });
}

SVDPhoneCallObserver::~SVDPhoneCallObserver() = default;

void SVDPhoneCallObserver::numberOfActivePhoneCalls(const std::function<void(size_t)>& completion) const {
    if (!completion) return;
    completion(activePhoneCalls());
}

size_t SVDPhoneCallObserver::activePhoneCalls() const {
    // Asked on every transport command: the calls file is read again only when it has changed.
    const std::string path = platform::telephony::CallObserver::path();
    std::lock_guard<std::mutex> lock(cacheLock_);
    FileIdentity before;
    const bool known = identityOf(path, before);
    if (known && cache_->valid && sameIdentity(before, cache_->identity)) return cache_->active;
    size_t active = 0;
    for (const auto& call : callObserver_->calls())
        if (!call.hasEnded) ++active;
    // Kept only when the file read is the one looked at before and after the read.
    FileIdentity after;
    cache_->valid = known && identityOf(path, after) && sameIdentity(before, after) && settled(after);
    cache_->identity = after;
    cache_->active = active;
    return active;
}
