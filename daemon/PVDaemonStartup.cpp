#include "daemon/PVDaemonStartup.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string.h>
#include <syslog.h>

#include <functional>
#include <iomanip>
#include <sstream>

#include "daemon/PVDeveloperDiskImageTracker.h"
#include "daemon/PVHelperServiceClient.h"
#include "daemon/PVKeychainAccessGroupTracker.h"
#include "daemon/PVObsoleteUpgradeCleaner.h"
#include "daemon/PVUninstalledAppList.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVLogging.h"
#include "installation/lib/PVUtilities.h"
#include "platform/containers/ContainerManager.h"
#include "platform/launch/Launch.h"
#include "platform/log/RotatingLog.h"
#include "platform/paths/paths.h"
#include "platform/tavel/Object.h"
#include "platform/tavel/ValueBridge.h"

using platform::Error;
using platform::URL;
using platform::Value;

namespace {

constexpr const char* kDiskImageMountedEvent = "com.zelko.mobile.disk_image_mounted";
constexpr const char* kBuildVersionKey = "ProductBuildVersion";

std::optional<Value> currentSystemVersion() {
    Error e;
    return PV_dictionaryWithContentsOfURL(
        URL::fileURL(platform::paths::resolve("/System/Library/CoreServices/SystemVersion.plist")), &e);
}

const std::string* stringEntry(const Value& d, const char* key) {
    const Value* v = d.get(key);
    return v ? v->asString() : nullptr;
}

// Whether the OS build changed since it was last recorded; logs why.
bool detectUpgrade(const URL& lastBuildInfo) {
    Error e;
    std::optional<Value> last = PV_dictionaryWithContentsOfURL(lastBuildInfo, &e);
    if (!last) {
        PVLOG_NOTICE("Did not find last build info; we must be upgrading from pre-8.0 or this is an erase install.");
        return true;
    }
    const std::string* lastBuild = stringEntry(*last, kBuildVersionKey);
    if (!lastBuild) {
        PVLOG_ERROR("Could not get build version from last build info dictionary; assuming this is an upgrade");
        return true;
    }
    std::optional<Value> current = currentSystemVersion();
    if (!current) {
        PVLOG_ERROR("Could not get current build info; assuming this is an upgrade");
        return true;
    }
    const std::string* currentBuild = stringEntry(*current, kBuildVersionKey);
    if (!currentBuild) {
        PVLOG_ERROR("Could not get current build string; assuming this is an upgrade");
        return true;
    }
    Value cb(*currentBuild), lb(*lastBuild);
    const Value* cr = current->get("ReleaseType");
    const Value* lr = last->get("ReleaseType");
    Value none;
    if (*currentBuild == *lastBuild) {
        PVLOG_NOTICE("Current build version (%@ / %@) equal to last version recorded (%@ / %@); skipping upgrade", &cb,
                     cr ? cr : &none, &lb, lr ? lr : &none);
        return false;
    }
    PVLOG_NOTICE("Detected upgrade from %@ (%@) to %@ (%@)", &lb, lr ? lr : &none, &cb, cr ? cr : &none);
    return true;
}

void upgradeWork(const URL& dataDirectory, const URL& lastBuildInfo) {
    Error e;
    if (!platform::containers::ContainerManager::shared().invalidateAllCodeSigningInfo(&e))
        PVLOG_ERROR("Failed to invalidate the code signing cache: %lld", (long long)e.code());
    PVKeychainAccessGroupTracker::sharedTracker()->reconcile();
    Error ignored;
    PVFileManager::defaultManager().removeItemAtURL(dataDirectory.appendingPathComponent("ArchivedApplications.plist"),
                                                    &ignored);
    {
        Error me;
        auto helper = PVHelperServiceClient::make();
        if (!helper || !helper->migrateSystemAppDataWithError(&me)) {
            Value d(PVErrorDescription(me));
            PVLOG_ERROR("Failed migrating old system app containers in the helper service: %@", &d);
        }
    }
    {
        Error ce;
        PVObsoleteUpgradeCleaner cleaner;
        if (!cleaner.cleanUpgradesWithError(&ce)) {
            Value d(PVErrorDescription(ce));
            PVLOG_ERROR("Failed to clean up obsolete upgrades: %@", &d);
        }
    }
    std::optional<Value> current = currentSystemVersion();
    Error we;
    Value path(lastBuildInfo.path());
    if (current && PV_writeToURL(*current, lastBuildInfo, PVPropertyListFormat::XML, PVWriteAtomic, &we)) {
        const Value* b = current->get(kBuildVersionKey);
        const Value* r = current->get("ReleaseType");
        Value none;
        PVLOG_NOTICE("Recorded current system version as %@ (%@)", b ? b : &none, r ? r : &none);
    } else {
        PVLOG_ERROR("Failed to write current build info to %@", &path);
    }
}

}  // namespace

