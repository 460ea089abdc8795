#pragma once

// A peer process of a test: this test binary started again to run one serving test, spoken to
// over two pipes; when the test ends it is given time to quit by itself, then killed, and always
// waited for, so that no process outlives its test.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace stacktest {

struct PeerProcess {
    pid_t pid = -1;
    int cmdFd = -1;  // our end of the peer's command pipe (its descriptor 3)
    int evtFd = -1;  // our end of the peer's event pipe (its descriptor 4)
};

// Starts this binary again with `--gtest_filter=<test>` and the environment `env`, plus those of
// our sanitizer settings, TMPDIR and `alsoKept` that are set. `quiet` sends its standard output
// (gtest's report) to /dev/null; its log stays on standard error. False when no process started.
inline bool spawnPeer(const std::string& test, std::vector<std::string> env,
                      std::initializer_list<const char*> alsoKept, bool quiet, PeerProcess* out) {
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (const char* keep : alsoKept)
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    // Everything the child needs is prepared before fork: it only duplicates and execs.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    // The binary's own path first: under a tool such as valgrind /proc/self/exe is the tool,
    // while the path read from it is this program. /proc/self/exe still serves a binary
    // replaced on disk meanwhile.
    char self[] = "/proc/self/exe";
    char exe[4096] = "/proc/self/exe";
    if (ssize_t n = readlink(self, exe, sizeof exe - 1); n > 0) exe[n] = 0;
    char* argv[] = {exe, filter.data(), nullptr};
    int cmd[2], evt[2];
    if (pipe2(cmd, O_CLOEXEC) != 0) return false;
    if (pipe2(evt, O_CLOEXEC) != 0) {
        close(cmd[0]);
        close(cmd[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {cmd[0], cmd[1], evt[0], evt[1]}) close(fd);
        return false;
    }
    if (pid == 0) {
        // Out of the way first, so that neither lands on the other's target number.
        int c = fcntl(cmd[0], F_DUPFD, 100), e = fcntl(evt[1], F_DUPFD, 100);
        dup2(c, 3);
        dup2(e, 4);
        if (quiet) dup2(open("/dev/null", O_WRONLY), 1);
        execve(exe, argv, envp.data());
        execve(self, argv, envp.data());
        _exit(127);
    }
    close(cmd[0]);
    close(evt[1]);
    out->pid = pid;
    out->cmdFd = cmd[1];
    out->evtFd = evt[0];
    return true;
}

// Waits up to `realMs` for the child to end, then kills it; its wait status.
inline int reapChild(pid_t pid, int realMs) {
    int status = 0;
    for (int i = 0; i < realMs / 10 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}

}  // namespace stacktest
