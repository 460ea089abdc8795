#include "platform/tavel/Socket.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <unistd.h>
#include <cstddef>
#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/paths/paths.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::tavel::socket {

std::string serviceDirectory() {
    return platform::paths::resolve("/var/run/tavel");
}

std::string servicePath(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return {};
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return {};
    }
    return serviceDirectory() + "/" + std::string(name);
}

namespace {

// sun_path holds 108 bytes; deeper scratch roots are reached through the directory's
// descriptor under /proc/self/fd, which the kernel resolves like the real path.
struct Address {
    sockaddr_un sa{};
    socklen_t len = 0;
    int dirfd = -1;
    ~Address() {
        if (dirfd >= 0) ::close(dirfd);
    }
    bool set(const std::string& path) {
        std::string p = path;
        if (p.size() >= sizeof(sa.sun_path)) {
            size_t slash = path.rfind('/');
            if (slash == std::string::npos) return false;
            std::string dir = slash == 0 ? "/" : path.substr(0, slash);
            dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dirfd < 0) return false;
            p = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
            if (p.size() >= sizeof(sa.sun_path)) {
                errno = ENAMETOOLONG;
                return false;
            }
        }
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
        return true;
    }
};

}  // namespace

int connectTo(const std::string& path) {
    Address addr;
    if (!addr.set(path)) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void passCredentials(int fd) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

namespace {

// The sockets this process bound, removed when it exits normally (a return from main or
// exit()) so that a clean stop leaves no socket behind. Each is removed only by the process
// that bound it and only while the path is still that socket, not one a later listener made.
struct BoundSocket {
    std::string path;
    dev_t dev;
    ino_t ino;
    pid_t owner;
};
std::mutex gBoundMutex;
std::vector<BoundSocket>* gBound = nullptr;

void removeBoundSocketsAtExit() {
    std::lock_guard<std::mutex> lock(gBoundMutex);
    if (!gBound) return;
    for (const BoundSocket& b : *gBound) {
        struct stat st {};
        if (b.owner == ::getpid() && ::lstat(b.path.c_str(), &st) == 0 && st.st_dev == b.dev &&
            st.st_ino == b.ino)
            ::unlink(b.path.c_str());
    }
    gBound->clear();
}

void rememberBoundSocket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(gBoundMutex);
    if (!gBound) {
        gBound = new std::vector<BoundSocket>();
        std::atexit(removeBoundSocketsAtExit);
    }
    gBound->push_back({path, st.st_dev, st.st_ino, ::getpid()});
}

}  // namespace

void removeBoundSockets() {
    removeBoundSocketsAtExit();
}

std::string unservedServiceText(std::string_view serviceName) {
    const char* root = std::getenv("ZELKO_ROOT");
    return "nothing serves " + servicePath(serviceName) + " (ZELKO_ROOT is " +
           (root ? std::string(root) : std::string("not set: the system root")) + ")";
}

namespace {

// Which process serves a socket path is decided by a lock on a file beside it, held while the
// process listens there (the kernel lets it go when the process ends, also by a crash). A probe
// alone cannot decide it: between finding a stale socket and removing it, another process
// starting at the same moment can put its live socket there, and both would serve.
struct ServingLock {
    int fd = -1;
    dev_t socketDev = 0;  // the listening socket it guards, once bound
    ino_t socketIno = 0;
};
std::mutex gServingMutex;  // also makes the listens of this process at one path one at a time
std::map<std::string, ServingLock>* gServing = nullptr;

int bindAndListenLocked(const std::string& path, std::string& error, mode_t mode);

// A child forked without exec holds none of its parent's locks: the lock would outlive the
// parent's listener for as long as the child lives. Only descriptors are closed in the child
// (its entries are dropped at its next listen); the mutex keeps the table whole across fork.
void lockServingTableForFork() {
    gServingMutex.lock();
}
void unlockServingTableInParent() {
    gServingMutex.unlock();
}
void dropServingLocksInChild() {
    if (gServing)
        for (auto& entry : *gServing) {
            if (entry.second.fd >= 0) ::close(entry.second.fd);
            entry.second.fd = -1;
        }
    gServingMutex.unlock();
}

// Taken without waiting; false with `error` when another process holds it. The file is opened
// for reading only (a lock needs no more), so that a process refused here has written nothing.
bool takeServingLockLocked(const std::string& path, std::string& error) {
    if (!gServing) {
        gServing = new std::map<std::string, ServingLock>();
        ::pthread_atfork(lockServingTableForFork, unlockServingTableInParent, dropServingLocksInChild);
    }
    if (auto it = gServing->find(path); it != gServing->end()) {
        if (it->second.fd >= 0) return true;  // this process serves or served there
        gServing->erase(it);                  // its parent's, before the fork
    }
    const std::string lockPath = servingLockPath(path);
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot lock " + lockPath + ": " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        error = e == EWOULDBLOCK ? path + " is already served" : "cannot lock " + lockPath + ": " + std::strerror(e);
        return false;
    }
    (*gServing)[path].fd = fd;
    return true;
}

