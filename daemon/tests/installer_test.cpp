// The installer pipeline end to end: the helper service as a real process below the scratch
// root takes the package over; packages are made by zip and bsdiff; progress reaches a client
// over a real socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "daemon/PVClientConnection.h"
#include "daemon/PVInstaller.h"
#include "daemon/PVTransactionLog.h"
#include "installation/helper/tests/HelperProcess.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "installation/lib/installation_locks.h"
#include "platform/apps/Apps.h"
#include "platform/prefs/Preferences.h"
#include "platform/queue/Queue.h"
#include "testing/packages/PackageBuilder.h"

#include "daemon/tests/HelperBackedTest.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;
using helper_testing::buildPath;
using helper_testing::Process;
using helper_testing::registryEntry;
using zelko::testing::runCommand;

class Installer : public HelperBackedTest {
  protected:
    bool install(const std::string& package, Error* e, Value::Dictionary options = {},
                 std::shared_ptr<PVClientConnection> client = nullptr, Value* receipt = nullptr) {
        auto installer = PVInstaller::installerForURL(URL::fileURL(package, fs::is_directory(package)), Value(options),
                                                      std::move(client));
        bool ok = installer->performInstallationWithError(e);
        if (receipt) *receipt = installer->receipt();
        return ok;
    }
};

TEST_F(Installer, InstallsAZipABareAppDirectoryAndAnUnpackedPackage) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        unsigned kind;
    } cases[] = {
        {"zip", [&] { return zipPackage("1.0"); }, 5},
        {"bare app without .app",
         [&] {
             makeApp("/incoming/bare/A", "com.example.a", "2.0");
             return root("/incoming/bare/A");
         },
         7},
        {"unpacked package",
         [&] {
             makeApp("/incoming/unpacked/Payload/A.app", "com.example.a", "3.0");
             return root("/incoming/unpacked");
         },
         7},
    };
    std::string version = "1.0";
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string package = c.make();
        Error e;
        Value receipt;
        ASSERT_TRUE(install(package, &e, {}, nullptr, &receipt)) << e.description();
        const Value* records = receipt.get(kPVInstallResultInstalledAppInfoArrayKey);
        ASSERT_TRUE(records && records->asArray());
        ASSERT_EQ(records->asArray()->size(), 1u);
        EXPECT_EQ(*(*records->asArray())[0].get("BundleContainer"), Value(installedContainer()->containerURL()->path()));
        EXPECT_EQ(installedVersion(), version);
        version = std::to_string(std::stoi(version) + 1) + ".0";
        EXPECT_TRUE(fs::exists(package)) << "the installer works on a copy of what it was given";
        expectNothingLeft();
        EXPECT_NE(transactions().find("\t" + std::to_string(c.kind) + "\t7\t2\t1\tcom.example.a\tSuccess (End)"),
                  std::string::npos)
            << transactions();
    }
}

