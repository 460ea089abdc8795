// provisd as a real process below the scratch root, with the helper service beside it; this
// test program is its client through the installation client library, entitled per test.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <functional>
#include <sstream>

#include "daemon/PVDaemonStartup.h"
#include "installation/client/PVInstallationClient.h"
#include "installation/lib/PVBundleMetadata.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/appregistry/AppRegistry.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/Notify.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"

#include "daemon/tests/ProvisdProcessTest.h"

namespace {

namespace fs = std::filesystem;
namespace P = ProvisiaInstallerProtocol;
using platform::URL;
using platform::Value;
using platform::Error;
using helper_testing::buildPath;
using helper_testing::Process;

// Adds to the process fixture the steps that several tests share. start(), connect(), entitleFor()
// and the log readers are inherited, and the tests set the entitlement before they connect.
class Service : public ProvisdProcessTest {
  protected:
    // Installs com.example.a (a user app) through the daemon.
    void installThroughDaemon(PVInstallationClient& client, const std::string& version) {
        // The assertions here end this helper alone: a failed install is recorded as a failure,
        // but the calling test goes on with its next line.
        auto r = client.installURL(URL::fileURL(zipPackage(version)));
        ASSERT_TRUE(r.ok()) << r.error->description();
        ASSERT_EQ(installedVersion(), version);
    }
    // Looks the data container up without creating it, so an empty string means that the app has
    // none. Callers that need the path after an uninstall must take it beforehand.
    std::string dataPath(const std::string& id = "com.example.a") {
        auto data = PVContainer::containerWithIdentifier<PVDataContainer>(id, 2, false, nullptr, nullptr);
        return data ? data->containerURL()->path() : std::string();
    }
    // Reads the identifiers in the receipt's order. A receipt without the array gives an empty
    // list, just as one with an empty array does; an entry that is present must carry a string
    // identifier.
    static std::vector<std::string> removedIdentifiers(const Value& receipt) {
        std::vector<std::string> out;
        if (const Value* a = receipt.get(kPVUninstallResultRemovedAppInfoArrayKey))
            for (const Value& item : *a->asArray()) out.push_back(*item.get("QMBundleIdentifier")->asString());
        return out;
    }
    // Opens the named semaphore without O_CREAT, so that looking for the marker can't make it.
    // Closing it drops this process's handle and leaves the name in place for the daemon.
    static bool firstBootMarkerExists() {
        sem_t* s = sem_open(PVDaemonStartup::firstBootSemaphoreName().c_str(), 0);
        if (s == SEM_FAILED) return false;
        sem_close(s);
        return true;
    }
};

// Arguments each operation accepts, for the table of entitlements.
platform::tavel::Arguments minimalArguments(std::string_view selector, const std::string& scratch) {
    // The arguments need only be good enough to tell a refusal for want of entitlement from any
    // other outcome. An entitled install of missing.zip still fails, but with another error, and
    // that is enough for the table. A selector not named here gets no arguments.
    Value none;
    Value id("com.example.a");
    if (selector == P::kInstall) return {Value(URL::fileURL(scratch + "/missing.zip")), none};
    if (selector == P::kUninstall) return {Value::array({id}), none};
    if (selector == P::kLookupUninstalled || selector == P::kLookupSystemAppState ||
        selector == P::kFetchInstalledApps || selector == P::kEnumerateInstalledApps ||
        selector == P::kUpdateAppDataProtection)
        return {none};
    if (selector == P::kClearUninstalled) return {Value::array({id}), none};
    if (selector == P::kUpdateSystemAppState) return {id, Value(0)};
    if (selector == P::kFetchInstalledDeveloperApps) return {Value(scratch + "/nowhere")};
    // A kind of usage is asked for because a request without one is refused with an error of its
    // own, as the argument table in a later test shows.
    if (selector == P::kFetchDiskUsage) return {Value::array({id}), Value::dictionary({{"StaticDiskUsage", true}})};
    if (selector == P::kProcessRestoredContainer) return {id, Value(2), none};
    if (selector == P::kRegisterSafeHarbor) return {Value(scratch + "/missing"), id, Value(2), none};
    if (selector == P::kRemoveSafeHarbor) return {id, Value(2), none};
    if (selector == P::kListSafeHarbors) return {Value(2), none};
    if (selector == P::kCheckCapabilities) return {Value(Value::Dictionary{}), none};
    if (selector == P::kUpdateJubrelMetadata) return {id, none, Value::data("<plist/>")};
    if (selector == P::kUpdatePlaceholderMetadata) return {id, Value(0u), Value(0u), none, Value(0u)};
    if (selector == P::kGetAppMetadata) return {id};
    if (selector == P::kSnapshotZJApp) return {id, Value(URL::fileURL(scratch + "/snapshot")), none};
    return {};
}

// Code 2 alone is not taken as proof: the legacy string has to say NotEntitled as well. The key is
// counted before at() reads it, since at() throws on a missing key. A successful reply gives
// false.
bool notEntitled(const PVInstallationClient::Reply& r) {
    return r.error && r.error->is(PVInstallerErrorDomain, 2) &&
           r.error->userInfo().count("LegacyErrorString") && r.error->userInfo().at("LegacyErrorString") == Value("NotEntitled");
}

// Calls each operation that replies twice: first holding all the names but its own, which must be
// refused, then holding its own name alone, which must get past the entitlement check. The first
// round catches an operation that accepts another's name, the second one that asks for more than
// its own.
TEST_F(Service, EveryOperationNeedsItsOwnNameInTheEntitlement) {
    std::vector<std::string> all;
    // An empty name marks an operation that needs no entitlement, so it is kept out of the list.
    for (const auto& op : P::operations())
        if (*op.spi) all.push_back(op.spi);
    start();
    for (const auto& op : P::operations()) {
        if (op.replyCount == 0) continue;  // the test exit, below
        SCOPED_TRACE(op.selector);
        // The name is filtered out by its text, so if two operations share a name, neither
        // occurrence is left in the list and the refusal is still a fair expectation.
        std::vector<std::string> others;
        for (const auto& s : all)
            if (s != op.spi) others.push_back(s);
        for (bool allowed : {false, true}) {
            entitleFor(allowed ? std::vector<std::string>{op.spi} : others);
            // A new client for each round makes the delivery count start again at zero, which the
            // check of exactly 1 or 0 below depends on.
            auto client = connect();
            ASSERT_TRUE(client);
            // For an operation with an empty name the expected value is false in both rounds, as
            // the second operand is the terminating zero character. For a named one it is true in
            // the first round and false in the second.
            auto r = client->call(op.selector, minimalArguments(op.selector, root.path()));
            // The capabilities check needs no name at all.
            EXPECT_EQ(notEntitled(r), !allowed && *op.spi) << (r.error ? r.error->description() : "no error");
            // A refusal of an operation that replies after its messages still ends them first.
            EXPECT_EQ(client->deliveryCompleteCount(), op.afterMessages ? 1u : 0u);
        }
    }

    // The test exit: refused, the daemon goes on (the next call on the connection is answered);
    // allowed, it ends with status 1.
    std::vector<std::string> allButExit;
    for (const auto& s : all)
        if (s != "UnitTestRunner") allButExit.push_back(s);
    // The list lacks just the name of the test exit, so a daemon that ended here would have
    // accepted some other name for it.
    entitleFor(allButExit);
    auto client = connect();
    client->dieForTesting();
    // The exit request has no reply to look at, so a second call has to show its effect. The
    // capabilities check serves for that because it needs no name itself and can't be refused for
    // the entitlement in force.
    EXPECT_FALSE(client->checkCapabilities(Value(Value::Dictionary{})).error);
    EXPECT_TRUE(daemon->running());
    entitleFor({"UnitTestRunner"});
    client = connect();
    client->dieForTesting();
    // Waiting for the status tells the ordered exit from a crash, which would also have ended the
    // process.
    EXPECT_EQ(daemon->wait(), 1);
}

// Sends requests with bad arguments over one connection and checks which complaint comes back.
// Where the order of the checks is the point, more than one argument is bad: the clear request
// passes 1 as options and 2 as identifiers, and has to complain of the options.
TEST_F(Service, ArgumentsAreCheckedInOrderBeforeAnyWork) {
    std::vector<std::string> all;
    for (const auto& op : P::operations())
        if (*op.spi && std::string(op.spi) != "InstallForDataMigrator") all.push_back(op.spi);
    // Everything but the option entitlements of install.
    entitleFor(all);
    start();
    auto client = connect();
    ASSERT_TRUE(client);
    // The package exists but is no archive. The cases that use it are about the form of a request,
    // so they must be answered before its content matters.
    root.writeFile("/incoming/pkg.zip", "not a zip");
    // The link gives the same existing file a second path, so the refusal of that path can't be
    // put down to a missing file.
    fs::create_symlink(root("/incoming"), root("/via-link"));
    const std::string pkg = root("/incoming/pkg.zip");
    Value none, id("com.example.a");
    // One case expects code 2 and the others 25, so the code says little by itself. The text,
    // which has to occur somewhere in the description, is what shows that the intended check
    // answered.
    struct Case {
        const char* name;
        const char* selector;
        platform::tavel::Arguments arguments;
        int64_t code;
        const char* text;
    } cases[] = {
        {"options not a dictionary come before option entitlements", P::kInstall,
         {Value(URL::fileURL(pkg)), Value("SkipBlacklist")}, 25, "Options provided was not a dictionary"},
        {"any SkipBlacklist value needs the migrator entitlement", P::kInstall,
         {Value(URL::fileURL(pkg)), Value::dictionary({{"SkipBlacklist", false}})}, 2, "InstallForDataMigrator"},
        {"carrier bundles are refused before the URL is looked at", P::kInstall,
         {none, Value::dictionary({{"PackageType", "CarrierBundle"}})}, 25, "carrier bundles"},
        {"no URL", P::kInstall, {Value("a string"), none}, 25, "URL provided to install was not a URL or was nil"},
        {"a package reached through a link", P::kInstall, {Value(URL::fileURL(root("/via-link/pkg.zip"))), none}, 25,
         "not a canonical path"},
        {"a package path with a dot-dot", P::kInstall,
         {Value(URL::fileURL(root("/incoming/../incoming/pkg.zip"))), none}, 25, "not a canonical path"},
        {"identifiers not all strings", P::kUninstall, {Value::array({id, Value(3)}), none}, 25,
         "Identifers provided was not an array of strings"},
        {"an identifier with path syntax", P::kUninstall, {Value::array({Value("../x")}), none}, 25,
         "Identifier \"../x\" is not a valid app identifier"},
        {"an empty identifier among good ones", P::kFetchDiskUsage, {Value::array({id, Value("")}), none}, 25,
         "Identifier \"\" is not a valid app identifier"},
        {"a missing package is named with the reason", P::kInstall,
         {Value(URL::fileURL(root("/incoming/nope.zip"))), none}, 25, "nope.zip was refused: No such file or directory"},
        {"clear: options before identifiers", P::kClearUninstalled, {Value(1), Value(2)}, 25,
         "Options provided was not a dictionary"},
        {"state 5", P::kUpdateSystemAppState, {id, Value(5)}, 25, "Unknown value for appState key : 5"},
        {"state -1", P::kUpdateSystemAppState, {id, Value(-1)}, 25, "Unknown value for appState key : 4294967295"},
        {"type 0", P::kRemoveSafeHarbor, {id, Value(0), none}, 25, "did not correspond to a defined container"},
        {"type 14", P::kRemoveSafeHarbor, {id, Value(14), none}, 25, "did not correspond to a defined container"},
        {"type 1 is a class but no harbor", P::kRemoveSafeHarbor, {id, Value(1), none}, 25,
         "Safe harbors are not supported for container type 1"},
        {"type 13 is a class but no harbor", P::kListSafeHarbors, {Value(13), none}, 25,
         "Safe harbors are not supported for container type 13"},
        {"list: options before type", P::kListSafeHarbors, {Value(0), Value(1)}, 25,
         "Options parameter was not a dictionary"},
        {"harbor path through a link", P::kRegisterSafeHarbor, {Value(root("/via-link")), id, Value(2), none}, 25,
         "not a canonical path"},
        {"harbor path inside the daemon's home", P::kRegisterSafeHarbor,
         {Value(helper_testing::realPath(root("/private/var/provisd"))), id, Value(2), none}, 25,
         "inside a protected directory"},
        {"metadata data not data", P::kUpdateJubrelMetadata, {id, none, Value("text")}, 25,
         "plistData parameter was not a data object"},
        {"placeholder metadata numbers", P::kUpdatePlaceholderMetadata, {id, Value("x"), Value(0u), none, Value(0u)},
         25, "were not unsigned numbers"},
        {"placeholder metadata error", P::kUpdatePlaceholderMetadata, {id, Value(0u), Value(0u), Value(3), Value(0u)},
         25, "underlyingError parameter was not an error"},
        {"snapshot destination exists", P::kSnapshotZJApp, {id, Value(URL::fileURL(pkg)), none}, 25, "exists already"},
        {"snapshot destination through a link", P::kSnapshotZJApp,
         {id, Value(URL::fileURL(root("/via-link/new"))), none}, 25, "not a canonical path"},
        {"disk usage without a kind", P::kFetchDiskUsage, {Value::array({id}), none}, 25,
         "No usage type to fetch specified."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client->call(c.selector, c.arguments);
        // The loop stops at a request that succeeds, because the lines below dereference the
        // error.
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code(), c.code) << r.error->description();
        // Some texts show how a number is read: state -1 is reported as 4294967295, which is 2^32
        // - 1, so the refused value is printed as an unsigned 32-bit number.
        EXPECT_NE(r.error->description().find(c.text), std::string::npos) << r.error->description();
    }
    // A refused install or snapshot must leave the client's file where it was, including in the
    // case that names it as the snapshot's destination.
    EXPECT_TRUE(fs::exists(pkg));
}

// Follows one app through an install, two usage queries and an upgrade by delta package, all over
// the same connection. The payload's size is chosen so that both the usage figure and the patched
// content can be checked.
TEST_F(Service, AClientInstallsWithProgressThenAsksForDiskUsage) {
    entitleFor({"InstallForOrrivane", "CopyDiskUsageForOrrivane"});
    start();
    std::vector<uint64_t> percents;  // outlives the client, whose handler fills it
    auto client = connect();
    ASSERT_TRUE(client);
    // A percentage that is no unsigned number is recorded as 0. Coming after a higher value, such
    // as 40, it would fail the sort check below instead of going unnoticed.
    client->setProgressHandler([&](const Value& p) { percents.push_back(p.get(kPVCallbackPercentCompleteKey)->asUInt().value_or(0)); });
    // The payload of 100000 bytes gives the static usage a known lower bound further down.
    auto r = client->installURL(URL::fileURL(zipPackage("1.0", {{"payload", std::string(100000, 'p')}})));
    ASSERT_TRUE(r.ok()) << r.error->description();
    // Every message came before the reply, in order.
    EXPECT_EQ(client->deliveryCompleteCount(), 1u);
    ASSERT_FALSE(percents.empty());
    // Equal neighbours count as sorted, so a percentage may be repeated but must not fall.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // The messages stop at 90. The end of the work is told by the reply, not by a message with
    // 100.
    EXPECT_EQ(percents.back(), 90u);
    const Value* records = r.result.get(kPVInstallResultInstalledAppInfoArrayKey);
    ASSERT_TRUE(records && records->asArray());
    EXPECT_EQ(records->asArray()->size(), 1u);
    EXPECT_EQ(installedVersion(), "1.0");

    auto usage = client->fetchDiskUsage({"com.example.a", "com.example.unknown"},
                                        Value::dictionary({{"StaticDiskUsage", true}, {"DynamicDiskUsage", true}}));
    ASSERT_TRUE(usage.ok()) << usage.error->description();
    const Value* a = usage.result.get("com.example.a");
    ASSERT_TRUE(a) << "no usage of the installed app";
    // The bundle holds other files besides the payload, so its size is compared with a lower bound
    // and not with an exact number.
    EXPECT_GE(a->get("StaticDiskUsage")->asUInt().value_or(0), 100000u);
    EXPECT_TRUE(a->get("DynamicDiskUsage"));
    EXPECT_FALSE(a->get("SharedDiskUsage"));
    // An identifier of no app is left out rather than reported as using nothing.
    EXPECT_FALSE(usage.result.get("com.example.unknown"));
    usage = client->fetchDiskUsage({"com.example.a"}, Value::dictionary({{"SharedDiskUsage", true}}));
    ASSERT_TRUE(usage.ok());
    // Comparing the whole dictionary also proves that the kinds not asked for are absent. A kind
    // that was asked for but has nothing to count is reported as 0, while an unknown identifier is
    // left out altogether.
    EXPECT_EQ(usage.result, Value::dictionary({{"com.example.a", Value::dictionary({{"SharedDiskUsage", Value(0u)}})}}));

    // An upgrade by a delta package through the daemon.
    const std::string old = installedPath();
    fs::create_directories(root("/new"));
    fs::copy(old, root("/new/A.app"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Writes version 2.0 over the copy. The payload keeps its length of 99999 + 1 bytes and
    // differs from the old one in the last byte alone.
    makeApp("/new/A.app", "com.example.a", "2.0", {{"payload", std::string(99999, 'p') + "q"}});
    // The package helpers take paths below the scratch root, so the root's prefix is cut off the
    // absolute path: <root>/x becomes /x.
    packages.delta(old.substr(root.path().size()), "/new/A.app", "/incoming/delta", "com.example.a", "1.0 ");
    r = client->installURL(URL::fileURL(root("/incoming/delta"), true));
    ASSERT_TRUE(r.ok()) << r.error->description();
    EXPECT_EQ(installedVersion(), "2.0");
    // The path is asked for again, as an upgrade need not keep the old one. Comparing all 100000
    // bytes shows that the unchanged part survived the patch along with the new last byte.
    EXPECT_EQ(root.readFile(installedPath().substr(root.path().size()) + "/payload"), std::string(99999, 'p') + "q");
}

// Checks an uninstall in two stages: what the reply and its messages say, and what is left on disk
// once the deletion notification has come.
TEST_F(Service, UninstallRemovesTheContainersThenPostsDeletionComplete) {
    entitleFor({"InstallForOrrivane", "UninstallForOrrivane"});
    start();
    std::vector<std::string> statuses;  // outlives the client, whose handler fills it
    auto client = connect();
    ASSERT_TRUE(client);
    installThroughDaemon(*client, "1.0");
    // Both paths are read before the uninstall, since afterwards there is no container left to ask
    // for them.
    const std::string bundle = installedContainer()->containerURL()->path(), data = dataPath();
    ASSERT_FALSE(data.empty());
    platform::notify::Token token;
    // Registered before the request is sent, so that a post made soon after the reply can't be
    // missed.
    ASSERT_EQ(platform::notify::registerCheck("com.zelko.mobile.application_deletion_complete", token), 0u);
    bool posted = false;
    platform::notify::check(token, posted);

    // The handler is set after the install, which keeps the install's own statuses out of the list
    // compared below.
    client->setProgressHandler([&](const Value& p) { statuses.push_back(*p.get(kPVCallbackStatusKey)->asString()); });
    auto r = client->uninstallIdentifiers({"com.example.a"});
    ASSERT_TRUE(r.ok()) << r.error->description();
    EXPECT_EQ(removedIdentifiers(r.result), std::vector<std::string>{"com.example.a"});
    EXPECT_EQ(statuses, (std::vector<std::string>{"RemovingApplication", "GeneratingApplicationMap"}));
    // The count runs over the life of the client: one for the install and one for the uninstall.
    EXPECT_EQ(client->deliveryCompleteCount(), 2u);
    // The containers go after the reply; the notification says when.
    for (int i = 0; i < 3000 && !posted; ++i) {
        // At most 3000 rounds of 10 ms, so a notification that never comes fails the test after
        // about 30 seconds instead of hanging it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        platform::notify::check(token, posted);
    }
    platform::notify::cancel(token);
    // The file checks below mean something only once the notification has arrived, hence an
    // assertion that ends the test here.
    ASSERT_TRUE(posted);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(installedContainer());
    // The tabs at both ends make the match cover whole fields, so a record for com.example.ab
    // would not satisfy it.
    EXPECT_NE(transactions().find("\t11\t7\t2\t1\tcom.example.a\t"), std::string::npos) << transactions();
}

// Runs the uninstall options against one app in a fixed order, installing it again only where the
// case before removed it. With this table the app is installed three times, as 1.0, 2.0 and 3.0.
TEST_F(Service, UninstallOptionRules) {
    entitleFor({"InstallForOrrivane", "UninstallForOrrivane"});
    start();
    std::vector<uint64_t> percents;  // outlives the client, whose handler fills it
    auto client = connect();
    ASSERT_TRUE(client);
    client->setProgressHandler(
        [&](const Value& p) { percents.push_back(p.get(kPVCallbackPercentCompleteKey)->asUInt().value_or(0)); });
    // removed is compared only when the call succeeds, and dataKept only when the app stays. For
    // an app that goes, the files may still be there when the reply arrives.
    struct Case {
        const char* name;
        std::vector<std::string> identifiers;
        Value options;
        int64_t code;  // 0: success
        std::vector<std::string> removed;
        bool stillInstalled;
        bool dataKept;
    } cases[] = {
        {"user data only with a placeholder option", {"com.example.a"},
         Value::dictionary({{"UserDataOnly", true}, {"Placeholder", true}}), 25, {}, true, true},
        {"placeholder only, on a full install", {"com.example.a"}, Value::dictionary({{"Placeholder", true}}), 0, {},
         true, true},
        {"user data only", {"com.example.a"}, Value::dictionary({{"UserDataOnly", true}}), 0, {}, true, false},
        {"an option that is not the number YES counts as unset", {"com.example.a"},
         Value::dictionary({{"Placeholder", "yes"}}), 0, {"com.example.a"}, false, false},
        {"parallel placeholder if one exists, without one", {"com.example.a"},
         Value::dictionary({{"ParallelPlaceholderOnlyIfExists", true}}), 0, {"com.example.a"}, false, false},
        {"only an unknown app", {"com.example.none"}, Value(), 26, {}, true, true},
        {"a known and an unknown app", {"com.example.none", "com.example.a"}, Value(), 0, {"com.example.a"}, false,
         false},
    };
    // Rises with each install, so that no install repeats a version used before.
    int version = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!installedContainer()) installThroughDaemon(*client, std::to_string(version++) + ".0");
        const std::string data = dataPath();
        // Written afresh for every case, because an earlier one may have wiped the user data while
        // leaving the app installed.
        root.writeFile(data.substr(root.path().size()) + "/Documents/note", "user data");
        // The install above reports through the same handler. Without clearing, its last
        // percentage would stand before the uninstall's first one, and a fall from 90 to a lower
        // number would fail the sort check.
        percents.clear();
        auto r = client->uninstallIdentifiers(c.identifiers, c.options);
        // An unknown identifier is an error only when nothing else was named: alone it gives 26,
        // while beside com.example.a it is passed over and the call succeeds with the known app in
        // the receipt.
        if (c.code) {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->code(), c.code) << r.error->description();
        } else {
            ASSERT_TRUE(r.ok()) << r.error->description();
            EXPECT_EQ(removedIdentifiers(r.result), c.removed);
        }
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(bool(installedContainer()), c.stillInstalled);
        if (c.stillInstalled) {
            EXPECT_EQ(fs::exists(data + "/Documents/note"), c.dataKept);
        }
    }
}

