#pragma once

#include <optional>
#include <string>

// What code signing reads of a bundle directory.
namespace platform::codesign {

constexpr const char* kCodeResourcesPath = "_CodeSignature/CodeResources";
constexpr const char* kEmbeddedProfileName = "embedded.zprofile";

// The main executable named by the bundle's Info.plist ("QMBundleExecutable"), as a path
// inside the bundle; nothing when the Info.plist or the key is missing or the name leaves
// the bundle.
std::optional<std::string> bundleExecutablePath(const std::string& bundle);

// The seal of a bundle's resources: one line per file ("file <sha256> <path>") or symbolic
// link ("link <sha256 of its content> <path>"), sorted by path, covering everything but the
// main executable and the "_CodeSignature" directory. Links are never followed. Nothing when
// the bundle cannot be read or holds other kinds of files or names with a newline.
std::optional<std::string> resourceListing(const std::string& bundle, const std::string& executablePath);

}  // namespace platform::codesign
