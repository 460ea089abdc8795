#include "daemon/PVQIVWrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/PVErrorOut.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLegacyInfo.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"

using platform::Error;
using platform::URL;

namespace {

// What the error handlers record for one extraction.
struct ExtractionState {
    int lastErrno = 0;
    bool failed = false;
    std::string fatalMessage;  // the first fatal error that carried no errno
};

void qiv_file_error_handler(ExtractionState& state, const std::string& path, int err) {
    state.lastErrno = err;
    state.failed = true;
    PVLOG_ERROR("QIVCopier signaled file error on %s : %s", path.c_str(), std::strerror(err));
}

void qiv_fatal_error_handler(ExtractionState& state, const std::string& message) {
    state.failed = true;
    if (state.fatalMessage.empty()) state.fatalMessage = message;
    PVLOG_ERROR("QIVCopier signaled fatal error: %s", message.c_str());
}

void qiv_fatal_file_error_handler(ExtractionState& state, const std::string& path, int err) {
    state.lastErrno = err;
    state.failed = true;
    PVLOG_ERROR("QIVCopier signaled fatal file error on %s : %s", path.c_str(), std::strerror(err));
}

using Fd = PVFd;

enum class Kind { File, Directory, Link };

// A few words per entry: the name is the ZIP library's own copy, which lives as long as the
// open archive, and the path's components are taken from it again where they are needed.
struct Entry {
    zip_uint64_t index;
    std::string_view name;  // as stored
    Kind kind;
    mode_t mode;
    zip_uint64_t size;
    time_t mtime;

    // The path below the destination, as components make it (a directory's "/" dropped).
    std::string_view key() const {
        return kind == Kind::Directory && !name.empty() && name.back() == '/'
                   ? name.substr(0, name.size() - 1)
                   : name;
    }
};

constexpr zip_uint8_t kOpsysUnix = 3;
constexpr size_t kMaxLinkTarget = 1023;
// Link targets are kept in memory for the checks: all of them together at most this.
constexpr uint64_t kMaxLinkTargets = 1 << 20;
// An entry, and the archive as a whole, may expand past the ratio cap only up to this size.
constexpr zip_uint64_t kRatioCheckedAbove = 1 << 20;
// The ZIP library keeps the whole central directory in memory, so its size is capped too:
// this much per allowed entry, for the name, extra fields and comment with the fixed header.
constexpr uint64_t kDirectoryBytesPerEntry = 256;

std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// The name's components, or an errno value: absolute names, empty, "." and ".." components
// are refused (a trailing "/" only marks a directory).
int componentsOf(std::string_view name, bool isDirectory, std::vector<std::string>* out) {
    if (name.empty() || name[0] == '/') return EPERM;
    if (isDirectory && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) return EINVAL;
    *out = split(std::string(name));
    for (const std::string& c : *out) {
        if (c == "..") return EPERM;
        if (c.empty() || c == ".") return EINVAL;
    }
    return 0;
}

// Whether a link at `linkComponents` pointing at `target` resolves inside the destination,
// following the archive's other links where the target passes through them.
bool linkStaysInside(const std::vector<std::string>& linkComponents, const std::string& target,
                     const std::map<std::string, std::string, std::less<>>& links) {
    if (target.empty() || target[0] == '/') return false;
    std::vector<std::string> at(linkComponents.begin(), linkComponents.end() - 1);
    std::deque<std::string> rest;
    for (auto& c : split(target)) rest.push_back(c);
    int hops = 0;
    while (!rest.empty()) {
        std::string c = rest.front();
        rest.pop_front();
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(c);
        if (rest.empty()) break;  // a last link is judged on its own
        auto link = links.find(joined(at, at.size()));
        if (link == links.end()) continue;
        if (++hops > 40 || link->second.empty() || link->second[0] == '/') return false;
        at.pop_back();
        auto parts = split(link->second);
        rest.insert(rest.begin(), parts.begin(), parts.end());
    }
    return true;
}

class Extractor {
  public:
    Extractor(zip_t* archive, off_t archiveSize, int rootFd, ExtractionState& state)
        : zip_(archive), root_(rootFd), state_(state), archiveSize_(std::max<off_t>(archiveSize, 1)) {}

