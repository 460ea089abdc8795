#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "daemon/PVInstallableBundle.h"
#include "installation/lib/PVContainer.h"
#include "installation/lib/PVEntitlements.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVFileManager.h"
#include "installation/lib/PVGlobalConfiguration.h"
#include "platform/plist/FileIO.h"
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

// A first-generation watch app signed by the platform chain is what a full install takes
// while code-signing enforcement is on.
class Verification : public DaemonTest {
  public:
    const std::string app = "/staging/temp.1/Payload/A.app";

    static Value::Dictionary watchInfo() {
        return {{"ZJTockitApp", true}, {"ZJCompanionAppBundleIdentifier", "com.example.phone"}};
    }
    static Value::Dictionary entitlements(const std::string& appID = "TEAMID1234.com.example.a") {
        return {{"application-identifier", appID}};
    }
    void make(const std::string& path, const std::string& id, const Value::Dictionary& info,
              const std::optional<Value::Dictionary>& ents) {
        builder.make(path, id, info);
        if (ents) {
            auto identity = pki.platformIdentity();
            ASSERT_TRUE(builder.sign(path, id, Value(*ents), &identity));
        }
    }
    std::unique_ptr<PVInstallableBundle> installable(const Value::Dictionary& options = {},
                                                     std::shared_ptr<PVBundleContainer> existing = nullptr) {
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url(app), &e);
        EXPECT_TRUE(b) << e.description();
        if (!b) return nullptr;
        return PVInstallableBundle::initWithBundle(b, url("/staging/temp.1"), 1, Value(options),
                                                   std::move(existing), nullptr);
    }
    // Preflight and verification; the error of the first failing one.
    bool verify(PVInstallableBundle& i, Error* e) {
        return i.performPreflightWithError(e) && i.performVerificationWithError(e);
    }
    // An installed app in a live bundle container.
    std::shared_ptr<PVBundleContainer> installed(const std::string& id, const Value::Dictionary& ents) {
        std::string path = "/staging/old/" + id + "/A.app";
        make(path, id, watchInfo(), ents);
        Error e;
        auto b = PVBundle::bundleForURL<PVExecutableBundle>(url(path), &e);
        auto c = PVBundleContainer::tempAppBundleContainerWithIdentifier(id, &e);
        EXPECT_TRUE(b && c && c->captureBundleByMoving(b, &e) && c->makeContainerLiveWithError(&e))
            << e.description();
        return c;
    }
};

TEST_F(Verification, ASignedWatchAppPasses) {
    make(app, "com.example.a", watchInfo(), entitlements());
    auto i = installable();
    std::vector<std::string> statuses;
    i->setProgressBlock([&](const std::string& s, int) { statuses.push_back(s); });
    Error e;
    EXPECT_TRUE(verify(*i, &e)) << e.description();
    EXPECT_EQ(statuses.back(), "VerifyingApplication");
}