// A second provisd, or a second helper, on the root is refused before it does anything: it
// exits 1 saying why on standard error, the first's socket and log stay as they were, and the
// first still answers.
TEST_F(Service, ASecondDaemonOnTheRootIsRefusedAndTouchesNothing) {
    entitleFor({"CopyInstalledAppsForOrrivane"});
    start();
    // Taken before the second processes run, for comparison with the whole log at the end.
    const std::string logged = diskLog();
    // Identifies a file by device and inode, so that a new socket bound at the same path can be
    // told from the first. lstat looks at the path itself and not through a link. A path that
    // can't be examined gives a pair of zeros.
    auto identity = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? std::pair{st.st_dev, st.st_ino} : std::pair<dev_t, ino_t>{};
    };
    struct Case {
        const char* program;
        const char* name;
        const char* service;
    } cases[] = {{"daemon/provisd", "provisd", "com.zelko.mobile.provisd"},
                 {"installation/helper/ProvisiaHelperService", "ProvisiaHelperService",
                  "com.zelko.ProvisiaHelperService"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string socket = root(std::string("/var/run/tavel/") + c.service);
        const auto before = identity(socket);
        // Without this check, a socket missing both before and after would compare equal and pass.
        ASSERT_NE(before.second, 0u);
        const std::string out = root(std::string("/second-") + c.name + ".out");
        // The program's output goes to a file of its own, so what it says can be read apart from
        // the first process's.
        Process second({buildPath(c.program)}, out);
        for (int i = 0; i < 3000 && second.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(second.running()) << "it ran on";
        EXPECT_EQ(second.wait(), 1);
        const std::string said = helper_testing::readAll(out);
        // rfind with position 0 can match only at the start, so this asks whether the output
        // begins with the program's name and the service it could not serve.
        EXPECT_EQ(said.rfind(std::string(c.name) + ": cannot serve " + c.service + ": ", 0), 0u) << said;
        EXPECT_NE(said.find("is already served"), std::string::npos) << said;
        // One newline means one line: the refusal is all that the second process printed.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(identity(socket), before);
    }
    // Not a line of the second's in the first's log.
    EXPECT_EQ(diskLog(), logged);
    auto client = connect();
    ASSERT_TRUE(client);
    // The sockets may be untouched and the daemon still stuck, so a real request on a new
    // connection closes the test.
    auto r = client->fetchInstalledApps();
    EXPECT_TRUE(r.ok()) << r.error->description();
}

// Asks for the installed apps in two ways, as one reply and as a message per app, and follows the
// map file that the first way leaves on disk and the second takes away.
TEST_F(Service, FetchAndEnumerateInstalledApps) {
    entitleFor({"InstallForOrrivane", "CopyInstalledAppsForOrrivane", "EnumerateInstalledAppsForOrrivane"});
    start();
    std::vector<std::string> enumerated;  // outlives the client, whose handler fills it
    auto client = connect();
    ASSERT_TRUE(client);
    installThroughDaemon(*client, "1.0");
    auto r = client->fetchInstalledApps();
    ASSERT_TRUE(r.ok()) << r.error->description();
    // The groups must be in the answer even though the test installs nothing but a user app, so a
    // reader needn't handle a missing key.
    for (const char* key : {"System", "Duralis", "Internal", "User", "VPNPlugin", "ExtensoPlugin", "Framework",
                            "SystemAppPlaceholder", "PartialResultReturned"})
        EXPECT_TRUE(r.result.get(key)) << key;
    EXPECT_EQ(*r.result.get("PartialResultReturned"), Value(false));
    const Value* user = r.result.get("User");
    ASSERT_TRUE(user && user->get("com.example.a"));
    EXPECT_EQ(*user->get("com.example.a")->get("Path"), Value(installedPath()));
    // The receipt is kept where the registry's rebuild reads it.
    const std::string map = PVGlobalConfiguration::sharedInstance().dataDirectory().path() + "/LastOrrivaneMap.plist";
    // The map is read by Python's own plist module, so the check does not rest on the plist code
    // that the test links. sorted() over the dictionary gives its keys, which makes the printed
    // line independent of their order.
    root.writeFile("/read_map.py",
                   "import plistlib, sys\nm = plistlib.load(open(sys.argv[1], 'rb'))\n"
                   "print(sorted(m['User']), m['PartialResultReturned'])\n");
    ASSERT_TRUE(zelko::testing::runCommand("python3 " + root("/read_map.py") + " " + map + " > " + root("/map.out")));
    EXPECT_EQ(root.readFile("/map.out"), "['com.example.a'] False\n");

    // Reports that carry an error add nothing to the list, so an app reported only with an error
    // shows up as missing in the comparison below.
    client->setEnumerateHandler([&](const Value& app, const std::optional<platform::Error>& e) {
        if (!e) enumerated.push_back(*app.get("QMBundleIdentifier")->asString());
    });
    r = client->enumerateInstalledApps();
    ASSERT_TRUE(r.ok()) << r.error->description();
    EXPECT_EQ(enumerated, std::vector<std::string>{"com.example.a"});
    // One for the install and one for the enumeration. The fetch in between sends no messages
    // ahead of its reply and adds nothing.
    EXPECT_EQ(client->deliveryCompleteCount(), 2u);
    // The fetch wrote this file earlier in the test, so its absence shows that the enumeration
    // removed it.
    EXPECT_FALSE(fs::exists(map));
}

// The daemon keeps the map it wrote: a fetch with the same answer leaves the file as it is; an
// upgrade, or the file gone, writes it again.
TEST_F(Service, TheLastMapIsWrittenAgainOnlyWhenTheAnswerOrTheFileChanged) {
    entitleFor({"InstallForOrrivane", "CopyInstalledAppsForOrrivane"});
    start();
    auto client = connect();
    ASSERT_TRUE(client);
    installThroughDaemon(*client, "1.0");
    const std::string map = PVGlobalConfiguration::sharedInstance().dataDirectory().path() + "/LastOrrivaneMap.plist";
    // The user apps of the answer, and whether the map holds the same.
    auto fetch = [&](bool& mapMatches) {
        // The map is read straight after the reply, so it must be complete by then. The flag also
        // becomes false when the file or its user group is missing, and the result is a null value
        // when the answer has no user group.
        auto r = client->fetchInstalledApps();
        EXPECT_TRUE(r.ok()) << r.error->description();
        const Value* user = r.ok() ? r.result.get("User") : nullptr;
        auto m = platform::plist::readFile(map);
        mapMatches = user && m && m->get("User") && *m->get("User") == *user;
        return user ? *user : Value();
    };
    // A new file put at the same path has another inode number, so comparing numbers shows whether
    // the map was replaced. 0 stands for no file.
    auto inode = [&] {
        struct stat st {};
        return ::stat(map.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    bool matches = false;
    const Value before = fetch(matches);
    EXPECT_TRUE(matches);
    const ino_t first = inode();
    // Two missing files would both give 0 and look like an untouched map, so a real number is
    // required before comparing.
    ASSERT_NE(first, ino_t(0));
    fetch(matches);
    EXPECT_TRUE(matches);
    EXPECT_EQ(inode(), first) << "the same answer rewrote the map";
    installThroughDaemon(*client, "2.0");
    // Makes sure that the upgrade really alters the answer. If it did not, a stale map would match
    // as well and the next check would prove nothing.
    EXPECT_NE(fetch(matches), before) << "the upgrade changed nothing the test can see";
    EXPECT_TRUE(matches) << "the upgraded answer is not in the map";
    // Now the answer stays the same and only the file is gone, which separates the two reasons for
    // writing.
    fs::remove(map);
    fetch(matches);
    EXPECT_TRUE(matches) << "the map is written again once it is gone";
}

// The daemon keeps each app's record between fetches; every kind of change to the app shows in
// the next fetch: an upgrade, a patch, a removal, the Info.plist rewritten in place with the same
// size, and a new signature once the signing information is rebuilt.
TEST_F(Service, AKeptRecordGivesWayToEveryChangeOfItsApp) {
    entitleFor({"InstallForOrrivane", "CopyInstalledAppsForOrrivane", "UninstallForOrrivane"});
    start();
    auto client = connect();
    ASSERT_TRUE(client);
    // A signed com.example.a whose entitlements carry `flavour`.
    auto makeApp = [&](const std::string& path, const std::string& version, const std::string& flavour) {
        // Within this test the lambda hides the fixture's function of the same name. The watch app
        // key matters to a later case, which spoils it in place and expects the record to change.
        builder.make(path, "com.example.a",
                     {{"ZJTockitApp", true},
                      {"ZJCompanionAppBundleIdentifier", "com.example.phone"},
                      {"QMBundleVersion", version}});
        auto identity = pki.platformIdentity();
        ASSERT_TRUE(builder.sign(path, "com.example.a",
                                 Value::dictionary({{"application-identifier", "TEAMID1234.com.example.a"},
                                                    {"com.example.flavour", flavour}}),
                                 &identity));
    };
    // Gives each package a source directory and archive of its own, /kept1, /kept2 and so on, so
    // nothing of an earlier package gets into a later one.
    int packagesMade = 0;
    auto install = [&](const std::string& version, const std::string& flavour) {
        const std::string src = "/kept" + std::to_string(++packagesMade);
        makeApp(src + "/Payload/A.app", version, flavour);
        auto r = client->installURL(URL::fileURL(packages.zip(src, src + ".zip")));
        ASSERT_TRUE(r.ok()) << r.error->description();
    };
    // The app's record in a fetch (null when it is not listed).
    auto record = [&](const Value& options = Value()) {
        // A failed fetch also gives a null value, but it has already been recorded as a failure by
        // then.
        auto r = client->fetchInstalledApps(options);
        EXPECT_TRUE(r.ok()) << r.error->description();
        const Value* app = r.ok() && r.result.get("User") ? r.result.get("User")->get("com.example.a") : nullptr;
        return app ? *app : Value();
    };
    // Returns an empty string when the record has no such entitlement, or when it isn't a string,
    // so the comparisons fail plainly instead of following a null pointer.
    auto flavour = [](const Value& app) {
        const Value* f = app.get("Entitlements") ? app.get("Entitlements")->get("com.example.flavour") : nullptr;
        return f && f->asString() ? *f->asString() : std::string();
    };
    // Fetched twice once the files have settled, so that the second answer is the kept one.
    auto kept = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Value first = record();
        Value second = record();
        // The kept answer has to equal the one before it. This also makes sure that a difference
        // seen later comes from the change and not from a record that varies by itself.
        EXPECT_EQ(first, second);
        return second;
    };

    // apply makes the change and check looks at the record fetched right after it. options go to
    // that fetch alone; the fetches before the change use none.
    struct Case {
        const char* change;
        std::function<void()> apply;
        std::function<void(const Value&)> check;
        Value options;
    };
    // The cases build on each other: 1.0 is upgraded to 2.0, patched to 3.0, altered in place
    // twice and then removed. Removal is last because the others need the app installed.
    const std::vector<Case> cases{
        {"upgrade", [&] { install("2.0", "two"); },
         [&](const Value& app) { EXPECT_EQ(flavour(app), "two"); }, Value()},
        {"patch",
         [&] {
             // The delta needs both the installed bundle and its changed copy, so the path is
             // taken and the copy made before anything is installed.
             const std::string old = installedPath();
             fs::remove_all(root("/patched"));
             fs::create_directories(root("/patched"));
             fs::copy(old, root("/patched/A.app"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
             makeApp("/patched/A.app", "3.0", "three");
             fs::remove_all(root("/incoming/delta"));
             packages.delta(old.substr(root.path().size()), "/patched/A.app", "/incoming/delta", "com.example.a",
                            installedVersion() + " ");
             auto r = client->installURL(URL::fileURL(root("/incoming/delta"), true));
             ASSERT_TRUE(r.ok()) << r.error->description();
             ASSERT_EQ(installedVersion(), "3.0");
         },
         [&](const Value& app) { EXPECT_EQ(flavour(app), "three"); }, Value()},
        {"Info.plist rewritten in place, same size",
         [&] {
             const std::string plist = installedPath() + "/Info.plist";
             std::string text = root.readFile(plist.substr(root.path().size()));
             const size_t at = text.find("ZJTockitApp");
             ASSERT_NE(at, std::string::npos);
             // Opening for reading and writing does not truncate, so the file keeps its inode and
             // its size and just one byte changes. The stream closes at the end of the lambda,
             // which puts the byte in the file before the next fetch.
             std::fstream f(plist, std::ios::in | std::ios::out | std::ios::binary);
             // "ZJTockitAp" has 10 characters, so the write lands on the last letter of the key.
             // With the key at offset 200, byte 210 turns from p to X and the key reads
             // ZJTockitApX, which is as long as before.
             f.seekp(std::streamoff(at + std::string("ZJTockitAp").size()));
             f.put('X');
         },
         [&](const Value& app) { EXPECT_FALSE(app.get("TockitVersion")) << "still a watch app"; }, Value()},
        {"signature changed, signing information rebuilt",
         [&] {
             // The installed bundle is signed again where it stands, with the same version and
             // another flavour, so the signature is the only thing that can show the change.
             auto identity = pki.platformIdentity();
             ASSERT_TRUE(builder.sign(installedPath().substr(root.path().size()), "com.example.a",
                                      Value::dictionary({{"application-identifier", "TEAMID1234.com.example.a"},
                                                         {"com.example.flavour", "resigned"}}),
                                      &identity));
         },
         [&](const Value& app) { EXPECT_EQ(flavour(app), "resigned"); },
         Value::dictionary({{"UserRequestedAppDBRebuild", true}})},
        {"removal",
         [&] {
             // Waits until the app can no longer be found, at most 600 times 50 ms or 30 seconds,
             // because the next fetch comes right after.
             auto r = client->uninstallIdentifiers({"com.example.a"});
             ASSERT_TRUE(r.ok()) << r.error->description();
             // The containers go after the reply.
             for (int i = 0; i < 600 && !installedPath().empty(); ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
         },
         [&](const Value& app) { EXPECT_TRUE(app.isNull()) << "a removed app is still listed"; }, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // True just for the first case, as the later ones find the app that the case before left.
        if (installedPath().empty()) install("1.0", "one");
        // The record must be kept by the daemon before the change is made. Otherwise the next
        // fetch would build it anew in any case and show nothing about stale records.
        const Value before = kept();
        // The removal case expects null afterwards, so the record has to be there to begin with.
        ASSERT_FALSE(before.isNull());
        c.apply();
        const Value after = record(c.options);
        // Compared as a whole first; the case's own check then says which field had to change.
        EXPECT_NE(after, before);
        c.check(after);
    }
}

// With one slot configured, holds the first install by a lock, sends a second for another app, and
// proves from the order of the daemon's log that the second waited.
TEST_F(Service, AnInstallBeyondTheConfiguredNumberWaitsForASlot) {
    // Set before the daemon starts, so the limit is in force from its first request on.
    platform::prefs::setAppValue("SimultaneousInstallsNumber", Value(int64_t(1)),
                                 PVGlobalConfiguration::kPreferencesDomain);
    entitleFor({"InstallForOrrivane"});
    start();
    // The first install is held where it takes its termination assertion: this test holds
    // the app's lock as a launch would.
    const std::string lockPath = root("/var/run/apps/termination/com.example.a");
    fs::create_directories(root("/var/run/apps/termination"));
    // A flock lock belongs to the open file, and a child that inherited the descriptor would share
    // it. O_CLOEXEC keeps it out of programs started from here.
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    // The lock has to be held before the first install is sent, or that install could run through
    // before the second arrives.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    // Both requests are user initiated, which gives the log line with QOS_CLASS_USER_INITIATED
    // that the test counts.
    const Value userInitiated = Value::dictionary({{"IsUserInitiated", true}});
    const std::string first = zipPackage("1.0");
    // A different app, so that the lock on com.example.a can't be what holds the second install
    // back.
    makeApp("/src-b/Payload/B.app", "com.example.b", "1.0");
    const std::string second = packages.zip("/src-b", "/incoming/b.zip");
    // Each install blocks its caller until the reply, so the two need a thread and a connection
    // each.
    auto a = connect(), b = connect();
    ASSERT_TRUE(a && b);
    std::optional<Error> aError, bError;
    std::thread ta([&] { aError = a->installURL(URL::fileURL(first), userInitiated).error; });
    std::thread tb;
    // Waits until the line has been logged n times, for at most 30 seconds, and tells whether that
    // happened. The count covers both requests: 1 means that the first has come this far, 2 that
    // both have.
    auto waitForLog = [&](size_t n) {
        for (int i = 0; i < 3000 && count(daemonLog(), "Running installation as QOS_CLASS_USER_INITIATED") < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count(daemonLog(), "Running installation as QOS_CLASS_USER_INITIATED") >= n;
    };
    // The second request is at the slot once the daemon has logged its priority.
    if (waitForLog(1)) {
        // The second is sent only after the first has logged its priority, which fixes the order
        // in which they reach the daemon.
        tb = std::thread([&] { bError = b->installURL(URL::fileURL(second), userInitiated).error; });
        // No fatal assertion may stand between the start of the threads and their joins: it would
        // leave the test with a running std::thread, whose destructor ends the whole program.
        EXPECT_TRUE(waitForLog(2));
    }
    // Released whether or not the lines were seen, since the first install can't finish while the
    // lock is held and the join below would wait for it.
    flock(lock, LOCK_UN);
    close(lock);
    ta.join();
    // The second thread was never started if the first request did not get as far as the log, and
    // joining an empty std::thread throws.
    if (tb.joinable()) tb.join();
    EXPECT_FALSE(aError) << aError->description();
    EXPECT_FALSE(bError) << bError->description();
    // The daemon's own log orders the two: the second installation began only once the first
    // had ended.
    const std::string log = diskLog();
    size_t aEnd = log.find("Install Successful for (com.example.a)");
    size_t bStart = log.find("Install of \"" + second + "\"");
    ASSERT_NE(aEnd, std::string::npos) << log;
    // A missing line gives npos, the largest size_t, which would satisfy the comparison below, so
    // both positions are checked first.
    ASSERT_NE(bStart, std::string::npos) << log;
    EXPECT_LT(aEnd, bStart);
}

// Ends the daemon at each step of an upgrade in turn, starts it again and looks at what is
// installed. Each round sends a higher version, so the version number alone tells whether the old
// app or the new one survived.
TEST_F(Service, ADaemonKilledAtAnyStepOfAnUpgradeLeavesAWorkingAppAndNoStagingBehind) {
    entitleFor({"InstallForOrrivane"});
    start();
    {
        // The block ends the connection before the daemon behind it is replaced by the next start.
        auto client = connect();
        ASSERT_TRUE(client);
        installThroughDaemon(*client, "1.0");
    }
    int version = 2;
    for (const char* step : {"ownership", "setup", "extraction", "discovery", "locking", "preflight", "verification",
                             "installation", "postflight", "finalize", "records"}) {
        SCOPED_TRACE(step);
        const std::string before = installedVersion();
        // This daemon exits as the named step begins; the one started later in the round runs
        // without the option.
        start({"--exit-at-install-step", step});
        {
            auto client = connect();
            ASSERT_TRUE(client);
            auto r = client->installURL(URL::fileURL(zipPackage(std::to_string(version++) + ".0")));
            // The daemon dies in the middle of the call, so the client has to return an error
            // instead of waiting for a reply that can't come.
            EXPECT_TRUE(r.error);
            // Status 9 shows that the process ended at the requested step. A normal end or a crash
            // elsewhere would give something else.
            EXPECT_EQ(daemon->wait(), 9);
        }
        start();
        const std::string after = installedVersion();
        // The process ends as the step begins: until finalize has run the previous version
        // stays; after it the new one is installed whole.
        EXPECT_EQ(after, std::string(step) == "records" ? std::to_string(version - 1) + ".0" : before);
        // Looked at after the restart, because clearing the staging root is part of a daemon's
        // start.
        expectNothingLeft();
    }
}

// Builds two data containers directly, one marked as a safe harbor and one live, and checks that
// listing and removal through the daemon touch the marked one alone.
TEST_F(Service, SafeHarborsAreListedAndRemovedThroughTheDaemon) {
    entitleFor({"RegisterSafeHarbor", "RemoveSafeHarbor", "CopySafeHarbors", "SnapshotZJApp"});
    start();
    bool created = false;
    Error e;
    auto harbor = PVContainer::containerWithIdentifier<PVDataContainer>("com.example.h", 2, true, &created, &e);
    ASSERT_TRUE(harbor && harbor->makeContainerLiveWithError(&e)) << e.description();
    // This info value is what makes the container a harbor. com.example.live is made the same way
    // without it, and so must be neither listed nor removed.
    ASSERT_TRUE(harbor->container().setInfoValue(PVSafeHarborInfoKey, Value::dictionary({{"From", "restore"}}), &e));
    auto live = PVContainer::containerWithIdentifier<PVDataContainer>("com.example.live", 2, true, &created, &e);
    ASSERT_TRUE(live && live->makeContainerLiveWithError(&e)) << e.description();
    auto client = connect();
    ASSERT_TRUE(client);

    auto list = client->listSafeHarbors(2);
    ASSERT_TRUE(list.ok()) << list.error->description();
    // The listed entry is the stored info with the container's path added under HarborPathKey.
    // Comparing the whole dictionary also shows that com.example.live is not in it.
    EXPECT_EQ(list.result, Value::dictionary({{"com.example.h",
                                               Value::dictionary({{"From", "restore"},
                                                                  {"HarborPathKey", harbor->container().path()}})}}));
    // A type that has no harbors gives an empty dictionary and not an error.
    EXPECT_EQ(client->listSafeHarbors(4).result, Value(Value::Dictionary{}));

    auto r = client->removeSafeHarbor("com.example.live", 2);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), 26);
    // Code 26 is also what a missing harbor gives below, so the text has to tell the two apart.
    EXPECT_NE(r.error->description().find("was already installed."), std::string::npos) << r.error->description();
    EXPECT_TRUE(fs::exists(live->container().path()));

    ASSERT_TRUE(client->removeSafeHarbor("com.example.h", 2).ok());
    // The directory is looked for only after the container manager has drained, not straight after
    // the reply.
    platform::containers::ContainerManager::shared().drain();
    EXPECT_FALSE(fs::exists(harbor->container().path()));
    r = client->removeSafeHarbor("com.example.h", 2);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code(), 26);
    EXPECT_NE(r.error->description().find("not found"), std::string::npos);

    // A snapshot of an app that is not installed: the helper's error comes back.
    r = client->snapshotZJApp("com.example.none", URL::fileURL(root("/snapshot")));
    ASSERT_TRUE(r.error);
    // 2 would mean a missing entitlement and 25 a refused argument. Any other code shows that the
    // request got past both checks.
    EXPECT_NE(r.error->code(), 2);
    EXPECT_NE(r.error->code(), 25);
    EXPECT_FALSE(fs::exists(root("/snapshot")));
}

// Posts a mount event for an ordinary directory laid out like an image, with an app under
// Applications, and expects the daemon to log the event and register nothing.
TEST_F(Service, AMountEventForAPathThatIsNoDiskImageIsIgnored) {
    start();
    fs::create_directories(root("/fake/Applications"));
    makeApp("/fake/Applications/F.app", "com.example.f", "1.0");
    ASSERT_TRUE(platform::notify::DistributedCenter::defaultCenter().post(
        "com.zelko.mobile.disk_image_mounted", Value::dictionary({{"DiskImageMountPath", root("/fake")}})));
    // Waiting for the refusal matters to the last check: before it, the app could be unregistered
    // merely because the event had not been handled yet.
    for (int i = 0; i < 3000 && count(daemonLog(), "not a disk image mount point") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count(daemonLog(), "Got developer image mounted notification."), 1u);
    EXPECT_EQ(count(daemonLog(), "not a disk image mount point"), 1u);
    EXPECT_FALSE(platform::appregistry::lookup("com.example.f"));
}

// Takes the smaller operations in an order that matters: the metadata calls are tried first
// without the app, then after an install, and what is written is read back by another route.
TEST_F(Service, MetadataAndCapabilitiesOperationsThroughTheDaemon) {
    entitleFor({"InstallForOrrivane", "GetAppMetadata", "UpdatePlaceholderMetadata", "UpdateJubrelMetadataForOrrivane"});
    start();
    auto client = connect();
    ASSERT_TRUE(client);
    // Malformed requirements are answered as a mismatch, not as an error.
    auto caps = client->checkCapabilities(Value(7));
    ASSERT_TRUE(caps.ok()) << caps.error->description();
    EXPECT_EQ(*caps.result.get("CapabilitiesMatch"), Value(false));
    EXPECT_TRUE(caps.result.get("MismatchedCapabilities")->get("Bogus Capabilities Key"));
    // An empty list asks for nothing and therefore matches.
    caps = client->checkCapabilities(Value(Value::Array{}));
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(*caps.result.get("CapabilitiesMatch"), Value(true));
    // Names and lists past a bundle's are refused, not checked and echoed back.
    Value::Array many(257, Value("wifi"));
    // Each refused value breaks one bound: 257 entries in a list, a dictionary name of 257
    // characters, and a single list entry of 1 << 20 = 1048576 characters.
    Value::Dictionary longName{{std::string(257, 'c'), Value(true)}};
    for (const Value& refused : {Value(many), Value(longName), Value(Value::Array{Value(std::string(1 << 20, 'c'))})}) {
        caps = client->checkCapabilities(refused);
        ASSERT_TRUE(caps.error);
        EXPECT_EQ(caps.error->code(), 25);
    }
    // Exactly 256 entries of 256 characters are still accepted, so the bounds include 256. Whether
    // the names match is not asked here.
    caps = client->checkCapabilities(Value(Value::Array(256, Value(std::string(256, 'c')))));
    EXPECT_TRUE(caps.ok());

    auto r = client->getAppMetadata("com.example.a");
    ASSERT_TRUE(r.error);
    // Asking for the metadata of an app that isn't there must not create a container for it.
    EXPECT_FALSE(installedContainer());
    installThroughDaemon(*client, "1.0");
    r = client->getAppMetadata("com.example.a");
    ASSERT_TRUE(r.ok()) << r.error->description();
    ASSERT_TRUE(r.result.get("installDate"));

    const platform::Error why = platform::Error::make("ExampleDomain", 7, "download failed");
    // The numbers 8, 3 and 2 differ on purpose of the read-back: install type, failure reason and
    // error source come back below, and a mix-up between them would show.
    ASSERT_TRUE(client->updatePlaceholderMetadata("com.example.a", 8, 3, why, 2).ok());
    r = client->getAppMetadata("com.example.a");
    ASSERT_TRUE(r.ok());
    auto metadata = PVBundleMetadata::fromFields(r.result);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->placeholderFailureReason(), 3u);
    EXPECT_EQ(metadata->placeholderFailureUnderlyingErrorSource(), 2u);
    EXPECT_EQ(metadata->installType(), 8u);
    ASSERT_TRUE(metadata->placeholderFailureUnderlyingError());
    EXPECT_EQ(metadata->placeholderFailureUnderlyingError()->code(), 7);
    platform::Error e;
    // The install type is also read from the installed bundle itself, so it has to be stored there
    // as well as in the metadata.
    EXPECT_EQ(*PVFileManager::defaultManager().installTypeForBundle(URL::fileURL(installedPath(), true), &e), 8u);

    const std::string store = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>itemName</key>"
                              "<string>A</string></dict></plist>";
    ASSERT_TRUE(client->updateJubrelMetadata("com.example.a", store).ok());
    // The data is sent as text and read back as a property list from the app's bundle container,
    // which shows both where it is kept and that it still parses.
    auto written = platform::plist::readFile(installedContainer()->containerURL()->path() + "/JubrelMetadata.plist");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written->get("itemName"), Value("A"));
}

// Works on the list of system app states from two sides, the daemon's operations and the
// migrators' functions, and then on the list of uninstalled apps.
TEST_F(Service, SystemAppStateAndTheUninstalledListThroughTheDaemon) {
    entitleFor({"UpdateSystemAppState", "LookupSystemAppState", "LookupUninstalled", "ClearUninstalled"});
    start();
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->updateSystemAppState("com.example.a", 2).ok());
    ASSERT_TRUE(client->updateSystemAppState("com.example.b", 4).ok());
    auto r = client->lookupSystemAppState();
    ASSERT_TRUE(r.ok()) << r.error->description();
    EXPECT_EQ(r.result, Value::dictionary({{"com.example.a", Value(2)}, {"com.example.b", Value(4)}}));
    // State 0 removes the identifier.
    ASSERT_TRUE(client->updateSystemAppState("com.example.a", 0).ok());
    EXPECT_EQ(client->lookupSystemAppState().result, Value::dictionary({{"com.example.b", Value(4)}}));
    // The migrators' calls reach the same list.
    platform::Error e;
    ASSERT_TRUE(ProvisiaUpdateSystemAppState("com.example.c", 1, &e)) << e.description();
    auto viaMigrator = ProvisiaLookupSystemAppState(Value(), &e);
    ASSERT_TRUE(viaMigrator);
    // The daemon's entry for com.example.b and the direct one for com.example.c appear together,
    // so neither way of writing replaces what the other wrote.
    EXPECT_EQ(*viaMigrator, Value::dictionary({{"com.example.b", Value(4)}, {"com.example.c", Value(1)}}));
    // A state outside the known ones gets code 25 here too, the same as the daemon gives for state
    // 5.
    EXPECT_FALSE(ProvisiaUpdateSystemAppState("com.example.c", 7, &e));
    EXPECT_EQ(e.code(), 25);

    r = client->lookupUninstalled();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.result.isDictionary());
    // com.example.a has not been uninstalled in this test, so clearing an identifier that isn't
    // listed counts as success.
    EXPECT_TRUE(client->clearUninstalledIdentifiers({"com.example.a"}).ok());
}

