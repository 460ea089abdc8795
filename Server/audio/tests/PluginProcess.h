#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/BluetoothAudioPlugin.h"

namespace audio_test {

// A program built beside the running test program.
inline std::string besideTest(const std::string& name) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + name;
}

// The running test program's own path.
inline std::string selfPath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

// A registry entry granting `program` the one boolean entitlement.
inline std::string entitlementsFor(const std::string& program, const std::string& entitlement) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>Executable</key><string>" + program + "</string><key>SigningIdentifier</key><string>test</string>"
           "<key>Entitlements</key><dict><key>" + entitlement + "</key><true/></dict></dict></plist>";
}

// The entitlements file ("/etc/tavel/entitlements.d/audioplugin.plist" under a scratch root)
// that makes the audioplugin beside the tests the audio plug-in, or, not `entitled`, a process
// without the plug-in's entitlement; `also` is a further entitlement it holds.
inline std::string pluginEntitlements(bool entitled = true, const std::string& also = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>Executable</key><string>" + besideTest("audioplugin") +
           "</string><key>SigningIdentifier</key><string>com.zelko.audio.plugin</string>"
           "<key>Entitlements</key><dict>" +
           (entitled ? std::string("<key>") + platform::audio::btaudio::kPluginEntitlement + "</key><true/>" : "") +
           (also.empty() ? std::string() : "<key>" + also + "</key><true/>") + "</dict></dict></plist>";
}

// tools/audioplugin as a real second process: commands go to its standard input, its event
// lines come from its standard output.
class PluginProcess {
  public:
    PluginProcess(const std::string& program, std::vector<std::string> args) {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::string key = entry.substr(0, entry.find('='));
            if (key != "LISTEN_FDS" && key != "LISTEN_PID" && key != "LISTEN_FDNAMES") environment.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = program;
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Only async-signal-safe calls between fork and exec: everything was made above.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~PluginProcess() {
        kill();
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    void command(const std::string& line) {
        std::string l = line + "\n";
        if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write");
    }
    // The next event line; "" at end of output, or when nothing comes for a minute (a hung
    // peer must fail the test, not the whole run).
    std::string readLine() {
        std::string line;
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) return "";
            char c;
            if (::read(out_, &c, 1) != 1) return "";
            if (c == '\n') return line;
            line.push_back(c);
        }
    }
    // Skips lines until one that starts with `prefix`; that line, or "" when output ends.
    std::string waitFor(const std::string& prefix) {
        for (;;) {
            std::string line = readLine();
            if (line.empty() || line.rfind(prefix, 0) == 0) return line;
        }
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

}  // namespace audio_test
