#include <signal.h>

#include <cstdlib>
#include <string>

#include "media/client/SVDefines.h"
#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "media/routing/SVDRouting.h"
#include "platform/cli/CommandLine.h"
#include "platform/launch/Launch.h"
#include "platform/queue/Source.h"
#include "platform/runloop/RunLoop.h"

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "sonivod",
        "usage: sonivod\n"
        "  The media-remote daemon: serves com.zelko.sonivod.tavel below $ZELKO_ROOT until SIGTERM or\n"
        "  SIGINT, logging to the system log (ZELKO_LOG_FILE names a file instead).\n"
        "Exit status: 0 stopped, 1 the service cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    // Before anything else (its log, its settings, its streaming service): a second sonivod on a
    // root leaves the first's files alone.
    if (std::string error; !platform::launch::claim(kSVSonivoServiceName, &error))
        return program.failure("cannot serve " + std::string(kSVSonivoServiceName) + ": " + error);
    platform::log::logDefault(SVDLogGeneral(), "Starting Sonivo server");
    if (const char* wait = std::getenv("SV_WAIT_FOR_DEBUGGER"); wait && wait[0] == '1') ::raise(SIGINT);
    // Created before any other thread, so that the stop signals reach only these sources: a
    // stop asked for ends the run loop, and the exit removes the service's socket.
    auto stops = platform::queue::createStopSignalSources(platform::queue::Queue::main(), [](const char* name) {
        platform::log::logDefault(SVDLogGeneral(), "Sonivo server stopping on %{public}s", name);
        platform::runloop::RunLoop::main()->stop();
    });
    SVDInstallRouting();
    SVDSonivoServer::server()->start();
    platform::runloop::RunLoop::main()->run();
    platform::log::logDefault(SVDLogGeneral(), "Sonivo server exiting");
    return 0;
}
