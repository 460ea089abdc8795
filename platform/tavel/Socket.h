#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Unix-domain socket plumbing shared by the messaging layers and the service manager.
namespace platform::tavel::socket {

// Directory (below the root) that holds one socket per service name.
std::string serviceDirectory();
// The socket path of a service; empty when the name is not a valid service name
// (letters, digits, '.', '-', '_'; 1 to 200 characters; not starting with '.').
std::string servicePath(std::string_view serviceName);

// What a tool says when nothing serves a service: "nothing serves PATH (ZELKO_ROOT is ...)".
std::string unservedServiceText(std::string_view serviceName);

// Binds and listens on a stream socket at `path`, replacing a stale socket that nobody
// serves. Returns the non-blocking, close-on-exec descriptor, or -1 with `error` set. The
// socket gets `mode`: every user may connect unless a narrower mode is asked for.
// The process that serves a path is the one holding the lock on servingLockPath(path), taken
// here before anything at the path is probed or removed and kept until the listener is closed
// through releaseServingLock() or the process ends: another process is refused ("... is already
// served") whatever it finds at the path.
int listenAt(const std::string& path, std::string& error, mode_t mode = 0666);
// The lock file of a socket path: ".NAME.lock" beside the socket NAME (no service name starts
// with a dot). It stays when its holder ends: removing it would let two processes lock two files.
std::string servingLockPath(const std::string& socketPath);
// Lets go of the lock listenAt() took for the listening socket `listeningFd` (called before it
// is closed); nothing for a socket listenAt() did not make.
void releaseServingLock(int listeningFd);
// Removes the sockets this process bound (done by itself at a normal exit): for a process
// that ends through _exit or abort.
void removeBoundSockets();
// Connects to the stream socket at `path`; returns a non-blocking descriptor or -1 with errno.
int connectTo(const std::string& path);

// Asks the kernel to attach the sender's credentials to every message read from `fd`
// (inherited by the sockets a listener accepts).
void passCredentials(int fd);

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    int pidfd = -1;  // owned by the caller when >= 0
    bool outOfDescriptors = false;  // no pidfd because this process has no descriptor to spare
};
// The peer's credentials as the kernel recorded them when the socket was connected, and a
// pidfd for that very process (so later lookups cannot hit a reused pid).
bool peerCredentials(int fd, PeerCredentials& out);

}  // namespace platform::tavel::socket
