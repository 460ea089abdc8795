/*
 * Delivers notifications to observers within the process and, through files, across processes. The
 * local center matches a post against its registered entries under a lock, then calls the
 * observers or queues them once the lock is released. The distributed center appends the encoded
 * payload to a spool file for the name, then posts a named notification to wake the watchers. On a
 * wake, a watcher reads the records between its remembered offset and the end of the spool and
 * hands them to its observers' queues. A file lock keeps readers and writers of a spool apart,
 * while a mutex guards the maps and read positions.
 */
#include "platform/notify/NotificationCenter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/files/RegularFile.h"
#include "platform/notify/Notify.h"
#include "platform/paths/paths.h"
#include "platform/tavel/ValueBridge.h"
#include "platform/tavel/Wire.h"

namespace platform::notify {

struct NotificationCenter::Impl {
    // An empty name matches posts of any name, and a null object matches any object. The observer
    // is shared so that a queued call keeps it alive after its entry is erased.
    struct Entry {
        std::string name;
        const void* object;
        std::shared_ptr<platform::queue::Queue> queue;
        std::shared_ptr<Observer> observer;
    };
    std::mutex m;
    std::map<uint64_t, Entry> entries;
    uint64_t next = 1;
};

NotificationCenter::NotificationCenter() : impl_(new Impl) {}

NotificationCenter& NotificationCenter::defaultCenter() {
    // Allocated once and not destroyed, so it stays usable while other static objects are torn
    // down at exit.
    static NotificationCenter* c = new NotificationCenter();
    return *c;
}

uint64_t NotificationCenter::addObserver(std::string name, const void* object,
                                         std::shared_ptr<platform::queue::Queue> queue, Observer observer) {
    std::lock_guard<std::mutex> lock(impl_->m);
    uint64_t t = impl_->next++;
    impl_->entries.emplace(t, Impl::Entry{std::move(name), object, std::move(queue),
                                          std::make_shared<Observer>(std::move(observer))});
    return t;
}

// An unknown token is ignored. A post that has already copied its targets still calls the observer
// after this returns.
void NotificationCenter::removeObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->entries.erase(token);
}

// Copies the matching entries under the lock, in order of registration because the map is sorted
// by rising token. Objects are compared by address.
void NotificationCenter::post(std::string name, const void* object, platform::Value userInfo) {
    std::vector<Impl::Entry> targets;
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        for (auto& [t, e] : impl_->entries)
            if ((e.name.empty() || e.name == name) && (!e.object || e.object == object)) targets.push_back(e);
    }
    // The name is moved only here, after the matching that reads it. The targets share one
    // Notification, which queued calls keep alive.
    auto n = std::make_shared<Notification>(Notification{std::move(name), object, std::move(userInfo)});
    // Observers run outside the lock, so they may add and remove observers themselves.
    for (auto& e : targets) {
        // Without a queue the observer runs on the posting thread, before post returns.
        if (e.queue)
            e.queue->async([obs = e.observer, n] { (*obs)(*n); });
        else
            (*e.observer)(*n);
    }
}

// ---- distributed ----------------------------------------------------------------------

namespace {
// The limit is tested before a record is added, so a spool can reach 1048576 + 4 + 1048576 bytes
// before the next post empties it.
constexpr off_t kSpoolLimit = 1 << 20;
constexpr uint32_t kMaxRecord = 1 << 20;

std::string spoolDirectory() {
    return platform::paths::resolve("/var/run/notify/distributed");
}

// Turns a name into one file name inside the spool directory by percent-escaping other bytes, so
// "a/b" becomes "a%2Fb.spool". A leading dot is escaped too, which rules out hidden files and
// "..". The cut at 200 leaves room for the suffix within the usual 255-byte limit.
std::string spoolPath(std::string_view name) {
    std::string file;
    for (unsigned char c : name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || (c == '.' && !file.empty());
        if (safe) {
            file.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            file += buf;
        }
    }
    if (file.size() > 200) file = file.substr(0, 200);
    return spoolDirectory() + "/" + file + ".spool";
}

// The named notification that tells observers a spool has grown.
std::string wakeName(std::string_view name) {
    return "com.zelko.distributed." + std::string(name);
}

// Waits for a lock on the whole file, since a zero l_len reaches to the end however far it grows.
// Open file description locks belong to the descriptor's open file, not the process, so two opens
// within one process exclude each other as well.
bool lockSpool(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}
void unlockSpool(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}
}  // namespace