TEST_F(Installer, ADeltaPackageUpgradesTheInstalledAppKeepingWhatDidNotChange) {
    Error e;
    ASSERT_TRUE(install(zipPackage("1.0", {{"big", std::string(300000, 'b')}, {"same", "same"}, {"gone", "g"}}), &e))
        << e.description();
    auto data = PVContainer::containerWithIdentifier<PVDataContainer>("com.example.a", 2, false, nullptr, nullptr);
    ASSERT_TRUE(data);
    root.writeFile(data->containerURL()->path().substr(root.path().size()) + "/Documents/note", "user data");
    std::string old = installedPath();
    ino_t same = inode(old + "/same");

    fs::create_directories(root("/new"));
    fs::copy(old, root("/new/A.app"), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove(root("/new/A.app/gone"));
    std::string big = std::string(100000, 'b') + "patched" + std::string(200000, 'c');
    makeApp("/new/A.app", "com.example.a", "2.0", {{"big", big}});
    packages.delta(old.substr(root.path().size()), "/new/A.app", "/incoming/delta", "com.example.a", "1.0 ");
    // A parallel patch beside it is not taken: the delta manifest wins.
    root.writeFile("/incoming/delta/com.zelko.parallelpatchinfo.com.example.a", "unknown format");
    ASSERT_TRUE(install(root("/incoming/delta"), &e)) << e.description();

    std::string now = installedPath();
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_EQ(inode(now + "/same"), same);
    EXPECT_TRUE(runCommand("cmp -s " + now + "/big " + root("/new/A.app/big")));
    EXPECT_FALSE(fs::exists(now + "/gone"));
    auto after = PVContainer::containerWithIdentifier<PVDataContainer>("com.example.a", 2, false, nullptr, nullptr);
    ASSERT_TRUE(after);
    EXPECT_EQ(root.readFile(after->containerURL()->path().substr(root.path().size()) + "/Documents/note"),
              "user data");
    EXPECT_NE(transactions().find("\t1\t7\t2\t1\tcom.example.a\tSuccess (End) : Install (Patch Update)"),
              std::string::npos);
    expectNothingLeft();
}

TEST_F(Installer, AFailureAtAnyStepLeavesTheInstalledVersionAndNothingBehind) {
    Error e;
    ASSERT_TRUE(install(zipPackage("1.0", {{"big", std::string(1000, 'b')}}), &e)) << e.description();
    std::string old = installedPath();
    // (After finalize the new version is live: a failure to give its records does not undo it.)
    for (const char* step : {"ownership", "setup", "extraction", "discovery", "locking", "preflight",
                             "verification", "installation", "postflight", "finalize", "patching"}) {
        SCOPED_TRACE(step);
        std::string package = zipPackage("2.0");
        if (std::string(step) == "patching") {
            fs::remove_all(root("/new"));
            fs::create_directories(root("/new"));
            fs::copy(old, root("/new/A.app"), fs::copy_options::recursive);
            makeApp("/new/A.app", "com.example.a", "2.0", {{"big", std::string(1000, 'c')}});
            fs::remove_all(root("/incoming/delta"));
            packages.delta(old.substr(root.path().size()), "/new/A.app", "/incoming/delta", "com.example.a", "1.0 ");
            root.writeFile("/incoming/delta/Payload/A.app/big", "BSDIFF40 but corrupt");
            package = root("/incoming/delta");
        }
        const std::string given = treeOf(package);
        auto installer = PVInstaller::installerForURL(URL::fileURL(package, fs::is_directory(package)),
                                                      Value(Value::Dictionary{}), nullptr);
        installer->setFailurePointForTesting([step](const std::string& s) { return s == step; });
        Error f;
        EXPECT_FALSE(installer->performInstallationWithError(&f));
        EXPECT_NE(f.code(), 0);
        installer.reset();
        EXPECT_EQ(treeOf(package), given) << "a failed installation changes nothing of the package";
        EXPECT_EQ(installedPath(), old);
        EXPECT_EQ(installedVersion(), "1.0");
        EXPECT_EQ(root.readFile(old.substr(root.path().size()) + "/big"), std::string(1000, 'b'));
        expectNothingLeft();
    }
    EXPECT_NE(transactions().find("\t0\tcom.example.a\tFail (End) : Install (Promote From Placeholder)"),
              std::string::npos);
}

TEST_F(Installer, PackageRulesAndRefusals) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        Value::Dictionary options;
        int64_t code;
        const char* logged;
    } cases[] = {
        {"empty file", [&] { return root.writeFile("/incoming/empty.zip", ""); }, {}, 3, "is 0 bytes"},
        {"incomplete download",
         [&] {
             std::string p = zipPackage("1.0");
             EXPECT_EQ(setxattr(p.c_str(), "user.com.zelko.rilzo.incomplete_extraction", "longer", 6, 0), 0);
             return p;
         },
         {},
         3,
         "is an incomplete download"},
        {"not a zip", [&] { return root.writeFile("/incoming/x.zip", "plain text"); }, {}, 5,
         "doesn't appear to be a zip archive"},
        {"a zip cut short",
         [&] {
             std::string p = zipPackage("1.0");
             fs::resize_file(p, fs::file_size(p) / 2);
             return p;
         },
         {},
         5,
         "Could not extract archive"},
        {"an unsigned app",
         [&] {
             builder.make("/incoming/u/Payload/A.app", "com.example.a",
                          {{"ZJTockitApp", true}, {"ZJCompanionAppBundleIdentifier", "com.example.phone"}});
             return root("/incoming/u");
         },
         {},
         13,
         "com.example.a"},
        {"patch of an app not installed",
         [&] {
             makeApp("/incoming/p/Payload/A.app", "com.example.a", "2.0");
             root.writeFile("/incoming/p/com.zelko.deltainstallcommands.com.example.a", "jvqD\n1\n1.0 \nxEOF\n");
             return root("/incoming/p");
         },
         {},
         8,
         "Delta patch submitted for application com.example.a that's not installed"},
        {"downgrade of a customer package", [&] { return zipPackage("1.0"); }, {{"DowngradeToPlaceholder", true}}, 25,
         "doesn't make sense"},
        {"downgrade of an app not installed", [&] { return zipPackage("1.0"); },
         {{"DowngradeToPlaceholder", true}, {"PackageType", "Placeholder"}}, 26, "not found to downgrade"},
        {"blacklisted",
         [&] {
             makeApp("/incoming/b/Payload/A.app", "com.zelko.Korvel6Updater", "1.0");
             return root("/incoming/b");
         },
         {},
         7,
         "Found blacklisted app"},
        {"no bundles", [&] { return root.writeFile("/incoming/n/Payload/readme", "r").substr(0, root("/incoming/n").size()); },
         {}, 6, "No installable items found"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string package = c.make();
        size_t before = log.grep(c.logged).size();
        const std::string given = treeOf(package);
        Error e;
        EXPECT_FALSE(install(package, &e, c.options));
        EXPECT_EQ(e.code(), c.code) << e.description();
        EXPECT_GT(log.grep(c.logged).size(), before);
        EXPECT_EQ(treeOf(package), given) << "a refused package is left as it was";
        expectNothingLeft();
    }
    EXPECT_FALSE(installedContainer());
    // Blacklisted, but told to skip the list.
    makeApp("/incoming/s/Payload/A.app", "com.zelko.Korvel6Updater", "1.0");
    Error e;
    EXPECT_TRUE(install(root("/incoming/s"), &e, {{"SkipBlacklist", true}})) << e.description();
}