std::string PVDaemonStartup::firstBootSemaphoreName() {
    std::string name = "/provisd.firstboot_check";
    const std::string root = platform::paths::root();
    if (!root.empty()) {
        std::ostringstream suffix;
        suffix << "." << std::hex << std::setw(16) << std::setfill('0') << std::hash<std::string>{}(root);
        name += suffix.str();
    }
    return name;
}

std::shared_ptr<platform::queue::Queue> PVDaemonStartup::prepare() {
    auto transaction = platform::launch::Transaction::begin("com.zelko.provisd.startup");
    PVGlobalConfiguration& config = PVGlobalConfiguration::sharedInstance();
    const std::string logPath = config.logDirectory().appendingPathComponent("provisd.log").path();

    const std::string semaphore = firstBootSemaphoreName();
    bool firstBoot = false;
    if (sem_t* s = sem_open(semaphore.c_str(), 0); s != SEM_FAILED) {
        sem_close(s);
    } else {
        firstBoot = true;
        if (PVFileManager::defaultManager().itemDoesNotExistAtURL(config.roleUserMigrationMarkerFilePath())) {
            PVLOG_NOTICE("Upgrade to the new home directory structure, but still some old data to move");
            Error e;
            auto helper = PVHelperServiceClient::make();
            if (!helper || !helper->migrateMobileContentWithError(&e)) {
                Value d(PVErrorDescription(e));
                PVLOG_ERROR("Error migrating the library directory for provisd: %@", &d);
            }
        }
    }

    // Kept for the life of the process.
    static std::unique_ptr<platform::log::RotatingLog> log;
    log = std::make_unique<platform::log::RotatingLog>("com.zelko.mobile.provisd",
                                                       platform::log::RotatingLog::kNotice);
    if (!log->enableDiskLogging(logPath, config.isInternalImageType() ? 4 : 1, 262144)) {
        syslog(LOG_ERR, "Failed to set up rotating logs at path %s", logPath.c_str());
        log.reset();
    }
    PVSetLogHandle(log.get());

    {
        Error error;
        auto helper = PVHelperServiceClient::make();
        if (!helper || !helper->wipeStagingRootWithError(&error)) {
            Value root(config.stagingRoot().path()), e(PVErrorDescription(error));
            PVLOG_ERROR("Failed to remove staging directory at %@ : %@", &root, &e);
        }
    }

    if (firstBoot) {
        PVLOG_NOTICE("Reboot detected");
        const URL dataDirectory = config.dataDirectory();
        const URL lastBuildInfo = dataDirectory.appendingPathComponent("LastBuildInfo.plist");
        if (detectUpgrade(lastBuildInfo)) upgradeWork(dataDirectory, lastBuildInfo);
        PVUninstalledAppList::sharedList().preflightUninstalledMap();
        PVDeveloperDiskImageTracker::sharedTracker().checkDeveloperMount();
        sem_t* s = sem_open(semaphore.c_str(), O_CREAT, 0400, 0);
        if (s == SEM_FAILED)
            PVLOG_ERROR("Failed to create semaphore %s: %s", semaphore.c_str(), strerror(errno));
        else
            sem_close(s);
    }

    auto queue = platform::queue::Queue::createSerial("com.zelko.provisd.tavelEventQueue");
    if (!queue) {
        PVLOG_ERROR("Can't create dispatch queue.");
        return nullptr;
    }
    platform::launch::addStreamMatch(platform::launch::kDistributedNotificationStream, kDiskImageMountedEvent);
    platform::launch::setStreamHandler(platform::launch::kDistributedNotificationStream, queue, handleMountEvent);
    transaction->end();
    return queue;
}

void PVDaemonStartup::handleMountEvent(const platform::tavel::Object& event) {
    Value v = platform::tavel::toValue(event);
    PVLOG_NOTICE("event: %@", &v);
    if (!v.isDictionary()) {
        PVLOG_ERROR("event is not a dictionary");
        return;
    }
    const Value* name = v.get(platform::launch::kEventNameKey);
    if (!name || !name->asString()) {
        PVLOG_ERROR("event has no name");
        return;
    }
    if (*name->asString() != kDiskImageMountedEvent) return;
    PVLOG_NOTICE("Got developer image mounted notification.");
    const Value* userInfo = v.get(platform::launch::kEventUserInfoKey);
    if (!userInfo || !userInfo->isDictionary()) {
        PVLOG_ERROR("userInfo is not a dictionary");
        return;
    }
    const Value* mountPath = userInfo->get("DiskImageMountPath");
    const std::string* path = mountPath ? mountPath->asString() : nullptr;
    PVDeveloperDiskImageTracker::sharedTracker().imageMounted(path ? path->c_str() : nullptr);
}