TEST_F(Verification, WrongBundlesFailWithTheirErrors) {
    struct Case {
        const char* name;
        std::function<void(Verification&)> make;
        Value::Dictionary options;
        long code;
        const char* text;
    } cases[] = {
        {"not a watch app",
         [](Verification& t) { t.make(t.app, "com.example.a", {}, entitlements()); },
         {},
         92,
         "missing the ZJTockitApp key"},
        {"no companion",
         [](Verification& t) {
             t.make(t.app, "com.example.a", {{"ZJTockitApp", true}}, entitlements());
         },
         {},
         97,
         "Missing or invalid value of ZJCompanionAppBundleIdentifier"},
        {"no application identifier",
         [](Verification& t) { t.make(t.app, "com.example.a", watchInfo(), Value::Dictionary{}); },
         {},
         63,
         "Application is missing the application-identifier entitlement."},
        {"system package without the system entitlement",
         [](Verification& t) { t.make(t.app, "com.example.a", {}, entitlements()); },
         {{"PackageType", "System"}},
         127,
         "System app install missing system app entitlement"},
        {"a framework in a first-generation watch app",
         [](Verification& t) {
             t.make(t.app + "/Frameworks/F.framework", "com.example.a.f", {}, Value::Dictionary{});
             t.make(t.app, "com.example.a", watchInfo(), entitlements());
         },
         {},
         119,
         "Tockit 2 app contains a framework at"},
        {"built-in app upgrade without the upgrade entitlement",
         [](Verification& t) {
             t.builder.make("/Applications/S.app", "com.example.a");
             auto ents = entitlements();
             ents["com.zelko.private.security.system-application"] = true;
             t.make(t.app, "com.example.a", {{"QMBundleVersion", "2.0"}}, ents);
         },
         {{"PackageType", "System"}},
         16,
         "System app upgrade is missing upgrade entitlement"},
        {"built-in app upgrade without container entitlements",
         [](Verification& t) {
             t.builder.make("/Applications/S.app", "com.example.a");
             auto ents = entitlements();
             ents["com.zelko.private.security.system-application"] = true;
             ents["com.zelko.private.provistal.upgrade-enabled"] = true;
             ents["com.zelko.private.security.container-required"] = false;
             t.make(t.app, "com.example.a", {{"QMBundleVersion", "2.0"}}, ents);
         },
         {{"PackageType", "System"}},
         58,
         "System apps installed in bundle containers"},
        {"a service whose TavelService is no dictionary",
         [](Verification& t) {
             auto ents = entitlements();
             ents["com.zelko.private.provistal.tavel-services-enabled"] = true;
             t.make(t.app + "/TavelServices/S.tavel", "com.example.a.S", {{"TavelService", "Application"}},
                    Value::Dictionary{});
             t.make(t.app, "com.example.a", watchInfo(), ents);
         },
         {},
         113,
         "TavelService key in Info.plist of Tavel service at"},
        {"a key a watch app may not carry",
         [](Verification& t) {
             auto info = watchInfo();
             info["UIBackgroundModes"] = Value::array({"audio"});
             t.make(t.app, "com.example.a", info, entitlements());
         },
         {},
         0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root("/staging"));
        fs::remove_all(root("/Applications"));
        PVGlobalConfiguration::sharedInstance().reScanSystemApps();
        c.make(*this);
        auto i = installable(c.options);
        ASSERT_TRUE(i);
        Error e;
        EXPECT_FALSE(verify(*i, &e));
        if (c.code) {
            EXPECT_TRUE(e.is(PVInstallerErrorDomain, c.code)) << e.description();
            EXPECT_NE(e.description().find(c.text), std::string::npos) << e.description();
        }
    }
}

TEST_F(Verification, UnsignedCodeFailsAlsoForTheMigrator) {
    make(app, "com.example.a", watchInfo(), std::nullopt);
    auto plain = installable();
    Error e;
    EXPECT_FALSE(verify(*plain, &e));
    long code = e.code();
    fs::remove_all(root("/staging"));
    make(app, "com.example.a", watchInfo(), std::nullopt);
    auto migrated = installable({{"VerifyForMigrator", true}});
    Error m;
    EXPECT_FALSE(verify(*migrated, &m));
    // The notice stays, but the bundle does not go on, and the caller learns why.
    EXPECT_EQ(log.grep("Allowing app with failed verification for com.example.a").size(), 1u);
    EXPECT_EQ(m.code(), code) << m.description();
}

