#include "daemon/PVTransactionLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/paths/paths.h"

const char* PVTransactionKindName(unsigned kind) {
    switch (kind) {
        case 1: return "Install (Patch Update)";
        case 2: return "Install (Parallel Placeholder)";
        case 3: return "Install (Placeholder Update)";
        case 4: return "Install (Placeholder)";
        case 5: return "Install (New)";
        case 6: return "Install (Demote To Placeholder)";
        case 7: return "Install (Promote From Placeholder)";
        case 8: return "Install (Unknown Type)";
        case 9: return "Uninstall (Parallel Placeholder)";
        case 10: return "Uninstall (Placeholder)";
        case 11: return "Uninstall (Application)";
        case 12: return "Uninstall (User Data Only)";
        default: return "Unknown";
    }
}

const char* PVTransactionPhaseName(unsigned phase) {
    switch (phase) {
        case 1: return "Start";
        case 2: return "End";
        case 3: return "Start (Asynch)";
        default: return "Unknown Phase";
    }
}

void PVLogTransactionStep(unsigned kind, unsigned phase, bool success, const std::string& identifier,
                          const char* format, ...) {
    char text[2048];
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    } else if (phase == 2) {
        std::snprintf(text, sizeof text, "%s (%s) : %s", success ? "Success" : "Fail", PVTransactionPhaseName(phase),
                      PVTransactionKindName(kind));
    } else {
        std::snprintf(text, sizeof text, "%s : %s", PVTransactionPhaseName(phase), PVTransactionKindName(kind));
    }
    AITransactionLog::logStep(kind, 7, phase, success, identifier, text);
}

std::string AITransactionLog::path() {
    return platform::paths::resolve("/var/log/installation-transactions.log");
}

void AITransactionLog::logStep(unsigned kind, unsigned party, unsigned phase, bool success,
                               const std::string& identifier, const std::string& description) {
    std::string file = path();
    platform::paths::makeDirectories(file.substr(0, file.rfind('/')));
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Tabs and newlines of the free text would split the record.
    auto clean = [](std::string s) {
        for (char& c : s)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return s;
    };
    std::string line = std::string(stamp) + "\t" + std::to_string(kind) + "\t" + std::to_string(party) + "\t" +
                       std::to_string(phase) + "\t" + (success ? "1" : "0") + "\t" + clean(identifier) + "\t" +
                       clean(description) + "\n";
    // One write of an O_APPEND file: concurrent writers never interleave within a line.
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}
