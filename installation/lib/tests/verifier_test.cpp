#include <gtest/gtest.h>

#include "installation/lib/PVCodeSigningVerifier.h"
#include "installation/lib/PVErrors.h"
#include "installation/lib/PVSignatureAgnosticHasher.h"
#include "installation/lib/PVUtilities.h"
#include "installation/lib/tests/TestLog.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/ZUV.h"
#include "platform/plist/FileIO.h"
#include "testing/codesign/TestPKI.h"

namespace {

using platform::Value;
using zelko::testing::TestPKI;
namespace cs = platform::codesign;

struct TestBundle : PVVerifiableBundle {
    std::string path, id;
    TestBundle(std::string p, std::string i) : path(std::move(p)), id(std::move(i)) {}
    platform::URL bundleURL() const override { return PVFileURL(path, true); }
    std::optional<std::string> identifier() const override { return id; }
    std::optional<platform::URL> executableURL() const override { return PVFileURL(path + "/Main", false); }
};

class Verifier : public ::testing::Test {
  protected:
    zelko::testing::ScratchRoot root;
    TestLog log{root};
    TestPKI pki{root};

    std::shared_ptr<TestBundle> bundle(const cs::SigningIdentity* id, bool adHoc = false,
                                       const std::string& name = "App", zelko::testing::SliceSpec spec = {},
                                       bool fat = false) {
        std::string path = pki.makeBundle("/Applications/" + name + ".app", "com.example." + name, spec, fat);
        cs::SignOptions o;
        o.identifier = "com.example." + name;
        o.team = TestPKI::kTeam;
        o.adHoc = adHoc;
        o.entitlements = Value(Value::Dictionary{
            {"application-identifier", std::string(TestPKI::kTeam) + ".com.example." + name}});
        std::string why;
        EXPECT_TRUE(cs::signBundle(path, o, id, &why)) << why;
        return std::make_shared<TestBundle>(path, "com.example." + name);
    }
    void expectVerificationError(const platform::Error& e, uint32_t zuv) {
        EXPECT_EQ(e.domain(), PVInstallerErrorDomain);
        EXPECT_EQ(e.code(), 13);
        EXPECT_EQ(*e.userInfo().at("LegacyErrorString").asString(), "ApplicationVerificationFailed");
        EXPECT_EQ(e.userInfo().at("LibZUVErrorNumber").asUInt(), zuv) << e.description();
    }
};

TEST_F(Verifier, PlatformSignatureGivesSignerAndEntitlements) {
    cs::SigningIdentity id = pki.platformIdentity();
    auto b = bundle(&id);
    PVCodeSigningVerifier v(b);
    EXPECT_TRUE(v.logResourceVerificationErrors());
    v.setValidateResources(true);
    platform::Error e;
    ASSERT_TRUE(v.performValidationWithError(&e)) << e.description();
    const auto& info = v.signingInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->signerIdentity(), "Zelko Platform Signing");
    EXPECT_EQ(*info->signerOrganization(), "Zelko Test");
    EXPECT_EQ(*info->codeInfoIdentifier(), "com.example.App");
    EXPECT_EQ(*info->entitlements()->getString("application-identifier"),
              std::string(TestPKI::kTeam) + ".com.example.App");
    EXPECT_FALSE(info->isAdHocSigned() || info->validatedByProfile());
    EXPECT_EQ(log.grep("Verifying signature of").size(), 1u);
}

TEST_F(Verifier, FailuresKeepThePreviousResult) {
    cs::SigningIdentity id = pki.platformIdentity();
    auto b = bundle(&id);
    PVCodeSigningVerifier v(b);
    ASSERT_TRUE(v.performValidationWithError(nullptr));
    auto first = v.signingInfo();
    platform::plist::writeFileAtomically(b->path + "/Resources/strings.txt", "tampered");
    v.setValidateResources(true);
    platform::Error e;
    EXPECT_FALSE(v.performValidationWithError(&e));
    expectVerificationError(e, cs::kZUVErrorResourcesInvalid);
    EXPECT_NE(
        e.localizedDescription().find("Failed to verify code signature of " + b->path + " : 0xe800800e ("),
        std::string::npos)
        << e.localizedDescription();
    EXPECT_EQ(v.signingInfo(), first);

    cs::SigningIdentity other = pki.untrustedIdentity();
    PVCodeSigningVerifier untrusted(bundle(&other, false, "Other"));
    EXPECT_FALSE(untrusted.performValidationWithError(&e));
    expectVerificationError(e, cs::kZUVErrorUntrustedCertificate);
}

