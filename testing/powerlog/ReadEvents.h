#pragma once

#include <cstdio>
#include <string>

// The power log below `root` as Python's plistlib reads it (read_events.py beside this file):
// "client name key=repr ..." per event, oldest first; "(reader failed)" is appended when the
// reader did not finish cleanly. The including test defines ZELKO_SOURCE_DIR.
inline std::string readPowerLogWithPlistlib(const std::string& root) {
    const std::string cmd = "python3 '" ZELKO_SOURCE_DIR "/testing/powerlog/read_events.py' '" + root + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) out += "(reader failed)";
    return out;
}
