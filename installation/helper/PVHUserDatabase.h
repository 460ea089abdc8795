#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The users that the helper's worker threads run as. The user database below the system
// root ("/etc/passwd", "/etc/group") is asked first, so that a scratch root can define its
// own users; the system's database after it.
struct PVHUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::optional<PVHUser> PVHLookupUserByName(const std::string& name);
std::optional<PVHUser> PVHLookupUserByID(uid_t uid);
// The user's groups: the primary group first, then every group that lists the user.
std::vector<gid_t> PVHGroupsOfUser(const PVHUser& user);