TEST_F(Verification, UpgradesKeepTheirApplicationIdentifier) {
    // Profile-signed system packages: the identifier comparison applies, the watch rules do not.
    auto signDev = [&](const std::string& path, const std::string& id, Value::Dictionary ents) {
        ents["com.zelko.private.security.system-application"] = true;
        builder.make(path, id);
        platform::plist::writeFileAtomically(root(path) + "/embedded.zprofile",
                                             pki.makeProfile(Value(ents), 3600, true));
        auto dev = pki.developerIdentity();
        ASSERT_TRUE(builder.sign(path, id, Value(ents), &dev, zelko::testing::TestPKI::kTeam));
    };
    signDev("/staging/old/A.app", "com.example.a", entitlements("TEAMID1234.com.example.old"));
    Error e;
    auto old = PVBundle::bundleForURL<PVExecutableBundle>(url("/staging/old/A.app"), &e);
    auto existing = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.a", &e);
    ASSERT_TRUE(old && existing && existing->captureBundleByMoving(old, &e) &&
                existing->makeContainerLiveWithError(&e))
        << e.description();

    signDev(app, "com.example.a", entitlements());
    auto mismatch = installable({{"PackageType", "System"}}, existing);
    EXPECT_FALSE(verify(*mismatch, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 64)) << e.description();

    fs::remove_all(root("/staging/temp.1"));
    auto ents = entitlements();
    ents["previous-application-identifiers"] = Value::array({"TEAMID1234.com.example.old"});
    signDev(app, "com.example.a", ents);
    auto listed = installable({{"PackageType", "System"}}, existing);
    EXPECT_TRUE(verify(*listed, &e)) << e.description();
}

TEST_F(Verification, AnExtensionOfAnotherAppIsRefused) {
    make(app, "com.example.a", watchInfo(), entitlements());
    builder.makeExtension(app, "E", "com.example.a.E", "com.zelko.widget");
    auto identity = pki.platformIdentity();
    ASSERT_TRUE(
        builder.sign(app + "/PlugIns/E.appex", "com.example.a.E", Value(Value::Dictionary{}), &identity));
    ASSERT_TRUE(builder.sign(app, "com.example.a", Value(entitlements()), &identity));
    Error e;
    auto taken =
        PVPluginDataContainer::pluginDataContainerWithIdentifier("com.example.a.E", true, nullptr, &e);
    ASSERT_TRUE(taken) << e.description();
    taken->setParentBundleID("com.example.other");
    ASSERT_TRUE(taken->makeContainerLiveWithError(&e)) << e.description();
    auto i = installable();
    EXPECT_FALSE(verify(*i, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 88)) << e.description();
}

TEST_F(Verification, APlaceholderSkipsTheAppRules) {
    builder.make(app, "com.example.a");
    auto i = installable({{"PackageType", "Placeholder"}});
    Error e;
    EXPECT_TRUE(verify(*i, &e)) << e.description();
    EXPECT_EQ(log.grep("Initial placeholder install; skipping application-identifier check").size(), 1u);
}

TEST_F(Verification, AServiceOfTheWrongTypeNeedsTheEntitlementToBeChecked) {
    auto ents = entitlements();
    make(app + "/TavelServices/S.tavel", "com.example.a.S",
         {{"TavelService", Value::dictionary({{"ServiceType", "System"}})}}, Value::Dictionary{});
    make(app, "com.example.a", watchInfo(), ents);
    Error e;
    auto unchecked = installable();
    EXPECT_TRUE(verify(*unchecked, &e)) << e.description();
    EXPECT_FALSE(unchecked->tavelServiceBundlesEnabled());
    EXPECT_TRUE(unchecked->tavelServiceBundles().empty());

    fs::remove_all(root("/staging/temp.1"));
    ents["com.zelko.private.provistal.tavel-services-enabled"] = true;
    make(app + "/TavelServices/S.tavel", "com.example.a.S",
         {{"TavelService", Value::dictionary({{"ServiceType", "System"}})}}, Value::Dictionary{});
    make(app, "com.example.a", watchInfo(), ents);
    auto checked = installable();
    EXPECT_FALSE(verify(*checked, &e));
    EXPECT_TRUE(e.is(PVInstallerErrorDomain, 51)) << e.description();
}