    // Reads and checks every entry; false after a handler recorded why.
    bool inspect() {
        auto& config = PVGlobalConfiguration::sharedInstance();
        zip_int64_t count = zip_get_num_entries(zip_, 0);
        if (count < 0) {
            qiv_fatal_error_handler(state_, "Could not read the archive's directory");
            return false;
        }
        if (uint64_t(count) > config.maxArchiveEntries()) {
            qiv_fatal_file_error_handler(state_, "(archive)", EFBIG);
            return false;
        }
        entries_.reserve(size_t(count));
        uint64_t total = 0, linkTargets = 0;
        std::vector<std::string> components;
        for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(zip_, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
                qiv_fatal_error_handler(state_, zip_strerror(zip_));
                return false;
            }
            Entry e{i, st.name, Kind::File, 0644, st.size, (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0};
            bool slash = !e.name.empty() && e.name.back() == '/';
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            zip_file_get_external_attributes(zip_, i, 0, &opsys, &attributes);
            mode_t mode = opsys == kOpsysUnix ? mode_t(attributes >> 16) : 0;
            if (opsys == kOpsysUnix && (mode & S_IFMT) != 0) {
                switch (mode & S_IFMT) {
                    case S_IFREG: e.kind = Kind::File; break;
                    case S_IFDIR: e.kind = Kind::Directory; break;
                    case S_IFLNK: e.kind = Kind::Link; break;
                    default: return fail(e.name, ENOTSUP);  // devices, FIFOs, sockets
                }
                e.mode = mode & 0777;
            } else {
                e.kind = slash ? Kind::Directory : Kind::File;
                e.mode = slash ? 0755 : 0644;
            }
            if (slash && e.kind != Kind::Directory) return fail(e.name, EINVAL);
            if (int err = componentsOf(e.name, e.kind == Kind::Directory, &components))
                return fail(e.name, err);
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
                return fail(e.name, ENOTSUP);
            if (e.kind == Kind::Directory && e.size != 0) return fail(e.name, EINVAL);
            if (e.size > config.maxExtractedFileSize()) return fail(e.name, EFBIG);
            total += e.size;
            if (total > config.maxExtractedArchiveSize()) return fail(e.name, EFBIG);
            if (e.size > kRatioCheckedAbove &&
                (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size == 0 ||
                 e.size / st.comp_size >= config.maxCompressionRatio()))
                return fail(e.name, EFBIG);
            if (e.kind == Kind::Link) {
                if (e.size == 0 || e.size > kMaxLinkTarget) return fail(e.name, ENAMETOOLONG);
                linkTargets += e.size;
                if (linkTargets > kMaxLinkTargets) return fail(e.name, EFBIG);
                std::string target;
                if (!readAll(e, &target)) return false;
                if (target.find('\0') != std::string::npos) return fail(e.name, EINVAL);
                links_.emplace(std::string(e.key()), std::move(target));
            }
            entries_.push_back(e);
        }
        // A bomb of many entries, each small enough to pass on its own.
        if (total > kRatioCheckedAbove && total / uint64_t(archiveSize_) >= config.maxCompressionRatio())
            return fail("(archive)", EFBIG);
        {
            std::vector<std::string_view> keys;
            keys.reserve(entries_.size());
            for (const Entry& e : entries_) keys.push_back(e.key());
            std::sort(keys.begin(), keys.end());
            auto repeated = std::adjacent_find(keys.begin(), keys.end());
            if (repeated != keys.end()) return fail(*repeated, EEXIST);
        }
        // Nothing is written through a link, and no link leads outside.
        for (const Entry& e : entries_) {
            std::string_view key = e.key();
            for (size_t slash = key.find('/'); slash != std::string_view::npos;
                 slash = key.find('/', slash + 1))
                if (links_.count(key.substr(0, slash))) return fail(e.name, ELOOP);
            if (e.kind == Kind::Link) {
                componentsOf(e.name, false, &components);
                if (!linkStaysInside(components, links_.find(key)->second, links_))
                    return fail(e.name, EPERM);
            }
        }
        struct statvfs vfs;
        if (fstatvfs(root_, &vfs) == 0 && total > uint64_t(vfs.f_bavail) * vfs.f_frsize)
            return fail("(archive)", ENOSPC);
        return true;
    }

