/*
 * Copies an installed tree by walking it recursively and hard-linking what it finds, optionally
 * steered by a delta manifest. Both public functions end in `copyRoot`, which sets up one `Copier`
 * and hands it the root as its first entry; `entry` and `directory` then call each other down the
 * tree on directory descriptors. The manifest is a forward-only stream with one current command,
 * and `match` moves it on when the walk reaches the path that command names. Commands must
 * therefore come in walk order, and one left over at the end fails the copy. The header has to be
 * validated before the first command is read.
 */
#include "installation/lib/delta_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "installation/lib/PVFileDescriptor.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/patch_file.h"

namespace {

// Bounds destination paths, symlink targets and manifest paths. Lengths are compared with `>=`, so
// the longest accepted destination path is 1023 bytes plus its terminator.
constexpr size_t kMaxPath = 1024;

using Fd = PVFd;

#define HLOG_ERROR(...) PVLog(PVLogLevelError, "hardlink_copy_hierarchy", __VA_ARGS__)
#define HLOG_DEBUG(...) PVLog(PVLogLevelDebug, "hardlink_copy_hierarchy", __VA_ARGS__)

// An empty `dir` adds no slash, so entries directly under the root get relative paths like
// "a.txt", the form compared with manifest paths.
std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// 512 MiB; a manifest of exactly this size is still accepted.
constexpr off_t kMaxManifestSize = 536870912;

// A manifest number is all decimal digits: "2x" is no format 2, and text that overflows is no
// time. Nothing when it is not one.
std::optional<int64_t> decimal(const std::string& field) {
    if (field.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : field) {
        // The limit is tested before multiplying, so `n` cannot overflow. With n =
        // 922337203685477580, a next digit 7 gives exactly INT64_MAX and passes, while 8 lowers
        // the bound to 922337203685477579 and is refused.
        if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The delta manifest, mapped and read front to back; only the current command is kept.
struct Manifest {
    const char* data = nullptr;
    // `offset` stays at or below `length` and moves forward only; `length` is also the size handed
    // to munmap.
    uint64_t length = 0, offset = 0;
    char command = 0;
    std::string path;
    int64_t time = 0;

    ~Manifest() {
        // The object owns the mapping, so dropping it on an error path unmaps the file. `data` is
        // null until a mapping has been attached.
        if (data) munmap(const_cast<char*>(data), length);
    }

    // A field up to its terminator (consumed); false when it is `limit` bytes or longer or
    // the stream ends first.
    bool read_string_to_terminator(size_t limit, bool tabEnds, std::string* out) {
        // `limit` counts the terminator too: with 5, "jvqD" and its newline pass, while a fifth
        // character that is no terminator fails. On failure neither `offset` nor `out` changes.
        for (uint64_t i = offset; i < length; ++i) {
            char c = data[i];
            if (c == '\n' || (tabEnds && c == '\t')) {
                out->assign(data + offset, i - offset);
                offset = i + 1;
                return true;
            }
            if (i - offset + 1 >= limit) return false;
        }
        return false;
    }

    // Replaces the current command, path and time with the next ones. The old values are gone even
    // when this fails partway, so a caller that needs them copies them first.
    bool read_next_manifest_command() {
        // A command takes at least two bytes, its letter and a terminator. Testing `offset` first
        // keeps the unsigned subtraction from wrapping.
        if (offset >= length || length - offset < 2) {
            HLOG_ERROR("Expected to read %ld bytes but stream didn't have that many", 1L);
            HLOG_ERROR("Failed to read command from manifest");
            return false;
        }
        char c = data[offset++];
        if (c != '+' && c != '-' && c != '=' && c != '^' && c != 'x') {
            HLOG_ERROR("Stream had invalid command: %hhu", (unsigned char)c);
            return false;
        }
        command = c;
        if (!read_string_to_terminator(kMaxPath - 1, true, &path)) {
            HLOG_ERROR("Failed to read arg1 of command %hhu", (unsigned char)c);
            return false;
        }
        time = 0;
        if (c == '=') {
            std::string field;
            if (!read_string_to_terminator(24, true, &field)) {
                HLOG_ERROR("Failed to read arg2 of command %hhu", (unsigned char)c);
                return false;
            }
            // Text that is not a number becomes 0 and is refused together with a literal "0", so a
            // '=' command that reads successfully has a nonzero time.
            time = decimal(field).value_or(0);
            if (time == 0) {
                HLOG_ERROR("Invalid touch time \"%s\" found for path \"%s\"", field.c_str(), path.c_str());
                return false;
            }
        }
        // The end marker is read like a path: "xEOF" and a terminator give command 'x' with path
        // "EOF". A stream that merely stops is an error, which tells a truncated manifest from a
        // finished one.
        if (c == 'x' && path.compare(0, 3, "EOF") != 0) {
            HLOG_ERROR("Got malformed EOF marker");
            return false;
        }
        return true;
    }
};

// A set drops order and duplicates, so device lists compare by content alone.
std::set<std::string> deviceSet(const std::vector<std::string>& names) {
    return std::set<std::string>(names.begin(), names.end());
}

std::string joined(const std::set<std::string>& names) {
    std::string out = "(";
    for (auto& n : names) out += (out.size() > 1 ? ", " : "") + n;
    return out + ")";
}

// Passes when both sides have no list, or when both name the same set of devices. An installed
// list that is an empty array still counts as a list, so it does not match an empty field.
bool validate_supported_devices(Manifest& m, const platform::Value* expected) {
    std::string field;
    if (!m.read_string_to_terminator(2048, false, &field)) {
        HLOG_ERROR("Failed to read supported devices from stream");
        return false;
    }
    const platform::Value::Array* list = expected ? expected->asArray() : nullptr;
    if (field.empty()) {
        if (list) {
            HLOG_ERROR("Existing app lists supported devices but there were none in the manifest");
            return false;
        }
        return true;
    }
    std::vector<std::string> names;
    // Splits on single spaces: "Watch4 Watch5" finds the space at 6, takes "Watch4", then restarts
    // at 7 and takes the rest. Two spaces in a row give an empty name, which counts as a device in
    // the comparison below.
    for (size_t start = 0;;) {
        size_t space = field.find(' ', start);
        names.push_back(field.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    std::set<std::string> patch = deviceSet(names);
    if (!list) {
        HLOG_ERROR("Target app had no supported devices but patch did: %s", joined(patch).c_str());
        return false;
    }
    std::set<std::string> installed;
    // Array elements that are not strings are skipped, not treated as errors.
    for (auto& v : *list)
        if (auto* s = v.asString()) installed.insert(*s);
    std::set<std::string> missing, extra;
    for (auto& n : installed)
        if (!patch.count(n)) missing.insert(n);
    for (auto& n : patch)
        if (!installed.count(n)) extra.insert(n);
    if (!missing.empty()) {
        HLOG_ERROR("Expected supported devices had devices that were not in patch: %s",
                   joined(missing).c_str());
        return false;
    }
    if (!extra.empty()) {
        HLOG_ERROR("Patch listed devices that were not in expected supported devices: %s",
                   joined(extra).c_str());
        return false;
    }
    return true;
}

// Reads the header lines in their fixed order: magic, format, source version, then the digest from
// format 2 on and the devices in format 3. Here only a newline ends a field, so a tab stays part
// of it. On success `offset` is at the first command.
bool validate_stream(Manifest& m, const char* version, const char* shortVersion, const char* plistHash,
                     const platform::Value* devices) {
    std::string field;
    if (!m.read_string_to_terminator(5, false, &field)) {
        HLOG_ERROR("Failed to read magic");
        return false;
    }
    if (field != "jvqD") {
        HLOG_ERROR("Stream had invalid magic: %s", field.c_str());
        return false;
    }
    if (!m.read_string_to_terminator(9, false, &field)) {
        HLOG_ERROR("Failed to read version from manifest header");
        return false;
    }
    // The field holds at most 8 digits, so narrowing to `long` loses nothing. Text that is not a
    // number becomes 0 and fails the range check.
    long format = long(decimal(field).value_or(0));
    if (format < 1 || format > 3) {
        HLOG_ERROR("Manifest had invalid version: %ld; expected 1, 2, or 3", format);
        return false;
    }
    if (!m.read_string_to_terminator(511, false, &field)) {
        HLOG_ERROR("Failed to read manifest source version");
        return false;
    }
    const char* v = version ? version : "0";
    const char* sv = shortVersion ? shortVersion : "";
    std::string expected = std::string(v) + " " + sv;
    if (expected.size() >= 512) {
        HLOG_ERROR("Incoming expected source version string \"%s %s\" was too long", v, sv);
        return false;
    }
    // A newline ends the manifest field, so one inside a version could never match; the expected
    // text gets a space in its place.
    std::replace(expected.begin(), expected.end(), '\n', ' ');
    if (field != expected) {
        HLOG_ERROR("Got manifest for version \"%s\", but expected version \"%s\"", field.c_str(),
                   expected.c_str());
        return false;
    }
    if (format >= 2) {
        // Room for 64 characters and the newline; a 65th character fails the read.
        if (!m.read_string_to_terminator(64 + 1, false, &field)) {
            HLOG_ERROR("Failed to read stream");
            return false;
        }
        if (!plistHash) {
            HLOG_ERROR("expected_infoplisthash is NULL");
            return false;
        }
        if (field != plistHash) {
            HLOG_ERROR("compare of info plist hash failed");
            return false;
        }
    }
    // Formats 1 and 2 carry no device line, so `devices` is ignored for them.
    if (format == 3 && !validate_supported_devices(m, devices)) return false;
    return true;
}

std::unique_ptr<Manifest> open_delta_manifest(const char* path, const char* version, const char* shortVersion,
                                              const char* plistHash, const platform::Value* devices) {
    Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        HLOG_ERROR("Could not open %s: %s", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0) {
        HLOG_ERROR("Could not stat %s: %s", path, strerror(errno));
        return nullptr;
    }
    if (st.st_size > kMaxManifestSize) {
        HLOG_ERROR("Manifest file at %s is too big (%lld); refusing to deal with it.", path,
                   (long long)st.st_size);
        return nullptr;
    }
    // Anything but a regular file, and an empty one, skips mmap, which rejects a zero length, and
    // takes the same failure path.
    void* map = S_ISREG(st.st_mode) && st.st_size > 0
                    ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) {
        HLOG_ERROR("Failed to map file at %s; error %s", path,
                   S_ISREG(st.st_mode) ? strerror(errno) : "not a file");
        return nullptr;
    }
    // Only a read-ahead hint, so a failure is logged and the manifest is used anyway.
    if (madvise(map, size_t(st.st_size), MADV_SEQUENTIAL) != 0)
        HLOG_ERROR("madvise failed: %s", strerror(errno));
    // From here `m` owns the mapping, which stays valid after the descriptor is closed; a rejected
    // header unmaps it on return.
    auto m = std::make_unique<Manifest>();
    m->data = static_cast<const char*>(map);
    m->length = uint64_t(st.st_size);
    if (!validate_stream(*m, version, shortVersion, plistHash, devices)) {
        HLOG_ERROR("Invalid manifest file at %s", path);
        return nullptr;
    }
    return m;
}

// Names of the directory's entries, sorted byte-wise.
bool sortedNames(int dirFd, std::vector<std::string>* names) {
    // The order matters beyond being repeatable, because manifest commands are matched in it.
    // Names are sorted per directory, so "a", "a/z", "a.txt" is the walk order, whereas sorting
    // whole paths would put "a.txt" before "a/z".
    if (!PVReadDirectoryNames(dirFd, names)) return false;
    std::sort(names->begin(), names->end());
    return true;
}

struct Copier {
    // May be null, which turns accounting off. The total is added to, not reset, so the caller
    // sets the starting value.
    uint64_t* usage;
    // Device of the root entry, set when the root is visited; directories on another device are
    // created but not descended into.
    dev_t device = 0;
    // Used for messages and the length check; the file calls work on a directory descriptor and a
    // name.
    std::string sourceRoot, destRoot;
    // Device and inode pairs already added to `usage`, so several links to one file count once.
    std::set<std::pair<dev_t, ino_t>> counted;
    // Not owned; null means a plain copy.
    Manifest* manifest = nullptr;

    // The 'x' command stays current once reached, so the rest of the walk matches nothing and
    // reads no further.
    bool matching() const { return manifest && manifest->command != 'x'; }

    // The command matching this entry (0 for none); the next one is read at once.
    bool match(const std::string& rel, char* matched) {
        *matched = 0;
        // Only the current command is compared. One whose path the walk never reaches stays
        // current and holds back those behind it, until `copyRoot` reports it.
        if (!matching() || rel != manifest->path) return true;
        *matched = manifest->command;
        HLOG_DEBUG("Command '%c' with path %s matched relpath %s", *matched, manifest->path.c_str(),
                   rel.c_str());
        // This overwrites the command and path, which is why the matched letter is stored in
        // `matched` beforehand.
        if (!manifest->read_next_manifest_command()) {
            HLOG_ERROR("Failed to read next manifest command");
            return false;
        }
        if (manifest->command == 'x') HLOG_DEBUG("Hit EOF so terminating manifest processing");
        return true;
    }

    void account(const struct stat& st) {
        // Counts allocated space, not file length: 8 blocks add 4096 bytes. `emplace` reports true
        // only for a pair not seen before.
        if (usage && S_ISREG(st.st_mode) && counted.emplace(st.st_dev, st.st_ino).second)
            *usage += uint64_t(st.st_blocks) * 512;
    }

    // What is at the destination: its mode, 0 for nothing; -1 after logging an error.
    long long destMode(int dirFd, const std::string& name, const std::string& path) {
        // An existing entry has file type bits in its mode, so 0 is free to mean "nothing there".
        // The wider return type keeps -1 apart from real modes.
        struct stat st;
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return 0;
            HLOG_ERROR("Could not stat %s: %s", path.c_str(), strerror(errno));
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            HLOG_ERROR("Found symlink at destination path \"%s\"; this is not allowed.", path.c_str());
            return -1;
        }
        return st.st_mode;
    }

    // Handles one source entry and picks its treatment. The manifest is consulted before the
    // destination is touched, so an entry that is left out is neither inspected nor changed there.
    bool entry(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
               const std::string& rel, bool isRoot) {
        // The root has an empty `rel`, and joining that would leave a trailing slash.
        const std::string srcPath = isRoot ? sourceRoot : join(sourceRoot, rel);
        const std::string dstPath = isRoot ? destRoot : join(destRoot, rel);
        if (dstPath.size() >= kMaxPath) {
            HLOG_ERROR("Dest path '%s' was too long", dstPath.c_str());
            return false;
        }
        struct stat st;
        // A root given as a link is followed; nothing below it is.
        if (fstatat(srcDir, srcName.c_str(), &st, isRoot ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            HLOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                       srcPath.c_str());
            return false;
        }
        if (isRoot) device = st.st_dev;
        char matched = 0;
        if (!match(rel, &matched)) return false;
        bool leftOut = matched == '+' || matched == '-';
        if (S_ISDIR(st.st_mode)) {
            // Skipping a directory skips its whole subtree. Entries below it never reach `match`,
            // so a separate command for one of them would stay unconsumed and fail the copy.
            if (leftOut) {
                HLOG_DEBUG("Skipping directory %s", srcPath.c_str());
                return true;
            }
            return directory(srcDir, srcName, dstDir, dstName, rel, isRoot, st, srcPath, dstPath);
        }
        if (leftOut) {
            HLOG_DEBUG("Skipping link creation for %s", srcPath.c_str());
            return true;
        }
        long long mode = destMode(dstDir, dstName, dstPath);
        if (mode < 0) return false;
        // '^' applies to regular files only; a symlink so marked is copied like an unlisted one.
        // This must come before the test for an empty destination, because a patched file needs
        // its patch there.
        if (matched == '^' && S_ISREG(st.st_mode))
            return patch(srcDir, srcName, dstDir, dstName, mode, srcPath, dstPath);
        if (S_ISLNK(st.st_mode)) {
            if (mode != 0) {
                HLOG_ERROR("Entity with mode 0%o exists at symlink location in dest path %s", unsigned(mode),
                           dstPath.c_str());
                return false;
            }
            char target[kMaxPath];
            ssize_t n = readlinkat(srcDir, srcName.c_str(), target, sizeof target);
            // readlinkat adds no terminator and cuts long targets silently, so a result that fills
            // the buffer may be incomplete and is refused. The longest target accepted is 1023
            // bytes.
            if (n < 0 || size_t(n) >= sizeof target) {
                HLOG_ERROR("Can't read symlink %s: %s", srcPath.c_str(),
                           n < 0 ? strerror(errno) : "too long");
                HLOG_ERROR("Failed to copy symlink %s to %s", srcPath.c_str(), dstPath.c_str());
                return false;
            }
            target[n] = '\0';
            HLOG_DEBUG("Copying symlink %s to %s", srcPath.c_str(), dstPath.c_str());
            // The target text is kept as it is, so a relative link resolves inside the new tree.
            if (symlinkat(target, dstDir, dstName.c_str()) != 0) {
                HLOG_ERROR("Can't create symlink %s: %s", dstPath.c_str(), strerror(errno));
                HLOG_ERROR("Failed to copy symlink %s to %s", srcPath.c_str(), dstPath.c_str());
                return false;
            }
            return true;
        }
        if (mode != 0) {
            HLOG_ERROR("Entity with mode 0%o exists at file location in dest path %s", unsigned(mode),
                       dstPath.c_str());
            return false;
        }
        HLOG_DEBUG("Hardlinking %s to %s", srcPath.c_str(), dstPath.c_str());
        // The root was examined through any symlink, so its link follows too and refers to the
        // same file. Any link failure, such as source and destination on different file systems,
        // leads to a copy; only a failed copy ends the walk.
        if (linkat(srcDir, srcName.c_str(), dstDir, dstName.c_str(), isRoot ? AT_SYMLINK_FOLLOW : 0) != 0) {
            HLOG_ERROR("link of %s to %s failed: %s", srcPath.c_str(), dstPath.c_str(), strerror(errno));
            if (int err = PVCopyEntryAt(srcDir, srcName, dstDir, dstName)) {
                HLOG_ERROR("copyfile of %s to %s failed: %s", srcPath.c_str(), dstPath.c_str(),
                           strerror(err));
                return false;
            }
        }
        // Uses the source's figures, also when the file was copied rather than linked.
        account(st);
        return true;
    }

    // Rebuilds the file at the destination, which holds its patch, from the installed file.
    bool patch(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName, long long mode,
               const std::string& srcPath, const std::string& dstPath) {
        if (mode == 0 || !S_ISREG(mode)) {
            HLOG_ERROR(mode == 0 ? "Entity does not exist at file location in dest path %s"
                                 : "Entity at file location in dest path %s is not a regular file",
                       dstPath.c_str());
            return false;
        }
        // The suffix is a dot and six letters, 7 bytes: a 1016-byte path gives 1023 and fits, one
        // of 1017 does not.
        if (dstPath.size() + 7 >= kMaxPath) {
            HLOG_ERROR("failed to make newfile path: %s.XXXXXXX", dstPath.c_str());
            return false;
        }
        std::string tempName;
        Fd out;
        std::random_device random;
        // O_EXCL makes sure the file is new. A name already taken is retried with fresh letters,
        // up to 100 times; another error ends the loop.
        for (int attempt = 0; attempt < 100 && !out; ++attempt) {
            static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
            tempName = dstName + ".";
            for (int i = 0; i < 6; ++i) tempName += letters[random() % (sizeof letters - 1)];
            // Created beside the final name so the later rename stays within one directory, and
            // readable by the owner only until its mode is set.
            out = Fd(
                openat(dstDir, tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out && errno != EEXIST) break;
        }
        if (!out) {
            HLOG_ERROR("mktemp failed for %s : %s", dstPath.c_str(), strerror(errno));
            return false;
        }
        const std::string tempPath = dstPath + tempName.substr(dstName.size());
        Fd oldFd(openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        Fd patchFd(openat(dstDir, dstName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // The result goes to the temporary file because the destination name still holds the patch
        // being read.
        bool ok = oldFd && patchFd &&
                  patch_file_fd(oldFd.fd, srcPath.c_str(), patchFd.fd, dstPath.c_str(), out.fd) == 0;
        // The mode is set before the rename, so the final name never shows a file with the
        // temporary 0600. Its bits come from the patch file at the destination, not from the
        // installed file.
        if (!ok) {
            HLOG_ERROR("patch_file failed for:\n\t%s\n\t%s\n\t%s", srcPath.c_str(), tempPath.c_str(),
                       dstPath.c_str());
        } else if (fchmod(out.fd, mode_t(mode) & 07777) != 0) {
            HLOG_ERROR("chmod failed for %s : %s", tempPath.c_str(), strerror(errno));
            ok = false;
        } else if (renameat(dstDir, tempName.c_str(), dstDir, dstName.c_str()) != 0) {
            HLOG_ERROR("rename of %s to %s failed: %s", tempPath.c_str(), dstPath.c_str(), strerror(errno));
            ok = false;
        }
        // A failed patch leaves no half-built file behind.
        if (!ok) unlinkat(dstDir, tempName.c_str(), 0);
        struct stat st;
        // The descriptor still refers to the rebuilt file after the rename. A failed fstat only
        // leaves it uncounted.
        if (ok && fstat(out.fd, &st) == 0) account(st);
        return ok;
    }

    // Opens the source, makes or reuses the destination, widens its mode, fills it, then narrows
    // the mode again. Each step goes through the two open descriptors, so it does not depend on
    // the paths being looked up again.
    bool directory(int srcDir, const std::string& srcName, int dstDir, const std::string& dstName,
                   const std::string& rel, bool isRoot, const struct stat& st, const std::string& srcPath,
                   const std::string& dstPath) {
        Fd src(
            openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW)));
        if (!src) {
            HLOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                       srcPath.c_str());
            return false;
        }
        // Adds owner write so entries can be created inside: a 0555 directory is 0755 while it
        // fills.
        const mode_t wanted = (st.st_mode & 07777) | 0200;
        long long mode = destMode(dstDir, dstName, dstPath);
        if (mode < 0) return false;
        if (mode != 0 && !S_ISDIR(mode)) {
            if (isRoot)
                HLOG_ERROR("Entity exists at %s but it's not a directory", dstPath.c_str());
            else
                HLOG_ERROR("Non-directory entity with mode 0%o exists at directory location in dest path %s",
                           unsigned(mode), dstPath.c_str());
            return false;
        }
        // An existing directory is merged into, which a delta needs because its destination
        // already holds files.
        if (mode == 0) {
            HLOG_DEBUG("Making directory %s", dstPath.c_str());
            if (mkdirat(dstDir, dstName.c_str(), 0700) != 0) {
                HLOG_ERROR("mkdir of '%s' failed: %s", dstPath.c_str(), strerror(errno));
                return false;
            }
        }
        Fd dst(openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dst) {
            HLOG_ERROR("mkdir of '%s' failed: %s", dstPath.c_str(), strerror(errno));
            return false;
        }
        struct stat dst_st;
        // fchmod ignores the umask, so the mode is exact whatever mkdirat left, and a reused
        // directory gets it too.
        if (fstat(dst.fd, &dst_st) != 0 ||
            ((dst_st.st_mode & 07777) != wanted && fchmod(dst.fd, wanted) != 0)) {
            HLOG_ERROR("Failed to make destination directory \"%s\" writable: %s", dstPath.c_str(),
                       strerror(errno));
            return false;
        }
        // A directory on another device, such as a mount point, is made with its mode but left
        // empty.
        if (st.st_dev == device) {
            std::vector<std::string> names;
            if (!sortedNames(src.fd, &names)) {
                HLOG_ERROR("FTS in %s returned an error %d for path '%s'", "hardlink_copy_hierarchy", errno,
                           srcPath.c_str());
                return false;
            }
            // The first failing entry stops the whole walk, and the directories open at that
            // moment keep their widened modes.
            for (const std::string& n : names)
                if (!entry(src.fd, n, dst.fd, n, join(rel, n), false)) return false;
        }
        // Must follow the children, since without owner write they could not be created. A source
        // mode that already has 0200 needs no second change.
        if ((st.st_mode & 07777) != wanted) {
            HLOG_DEBUG("Setting final perms of %s to 0%o", dstPath.c_str(), unsigned(st.st_mode & 07777));
            if (fchmod(dst.fd, st.st_mode & 07777) != 0) {
                HLOG_ERROR("chmod of '%s' failed: %s", dstPath.c_str(), strerror(errno));
                return false;
            }
        }
        return true;
    }
};

// Gives parent and last component: "/src/A.app/" becomes "/src" and "A.app", a bare "A.app" gets
// parent ".", and "/A.app" gets "/".
std::pair<std::string, std::string> splitPath(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return {".", p};
    return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

}  // namespace

namespace {
bool copyRoot(int srcDir, const std::string& srcName, const std::string& srcPath, int dstDir,
              const std::string& dstName, const std::string& dstPath, uint64_t* diskUsage,
              Manifest* manifest = nullptr) {
    // Filled by position, so this list must follow the order of the fields in `Copier`. The device
    // starts at 0 and is set by the root entry.
    Copier c{diskUsage, 0, srcPath, dstPath, {}, manifest};
    if (!c.entry(srcDir, srcName, dstDir, dstName, "", true)) return false;
    // A current command other than 'x' names an entry the walk did not meet in order. The copy
    // then fails although the tree has already been built.
    if (c.matching()) {
        HLOG_ERROR("Got done processing bundle but there were still commands remaining in manifest.");
        return false;
    }
    return true;
}
}  // namespace

bool hardlink_copy_hierarchy_at(int sourceDirFd, const std::string& sourceName, int destinationDirFd,
                                const std::string& destinationName, uint64_t* diskUsage) {
    // The bare names double as the root paths, so messages and the length check see paths relative
    // to the two directories.
    return copyRoot(sourceDirFd, sourceName, sourceName, destinationDirFd, destinationName, destinationName,
                    diskUsage);
}

// The two modes ask different things of the destination. With a manifest it must already exist, as
// it holds the patches and supplied files; without one only its parent has to.
bool hardlink_copy_hierarchy(const char* source, const char* destination, const char* manifestPath,
                             const char* expectedVersion, const char* expectedShortVersion,
                             const char* expectedInfoPlistHash,
                             const platform::Value* expectedSupportedDevices, uint64_t* diskUsage) {
    if (!source || !destination) return false;
    if (manifestPath) {
        char real[PATH_MAX];
        if (!realpath(destination, real)) {
            HLOG_ERROR("realpath of '%s' failed at element '%s': %s", destination, destination,
                       strerror(errno));
            return false;
        }
        auto manifest = open_delta_manifest(manifestPath, expectedVersion, expectedShortVersion,
                                            expectedInfoPlistHash, expectedSupportedDevices);
        if (!manifest) {
            HLOG_ERROR("Failed to open manifest %s", manifestPath);
            return false;
        }
        // `match` looks only at the current command, so the first must be loaded before the walk
        // starts.
        if (!manifest->read_next_manifest_command()) {
            HLOG_ERROR("Failed to read first manifest command");
            return false;
        }
        if (manifest->command == 'x') HLOG_DEBUG("Hit EOF so terminating manifest processing");
        auto [srcParent, srcName] = splitPath(source);
        auto [dstParent, dstName] = splitPath(real);
        Fd srcDir(open(srcParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Fd dstDir(open(dstParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!srcDir || !dstDir) {
            HLOG_ERROR("fts_open of %s failed: %s", source, strerror(errno));
            return false;
        }
        return copyRoot(srcDir.fd, srcName, source, dstDir.fd, dstName, real, diskUsage, manifest.get());
    }
    if (strlen(destination) >= kMaxPath) {
        HLOG_ERROR("Destination path was too long");
        return false;
    }
    auto [srcParent, srcName] = splitPath(source);
    auto [dstParent, dstName] = splitPath(destination);
    char real[PATH_MAX];
    // The parent must already be spelled in canonical form. A symlink in it, a doubled slash, or a
    // relative destination, whose parent never equals an absolute path, is refused.
    if (!realpath(dstParent.c_str(), real) || dstParent != real) {
        HLOG_ERROR("Failed to realpath parent of %s", destination);
        return false;
    }
    Fd srcDir(open(srcParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd dstDir(open(dstParent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!srcDir || !dstDir) {
        HLOG_ERROR("fts_open of %s failed: %s", source, strerror(errno));
        return false;
    }
    return copyRoot(srcDir.fd, srcName, source, dstDir.fd, dstName, destination, diskUsage);
}
