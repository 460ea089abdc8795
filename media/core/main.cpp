#include <signal.h>

#include <cstdlib>

#include "media/core/SVDLog.h"
#include "media/core/SVDSonivoServer.h"
#include "platform/runloop/RunLoop.h"

int main() {
    platform::log::logDefault(SVDLogGeneral(), "Starting Sonivo server");
    if (const char* wait = std::getenv("SV_WAIT_FOR_DEBUGGER"); wait && wait[0] == '1') ::raise(SIGINT);
    SVDSonivoServer::server()->start();
    platform::runloop::RunLoop::main()->run();
    platform::log::logDefault(SVDLogGeneral(), "Sonivo server exiting");
    return 0;
}