// Starts the daemon twice in the same boot and plants files that the once-only work would remove
// or write. What becomes of them after each start shows which work ran.
TEST_F(Service, TheFirstStartOfABootDoesTheOnceWorkALaterStartOnlyWipesTheStagingRoot) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    const std::string data = config.dataDirectory().path();
    const std::string archived = data + "/ArchivedApplications.plist";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon starts.
    std::ofstream(archived) << "old";
    start();
    std::string log = daemonLog();
    EXPECT_EQ(count(log, "Upgrade to the new home directory structure, but still some old data to move"), 1u);
    EXPECT_EQ(count(log, "Reboot detected"), 1u);
    EXPECT_EQ(count(log, "Did not find last build info"), 1u);
    EXPECT_EQ(count(log, "Recorded current system version as 21A100 (User)"), 1u) << log;
    EXPECT_FALSE(fs::exists(archived));
    auto recorded = platform::plist::readFile(data + "/LastBuildInfo.plist");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded->get("ProductBuildVersion"), Value("21A100"));
    EXPECT_TRUE(fs::exists(config.roleUserMigrationMarkerFilePath().path()));
    EXPECT_TRUE(firstBootMarkerExists());

    // Same boot: the staging root is wiped again, nothing else of the first start's work runs.
    fs::create_directories(root(kStaging) + "/temp.left");
    std::ofstream(archived) << "old";
    // With the record gone, a build check in the second start would write it again. Its absence at
    // the end shows that no such check ran.
    fs::remove(data + "/LastBuildInfo.plist");
    start();
    log = daemonLog();
    // The log carries on across starts, so a count that is still 1 means that the second start
    // added no such line.
    EXPECT_EQ(count(log, "Reboot detected"), 1u);
    EXPECT_EQ(count(log, "Upgrade to the new home directory structure"), 1u);
    EXPECT_FALSE(fs::exists(root(kStaging) + "/temp.left"));
    EXPECT_TRUE(fs::exists(archived));
    EXPECT_FALSE(fs::exists(data + "/LastBuildInfo.plist"));
}

