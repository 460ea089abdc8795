/*
 * Formats each trace point as one text line, writes it to a tracefs marker and then passes it to
 * the observer. emit() uses a descriptor shared by the process, emitTo() one the caller opened; a
 * failed open drops the line but not the observer call.
 */
#include "platform/ktrace/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/paths/paths.h"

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
    static const int fd = openMarker();
    return fd;
}

// One line, one write(): the kernel keeps a marker write whole.
void writePoint(int fd, uint32_t code, const uint64_t* args, int count) {
    if (fd < 0) return;
    // The longest point fits: 16 characters of prefix and code, four arguments of up to 21 with
    // their space, and a newline make 101 bytes.
    char line[128];
    int n = std::snprintf(line, sizeof line, "zelko 0x%08x", code);
    for (int i = 0; i < count && n > 0 && static_cast<size_t>(n) < sizeof line; ++i)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %llu",
                           static_cast<unsigned long long>(args[i]));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line - 1) return;
    // Replaces the terminating NUL, which write() does not need.
    line[n++] = '\n';
    (void)!::write(fd, line, static_cast<size_t>(n));
}

void notify(uint32_t code, uint64_t arg1, uint64_t arg2) {
    // The observer runs under the lock, so it must not emit a point or call setObserver() itself:
    // that would deadlock.
    std::lock_guard lock(observerMutex());
    if (observer()) observer()(code, arg1, arg2);
}

}  // namespace

int openMarker() {
    int f = ::open(paths::resolve(kMarkerPath).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (f < 0) f = ::open(paths::resolve("/sys/kernel/debug/tracing/trace_marker").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    return f;
}

void emit(uint32_t code, uint64_t arg1, uint64_t arg2) {
    const uint64_t args[2] = {arg1, arg2};
    writePoint(markerFd(), code, args, 2);
    notify(code, arg1, arg2);
}

void emitTo(int fd, uint32_t code, uint64_t arg1, uint64_t arg2, uint64_t arg3, uint64_t arg4) {
    const uint64_t args[4] = {arg1, arg2, arg3, arg4};
    writePoint(fd, code, args, 4);
    notify(code, arg1, arg2);
}

void setObserver(Observer o) {
    std::lock_guard lock(observerMutex());
    observer() = std::move(o);
}

}  // namespace platform::ktrace
