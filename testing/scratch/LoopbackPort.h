#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// Ports on 127.0.0.1 for tests: a socket bound to a port the kernel picks (held, so nothing
// else gets it), or such a port released again (free now; nothing listens on it).
namespace zelko::testing {

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1 and a port of the kernel's
// choice, and that port; -1 and 0 when the bind fails. The caller closes it.
inline int bindLoopback(int type, uint16_t* port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        *port = 0;
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port of `type` on 127.0.0.1 that was free a moment ago and that nothing listens on.
inline uint16_t releasedLoopbackPort(int type) {
    uint16_t port = 0;
    int fd = bindLoopback(type, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace zelko::testing
