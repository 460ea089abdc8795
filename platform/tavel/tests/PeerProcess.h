#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelko::testing {

// A helper program run as a real second process. Its standard output is a pipe; the
// helper prints a line when it is ready, and the test waits for that line.
class PeerProcess {
  public:
    // `program` is looked up next to the running test binary.
    PeerProcess(const std::string& program, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}, int listenFd = -1) {
        std::string self(4096, '\0');
        ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
        self.resize(n > 0 ? static_cast<size_t>(n) : 0);
        std::string path = self.substr(0, self.rfind('/') + 1) + program;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (listenFd >= 0) {
                // As the service manager does: the socket as descriptor 3, for this very process.
                int high = ::fcntl(listenFd, F_DUPFD, 10);  // dup2 onto itself would keep close-on-exec
                ::dup2(high, 3);
                ::setenv("LISTEN_FDS", "1", 1);
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            }
            std::vector<char*> argv;
            argv.push_back(path.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~PeerProcess() {
        kill(SIGKILL);
        wait();
        if (out_ >= 0) ::close(out_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line the helper printed ("" at end of file).
    std::string readLine() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // Exit status (or 128 + signal).
    int wait() {
        if (pid_ <= 0 || reaped_) return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace zelko::testing
