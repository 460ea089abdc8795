#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zelko::testing {

// A helper program beside the running test binary, run as a real second process with a pipe
// to its standard input and one from its standard output (lines both ways).
class SpawnedPeer {
  public:
    SpawnedPeer(const std::string& program, std::vector<std::string> args) {
        std::string self(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
        self.resize(n > 0 ? static_cast<size_t>(n) : 0);
        std::string path = self.substr(0, self.rfind('/') + 1) + program;
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~SpawnedPeer() {
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SpawnedPeer(const SpawnedPeer&) = delete;
    SpawnedPeer& operator=(const SpawnedPeer&) = delete;

    pid_t pid() const { return pid_; }
    bool send(const std::string& line) {
        const std::string l = line + "\n";
        return ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    void go() { send("go"); }
    // The next line of its output ("" after 20 s without one, or at its end).
    std::string line() {
        std::string s;
        char c;
        pollfd p{stdout_, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    // Its exit status (-1 when it did not exit normally).
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

}  // namespace zelko::testing
