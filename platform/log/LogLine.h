#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

// Pieces shared by the system log and the rotating disk log.
namespace platform::log {

// "2026-12-21 16:04:09.123456Z [pid:tid]" for the current moment and thread.
std::string recordPrefix();
// Appends a message so that it stays one line: trailing newlines are dropped, other control
// characters become "\n", "\r" or "\xNN" (tabs stay).
void appendEscaped(std::string& line, std::string_view text);
// Writes all of data (retrying on EINTR and short writes); false on an error.
bool writeAll(int fd, std::string_view data);
// Moves each generation of a rotating file up by one: `name(last)` is removed, then
// `name(i)` becomes `name(i + 1)` from the newest to the oldest, so `name(0)` is free.
template <typename Name>
void shiftGenerations(const Name& name, int last);

template <typename Name>
void shiftGenerations(const Name& name, int last) {
    ::unlink(std::string(name(last)).c_str());
    for (int i = last - 1; i >= 0; --i)
        std::rename(std::string(name(i)).c_str(), std::string(name(i + 1)).c_str());
}

}  // namespace platform::log
