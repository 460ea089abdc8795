#include "platform/ktrace/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace platform::ktrace {

namespace {

std::mutex& observerMutex() {
    static std::mutex m;
    return m;
}
Observer& observer() {
    static Observer o;
    return o;
}

int markerFd() {
    // Opened once: a process that may not write the marker keeps not writing it.
    static const int fd = [] {
        int f = ::open("/sys/kernel/tracing/trace_marker", O_WRONLY | O_CLOEXEC);
        if (f < 0) f = ::open("/sys/kernel/debug/tracing/trace_marker", O_WRONLY | O_CLOEXEC);
        return f;
    }();
    return fd;
}

}  // namespace

void emit(uint32_t code, uint64_t arg1, uint64_t arg2) {
    int fd = markerFd();
    if (fd >= 0) {
        char line[80];
        int n = std::snprintf(line, sizeof line, "zelko 0x%08x %llu %llu\n", code, static_cast<unsigned long long>(arg1),
                              static_cast<unsigned long long>(arg2));
        if (n > 0) (void)!::write(fd, line, static_cast<size_t>(n));
    }
    std::lock_guard lock(observerMutex());
    if (observer()) observer()(code, arg1, arg2);
}

void setObserver(Observer o) {
    std::lock_guard lock(observerMutex());
    observer() = std::move(o);
}

}  // namespace platform::ktrace