    bool write() {
        // Links last, so that no entry is ever made below one.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.kind != Kind::Link && b.kind == Kind::Link; });
        std::vector<std::string> components;
        for (const Entry& e : entries_) {
            componentsOf(e.name, e.kind == Kind::Directory, &components);
            const std::string display(e.name);
            Fd parent = directoryFor(components, components.size() - 1, display);
            if (!parent) return false;
            const std::string& name = components.back();
            // Only what this extraction made is taken back after a failure, never an item that
            // was there before.
            bool top = components.size() == 1;
            std::string key(e.key());
            switch (e.kind) {
                case Kind::Directory:
                    if (mkdirat(parent.fd, name.c_str(), 0700) == 0) {
                        if (top) created_.insert(name);
                    } else if (!(errno == EEXIST && isDirectory(parent.fd, name) &&
                                 directoryModes_.count(key))) {
                        return fail(display, errno);
                    }
                    directoryModes_[key] = e.mode;
                    break;
                case Kind::Link:
                    if (symlinkat(links_.find(key)->second.c_str(), parent.fd, name.c_str()) != 0)
                        return fail(display, errno);
                    if (top) created_.insert(name);
                    break;
                case Kind::File:
                    if (!writeFile(parent.fd, e, name, top)) return false;
                    break;
            }
        }
        // Deepest first, so that a directory without write permission is closed last.
        std::vector<std::pair<size_t, const std::pair<const std::string, mode_t>*>> dirs;
        for (auto& d : directoryModes_)
            dirs.emplace_back(std::count(d.first.begin(), d.first.end(), '/'), &d);
        std::sort(dirs.begin(), dirs.end(), [](auto& a, auto& b) { return a.first > b.first; });
        for (auto& [depth, d] : dirs) {
            components = split(d->first);
            Fd dir = directoryFor(components, components.size(), d->first);
            if (!dir) return false;
            if (fchmod(dir.fd, d->second) != 0) return fail(d->first, errno);
        }
        return true;
    }

    // Removes the top-level items this extraction made.
    void removeCreated() {
        for (const std::string& name : created_) {
            Error ignored;
            PVFileManager::defaultManager().removeItemAt(root_, name, name, &ignored);
        }
    }

  private:
    bool fail(std::string_view path, int err) {
        qiv_file_error_handler(state_, std::string(path), err);
        return false;
    }

    static bool isDirectory(int dirFd, const std::string& name) {
        struct stat st;
        return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }

