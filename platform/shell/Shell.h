#pragma once

#include <optional>
#include <string>

// The home-screen shell's queries. The shell keeps its answers in files below
// "/var/run/homescreen" ("frontmost" and "system-application", one bundle identifier each);
// a missing file means the shell does not offer that answer (not running, or no such app).
namespace platform::shell {

std::optional<std::string> frontmostApplicationBundleIdentifier();
std::optional<std::string> systemApplicationBundleIdentifier();

// The shell's side: publish (or, with nothing, withdraw) an answer.
bool setFrontmostApplicationBundleIdentifier(const std::optional<std::string>& bundleIdentifier);
bool setSystemApplicationBundleIdentifier(const std::optional<std::string>& bundleIdentifier);

}  // namespace platform::shell
