/*
 * Finds users and their groups in the passwd and group files below the configured root, and
 * through the C library when there is no such root or it has no match. Both lookups share
 * findInRootPasswd with a different test, and PVHGroupsOfUser uses it again to choose one database
 * for the groups, so the two are not mixed. Nothing is cached: the files are read again on each
 * call.
 */
#include "installation/helper/PVHUserDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/paths/paths.h"

namespace {

// getline yields no field after a final colon, so one is added by hand: "staff:x:20:" gives four
// fields, and a group without members still passes the size check.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ':');) out.push_back(f);
    if (!line.empty() && line.back() == ':') out.emplace_back();
    return out;
}

// Ten digits suffice for 4294967294, the largest number accepted. 4294967295 would turn into
// uid_t(-1), which the set-id calls take as "leave unchanged".
std::optional<unsigned long> number(const std::string& text) {
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit))
        return std::nullopt;
    unsigned long n = std::stoul(text);
    if (n >= 0xFFFFFFFFul) return std::nullopt;
    return n;
}

// The database files below the root; nothing when the root is the system's own.
std::optional<std::string> rootFile(const char* systemPath) {
    if (platform::paths::root().empty()) return std::nullopt;
    return platform::paths::resolve(systemPath);
}

template <typename Match>
std::optional<PVHUser> findInRootPasswd(Match match) {
    auto path = rootFile("/etc/passwd");
    if (!path) return std::nullopt;
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = fields(line);
        // Malformed lines are passed over, and the first matching line wins.
        if (f.size() < 4) continue;
        auto uid = number(f[2]), gid = number(f[3]);
        if (!uid || !gid) continue;
        PVHUser user{f[0], uid_t(*uid), gid_t(*gid)};
        if (match(user)) return user;
    }
    return std::nullopt;
}

std::optional<PVHUser> fromPasswd(const passwd* pw) {
    // The reentrant lookups return 0 with a null result when the user does not exist.
    if (!pw) return std::nullopt;
    return PVHUser{pw->pw_name, pw->pw_uid, pw->pw_gid};
}

}  // namespace

std::optional<PVHUser> PVHLookupUserByName(const std::string& name) {
    if (auto u = findInRootPasswd([&](const PVHUser& u) { return u.name == name; })) return u;
    passwd pw, *result = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result) != 0) return std::nullopt;
    // The strings of pw point into buf, so the name has to be copied into the PVHUser before buf
    // goes away.
    return fromPasswd(result);
}

std::optional<PVHUser> PVHLookupUserByID(uid_t uid) {
    if (auto u = findInRootPasswd([&](const PVHUser& u) { return u.uid == uid; })) return u;
    passwd pw, *result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0) return std::nullopt;
    return fromPasswd(result);
}

std::vector<gid_t> PVHGroupsOfUser(const PVHUser& user) {
    std::vector<gid_t> groups{user.gid};
    auto add = [&](gid_t g) {
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    };
    bool inRoot = findInRootPasswd([&](const PVHUser& u) { return u.name == user.name; }).has_value();
    if (inRoot) {
        // inRoot can only be true if rootFile gave a path, so the dereference holds.
        std::ifstream in(*rootFile("/etc/group"));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f = fields(line);
            if (f.size() < 4) continue;
            auto gid = number(f[2]);
            if (!gid) continue;
            std::stringstream members(f[3]);
            for (std::string m; std::getline(members, m, ',');)
                if (m == user.name) add(gid_t(*gid));
        }
        return groups;
    }
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    // When the list is too short, n comes back as the needed count and the call is repeated once;
    // a second failure leaves just the primary group.
    if (getgrouplist(user.name.c_str(), user.gid, list.data(), &n) < 0) {
        list.resize(size_t(n));
        if (getgrouplist(user.name.c_str(), user.gid, list.data(), &n) < 0) return groups;
    }
    for (int i = 0; i < n; ++i) add(list[size_t(i)]);
    return groups;
}