    // The directory of the first `depth` components, made (owner-only until the end) where
    // missing, never through a link.
    Fd directoryFor(const std::vector<std::string>& components, size_t depth, const std::string& display) {
        Fd dir(fcntl(root_, F_DUPFD_CLOEXEC, 0));
        if (!dir) {
            fail(display, errno);
            return Fd();
        }
        for (size_t i = 0; i < depth; ++i) {
            const char* c = components[i].c_str();
            Fd next(openat(dir.fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next && errno == ENOENT) {
                if (mkdirat(dir.fd, c, 0700) != 0) {
                    fail(display, errno);
                    return Fd();
                }
                directoryModes_.emplace(joined(components, i + 1), 0755);
                if (i == 0) created_.insert(components[0]);
                next = Fd(openat(dir.fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next) {
                fail(display, errno);
                return Fd();
            }
            dir = std::move(next);
        }
        return dir;
    }

    bool readAll(const Entry& e, std::string* out) {
        zip_file_t* f = zip_fopen_index(zip_, e.index, 0);
        if (!f) return fail(e.name, EIO);
        out->assign(size_t(e.size), '\0');
        zip_int64_t n = zip_fread(f, out->data(), e.size);
        char extra;
        bool ok = n == zip_int64_t(e.size) && zip_fread(f, &extra, 1) == 0;
        zip_fclose(f);
        return ok || fail(e.name, EIO);
    }

    bool writeFile(int parentFd, const Entry& e, const std::string& name, bool top) {
        Fd out(openat(parentFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return fail(e.name, errno);
        if (top) created_.insert(name);
        zip_file_t* f = zip_fopen_index(zip_, e.index, 0);
        if (!f) return fail(e.name, EIO);
        static thread_local std::vector<char> buffer(1 << 16);
        zip_uint64_t written = 0;
        int err = 0;
        for (;;) {
            zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
            if (n < 0) {
                err = EIO;  // bad data or checksum
                break;
            }
            if (n == 0) break;
            // Never more than the entry declared, whatever its data says.
            if (written + zip_uint64_t(n) > e.size) {
                err = EFBIG;
                break;
            }
            for (zip_int64_t done = 0; done < n;) {
                ssize_t w = ::write(out.fd, buffer.data() + done, size_t(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                done += w;
            }
            if (err) break;
            written += zip_uint64_t(n);
        }
        zip_fclose(f);
        if (!err && written != e.size) err = EIO;
        if (!err && fchmod(out.fd, e.mode) != 0) err = errno;
        if (!err && e.mtime) {
            struct timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
            futimens(out.fd, times);
        }
        return !err || fail(e.name, err);
    }

    zip_t* zip_;
    int root_;
    ExtractionState& state_;
    off_t archiveSize_;
    std::vector<Entry> entries_;
    std::map<std::string, std::string, std::less<>> links_;  // path -> target
    std::map<std::string, mode_t> directoryModes_;           // path -> mode set at the end
    std::set<std::string> created_;
};

uint64_t little(const unsigned char* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// The entry count and the central directory's size as the archive's end records declare them,
// judged before the ZIP library reads the directory, which it keeps whole in memory. Every end
// record in reach counts, since the library may try each of them.
bool directoryWithinCaps(int fd, off_t size, uint64_t maxEntries, uint64_t maxBytes) {
    constexpr size_t kEndRecord = 22, kMaxComment = 65535, kLocator = 20, kEnd64 = 56;
    constexpr uint64_t kEndSignature = 0x06054b50, kLocatorSignature = 0x07064b50,
                       kEnd64Signature = 0x06064b50;
    if (size < off_t(kEndRecord)) return true;  // the library says what is wrong with it
    size_t tail = size_t(std::min<off_t>(size, kEndRecord + kMaxComment));
    std::vector<unsigned char> end(tail);
    off_t base = size - off_t(tail);
    if (pread(fd, end.data(), tail, base) != ssize_t(tail)) return true;
    for (size_t at = tail - kEndRecord + 1; at-- > 0;) {
        if (little(&end[at], 4) != kEndSignature) continue;
        uint64_t entries = little(&end[at + 10], 2), bytes = little(&end[at + 12], 4);
        unsigned char locator[kLocator], end64[kEnd64];
        off_t record = base + off_t(at);
        if (record >= off_t(kLocator) &&
            pread(fd, locator, kLocator, record - off_t(kLocator)) == ssize_t(kLocator) &&
            little(locator, 4) == kLocatorSignature) {
            uint64_t offset = little(locator + 8, 8);
            if (offset < uint64_t(size) && pread(fd, end64, kEnd64, off_t(offset)) == ssize_t(kEnd64) &&
                little(end64, 4) == kEnd64Signature) {
                entries = std::max(entries, little(end64 + 32, 8));
                bytes = std::max(bytes, little(end64 + 40, 8));
            }
        }
        if (entries > maxEntries || bytes > maxBytes) return false;
    }
    return true;
}

bool extract(const std::string& archivePath, const std::string& destinationPath, ExtractionState& state) {
    // The extraction's open function: the archive itself is never reached through a link.
    int fd = ::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qiv_fatal_file_error_handler(state, archivePath, errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd);
        qiv_fatal_file_error_handler(state, archivePath, err);
        return false;
    }
    auto& config = PVGlobalConfiguration::sharedInstance();
    uint64_t maxEntries = config.maxArchiveEntries();
    uint64_t maxDirectory =
        maxEntries > UINT64_MAX / kDirectoryBytesPerEntry ? UINT64_MAX : maxEntries * kDirectoryBytesPerEntry;
    if (!directoryWithinCaps(fd, st.st_size, maxEntries, maxDirectory)) {
        ::close(fd);
        qiv_fatal_file_error_handler(state, "(archive)", EFBIG);
        return false;
    }
    int zerr = 0;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
    if (!archive) {
        ::close(fd);
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        qiv_fatal_error_handler(state, zip_error_strerror(&e));
        zip_error_fini(&e);
        return false;
    }
    bool madeDestination = mkdir(destinationPath.c_str(), 0755) == 0;
    Fd root(::open(destinationPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = false;
    if (!root) {
        qiv_fatal_file_error_handler(state, destinationPath, errno);
    } else {
        Extractor x(archive, st.st_size, root.fd, state);
        ok = x.inspect() && x.write();
        if (!ok) x.removeCreated();
    }
    zip_discard(archive);
    if (!ok && madeDestination) rmdir(destinationPath.c_str());
    return ok;
}

}  // namespace

bool PVQIVWrapper::extractZipArchiveAtURL(const URL& archive, const URL& destination, Error* error) {
    ExtractionState state;
    PVAssertHighResourceUsage();
    bool ok = extract(archive.path(), destination.path(), state);
    PVClearResourceAssertion();
    if (!ok || state.failed) {
        // The cause travels with the error, so that a client can say why (a full disk, a
        // damaged archive), not only that extraction failed.
        Error cause = state.lastErrno
                          ? PVPosixError(state.lastErrno)
                          : Error::make(Error::kGeneralDomain, Error::kFileReadCorruptFile,
                                        state.fatalMessage.empty()
                                            ? "The archive could not be read"
                                            : "The archive could not be read: " + state.fatalMessage);
        return PVFail(
            error, PVCreateAndLogError(PVInstallerErrorDomain, 5, &cause, PVLegacy("PackageExtractionFailed"),
                                       "Could not extract archive"));
    }
    return true;
}