TEST_F(Installer, AFailingSecondBundleLeavesTheFirstInstalledAndNamedInTheError) {
    makeApp("/incoming/two/Payload/A.app", "com.example.a", "1.0");
    builder.make("/incoming/two/Payload/B.app", "com.example.b", {{"QMBundleVersion", "1.0"}});  // unsigned
    // Listing order decides which comes first.
    std::vector<std::string> order;
    for (auto& entry : fs::directory_iterator(root("/incoming/two/Payload")))
        order.push_back(entry.path().filename().string());
    if (order.front() != "A.app") GTEST_SKIP() << "the directory lists B.app first";
    Error e;
    EXPECT_FALSE(install(root("/incoming/two"), &e));
    EXPECT_TRUE(installedContainer());
    EXPECT_FALSE(installedContainer("com.example.b"));
    const Value* named = e.userInfo().count("InstalledBeforeFailure") ? &e.userInfo().at("InstalledBeforeFailure")
                                                                      : nullptr;
    ASSERT_TRUE(named) << e.description();
    EXPECT_EQ(*named, Value::array({Value("com.example.a")}));
    expectNothingLeft();
}

// A client process's side of the connection, in this process: what the daemon sends it.
struct RecordingClient {
    std::mutex m;
    std::vector<std::string> events;
    std::promise<void> replied;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
    }
};

