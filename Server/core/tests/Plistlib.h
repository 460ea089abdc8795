#pragma once

#include <cstdio>
#include <string>

namespace tethrad_test {

// What Python's plistlib, a reader of its own, makes of the restoration file: one line
// "<kind> <key> data|other" per record, sorted.
inline std::string readWithPlistlib(const std::string& path) {
    std::string command =
        "python3 -c \"import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "for k in sorted(d):\n"
        "  for n in sorted(d[k]): print(k, n, 'data' if isinstance(d[k][n], bytes) else 'other')\n\" " +
        path;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buffer[256];
    while (size_t n = ::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    int status = ::pclose(p);
    return status == 0 ? out : "plistlib failed: " + out;
}

}  // namespace tethrad_test
