// vexlo: the test-tool service of this system (see Vexlo.h); runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>

#include "platform/vexlo/Vexlo.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    platform::vexlo::Server server(platform::vexlo::loadConfig(platform::vexlo::configPath()));
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "vexlo: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return 0;
}
