/*
 * Maps each notification name to a 16-byte file and turns changes of its generation counter into
 * status codes and handler calls. post() and setState() go through updateRecord(), which rewrites
 * the record under a write lock, while readRecord() takes a read lock. Registrations live in one
 * process-wide Watcher whose mutex guards the token map; an inotify source on its own serial queue
 * feeds drain(), which passes changed names to deliver(). deliver() queues a handler only when the
 * stored generation differs from the last one delivered, so an inotify event is merely a hint to
 * look again.
 */
#include "platform/notify/Notify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/files/RegularFile.h"
#include "platform/paths/paths.h"
#include "platform/queue/Source.h"

namespace platform::notify {

std::string directory() {
    return platform::paths::resolve("/var/run/notify");
}

namespace {

// Counted in bytes before escaping. 512 bytes that all need %XX would grow to 1536 characters,
// which is why fileNameFor() also shortens its result.
constexpr size_t kMaxName = 512;

// File name of a notification name: safe characters as they are, others as %XX; long
// names keep a readable prefix and a hash of the whole.
std::string fileNameFor(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        // A leading dot is escaped too, so no name can become "." or ".." or climb out of the
        // directory: "../../etc/passwd" turns into "%2E.%2F..%2Fetc%2Fpasswd".
        if (safe && !(out.empty() && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    if (out.size() > 200) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
        char buf[20];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        // 180 + 1 + 16 gives 197 characters. A literal # in a name is escaped to %23, so a
        // shortened name can't equal one that was kept whole.
        out = out.substr(0, 180) + "#" + buf;
    }
    return out;
}

bool ensureDirectory(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!platform::paths::makeDirectories(dir, 0755)) return false;
    // Every user may post; the sticky bit keeps them from removing each other's names.
    ::chmod(dir.c_str(), 01777);
    return true;
}

struct Record {
    uint64_t generation = 0;
    uint64_t state = 0;
};

// Waits for the lock and retries when a signal interrupts the wait. The lock belongs to the open
// file description, not the process, so threads that each open the file exclude one another as
// separate processes do.
bool lockFile(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 16;
    while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0)
        if (errno != EINTR) return false;
    return true;
}

void unlockFile(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 16;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Little-endian on every host: bytes 01 02 followed by zeros give generation 513. Under 8 bytes
// leaves both fields zero and 8 to 15 fills only the generation, so a newly created empty file
// counts as never posted.
void decode(const uint8_t* b, size_t n, Record& r) {
    r = Record();
    if (n >= 8)
        for (int i = 0; i < 8; ++i) r.generation |= static_cast<uint64_t>(b[i]) << (8 * i);
    if (n >= 16)
        for (int i = 0; i < 8; ++i) r.state |= static_cast<uint64_t>(b[8 + i]) << (8 * i);
}

void encode(const Record& r, uint8_t* b) {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(r.generation >> (8 * i));
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(r.state >> (8 * i));
}

// Reads the record; a missing file reads as all zero.
bool readRecord(const std::string& path, Record& r) {
    r = Record();
    // The directory is open to every user: a FIFO planted under a name must not hold us.
    int fd = platform::files::openRegularFile(path, O_NOFOLLOW);
    // A name nobody has posted simply has no file, so ENOENT is success with zeros; every other
    // open failure is reported.
    if (fd < 0) return errno == ENOENT;
    uint8_t b[16];
    ssize_t n = 0;
    if (lockFile(fd, F_RDLCK)) {
        n = ::pread(fd, b, sizeof b, 0);
        unlockFile(fd);
    }
    ::close(fd);
    decode(b, n > 0 ? static_cast<size_t>(n) : 0, r);
    return true;
}

// Changes the record under the file's write lock.
template <class F>
bool updateRecord(const std::string& dir, const std::string& path, F change) {
    if (!ensureDirectory(dir)) return false;
    int fd = platform::files::openRegularFile(path, O_RDWR | O_CREAT | O_NOFOLLOW);
    if (fd < 0) return false;
    ::fchmod(fd, 0666);
    bool ok = lockFile(fd, F_WRLCK);
    if (ok) {
        uint8_t b[16];
        ssize_t n = ::pread(fd, b, sizeof b, 0);
        Record r;
        decode(b, n > 0 ? static_cast<size_t>(n) : 0, r);
        // Read, change and write sit under one lock, so two simultaneous posts at generation 5 end
        // at 7. The callback gets the decoded record, so a post keeps the state and a state write
        // keeps the generation.
        change(r);
        encode(r, b);
        ok = ::pwrite(fd, b, sizeof b, 0) == static_cast<ssize_t>(sizeof b);
        unlockFile(fd);
    }
    ::close(fd);
    return ok;
}

struct Registration {
    std::string dir;
    std::string file;  // name of the file inside dir
    std::string path;
    // Kept apart from delivered, so calling check() doesn't swallow a handler call, nor the
    // reverse.
    uint64_t checked = 0;    // generation at the last check
    uint64_t delivered = 0;  // generation at the last handler call
    std::shared_ptr<platform::queue::Queue> queue;
    std::function<void(Token)> handler;
};

struct Watcher {
    std::mutex m;
    std::map<Token, Registration> regs;
    Token next = 1;
    int inotifyFd = -1;
    std::map<int, std::string> watches;  // wd -> dir
    std::shared_ptr<platform::queue::FdSource> source;
    std::shared_ptr<platform::queue::Queue> queue;

    // The caller holds m. The inotify descriptor and its source are made on first need, so a
    // process with only check tokens opens neither.
    bool watchLocked(const std::string& dir) {
        if (inotifyFd < 0) {
            inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (inotifyFd < 0) return false;
            queue = platform::queue::Queue::createSerial("com.zelko.notify.watcher");
            source =
                platform::queue::FdSource::create(inotifyFd, platform::queue::FdSource::Kind::Read, queue);
            if (!source) return false;
            source->setEventHandler([this] { drain(); });
            source->resume();
        }
        // One watch covers every name in a directory, including those whose file doesn't exist
        // yet.
        for (auto& [wd, d] : watches)
            if (d == dir) return true;
        int wd =
            ::inotify_add_watch(inotifyFd, dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
        if (wd < 0) return false;
        watches[wd] = dir;
        return true;
    }

    void drain() {
        alignas(inotify_event) char buf[16384];
        std::vector<std::pair<std::string, std::string>> changed;  // dir, file ("" = all)
        for (;;) {
            ssize_t n = ::read(inotifyFd, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                std::lock_guard<std::mutex> lock(m);
                // The kernel dropped events and can't say which, so the empty pair makes deliver()
                // reread every registration that has a handler.
                if (ev->mask & IN_Q_OVERFLOW) {
                    changed.emplace_back("", "");
                } else {
                    auto it = watches.find(ev->wd);
                    if (it != watches.end() && ev->len) changed.emplace_back(it->second, ev->name);
                }
                p += sizeof(inotify_event) + ev->len;
            }
        }
        if (!changed.empty()) deliver(changed);
    }

    void deliver(const std::vector<std::pair<std::string, std::string>>& changed) {
        std::lock_guard<std::mutex> lock(m);
        for (auto& [token, reg] : regs) {
            if (!reg.handler) continue;
            bool match = false;
            for (auto& [dir, file] : changed)
                if ((dir.empty() && file.empty()) || (dir == reg.dir && file == reg.file)) match = true;
            if (!match) continue;
            Record r;
            // One post raises several events (create, modify, close) and a state write raises some
            // too; an unchanged generation filters them out. Going from 5 to 8 between two looks
            // yields one call.
            if (!readRecord(reg.path, r) || r.generation == reg.delivered) continue;
            reg.delivered = r.generation;
            // The closure owns its copies, so cancel() may erase the registration while the call
            // is queued, and that call still runs.
            auto h = reg.handler;
            Token t = token;
            reg.queue->async([h, t] { h(t); });
        }
    }
};

Watcher& watcher() {
    // Never destroyed: the source's event handler holds a bare pointer to it and may run during
    // process exit.
    static Watcher* w = new Watcher();
    return *w;
}

bool validName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxName;
}

uint32_t addRegistration(std::string_view name, Token& token, std::shared_ptr<platform::queue::Queue> queue,
                         std::function<void(Token)> handler) {
    if (!validName(name)) return kStatusInvalidName;
    Registration reg;
    reg.dir = directory();
    reg.file = fileNameFor(name);
    reg.path = reg.dir + "/" + reg.file;
    reg.queue = std::move(queue);
    reg.handler = std::move(handler);
    if (!ensureDirectory(reg.dir)) return kStatusFailed;
    Watcher& w = watcher();
    std::lock_guard<std::mutex> lock(w.m);
    if (reg.handler && !w.watchLocked(reg.dir)) return kStatusFailed;
    // Read after the watch is in place, so a post in between is seen either way.
    Record r;
    readRecord(reg.path, r);
    // Posts made earlier don't count: with generation 5 in the file, check() reports false until
    // it reaches 6.
    reg.checked = reg.delivered = r.generation;
    token = w.next++;
    w.regs.emplace(token, std::move(reg));
    return kStatusOK;
}

}  // namespace

uint32_t post(std::string_view name) {
    if (!validName(name)) return kStatusInvalidName;
    std::string dir = directory();
    return updateRecord(dir, dir + "/" + fileNameFor(name), [](Record& r) { ++r.generation; })
               ? kStatusOK
               : kStatusFailed;
}

uint32_t registerCheck(std::string_view name, Token& token) {
    return addRegistration(name, token, nullptr, nullptr);
}

uint32_t registerDispatch(std::string_view name, Token& token, std::shared_ptr<platform::queue::Queue> queue,
                          std::function<void(Token)> handler) {
    if (!queue || !handler) return kStatusFailed;
    return addRegistration(name, token, std::move(queue), std::move(handler));
}

uint32_t check(Token token, bool& posted) {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> lock(w.m);
    auto it = w.regs.find(token);
    if (it == w.regs.end()) return kStatusInvalidToken;
    Record r;
    if (!readRecord(it->second.path, r)) return kStatusFailed;
    posted = r.generation != it->second.checked;
    it->second.checked = r.generation;
    return kStatusOK;
}

uint32_t setState(Token token, uint64_t state) {
    // Copied out so that the wait for the file lock happens without the watcher's mutex and
    // doesn't hold up delivery.
    std::string dir, path;
    {
        Watcher& w = watcher();
        std::lock_guard<std::mutex> lock(w.m);
        auto it = w.regs.find(token);
        if (it == w.regs.end()) return kStatusInvalidToken;
        dir = it->second.dir;
        path = it->second.path;
    }
    return updateRecord(dir, path, [state](Record& r) { r.state = state; }) ? kStatusOK : kStatusFailed;
}

uint32_t getState(Token token, uint64_t& state) {
    std::string path;
    {
        Watcher& w = watcher();
        std::lock_guard<std::mutex> lock(w.m);
        auto it = w.regs.find(token);
        if (it == w.regs.end()) return kStatusInvalidToken;
        path = it->second.path;
    }
    Record r;
    if (!readRecord(path, r)) return kStatusFailed;
    state = r.state;
    return kStatusOK;
}

uint32_t cancel(Token token) {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> lock(w.m);
    return w.regs.erase(token) ? kStatusOK : kStatusInvalidToken;
}

bool isValidToken(Token token) {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> lock(w.m);
    return w.regs.count(token) != 0;
}

}  // namespace platform::notify
