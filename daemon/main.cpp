// provisd: opens its disk log, has the helper service wipe the staging root, and serves
// "com.zelko.mobile.provisd" from the main run loop.
#include <signal.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "daemon/PVHelperServiceClient.h"
#include "daemon/PVInstallService.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "platform/launch/Launch.h"
#include "platform/log/RotatingLog.h"
#include "platform/queue/Source.h"
#include "platform/runloop/RunLoop.h"

namespace {

int provisdMain() {
    auto transaction = platform::launch::Transaction::begin("com.zelko.provisd.startup");
    PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
    static std::unique_ptr<platform::log::RotatingLog> log;
    const std::string logPath = config.logDirectory().appendingPathComponent("provisd.log").path();
    log = std::make_unique<platform::log::RotatingLog>(PVInstallService::kServiceName,
                                                       platform::log::RotatingLog::kNotice);
    if (!log->enableDiskLogging(logPath, config.isInternalImageType() ? 4 : 1, 262144)) {
        syslog(LOG_ERR, "Failed to set up rotating logs at path %s", logPath.c_str());
        log.reset();
    }
    PVSetLogHandle(log.get());

    platform::Error error;
    auto helper = PVHelperServiceClient::make();
    if (!helper || !helper->wipeStagingRootWithError(&error)) {
        platform::Value root(config.stagingRoot().path()), e(PVErrorDescription(error));
        PVLOG_ERROR("Failed to remove staging directory at %@ : %@", &root, &e);
    }

    std::string checkInError;
    auto listener = platform::launch::checkIn(PVInstallService::kServiceName, nullptr, &checkInError);
    if (!listener) {
        PVLOG_ERROR("Failed to check in %s: %s", PVInstallService::kServiceName, checkInError.c_str());
        return 1;
    }
    auto objectListener = platform::tavel::ObjectListener::wrap(listener);
    objectListener->setDelegate(PVInstallService::listenerShouldAcceptNewConnection);
    transaction->end();
    objectListener->resume();
    PVLOG_NOTICE("%s started", PVInstallService::kServiceName);
    platform::runloop::RunLoop::main()->run();
    return 0;
}

}  // namespace

int main() {
    // Made before any other thread, so that SIGTERM reaches only this source.
    auto term = platform::queue::SignalSource::create(SIGTERM, platform::queue::Queue::main());
    if (term) {
        term->setEventHandler([] {
            PVLOG_NOTICE("%s stopping on SIGTERM", PVInstallService::kServiceName);
            platform::runloop::RunLoop::main()->stop();
        });
        term->resume();
    }
    int status = provisdMain();
    PVLOG_NOTICE("%s exiting (%d)", PVInstallService::kServiceName, status);
    return status;
}