TEST_F(Installer, AClientGetsTheProgressInOrderThenDeliveryCompleteThenTheReply) {
    std::string package = zipPackage("1.0");
    auto listener = platform::tavel::ObjectListener::createAnonymousListener();
    ASSERT_TRUE(listener);
    std::shared_ptr<PVClientConnection> client;
    std::promise<void> accepted;
    listener->setDelegate([&](platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& c) {
        client = std::make_shared<PVClientConnection>(c);
        c->setRemoteObjectInterface(ProvisiaInstallerProtocol::delegateInterface());
        c->setExportedInterface(platform::tavel::Interface("ProvisiaInstallerProtocol").method("install", 0));
        auto table = std::make_shared<platform::tavel::MethodTable>();
        table->on("install", [this, package, client](platform::tavel::Arguments, platform::tavel::ReplyBlock reply) {
            platform::queue::Queue::global()->async([this, package, client, reply] {
                Error e;
                bool ok = install(package, &e, {}, client);
                client->deliverAfterMessages([reply, ok] { reply({Value(ok)}); });
            });
        });
        c->setExportedObject(table);
        c->resume();
        accepted.set_value();
        return true;
    });
    listener->resume();

    // Shared with the handlers: a message may still arrive after the test body is done.
    auto shared = std::make_shared<RecordingClient>();
    RecordingClient& recorder = *shared;
    auto connection = platform::tavel::ObjectConnection::createFromEndpoint(listener->endpoint());
    connection->setExportedInterface(ProvisiaInstallerProtocol::delegateInterface());
    auto table = std::make_shared<platform::tavel::MethodTable>();
    table->on("reportProgress:", [shared](platform::tavel::Arguments a, platform::tavel::ReplyBlock) {
        shared->add(*a[0].get("Status")->asString() + " " +
                     std::to_string(*a[0].get(kPVCallbackPercentCompleteKey)->asUInt()));
    });
    table->on("delegateMessageDeliveryCompleteWithError:",
              [shared](platform::tavel::Arguments, platform::tavel::ReplyBlock) { shared->add("complete"); });
    connection->setExportedObject(table);
    connection->setRemoteObjectInterface(platform::tavel::Interface("ProvisiaInstallerProtocol").method("install", 0));
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([shared](const Error&) { shared->add("error"); });
    proxy->invoke("install", {}, [shared](platform::tavel::Arguments a) {
        shared->add(a.size() == 1 && a[0] == Value(true) ? "reply ok" : "reply failed");
        shared->replied.set_value();
    });
    ASSERT_EQ(recorder.replied.get_future().wait_for(60s), std::future_status::ready);
    std::vector<std::string> expected = {"CreatingStagingDirectory 5", "ExtractingPackage 15", "InspectingPackage 20",
                                         "TakingInstallLock 20",       "PreflightingApplication 30",
                                         "VerifyingApplication 40",    "CreatingContainer 50",
                                         "InstallingApplication 60",   "PostflightingApplication 70",
                                         "SandboxingApplication 80",   "GeneratingApplicationMap 90",
                                         "complete",                   "reply ok"};
    {
        std::lock_guard<std::mutex> lock(recorder.m);
        EXPECT_EQ(recorder.events, expected);
    }
    EXPECT_EQ(client->percentComplete(), 90u);
    // The percentage never goes down on one connection, also for a later installation.
    client->sendProgressWithStatus("Later", 30);
    EXPECT_EQ(client->percentComplete(), 90u);
    connection->invalidate();
    listener->invalidate();
}

