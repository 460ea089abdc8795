// The data-migration host as a program: runs one plug-in with the host flags of its command
// line and exits 0 when the migration succeeded, 1 when it failed and 2 when the plug-in could
// not be run. The plug-in's log lines go to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cli/CommandLine.h"
#include "platform/movara/Movarator.h"

namespace {

const platform::cli::Program kProgram(
    "movarahost",
    "usage: movarahost [--did-upgrade] [--did-restore-from-backup] [--did-restore-from-cloud-backup]\n"
    "                  [--did-migrate-backup-from-different-device] PLUGIN.so\n"
    "  Runs one data-migration plug-in with the host flags given; its log lines go to standard error.\n"
    "Exit status: 0 the migration succeeded, 1 it failed, 2 bad usage or a plug-in that cannot be run.\n");

}  // namespace

// The plug-in stays loaded and may have left work on threads of its own (services it handed
// work to and no longer waits for): the process ends without running the destructors of the
// plug-in's statics under those threads.
[[noreturn]] void finish(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

int main(int argc, char** argv) {
    platform::cli::Arguments args;
    if (auto end = kProgram.parse(argc, argv, 1,
                                  {{"--did-upgrade"},
                                   {"--did-restore-from-backup"},
                                   {"--did-restore-from-cloud-backup"},
                                   {"--did-migrate-backup-from-different-device"}},
                                  args, platform::cli::OptionPlace::Anywhere))
        return *end;
    if (args.operands.size() != 1)
        return kProgram.usageError(args.operands.empty() ? "no PLUGIN.so given" : "one PLUGIN.so only");
    platform::movara::HostFlags flags;
    flags.didUpgrade = args.has("--did-upgrade");
    flags.didRestoreFromBackup = args.has("--did-restore-from-backup");
    flags.didRestoreFromCloudBackup = args.has("--did-restore-from-cloud-backup");
    flags.didMigrateBackupFromDifferentDevice = args.has("--did-migrate-backup-from-different-device");
    const std::string plugin = args.operands[0];
    std::string why;
    auto result = platform::movara::runPlugin(
        plugin, flags,
        // The plug-ins write lines of every weight at their error level (each starts with the
        // plug-in's name): the level says nothing to the reader and is not shown.
        [](const void*, int, const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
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
