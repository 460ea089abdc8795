/*
 * Finds the certificates, code hashes and settings that code signing relies on, and passes over
 * files that the wrong users could change. The readers here put each file through the ownership
 * check before opening it. Results are not kept between calls, so an edited file counts from the
 * next call on. Anything missing or refused gives an empty result or leaves enforcement on.
 */
#include "platform/codesign/TrustStore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"

namespace platform::codesign {

namespace {

log::Log* codesignLog() {
    static log::Log* const l = log::create("com.zelko.codesign", "trust");
    return l;
}

// Mask 022 covers the write bits of group and others: 0644 passes, while 0664 leaves 020 and
// fails.
bool ownedAndLocked(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & 022) == 0;
}

std::string parentOf(const std::string& path) {
    // "/etc/x" gives "/etc", "/x" gives "/" and a bare "x" gives ".".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<Certificate> anchorsIn(const std::string& dir) {
    std::vector<Certificate> out;
    struct stat st;
    // A missing directory is a normal empty result and is not logged. lstat does not follow links,
    // so a link to a directory is ignored too.
    if (lstat(dir.c_str(), &st) != 0) return out;
    if (!S_ISDIR(st.st_mode) || !ownedAndLocked(st)) {
        log::logError(codesignLog(), "Ignoring anchor directory %s: not owned by root or writable by others",
                      dir.c_str());
        return out;
    }
    for (const std::string& path : trustedFilesIn(dir, ".pem"))
        for (Certificate& c : readCertificatesPEM(path)) out.push_back(std::move(c));
    return out;
}

std::string trim(const std::string& s) {
    // Strips carriage returns so that CRLF files read the same: "  ab\r" has b = 2 and e = 3,
    // giving "ab".
    size_t b = s.find_first_not_of(" \t\r"), e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string configDirectory() {
    return paths::resolve("/etc/codesign");
}
std::string platformAnchorsDirectory() {
    return configDirectory() + "/anchors/platform";
}
std::string developerAnchorsDirectory() {
    return configDirectory() + "/anchors/developer";
}
std::string trustCachePath() {
    return configDirectory() + "/trustcache";
}
std::string settingsPath() {
    return configDirectory() + "/settings";
}
std::string profilesDirectory() {
    return paths::resolve("/var/db/codesign/profiles");
}

bool isTrustedFile(const std::string& path) {
    struct stat st, dir;
    if (lstat(path.c_str(), &st) != 0) return false;
    // The directory counts as well, because whoever can write to it could swap the file, however
    // strict the file's own mode is.
    if (!S_ISREG(st.st_mode) || !ownedAndLocked(st) || lstat(parentOf(path).c_str(), &dir) != 0 ||
        !ownedAndLocked(dir)) {
        log::logError(codesignLog(), "Ignoring %s: not owned by root or writable by others", path.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> trustedFilesIn(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting makes the order in which profiles are tried predictable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& n : names)
        if (isTrustedFile(dir + "/" + n)) out.push_back(dir + "/" + n);
    return out;
}

std::vector<Certificate> platformAnchors() {
    return anchorsIn(platformAnchorsDirectory());
}
std::vector<Certificate> developerAnchors() {
    return anchorsIn(developerAnchorsDirectory());
}

std::set<std::string> trustCache() {
    std::set<std::string> out;
    const std::string path = trustCachePath();
    if (!isTrustedFile(path)) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // A SHA-256 digest is 32 bytes, so 64 hex digits; other lines are dropped without a
        // message.
        if (line.size() == 64 && line.find_first_not_of("0123456789abcdef") == std::string::npos)
            out.insert(line);
    }
    return out;
}

bool enforcementEnabled() {
    const std::string path = settingsPath();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !isTrustedFile(path)) return true;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        // The first line that says off decides, so a later "enforcement = on" does not undo it.
        // The comparison is case-sensitive: "OFF" leaves enforcement on.
        if (trim(line.substr(0, eq)) == "enforcement" && trim(line.substr(eq + 1)) == "off") return false;
    }
    return true;
}

}  // namespace platform::codesign
