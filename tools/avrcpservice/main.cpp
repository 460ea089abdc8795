// avrcpservice: the media system's AVRCP service (see platform/audio/AVRCPService.h); runs
// until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AVRCPService.h"
#include "platform/cli/CommandLine.h"

namespace avrcp = platform::audio::avrcp;

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "avrcpservice",
        "usage: avrcpservice\n"
        "  Serves a small media player as the media system's AVRCP service (com.zelko.Kavrix.avrcp)\n"
        "  below $ZELKO_ROOT, to clients whose registry entry holds com.zelko.private.avrcp.allowed;\n"
        "  the Bluetooth daemon believes it only when its own entry holds\n"
        "  com.zelko.private.avrcp.service. avrcpctl drives the player; so do the same commands\n"
        "  on standard input, one a line. What happens is printed one line each: \"request NAME\n"
        "  KEYS\", \"SendCommand N SOURCE\", \"SetSettings REPEAT SHUFFLE\", \"event NAME\".\n"
        "  Runs until SIGINT or SIGTERM.\n"
        "Exit status: 0 stopped, 1 the service cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    // Both signals are blocked before the server and the input thread exist, because threads
    // inherit the mask of their creator. A thread with them unblocked could take the signal with
    // its default action, ending the process before sigwait sees it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The server and the input thread both print, so the lock keeps each line whole; the flush
    // lets a reader on a pipe see it at once.
    std::mutex out;
    auto print = [&out](const std::string& line) {
        std::lock_guard<std::mutex> lock(out);
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    avrcp::Server server(print);
    std::string error;
    if (!server.start(&error)) return program.failure(error);
    // Printed only after start succeeded, so whoever waits for this line can connect.
    print("ready");
    // Commands on standard input, for tests and a user at a terminal; its end stops nothing.
    std::thread input([&server, &print] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream split(line);
            std::vector<std::string> words;
            // Words split at blanks and quotes do not group them: add "Blue Moon" gives three
            // words here, where a shell would hand avrcpctl two.
            for (std::string w; split >> w;) words.push_back(w);
            if (words.empty()) continue;
            std::string text;
            int result = 0;
            server.control(words, text, result);
            print(std::string(result == 0 ? "done" : "refused") + (text.empty() ? "" : " " + text));
        }
    });
    // The thread may sit in getline for as long as the input stays open, so it cannot be joined at
    // the end.
    input.detach();
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
