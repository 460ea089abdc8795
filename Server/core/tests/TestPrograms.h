/*
 * Finds helper programs in the directory of the running test and writes the property list that
 * grants one its entitlements under a scratch root. The entry's executable path comes from the
 * same lookup, so it agrees with the path a test gets from it.
 */
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>

#include "testing/scratch/ScratchRoot.h"

namespace tethrad_test {

// A helper program built beside the running test program.
inline std::string programBesideTest(const std::string& name) {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    // readlink adds no terminator, so the length comes from its result. On failure the string is
    // empty and the function returns the bare name.
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + name;
}

// The registry entry of that program: its signing identifier and boolean entitlements.
inline void grantProgram(const zelko::testing::ScratchRoot& root, const std::string& program,
                         const std::string& signingId, std::initializer_list<const char*> entitlements) {
    std::string list;
    for (const char* e : entitlements) list += std::string("<key>") + e + "</key><true/>";
    root.writeFile("/etc/tavel/entitlements.d/" + program + ".plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>Executable</key><string>" +
                       programBesideTest(program) + "</string><key>SigningIdentifier</key><string>" +
                       signingId + "</string><key>Entitlements</key><dict>" + list +
                       "</dict></dict></plist>");
}

}  // namespace tethrad_test