TEST_F(Verifier, AdHocCodeNeedsTheTrustCacheEvenWhenTheCallerAllowsIt) {
    auto b = bundle(nullptr, true);
    PVCodeSigningVerifier strict(b);
    platform::Error e;
    EXPECT_FALSE(strict.performValidationWithError(&e));
    expectVerificationError(e, cs::kZUVErrorAdHocNotAllowed);

    PVCodeSigningVerifier lenient(b);
    lenient.setAllowAdhocSigning(true);
    EXPECT_FALSE(lenient.performValidationWithError(&e));
    expectVerificationError(e, cs::kZUVErrorNotInTrustCache);

    pki.addToTrustCache(*cs::codeHashes(b->path + "/Main"));
    PVCodeSigningVerifier cached(b);
    cached.setVerifyTrustCachePresence(true);
    ASSERT_TRUE(cached.performValidationWithError(&e)) << e.description();
    EXPECT_TRUE(cached.allowAdhocSigning())
        << "trust-cache presence turns ad-hoc signing on and leaves it on";
    EXPECT_TRUE(cached.signingInfo()->isAdHocSigned());
    EXPECT_FALSE(cached.signingInfo()->signerIdentity());
}

TEST_F(Verifier, DeveloperProfileAndUniversalProfileCounter) {
    cs::SigningIdentity dev = pki.developerIdentity();
    std::string path = pki.makeBundle("/Applications/Dev.app", "com.example.Dev");
    Value ent(
        Value::Dictionary{{"application-identifier", std::string(TestPKI::kTeam) + ".com.example.Dev"}});
    platform::plist::writeFileAtomically(path + "/embedded.zprofile", pki.makeProfile(ent, 3600, true));
    cs::SignOptions o;
    o.identifier = "com.example.Dev";
    o.team = TestPKI::kTeam;
    o.entitlements = ent;
    std::string why;
    ASSERT_TRUE(cs::signBundle(path, o, &dev, &why)) << why;
    PVCodeSigningVerifier v(std::make_shared<TestBundle>(path, "com.example.Dev"));
    int64_t before = PVUsageCounterValue("com.zelko.Provisia.UPPInstallCounter");
    platform::Error e;
    ASSERT_TRUE(v.performValidationWithError(&e)) << e.description();
    EXPECT_TRUE(v.signingInfo()->validatedByProfile());
    EXPECT_TRUE(v.signingInfo()->validatedByUPP());
    EXPECT_EQ(*v.signingInfo()->signerIdentity(), "Developer: Test Person");
    EXPECT_EQ(PVUsageCounterValue("com.zelko.Provisia.UPPInstallCounter"), before + 1);
}

TEST_F(Verifier, DetachedSignatureOfASystemApp) {
    cs::SigningIdentity id = pki.platformIdentity();
    auto b = bundle(&id);
    PVCodeSigningVerifier v(b);
    v.setValidateResources(true);
    v.setValidateUsingDetachedSignature(true);
    platform::Error e;
    EXPECT_FALSE(v.performValidationWithError(&e));
    EXPECT_EQ(e.code(), 129);
    std::string why;
    auto detached = cs::makeDetachedSignature(b->path, b->id, id, &why);
    ASSERT_TRUE(detached) << why;
    root.writeFile("/System/Library/AppSignatures/" + b->id, *detached);
    ASSERT_TRUE(v.performValidationWithError(&e)) << e.description();
    platform::plist::writeFileAtomically(b->path + "/Resources/strings.txt", "tampered");
    EXPECT_FALSE(v.performValidationWithError(&e));
    expectVerificationError(e, cs::kZUVErrorResourcesInvalid);
    // An identifier never names a file outside the signatures directory.
    EXPECT_FALSE(v._loadSystemDetachedSignatureForBundleID("../../../etc/passwd", &e));
    EXPECT_EQ(e.code(), 129);
}

TEST_F(Verifier, ErrorStrings) {
    EXPECT_EQ(PVCodeSigningVerifier::errorStringForZUVError(0xC002),
              std::string("POSIX error 2 (") + strerror(2) + ")");
    EXPECT_EQ(PVCodeSigningVerifier::errorStringForZUVError(0x1), "Unknown error: 0x1");
    EXPECT_EQ(PVCodeSigningVerifier::errorStringForZUVError(0xE8008001),
              cs::ZUVCopyErrorStringForErrorCode(0xE8008001));
}