struct DistributedCenter::Impl {
    // One watch serves all observers of a name. The inode and offset say which file was read and
    // how far; the offset stands at the start of a record.
    struct Watch {
        std::string name;
        std::string path;
        Token token = 0;
        ino_t inode = 0;
        off_t offset = 0;
        std::map<uint64_t, std::pair<std::shared_ptr<platform::queue::Queue>, std::shared_ptr<Observer>>>
            observers;
    };
    std::mutex m;
    std::map<std::string, Watch> watches;  // by name
    std::map<uint64_t, std::string> tokens;
    uint64_t next = 1;
    // Serial queue on which the wake handlers run. It also serves observers registered without a
    // queue.
    std::shared_ptr<platform::queue::Queue> queue =
        platform::queue::Queue::createSerial("com.zelko.notify.distributed");

    // Skips what is already in the spool. If there is no file yet, inode and offset stay 0, so a
    // spool created later counts as new and is read from its start.
    static void position(Watch& w) {
        struct stat st {};
        if (::stat(w.path.c_str(), &st) == 0) {
            w.inode = st.st_ino;
            w.offset = st.st_size;
        }
    }

    // Reads whatever was added since the last call, so one wake may deliver several posts and a
    // surplus wake delivers none. Observers are queued after the mutex is released.
    void readSpool(const std::string& name) {
        std::vector<platform::Value> payloads;
        std::vector<std::pair<std::shared_ptr<platform::queue::Queue>, std::shared_ptr<Observer>>> targets;
        {
            std::lock_guard<std::mutex> lock(m);
            auto it = watches.find(name);
            // The last observer may have been removed between the wake and this call.
            if (it == watches.end()) return;
            Watch& w = it->second;
            // The spool directory is open to every user: only a regular file is read.
            int fd = platform::files::openRegularFile(w.path, O_NOFOLLOW);
            if (fd < 0) return;
            struct stat st {};
            // The shared lock keeps writers out, so the size stays valid for the loop and no post
            // is seen half written.
            if (lockSpool(fd, F_RDLCK) && ::fstat(fd, &st) == 0) {
                // A spool that was emptied (it grew too long) or replaced starts over.
                if (st.st_ino != w.inode || st.st_size < w.offset) {
                    w.inode = st.st_ino;
                    w.offset = 0;
                }
                // A record is a four-byte length and its body: one of 10 bytes at offset 0 moves
                // the offset to 14. A record that runs past the end stops the loop with the offset
                // unmoved, and the next wake tries it again.
                while (w.offset + 4 <= st.st_size) {
                    uint8_t lenb[4];
                    if (::pread(fd, lenb, 4, w.offset) != 4) break;
                    // Lowest byte first, as post writes it. The top byte is widened to unsigned
                    // before the shift, because 0x80 or more shifted by 24 does not fit an int.
                    uint32_t len =
                        lenb[0] | (lenb[1] << 8) | (lenb[2] << 16) | (static_cast<uint32_t>(lenb[3]) << 24);
                    if (len > kMaxRecord || w.offset + 4 + static_cast<off_t>(len) > st.st_size) break;
                    std::vector<uint8_t> body(len);
                    if (::pread(fd, body.data(), len, w.offset + 4) != static_cast<ssize_t>(len)) break;
                    // Moved before decoding, so a body that fails to decode is skipped instead of
                    // holding up the records behind it.
                    w.offset += 4 + static_cast<off_t>(len);
                    std::vector<int> noFds;
                    platform::tavel::Object o;
                    std::string error;
                    if (platform::tavel::wire::decode(body.data(), body.size(), noFds, o, error))
                        payloads.push_back(platform::tavel::toValue(o));
                }
                unlockSpool(fd);
            }
            ::close(fd);
            for (auto& [t, obs] : w.observers) targets.push_back(obs);
        }
        // Payloads form the outer loop, so each observer's calls are queued in spool order.
        for (const auto& payload : payloads)
            for (auto& target : targets)
                target.first->async([obs = target.second, name, payload] { (*obs)(name, payload); });
    }
};

DistributedCenter::DistributedCenter() : impl_(new Impl) {}

