/*
 * Exercises the PVWeskarn migrator both through the host, which loads Weskarn.so, and directly in
 * the test process with hand-made items and a captured log. Both ways use the fixture's root and
 * the daemon from start(), whose log shows whether the data-protection update was really made.
 * Together they check that a failed item or update fails the run while the remaining work is still
 * done.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installation/migrators/PVWeskarn.h"
#include "installation/migrators/tests/MigratorHostTest.h"
#include "platform/appregistry/AppRegistry.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

class Weskarn : public MigratorHostTest {};

// The item list is empty here, so the exit status depends on the entitlement alone: 0 with it, 1
// without. One daemon serves both cases, so its log covers both runs.
TEST_F(Weskarn, TheHostRunsItAgainstProvisdWithNoPathsToMove) {
    struct Case {
        const char* what;
        bool entitled;
        int status;
    } cases[] = {{"entitled", true, 0}, {"not entitled for the data-protection update", false, 1}};
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        entitleHost(c.entitled ? std::vector<std::string>{"DataMigratorUpdateDataProtection"}
                               : std::vector<std::string>{});
        HostRun r = runHost("Weskarn.so", {"--did-upgrade"});
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(contains(r.output, "PVWeskarn: 0 paths to migrate\n")) << r.output;
        EXPECT_FALSE(contains(r.output, "Moving")) << r.output;
        // The container migration runs (and succeeds) either way.
        EXPECT_FALSE(contains(r.output, "Failed to perform container data migration")) << r.output;
        // Comparing with !c.entitled checks both directions: the line must appear without the
        // entitlement and be absent with it.
        EXPECT_EQ(contains(r.output, "PVWeskarn: Failed to update container data protection\n"), !c.entitled)
            << r.output;
        EXPECT_EQ(contains(r.output, "PVWeskarn: Returning migration failed."), !c.entitled) << r.output;
    }
    // The update the entitled run asked for was made.
    EXPECT_EQ(count(daemonLog(), "Updating system app data container protection"), 1u) << daemonLog();
}

TEST_F(Weskarn, ItemsMoveIntoTheirAppsDataContainers) {
    entitleFor({"DataMigratorUpdateDataProtection"});
    start();
    const std::string container = root("/containers/a");
    // Only Library is created in the container. The first run needs it to be there, and the second
    // needs NoSuchDirectory to be absent.
    fs::create_directories(container + "/Library");
    platform::Error e;
    ASSERT_TRUE(platform::appregistry::registerApplicationDictionary(
        Value::dictionary({{"QMBundleIdentifier", "com.example.a"},
                           {"Path", root("/apps/A.app")},
                           {"ApplicationType", "System"},
                           {"Container", container}}),
        &e));
    root.writeFile("/old/Preferences.plist", "prefs");

    std::vector<std::string> lines;
    auto run = [&](std::vector<PVWeskarn::Item> items) {
        PVWeskarn migrator(std::move(items));
        lines.clear();
        migrator.setLogFunction([&](const void*, int level, const std::string& line) {
            EXPECT_EQ(level, 3);
            lines.push_back(line);
        });
        return migrator.performMigration();
    };
    auto logged = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };

    // A moved item, and one whose source is gone: both count as moved.
    EXPECT_TRUE(run({{"com.example.a", root("/old/Preferences.plist"), "Library/Preferences.plist"},
                     {"com.example.a", root("/old/Gone"), "Library/Gone"}}));
    EXPECT_EQ(lines.front(), "PVWeskarn: 2 paths to migrate");
    EXPECT_TRUE(logged("PVWeskarn: For com.example.a: Moving " + root("/old/Preferences.plist") + " to " + container +
                       "/Library/Preferences.plist"));
    EXPECT_EQ(root.readFile("/containers/a/Library/Preferences.plist"), "prefs");
    EXPECT_FALSE(fs::exists(root("/old/Preferences.plist")));

    // An app the registry does not know, and a move that fails, fail the run after the rest ran.
    root.writeFile("/old/Item", "x");
    // The unknown app comes first, so the failure logged for com.example.a proves that the loop
    // went on after it. Both items share a source that must still exist for the second one: a
    // missing source would count as moved and hide the failure.
    EXPECT_FALSE(run({{"com.example.unknown", root("/old/Item"), "Library/Item"},
                      {"com.example.a", root("/old/Item"), "NoSuchDirectory/Item"}}));
    EXPECT_TRUE(logged("PVWeskarn: Failed to lookup app proxy for com.example.unknown : (null)"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("PVWeskarn: For com.example.a: failed to move item from " + root("/old/Item"), 0) == 0;
    }));
    EXPECT_FALSE(logged("PVWeskarn: Failed to update container data protection"));
    EXPECT_EQ(lines.back().rfind("PVWeskarn: Returning migration failed.", 0), 0u);
    // Two runs, two updates: failed items do not keep the update from being made.
    EXPECT_EQ(count(daemonLog(), "Updating system app data container protection"), 2u);
}

TEST_F(Weskarn, ACountBeyondTheListStopsAtItsEnd) {
    entitleFor({"DataMigratorUpdateDataProtection"});
    start();
    PVWeskarn migrator;
    EXPECT_EQ(migrator.countItemsToMigrate(), 0u);
    // The count is set apart from the list, which stays empty. Comparing the whole log below shows
    // that 3 is announced and nothing is tried for the absent entries.
    migrator.setCountItemsToMigrate(3);
    std::vector<std::string> lines;
    migrator.setLogFunction([&](const void*, int, const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(migrator.performMigration());
    EXPECT_EQ(lines, std::vector<std::string>{"PVWeskarn: 3 paths to migrate"});
}

}  // namespace