// A lock taken for a listen that did not come about goes again.
void dropServingLockLocked(const std::string& path) {
    auto it = gServing->find(path);
    if (it == gServing->end() || it->second.socketIno != 0) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    gServing->erase(it);
}

// For tests that force two starts into one another: a process whose environment names this
// service stops itself after finding the stale socket and before removing it.
void pauseBeforeRemovingStale(const std::string& path) {
    const char* name = std::getenv("ZELKO_TAVEL_PAUSE_BEFORE_REMOVING_STALE");
    if (!name || !*name) return;
    const std::string suffix = "/" + std::string(name);
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
        ::raise(SIGSTOP);
}

}  // namespace

std::string servingLockPath(const std::string& socketPath) {
    size_t slash = socketPath.rfind('/');
    size_t name = slash == std::string::npos ? 0 : slash + 1;
    return socketPath.substr(0, name) + "." + socketPath.substr(name) + ".lock";
}

void releaseServingLock(int listeningFd) {
    struct stat st {};
    if (listeningFd < 0 || ::fstat(listeningFd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(gServingMutex);
    if (!gServing) return;
    for (auto it = gServing->begin(); it != gServing->end(); ++it) {
        if (it->second.socketIno == st.st_ino && it->second.socketDev == st.st_dev) {
            if (it->second.fd >= 0) ::close(it->second.fd);
            gServing->erase(it);
            return;
        }
    }
}

int listenAt(const std::string& path, std::string& error, mode_t mode) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 &&
        !platform::paths::makeDirectories(path.substr(0, slash), 0755)) {
        error = "cannot create " + path.substr(0, slash) + ": " + std::strerror(errno);
        return -1;
    }
    std::lock_guard<std::mutex> serving(gServingMutex);
    // Before the probe: only the holder may remove what is at the path, or bind there.
    if (!takeServingLockLocked(path, error)) return -1;
    int fd = bindAndListenLocked(path, error, mode);
    if (fd < 0) dropServingLockLocked(path);
    return fd;
}

namespace {

int bindAndListenLocked(const std::string& path, std::string& error, mode_t mode) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return -1;
        }
        // A socket that answers is served without the lock: one handed to its daemon by the
        // service manager, or this process's own.
        int probe = connectTo(path);
        if (probe >= 0) {
            ::close(probe);
            error = path + " is already served";
            return -1;
        }
        pauseBeforeRemovingStale(path);
        // Left behind by a listener that went away.
        ::unlink(path.c_str());
    }
    // Bound under a name of its own and moved into place once it listens and has its mode: a
    // client that finds the path never meets a socket that refuses it (bound, not listening
    // yet, or not yet open to other users).
    const std::string staging = path + "." + std::to_string(::getpid()) + ".new";
    Address addr;
    if (!addr.set(staging)) {
        error = "socket path unusable: " + path;
        return -1;
    }
    ::unlink(staging.c_str());  // left by an earlier process of this pid
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Before anyone can connect: a connection takes the listener's options as it is made, and
    // one made without this carries no sender credentials on its first bytes.
    passCredentials(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0 || ::listen(fd, 128) != 0) {
        error = "cannot listen at " + path + ": " + std::strerror(errno);
        ::unlink(staging.c_str());
        ::close(fd);
        return -1;
    }
    // By default clients of every user may connect; what they may do is decided from their
    // identity, which the credentials the kernel attaches to every message bind to their sender.
    ::chmod(staging.c_str(), mode);
    // Not over a socket another listener put there meanwhile.
    int moved = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) moved = ::rename(staging.c_str(), path.c_str());  // no such flag here
    if (moved != 0) {
        error = errno == EEXIST ? path + " is already served"
                                : "cannot listen at " + path + ": " + std::strerror(errno);
        ::unlink(staging.c_str());
        ::close(fd);
        return -1;
    }
    rememberBoundSocket(path);
    struct stat bound {};
    if (::fstat(fd, &bound) == 0) {
        ServingLock& held = (*gServing)[path];
        held.socketDev = bound.st_dev;
        held.socketIno = bound.st_ino;
    }
    return fd;
}

}  // namespace

bool peerCredentials(int fd, PeerCredentials& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = -1;
    if (pidfd < 0 && errno != EMFILE && errno != ENFILE) {
        // Older kernels: take a pidfd now; the caller still checks that the process lives.
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    }
    out.outOfDescriptors = pidfd < 0 && (errno == EMFILE || errno == ENFILE);
    if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    out.pidfd = pidfd;
    return true;
}

}  // namespace platform::tavel::socket
