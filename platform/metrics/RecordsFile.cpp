/*
 * Stores metric records in one bounded file per component, each framed by its identifier and
 * length. appendRecord() takes an exclusive lock through openLocked(), makes room with
 * dropOlderHalf() when needed and then writes one whole frame. Because making room replaces the
 * file by rename, the append starts over and locks the file now in place. readRecords() takes a
 * shared lock and hands the bytes to parseRecords(), which also serves the rewrite. The size limit
 * is shared by the threads of a process, but not between processes.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/metrics/Metrics.h"
#include "platform/paths/paths.h"

namespace platform::metrics {

namespace {

// Two 32-bit fields, identifier and length, come before the record's bytes.
constexpr size_t kHeader = 8;
std::atomic<size_t> g_limit{1u << 20};

// Reads errno, so call it before another system call can replace the reason.
void fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
}

// Lowest byte first, whatever the host's order: 0xB0001 becomes 01 00 0B 00.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The length is cut to 32 bits, so appendRecord() must refuse larger input before the frame is
// written.
std::string frame(uint32_t identifier, const std::string& bytes) {
    std::string out;
    out.reserve(kHeader + bytes.size());
    putU32(out, identifier);
    putU32(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
    return out;
}

// write() may take only part of the bytes, so the loop goes on from what was accepted. A return of
// 0 counts as failure, or the loop might never end.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, std::string& out) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Owns one descriptor; closing it also gives up the flock() lock taken through it. Copying is
// disabled because two owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Opens the file and locks it; retries when another writer replaced the file while we
// waited for the lock, so that nothing is appended to a file no longer in place.
int openLocked(const std::string& path, std::string* error) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Read access is there for dropOlderHalf(), which reads through this same descriptor.
        // O_NOFOLLOW refuses a symbolic link as the last part of the path.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            fail(error, "cannot open " + path);
            return -1;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                fail(error, "cannot lock " + path);
                ::close(fd);
                return -1;
            }
        }
        struct stat open {}, named {};
        // The lock belongs to the opened file, not to its name. Equal inode and device numbers
        // show that the name still leads to the locked file; if not, or if the name is gone, the
        // next attempt opens it afresh.
        if (::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_ino == named.st_ino &&
            open.st_dev == named.st_dev) {
            if (!S_ISREG(open.st_mode)) {
                // No call has failed at this point, so errno is set by hand to give fail() a
                // meaningful reason.
                errno = EINVAL;
                fail(error, path + " is not a regular file");
                ::close(fd);
                return -1;
            }
            return fd;
        }
        ::close(fd);
    }
    errno = EBUSY;
    fail(error, "cannot hold " + path);
    return -1;
}

// Rewrites the file without its older half of records (more when that is not room enough),
// through a new file put in place by rename, so that a crash leaves one whole file.
bool dropOlderHalf(int fd, const std::string& path, size_t incoming, std::string* error) {
    std::string contents;
    if (::lseek(fd, 0, SEEK_SET) < 0 || !readAll(fd, contents)) {
        fail(error, "cannot read " + path);
        return false;
    }
    std::vector<StoredRecord> records;
    // The result is ignored on purpose here: whole records are kept, and a torn tail is left out
    // of the new file.
    parseRecords(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(), records);
    size_t first = records.size() / 2;
    size_t kept = 0;
    for (size_t i = first; i < records.size(); ++i) kept += kHeader + records[i].bytes.size();
    // Half may not be enough. With a limit of 180 and a single record of 100 bytes, first starts
    // at 0; another 100 would make 200, so that record goes too. Ten records of 18 bytes need no
    // extra step: five stay, and 90 + 18 fits.
    while (first < records.size() && kept + incoming > g_limit.load()) {
        kept -= kHeader + records[first].bytes.size();
        ++first;
    }
    std::string next;
    next.reserve(kept);
    for (size_t i = first; i < records.size(); ++i) next += frame(records[i].identifier, records[i].bytes);
    std::string temp = path + ".new";
    ::unlink(temp.c_str());
    // O_EXCL insists on a new file, which is why a leftover from an interrupted rewrite is
    // unlinked first. The caller's lock keeps other writers of this path from using the same name.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // fsync() comes before rename(), so the name does not move to data that has not reached the
    // disk.
    if (out.get() < 0 || !writeAll(out.get(), next) || ::fsync(out.get()) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        // Reported before the unlink, which could change errno.
        fail(error, "cannot rewrite " + path);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string queryNotificationName(uint32_t identifier) {
    return "com.zelko.metrics.query." + std::to_string(identifier);
}

std::string recordsPath(uint32_t component) {
    return platform::paths::resolve("/var/db/metrics/" + std::to_string(component) + ".records");
}

// An existing file is not trimmed at once; the new limit takes effect at the next append.
void setRecordsLimit(size_t bytes) {
    g_limit.store(bytes);
}

size_t recordsLimit() {
    return g_limit.load();
}

bool appendRecord(uint32_t component, uint32_t identifier, const std::string& bytes, std::string* error) {
    std::string record = frame(identifier, bytes);
    // The header counts too: with a limit of 180, 200 bytes make a frame of 208 and are refused.
    // Without this check, emptying the file could still leave too little room.
    if (record.size() > g_limit.load() || bytes.size() > UINT32_MAX) {
        if (error) *error = "record of " + std::to_string(bytes.size()) + " bytes exceeds the bound";
        return false;
    }
    std::string path = recordsPath(component);
    std::string dir = path.substr(0, path.rfind('/'));
    if (!platform::paths::makeDirectories(dir, 0700)) {
        fail(error, "cannot create " + dir);
        return false;
    }
    for (;;) {
        Fd fd(openLocked(path, error));
        if (fd.get() < 0) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            fail(error, "cannot read " + path);
            return false;
        }
        // Reaching the limit exactly is allowed: 162 + 18 = 180 fits under 180, and the next 18
        // bytes trigger the drop.
        if (static_cast<size_t>(st.st_size) + record.size() > g_limit.load()) {
            if (!dropOlderHalf(fd.get(), path, record.size(), error)) return false;
            continue;  // append to the file now in place, under its own lock
        }
        ::fchmod(fd.get(), 0600);
        if (!writeAll(fd.get(), record)) {
            // Kept because ftruncate() may overwrite errno. The size read earlier is still the
            // right place to cut, as other writers wait for the lock.
            int saved = errno;
            // A short write would tear the file: cut it back to where it was.
            int cut = ::ftruncate(fd.get(), st.st_size);
            (void)cut;
            errno = saved;
            fail(error, "cannot append to " + path);
            return false;
        }
        return true;
    }
}

bool parseRecords(const uint8_t* data, size_t size, std::vector<StoredRecord>& out) {
    size_t at = 0;
    while (at < size) {
        // Comparing with the bytes left avoids adding an untrusted length to the offset, which
        // could wrap. This check also keeps the subtraction of kHeader below from going under
        // zero.
        if (size - at < kHeader) return false;
        uint32_t identifier = getU32(data + at);
        uint32_t length = getU32(data + at + 4);
        if (length > size - at - kHeader) return false;
        StoredRecord r;
        r.identifier = identifier;
        r.bytes.assign(reinterpret_cast<const char*>(data + at + kHeader), length);
        out.push_back(std::move(r));
        at += kHeader + length;
    }
    return true;
}

bool readRecords(uint32_t component, std::vector<StoredRecord>& out, std::string* error) {
    std::string path = recordsPath(component);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        // A missing file is an empty history, not an error.
        if (errno == ENOENT) return true;
        fail(error, "cannot open " + path);
        return false;
    }
    // Readers may share the lock, but a writer in the middle of an append keeps them out, so they
    // do not see half a frame.
    while (::flock(fd.get(), LOCK_SH) != 0) {
        if (errno != EINTR) {
            fail(error, "cannot lock " + path);
            return false;
        }
    }
    std::string contents;
    if (!readAll(fd.get(), contents)) {
        fail(error, "cannot read " + path);
        return false;
    }
    // Records before the torn end are already in out when this returns false. They are added to
    // whatever the caller had there.
    if (!parseRecords(reinterpret_cast<const uint8_t*>(contents.data()), contents.size(), out)) {
        if (error) *error = path + " ends inside a record";
        return false;
    }
    return true;
}

}  // namespace platform::metrics
