#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "media/client/SVDefines.h"
#include "media/client/SVTavelConnection.h"
#include "platform/paths/paths.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"

namespace sonivod_testing {

using namespace std::chrono_literals;

inline std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("ZELKO_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

inline std::string realPath(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    std::string out = r ? r : path;
    std::free(r);
    return out;
}

// An entitlement registry entry (a property list) naming an executable's bundle identifier
// and entitlements.
inline std::string registryEntry(const std::string& executable, const std::string& bundleIdentifier,
                                 const std::string& entitlementsXML = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
           "version=\"1.0\"><dict><key>Executable</key><string>" +
           realPath(executable) + "</string><key>SigningIdentifier</key><string>" + bundleIdentifier +
           "</string><key>BundleIdentifier</key><string>" + bundleIdentifier +
           "</string><key>Entitlements</key><dict>" + entitlementsXML + "</dict></dict></plist>\n";
}

// Bytes as the test client's "x" values take them.
inline std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : bytes) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// A real process with its standard input and output on pipes.
class Child {
  public:
    Child(const std::string& program, const std::string& stderrPath = "/dev/null") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (err >= 0) ::dup2(err, 2);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        zelko::testing::watchProcess(pid_, program);
    }
    ~Child() {
        kill(SIGKILL);
        wait();
        ::close(in_);
        ::close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        std::string l = line + "\n";
        ssize_t n = ::write(in_, l.data(), l.size());
        (void)n;
    }
    // The next line starting with `prefix` (earlier other lines are kept for later calls);
    // empty after 30 s or at end of output.
    std::string expect(const std::string& prefix) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            for (auto it = lines_.begin(); it != lines_.end(); ++it)
                if (it->compare(0, prefix.size(), prefix) == 0) {
                    std::string found = *it;
                    lines_.erase(it);
                    return found;
                }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readLine(static_cast<int>(left.count()))) {
                zelko::testing::reportTimedOutWait("a line starting \"" + prefix + "\"");
                return {};
            }
        }
    }
    // Whether a line with `prefix` is already buffered or arrives within `ms`.
    bool has(const std::string& prefix, int ms) {
        for (const auto& l : lines_)
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        while (readLine(ms))
            if (lines_.back().compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // Reaps the process; its wait status.
    int wait() {
        if (pid_ > 0 && !reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            zelko::testing::unwatchProcess(pid_);
        }
        return status_;
    }
    // Its wait status once it ended within 30 s; killed and -1 when it did not.
    int waitBounded() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (pid_ > 0 && !reaped_ && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_)
                reaped_ = true;
            else
                std::this_thread::sleep_for(10ms);
        }
        if (reaped_) return status_;
        kill(SIGKILL);
        wait();
        return -1;
    }

  private:
    bool readLine(int timeoutMs) {
        std::string line;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            char c;
            if (::read(out_, &c, 1) != 1) return false;
            if (c == '\n') break;
            line.push_back(c);
        }
        lines_.push_back(line);
        return true;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::deque<std::string> lines_;
};

