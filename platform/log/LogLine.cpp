#include "platform/log/LogLine.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::log {

std::string recordPrefix() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    ::gmtime_r(&now.tv_sec, &tm);
    char buf[96];
    size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%06ldZ [%d:%d]", now.tv_nsec / 1000,
                  static_cast<int>(::getpid()), static_cast<int>(::gettid()));
    return buf;
}

void appendEscaped(std::string& line, std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            line += c;
        } else if (c == '\t') {
            line += c;
        } else if (c == '\n') {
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