DistributedCenter& DistributedCenter::defaultCenter() {
    static DistributedCenter* c = new DistributedCenter();
    return *c;
}

// The first observer of a name creates its watch; later ones join it and share its read position.
// Returns 0 when the wake notification cannot be registered, a value no observer gets because
// tokens start at 1. The mutex is held throughout, so a handler that fires early waits in
// readSpool until the watch is in the map.
uint64_t DistributedCenter::addObserver(std::string name, std::shared_ptr<platform::queue::Queue> queue,
                                        Observer observer) {
    if (!queue) queue = impl_->queue;
    std::lock_guard<std::mutex> lock(impl_->m);
    uint64_t t = impl_->next++;
    auto it = impl_->watches.find(name);
    if (it == impl_->watches.end()) {
        Impl::Watch w;
        w.name = name;
        w.path = spoolPath(name);
        Impl* impl = impl_;
        std::string key = name;
        // Watch first, then note where the spool ends: posts after this point are ours.
        uint32_t st = registerDispatch(wakeName(name), w.token, impl_->queue,
                                       [impl, key](Token) { impl->readSpool(key); });
        if (st != kStatusOK) return 0;
        Impl::position(w);
        it = impl_->watches.emplace(name, std::move(w)).first;
    }
    it->second.observers.emplace(
        t, std::make_pair(std::move(queue), std::make_shared<Observer>(std::move(observer))));
    impl_->tokens.emplace(t, name);
    return t;
}

void DistributedCenter::removeObserver(uint64_t token) {
    std::lock_guard<std::mutex> lock(impl_->m);
    auto t = impl_->tokens.find(token);
    if (t == impl_->tokens.end()) return;
    auto w = impl_->watches.find(t->second);
    if (w != impl_->watches.end()) {
        w->second.observers.erase(token);
        // Without observers the wake registration is cancelled and the read position dropped. A
        // later observer of the name starts from the spool's end at that time.
        if (w->second.observers.empty()) {
            cancel(w->second.token);
            impl_->watches.erase(w);
        }
    }
    impl_->tokens.erase(t);
}

// Appends the record first and wakes the watchers afterwards, so a woken reader finds it. False
// when encoding, the append or the wake fails; if just the wake failed, the record is still in the
// spool.
bool DistributedCenter::post(std::string_view name, const platform::Value& userInfo) {
    platform::tavel::Object payload = platform::tavel::toObject(
        userInfo.isNull() ? platform::Value(platform::Value::Dictionary{}) : userInfo);
    platform::tavel::wire::Encoded enc;
    std::string error;
    if (!platform::tavel::wire::encode(payload, enc, error) || enc.body.size() > kMaxRecord) return false;
    std::string dir = spoolDirectory();
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) {
        // The umask can strip bits from the mode given at creation, so the chmod sets the final
        // one: anyone may create spools, and the sticky bit limits deletion to owners.
        if (!platform::paths::makeDirectories(dir, 0755)) return false;
        ::chmod(dir.c_str(), 01777);
    }
    // O_APPEND puts the record at the current end, also after the truncation below. O_NOFOLLOW
    // refuses a symbolic link in the spool's place. The fchmod opens the file to other users'
    // posts whatever the umask.
    int fd = platform::files::openRegularFile(spoolPath(name), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW);
    if (fd < 0) return false;
    ::fchmod(fd, 0666);
    bool ok = lockSpool(fd, F_WRLCK);
    if (ok) {
        struct stat st {};
        // Old payloads are dropped once the spool is long; observers then start over.
        if (::fstat(fd, &st) == 0 && st.st_size > kSpoolLimit) ok = ::ftruncate(fd, 0) == 0;
        uint32_t len = static_cast<uint32_t>(enc.body.size());
        // Lowest byte first: a length of 300 is stored as 2C 01 00 00.
        uint8_t head[4] = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                           static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 24)};
        std::vector<uint8_t> record(head, head + 4);
        record.insert(record.end(), enc.body.begin(), enc.body.end());
        // Length and body go out in one write, and a short write counts as failure.
        ok = ok && ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
        unlockSpool(fd);
    }
    ::close(fd);
    return ok && platform::notify::post(wakeName(name)) == kStatusOK;
}

}  // namespace platform::notify
