/*
 * Points the installation log at a file in the scratch root, so that a test can read back what the
 * code under test logged.
 */
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "installation/lib/PVLogging.h"
#include "platform/log/RotatingLog.h"
#include "testing/scratch/ScratchRoot.h"

// Captures the installation log of one test in a disk log below the scratch root.
class TestLog {
  public:
    explicit TestLog(const zelko::testing::ScratchRoot& root, int level = platform::log::RotatingLog::kDebug)
        : base_(root("/var/log/test/install.log")),
          log_(std::make_unique<platform::log::RotatingLog>("test", level)) {
        log_->enableDiskLogging(base_, 1, 1 << 20);
        PVSetLogHandle(log_.get());
    }
    // The log was handed over as a raw pointer, so it is cleared before log_ is destroyed.
    ~TestLog() { PVSetLogHandle(nullptr); }

    std::vector<std::string> lines() const {
        // The file is read again at each call; if it cannot be opened, the result is empty.
        std::ifstream in(base_ + ".0");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Lines holding `text`.
    std::vector<std::string> grep(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

  private:
    std::string base_;
    std::unique_ptr<platform::log::RotatingLog> log_;
};