// A placeholder over an installed placeholder: what it declares is taken from its own signing
// information, the installed entitlements replace a declaration without the installed
// application-identifier, and the identifier is then checked on what the bundle reads back.
TEST_F(Verification, APlaceholderOverAPlaceholderKeepsTheInstalledApplicationIdentifier) {
    const Value::Dictionary withID{{"application-identifier", "TEAMID1234.com.example.a"},
                                   {"aps-environment", "production"}};
    const Value::Dictionary withoutID{{"aps-environment", "development"}};
    struct Case {
        const char* name;
        std::optional<Value::Dictionary> installed, supplied;
        long code;  // 0: passes
        const char* logged;
        bool written;  // the installed entitlements replace the supplied ones
    } cases[] = {
        {"supplied without an identifier", withID, withoutID, 0,
         "No application-identifier was in the supplied entitlements", true},
        {"supplied with another identifier", withID, entitlements("TEAMID1234.com.example.other"), 0,
         "was not equal to installed application-identifier", true},
        {"supplied with the same identifier", withID,
         Value::Dictionary{{"application-identifier", "TEAMID1234.com.example.a"}}, 0, nullptr, false},
        {"nothing supplied", withID, std::nullopt, 0,
         "No placeholder entitlements supplied; writing existing.", true},
        {"nothing supplied, installed without an identifier", withoutID, std::nullopt, 63,
         "No placeholder entitlements supplied; writing existing.", true},
        {"installed without an identifier", withoutID, withID, 0,
         "Existing bundle has no application-identifier entitlement", false},
        {"installed without entitlements", std::nullopt, withoutID, 0,
         "Failed to fetch entitlements from existing installed bundle", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root("/staging"));
        hv::ContainerManager::shared().drain();
        auto placeholder = [&](const std::string& path, const std::optional<Value::Dictionary>& ents) {
            builder.make(path, "com.example.a");
            Error e;
            if (ents) {
                ASSERT_TRUE(PVWritePlaceholderEntitlements(url(path), Value(*ents), &e)) << e.description();
            }
            ASSERT_TRUE(PVFileManager::defaultManager().markBundleAsPlaceholder(url(path), &e))
                << e.description();
        };
        placeholder("/staging/old/A.app", c.installed);
        Error e;
        auto old = PVBundle::bundleForURL<PVExecutableBundle>(url("/staging/old/A.app"), &e);
        bool created = false;
        auto previous =
            PVBundleContainer::appBundleContainerWithIdentifier("com.example.a", false, &created, &e);
        auto existing = PVBundleContainer::tempAppBundleContainerWithIdentifier("com.example.a", &e);
        ASSERT_TRUE(old && existing && existing->captureBundleByMoving(old, &e) &&
                    (previous ? existing->makeContainerLiveReplacingContainer(
                                    previous.get(), PVContainerReplacementReasonReplace, &e)
                              : existing->makeContainerLiveWithError(&e)))
            << e.description();
        placeholder(app, c.supplied);

        size_t before = c.logged ? log.grep(c.logged).size() : 0;
        auto i = installable({{"PackageType", "Placeholder"}}, existing);
        ASSERT_TRUE(i);
        bool ok = verify(*i, &e);
        if (c.code) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(e.is(PVInstallerErrorDomain, c.code)) << e.description();
        } else {
            EXPECT_TRUE(ok) << e.description();
        }
        if (c.logged) {
            EXPECT_GT(log.grep(c.logged).size(), before);
        }
        auto file = PVCopyPlaceholderEntitlements(url(app));
        if (c.written) {
            ASSERT_TRUE(file);
            EXPECT_EQ(*file, Value(*c.installed));
        } else if (c.supplied) {
            ASSERT_TRUE(file);
            EXPECT_EQ(*file, Value(*c.supplied));
        }
        // What the bundle reads now is the information the check ran on.
        if (ok && c.written) {
            auto info = i->bundle()->codeSigningInfoByValidatingResources(false, false, false, false, &e);
            ASSERT_TRUE(info && info->entitlements());
            Value installed(*c.installed);
            EXPECT_EQ(PVCopyApplicationIdentifierEntitlement(&*info->entitlements()),
                      PVCopyApplicationIdentifierEntitlement(&installed));
        }
    }
}

}  // namespace