// A scratch root with a running sonivod and a connection to it from the test process.
class DaemonTest : public ::testing::Test {
  protected:
    void startDaemon() {
        daemon_ = std::make_unique<Child>(buildPath("media/core/sonivod"), root_("/sonivod.log"));
        queue_ = platform::queue::Queue::createSerial("daemon-test");
        // Bounded by time, not tries: a refused try is fast, and a loaded machine may need
        // more than a few seconds to start the daemon.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!connection_ && std::chrono::steady_clock::now() < deadline) {
            auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue_);
            c->resume();
            if (c->sendMessageWithReplySync(message(kSVTavelPingMessage), 2000ms).isDictionary())
                connection_ = c;
            else
                std::this_thread::sleep_for(20ms);
        }
        if (!connection_) zelko::testing::reportTimedOutWait("sonivod's answer to a ping", daemon_->pid());
        ASSERT_TRUE(connection_) << "sonivod did not come up";
    }
    void TearDown() override {
        connection_.reset();
        daemon_.reset();
        if (HasFailure()) printLogTails();
    }
    // A failed case shows the end of each process's log: the daemon's and every client's.
    void printLogTails() const {
        std::vector<std::string> logs;
        for (const auto& e : std::filesystem::directory_iterator(root_.path()))
            if (e.path().extension() == ".log") logs.push_back(e.path().string());
        std::sort(logs.begin(), logs.end());
        for (const auto& path : logs) {
            std::ifstream in(path);
            std::deque<std::string> tail;
            for (std::string line; std::getline(in, line);) {
                tail.push_back(line);
                if (tail.size() > 60) tail.pop_front();
            }
            std::cerr << "---- last lines of " << path << "\n";
            for (const auto& line : tail) std::cerr << line << "\n";
        }
    }
    pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

    static platform::tavel::Object message(uint64_t id) {
        auto m = platform::tavel::Object::dictionary();
        m.set(kSVTavelMessageIDKey, platform::tavel::Object::uint64(id));
        return m;
    }
    platform::tavel::Object request(const platform::tavel::Object& m) {
        return connection_->sendMessageWithReplySync(m, 20000ms);
    }
    // Sends `m` and then a ping: all messages are handled in order, so once the ping is
    // answered, an answer to `m` would have come. Returns that answer, if any.
    std::optional<platform::tavel::Object> requestOrNothing(const platform::tavel::Object& m) {
        auto answer = std::make_shared<std::optional<platform::tavel::Object>>();
        connection_->sendMessageWithReply(m, queue_, [answer](const platform::tavel::Object& r) {
            if (!r.isError()) *answer = r;
        });
        EXPECT_TRUE(request(message(kSVTavelPingMessage)).isDictionary());
        queue_->sync([] {});
        return *answer;
    }
    std::unique_ptr<Child> client() {
        auto c = std::make_unique<Child>(buildPath("media/core/sonivo_test_client"), root_("/client.log"));
        EXPECT_FALSE(c->expect("ready").empty());
        return c;
    }
    std::string log() const { return root_.readFile("/sonivod.log"); }
    // An entitlement registry entry for the test client program.
    void registerClient(const std::string& bundleIdentifier, const std::string& entitlementsXML) {
        root_.writeFile(
            "/etc/tavel/entitlements.d/test-client.plist",
            registryEntry(buildPath("media/core/sonivo_test_client"), bundleIdentifier, entitlementsXML));
    }

    zelko::testing::ScratchRoot root_;
    std::unique_ptr<Child> daemon_;
    std::shared_ptr<platform::queue::Queue> queue_;
    std::shared_ptr<SVTavelConnection> connection_;
};

// A daemon with media apps: real processes, each its own copy of the client program with its
// own registry entry.
class MediaAppTest : public DaemonTest {
  protected:
    // A media app: its own copy of the client program and registry entry.
    std::unique_ptr<Child> app(const std::string& bundle, const std::string& entitlementsXML = "") {
        const std::string program = root_("/Applications/" + bundle);
        platform::paths::makeDirectories(root_("/Applications"));
        EXPECT_EQ(std::system(("cp " + buildPath("media/core/sonivo_test_client") + " " + program).c_str()),
                  0);
        root_.writeFile("/etc/tavel/entitlements.d/" + bundle + ".plist",
                        registryEntry(program, bundle, entitlementsXML));
        auto c = std::make_unique<Child>(program, root_("/" + bundle + ".log"));
        EXPECT_FALSE(c->expect("ready").empty()) << bundle;
        return c;
    }
    // Sends and returns the reply line plus its decoded line, if any.
    static std::string ask(Child& c, const std::string& line) {
        c.send("send " + line);
        std::string reply = c.expect("reply");
        if (c.has("decoded", 200)) reply += "\n" + c.expect("decoded");
        return reply;
    }
    // The number under `key` in a reply line; "none" without one.
    static std::string valueOf(const std::string& reply, const std::string& key) {
        auto at = reply.find("\"" + key + "\"");
        if (at == std::string::npos) return "none";
        auto digits = reply.find_first_of("0123456789", at + key.size() + 2);
        return reply.substr(digits, reply.find_first_not_of("0123456789", digits) - digits);
    }
    static std::string errorOf(const std::string& reply) { return valueOf(reply, "SVTAVEL_ERROR_CODE_KEY"); }
    static std::string stateOf(const std::string& reply) {
        return valueOf(reply, "SVTAVEL_PLAYBACK_STATE_KEY");
    }
    static constexpr const char* kLocal = "p:1,,,";
};

}  // namespace sonivod_testing
