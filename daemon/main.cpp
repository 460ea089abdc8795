// provisd: prepares itself (first-boot work, disk log, staging-root wipe, mount events) and
// serves "com.zelko.mobile.provisd" from the main run loop.
#include <signal.h>

#include <string>

#include "daemon/PVDaemonStartup.h"
#include "daemon/PVInstallService.h"
#include "installation/lib/PVLogging.h"
#include "platform/cli/CommandLine.h"
#include "platform/launch/Launch.h"
#include "platform/queue/Source.h"
#include "platform/runloop/RunLoop.h"

namespace {

int provisdMain() {
    auto eventQueue = PVDaemonStartup::prepare();
    if (!eventQueue) return -1;
    std::string checkInError;
    auto listener = platform::launch::checkIn(PVInstallService::kServiceName, nullptr, &checkInError);
    if (!listener) {
        PVLOG_ERROR("Failed to check in %s: %s", PVInstallService::kServiceName, checkInError.c_str());
        return 1;
    }
    auto objectListener = platform::tavel::ObjectListener::wrap(listener);
    objectListener->setDelegate(PVInstallService::listenerShouldAcceptNewConnection);
    objectListener->resume();
    PVLOG_NOTICE("%s started", PVInstallService::kServiceName);
    platform::runloop::RunLoop::main()->run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "provisd",
        "usage: provisd [--exit-at-install-step STEP]\n"
        "  The installation daemon: serves com.zelko.mobile.provisd below $ZELKO_ROOT until SIGTERM or\n"
        "  SIGINT, logging to private/var/provisd/Library/Logs/Provisia/provisd.log.0 there.\n"
        "  --exit-at-install-step STEP  (for tests) ends the daemon as an installation reaches STEP\n"
        "Exit status: 0 stopped, 1 the service cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {{"--exit-at-install-step", true}}, args)) return *end;
    if (args.has("--exit-at-install-step"))
        PVInstallService::setExitAtInstallStepForTesting(args.value("--exit-at-install-step"));
    // Before the start-up work (which wipes the staging root and opens the disk log): a second
    // provisd on a root leaves the first's files alone.
    if (std::string error; !platform::launch::claim(PVInstallService::kServiceName, &error))
        return program.failure("cannot serve " + std::string(PVInstallService::kServiceName) + ": " + error);
    // Made before any other thread, so that the stop signals reach only these sources.
    auto stops = platform::queue::createStopSignalSources(platform::queue::Queue::main(), [](const char* name) {
        PVLOG_NOTICE("%s stopping on %s", PVInstallService::kServiceName, name);
        platform::runloop::RunLoop::main()->stop();
    });
    int status = provisdMain();
    PVLOG_NOTICE("%s exiting (%d)", PVInstallService::kServiceName, status);
    return status;
}