class StubCheck : public Verifier {
  protected:
    zelko::testing::SliceSpec watchSlice() {
        zelko::testing::SliceSpec s;
        s.is64 = false;
        s.cputype = platform::macho::kCpuTypeArm;
        s.cpusubtype = platform::macho::kCpuSubtypeArmV7K;
        s.code = "the stub's code";
        s.dataSections = {"__tockit"};
        return s;
    }
    // A watch app whose executable is built like the stub, and the stub inside it.
    std::shared_ptr<TestBundle> watchApp(const cs::SigningIdentity& stubSigner,
                                         const std::string& stubIdentifier, zelko::testing::SliceSpec exe,
                                         bool fatExe = false) {
        cs::SigningIdentity appSigner = pki.platformIdentity();
        auto b = bundle(&appSigner, false, "Watch", exe, fatExe);
        std::string stub = root.writeFile("/Applications/Watch.app/_TockitStub/ZJ",
                                          zelko::testing::buildSlice(watchSlice()), 0755);
        cs::SignOptions o;
        o.identifier = stubIdentifier;
        std::string why;
        EXPECT_TRUE(cs::signExecutable(stub, o, &stubSigner, &why)) << why;
        return b;
    }
};

TEST_F(StubCheck, ExecutableMatchingTheSignedStubPasses) {
    auto b = watchApp(pki.platformIdentity(), PVCodeSigningVerifier::kStubSigningIdentifier, watchSlice());
    platform::Error e;
    EXPECT_TRUE(PVCodeSigningVerifier::validateTockitV2StubExecutableBundle(*b, &e)) << e.description();
}

TEST_F(StubCheck, StubFailures) {
    zelko::testing::SliceSpec changed = watchSlice();
    changed.code = "other code here";
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TestBundle>()> make;
        const char* message;
    } cases[] = {
        {"different code",
         [&] {
             return watchApp(pki.platformIdentity(), PVCodeSigningVerifier::kStubSigningIdentifier, changed);
         },
         "did not match stub hash for cputype 12 cpusubtype 12"},
        {"stub identifier",
         [&] { return watchApp(pki.platformIdentity(), "com.example.fake", watchSlice()); },
         "had unexpected signing identifier"},
        {"extra slice",
         [&] {
             zelko::testing::SliceSpec exe = watchSlice();
             exe.is64 = true;
             exe.cputype = platform::macho::kCpuTypeArm64;
             exe.cpusubtype = 0;
             return watchApp(pki.platformIdentity(), PVCodeSigningVerifier::kStubSigningIdentifier, exe,
                             true);
         },
         "Did not validate all slice hashes on executable"},
    };
    for (auto& c : cases) {
        auto b = c.make();
        platform::Error e;
        EXPECT_FALSE(PVCodeSigningVerifier::validateTockitV1StubExecutableBundle(*b, &e)) << c.name;
        EXPECT_EQ(e.code(), 72) << c.name;
        EXPECT_EQ(*e.userInfo().at("LegacyErrorString").asString(), "InvalidStubExecutable") << c.name;
        EXPECT_NE(e.localizedDescription().find(c.message), std::string::npos)
            << c.name << ": " << e.localizedDescription();
        ASSERT_EQ(system(("rm -rf '" + b->path + "'").c_str()), 0);
    }
    // A stub signed by a developer is not the platform's.
    auto dev = watchApp(pki.developerIdentity(), PVCodeSigningVerifier::kStubSigningIdentifier, watchSlice());
    platform::Error e;
    EXPECT_FALSE(PVCodeSigningVerifier::validateTockitV1StubExecutableBundle(*dev, &e));
    expectVerificationError(e, cs::kZUVErrorUntrustedCertificate);
}

TEST_F(StubCheck, WithoutAStubTheBuiltInHashesDecide) {
    cs::SigningIdentity id = pki.platformIdentity();
    auto b = bundle(&id, false, "Watch", watchSlice());
    platform::Error e;
    EXPECT_FALSE(PVCodeSigningVerifier::validateTockitV1StubExecutableBundle(*b, &e));
    EXPECT_NE(e.localizedDescription().find("did not match stub hash"), std::string::npos);
    PVSignatureAgnosticHasher h(PVFileURL(b->path + "/Main", false), std::nullopt);
    ASSERT_TRUE(h.performHashWithError(nullptr));
    auto saved = PVCodeSigningVerifier::trustedStubHashes(1);
    PVCodeSigningVerifier::setTrustedStubHashes(1, h.hashes());
    EXPECT_TRUE(PVCodeSigningVerifier::validateTockitV1StubExecutableBundle(*b, &e)) << e.description();
    PVCodeSigningVerifier::setTrustedStubHashes(1, saved);
}

}  // namespace
