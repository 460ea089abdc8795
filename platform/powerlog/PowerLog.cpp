/*
 * Stores events as length-prefixed binary property lists in an append file with one older
 * generation beside it, and reads them back. registeredEvent checks and serialises the event, then
 * takes the directory lock and hands the framed bytes to appendLocked, which rotates, opens and
 * writes in that order. Reading runs the older file and then the current one through parseEvents
 * into the same vector. The process-wide limit governs both directions: when a write rotates and
 * how large a file a read accepts.
 */
#include "platform/powerlog/PowerLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files/RegularFile.h"
#include "platform/log/LogLine.h"
#include "platform/objects/Date.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"

namespace platform::powerlog {

namespace {

constexpr size_t kHeader = 4;
std::atomic<size_t> g_limit{512u << 10};

// The default argument reads errno at the call, so a caller that makes another system call after
// the failure must save the code first, as appendLocked does around ftruncate.
bool fail(std::string* error, const std::string& what, int code = errno) {
    if (error) *error = what + ": " + std::strerror(code);
    return false;
}

bool refuse(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

std::string directory() {
    return platform::paths::resolve("/var/db/powerlog");
}

// Writers serialise on a lock file that is never renamed, so a rotation by one process
// cannot slip between another's size check and its append.
int lockDirectory(const std::string& dir, std::string* error) {
    const std::string path = dir + "/events.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fail(error, "cannot open " + path);
        return -1;
    }
    // A signal can interrupt the wait, so EINTR tries again. On success the caller owns the
    // descriptor and holds the lock until it is closed.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail(error, "cannot lock " + path);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

int openCurrent(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        fail(error, "cannot open " + path);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(error, path + " is not a regular file");
        return -1;
    }
    return fd;
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool readFile(const std::string& path, std::vector<Event>& out, std::string* error) {
    platform::files::FileError fe;
    // Both files stay below the bound; anything larger is not ours.
    auto bytes = platform::files::readRegularFile(path, 2 * fileLimit() + (64u << 10), O_NOFOLLOW, &fe);
    if (!bytes) {
        // A missing file is an empty log: the rotated one does not exist before the first
        // rotation.
        if (fe.code == ENOENT) return true;
        return refuse(error, path + ": " + fe.reason);
    }
    if (!parseEvents(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), out))
        return refuse(error, path + " holds a torn or foreign record");
    return true;
}

// Appends one framed record under the directory lock, rotating first when it would not fit.
bool appendLocked(const std::string& framed, std::string* error) {
    const std::string path = eventsPath();
    struct stat st {};
    // Filling the file exactly to the limit is allowed: with a limit of 600, a 550-byte file takes
    // a 50-byte record, while 51 bytes rotate it first. The rename replaces the previous rotated
    // file.
    if (::lstat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) + framed.size() > fileLimit()) {
        if (::rename(path.c_str(), rotatedPath().c_str()) != 0) return fail(error, "cannot rotate " + path);
    }
    // Opened after the rotation, so that O_CREAT starts a new file; a descriptor opened earlier
    // would follow the renamed one.
    const int fd = openCurrent(path, error);
    if (fd < 0) return false;
    struct stat before {};
    bool ok = ::fstat(fd, &before) == 0;
    if (!ok) fail(error, "cannot read " + path);
    if (ok) {
        ::fchmod(fd, 0600);
        ok = platform::log::writeAll(fd, framed);
        if (!ok) {
            const int saved = errno;
            // A short write would tear the file: cut it back to where it was.
            int cut = ::ftruncate(fd, before.st_size);
            (void)cut;
            fail(error, "cannot append to " + path, saved);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::string eventsPath() {
    return directory() + "/events.bplist";
}

std::string rotatedPath() {
    return eventsPath() + ".1";
}

void setFileLimit(size_t bytes) {
    g_limit.store(bytes);
}

size_t fileLimit() {
    return g_limit.load();
}

bool registeredEvent(int32_t client, const std::string& name, const Value& payload, uint32_t options,
                     std::string* error) {
    (void)options;
    if (name.empty()) return refuse(error, "an event needs a name");
    if (!payload.isDictionary()) return refuse(error, "an event's payload must be a dictionary");
    // The time is taken before the lock is awaited, so records from competing writers may lie in
    // the file slightly out of timestamp order.
    Value record = Value::dictionary({{"ClientID", Value(client)},
                                      {"EventName", Value(name)},
                                      {"Timestamp", Value(platform::Date::now())},
                                      {"Payload", payload}});
    platform::Error perr;
    auto bytes = platform::plist::serialize(record, platform::plist::Format::Binary, &perr);
    if (!bytes) return refuse(error, "the event is not storable: " + perr.description());
    // The prefix counts towards the bound: a limit of 256 leaves 252 bytes for the list. Refusals
    // up to here happen before any directory or file is touched.
    if (bytes->size() + kHeader > fileLimit())
        return refuse(error, "an event of " + std::to_string(bytes->size()) + " bytes exceeds the bound");
    std::string framed;
    framed.reserve(kHeader + bytes->size());
    const uint32_t n = static_cast<uint32_t>(bytes->size());
    // Lowest byte first: a length of 300 (0x12C) is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    framed += *bytes;

    const std::string dir = directory();
    if (!platform::paths::makeDirectories(dir, 0700)) return fail(error, "cannot create " + dir);
    const int lock = lockDirectory(dir, error);
    if (lock < 0) return false;
    const bool ok = appendLocked(framed, error);
    ::close(lock);  // releases the lock
    return ok;
}

bool parseEvents(const uint8_t* data, size_t size, std::vector<Event>& out) {
    size_t at = 0;
    while (at < size) {
        if (size - at < kHeader) return false;
        const uint32_t length = getU32(data + at);
        // Subtracting from size, rather than adding length to at, keeps a huge length from
        // wrapping round. The check above ensures that the subtraction itself cannot go below
        // zero.
        if (length > size - at - kHeader) return false;
        auto value = platform::plist::parse(
            std::string_view(reinterpret_cast<const char*>(data + at + kHeader), length));
        if (!value) return false;
        const auto client = value->getInt("ClientID");
        const std::string* name = value->getString("EventName");
        const auto when = value->getDate("Timestamp");
        const Value* payload = value->get("Payload");
        if (!client || !name || !when || !payload || !payload->isDictionary() || *client < INT32_MIN ||
            *client > INT32_MAX)
            return false;
        // Appends without clearing out: events before a bad record stay with the caller, and
        // readEvents can join two files in one vector.
        out.push_back(Event{static_cast<int32_t>(*client), *name, when->unixTime(), *payload});
        at += kHeader + length;
    }
    return true;
}

bool readEvents(std::vector<Event>& out, std::string* error) {
    // A failure in the rotated file ends the read before the current file is opened.
    return readFile(rotatedPath(), out, error) && readFile(eventsPath(), out, error);
}

}  // namespace platform::powerlog
