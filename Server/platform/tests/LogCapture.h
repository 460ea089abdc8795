#pragma once

#include <string>

#include "platform/log/Log.h"
#include "testing/scratch/ScratchRoot.h"

namespace tethrad_test {

// Sends this process's log records to a file below the scratch root for the test's life.
class LogCapture {
  public:
    explicit LogCapture(const zelko::testing::ScratchRoot& root) : root_(root) {
        platform::log::Settings s;
        s.file = "/var/log/test.log";
        s.debug = true;
        s.info = true;
        platform::log::configure(s);
    }
    ~LogCapture() { platform::log::configure({}); }
    std::string text() const { return root_.readFile("/var/log/test.log"); }
    bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) const {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }

  private:
    const zelko::testing::ScratchRoot& root_;
};

}  // namespace tethrad_test
