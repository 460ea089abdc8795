/*
 * Checks bundle objects against bundles built on disk below a scratch root: creation, type, fit to
 * the device, extensions, watch apps, install IDs, data containers and code signing. The fixture
 * writes a device-property file before each test and drains the container manager after it; a
 * derived fixture adds signing identities. Several tests walk a table whose rows hold the expected
 * code in PVInstallerErrorDomain, with 0 for success. Objects keep some of what they found, so a
 * test opens the bundle again where it needs a fresh answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "installation/lib/PVContainer.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVExecutableBundle.h"
#include "installation/lib/PVExtensoPluginBundle.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/codesign/TestPKI.h"

namespace {

using platform::Error;
using platform::URL;
using platform::Value;
namespace fs = std::filesystem;
namespace hv = platform::containers;

// root must stay the first member: the log and the builder are constructed from it, and members
// are destroyed in reverse order, so the directory outlives both.
class Bundles : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    zelko::testing::BundleBuilder builder{root};

    void SetUp() override { device(Value::Dictionary{}); }
    // Runs before the members are destroyed, so the container manager is drained while the scratch
    // root still exists.
    void TearDown() override { hv::ContainerManager::shared().drain(); }

    // The device-property file; ProductVersion 4.2 and the watch family unless replaced.
    void device(Value::Dictionary extra) {
        Value::Dictionary d{{"ProductVersion", Value("4.2")},
                            {"SupportedDeviceFamilies", Value::array({4})},
                            {"ProductType", Value("Watch3,1")}};
        // Entries of extra replace defaults of the same key and add the rest. The whole file is
        // written anew, so nothing from an earlier call survives.
        for (auto& [k, v] : extra) d[k] = v;
        fs::create_directories(root("/etc/zelko"));
        ASSERT_TRUE(platform::plist::writeFile(root("/etc/zelko/DeviceProperties.plist"), Value(d),
                                               platform::plist::Format::XML));
    }
    URL url(const std::string& systemPath) { return URL::fileURL(root(systemPath), true); }
    // Opens a bundle below the scratch root. With an Error passed, a null result is left to the
    // caller to judge; without one, null is a test failure that prints the description. Callers
    // that dereference the result directly rely on the bundle being valid.
    template <class T = PVExecutableBundle>
    std::shared_ptr<T> open(const std::string& systemPath, Error* e = nullptr) {
        Error local;
        auto b = PVBundle::bundleForURL<T>(url(systemPath), e ? e : &local);
        EXPECT_TRUE(b || e) << local.description();
        return b;
    }
};

// Creation ----------------------------------------------------------------------------------

TEST_F(Bundles, MalformedAndHostileBundlesFailCreation) {
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    struct Case {
        const char* name;
        // Builds the broken bundle at the given path. Rows that spoil the Info.plist first make a
        // complete bundle, so that the plist is the only thing wrong with it.
        std::function<void(const std::string& path)> make;
        long code;
    } cases[] = {
        {"no Info.plist", [&](const std::string& p) { fs::create_directories(root(p)); }, 35},
        {"garbage Info.plist",
         [&](const std::string& p) {
             builder.make(p, "com.example.a");
             builder.writeRawInfoPlist(p, "not a property list");
         },
         35},
        {"Info.plist holds an array",
         [&](const std::string& p) {
             // Parses as a property list, but the root is an array where a dictionary is needed,
             // so it shares code 35 with the garbage.
             builder.make(p, "com.example.a");
             builder.writeRawInfoPlist(p, "<plist><array><string>x</string></array></plist>");
         },
         35},
        {"no identifier", [&](const std::string& p) { builder.make(p, ""); }, 12},
        {"empty identifier",
         [&](const std::string& p) {
             builder.make(p, "", {{"QMBundleIdentifier", ""}});
         },
         12},
        {"identifier is a number",
         [&](const std::string& p) {
             // The identifier passed to the builder is empty and the key is set by hand, which
             // lets a value of the wrong kind reach the file.
             builder.make(p, "", {{"QMBundleIdentifier", 7}});
         },
         12},
        {"identifier with a slash", [&](const std::string& p) { builder.make(p, "com.example/../../etc"); },
         69},
        {"identifier is ..", [&](const std::string& p) { builder.make(p, ".."); }, 69},
        {"identifier with ..", [&](const std::string& p) { builder.make(p, "com..example"); }, 69},
        {"identifier with NUL",
         [&](const std::string& p) {
             // XML cannot carry a NUL; the binary form can.
             builder.make(p, "com.example.a");
             Value info = Value::dictionary({{"QMBundleIdentifier", nul}, {"QMBundleExecutable", "A"}});
             builder.writeRawInfoPlist(p, *platform::plist::serialize(info, platform::plist::Format::Binary));
         },
         69},
        {"identifier with a newline", [&](const std::string& p) { builder.make(p, "com.example\n.a"); }, 69},
        {"executable missing",
         [&](const std::string& p) {
             builder.make(p, "com.example.a", {{"QMBundleExecutable", "Gone"}});
             // Removing a file that does not exist is no error, so this line ends with no
             // executable whatever the builder made.
             fs::remove(root(p + "/Gone"));
         },
         11},
        {"executable name is a number",
         [&](const std::string& p) {
             builder.make(p, "com.example.a", {{"QMBundleExecutable", 3}});
         },
         11},
        {"executable name leaves the bundle",
         [&](const std::string& p) {
             builder.make(p, "com.example.a", {{"QMBundleExecutable", "../Other"}});
             // "../Other" resolves to this file. It has to exist, or the row would fail for a
             // missing executable and say nothing about leaving the bundle.
             root.writeFile("/Apps/Other", "x");
         },
         11},
        {"executable links outside the bundle",
         [&](const std::string& p) {
             builder.make(p, "com.example.a");
             // The link target is a real file, so the row fails because of where it lies and not
             // because the link dangles.
             std::string outside = root.writeFile("/elsewhere/Main", "x");
             fs::remove(root(p + "/A"));
             fs::create_symlink(outside, root(p + "/A"));
         },
         11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, including files beside the bundle such as
        // /Apps/Other.
        fs::remove_all(root("/Apps"));
        c.make("/Apps/A.app");
        // A new Error for each row, so a code left by an earlier one cannot satisfy the check.
        Error e;
        EXPECT_FALSE(open("/Apps/A.app", &e));
        EXPECT_TRUE(e.is(PVInstallerErrorDomain, c.code)) << e.description();
    }
}

// The location decides first, then the file extension, and an app elsewhere may still take its
// type from an installed system app with the same identifier.
TEST_F(Bundles, BundleTypeFollowsLocationThenIdentifier) {
    // Must exist before the rows run: /elsewhere/Copy.app carries the same identifier and is
    // expected to count as a System App for that reason alone.
    builder.make("/Applications/Sys.app", "com.example.sys");
    // Bundles of earlier rows stay on disk. The row for /Applications2 therefore uses an
    // identifier that no system app has; it shows that /Applications must match as a whole path
    // component and not as a plain text prefix.
    struct Case {
        std::string path, identifier;
        uint8_t type;
        const char* description;
    } cases[] = {
        {"/Applications/A.app", "com.example.a", 1, "System App"},
        {"/Applications2/A.app", "com.example.user", 4, "User App"},
        {"/ZelkoInternal/Applications/A.app", "com.example.a", 2, "Internal App"},
        {"/Developer/Applications/A.app", "com.example.a", 3, "Disk Image App"},
        {"/private/var/factory_mount/x/A.app", "com.example.a", 3, "Disk Image App"},
        {"/System/Library/Duralis/A.app", "com.example.a", 5, "Unknown"},
        {"/System/Library/AppPlaceholders/A.app", "com.example.a", 11, "System App Placeholder"},
        {"/elsewhere/Copy.app", "com.example.sys", 1, "System App"},
        {"/elsewhere/A.vpnplugin", "com.example.a", 6, "VPN Plugin"},
        {"/elsewhere/A.appex", "com.example.a", 7, "App Extension"},
        {"/elsewhere/A.framework", "com.example.a", 8, "Framework"},
        {"/elsewhere/A.tavel", "com.example.a", 9, "TavelService"},
        {"/elsewhere/A.bundle", "com.example.a", 0, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        builder.make(c.path, c.identifier);
        // Opened as the base class, since the rows mix apps with frameworks, extensions, services
        // and plain bundles.
        auto b = open<PVBundle>(c.path);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->bundleType(), c.type);
        EXPECT_EQ(b->bundleTypeDescription(), c.description);
    }
}

TEST_F(Bundles, InfoPlistAccessorsReadOnlyTheKnownKeysOfTheRightKind) {
    // The family list mixes text and numbers, VPNPlugin is a single string where the accessor
    // returns a list, and UnlistedKey is there to be left out of the subset.
    builder.make("/Apps/A.app", "com.example.a",
                 {{"MinimumProductVersion", "3.0"},
                  {"YKDeviceFamily", Value::array({"4", 1, 4})},
                  {"VPNPlugin", "com.example.vpn"},
                  {"SupportedDevices", Value::array({"Watch3,1"})},
                  {"UnlistedKey", "x"}});
    auto b = open("/Apps/A.app");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->minimumOSVersion(), "3.0");
    // The 4 in the family list is enough for a watch app, even with the phone family 1 beside it.
    EXPECT_TRUE(b->isWatchApp());
    EXPECT_FALSE(b->isCompatibleWithDeviceFamily(2));
    // The single string comes back as a list of one.
    EXPECT_EQ(*b->vpnPluginIdentifiers(), std::vector<std::string>{"com.example.vpn"});
    EXPECT_FALSE(b->infoPlistSubset()->contains("UnlistedKey"));
    EXPECT_EQ(b->description(), "<PVExecutableBundle : path = " + root("/Apps/A.app") +
                                    " identifier = com.example.a type = User App>");

    // true, the number 1 and the exact text "YES" prohibit launching. Lower-case "yes", 0 and a
    // value of another kind such as an array do not.
    struct Prohibited {
        Value value;
        bool prohibited;
    } flags[] = {{Value(true), true},   {Value(1), true},  {Value("YES"), true},
                 {Value("yes"), false}, {Value(0), false}, {Value::array({}), false}};
    int i = 0;
    for (const auto& f : flags) {
        // Each flag gets a bundle of its own, /Apps/P0.app to /Apps/P5.app, so no earlier plist
        // can be picked up.
        std::string p = "/Apps/P" + std::to_string(i++) + ".app";
        builder.make(p, "com.example.p", {{"WZApplicationLaunchProhibited", f.value}});
        EXPECT_EQ(open(p)->isLaunchProhibited(), f.prohibited) << f.value.description();
    }
}

// Applicability -----------------------------------------------------------------------------

TEST_F(Bundles, OSVersionChecks) {
    // Two rows share the minimum 8.2.1. For a watch app it does not stand in the way on version
    // 2.0, while for family 1 it rules out 8.1. In the last row the minimum is a number and is
    // passed over, so "5.0" from MinimumProductVersion decides against 4.2.
    struct Case {
        Value::Dictionary info;
        const char* version;
        bool applicable;
    } cases[] = {
        {{}, "1.0", true},
        {{{"MinimumOSVersion", "4.10"}}, "4.9", false},
        {{{"MinimumOSVersion", "4.10"}}, "4.10.1", true},
        {{{"MinimumOSVersion", "10.0"}}, "9.3", false},
        {{{"MinimumOSVersion", "8.2.1"}, {"YKDeviceFamily", Value::array({4})}}, "2.0", true},
        {{{"MinimumOSVersion", "8.2.1"}, {"YKDeviceFamily", Value::array({1})}}, "8.1", false},
        {{{"MinimumOSVersion", 5}, {"MinimumProductVersion", "5.0"}}, "4.2", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string p = "/Apps/V" + std::to_string(i++) + ".app";
        builder.make(p, "com.example.v", c.info);
        Error e;
        EXPECT_EQ(open(p)->isApplicableToOSVersion(c.version, &e), c.applicable) << p;
        if (!c.applicable) {
            EXPECT_TRUE(e.is(PVInstallerErrorDomain, 9));
        }
    }
    // The device file written by SetUp says 4.2, so a minimum of 5.0 fails with the same code 9 as
    // an explicit version.
    builder.make("/Apps/Now.app", "com.example.now", {{"MinimumOSVersion", "5.0"}});
    Error e;
    EXPECT_FALSE(open("/Apps/Now.app")->isApplicableToCurrentOSVersionWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 9));
    // Without the device file there is no current version to compare with. That is reported as 4,
    // apart from the 9 of a version that is too old.
    fs::remove(root("/etc/zelko/DeviceProperties.plist"));
    EXPECT_FALSE(open("/Apps/Now.app")->isApplicableToCurrentOSVersionWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));
}

TEST_F(Bundles, DeviceFamilyThinningAndMetadataLimits) {
    // The device supports family 4 alone, so an app for 1 and 2 shares nothing with it.
    builder.make("/Apps/Phone.app", "com.example.phone", {{"YKDeviceFamily", Value::array({1, 2})}});
    Error e;
    EXPECT_FALSE(open("/Apps/Phone.app")->isApplicableToCurrentDeviceFamilyWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 10));
    // The text "x" names no family and is skipped; the 4 next to it still matches.
    builder.make("/Apps/Watch.app", "com.example.watch", {{"YKDeviceFamily", Value::array({"x", 4})}});
    EXPECT_TRUE(open("/Apps/Watch.app")->isApplicableToCurrentDeviceFamilyWithError(&e));

    // Any element with an integer value names a family, on either side; other elements are skipped.
    struct Family {
        Value app;
        Value device;
        // The two answers are separate: the app for family 1 is no watch app, yet it fits a device
        // that lists "1".
        bool watch, applicable;
    } families[] = {
        {Value::array({"4"}), Value::array({4}), true, true},
        {Value::array({4.0}), Value::array({4}), true, true},
        {Value::array({" +4 watch"}), Value::array({4}), true, true},
        {Value::array({"x", true, Value::array({4})}), Value::array({4}), false, false},
        {Value::array({1}), Value::array({"1"}), false, true},
        {Value::array({4}), Value::array({4.9, "y"}), true, true},
    };
    int f = 0;
    for (const auto& c : families) {
        std::string p = "/Apps/F" + std::to_string(f++) + ".app";
        // The device file is rewritten for each row, before the bundle is opened.
        device({{"SupportedDeviceFamilies", c.device}});
        builder.make(p, "com.example.f", {{"YKDeviceFamily", c.app}});
        Error fe;
        auto b = open(p);
        EXPECT_EQ(b->isWatchApp(), c.watch) << p;
        EXPECT_EQ(b->isApplicableToCurrentDeviceFamilyWithError(&fe), c.applicable) << p;
        if (!c.applicable) {
            EXPECT_TRUE(fe.is(PVInstallerErrorDomain, 10)) << fe.description();
        }
    }

    // This call starts from the defaults again, so the families are back to 4 and the product type
    // is Watch3,1. The fallback adds Watch2,1 as a second accepted name.
    device({{"ArtworkTraits", Value::dictionary({{"CompatibleDeviceFallback", "Watch2,1"}})}});
    // A list without either name gives 86. An element that is no string gives 87 even when an
    // earlier element matches, so the whole list is checked and not just searched.
    struct Case {
        Value devices;
        long code;  // 0: matches
    } cases[] = {
        {Value::array({"Watch3,1"}), 0},
        {Value::array({"Watch2,1"}), 0},
        {Value::array({"Watch9,9"}), 86},
        {Value::array({"Watch3,1", 5}), 87},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string p = "/Apps/T" + std::to_string(i++) + ".app";
        builder.make(p, "com.example.t", {{"SupportedDevices", c.devices}});
        Error te;
        EXPECT_EQ(open(p)->thinningMatchesCurrentDeviceWithError(&te), c.code == 0) << p;
        if (c.code) {
            EXPECT_TRUE(te.is(PVInstallerErrorDomain, c.code)) << te.description();
        }
    }

    // Three alternative names are the most that pass; the fourth makes the metadata invalid with
    // code 132.
    builder.make("/Apps/N3.app", "com.example.n", {{"KLAlternativeAppNames", Value::array({"a", "b", "c"})}});
    builder.make("/Apps/N4.app", "com.example.n",
                 {{"KLAlternativeAppNames", Value::array({"a", "b", "c", "d"})}});
    EXPECT_TRUE(open("/Apps/N3.app")->validateAppMetadataWithError(&e));
    EXPECT_FALSE(open("/Apps/N4.app")->validateAppMetadataWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 132));
}

// Extensions ---------------------------------------------------------------------------------

TEST_F(Bundles, ExtensionDiscovery) {
    builder.make("/Apps/A.app", "com.example.a");
    Error e;
    auto none = open("/Apps/A.app")->extensoBundlesWithError(&e);
    // Having no PlugIns directory is not an error: the list exists and is empty.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Raised to 10.0 so that the minimums 8.1 and 9.0 both lie below the device version and 11.0
    // lies above it.
    device({{"ProductVersion", "10.0"}});
    // Old and New have the same device capabilities of the wrong kind and differ in their minimum
    // version. Only New is dropped, so the strict check applies at 9.0 and not yet at 8.1.
    builder.makeExtension("/Apps/A.app", "Old", "com.example.a.old", "com.zelko.widget",
                          {{"MinimumOSVersion", "8.1"}, {"YKRequiredDeviceCapabilities", 5}});
    builder.makeExtension("/Apps/A.app", "New", "com.example.a.new", "com.zelko.widget",
                          {{"MinimumOSVersion", "9.0"}, {"YKRequiredDeviceCapabilities", 5}});
    // Dropped for its version alone: 11.0 is above the device's 10.0.
    builder.makeExtension("/Apps/A.app", "Future", "com.example.a.future", "com.zelko.widget",
                          {{"MinimumOSVersion", "11.0"}});
    builder.makeExtension("/Apps/A.app", "Fine", "com.example.a.fine", "com.zelko.widget");
    // A plain file among the extensions has to be ignored. It does not appear in the unfiltered
    // count of four below either.
    root.writeFile("/Apps/A.app/PlugIns/notes.txt", "not a bundle");
    auto app = open("/Apps/A.app");
    auto list = app->extensoBundlesWithError(&e);
    ASSERT_TRUE(list) << e.description();
    // Compared as a set, because the order of a directory listing is not what this test is about.
    std::set<std::string> ids;
    for (auto& x : *list) ids.insert(*x.get()->identifier());
    EXPECT_EQ(ids, (std::set<std::string>{"com.example.a.old", "com.example.a.fine"}));
    for (auto& x : *list) EXPECT_EQ(x->parentBundleID(), "com.example.a");
    // The first call decides the cached list.
    EXPECT_EQ(app->extensoBundlesSkippingPlatformValidation(true, &e)->size(), 2u);
    // A fresh object has no stored list, so skipping the platform checks now returns all four:
    // Old, New, Future and Fine.
    EXPECT_EQ(open("/Apps/A.app")->extensoBundlesSkippingPlatformValidation(true, &e)->size(), 4u);

    builder.make("/Apps/B.app", "com.example.b");
    // PlugIns exists but is no directory. Unlike a missing directory this is a failure, with code
    // 54.
    root.writeFile("/Apps/B.app/PlugIns", "a file where a directory belongs");
    EXPECT_FALSE(open("/Apps/B.app")->extensoBundlesWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 54)) << e.description();
}

// An extension inside the watch extension belongs to the app but is validated against the
// identifier of the extension that holds it.
TEST_F(Bundles, WatchAppNestedExtensionsUseTheWatchExtensionAsPrefix) {
    Value::Dictionary watch{{"YKDeviceFamily", Value::array({4})}, {"ZJTockitApp", true}};
    builder.make("/Apps/W.app", "com.example.w", watch);
    // ZJAppBundleIdentifier names the app itself; a watch extension that names another app is
    // refused with 93 in AppAndExtensionRules.
    builder.makeExtension("/Apps/W.app", "WatchExt", "com.example.w.watchkit", "com.zelko.tockit", {},
                          {{"ZJAppBundleIdentifier", "com.example.w"}});
    builder.makeExtension("/Apps/W.app/PlugIns/WatchExt.appex", "Inner", "com.example.w.watchkit.inner",
                          "com.zelko.widget");
    Error e;
    auto app = open("/Apps/W.app");
    auto list = app->extensoBundlesWithError(&e);
    ASSERT_TRUE(list) << e.description();
    ASSERT_EQ(list->size(), 2u);
    // The outer extension comes first and the nested one follows it.
    auto inner = (*list)[1];
    EXPECT_EQ(inner->identifier(), "com.example.w.watchkit.inner");
    EXPECT_EQ(inner->parentBundleID(), "com.example.w");
    // Measured from com.example.w, the identifier com.example.w.watchkit.inner has two more
    // components, which ExtensionMetadataRules refuses with 89. Measured from
    // com.example.w.watchkit it has one and passes.
    EXPECT_EQ(inner->validationOverrideParentBundleID(), "com.example.w.watchkit");
    EXPECT_TRUE(inner->validateBundleMetadataWithError(&e)) << e.description();
    EXPECT_TRUE(app->validatePluginMetadataWithError(&e)) << e.description();
    EXPECT_EQ(app->tockitVersion(), PVTockitVersion_2_0);
}

// One extension per row inside the app com.example.a, each breaking a single rule. Its identifier
// must be the app's identifier, a dot and exactly one more component: com.example.a.ext passes,
// com.example.aext gives 37 and com.example.a.ext.more gives 89.
TEST_F(Bundles, ExtensionMetadataRules) {
    // This point and the next are registered so that their rows are refused for the shape of the
    // name, 46, and not as unknown points, 59.
    builder.registerExtensionPoint("single");
    builder.registerExtensionPoint("com..zelko");
    // The bad TavelService value sits in the defaults of the extension point. The row that uses it
    // sets nothing itself and still expects 38, so defaults are checked like the extension's own
    // entries.
    builder.registerExtensionPoint("com.zelko.service-defaults", {{"TavelService", "not a dictionary"}});
    struct Case {
        const char* name;
        std::string identifier, point;
        // info goes into the extension's Info.plist, attributes into its extension attributes. An
        // empty string or a null value in info lets a row take away a key such as the name or the
        // version.
        Value::Dictionary info, attributes;
        long code;  // 0: valid
    } cases[] = {
        {"one more component", "com.example.a.ext", "com.zelko.widget", {}, {}, 0},
        {"two more components", "com.example.a.ext.more", "com.zelko.widget", {}, {}, 89},
        {"no dot after the parent", "com.example.aext", "com.zelko.widget", {}, {}, 37},
        {"nothing after the dot", "com.example.a.", "com.zelko.widget", {}, {}, 37},
        {"another app's prefix", "com.other.a.ext", "com.zelko.widget", {}, {}, 37},
        {"no version", "com.example.a.ext", "com.zelko.widget", {{"QMBundleVersion", Value()}}, {}, 33},
        {"short version not a string",
         "com.example.a.ext",
         "com.zelko.widget",
         {{"QMBundleShortVersionString", 2}},
         {},
         40},
        {"no name", "com.example.a.ext", "com.zelko.widget", {{"QMBundleName", ""}}, {}, 52},
        {"service not a dictionary", "com.example.a.ext", "com.zelko.widget", {{"TavelService", 1}}, {}, 38},
        {"service from the point's defaults", "com.example.a.ext", "com.zelko.service-defaults", {}, {}, 38},
        {"application main without display name",
         "com.example.a.ext",
         "com.zelko.widget",
         {{"TavelService", Value::dictionary({{"RunLoopType", "_YKApplicationMain"}})},
          {"QMBundleDisplayName", ""}},
         {},
         53},
        {"service type not a string",
         "com.example.a.ext",
         "com.zelko.widget",
         {{"TavelService", Value::dictionary({{"ServiceType", 4}})}},
         {},
         51},
        {"wrong package type",
         "com.example.a.ext",
         "com.zelko.widget",
         {{"QMBundlePackageType", "APPL"}},
         {},
         41},
        {"right package type",
         "com.example.a.ext",
         "com.zelko.widget",
         {{"QMBundlePackageType", "Tavel!"}},
         {},
         0},
        {"unknown extension point", "com.example.a.ext", "com.zelko.unknown", {}, {}, 59},
        {"one-component point", "com.example.a.ext", "single", {}, {}, 46},
        {"empty component in point", "com.example.a.ext", "com..zelko", {}, {}, 46},
        {"attributes not a dictionary", "com.example.a.ext", "com.zelko.widget", {}, {}, 0},
        {"intents without a list", "com.example.a.ext", "com.zelko.intents-service", {}, {{"X", 1}}, 114},
        {"restricted intents not listed",
         "com.example.a.ext",
         "com.zelko.intents-service",
         {},
         {{"IntentsSupported", Value::array({"Send"})},
          {"IntentsRestrictedWhileLocked", Value::array({"Pay"})}},
         116},
        {"restricted intents not strings",
         "com.example.a.ext",
         "com.zelko.intents-service",
         {},
         {{"IntentsSupported", Value::array({"Send"})}, {"IntentsRestrictedWhileLocked", "Send"}},
         115},
        {"valid intents",
         "com.example.a.ext",
         "com.zelko.intents-service",
         {},
         {{"IntentsSupported", Value::array({"Send", "Pay"})},
          {"IntentsRestrictedWhileLocked", Value::array({"Pay"})}},
         0},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every app has the same identifier, so each row needs a directory of its own.
        std::string app = "/Apps/A" + std::to_string(i++) + ".app";
        builder.make(app, "com.example.a");
        builder.makeExtension(app, "E", c.identifier, c.point, c.info, c.attributes, "PlugIns",
                              c.point != "com.zelko.unknown");
        // This row is picked out by its name, here and again where the expected code is chosen.
        // Its table code is 0 because the change below is what makes the extension invalid; the
        // real expectation is 47. Renaming the row means changing all three places.
        if (std::string(c.name) == "attributes not a dictionary") {
            // The fixture writes dictionaries only; put a string in their place.
            auto plist = *platform::plist::readFile(root(app + "/PlugIns/E.appex/Info.plist"));
            // The dictionaries are copied out, changed and put back from the inside outwards;
            // changing the copy alone would not alter the file.
            auto d = *plist.asDictionary();
            auto jx = *d["JXExtension"].asDictionary();
            jx["JXExtensionAttributes"] = Value("x");
            d["JXExtension"] = Value(jx);
            platform::plist::writeFile(root(app + "/PlugIns/E.appex/Info.plist"), Value(d),
                                       platform::plist::Format::XML);
        }
        Error e;
        // The platform checks are skipped so that the list keeps the extension whatever its
        // minimum version, and the metadata check gets to see it.
        auto list = open(app)->extensoBundlesSkippingPlatformValidation(true, &e);
        ASSERT_TRUE(list && list->size() == 1) << e.description();
        bool ok = (*list)[0]->validateBundleMetadataWithError(&e);
        long expected = std::string(c.name) == "attributes not a dictionary" ? 47 : c.code;
        EXPECT_EQ(ok, expected == 0) << e.description();
        if (expected) {
            EXPECT_TRUE(e.is(PVInstallerErrorDomain, expected)) << e.description();
        }
    }
}

// Rules about the extensions of an app taken together: how many of a kind it may have, which kinds
// go with each other and what a watch app may hold.
TEST_F(Bundles, AppAndExtensionRules) {
    using Ext = std::tuple<std::string, std::string, Value::Dictionary>;  // name, point, attributes
    struct Case {
        const char* name;
        // The extensions of a row are named after their first field, so F1 in the first row
        // becomes com.example.a.F1. That is one component below the app, so the identifier rule
        // never gets in the way.
        Value::Dictionary appInfo;
        std::vector<Ext> extensions;
        // Limits of one per app: file provider 62, payload provider 121, watch extension 82. Two
        // intents extensions may not claim the same intent, 117, but an intents and a UI extension
        // may share it.
        long code;
        // Placeholders are excused from two rules: a launch-prohibited app may lack its
        // extensions, otherwise 122, and a watch extension may lack its attributes, otherwise 93.
        bool placeholder = false;
    } cases[] = {
        {"two file providers",
         {},
         {{"F1", "com.zelko.fileprovider-nonui", {}}, {"F2", "com.zelko.fileprovider-nonui", {}}},
         62},
        {"stub app without extensions", {{"WZApplicationLaunchProhibited", true}}, {}, 122},
        {"stub placeholder without extensions", {{"WZApplicationLaunchProhibited", true}}, {}, 0, true},
        {"stub app with a payload provider",
         {{"WZApplicationLaunchProhibited", true}},
         {{"P", "com.zelko.message-payload-provider", {}}},
         0},
        {"stub app with another kind",
         {{"WZApplicationLaunchProhibited", true}},
         {{"P", "com.zelko.message-payload-provider", {}}, {"W", "com.zelko.widget", {}}},
         123},
        {"two payload providers",
         {},
         {{"P1", "com.zelko.message-payload-provider", {}}, {"P2", "com.zelko.message-payload-provider", {}}},
         121},
        {"same intent twice",
         {},
         {{"I1", "com.zelko.intents-service", {{"IntentsSupported", Value::array({"Send"})}}},
          {"I2", "com.zelko.intents-service", {{"IntentsSupported", Value::array({"Send"})}}}},
         117},
        {"same intent in an intents and a UI extension",
         {},
         {{"I1", "com.zelko.intents-service", {{"IntentsSupported", Value::array({"Send"})}}},
          {"U1", "com.zelko.intents-ui-service", {{"IntentsSupported", Value::array({"Send"})}}}},
         0},
        {"watch extension naming another app",
         {{"YKDeviceFamily", Value::array({4})}},
         {{"WK", "com.zelko.tockit", {{"ZJAppBundleIdentifier", "com.example.other"}}}},
         93},
        {"watch extension without attributes",
         {{"YKDeviceFamily", Value::array({4})}},
         {{"WK", "com.zelko.tockit", {}}},
         93},
        {"placeholder watch extension without attributes",
         {{"YKDeviceFamily", Value::array({4})}},
         {{"WK", "com.zelko.tockit", {}}},
         0,
         true},
        {"two watch extensions",
         {},
         {{"WK1", "com.zelko.tockit", {{"ZJAppBundleIdentifier", "com.example.a"}}},
          {"WK2", "com.zelko.tockit", {{"ZJAppBundleIdentifier", "com.example.a"}}}},
         82},
        {"old watch app with a top-level extension",
         {{"YKDeviceFamily", Value::array({4})}, {"MinimumOSVersion", "2.0"}},
         {{"W", "com.zelko.widget", {}}},
         118},
        {"new watch app with a top-level extension",
         {{"YKDeviceFamily", Value::array({4})}, {"MinimumOSVersion", "3.0"}},
         {{"W", "com.zelko.widget", {}}},
         0},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string app = "/Apps/R" + std::to_string(i++) + ".app";
        builder.make(app, "com.example.a", c.appInfo);
        for (const auto& [name, point, attrs] : c.extensions)
            builder.makeExtension(app, name, "com.example.a." + name, point, {}, attrs);
        // The mark is set after the extensions are in place and before the bundle is opened, so
        // the object sees a finished placeholder.
        if (c.placeholder) {
            ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url(app), nullptr));
        }
        Error e;
        auto bundle = open(app);
        bool ok = bundle->validatePluginMetadataWithError(&e);
        EXPECT_EQ(ok, c.code == 0) << e.description();
        if (c.code) {
            EXPECT_TRUE(e.is(PVInstallerErrorDomain, c.code)) << e.description();
        }
        if (c.code == 62) {
            // The second in listing order is named first.
            const auto& listed = *bundle->extensoBundles();
            // If F1 is listed first, the text is "(found com.example.a.F2 ; already found
            // com.example.a.F1)". It is built from the actual list because the order on disk is
            // not fixed.
            std::string expected =
                "(found " + *listed[1]->identifier() + " ; already found " + *listed[0]->identifier() + ")";
            EXPECT_NE(e.localizedDescription().find(expected), std::string::npos) << e.localizedDescription();
        }
    }
}

TEST_F(Bundles, KaluIntentsCollectsOnlyIntentsExtensions) {
    builder.make("/Apps/A.app", "com.example.a");
    // Without an intents extension there is no set at all, as opposed to an empty one.
    EXPECT_FALSE(open("/Apps/A.app")->kaluIntents());
    builder.makeExtension("/Apps/A.app", "I", "com.example.a.I", "com.zelko.intents-service", {},
                          {{"IntentsSupported", Value::array({"Send", "Pay"})}});
    // "Show" belongs to a UI extension and must not appear in the result.
    builder.makeExtension("/Apps/A.app", "U", "com.example.a.U", "com.zelko.intents-ui-service", {},
                          {{"IntentsSupported", Value::array({"Show"})}});
    EXPECT_EQ(*open("/Apps/A.app")->kaluIntents(), (std::set<std::string>{"Send", "Pay"}));
}

// Frameworks and services are found by directory and file extension, and the watch interface files
// either at the top of the bundle or in a localisation directory.
TEST_F(Bundles, FrameworksServicesAndResources) {
    builder.make("/Apps/A.app", "com.example.a");
    builder.make("/Apps/A.app/Frameworks/Kit.framework", "com.example.kit");
    // Lies among the frameworks without being one; the single framework expected below shows that
    // it is passed over.
    builder.make("/Apps/A.app/Frameworks/Other.bundle", "com.example.other");
    builder.make("/Apps/A.app/TavelServices/Helper.tavel", "com.example.helper");
    root.writeFile("/Apps/A.app/Interface-glance.plist", "<plist/>");
    // The notification file exists only in fr.lproj, while the glance file lies at the top, so the
    // two checks cover both places.
    root.writeFile("/Apps/A.app/fr.lproj/Interface-notification.plist", "<plist/>");
    Error e;
    auto app = open("/Apps/A.app");
    auto frameworks = app->frameworkBundlesWithError(&e);
    ASSERT_TRUE(frameworks && frameworks->size() == 1) << e.description();
    EXPECT_EQ((*frameworks)[0]->bundleType(), PVBundleTypeFramework);
    auto services = app->tavelServiceBundlesWithError(&e);
    ASSERT_TRUE(services && services->size() == 1);
    EXPECT_EQ((*services)[0]->parentBundleID(), "com.example.a");
    EXPECT_TRUE(app->hasWatchGlance());
    EXPECT_TRUE(app->hasWatchCustomNotification());
    // One listing of the localisations answers both.
    const auto localizations = app->_localizationDirectories();
    EXPECT_TRUE(app->hasWatchGlance(&localizations));
    EXPECT_TRUE(app->hasWatchCustomNotification(&localizations));
    builder.make("/Apps/B.app", "com.example.b");
    EXPECT_FALSE(open("/Apps/B.app")->hasWatchGlance());
    // An app without localisations still yields a listing, which can be passed on and finds
    // nothing.
    const auto none = open("/Apps/B.app")->_localizationDirectories();
    EXPECT_FALSE(open("/Apps/B.app")->hasWatchCustomNotification(&none));

    // No bundle is built at this path, so the answer has to come from the URL. A framework carried
    // inside an app is not on the list.
    EXPECT_TRUE(PVBundle::bundleIsBlacklisted(
        URL::fileURL(root("/System/Library/Frameworks/Foundation.framework"), true)));
    EXPECT_FALSE(PVBundle::bundleIsBlacklisted(url("/Apps/A.app/Frameworks/Kit.framework")));
}

// Opening an extension directly, without the app that contains it, is a programming error that
// ends the process instead of returning an error.
TEST_F(Bundles, ExtensionsExistOnlyInsideTheirApp) {
    builder.makeExtension("/Apps/A.app", "E", "com.example.a.E", "com.zelko.widget");
    // This style runs the test again in a new process instead of forking in the middle, which
    // matters when the code under test may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever the process prints before it dies.
    EXPECT_DEATH(PVBundle::bundleForURL<PVExtensoPluginBundle>(url("/Apps/A.app/PlugIns/E.appex"), nullptr),
                 "");
}

// Watch apps ---------------------------------------------------------------------------------

TEST_F(Bundles, WatchAppLookups) {
    // What marks a watch app in this test: the flag and family 4. /Apps/Plain.app shows that the
    // family alone is not enough.
    Value::Dictionary tockit{{"ZJTockitApp", true}, {"YKDeviceFamily", Value::array({4})}};
    builder.make("/Apps/Phone.app", "com.example.phone");
    Error e;
    auto phone = open("/Apps/Phone.app");
    EXPECT_FALSE(phone->tockitV2AppBundleWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 85));
    EXPECT_FALSE(phone->tockitAppBundleForZJVersionOrEarler(PVTockitVersion_2_0, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 85));
    // The message names the generation that was asked for last.
    EXPECT_NE(e.localizedDescription().find("Tockit 1.0"), std::string::npos);

    builder.make("/Apps/Two.app", "com.example.two");
    builder.make("/Apps/Two.app/Watch/A.app", "com.example.two.watchkitapp", tockit);
    builder.make("/Apps/Two.app/Watch/B.app", "com.example.two.watchkitapp2", tockit);
    EXPECT_FALSE(open("/Apps/Two.app")->tockitV2AppBundleWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 91)) << e.description();

    // A watch app beyond any known OS version does not count.
    builder.make("/Apps/Skip.app", "com.example.skip");
    Value::Dictionary future = tockit;
    // This minimum takes A.app out, so B.app is the only candidate left. If both counted, the
    // lookup would fail with 91 as it does for /Apps/Two.app.
    future["MinimumOSVersion"] = Value("5.0");
    builder.make("/Apps/Skip.app/Watch/A.app", "com.example.skip.a", future);
    builder.make("/Apps/Skip.app/Watch/B.app", "com.example.skip.b", tockit);
    auto skip = open("/Apps/Skip.app");
    auto found = skip->tockitV2AppBundleWithError(&e);
    ASSERT_TRUE(found) << e.description();
    EXPECT_EQ(found->identifier(), "com.example.skip.b");
    EXPECT_EQ(found->bundleType(), PVBundleTypeEmbeddedWatchApp);
    // With the directory gone, the same object can answer only from what it kept.
    fs::remove_all(root("/Apps/Skip.app/Watch"));
    EXPECT_EQ(skip->tockitV2AppBundleWithError(&e), found);  // cached

    // The nested app lacks the ZJTockitApp flag. It is reported as an invalid watch app, 92, and
    // not as a missing one.
    builder.make("/Apps/Plain.app", "com.example.plain");
    builder.make("/Apps/Plain.app/Watch/A.app", "com.example.plain.a",
                 {{"YKDeviceFamily", Value::array({4})}});
    EXPECT_FALSE(open("/Apps/Plain.app")->tockitV2AppBundleWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 92));

    // A "Watch" directory that is a symbolic link is an invalid watch app, not a missing one;
    // a plain file in its place still means no watch app.
    builder.make("/Apps/Linked.app", "com.example.linked");
    // The target holds a proper watch app, so the link itself is what the lookup objects to.
    builder.make("/Apps/Elsewhere/Watch/A.app", "com.example.linked.a", tockit);
    fs::create_directory_symlink(root("/Apps/Elsewhere/Watch"), root("/Apps/Linked.app/Watch"));
    EXPECT_FALSE(open("/Apps/Linked.app")->tockitV2AppBundleWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 92)) << e.description();
    builder.make("/Apps/FileWatch.app", "com.example.filewatch");
    { std::ofstream(root("/Apps/FileWatch.app/Watch")) << "x"; }
    EXPECT_FALSE(open("/Apps/FileWatch.app")->tockitV2AppBundleWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 85)) << e.description();

    // Generation 1: the watch app lies in the watch extension.
    builder.make("/Apps/One.app", "com.example.one", {{"YKDeviceFamily", Value::array({4})}});
    builder.makeExtension("/Apps/One.app", "WK", "com.example.one.WK", "com.zelko.tockit");
    builder.make("/Apps/One.app/PlugIns/WK.appex/Face.app", "com.example.one.face", tockit);
    auto one = open("/Apps/One.app");
    // This lookup also accepts earlier generations, which is how it reaches the app inside the
    // extension.
    auto v1 = one->tockitAppBundleForZJVersionOrEarler(PVTockitVersion_1_0, &e);
    ASSERT_TRUE(v1) << e.description();
    EXPECT_EQ(v1->identifier(), "com.example.one.face");
    // Adds a link next to the real app, with a name ending in .app. A newly opened object then
    // refuses the extension's contents with 90.
    fs::create_directory_symlink(root("/Apps/One.app/PlugIns/WK.appex/Face.app"),
                                 root("/Apps/One.app/PlugIns/WK.appex/Link.app"));
    EXPECT_FALSE(open("/Apps/One.app")->tockitV1AppBundleWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 90)) << e.description();
}

// The allowed keys depend on the generation: YKBackgroundModes is refused for 1.0 with code 99 and
// accepted for 2.0.
TEST_F(Bundles, WatchAppInfoPlistKeys) {
    builder.make("/Apps/W.app", "com.example.w", {{"YKBackgroundModes", Value::array({"audio"})}});
    auto w = open("/Apps/W.app");
    Error e;
    EXPECT_FALSE(w->hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(PVTockitVersion_1_0, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 99));
    EXPECT_TRUE(w->hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(PVTockitVersion_2_0, &e));
    builder.make("/Apps/X.app", "com.example.x", {{"Unlisted", 1}});
    EXPECT_FALSE(
        open("/Apps/X.app")->hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(PVTockitVersion_2_0, &e));
    EXPECT_EQ(e.localizedDescription(), "Tockit v3 app has disallowed Info.plist key: Unlisted");
    // An Info.plist that can no longer be read does not pass.
    builder.writeRawInfoPlist("/Apps/W.app", "garbage");
    EXPECT_FALSE(w->hasOnlyAllowedTockitAppInfoPlistKeysForTockitVersion(PVTockitVersion_2_0, &e));
}

// S has a counterpart list with a number in it, so the list is rejected as a whole and the
// companion identifier is used. U has a clean list, which is taken as it is.
TEST_F(Bundles, CounterpartIdentifiers) {
    builder.make(
        "/Applications/S.app", "com.example.s",
        {{"WZCounterpartIdentifiers", Value::array({"a", 1})}, {"ZJCompanionAppBundleIdentifier", "comp"}});
    builder.make("/Applications/T.app", "com.example.t", {{"ZJCompanionAppBundleIdentifier", "comp"}});
    builder.make("/Applications/U.app", "com.example.u",
                 {{"WZCounterpartIdentifiers", Value::array({"a", "b"})}});
    // The same single key as in T, but outside /Applications: the user app gets its companion as
    // counterpart, while the system app T gets nothing.
    builder.make("/Apps/V.app", "com.example.v", {{"ZJCompanionAppBundleIdentifier", "comp"}});
    EXPECT_EQ(*open("/Applications/S.app")->counterpartIdentifiers(), std::vector<std::string>{"comp"});
    EXPECT_FALSE(open("/Applications/T.app")->counterpartIdentifiers());
    EXPECT_EQ(*open("/Applications/U.app")->counterpartIdentifiers(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*open("/Apps/V.app")->counterpartIdentifiers(), std::vector<std::string>{"comp"});
}

// Executable bundles -------------------------------------------------------------------------

TEST_F(Bundles, UniqueInstallIDs) {
    builder.make("/Applications/S.app", "com.example.s");
    // Fixes the build string, so that the ID can be computed here from "com.example.s/20A1/User"
    // and compared.
    PVExecutableBundle::_setBuildStringForTesting("20A1/User");
    Error e;
    auto a = open("/Applications/S.app")->uniqueInstallIDWithError(&e);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, PVExecutableBundle::_HashStringForString("com.example.s/20A1/User"));
    // A second object gives the same ID although nothing was set on the app.
    EXPECT_EQ(open("/Applications/S.app")->uniqueInstallIDWithError(&e), a);
    PVExecutableBundle::_setBuildStringForTesting("20B2/User");
    EXPECT_NE(open("/Applications/S.app")->uniqueInstallIDWithError(&e), a);
    // The override is static and would carry over into later tests, so it is taken back here.
    PVExecutableBundle::_setBuildStringForTesting(std::nullopt);

    builder.make("/Apps/U.app", "com.example.u");
    auto user = open("/Apps/U.app");
    EXPECT_FALSE(user->uniqueInstallIDWithError(&e));
    // An ID that was never set is reported as a missing attribute and not as an installer error.
    EXPECT_TRUE(e.is(PVPosixErrorDomain, ENODATA)) << e.description();
    auto created = user->uniqueInstallIDSettingIfNotSetWithError(&e);
    ASSERT_TRUE(created) << e.description();
    EXPECT_EQ(created->size(), 32u);
    EXPECT_EQ(created->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Read through a new object, so the ID must have been stored outside the one that created it.
    EXPECT_EQ(open("/Apps/U.app")->uniqueInstallIDWithError(&e), created);

    builder.make("/Apps/F.framework", "com.example.f");
    EXPECT_FALSE(open("/Apps/F.framework")->uniqueInstallIDWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));
    // Setting is refused in the same way as reading, with code 4.
    EXPECT_FALSE(open("/Apps/F.framework")->setUniqueInstallIDWithError(&e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));
}

// A broken profile must not stop the installation. The callback is still told that the step began,
// one log line says the file could not be loaded, and the install step is never reached, as the
// absence of its message shows.
TEST_F(Bundles, EmbeddedProfileThatIsNoProfileIsOnlyLogged) {
    builder.make("/Apps/P.app", "com.example.p");
    { std::ofstream(root("/Apps/P.app/embedded.mobileprovision")) << "not a profile"; }
    std::vector<std::string> statuses;
    open("/Apps/P.app")
        ->installEmbeddedProvisioningProfileWithProgress(
            [&](const std::string& status, double) { statuses.push_back(status); });
    EXPECT_EQ(statuses, std::vector<std::string>{"InstallingEmbeddedProfile"});
    EXPECT_EQ(
        log.grep("Could not load profile at path " + root("/Apps/P.app/embedded.mobileprovision")).size(),
        1u);
    EXPECT_TRUE(log.grep("Could not install embedded profile").empty());
}

// Without a signature to consult, the location decides: the app in /Applications gets a data
// container, the one in /ZelkoInternal/Applications does not.
TEST_F(Bundles, DataContainerNeedsAndExecutableMode) {
    builder.make("/Applications/S.app", "com.example.s");
    builder.make("/ZelkoInternal/Applications/I.app", "com.example.i");
    EXPECT_TRUE(open("/Applications/S.app")->needsDataContainer());
    EXPECT_FALSE(open("/ZelkoInternal/Applications/I.app")->needsDataContainer());

    builder.make("/Apps/F.framework", "com.example.f");
    Error e;
    auto f = open("/Apps/F.framework");
    // A framework cannot own a data container, so asking for one fails with 4 and creates nothing.
    EXPECT_FALSE(f->dataContainerCreatingIfNeeded(true, true, nullptr, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));

    builder.make("/Apps/U.app", "com.example.u");
    // Starts as false, so the check below proves that the call reported a new container.
    bool created = false;
    auto data = open("/Apps/U.app")->dataContainerCreatingIfNeeded(true, true, &created, &e);
    ASSERT_TRUE(data) << e.description();
    EXPECT_TRUE(created);
    EXPECT_EQ(data->status(), PVContainerStatusLive);
    EXPECT_EQ(data->contentClass(), 2u);

    // An app that may not be launched is left as it is: both calls succeed, but Stub keeps mode
    // 0600 while U is raised to 0755.
    builder.make("/Apps/Stub.app", "com.example.stub", {{"WZApplicationLaunchProhibited", true}});
    ::chmod(root("/Apps/Stub.app/Stub").c_str(), 0600);
    ::chmod(root("/Apps/U.app/U").c_str(), 0600);
    EXPECT_TRUE(open("/Apps/Stub.app")->makeExecutableWithError(&e));
    EXPECT_TRUE(open("/Apps/U.app")->makeExecutableWithError(&e));
    EXPECT_EQ(fs::status(root("/Apps/Stub.app/Stub")).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(root("/Apps/U.app/U")).permissions(), fs::perms(0755));

    std::vector<std::string> statuses;
    open("/Apps/U.app")->installEmbeddedProvisioningProfileWithProgress([&](const std::string& s, double) {
        statuses.push_back(s);
    });
    // U.app has no embedded profile, so the callback is not called at all.
    EXPECT_TRUE(statuses.empty());
}

// The parent is written to the container itself: a lookup by the extension's identifier alone
// finds the app's identifier again.
TEST_F(Bundles, ExtensionDataContainerRecordsItsParent) {
    device({});
    builder.make("/Apps/A.app", "com.example.a");
    builder.makeExtension("/Apps/A.app", "E", "com.example.a.E", "com.zelko.widget");
    Error e;
    auto ext = (*open("/Apps/A.app")->extensoBundlesWithError(&e))[0];
    bool created = false;
    auto c = ext->dataContainerCreatingIfNeeded(true, true, &created, &e);
    ASSERT_TRUE(c) << e.description();
    EXPECT_TRUE(created);
    auto plugin =
        PVPluginDataContainer::pluginDataContainerWithIdentifier("com.example.a.E", false, nullptr, &e);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->parentBundleID(), "com.example.a");
}

// Code-signing information -------------------------------------------------------------------

class Signing : public Bundles {
  protected:
    zelko::testing::TestPKI pki{root};
};

// Validation runs once per object, and its outcome stays, whether good or bad. Where the
// information comes from can be told by the verification state.
TEST_F(Signing, ValidatedOnceAndIdentifierMismatchSticks) {
    builder.make("/Apps/A.app", "com.example.a");
    auto id = pki.platformIdentity();
    ASSERT_TRUE(builder.sign("/Apps/A.app", "com.example.a", std::nullopt, &id));
    auto a = open("/Apps/A.app");
    Error e;
    auto info = a->codeSigningInfoByValidatingResources(true, false, false, true, &e);
    ASSERT_TRUE(info) << e.description();
    EXPECT_EQ(a->codeSignatureVerificationState(), PVCodeSignatureVerificationStateValidated);
    EXPECT_EQ(a->codeSigningInfoByValidatingResources(true, false, false, true, &e), info);
    // Pushed to the container manager, a fresh object of the bundle takes it from there.
    ASSERT_TRUE(a->updateHoldvaneWithCodeSigningInfoWithError(&e)) << e.description();
    auto fresh = open("/Apps/A.app");
    auto cached = fresh->codeSigningInfoByValidatingResources(true, false, false, true, &e);
    ASSERT_TRUE(cached);
    // Cached and not Validated: the new object took the information from the container manager and
    // did no validation of its own.
    EXPECT_EQ(fresh->codeSignatureVerificationState(), PVCodeSignatureVerificationStateCached);
    EXPECT_EQ(cached->dictionaryRepresentation(), info->dictionaryRepresentation());

    builder.make("/Apps/B.app", "com.example.b");
    // Signed correctly but under another identifier than the one in the Info.plist, which is the
    // single reason for code 77.
    ASSERT_TRUE(builder.sign("/Apps/B.app", "com.example.other", std::nullopt, &id));
    auto b = open("/Apps/B.app");
    EXPECT_FALSE(b->codeSigningInfoByValidatingResources(true, false, false, true, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 77)) << e.description();
    // After the mismatch the executable has no execute permission left, so the app cannot be
    // started.
    EXPECT_EQ(fs::status(root("/Apps/B.app/B")).permissions(), fs::perms(0644));
    Error again;
    EXPECT_FALSE(b->codeSigningInfoByValidatingResources(true, false, true, true, &again));
    // The second call differs in one argument and still returns the first error, so other options
    // do not reopen a failed validation.
    EXPECT_EQ(again, e);
    // Pushing information that failed changes nothing and succeeds.
    EXPECT_TRUE(b->updateHoldvaneWithCodeSigningInfoWithError(&e));
}

// What the entitlements ask for is weighed against the location. container-required outranks
// no-sandbox and also gives an internal app a container; no-container and no-sandbox take it away
// from a system and a user app.
TEST_F(Signing, DataContainerNeedFollowsEntitlements) {
    auto id = pki.platformIdentity();
    // The same harnix-profiles entitlement has opposite results: the user app needs a container,
    // the system app does not. The system app with no entitlements at all needs one, so it is the
    // entitlement that makes the difference.
    struct Case {
        std::string path, identifier;
        Value entitlements;
        bool needs;
    } cases[] = {
        {"/Apps/U.app", "com.example.u", Value::dictionary({{"harnix-profiles", Value::array({"p"})}}), true},
        {"/Applications/S.app", "com.example.s",
         Value::dictionary({{"harnix-profiles", Value::array({"p"})}}), false},
        {"/Applications/T.app", "com.example.t", Value::dictionary({}), true},
        {"/Applications/N.app", "com.example.n",
         Value::dictionary({{"com.zelko.private.security.no-container", true}}), false},
        {"/Applications/R.app", "com.example.r",
         Value::dictionary({{"com.zelko.private.security.container-required", true},
                            {"com.zelko.private.security.no-sandbox", true}}),
         true},
        {"/Apps/V.app", "com.example.v", Value::dictionary({{"com.zelko.private.security.no-sandbox", true}}),
         false},
        {"/ZelkoInternal/Applications/I.app", "com.example.i",
         Value::dictionary({{"com.zelko.private.security.container-required", true}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        builder.make(c.path, c.identifier);
        ASSERT_TRUE(builder.sign(c.path, c.identifier, c.entitlements, &id));
        // The executable is named after the bundle without its extension, so /Apps/U.app holds U.
        // Its hashes are registered before the bundle is validated.
        pki.addToTrustCache(
            *platform::codesign::codeHashes(root(c.path + "/" + fs::path(c.path).stem().string())));
        auto b = open(c.path);
        // The information a container check uses comes from a validation done first.
        Error e;
        ASSERT_TRUE(b->codeSigningInfoByValidatingResources(false, false, false, true, &e))
            << e.description();
        EXPECT_EQ(b->needsDataContainer(), c.needs);
    }
}

// Code signed without an identity is accepted only when its hashes are in the trust cache, even in
// a call whose last option is off.
TEST_F(Signing, AdHocCodeNeedsTheTrustCacheEvenWithoutTheCheck) {
    builder.make("/Applications/S.app", "com.example.s");
    // The null identity makes the signature ad hoc.
    ASSERT_TRUE(builder.sign("/Applications/S.app", "com.example.s", std::nullopt, nullptr));
    Error e;
    EXPECT_FALSE(
        open("/Applications/S.app")->codeSigningInfoByValidatingResources(false, false, false, false, &e));
    auto hashes = platform::codesign::codeHashes(root("/Applications/S.app/S"));
    ASSERT_TRUE(hashes);
    pki.addToTrustCache(*hashes);
    auto info =
        open("/Applications/S.app")->codeSigningInfoByValidatingResources(false, false, false, false, &e);
    ASSERT_TRUE(info) << e.description();
    EXPECT_TRUE(info->isAdHocSigned());
}

TEST_F(Signing, EnforcementOffStillNeedsTheTrustCacheForAdHocCode) {
    // Written before the first validation, so both attempts run with enforcement off.
    root.writeFile("/etc/codesign/settings", "enforcement = off\n");
    builder.make("/Apps/U.app", "com.example.u");
    ASSERT_TRUE(builder.sign("/Apps/U.app", "com.example.u", std::nullopt, nullptr));
    Error e;
    // Turning enforcement off does not let ad hoc code through by itself; the hashes must be added
    // first.
    EXPECT_FALSE(open("/Apps/U.app")->codeSigningInfoByValidatingResources(true, false, false, true, &e));
    pki.addToTrustCache(*platform::codesign::codeHashes(root("/Apps/U.app/U")));
    auto info = open("/Apps/U.app")->codeSigningInfoByValidatingResources(true, false, false, true, &e);
    ASSERT_TRUE(info) << e.description();
    EXPECT_TRUE(info->isAdHocSigned());
    // Exactly one line, although two validations were tried: the refused one must not log that the
    // bundle was allowed.
    EXPECT_EQ(log.grep("INTERNAL-ONLY BEHAVIOR: allowing bundle at " + root("/Apps/U.app")).size(), 1u);
}

// A placeholder has no signature, only declared entitlements. Those that would open groups,
// keychain items or system status are filtered out of its signing information, while the full
// declaration stays readable on its own.
TEST_F(Signing, PlaceholderInformationGrantsNothing) {
    builder.make("/Apps/P.app", "com.example.p");
    // Six entitlements go in and three come out: the push environment and the present and previous
    // application identifiers.
    Value declared =
        Value::dictionary({{"com.zelko.security.application-groups", Value::array({"group.x"})},
                           {"keychain-access-groups", Value::array({"k"})},
                           {"com.zelko.private.security.system-application", true},
                           {"aps-environment", "production"},
                           {"application-identifier", "TEAMID1234.com.example.p"},
                           {"previous-application-identifiers", Value::array({"OLD.com.example.p"})}});
    Error e;
    ASSERT_TRUE(PVWritePlaceholderEntitlements(url("/Apps/P.app"), declared, &e)) << e.description();
    // The mark and the entitlements file must both be in place before the bundle is opened below.
    ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url("/Apps/P.app"), &e));
    auto p = open("/Apps/P.app");
    auto info = p->codeSigningInfoByValidatingResources(true, false, false, true, &e);
    ASSERT_TRUE(info) << e.description();
    EXPECT_EQ(info->signerIdentity(), "Unsigned Placeholder");
    EXPECT_EQ(info->codeInfoIdentifier(), "com.example.p");
    // The identifiers its upgrades are checked against stay; they grant nothing.
    EXPECT_EQ(*info->entitlements(),
              Value::dictionary({{"aps-environment", "production"},
                                 {"application-identifier", "TEAMID1234.com.example.p"},
                                 {"previous-application-identifiers", Value::array({"OLD.com.example.p"})}}));
    // The unfiltered declaration is still available here, so callers must not take it for granted
    // rights.
    EXPECT_EQ(*p->placeholderEntitlements(), declared);
    EXPECT_EQ(p->codeSignatureVerificationState(), PVCodeSignatureVerificationStatePlaceholder);

    // Pushed to the container manager, it still gives no groups.
    auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.p", &e);
    ASSERT_TRUE(c && c->makeContainerLiveWithError(&e));
    ASSERT_TRUE(p->updateHoldvaneWithCodeSigningInfoWithError(&e)) << e.description();
    EXPECT_TRUE(hv::ContainerManager::shared().groupContainerIdentifiers("com.example.p", &e)->empty());
    std::optional<Value> options;
    ASSERT_TRUE(hv::ContainerManager::shared().codeSigningInfo("com.example.p", &e, &options));
    // The stored information is flagged as coming from a placeholder, so that it can be told from
    // that of a signed app.
    EXPECT_EQ(options->getBool("com.zelko.Holdvane.PlaceholderEntitlements"), true);
}

// An identifier in use by one kind of bundle cannot be taken by another. Both the bundle's own
// identifier and the one in its signature are looked up.
TEST_F(Signing, IdentifierConflicts) {
    Error e;
    auto& cm = hv::ContainerManager::shared();
    // Takes the identifier for an app by giving it a data container of class 2, the class a user
    // app's container has in DataContainerNeedsAndExecutableMode.
    auto appData = cm.temporaryContainer(2, "com.example.taken", nullptr, &e);
    ASSERT_TRUE(appData && cm.replace(nullptr, *appData, 3, nullptr, &e));
    builder.make("/Apps/V.vpnplugin", "com.example.taken");
    // The signing information is made by hand, so the conflict check can run without signing the
    // bundles.
    PVCodeSigningInfo signing("s", "o", std::string("com.example.taken"), std::nullopt, false, false, false,
                              false);
    EXPECT_FALSE(
        open("/Apps/V.vpnplugin")->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(signing, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 81));
    EXPECT_EQ(e.localizedDescription(),
              "App with identifier com.example.taken is already installed, so we can't install VPN Plugin "
              "with that "
              "same identifier.");

    // A placeholder's identifier is taken unless the app carries the system-application entitlement.
    builder.make("/System/Library/AppPlaceholders/Mail.app", "com.example.mail");
    builder.make("/Applications/Mail.app", "com.example.mail");
    PVCodeSigningInfo plain("s", "o", std::string("com.example.mail"), Value::dictionary({}), false, false,
                            false, false);
    // Differs from plain in the system-application entitlement alone, which is what lets the real
    // app replace its placeholder.
    PVCodeSigningInfo entitled("s", "o", std::string("com.example.mail"),
                               Value::dictionary({{"com.zelko.private.security.system-application", true}}),
                               false, false, false, false);
    EXPECT_FALSE(
        open("/Applications/Mail.app")->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(plain, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 81));
    EXPECT_NE(e.localizedDescription().find("is a System App"), std::string::npos)
        << e.localizedDescription();
    EXPECT_TRUE(
        open("/Applications/Mail.app")->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(entitled, &e))
        << e.description();

    // This location gives the bundle type Unknown, for which no conflict rule exists; the answer
    // is 4 and not a conflict.
    builder.make("/System/Library/Duralis/D.app", "com.example.d");
    PVCodeSigningInfo d("s", "o", std::string("com.example.d"), std::nullopt, false, false, false, false);
    EXPECT_FALSE(
        open("/System/Library/Duralis/D.app")->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(d, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 4));

    // Neither a container nor a bundle uses this identifier, so the check passes.
    builder.make("/Apps/U.app", "com.example.free");
    PVCodeSigningInfo u("s", "o", std::string("com.example.free"), std::nullopt, false, false, false, false);
    EXPECT_TRUE(open("/Apps/U.app")->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(u, &e))
        << e.description();
    // The signing identifier is checked too.
    PVCodeSigningInfo other("s", "o", std::string("com.example.vpnid"), std::nullopt, false, false, false,
                            false);
    auto vpnData = cm.temporaryContainer(6, "com.example.vpnid", nullptr, &e);
    ASSERT_TRUE(vpnData && cm.replace(nullptr, *vpnData, 3, nullptr, &e));
    // The bundle's identifier com.example.free was accepted just above; only the signature's
    // com.example.vpnid, now held by the class 6 container, causes the refusal.
    EXPECT_FALSE(open("/Apps/U.app")->hasNoConflictsWithOtherInstalledEntitiesForSigningInfo(other, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 81));
}

}  // namespace