TEST_F(Installer, AnOperationIsAllowedOnlyByItsNameInTheEntitlement) {
    struct Case {
        const char* name;
        std::string value;
        bool allowed;
    } cases[] = {
        {"string equal", "<string>InstallForOrrivane</string>", true},
        {"array containing", "<array><string>Other</string><string>InstallForOrrivane</string></array>", true},
        {"array without", "<array><string>Other</string></array>", false},
        {"other string", "<string>Other</string>", false},
        {"dictionary", "<dict><key>InstallForOrrivane</key><true/></dict>", false},
        {"number", "<integer>1</integer>", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        entitle("<key>com.zelko.private.provistal.allowedSPI</key>" + c.value);
        auto listener = platform::tavel::ObjectListener::createAnonymousListener();
        std::promise<std::optional<Error>> checked;
        listener->setDelegate(
            [&](platform::tavel::ObjectListener&, const std::shared_ptr<platform::tavel::ObjectConnection>& conn) {
                PVClientConnection client(conn);
                EXPECT_NE(client.clientName().find(" (pid " + std::to_string(getpid()) + ")"), std::string::npos);
                checked.set_value(client.validateEntitlement("InstallForOrrivane"));
                return false;
            });
        listener->resume();
        auto connection = platform::tavel::ObjectConnection::createFromEndpoint(listener->endpoint());
        connection->setRemoteObjectInterface(platform::tavel::Interface("x").method("m", 0));
        connection->resume();
        connection->remoteObjectProxy()->invoke("m", {});
        auto future = checked.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        auto refusal = future.get();
        EXPECT_EQ(!refusal, c.allowed);
        if (refusal) {
            EXPECT_EQ(refusal->code(), 2);
            EXPECT_EQ(refusal->userInfo().at("LegacyErrorString"), Value("NotEntitled"));
        }
        connection->invalidate();
        listener->invalidate();
    }
    PVClientConnection gone;
    EXPECT_EQ(gone.clientName(), "Unknown client");
    auto refusal = gone.validateEntitlement("InstallForOrrivane");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->description().find("TavelConnection object was nil"), std::string::npos);
    // Progress to a client that is gone is dropped and logged.
    gone.sendProgressWithStatus("InspectingPackage", 20);
    EXPECT_EQ(gone.percentComplete(), 20u);
    EXPECT_FALSE(log.grep("Failed to send progress; the connection has gone invalid.").empty());
}

