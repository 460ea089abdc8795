// The data-migration host as a program: runs one plug-in with the host flags of its command
// line and exits 0 when the migration succeeded, 1 when it failed and 2 when the plug-in could
// not be run. The plug-in's log lines go to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/movara/Movarator.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: movarahost [--did-upgrade] [--did-restore-from-backup] [--did-restore-from-cloud-backup]\n"
                 "                  [--did-migrate-backup-from-different-device] PLUGIN.so\n");
    return 2;
}

const char* levelName(int level) {
    switch (level) {
        case platform::movara::kLogLevelError:
            return "error";
        case platform::movara::kLogLevelNotice:
            return "notice";
        case platform::movara::kLogLevelDebug:
            return "debug";
        default:
            return "info";
    }
}

}  // namespace

// The plug-in stays loaded and may have left work on threads of its own (services it handed
// work to and no longer waits for): the process ends without running the destructors of the
// plug-in's statics under those threads.
[[noreturn]] void finish(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

int main(int argc, char** argv) {
    platform::movara::HostFlags flags;
    std::string plugin;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--did-upgrade")
            flags.didUpgrade = true;
        else if (a == "--did-restore-from-backup")
            flags.didRestoreFromBackup = true;
        else if (a == "--did-restore-from-cloud-backup")
            flags.didRestoreFromCloudBackup = true;
        else if (a == "--did-migrate-backup-from-different-device")
            flags.didMigrateBackupFromDifferentDevice = true;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else if (plugin.empty())
            plugin = a;
        else
            return usage();
    }
    if (plugin.empty()) return usage();
    std::string why;
    auto result = platform::movara::runPlugin(
        plugin, flags,
        [](const void*, int level, const std::string& line) {
            std::fprintf(stderr, "%s: %s\n", levelName(level), line.c_str());
            std::fflush(stderr);
        },
        &why);
    switch (result) {
        case platform::movara::RunResult::Succeeded:
            std::fprintf(stderr, "migration succeeded\n");
            finish(0);
        case platform::movara::RunResult::Failed:
            std::fprintf(stderr, "migration failed\n");
            finish(1);
        case platform::movara::RunResult::NotLoaded:
            break;
    }
    std::fprintf(stderr, "movarahost: %s\n", why.c_str());
    finish(2);
}
