#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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

// Appends the names of the entries of the directory open as dirFd, without "." and "..", in
// the order the directory gives them; dirFd stays open and unmoved. False with errno set when
// the directory cannot be read to its end.
bool PVReadDirectoryNames(int dirFd, std::vector<std::string>* names);
