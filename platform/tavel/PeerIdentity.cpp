#include "platform/tavel/PeerIdentity.h"

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "platform/tavel/EntitlementRegistry.h"
#include "platform/tavel/Socket.h"

namespace platform::tavel {

Object PeerIdentity::entitlement(std::string_view name) const {
    const Object* v = entitlements.get(name);
    return v ? *v : Object();
}

bool PeerIdentity::hasEntitlement(std::string_view name) const {
    return entitlements.get(name) != nullptr;
}

bool PeerIdentity::hasEntitlement(std::string_view name, const Object& value) const {
    const Object* v = entitlements.get(name);
    if (!v) return false;
    if (*v == value) return true;
    if (value.type() == Type::String)
        if (const Array* items = v->asArray())
            for (const auto& item : *items)
                if (item == value) return true;
    return false;
}

namespace {
bool processAlive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    // A pidfd becomes readable when its process exits.
    return ::poll(&p, 1, 0) == 0;
}

std::string readExecutable(pid_t pid) {
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string processPath(pid_t pid) {
    return pid > 0 ? readExecutable(pid) : std::string();
}

std::string processName(pid_t pid) {
    std::string path = processPath(pid);
    if (!path.empty()) return path.substr(path.rfind('/') + 1);
    if (pid <= 0) return {};
    std::string comm;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) comm = buf;
        std::fclose(f);
    }
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

std::shared_ptr<const PeerIdentity> resolvePeerIdentity(socket::PeerCredentials& cred) {
    auto id = std::make_shared<PeerIdentity>();
    id->pid = cred.pid;
    id->uid = cred.uid;
    id->gid = cred.gid;
    if (cred.pidfd >= 0) {
        if (processAlive(cred.pidfd)) {
            std::string exe = readExecutable(cred.pid);
            // Read first, check after: if the process still lives, the pid was not reused
            // in between and the path is that of the process that connected.
            if (!exe.empty() && processAlive(cred.pidfd)) id->executablePath = std::move(exe);
        }
        ::close(cred.pidfd);
        cred.pidfd = -1;
    }
    if (cred.outOfDescriptors) return nullptr;
    if (!id->executablePath.empty()) {
        bool unreadable = false;
        if (auto entry = registry::lookup(id->executablePath, &unreadable)) {
            id->signingIdentifier = entry->signingIdentifier;
            id->bundleIdentifier = entry->bundleIdentifier;
            id->entitlements = entry->entitlements;
        }
        if (unreadable) return nullptr;
    }
    return id;
}

}  // namespace platform::tavel
