#pragma once

#include <cstddef>

// The rotation of the system log's file (ZELKO_LOG_FILE): a record that would take the file
// past `size` first rotates it: the file becomes "<file>.1", the older ones move up to
// "<file>.<generations>" and the oldest goes. Processes that write one file follow each
// other's rotations.
namespace platform::log {

struct LogFileRotation {
    size_t size = 8 * 1024 * 1024;
    int generations = 3;
};

LogFileRotation logFileRotation();
// Replaces this process's rotation (tests; a size of zero or no generations never rotates).
void setLogFileRotation(const LogFileRotation& rotation);

}  // namespace platform::log
