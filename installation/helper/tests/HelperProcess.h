#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/scratch/ScratchRoot.h"
#include "testing/scratch/ThreadStacks.h"

// The service and its clients as real processes of the build, below a scratch root.
namespace helper_testing {

inline std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("ZELKO_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

inline std::string realPath(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

// A program started with its output into a file; killed and reaped at the end.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::string& outputPath) {
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (!argv.empty()) zelko::testing::watchProcess(pid_, argv[0]);
    }
    ~Process() {
        kill(SIGKILL);
        wait();
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return pid_; }
    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    int wait() {
        if (pid_ > 0 && !reaped_) {
            int st = 0;
            waitpid(pid_, &st, 0);
            reaped_ = true;
            zelko::testing::unwatchProcess(pid_);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_;
    }
    bool running() {
        if (reaped_) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            reaped_ = true;
            zelko::testing::unwatchProcess(pid_);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

inline std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True once `ready()` holds. Waits while `p` runs, up to a minute: a loaded machine running a
// sanitizer build can take seconds to start a service; a service that exits fails at once, one
// that runs out the minute shows its threads.
template <typename Ready>
bool waitUntil(Process& p, const std::string& what, Ready ready) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (!p.running()) return ready();
        if (std::chrono::steady_clock::now() > deadline) {
            if (ready()) return true;
            zelko::testing::reportTimedOutWait(what, p.pid());
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline bool waitForSocket(Process& p, const std::string& socket) {
    return waitUntil(p, "its socket " + socket, [&] { return std::filesystem::exists(socket); });
}

// The helper service below `root`, once it has started: its socket appears when it claims its
// name, before it sets up its log container, so a test that changes the container store (hands
// it to the mobile user) waits for the log too, or for the service's word that it has none.
inline bool waitForHelperService(Process& p, const std::string& root, const std::string& output) {
    namespace fs = std::filesystem;
    const std::string socket = root + "/var/run/tavel/com.zelko.ProvisiaHelperService";
    const std::string groups = root + "/private/var/containers/Shared/SystemGroup";
    auto logged = [&] {
        std::error_code ec;
        for (fs::directory_iterator it(groups, ec), end; !ec && it != end; it.increment(ec))
            if (fs::exists(it->path() / "Library/Logs/ProvisiaHelperService.log.0", ec)) return true;
        return readAll(output).find("Failed to retrieve system group container") != std::string::npos;
    };
    return waitUntil(p, "its socket " + socket + " and its log",
                     [&] { return fs::exists(socket) && logged(); });
}

inline std::string registryEntry(const std::string& executable, const std::string& identifier,
                                 const std::string& entitlementsXML) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Executable</key><string>" +
           realPath(executable) + "</string><key>SigningIdentifier</key><string>" + identifier +
           "</string><key>Entitlements</key><dict>" + entitlementsXML + "</dict></dict></plist>\n";
}

}  // namespace helper_testing
