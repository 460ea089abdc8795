#pragma once

#include <string>

namespace zelko::testing {

// A fresh directory tree that stands in for "/" during one test: it is created empty,
// ZELKO_ROOT points at it while the object lives, and it is removed afterwards (unless
// ZELKO_KEEP_SCRATCH is set, for looking at what a failing test left behind).
class ScratchRoot {
public:
    ScratchRoot();
    ~ScratchRoot();
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

    const std::string& path() const { return path_; }
    // The real path of a system path inside this root.
    std::string operator()(const std::string& systemPath) const;
    // Writes a file (creating its directories) and returns its real path.
    std::string writeFile(const std::string& systemPath, const std::string& contents, unsigned mode = 0644) const;
    std::string readFile(const std::string& systemPath) const;
    // Lets other users reach the root (tests whose processes switch users): the root becomes
    // 0755 and every directory above it that this user owns gets search permission for others.
    void openToOtherUsers() const;

private:
    std::string path_;
    std::string previousRoot_;
    bool hadPreviousRoot_ = false;
};

}  // namespace zelko::testing
