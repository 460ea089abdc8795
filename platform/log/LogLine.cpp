#include "platform/log/LogLine.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::log {

namespace {

// Bumped in the child of every fork, where the process and the forking thread have new numbers.
std::atomic<unsigned> gForks{0};

// What a thread writes before every record: its numbers, asked of the kernel once per thread
// (and again after a fork), and the text of the current second, made once per second.
struct PrefixParts {
    unsigned forks = ~0u;
    int pid = 0, tid = 0;
    time_t second = -1;
    char date[32] = {};
    size_t dateLength = 0;
};

}  // namespace

std::string recordPrefix() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    thread_local PrefixParts parts;
    unsigned forks = gForks.load(std::memory_order_relaxed);
    if (parts.forks != forks) {
        parts.forks = forks;
        parts.pid = static_cast<int>(::getpid());
        parts.tid = static_cast<int>(::gettid());
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != parts.second) {
        struct tm tm {};
        ::gmtime_r(&now.tv_sec, &tm);
        parts.dateLength = ::strftime(parts.date, sizeof parts.date, "%Y-%m-%d %H:%M:%S", &tm);
        parts.second = now.tv_sec;
    }
    char buf[96];
    std::memcpy(buf, parts.date, parts.dateLength);
    size_t n = parts.dateLength;
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ [%d:%d]", now.tv_nsec / 1000, parts.pid, parts.tid);
    return buf;
}

void appendEscaped(std::string& line, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // Printable runs go in whole: a line is written for every message a daemon handles.
    auto printable = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u >= 0x20 && u != 0x7F) || c == '\t';
    };
    while (!text.empty()) {
        size_t run = 0;
        while (run < text.size() && printable(text[run])) ++run;
        line.append(text.data(), run);
        text.remove_prefix(run);
        if (text.empty()) break;
        char c = text.front();
        text.remove_prefix(1);
        auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            line += esc;
        }
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace platform::log