TEST_F(Installer, ThroughTheDaemonsMessageService) {
    // provisd and its client as real processes: the daemon may call the helper, the client
    // may install, a second client may not.
    root.writeFile("/etc/tavel/entitlements.d/provisd.plist",
                   registryEntry(buildPath("daemon/provisd"), "com.zelko.provisd",
                                 "<key>" + std::string(ProvisiaHelperServiceProtocol::kAllowedEntitlement) +
                                     "</key><true/>"));
    auto clientEntry = [&](const std::string& entitlements) {
        root.writeFile("/etc/tavel/entitlements.d/provisctl.plist",
                       registryEntry(buildPath("tools/provisctl/provisctl"), "com.zelko.provisctl",
                                     entitlements));
    };
    Process daemon({buildPath("daemon/provisd")}, root("/provisd.out"));
    const std::string socket = root("/var/run/tavel/com.zelko.mobile.provisd");
    ASSERT_TRUE(helper_testing::waitForSocket(daemon, socket)) << helper_testing::readAll(root("/provisd.out"));
    int status = 0;
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), buildPath("tools/provisctl/provisctl"));
        Process client(args, root("/client.out"));
        status = client.wait();
        return helper_testing::readAll(root("/client.out"));
    };
    auto call = [&](const std::string& package) { return run({"install", package}); };

    clientEntry("<key>com.zelko.private.provistal.allowedSPI</key><array><string>InstallForOrrivane</string></array>");
    std::string out = call(zipPackage("1.0"));
    EXPECT_EQ(out,
              "progress CreatingStagingDirectory 5\nprogress ExtractingPackage 15\nprogress InspectingPackage 20\n"
              "progress TakingInstallLock 20\nprogress PreflightingApplication 30\nprogress VerifyingApplication 40\n"
              "progress CreatingContainer 50\nprogress InstallingApplication 60\n"
              "progress PostflightingApplication 70\nprogress SandboxingApplication 80\n"
              "progress GeneratingApplicationMap 90\ncomplete\nreceipt 1\n");
    EXPECT_EQ(installedVersion(), "1.0");

    clientEntry("<key>com.zelko.private.provistal.allowedSPI</key><string>Other</string>");
    std::string package = zipPackage("2.0");
    out = call(package);
    EXPECT_EQ(out.rfind("error PVInstallerErrorDomain 2 ", 0), 0u) << out;
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(fs::exists(package));
    EXPECT_EQ(installedVersion(), "1.0");
    expectNothingLeft();

    // What the client says, and its exit status, for refusals, failures and bad usage.
    clientEntry("<key>com.zelko.private.provistal.allowedSPI</key><array><string>InstallForOrrivane</string>"
                "<string>UninstallForOrrivane</string><string>CopyDiskUsageForOrrivane</string></array>");
    const std::string corrupt = root.writeFile("/incoming/corrupt.zip", "PK\x03\x04 not really");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;  // the start of the output, or with a leading '*' a part of it
    } cases[] = {
        {{"uninstall", "com.example.none"},
         1,
         "*error PVInstallerErrorDomain 26 No bundle container found for"},
        {{"usage", "com.example.a", "com.example.none"}, 1, "*com.example.none not installed\n"},
        {{"uninstall", "../etc"},
         1,
         "error PVInstallerErrorDomain 25 Identifier \"../etc\" is not a valid app"},
        {{"install", root("/incoming/nope.zip")}, 1, "*nope.zip was refused: No such file or directory"},
        {{"install", corrupt}, 1, "*error PVInstallerErrorDomain 5 "},
        // The daemon's cause comes with its error.
        {{"install", corrupt}, 1, "* (because: PlatformErrorDomain 259 The archive could not be read"},
        {{"install", package, "Foo"}, 2, "provisctl: install takes one package PATH, got: "},
        {{"install"}, 2, "provisctl: install takes one package PATH, got none\nusage: "},
        {{"install", ""}, 2, "provisctl: install takes one package PATH, got an empty one"},
        {{"uninstall"}, 2, "provisctl: uninstall takes at least one ID, got none"},
        {{"list", "extra"}, 2, "provisctl: list takes no words, got: extra"},
        {{"frobnicate"}, 2, "provisctl: unknown command \"frobnicate\"\nusage: "},
        {{}, 2, "provisctl: no command given\nusage: "},
        {{"list", "--verbose"}, 2, "provisctl: unknown option --verbose\nusage: "},
        // Options the daemon does not read, or values it would read as something else: the
        // package is not installed otherwise than asked.
        {{"install", package, "PackageType=Bogus"},
         2,
         "provisctl: unknown PackageType \"Bogus\" (the types: Customer, "},
        {{"install", package, "Packagetype=System"},
         2,
         "provisctl: unknown install option \"Packagetype\" (the options: "},
        {{"install", package, "SkipBlacklist=yes"},
         2,
         "provisctl: SkipBlacklist is true or false, not \"yes\""},
        {{"install", package, "WZInstallType=six"},
         2,
         "provisctl: WZInstallType is a whole number, not \"six\""},
        {{"--help"}, 0, "usage: provisctl install PATH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        out = run(c.args);
        EXPECT_EQ(status, c.status) << out;
        if (c.says[0] == '*')
            EXPECT_NE(out.find(c.says + 1), std::string::npos) << out;
        else
            EXPECT_EQ(out.rfind(c.says, 0), 0u) << out;
        EXPECT_EQ(out.find("complete"), std::string::npos) << "only a success is complete: " << out;
    }
    EXPECT_EQ(helper_testing::readAll(corrupt), "PK\x03\x04 not really");
    EXPECT_EQ(installedVersion(), "1.0");
    expectNothingLeft();
}

}  // namespace
