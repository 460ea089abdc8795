#pragma once

#include <unistd.h>

#include <utility>

// An owned file descriptor, closed when it goes; for walks that go by descriptors.
struct PVFd {
    int fd = -1;
    PVFd() = default;
    explicit PVFd(int f) : fd(f) {}
    ~PVFd() {
        if (fd >= 0) close(fd);
    }
    PVFd(const PVFd&) = delete;
    PVFd& operator=(const PVFd&) = delete;
    PVFd(PVFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    PVFd& operator=(PVFd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    explicit operator bool() const { return fd >= 0; }
};
