#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/codesign/Crypto.h"

// Where code signing finds what it trusts, all below the root and all of it only when it is
// owned by root (or by the user this process runs as) and writable by nobody else:
//
//   /etc/codesign/anchors/platform/*.pem    roots of the platform's own signing certificates
//   /etc/codesign/anchors/developer/*.pem   roots of developer certificates (profiles needed)
//   /etc/codesign/trustcache                code hashes (lowercase hex SHA-256), one a line
//   /etc/codesign/settings                  "enforcement = off" turns enforcement off
//   /var/db/codesign/profiles/              installed provisioning profiles
//
// A file or directory that fails the ownership check is ignored (logged): nothing is
// trusted because of it, and enforcement stays on.
namespace platform::codesign {

std::string configDirectory();
std::string platformAnchorsDirectory();
std::string developerAnchorsDirectory();
std::string trustCachePath();
std::string settingsPath();
std::string profilesDirectory();

// True when the path (and the directory holding it) is owned by root or by this process's
// user and writable by no one else.
bool isTrustedFile(const std::string& path);

// The trusted files of a directory whose names end in `suffix`, sorted by name.
std::vector<std::string> trustedFilesIn(const std::string& dir, const std::string& suffix);

std::vector<Certificate> platformAnchors();
std::vector<Certificate> developerAnchors();
// The code hashes of the trust cache (hex).
std::set<std::string> trustCache();
// Enforcement is on unless the settings file turns it off.
bool enforcementEnabled();

}  // namespace platform::codesign
