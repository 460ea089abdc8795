#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The home-screen shell's queries. The shell keeps its answers in files below
// "/var/run/homescreen" ("frontmost" and "system-application", one bundle identifier each);
// a missing file means the shell does not offer that answer (not running, or no such app).
namespace platform::shell {

std::optional<std::string> frontmostApplicationBundleIdentifier();
std::optional<std::string> systemApplicationBundleIdentifier();

// The shell's side: publish (or, with nothing, withdraw) an answer.
bool setFrontmostApplicationBundleIdentifier(const std::optional<std::string>& bundleIdentifier);
bool setSystemApplicationBundleIdentifier(const std::optional<std::string>& bundleIdentifier);

// Asks the shell to light the screen up. The shell offers this when its "undim" file exists and
// counts the requests in it; false when it does not offer it.
bool undimScreen();
// The shell's side: offer (or withdraw) the undim operation, and the requests counted so far.
bool setUndimAvailable(bool available);
std::optional<uint64_t> undimRequestCount();

// Asks the shell to open a URL (a web page, a settings pane, a report form). The shell offers
// this when its "open-url" file exists and takes the requests in it, one URL a line; false when
// it does not offer it or the URL holds a line break.
bool openURL(const std::string& url);
// The shell's side: offer (or withdraw) the operation, and the URLs asked for so far.
bool setOpenURLAvailable(bool available);
std::optional<std::vector<std::string>> openedURLs();

}  // namespace platform::shell
