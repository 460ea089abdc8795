// callservice: the device's call service (see CallService.h); runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>

#include "platform/cli/CommandLine.h"
#include "platform/paths/paths.h"
#include "tools/callservice/CallService.h"

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "callservice",
        "usage: callservice\n"
        "  Serves the device's calls and cellular state (com.zelko.telephony.callservice) and its\n"
        "  call history (com.zelko.Kavrix.pbap) below $ZELKO_ROOT, to clients whose registry entry\n"
        "  holds com.zelko.private.telephony.allowed; keeps /var/run/telephony/Calls.plist and the\n"
        "  history in /var/db/callservice/CallHistory.plist. callctl places and ends calls.\n"
        "  Runs until SIGINT or SIGTERM.\n"
        "Exit status: 0 stopped, 1 the service cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    callservice::Server server(platform::paths::resolve("/var/db/callservice/CallHistory.plist"));
    std::string error;
    if (!server.start(&error)) return program.failure(error);
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
