#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/scratch/ThreadStacks.h"

namespace zelko::testing {

// A helper program run as a real second process. Its standard output is a pipe; the
// helper prints a line when it is ready, and the test waits for that line.
class PeerProcess {
  public:
    // `program` is looked up next to the running test binary, unless it is an absolute path.
    PeerProcess(const std::string& program, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}, int listenFd = -1) {
        std::string self(4096, '\0');
        ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
        self.resize(n > 0 ? static_cast<size_t>(n) : 0);
        std::string path = program[0] == '/' ? program : self.substr(0, self.rfind('/') + 1) + program;
        // Everything the child needs is made before the fork: in a process with other threads the
        // child may only make async-signal-safe calls until it execs (a malloc lock held by another
        // thread at the fork would hang it for good).
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('='));
            bool replaced = listenFd >= 0 && (key == "LISTEN_FDS" || key == "LISTEN_PID");
            for (auto& [k, v] : env) replaced = replaced || k == key;
            if (!replaced) environment.push_back(std::move(entry));
        }
        for (auto& [k, v] : env) environment.push_back(k + "=" + v);
        if (listenFd >= 0) {
            environment.push_back("LISTEN_FDS=1");
            environment.push_back("LISTEN_PID=" + std::string(20, '\0'));  // the child's pid, filled in there
        }
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* listenPid = listenFd >= 0 ? environment.back().data() + 11 : nullptr;
        std::vector<char*> argv;
        argv.push_back(path.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            if (listenFd >= 0) {
                // As the service manager does: the socket as descriptor 3, for this very process.
                int high = ::fcntl(listenFd, F_DUPFD, 10);  // dup2 onto itself would keep close-on-exec
                ::dup2(high, 3);
                char digits[20];
                int n = 0;
                for (pid_t v = ::getpid(); v > 0 && n < 20; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
                for (int i = 0; i < n; ++i) listenPid[i] = digits[n - 1 - i];
            }
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        path_ = path;
        watchProcess(pid_, path_);
    }
    ~PeerProcess() {
        kill(SIGKILL);
        wait();
        if (out_ >= 0) ::close(out_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line the helper printed ("" at end of file, or when none came within
    // `timeoutMs`: a helper that hangs fails the case instead of stalling the whole run).
    std::string readLine(int timeoutMs = 120000) {
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
                std::fprintf(stderr, "PeerProcess: pid %d printed no whole line within %d ms (got \"%s\")\n",
                             static_cast<int>(pid_), timeoutMs, line.c_str());
                reportTimedOutWait("a line of " + path_ + "'s output", pid_);
                return line;
            }
            char c;
            const ssize_t n = ::read(out_, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }
    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // Exit status (or 128 + signal). A helper still running after `timeoutMs` is killed and
    // reported: a case waits for no process without end.
    int wait(int timeoutMs = 120000) {
        if (pid_ <= 0 || reaped_) return status_;
        int st = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        pid_t r;
        while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 || (r < 0 && errno == EINTR)) {
            if (std::chrono::steady_clock::now() > until) {
                std::fprintf(stderr, "PeerProcess: pid %d did not end within %d ms; killed\n", static_cast<int>(pid_),
                             timeoutMs);
                reportTimedOutWait("the end of " + path_, pid_);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
        unwatchProcess(pid_);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace zelko::testing
