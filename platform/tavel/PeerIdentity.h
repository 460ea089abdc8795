#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/tavel/Object.h"

namespace platform::tavel {

// Who is on the other end of a connection. Everything here comes from the kernel (credentials
// at connect time, the executable of that very process) and from the root-owned entitlement
// registry keyed by that executable; nothing comes from what the peer sends.
struct PeerIdentity {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string executablePath;     // empty when it could not be read safely
    std::string signingIdentifier;  // empty without a registry entry
    std::string bundleIdentifier;   // empty without one
    Object entitlements = Object::dictionary();
    // What the identity was established from: the process's real user (as every message's
    // credentials carry it), its start time and the file it runs. A connection's frames are
    // taken only while that process still runs that file.
    uid_t realUid = static_cast<uid_t>(-1);
    uint64_t startTime = 0;
    dev_t executableDevice = 0;
    ino_t executableInode = 0;

    // Whether anything (entitlements, a signing or bundle identifier) rides on this identity.
    bool privileged() const;
    // The entitlement's value; null when the peer does not hold it.
    Object entitlement(std::string_view name) const;
    // Whether the peer holds the entitlement (any value).
    bool hasEntitlement(std::string_view name) const;
    // Whether the peer holds a yes/no entitlement: granted only by boolean true, never by
    // false, "no", 0 or any other value. What daemons check before a gated routine.
    bool isEntitled(std::string_view name) const;
    // Whether it holds the entitlement with exactly this value (boolean true, a string, ...).
    // A string or array entitlement also matches a string `value` that it equals or contains.
    bool hasEntitlement(std::string_view name, const Object& value) const;
};

// The caller identity of one request; the same record as the connection's peer.
using AuditToken = std::shared_ptr<const PeerIdentity>;

namespace socket {
struct PeerCredentials;
}

// The executable path of a running process by pid ("" when unknown). For display only: a pid
// can be reused, so decisions use PeerIdentity, which is tied to the connecting process.
std::string processPath(pid_t pid);
// The last path component of processPath(), or the kernel's short name of the process.
std::string processName(pid_t pid);

// Builds the identity of a connected peer. The process is read through /proc while its pidfd
// shows it alive (so the pid was not reused meanwhile), and the file it runs must be the same
// before and after. The registry's entry counts only for a process that runs as the entry's
// user, both real and effective, and that was not started with a dynamic-loader override
// (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH) outside the kernel's secure mode. Takes ownership of
// `cred.pidfd` unless `keepPidfd` (a peer this process serves: the pidfd stays open for the
// caller, and refusals are logged). Null when this process
// lacks the file descriptors to establish it: an identity without its executable or
// entitlements would pass for a different, unentitled peer.
std::shared_ptr<const PeerIdentity> resolvePeerIdentity(socket::PeerCredentials& cred, bool keepPidfd = false);

// Whether the process behind `pidfd` (whose pid is `id.pid`) still runs the file `id` was
// established from.
bool stillRunsAsEstablished(int pidfd, const PeerIdentity& id);

}  // namespace platform::tavel
