#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What a test shows when a wait for a process it started runs out: the thread stacks of that
// process (a daemon, or a peer of one), so a hang names its place in the test's output.
// Header-only: every test that starts processes can show them without a library of its own.
namespace zelko::testing {

namespace thread_stacks_detail {

inline std::mutex& watchedMutex() {
    static auto* m = new std::mutex;
    return *m;
}
inline std::map<pid_t, std::string>& watched() {
    static auto* w = new std::map<pid_t, std::string>;
    return *w;
}

inline bool installed(const char* program) {
    const std::string command = "command -v " + std::string(program) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The output of a shell command, its standard error included.
inline std::string outputOf(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "cannot run: " + command + "\n";
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The one-letter state in a /proc stat file ("R", "S", "T", "Z", ...), "?" when unreadable.
inline std::string stateOf(const std::string& statPath) {
    const std::string stat = fileText(statPath);
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?";
}

// What the kernel tells of each thread without a debugger: its name, state, the call it waits
// in and its kernel stack (where readable). Where no debugger may attach, that still names the
// thread that hangs and what it waits for.
inline std::string kernelView(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::vector<int> tids;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::atoi(e->d_name));
        ::closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    std::string out;
    for (int tid : tids) {
        const std::string t = dir + "/" + std::to_string(tid);
        out += "thread " + std::to_string(tid) + " \"" + firstLine(fileText(t + "/comm")) + "\" state " +
               stateOf(t + "/stat") + " wchan " + fileText(t + "/wchan") + " syscall " +
               firstLine(fileText(t + "/syscall")) + "\n";
        const std::string stack = fileText(t + "/stack");
        if (!stack.empty()) out += stack;
    }
    return out.empty() ? "no threads readable under " + dir + "\n" : out;
}

}  // namespace thread_stacks_detail

// Every thread's stack in process `pid` as a debugger attached to it prints them (gdb, else
// eu-stack); where neither can attach, what the kernel tells of each thread. The process goes
// on as it was (running, or stopped) afterwards.
inline std::string threadStacks(pid_t pid) {
    using namespace thread_stacks_detail;
    if (pid <= 0 || ::kill(pid, 0) != 0) return "process " + std::to_string(pid) + " is not running\n";
    const std::string id = std::to_string(pid);
    if (stateOf("/proc/" + id + "/stat") == "Z") return "process " + id + " has ended (not yet reaped)\n";
    std::string out;
    // Bounded: a debugger that cannot attach must not become the next hang.
    if (installed("gdb"))
        out = outputOf("timeout 120 gdb -batch -nx -iex 'set debuginfod enabled off' -p " + id +
                       " -ex 'thread apply all bt' </dev/null");
    else if (installed("eu-stack"))
        out = outputOf("timeout 120 eu-stack -p " + id + " </dev/null");
    else
        out = "no debugger (gdb or eu-stack) is installed\n";
    // A debugger's backtrace has numbered frames; without them it could not attach.
    if (out.find("#0 ") == std::string::npos)
        out += "---- no debugger's backtrace; the kernel's view of each thread:\n" + kernelView(pid);
    return out;
}

// The processes that this test process started and that still run; the process fixtures
// (PeerProcess and the daemons' own) add and remove theirs.
inline void watchProcess(pid_t pid, const std::string& name) {
    using namespace thread_stacks_detail;
    if (pid <= 0) return;
    std::lock_guard lock(watchedMutex());
    watched()[pid] = name;
}
inline void unwatchProcess(pid_t pid) {
    using namespace thread_stacks_detail;
    std::lock_guard lock(watchedMutex());
    watched().erase(pid);
}

// Says on standard error that a wait for `what` ran out, with the thread stacks of `pid`, or
// of every watched process when `pid` is 0.
inline void reportTimedOutWait(const std::string& what, pid_t pid = 0) {
    using namespace thread_stacks_detail;
    std::vector<std::pair<pid_t, std::string>> processes;
    {
        std::lock_guard lock(watchedMutex());
        if (pid > 0) {
            auto it = watched().find(pid);
            processes.emplace_back(pid, it != watched().end() ? it->second : "");
        } else {
            processes.assign(watched().begin(), watched().end());
        }
    }
    std::fprintf(stderr, "---- a wait timed out: %s\n", what.c_str());
    if (processes.empty()) std::fprintf(stderr, "---- no process of this test is running\n");
    for (const auto& [id, name] : processes) {
        const std::string stacks = threadStacks(id);
        std::fprintf(stderr, "---- threads of process %d (%s):\n%s---- end of process %d\n", static_cast<int>(id),
                     name.c_str(), stacks.c_str(), static_cast<int>(id));
    }
    std::fflush(stderr);
}

// Polls `done` until it holds, for at most `limit`; when the time runs out, reports the wait
// as above and answers false.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, const std::string& what,
                      pid_t pid = 0) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done()) return true;
    reportTimedOutWait(what, pid);
    return false;
}

}  // namespace zelko::testing