// Makes every case a first start of a boot and varies only the recorded build. An upgrade is
// recognised by the archived list, which it removes and an equal build leaves alone.
TEST_F(Service, TheBuildCheckOfAFirstStart) {
    auto& config = PVGlobalConfiguration::sharedInstance();
    const std::string data = config.dataDirectory().path();
    const std::string archived = data + "/ArchivedApplications.plist";
    struct Case {
        const char* name;
        Value lastBuildInfo;  // null: no file
        bool upgrade;
        const char* line;
    } cases[] = {
        {"equal builds, other release type",
         Value::dictionary({{"ProductBuildVersion", "21A100"}, {"ReleaseType", "Internal"}}), false,
         "Current build version (21A100 / User) equal to last version recorded (21A100 / Internal); skipping upgrade"},
        {"another build", Value::dictionary({{"ProductBuildVersion", "20A1"}, {"ReleaseType", "User"}}), true,
         "Detected upgrade from 20A1 (User) to 21A100 (User)"},
        {"recorded info without a build", Value::dictionary({{"ReleaseType", "User"}}), true,
         "Could not get build version from last build info dictionary; assuming this is an upgrade"},
        {"no recorded info", Value(), true, "Did not find last build info"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old daemon is ended before its marker and files are taken away, so it can't act on
        // them while the next case is set up.
        daemon.reset();
        // Removing the marker makes the next start count as the first of a boot again; without
        // this the build check would not run at all.
        sem_unlink(PVDaemonStartup::firstBootSemaphoreName().c_str());
        fs::remove(data + "/LastBuildInfo.plist");
        if (!c.lastBuildInfo.isNull()) {
            ASSERT_TRUE(platform::plist::writeFile(data + "/LastBuildInfo.plist", c.lastBuildInfo,
                                                   platform::plist::Format::XML));
        }
        std::ofstream(archived) << "old";
        const std::string before = daemonLog();
        start();
        const std::string after = daemonLog();
        // The log holds the lines of the earlier cases too, so a case is judged by the difference
        // between the counts before and after its start.
        auto added = [&](const char* line) { return count(after, line) - count(before, line); };
        EXPECT_EQ(added(c.line), 1u) << after;
        EXPECT_EQ(added("Reboot detected"), 1u);
        EXPECT_EQ(fs::exists(archived), !c.upgrade);
        auto recorded = platform::plist::readFile(data + "/LastBuildInfo.plist");
        // A record is expected wherever one was put there or an upgrade wrote one. The case
        // without a file is an upgrade, so all four end with a record.
        ASSERT_EQ(bool(recorded), !c.lastBuildInfo.isNull() || c.upgrade);
        if (c.upgrade) {
            EXPECT_EQ(*recorded->get("ProductBuildVersion"), Value("21A100"));
        }
        // The marker file was written by the first case's move: no further move is asked for.
        if (&c != &cases[0]) {
            EXPECT_EQ(added("Upgrade to the new home directory structure"), 0u);
        }
        EXPECT_TRUE(firstBootMarkerExists());
    }
}

}  // namespace
