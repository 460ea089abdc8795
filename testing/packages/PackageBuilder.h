#pragma once

#include <string>
#include <vector>

#include "testing/scratch/ScratchRoot.h"

// Installation packages for tests, made by the real tools: ZIP archives by Info-ZIP's zip
// (links stored as links), and delta packages: the new version's changed entries under
// "Payload", binary patches by Debian's bsdiff and the manifest of the delta walk beside them.
// Paths are system paths below the scratch root.
namespace zelko::testing {

class PackageBuilder {
  public:
    explicit PackageBuilder(const ScratchRoot& root) : root_(root) {}

    // A ZIP of the directory's contents (its entries at the top of the archive); the real path.
    std::string zip(const std::string& directory, const std::string& archive) const;

    // A delta package in `package`: "Payload/<app name>" with what differs from `oldApp` to
    // `newApp` (new and replaced entries whole; changed regular files as bsdiff patches; the
    // Info.plist always whole) and the manifest "com.zelko.deltainstallcommands.<identifier>"
    // with the source version line ("<version> <short version>"). Returns what the manifest
    // lists, one "<command><path>" each, for tests to look at.
    std::vector<std::string> delta(const std::string& oldApp, const std::string& newApp, const std::string& package,
                                   const std::string& identifier, const std::string& sourceVersionLine) const;

  private:
    const ScratchRoot& root_;
};

// Runs a shell command; true when it exits with 0.
bool runCommand(const std::string& command);
// The word as one shell word, in single quotes.
std::string shellQuoted(const std::string& s);

}  // namespace zelko::testing
