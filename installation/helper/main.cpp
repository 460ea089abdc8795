#include <signal.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "installation/helper/ProvisiaHelperService.h"
#include "platform/cli/CommandLine.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "platform/launch/Launch.h"
#include "platform/log/RotatingLog.h"
#include "platform/queue/Source.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/Thread.h"

namespace {
constexpr const char* kLogBaseName = "ProvisiaHelperService.log";
}

int ProvisiaHelperServiceMain() {
    namespace proto = ProvisiaHelperServiceProtocol;
    // Operations run as other users on threads of their own; threads those start (queue
    // workers serving everyone afterwards) must not keep those users' credentials.
    platform::thread::keepProcessCredentialsForNewThreads();
    auto transaction = platform::launch::Transaction::begin("com.zelko.ProvisiaHelperService.startup");
    PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
    std::optional<platform::URL> helperLogs = config.helperLogDirectory();
    const int fileCount = config.isInternalImageType() ? 4 : 1;

    if (helperLogs) {
        const platform::URL daemonLogs = config.logDirectory();
        for (int index = 0; index <= fileCount; ++index) {
            const std::string name = std::string(kLogBaseName) + "." + std::to_string(index);
            const platform::URL from = daemonLogs.appendingPathComponent(name);
            const platform::URL to = helperLogs->appendingPathComponent(name);
            platform::Error error;
            if (!PVFileManager::defaultManager().moveItemIfExistsAtURL(from, to, &error))
                PVLOG_ERROR("Failed to move helper log from %s to %s : %s", from.path().c_str(),
                            to.path().c_str(), PVErrorDescription(error).c_str());
        }
    }

    static std::unique_ptr<platform::log::RotatingLog> log;
    const std::string logPath = helperLogs ? helperLogs->appendingPathComponent(kLogBaseName).path() : "";
    log = std::make_unique<platform::log::RotatingLog>(proto::kServiceName,
                                                       platform::log::RotatingLog::kNotice);
    if (!helperLogs || !log->enableDiskLogging(logPath, fileCount, 262144)) {
        syslog(LOG_ERR, "Failed to set up rotating logs at path %s", logPath.c_str());
        log.reset();
    }
    PVSetLogHandle(log.get());
    PVLOG_DEBUG("%s built at %s %s started", proto::kServiceName, __DATE__, __TIME__);

    std::string error;
    auto listener = platform::launch::checkIn(proto::kServiceName, nullptr, &error);
    if (!listener) {
        PVLOG_ERROR("Failed to check in %s: %s", proto::kServiceName, error.c_str());
        return 1;
    }
    auto objectListener = platform::tavel::ObjectListener::wrap(listener);
    auto delegate = std::make_shared<ProvisiaHelperServiceDelegate>();
    objectListener->setDelegate([delegate](platform::tavel::ObjectListener& l,
                                           const std::shared_ptr<platform::tavel::ObjectConnection>& c) {
        return delegate->listenerShouldAcceptNewConnection(l, c);
    });
    transaction->end();
    objectListener->resume();
    platform::runloop::RunLoop::main()->run();
    return 0;
}

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "ProvisiaHelperService",
        "usage: ProvisiaHelperService\n"
        "  provisd's helper: serves com.zelko.ProvisiaHelperService below $ZELKO_ROOT for callers with\n"
        "  its entitlement, doing file work as other users, until SIGTERM or SIGINT.\n"
        "Exit status: 0 stopped, 1 the service cannot start, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parseNoOperands(argc, argv, {}, args)) return *end;
    // Before anything else: a second helper on a root leaves the first's files alone.
    if (std::string error; !platform::launch::claim(ProvisiaHelperServiceProtocol::kServiceName, &error))
        return program.failure("cannot serve " + std::string(ProvisiaHelperServiceProtocol::kServiceName) +
                               ": " + error);
    // Created before any other thread, so that the stop signals reach only these sources: a
    // stop asked for is logged and ends the run loop, and the exit removes the service's socket.
    auto stops = platform::queue::createStopSignalSources(platform::queue::Queue::main(), [](const char* name) {
        PVLOG_NOTICE("%s stopping on %s", ProvisiaHelperServiceProtocol::kServiceName, name);
        platform::runloop::RunLoop::main()->stop();
    });
    int status = ProvisiaHelperServiceMain();
    PVLOG_NOTICE("%s exiting (%d)", ProvisiaHelperServiceProtocol::kServiceName, status);
    return status;
}
