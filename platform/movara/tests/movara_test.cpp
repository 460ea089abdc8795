/*
 * Exercises the plug-in host in two ways: as a child process whose exit status and standard error
 * are checked, and in-process through runPlugin() with a log function that collects the lines. The
 * test plug-in is steered by marker files, so each test has a ScratchRoot and writes "/fail" or
 * "/no-object" before the host starts. Plug-ins and the host program are found below the build
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/movara/Movarator.h"
#include "testing/scratch/ScratchRoot.h"

namespace {

std::string buildPath(const std::string& relative) {
    const char* dir = std::getenv("ZELKO_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

const std::string kPlugin = "platform/movara/movara_test_plugin.so";

// status is the exit code, or -1 when the command did not exit normally, so a crash cannot pass
// for one of the expected codes 0, 1 and 2.
struct HostRun {
    int status;
    std::string output;
};

// The host as a process, its standard error kept.
HostRun runHost(const zelko::testing::ScratchRoot& root, const std::string& arguments) {
    const std::string out = root("/host.out");
    // system() goes through the shell, which splits the arguments and applies the redirection; it
    // returns a wait status that still has to be decoded.
    int st = std::system((buildPath("platform/movara/movarahost") + " " + arguments + " 2>" + out).c_str());
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, s.str()};
}

TEST(MovaraHost, RunsThePluginWithTheFlagsOfItsCommandLineAndExitsWithTheResult) {
    zelko::testing::ScratchRoot root;
    struct Case {
        std::string flags;
        bool fail;
        int status;
        std::string line;
    } cases[] = {
        {"", false, 0, "TestMigrator: upgrade 0 backup 0 cloud 0 other device 0\n"},
        {"--did-upgrade --did-restore-from-cloud-backup", false, 0,
         "TestMigrator: upgrade 1 backup 0 cloud 1 other device 0\n"},
        {"--did-restore-from-backup --did-migrate-backup-from-different-device", true, 1,
         "TestMigrator: upgrade 0 backup 1 cloud 0 other device 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        if (c.fail) root.writeFile("/fail", "");
        HostRun r = runHost(root, c.flags + " " + buildPath(kPlugin));
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
        // The plug-ins write lines of every weight at their error level: no level word is shown.
        EXPECT_EQ(r.output.find("error:"), std::string::npos) << r.output;
        // Removed so that a later case does not inherit the failure; where no marker was written
        // the call has no effect.
        std::remove(root("/fail").c_str());
    }
}

TEST(MovaraHost, APluginThatCannotRunEndsWithTwo) {
    zelko::testing::ScratchRoot root;
    EXPECT_EQ(runHost(root, root("/missing.so")).status, 2);
    // A shared object without the entry point.
    EXPECT_EQ(runHost(root, buildPath("platform/movara/movara_test_no_entry.so")).status, 2);
    // Bad usage shares status 2 with a plug-in that cannot be run: here an unknown flag, next no
    // operand at all.
    EXPECT_EQ(runHost(root, "--no-such-flag " + buildPath(kPlugin)).status, 2);
    EXPECT_EQ(runHost(root, "").status, 2);
    root.writeFile("/no-object", "");
    HostRun r = runHost(root, buildPath(kPlugin));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("made no principal object"), std::string::npos) << r.output;
}

TEST(MovaraHost, LogLinesReachTheHostsFunctionFormatted) {
    zelko::testing::ScratchRoot root;
    std::vector<std::pair<int, std::string>> lines;
    std::string why;
    auto result = platform::movara::runPlugin(
        buildPath(kPlugin), platform::movara::HostFlags{true, false, false, false},
        [&](const void* caller, int level, const std::string& line) {
            (void)caller;
            // Runs while the plug-in object's mutex is held, so it only appends and must not log
            // through that object.
            lines.emplace_back(level, line);
        },
        &why);
    EXPECT_EQ(result, platform::movara::RunResult::Succeeded) << why;
    // The constructor's line came before the host had set its function, and was kept for it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(3, std::string("TestMigrator: made by its entry point")));
    EXPECT_EQ(lines[1], std::make_pair(5, std::string("TestMigrator: upgrade 1 backup 0 cloud 0 other device 0")));
}

}  // namespace
