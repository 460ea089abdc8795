/*
 * Installs, upgrades and deliberately breaks installs of a small signed app, and checks what
 * remains on disk, in the container store, in the keychain and in the reference counts. The
 * fixture builds and signs a package in a staging directory, wraps it in an installable together
 * with the currently installed container, and runs the stages in their fixed order. Failure tests
 * name a step at which the installable must give up and compare a snapshot taken before with one
 * taken after. The tracker and the two app lists are shared by the whole process, so they are
 * reset around each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "daemon/PVInstallableBundle.h"
#include "daemon/PVInstallableParallelPlaceholder.h"
#include "daemon/PVKeychainAccessGroupTracker.h"
#include "daemon/PVSystemAppState.h"
#include "daemon/PVUninstalledAppList.h"
#include "installation/lib/PVContainerProtection.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "installation/lib/PVUtilities.h"
#include "platform/keychain/Keychain.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

#include "daemon/tests/DaemonTest.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;
namespace kc = platform::keychain;

// Output of a command line, and whether it ended with 0.
std::pair<bool, std::string> run(const std::string& command) {
    // The flag is the exit status of the shell command. For a pipeline that is the status of its
    // last program, so the callers check the output as well.
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return {false, ""};
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    return {pclose(p) == 0, out};
}

// A file that cannot be opened gives an empty string, which lets a snapshot be taken of an app
// without a note.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stages a signed app and drives the installable's stages in process,
// as the installer pipeline does, against the real container store and keychain.
class Install : public DaemonTest {
  protected:
    PVKeychainAccessGroupTracker& tracker = *PVKeychainAccessGroupTracker::sharedTracker();
    // Counts the packages made by a test, so that each gets a staging directory of its own.
    int stagings = 0;

    void SetUp() override {
        // The base class sets up first; then the shared objects forget what they hold from an
        // earlier test, whose root was a different one.
        DaemonTest::SetUp();
        tracker.invalidateCache();
        PVSystemAppState::sharedList()._resetForTesting();
        PVUninstalledAppList::sharedList()._resetForTesting();
    }
    void TearDown() override {
        DaemonTest::TearDown();
        tracker.invalidateCache();
        PVSystemAppState::sharedList()._resetForTesting();
        PVUninstalledAppList::sharedList()._resetForTesting();
    }

    static Value::Dictionary entitlements(std::vector<std::string> keychain) {
        // The app and its extensions ask for different protection classes, CompleteUnlessOpen here
        // and Complete in stage(), so a test can tell whether each container got its own.
        Value::Array k;
        for (auto& g : keychain) k.emplace_back(g);
        return {{"application-identifier", "TEAMID1234.com.example.a"},
                {"com.zelko.private.security.system-application", true},
                {"com.zelko.private.security.container-required", true},
                {"keychain-access-groups", Value(k)},
                {"data-protection-class", PVFileProtectionCompleteUnlessOpen}};
    }
    // A staged package: the app with the given extensions, signed.
    std::string stage(const std::vector<std::string>& extensions, std::vector<std::string> keychain,
                      const std::string& version = "1.0") {
        std::string staging = "/staging/temp." + std::to_string(++stagings);
        std::string app = staging + "/Payload/A.app";
        builder.make(app, "com.example.a",
                     {{"ZJTockitApp", true},
                      {"ZJCompanionAppBundleIdentifier", "com.example.phone"},
                      {"QMBundleVersion", version}});
        auto identity = pki.platformIdentity();
        // The extensions are put in place and signed before the app, so that the app's signature
        // is made over their final content.
        for (const auto& e : extensions) {
            builder.makeExtension(app, e, "com.example.a." + e, "com.zelko.widget");
            EXPECT_TRUE(builder.sign(
                app + "/PlugIns/" + e + ".appex", "com.example.a." + e,
                Value(Value::Dictionary{{"data-protection-class", PVFileProtectionComplete}}), &identity));
        }
        EXPECT_TRUE(builder.sign(app, "com.example.a", Value(entitlements(std::move(keychain))), &identity));
        return staging;
    }
    std::shared_ptr<PVBundleContainer> installedContainer() {
        // Creation is switched off, so the result is null when the app is not installed. Tests use
        // this as the check for presence.
        bool created = false;
        return PVBundleContainer::appBundleContainerWithIdentifier("com.example.a", false, &created, nullptr);
    }
    template <class T = PVInstallableBundle>
    std::unique_ptr<T> installable(const std::string& staging, Value::Dictionary options = {}) {
        // A watch app with extensions would be a second-generation one: the system-package rules
        // let the tests carry plain extensions.
        options.emplace("PackageType", "System");
        // emplace above leaves a PackageType given by the caller untouched and adds "System" only
        // when there is none.
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(
            URL::fileURL(root(staging + "/Payload/A.app"), true), &e);
        EXPECT_TRUE(b) << e.description();
        // The installed container is looked up at this moment. An installable must therefore be
        // made after the version it is to replace has been installed, or it would run as a first
        // install.
        return std::make_unique<T>(b, URL::fileURL(root(staging), true), 1, Value(options),
                                   installedContainer());
    }
    // Every stage in order, as the pipeline runs them.
    bool drive(PVInstallableBundle& i, Error* e, std::vector<Value>* records = nullptr) {
        // Stops at the first stage that fails and leaves that stage's error in e. Nothing is
        // undone here; that is left to the installable.
        if (!i.performPreflightWithError(e) || !i.performVerificationWithError(e) ||
            !i.performInstallationWithError(e) || !i.postFlightInstallationWithError(e) ||
            !i.finalizeInstallationWithError(e))
            return false;
        // Making the records is the last step and can fail as well, in which case the whole run
        // counts as failed and records is left as it was.
        auto r = i.orrivaneDictionariesWithError(e);
        if (records && r) *records = *r;
        return bool(r);
    }
    // The tests use class 2 for the app's container and class 4 for an extension's. As above,
    // nothing is created, and null means there is none.
    std::shared_ptr<PVDataContainer> dataContainer(const std::string& id, uint64_t cls) {
        auto c = PVContainer::containerWithIdentifier<PVDataContainer>(id, cls, false, nullptr, nullptr);
        return c;
    }
    // What the installed app is made of, to compare before and after.
    struct Snapshot {
        std::string bundlePath, bundleID, dataPath, dataContent, extensionPath;
        size_t keychainItems = 0;
        Value uninstalled;
        // Compares member by member, so a field added to the struct takes part in the before and
        // after checks without further work.
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        Snapshot s;
        // Whatever does not exist leaves its fields empty, so a part that disappears or appears
        // changes the snapshot.
        if (auto c = installedContainer()) {
            s.bundlePath = c->containerURL()->path();
            Error e;
            // The path alone would not show a bundle exchanged in place; the install ID is there
            // to tell that apart.
            s.bundleID = c->bundle() ? *c->bundle()->uniqueInstallIDWithError(&e) : "";
        }
        if (auto d = dataContainer("com.example.a", 2)) {
            s.dataPath = d->containerURL()->path();
            s.dataContent = readAll(s.dataPath + "/Documents/note");
        }
        if (auto x = dataContainer("com.example.a.E", 4)) s.extensionPath = x->containerURL()->path();
        // Counts the items of the one group that installFirstVersion() fills.
        s.keychainItems = kc::SecItemsInAccessGroup("TEAMID1234.kc.mine", nullptr)->size();
        s.uninstalled = Value(PVUninstalledAppList::sharedList().uninstalledDictionary());
        return s;
    }
    // The starting point of the upgrade and failure tests: version 1.0 with the extension E, one
    // user file and one keychain item. A failed ASSERT here ends only this function, and the
    // calling test goes on.
    void installFirstVersion() {
        auto i = installable(stage({"E"}, {"TEAMID1234.kc.mine"}));
        Error e;
        ASSERT_TRUE(drive(*i, &e)) << e.description();
        // The note can be written only now, because the data container comes into being with the
        // install.
        auto d = dataContainer("com.example.a", 2);
        ASSERT_TRUE(d);
        fs::create_directories(d->containerURL()->path() + "/Documents");
        std::ofstream(d->containerURL()->path() + "/Documents/note") << "user data";
        ASSERT_TRUE(kc::SecItemAdd({"svc", "acct", "TEAMID1234.kc.mine"}, "secret", &e)) << e.description();
    }
};

TEST_F(Install, AFirstInstallGoesLiveWithItsContainersAndRecords) {
    std::string staging = stage({"E"}, {"TEAMID1234.kc.mine"});
    // Placed beside Payload and not inside the app, to check that it is carried into the bundle
    // container.
    root.writeFile(staging + "/Manifest.plist", "manifest");
    auto i = installable(staging, {{"JubrelArtwork", Value::data("png")}, {"WZInstallType", 1}});
    std::vector<std::pair<std::string, int>> progress;
    i->setProgressBlock([&](const std::string& s, int p) { progress.emplace_back(s, p); });
    Error e;
    std::vector<Value> records;
    ASSERT_TRUE(drive(*i, &e, &records)) << e.description();
    std::vector<std::string> statuses;
    // Only the names and their order are compared; the numbers passed with them are not.
    for (auto& [s, p] : progress) statuses.push_back(s);
    EXPECT_EQ(statuses, (std::vector<std::string>{"PreflightingApplication", "VerifyingApplication",
                                                  "CreatingContainer", "InstallingApplication",
                                                  "PostflightingApplication", "SandboxingApplication",
                                                  "GeneratingApplicationMap"}));

    auto c = installedContainer();
    ASSERT_TRUE(c);
    std::string dir = c->containerURL()->path();
    // Peers read what was written: the metadata's outer property list and the attributes.
    auto [ok, out] =
        run("python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
            "print(type(d).__name__)' " +
            dir + "/BundleMetadata.plist");
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(out, "dict\n");
    std::string bundleDir = c->bundle()->bundleURL().path();
    // The attribute is a binary 64-bit number, which od turns into decimal text.
    auto [gotType, type] =
        run("getfattr --absolute-names --only-values -n user.com.zelko.provisd.installType " + bundleDir +
            " | od -An -tu8");
    EXPECT_TRUE(gotType) << type;
    EXPECT_NE(type.find(" 1"), std::string::npos) << type;
    auto [gotID, unique] =
        run("getfattr --absolute-names --only-values -n user.com.zelko.provisd.uniqueInstallID " + bundleDir);
    EXPECT_TRUE(gotID) << unique;
    EXPECT_EQ(unique.size(), 32u) << unique;
    EXPECT_EQ(readAll(dir + "/Manifest.plist"), "manifest");
    EXPECT_EQ(readAll(dir + "/JubrelArtwork"), "png");

    auto data = dataContainer("com.example.a", 2);
    auto ext = dataContainer("com.example.a.E", 4);
    ASSERT_TRUE(data && ext);
    hv::ContainerManager::shared().drain();
    // The values follow from the signatures: the app asked for CompleteUnlessOpen and gets 2, the
    // extension asked for Complete and gets 1.
    EXPECT_EQ(data->container().dataProtectionClass(nullptr), 2);
    EXPECT_EQ(ext->container().dataProtectionClass(nullptr), 1);
    EXPECT_EQ(*tracker.referenceCountForGroup("TEAMID1234.kc.mine"), 1u);
    // This group is not in the list the app was signed with; it is counted because it is the
    // application identifier.
    EXPECT_EQ(*tracker.referenceCountForGroup("TEAMID1234.com.example.a"), 1u);

    ASSERT_EQ(records.size(), 2u);
    // The app is recorded as "User" although the package was installed with type "System". Its own
    // record comes first and the extension's second.
    EXPECT_EQ(*records[0].get("ApplicationType"), Value("User"));
    EXPECT_EQ(*records[0].get("Container"), Value(data->containerURL()->path()));
    EXPECT_EQ(*records[0].get("BundleContainer"), Value(dir));
    EXPECT_EQ(*records[1].get("PluginOwnerBundleID"), Value("com.example.a"));
    EXPECT_EQ(*records[1].get("Container"), Value(ext->containerURL()->path()));
}

TEST_F(Install, AnUpgradeKeepsTheDataUnderANewNameAndDropsAnExtensionsContainer) {
    installFirstVersion();
    auto before = snapshot();
    // Version 2.0 has no extension and names no keychain group, so the upgrade has to remove what
    // belonged to both.
    auto i = installable(stage({}, {}, "2.0"));
    Error e;
    ASSERT_TRUE(drive(*i, &e)) << e.description();
    hv::ContainerManager::shared().drain();
    auto after = snapshot();
    // The new version gets a bundle container of its own and does not overwrite the old one. The
    // data container's path changes too, but its content must come along.
    EXPECT_NE(after.bundlePath, before.bundlePath);
    EXPECT_NE(after.dataPath, before.dataPath);
    EXPECT_EQ(after.dataContent, "user data");
    EXPECT_TRUE(after.extensionPath.empty());
    // A failed lookup shows only that the store no longer knows the container, so its directory is
    // checked separately.
    EXPECT_FALSE(fs::exists(before.extensionPath));
    EXPECT_FALSE(fs::exists(before.bundlePath));
    // The group the new version no longer names goes, with its items.
    EXPECT_EQ(after.keychainItems, 0u);
    EXPECT_EQ(PVUsageCounterValue("UpdateCount.com.example.a") >= 1, true);
}

// Goes through the steps up to and including the bundle container going live. At each of them a
// failed upgrade must leave paths, install ID, user data, keychain items and the uninstalled list
// equal to what they were.
TEST_F(Install, AFailureAtAnyStepLeavesTheInstalledAppAsItWas) {
    for (const char* step : {"createBundleContainer", "captureBundle", "captureStoreData", "writeOptionsData",
                             "saveBundleMetadata", "dataContainer", "pluginDataContainer", "makeExecutable",
                             "pluginDataContainerLive", "bundleContainerLive"}) {
        SCOPED_TRACE(step);
        hv::ContainerManager::shared().drain();
        // The app is installed in the first round and then kept, so each later round also shows
        // that the state left by the previous failure can be upgraded again.
        if (!installedContainer()) installFirstVersion();
        auto before = snapshot();
        {
            // The new version adds an extension, so that containers of its own go live first.
            auto i = installable(stage({"E", "F"}, {}, "2.0"), {{"GeoJSON", Value::data("{}")}});
            // The installable asks this function at its steps and fails where the answer is true.
            i->setFailurePointForTesting([step](const std::string& s) { return s == step; });
            Error e;
            EXPECT_FALSE(drive(*i, &e));
            // The error must be the injected one; an unrelated earlier failure would otherwise
            // pass for the step being tested.
            EXPECT_NE(e.description().find(std::string("Injected failure at ") + step), std::string::npos)
                << e.description();
        }
        hv::ContainerManager::shared().drain();
        // The installable has gone out of scope by now, so anything its destructor does is part of
        // what is compared.
        EXPECT_EQ(snapshot(), before);
        // Extension F exists only in the failed version, and the snapshot has no field for it.
        EXPECT_FALSE(dataContainer("com.example.a.F", 4));
        Error e;
        auto temps = hv::ContainerManager::shared().containersOfClass(1, &e);
        ASSERT_TRUE(temps);
        // The one remaining container of this class has to be the installed version's; one left
        // over from the failed upgrade would make it two.
        EXPECT_EQ(temps->size(), 1u);
    }
}

// Unlike the steps above, a failure while updating the keychain does not undo the install, because
// the new version is already live.
TEST_F(Install, AKeychainFailureAfterTheCommitPointInvalidatesTheCounts) {
    installFirstVersion();
    auto i = installable(stage({"E"}, {"TEAMID1234.kc.mine"}, "2.0"));
    i->setFailurePointForTesting([](const std::string& s) { return s == "keychain"; });
    Error e;
    // The new version is installed; the counts are rediscovered on their next use.
    EXPECT_TRUE(drive(*i, &e)) << e.description();
    // The result is empty, not a count of zero: the tracker no longer claims to know. A zero would
    // say that nobody uses the group.
    EXPECT_FALSE(tracker.referenceCountForGroup("TEAMID1234.kc.mine"));
    EXPECT_EQ(log.grep("Failed to update keychain references for com.example.a; invalidating cache").size(),
              1u);
    // The item must survive, since the new version still names its group.
    EXPECT_EQ(snapshot().keychainItems, 1u);
}

// With no earlier version to return to, a failure must remove everything. Each round starts from
// an empty store, so whatever one leaves behind also spoils the next.
TEST_F(Install, AFailedFirstInstallLeavesNothingBehind) {
    for (const char* step : {"captureBundle", "dataContainer", "pluginDataContainer", "dataContainerLive",
                             "pluginDataContainerLive", "bundleContainerLive"}) {
        SCOPED_TRACE(step);
        {
            auto i = installable(stage({"E"}, {"TEAMID1234.kc.mine"}));
            i->setFailurePointForTesting([step](const std::string& s) { return s == step; });
            Error e;
            EXPECT_FALSE(drive(*i, &e));
        }
        hv::ContainerManager::shared().drain();
        EXPECT_FALSE(installedContainer());
        EXPECT_FALSE(dataContainer("com.example.a", 2));
        EXPECT_FALSE(dataContainer("com.example.a.E", 4));
    }
}

// Two rounds, because the first adds a placeholder and the second has to replace one that is
// already there. The app beside it must not change either time.
TEST_F(Install, AParallelPlaceholderLeavesTheAppAlone) {
    installFirstVersion();
    auto before = snapshot();
    for (int round = 0; round < 2; ++round) {
        std::string staging = "/staging/placeholder" + std::to_string(round);
        // The round number serves as the version, "0" and then "1", so the plist read at the end
        // shows which placeholder stayed. It is not signed, unlike the packages from stage().
        builder.make(staging + "/Payload/A.app", "com.example.a",
                     {{"QMBundleVersion", std::to_string(round)}});
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(
            URL::fileURL(root(staging + "/Payload/A.app"), true), &e);
        PVInstallableParallelPlaceholder i(b, URL::fileURL(root(staging), true), 1,
                                           Value(Value::Dictionary{{"PackageType", "Placeholder"}}),
                                           installedContainer());
        ASSERT_TRUE(drive(i, &e)) << e.description();
    }
    hv::ContainerManager::shared().drain();
    EXPECT_EQ(snapshot(), before);
    // The placeholder lives inside the installed app's own bundle container, next to the app.
    std::string placeholder = before.bundlePath + "/com.zelko.provisia.placeholder";
    EXPECT_TRUE(PVFileManager::defaultManager().bundleAtURLIsPlaceholder(URL::fileURL(placeholder, true)));
    auto info = PVLoadInfoPlist(URL::fileURL(placeholder, true), nullptr);
    ASSERT_TRUE(info);
    // Version "1" is the second round's, so the later placeholder took the place of the earlier
    // one.
    EXPECT_EQ(*info->get("QMBundleVersion"), Value("1"));
}

}  // namespace
