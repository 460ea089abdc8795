#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Server/core/messaging/LeHelperServiceClient.h"
#include "platform/tavel/tests/PeerProcess.h"
#include "testing/scratch/ScratchRoot.h"
#include "tools/tavelctl/MessageText.h"

// A stand-in LE helper service (tethrad_le_helper) as a real process, for the tests of the
// daemon's link to it.

namespace tethrad_test {

using platform::tavel::Object;
using zelko::testing::PeerProcess;

// One stand-in helper process; `companion` starts its companion form (as the run does).
class Helper {
  public:
    Helper(const zelko::testing::ScratchRoot& root, const std::string& tag, bool takeOver = false,
           bool companion = false) {
        fifo_ = root("/tmp-helper-" + tag + ".fifo");
        ::mkfifo(fifo_.c_str(), 0600);
        std::vector<std::string> args{kLeHelperService, fifo_};
        if (takeOver) args.push_back("takeover");
        if (companion) args.push_back("companion");
        process_ = std::make_unique<PeerProcess>("tethrad_le_helper", args);
        // Read-write, so that opening cannot wait for a helper that ended early.
        fd_ = ::open(fifo_.c_str(), O_RDWR);
        EXPECT_EQ(process_->readLine(), "ready");
    }
    ~Helper() {
        if (fd_ >= 0) {
            command("quit");
            ::close(fd_);
        }
        process_->wait();
    }
    void command(const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // Waits until the daemon's connection came.
    void waitForClient() {
        for (;;) {
            std::string line = process_->readLine();
            if (line.empty() || line.rfind("client", 0) == 0) return;
            lines_.push_back(line);
        }
    }
    void send(const std::string& name, const std::string& args = "") {
        command("send {\"kMsgId\":\"" + name + "\"" + (args.empty() ? "" : ",\"kMsgArgs\":" + args) + "}");
        // The helper says how many clients it sent to.
        for (;;) {
            std::string line = process_->readLine();
            if (line.empty()) return;
            if (line.rfind("sent ", 0) == 0) {
                EXPECT_EQ(line, "sent 1");
                return;
            }
            lines_.push_back(line);
        }
    }
    // The next message the daemon sent with that name ("" after the helper's end).
    Object next(const std::string& name) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (auto o = parse(*it); o && o->getString("kMsgId") == name) {
                lines_.erase(it);
                return *o;
            }
        }
        for (;;) {
            std::string line = process_->readLine();
            if (line.empty()) return Object();
            if (auto o = parse(line); o && o->getString("kMsgId") == name) return *o;
            lines_.push_back(line);
        }
    }
    // The next line the helper printed that starts with `prefix`, messages read meanwhile kept
    // ("" after the helper's end).
    std::string nextLine(const std::string& prefix) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (it->rfind(prefix, 0) == 0) {
                std::string line = *it;
                lines_.erase(it);
                return line;
            }
        }
        for (;;) {
            std::string line = process_->readLine();
            if (line.empty() || line.rfind(prefix, 0) == 0) return line;
            lines_.push_back(line);
        }
    }
    // Names of the messages read but not yet taken.
    std::vector<std::string> keptNames() const {
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (auto o = parse(l)) out.emplace_back(o->getString("kMsgId").value_or(""));
        return out;
    }
    void kill() {
        process_->kill(SIGKILL);
        process_->wait();
        ::close(fd_);
        fd_ = -1;
    }

  private:
    static std::optional<Object> parse(const std::string& line) {
        if (line.rfind("msg ", 0) != 0) return std::nullopt;
        std::string error;
        return tavelctl::parseJson(line.substr(4), error);
    }
    std::string fifo_;
    std::unique_ptr<PeerProcess> process_;
    int fd_ = -1;
    std::vector<std::string> lines_;
};

}  // namespace tethrad_test
