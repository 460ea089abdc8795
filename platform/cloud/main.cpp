// cloudbroker: the local stand-in of the cloud pairing daemon and its cloud (see CloudBroker.h);
// runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/cli/CommandLine.h"
#include "platform/cloud/CloudBroker.h"

// Loads the device list, starts the broker on it and parks the main thread until a stop signal,
// while the broker works on its own queue. An unreadable or malformed configuration ends the run
// before any service starts.
int main(int argc, char** argv) {
    const platform::cli::Program program(
        "cloudbroker",
        "usage: cloudbroker\n"
        "  Serves com.zelko.Kavrix.cloudpairing in the root of every device that\n"
        "  /etc/zelko/CloudBroker.conf (below $ZELKO_ROOT) lists, keeping each account's master\n"
        "  keys and device list in /var/db/cloudbroker/cloud.sqlite; nothing leaves the machine.\n"
        "  Runs until SIGINT or SIGTERM; cloudctl scripts its events.\n"
        "Exit status: 0 stopped, 1 the broker cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the broker exists, so threads started later inherit the mask and the signal
    // waits for sigwait; otherwise its default action would end the process without broker.stop().
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::ifstream in(platform::cloud::configPath());
    if (!in) return program.failure("cannot read " + platform::cloud::configPath());
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    auto devices = platform::cloud::parseConfig(text.str(), &error);
    if (!devices) return program.failure(platform::cloud::configPath() + ": " + error);
    platform::cloud::Broker broker(std::move(*devices));
    if (!broker.start(&error)) return program.failure(error);
    std::printf("ready\n");
    // A piped stdout is fully buffered, so without the flush a parent waiting for "ready" would
    // hang while sigwait blocks.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    broker.stop();
    return 0;
}
