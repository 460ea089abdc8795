/*
 * Reduces a bundle directory to a text with one SHA-256 line per entry, and finds the name of the
 * main executable that this text leaves out. That name has the same bundle-relative form that walk
 * compares paths with, so it can go straight into resourceListing. walk descends through directory
 * descriptors and fills one map shared by all levels. A failure at any level discards the whole
 * listing, so a partial one is not returned.
 */
#include "platform/codesign/Bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/codesign/Crypto.h"
#include "platform/files/RegularFile.h"
#include "platform/plist/PropertyList.h"

namespace platform::codesign {

namespace {

// The SHA-256 of an open file, read in chunks so that large resources need no memory.
bool hashFd(int fd, std::string* digest) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, size_t(n));
    }
    unsigned char d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &len);
    digest->assign(reinterpret_cast<char*>(d), len);
    return true;
}

// Entries are opened relative to dirFd, while rel only builds the path written to the listing.
// Directories get no line of their own, so an empty one does not show in the result.
bool walk(int dirFd, const std::string& rel, const std::string& executable,
          std::map<std::string, std::string>* lines, int depth) {
    if (depth > 64) return false;
    // closedir also closes the descriptor under the stream, so the stream gets a duplicate and
    // dirFd stays usable for the lookups below.
    int dup = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? fdopendir(dup) : nullptr;
    if (!d) {
        if (dup >= 0) close(dup);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& n : names) {
        // Lines end in a newline, so such a name could pass for additional entries.
        if (n.find('\n') != std::string::npos) return false;
        std::string path = rel.empty() ? n : rel + "/" + n;
        // Whole paths are compared: "_CodeSignature" is skipped at the top only, and
        // "sub/_CodeSignature" is still listed.
        if (path == executable || path == "_CodeSignature") continue;
        struct stat st;
        if (fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            int fd = openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return false;
            bool ok = walk(fd, path, executable, lines, depth + 1);
            close(fd);
            if (!ok) return false;
        } else if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(4096);
            ssize_t len = readlinkat(dirFd, n.c_str(), target.data(), target.size());
            if (len < 0) return false;
            (*lines)[path] = "link " + hex(sha256(std::string_view(target.data(), size_t(len)))) + " " + path;
        } else if (S_ISREG(st.st_mode)) {
            // The entry may have been replaced since it was looked at: only a regular file is read.
            int fd = files::openRegularFileAt(dirFd, n, O_NOFOLLOW);
            if (fd < 0) return false;
            std::string digest;
            bool ok = hashFd(fd, &digest);
            close(fd);
            if (!ok) return false;
            (*lines)[path] = "file " + hex(digest) + " " + path;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> bundleExecutablePath(const std::string& bundle) {
    std::optional<Value> info = plist::readFile(bundle + "/Info.plist");
    if (!info) return std::nullopt;
    const std::string* name = info->getString("QMBundleExecutable");
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        return std::nullopt;
    return *name;
}

std::optional<std::string> resourceListing(const std::string& bundle, const std::string& executablePath) {
    int fd = open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::map<std::string, std::string> lines;
    bool ok = walk(fd, "", executablePath, &lines, 0);
    close(fd);
    if (!ok) return std::nullopt;
    std::string out;
    // The map orders by the bytes of the whole path, whatever order readdir gave, so "a.txt" comes
    // before "a/b" ('.' sorts before '/').
    for (auto& [path, line] : lines) out += line + "\n";
    return out;
}

}  // namespace platform::codesign
