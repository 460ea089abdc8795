#pragma once

#include <string>
#include <string_view>

// Pieces shared by the system log and the rotating disk log.
namespace platform::log {

// "2026-12-21 16:04:09.123456Z [pid:tid]" for the current moment and thread.
std::string recordPrefix();
// Appends a message so that it stays one line: trailing newlines are dropped, other control
// characters become "\n", "\r" or "\xNN" (tabs stay).
void appendEscaped(std::string& line, std::string_view text);
// Writes all of data (retrying on EINTR and short writes); false on an error.
bool writeAll(int fd, std::string_view data);

}  // namespace platform::log
