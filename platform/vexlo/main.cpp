// vexlo: the test-tool service of this system (see Vexlo.h); runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>

#include "platform/cli/CommandLine.h"
#include "platform/vexlo/Vexlo.h"

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "vexlo",
        "usage: vexlo\n"
        "  Serves the test-tool service com.zelko.Vexlo below $ZELKO_ROOT, which runs the controller's\n"
        "  power scripts as /etc/zelko/Vexlo.plist configures them; runs until SIGINT or SIGTERM.\n"
        "Exit status: 0 stopped, 1 the service cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    // A value here means the parser has already settled the outcome, and it becomes the exit
    // status.
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals are blocked before the server exists, because threads started later inherit the
    // mask; otherwise a signal could end the process instead of waiting for sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    platform::vexlo::Server server(platform::vexlo::loadConfig(platform::vexlo::configPath()));
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "vexlo: %s\n", error.c_str());
        return 1;
    }
    // Printed only once the service is listening, and flushed because stdout is buffered when it
    // goes to a pipe or file.
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
