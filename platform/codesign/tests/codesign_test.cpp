/*
 * Exercises the signing side and the validating side of the library against each other, with keys,
 * certificates and bundles made for the purpose under a scratch root. Most fixture tests build a
 * bundle, sign it in process or through the command-line tool, then call the validator with an
 * option dictionary and compare the error number and the information dictionary. Many go on to
 * damage a file, swap a profile or change the trust cache, and validate again. Order matters
 * throughout: what is written into a bundle before signing is sealed, and what is written
 * afterwards breaks the seal. Two tests at the end of the middle part need no bundle and check the
 * envelope decoder and the entitlement matching directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/codesign/Bundle.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/Profile.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/TrustStore.h"
#include "platform/codesign/ZUV.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"
#include "testing/codesign/TestPKI.h"
#include "testing/scratch/FifoTrap.h"

namespace {

using namespace platform::codesign;
using platform::Value;
using zelko::testing::TestPKI;

// The signing tool of this build: ctest names the build directory; run by hand, the test
// program sits two levels below it.
std::string zsignPath() {
    if (const char* build = getenv("ZELKO_BUILD_DIR")) return std::string(build) + "/tools/zsign/zsign";
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. On
    // failure the directory stays empty and the loop below does nothing.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, size_t(n)) : std::string();
    // Three cuts drop the program's name and two directories: /b/x/y/test becomes /b/x/y, then
    // /b/x, then /b.
    for (int i = 0; i < 3 && !dir.empty(); ++i) dir = dir.substr(0, dir.rfind('/'));
    return dir + "/tools/zsign/zsign";
}

// Fixture for the tests that need files. Every test gets its own root and key material, so trust
// cache entries, installed profiles and settings made by one test do not reach the next through
// these members.
class CodeSigning : public ::testing::Test {
  protected:
    // Must stay declared before pki: members are built in declaration order, and pki is
    // constructed from this root.
    zelko::testing::ScratchRoot root;
    TestPKI pki{root};

    // The entitlements requested by most signed bundles here. Profiles in the tests are made to
    // cover them, or to miss one of them, so a new key added here must also be added to the
    // wildcard profile below.
    Value entitlements() const {
        return Value(Value::Dictionary{
            {"application-identifier", std::string(TestPKI::kTeam) + ".com.example.app"},
            {"keychain-access-groups", Value::array({std::string(TestPKI::kTeam) + ".shared"})},
            {"get-task-allow", false}});
    }
    SignOptions options(const std::string& id = "com.example.app") const {
        SignOptions o;
        o.identifier = id;
        o.team = TestPKI::kTeam;
        o.entitlements = entitlements();
        return o;
    }
    // Builds and signs a bundle at one fixed path, so a test that wants a second one removes the
    // first. A null id goes with options that have adHoc set. Failure is reported with EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::string signedBundle(const SigningIdentity* id, SignOptions o, bool fat = false) {
        std::string b = pki.makeBundle("/Applications/App.app", o.identifier, {}, fat);
        std::string why;
        EXPECT_TRUE(signBundle(b, std::move(o), id, &why)) << why;
        return b;
    }
    uint32_t validate(const std::string& path, Value::Dictionary opts = {}, Value* info = nullptr) {
        // A fresh Value for each call, so that info never keeps entries from an earlier
        // validation, even when this one fails.
        Value out;
        uint32_t rc = ZUVValidateSignatureAndCopyInfo(path, Value(opts), &out);
        if (info) *info = out;
        return rc;
    }
    // Writes the profile as the bundle's embedded one, replacing any that is there. A negative
    // expiresIn gives a profile that has already expired. Called after signing, it also breaks the
    // resource seal.
    void installProfile(const std::string& bundle, const Value& allowed, long expiresIn = 3600) {
        platform::plist::writeFileAtomically(bundle + "/embedded.zprofile",
                                             pki.makeProfile(allowed, expiresIn));
    }
    // Flips one byte of a file.
    void flip(const std::string& path, size_t at) {
        // The file must exist and the offset must lie inside it, as neither is checked here.
        std::string data = *platform::plist::readWholeFile(path);
        // XOR with a nonzero mask always changes the byte, whatever its value: 0x63 becomes 0x23,
        // and 0x23 becomes 0x63.
        data[at] = char(data[at] ^ 0x40);
        platform::plist::writeFileAtomically(path, data, nullptr, 0755);
    }
};

// A platform signer needs no profile: the bundle has none, validation succeeds, and the
// information says that no profile was used.
TEST_F(CodeSigning, PlatformSignedBundleValidates) {
    SigningIdentity id = pki.platformIdentity();
    std::string b = signedBundle(&id, options());
    Value info;
    ASSERT_EQ(validate(b, {}, &info), 0u);
    EXPECT_EQ(*info.getString(kZUVValidationInfoSigningID), "com.example.app");
    EXPECT_EQ(*info.getString(kZUVValidationInfoTeamID), TestPKI::kTeam);
    EXPECT_EQ(info.getBool(kZUVValidationInfoValidatedByProfile), false);
    EXPECT_EQ(*info.get(kZUVValidationInfoEntitlements), entitlements());
    // ASSERT rather than EXPECT, since the pointer is dereferenced just below to rebuild the
    // certificate from its DER bytes.
    ASSERT_NE(info.getData(kZUVValidationInfoSignerCertificate), nullptr);
    Certificate signer =
        certificateFromDER(std::string(info.getData(kZUVValidationInfoSignerCertificate)->begin(),
                                       info.getData(kZUVValidationInfoSignerCertificate)->end()));
    ASSERT_TRUE(signer);
    EXPECT_EQ(*subjectSummary(signer.get()), "Zelko Platform Signing");
    // The executable alone validates too, and only platform signers pass the software-signing option.
    EXPECT_EQ(validate(b + "/Main", {{kZUVValidationOptionUseSoftwareSigningCert, true}}), 0u);
}

// The information lists one code hash per slice, and damage to a single slice is enough to reject
// the whole file.
TEST_F(CodeSigning, FatBundleValidatesAndEverySliceCounts) {
    SigningIdentity id = pki.platformIdentity();
    std::string b = signedBundle(&id, options(), true);
    Value info;
    ASSERT_EQ(validate(b, {}, &info), 0u);
    EXPECT_EQ(info.getArray(kZUVValidationInfoCodeHashes)->size(), 2u);
    // A change in the second slice's code is found.
    std::string exe = *platform::plist::readWholeFile(b + "/Main");
    // Searching from the end finds the last copy of the text, which belongs to the second slice.
    // The first slice stays intact, so a validator that stopped after one slice would miss the
    // change.
    size_t second = exe.rfind("code bytes of the slice");
    ASSERT_NE(second, std::string::npos);
    flip(b + "/Main", second);
    EXPECT_EQ(validate(b), kZUVErrorCodeModified);
}

// Each row damages a freshly signed bundle in one way and names the expected error. The last
// column tells whether the bundle still passes when sealed resources are skipped: damage to
// resources or to the seal file does, damage to the executable does not.
TEST_F(CodeSigning, TamperingIsRejected) {
    SigningIdentity id = pki.platformIdentity();
    struct Case {
        const char* name;
        std::function<void(const std::string& bundle)> tamper;
        uint32_t error;
        bool signatureOnlyPasses;
    } cases[] = {
        {"code byte", [&](const std::string& b) { flip(b + "/Main", 515); }, kZUVErrorCodeModified, false},
        {"header byte", [&](const std::string& b) { flip(b + "/Main", 12); }, kZUVErrorCodeModified, false},
        {"resource",
         [&](const std::string& b) {
             platform::plist::writeFileAtomically(b + "/Resources/strings.txt", "bye");
         },
         kZUVErrorResourcesInvalid, true},
        {"extra resource",
         [&](const std::string& b) { platform::plist::writeFileAtomically(b + "/new.txt", "x"); },
         kZUVErrorResourcesInvalid, true},
        {"seal file",
         [&](const std::string& b) {
             platform::plist::writeFileAtomically(b + "/_CodeSignature/CodeResources", "");
         },
         kZUVErrorResourcesInvalid, true},
        {"signature byte",
         [&](const std::string& b) {
             std::string exe = *platform::plist::readWholeFile(b + "/Main");
             auto f = zelko::testing::sliceFields(exe);
             // The last bytes of the blob are the signature itself.
             size_t at = f.dataoff + 12;
             while (at + 1 < exe.size() && exe[at + 1] != '\0') ++at;
             flip(b + "/Main", at);
         },
         kZUVErrorBadSignature, false},
    };
    for (auto& c : cases) {
        std::string b = signedBundle(&id, options());
        // Checked before the damage, so that a later failure can be put down to the tampering and
        // not to the signing.
        ASSERT_EQ(validate(b), 0u) << c.name;
        c.tamper(b);
        uint32_t rc = validate(b);
        // Damage inside the signature blob may be noticed while the blob is decoded or when the
        // signature is verified, so either error is accepted.
        if (c.error == kZUVErrorBadSignature) {
            EXPECT_TRUE(rc == kZUVErrorBadSignature || rc == kZUVErrorMalformedSignature)
                << c.name << std::hex << rc;
        } else {
            EXPECT_EQ(rc, c.error) << c.name << std::hex << " got " << rc;
        }
        EXPECT_EQ(validate(b, {{kZUVValidationOptionValidateSignatureOnly, true}}) == 0,
                  c.signatureOnlyPasses)
            << c.name;
        // The next row signs a bundle at the same path and must not find this row's altered files
        // there.
        ASSERT_EQ(system(("rm -rf '" + b + "'").c_str()), 0);
    }
}

TEST_F(CodeSigning, UntrustedAndExpiredSignersAreRejected) {
    SigningIdentity other = pki.untrustedIdentity();
    EXPECT_EQ(validate(signedBundle(&other, options())), kZUVErrorUntrustedCertificate);
    ASSERT_EQ(system(("rm -rf '" + root("/Applications/App.app") + "'").c_str()), 0);
    // The platform's certificate with somebody else's key: the signature does not verify.
    SigningIdentity wrongKey = pki.platformIdentity();
    // Takes the key out of the untrusted identity, which is possible because its own bundle has
    // been signed and checked by now. The certificate chain remains the platform's, so trust in
    // the certificate alone is not enough to pass.
    wrongKey.key = std::move(other.key);
    EXPECT_EQ(validate(signedBundle(&wrongKey, options())), kZUVErrorBadSignature);
    ASSERT_EQ(system(("rm -rf '" + root("/Applications/App.app") + "'").c_str()), 0);
    SigningIdentity expired = pki.expiredDeveloperIdentity();
    std::string b = signedBundle(&expired, options());
    // The profile allows the entitlements and is current, which leaves the certificate's expiry as
    // the error. It also breaks the seal, so the result shows that expiry is reported ahead of the
    // resources.
    installProfile(b, entitlements());
    EXPECT_EQ(validate(b), kZUVErrorCertificateExpired);
}

// Follows one developer-signed bundle through a missing, a fitting, a too narrow and an expired
// embedded profile, then through an installed one. The bundle is signed once; what changes between
// the checks is the profile.
TEST_F(CodeSigning, DeveloperCodeNeedsAProfileThatAllowsItsEntitlements) {
    SigningIdentity dev = pki.developerIdentity();
    std::string b = signedBundle(&dev, options());
    EXPECT_EQ(validate(b), kZUVErrorNoProfile);
    // The bundle still has no profile, yet the error is about the certificate: with this option
    // the signer is refused before a profile is asked for.
    EXPECT_EQ(validate(b, {{kZUVValidationOptionUseSoftwareSigningCert, true}}),
              kZUVErrorUntrustedCertificate);

    // Profiles added after signing break the seal, so these checks skip the resources.
    const Value::Dictionary signatureOnly{{kZUVValidationOptionValidateSignatureOnly, true}};
    // The star stands for the rest of the string, so the team prefix followed by .* covers both
    // com.example.app and shared under that team. get-task-allow is listed because a requested key
    // that the profile lacks is refused, even when its value is false.
    Value wildcard(
        Value::Dictionary{{"application-identifier", std::string(TestPKI::kTeam) + ".*"},
                          {"keychain-access-groups", Value::array({std::string(TestPKI::kTeam) + ".*"})},
                          {"get-task-allow", false}});
    installProfile(b, wildcard);
    Value info;
    ASSERT_EQ(validate(b, signatureOnly, &info), 0u);
    EXPECT_EQ(info.getBool(kZUVValidationInfoValidatedByProfile), true);
    EXPECT_EQ(info.getBool(kZUVValidationInfoValidatedByUniversalProfile), false);

    Value narrower = wildcard;
    // The signed code still requests this key, so a profile that does not mention it cannot allow
    // the request.
    narrower.removeValue("keychain-access-groups");
    installProfile(b, narrower);
    EXPECT_EQ(validate(b, signatureOnly), kZUVErrorEntitlementsNotAllowed);
    // Back to the profile that fits, but expired a minute ago, so the entitlements cannot be the
    // cause of the error.
    installProfile(b, wildcard, -60);
    EXPECT_EQ(validate(b, signatureOnly), kZUVErrorProfileExpired);

    // An installed profile serves when the bundle carries none.
    ASSERT_EQ(unlink((b + "/embedded.zprofile").c_str()), 0);
    // The last argument makes this a universal profile, which the information reports after
    // validation below.
    std::string file = root.writeFile("/tmp/p.zprofile", pki.makeProfile(wildcard, 3600, true));
    std::string uuid;
    ASSERT_EQ(ZUVInstallProvisioningProfile(file, &uuid), 0u);
    EXPECT_EQ(uuid, "0F0E0D0C-0B0A-0908-0706-050403020100");
    // Full validation works again here: with the embedded profile removed, the bundle holds just
    // what was sealed when it was signed.
    ASSERT_EQ(validate(b, {}, &info), 0u);
    EXPECT_EQ(info.getBool(kZUVValidationInfoValidatedByUniversalProfile), true);
    // A profile signed by anyone but the platform is refused.
    std::string forged = root.writeFile("/tmp/bad.zprofile", "ZPP1garbage");
    EXPECT_EQ(ZUVInstallProvisioningProfile(forged, nullptr), kZUVErrorBadProfile);
    SigningIdentity other = pki.untrustedIdentity();
    // Well formed, for the right team and valid for another hour, so the refusal comes from its
    // signer and not from its contents.
    ProvisioningProfile p;
    p.uuid = "AAAA";
    p.teams = {TestPKI::kTeam};
    p.expiration = platform::Date::fromUnixTime(platform::Date::now().unixTime() + 3600);
    auto selfMade = makeProfile(p, other.key.get(), {other.chain[0].get()});
    EXPECT_EQ(ZUVInstallProvisioningProfile(root.writeFile("/tmp/self.zprofile", *selfMade), nullptr),
              kZUVErrorBadProfile);
}

// The counterpart of adding a profile late: here it is in place before signing, becomes part of
// the seal, and the bundle passes without skipping the resources.
TEST_F(CodeSigning, EmbeddedProfileIsSealedWithTheBundle) {
    SigningIdentity dev = pki.developerIdentity();
    std::string b = pki.makeBundle("/Applications/Dev.app", "com.example.app");
    installProfile(b, entitlements());
    std::string why;
    ASSERT_TRUE(signBundle(b, options(), &dev, &why)) << why;
    Value info;
    ASSERT_EQ(validate(b, {}, &info), 0u);
    EXPECT_EQ(info.getBool(kZUVValidationInfoValidatedByProfile), true);
}

// Ad-hoc code has to pass two gates: the option that admits it, then the trust cache. Without the
// option the first error is returned, with it the second, until the hashes are added.
TEST_F(CodeSigning, AdHocCodeNeedsTheTrustCacheWhateverTheOptions) {
    SignOptions o = options();
    o.adHoc = true;
    std::string b = signedBundle(nullptr, o);
    EXPECT_EQ(validate(b), kZUVErrorAdHocNotAllowed);
    EXPECT_EQ(validate(b, {{kZUVValidationOptionAllowAdHocSigning, true}}), kZUVErrorNotInTrustCache);
    // Setting the trust-cache-only option to false does not waive the cache for ad-hoc code.
    EXPECT_EQ(validate(b, {{kZUVValidationOptionAllowAdHocSigning, true},
                           {kZUVValidationOptionTrustCacheOnly, false}}),
              kZUVErrorNotInTrustCache);
    pki.addToTrustCache(*codeHashes(b + "/Main"));
    Value info;
    ASSERT_EQ(validate(b, {{kZUVValidationOptionAllowAdHocSigning, true}}, &info), 0u);
    EXPECT_EQ(info.getData(kZUVValidationInfoSignerCertificate), nullptr);
    EXPECT_EQ(info.getBool(kZUVValidationInfoInTrustCache), true);

    // A trust cache that others may write is not trusted.
    ASSERT_EQ(chmod(trustCachePath().c_str(), 0666), 0);
    EXPECT_EQ(validate(b, {{kZUVValidationOptionAllowAdHocSigning, true}}), kZUVErrorNotInTrustCache);
}

// A valid platform signature does not replace the cache entry when this option is set: the same
// untouched bundle fails before its hashes are added and passes after.
TEST_F(CodeSigning, TrustCacheOnlyAppliesToSignedCode) {
    SigningIdentity id = pki.platformIdentity();
    std::string b = signedBundle(&id, options());
    EXPECT_EQ(validate(b, {{kZUVValidationOptionTrustCacheOnly, true}}), kZUVErrorNotInTrustCache);
    pki.addToTrustCache(*codeHashes(b + "/Main"));
    EXPECT_EQ(validate(b, {{kZUVValidationOptionTrustCacheOnly, true}}), 0u);
}

TEST_F(CodeSigning, MalformedAndUnsignedExecutables) {
    zelko::testing::SliceSpec unsignedSpec;
    // Leaves the signature out of the executable altogether, which is reported as unsigned. The
    // last bundle below has room for a signature but nothing valid in it, which is reported as
    // malformed.
    unsignedSpec.codeSignature = false;
    std::string b = pki.makeBundle("/Applications/U.app", "com.example.u", unsignedSpec);
    EXPECT_EQ(validate(b), kZUVErrorUnsigned);
    std::string n = pki.makeBundle("/Applications/N.app", "com.example.n");
    platform::plist::writeFileAtomically(n + "/Main", "#!/bin/sh\n", nullptr, 0755);
    EXPECT_EQ(validate(n), kZUVErrorNotMachO);
    ASSERT_EQ(unlink((n + "/Main").c_str()), 0);
    EXPECT_EQ(validate(n), kZUVErrorNoExecutable);
    // The builder's signature space holds no valid blob.
    std::string raw = pki.makeBundle("/Applications/R.app", "com.example.r");
    EXPECT_EQ(validate(raw), kZUVErrorMalformedSignature);
    // A path that does not exist gives the system's own error, not one of the library's: ENOENT is
    // 2, so the result is 0xC002.
    EXPECT_EQ(validate(root("/missing.app")), ZUVPosixError(ENOENT));
}

// A FIFO put in place of one of the bundle's files fails validation at once.
TEST_F(CodeSigning, FifosInPlaceOfBundleFilesFailWithoutWaiting) {
    SigningIdentity dev = pki.developerIdentity();
    struct Case {
        const char* file;
        uint32_t result;
    };
    // The profile row depends on the developer identity, since platform-signed code would not need
    // a profile. Its error also shows that the missing profile is reported before the broken seal.
    const Case cases[] = {
        {"Main", kZUVErrorNoExecutable},
        {"Info.plist", kZUVErrorNoExecutable},
        {kCodeResourcesPath, kZUVErrorResourcesInvalid},
        {kEmbeddedProfileName, kZUVErrorNoProfile},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The counter gives every row a path of its own, F0 to F3, so nothing has to be removed
        // between rows.
        std::string b = pki.makeBundle("/Applications/F" + std::to_string(n++) + ".app", "com.example.app");
        installProfile(b, entitlements());
        std::string why;
        ASSERT_TRUE(signBundle(b, options(), &dev, &why)) << why;
        ASSERT_EQ(unlink((b + "/" + c.file).c_str()), 0);
        // The name must have been unlinked first, because a FIFO cannot be created over an
        // existing file.
        zelko::testing::FifoTrap trap(b + "/" + c.file);
        EXPECT_EQ(validate(b), c.result);
        EXPECT_FALSE(trap.sprung());
    }
}

// A detached signature is bound to an identifier, a signer and the state of the resources. The
// checks change one of these at a time, and the bundle's own signature stays valid until the last
// step.
TEST_F(CodeSigning, DetachedResourceSignature) {
    SigningIdentity id = pki.platformIdentity();
    std::string b = signedBundle(&id, options());
    std::string why;
    auto detached = makeDetachedSignature(b, "com.example.app", id, &why);
    ASSERT_TRUE(detached) << why;
    Value::Dictionary opts{{kZUVValidationOptionDetachedSignature, Value::data(*detached)}};
    EXPECT_EQ(validate(b, opts), 0u);
    auto wrongId = makeDetachedSignature(b, "com.example.other", id, &why);
    EXPECT_EQ(validate(b, {{kZUVValidationOptionDetachedSignature, Value::data(*wrongId)}}),
              kZUVErrorBadDetachedSignature);
    // A developer certificate may sign code, given a profile, but not a detached signature.
    SigningIdentity dev = pki.developerIdentity();
    auto devSigned = makeDetachedSignature(b, "com.example.app", dev, &why);
    EXPECT_EQ(validate(b, {{kZUVValidationOptionDetachedSignature, Value::data(*devSigned)}}),
              kZUVErrorUntrustedCertificate);
    // Done last because it spoils the bundle for the other checks. The detached signature in opts
    // was made over the old text and no longer matches.
    platform::plist::writeFileAtomically(b + "/Resources/strings.txt", "changed");
    EXPECT_EQ(validate(b, opts), kZUVErrorResourcesInvalid);
}

TEST_F(CodeSigning, ErrorTextsAndEnforcementSetting) {
    EXPECT_EQ(ZUVCopyErrorStringForErrorCode(kZUVErrorNotInTrustCache),
              "The code is not in the trust cache.");
    // 2 & 0x3FFF is 2, and 0xC000 | 2 is 0xC002.
    EXPECT_EQ(ZUVPosixError(2), 0xC002u);
    // Enforcement is on without a settings file, goes off through a file that says so, and comes
    // back on when others may write that file, although its text is unchanged.
    uint32_t status = 0;
    ASSERT_TRUE(ZUVCodeSigningStatus(0, &status));
    EXPECT_EQ(status & kZUVStatusEnforcement, kZUVStatusEnforcement);
    root.writeFile("/etc/codesign/settings", "# development device\nenforcement = off\n");
    ASSERT_TRUE(ZUVCodeSigningStatus(0, &status));
    EXPECT_EQ(status & kZUVStatusEnforcement, 0u);
    ASSERT_EQ(chmod(settingsPath().c_str(), 0666), 0);
    ASSERT_TRUE(ZUVCodeSigningStatus(0, &status));
    EXPECT_EQ(status & kZUVStatusEnforcement, kZUVStatusEnforcement) << "a writable settings file is ignored";
}

// Starts from one good envelope and spoils a single property per row, so each row tests one check
// of the decoder.
TEST(CodeSignatureEnvelope, MalformedEnvelopesAreRejected) {
    Envelope e;
    e.add(Tag::CodeHash, std::string(32, 'h'));
    e.add(Tag::Identifier, "id");
    e.add(Tag::Signature, "sig");
    std::string good = e.encode();
    ASSERT_TRUE(Envelope::decode(good, kSignatureMagic));
    ASSERT_TRUE(Envelope::decode(good + std::string(16, '\0'), kSignatureMagic)) << "zero padding is allowed";
    // Returns a copy of the good envelope with one 32-bit word replaced. The words used are the
    // magic at offset 0, the total size at 4, the field count at 8 and the first field's length at
    // 16.
    auto with = [&](size_t at, uint32_t v) {
        std::string s = good;
        platform::macho::store32(reinterpret_cast<uint8_t*>(&s[at]), v);
        return s;
    };
    // Same kind of fields but with the signature first. The signature has to come last, so that
    // everything before it can be the signed portion.
    Envelope late;
    late.add(Tag::Signature, "sig");
    late.add(Tag::Identifier, "id");
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 1)},
        {"magic", with(0, kProfileMagic)},
        {"total", with(4, uint32_t(good.size() + 100))},
        {"count", with(8, 4)},
        {"field length", with(16, 1000)},
        {"trailing", good + "x"},
        {"signature not last", late.encode()},
        {"too many", with(8, kMaxFields + 1)},
    };
    for (auto& c : cases) EXPECT_FALSE(Envelope::decode(c.bytes, kSignatureMagic)) << c.name;
}

// A requested string must equal an allowed one or match it up to a trailing star; each element of
// a requested array needs a match of its own. TEAM.bee passes through TEAM.b*, and TEAM.c matches
// neither entry. Booleans must be equal, so false is refused where true is allowed. An unknown key
// is refused and an empty request passes.
TEST(CodeSigningProfile, EntitlementRules) {
    Value allowed(Value::Dictionary{{"application-identifier", "TEAM.*"},
                                    {"groups", Value::array({"TEAM.a", "TEAM.b*"})},
                                    {"flag", true}});
    struct Case {
        Value requested;
        bool ok;
    } cases[] = {
        {Value(Value::Dictionary{{"application-identifier", "TEAM.com.x"}}), true},
        {Value(Value::Dictionary{{"application-identifier", "OTHER.com.x"}}), false},
        {Value(Value::Dictionary{{"groups", Value::array({"TEAM.a", "TEAM.bee"})}}), true},
        {Value(Value::Dictionary{{"groups", Value::array({"TEAM.c"})}}), false},
        {Value(Value::Dictionary{{"flag", true}}), true},
        {Value(Value::Dictionary{{"flag", false}}), false},
        {Value(Value::Dictionary{{"unknown", true}}), false},
        {Value(Value::Dictionary{}), true},
    };
    for (auto& c : cases) {
        std::string offending;
        EXPECT_EQ(entitlementsAllowed(c.requested, allowed, &offending), c.ok) << c.requested.description();
    }
}

// Signs through the built command-line tool and validates in this process, so the two must agree
// through the files alone.
TEST_F(CodeSigning, SigningToolSignsBundlesInAnotherProcess) {
    const std::string tool = zsignPath();
    std::string keys = root("/keys");
    pki.writeIdentity(pki.platformIdentity(), keys);
    std::string b = pki.makeBundle("/Applications/Tool.app", "com.example.tool");
    std::string ent = root("/ent.plist");
    platform::plist::writeFile(ent, entitlements(), platform::plist::Format::XML);
    // The arguments are not quoted, so the scratch paths must hold no spaces or other characters
    // special to the shell.
    std::string cmd = tool + " sign --key " + keys + "/key.pem --cert " + keys +
                      "/cert.pem --identifier com.example.tool --team " + TestPKI::kTeam +
                      " --entitlements " + ent + " " + b;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    Value info;
    ASSERT_EQ(validate(b, {}, &info), 0u);
    EXPECT_EQ(*info.getString(kZUVValidationInfoSigningID), "com.example.tool");
    EXPECT_EQ(*info.get(kZUVValidationInfoEntitlements), entitlements());
    EXPECT_NE(system((tool + " sign --identifier x " + b + " 2>/dev/null").c_str()), 0)
        << "no key, not ad hoc";
}

TEST_F(CodeSigning, SigningToolBuildsAWholeChainOfTrust) {
    const std::string tool = zsignPath();
    const std::string k = root("/keys");
    ASSERT_EQ(system(("mkdir -p " + k).c_str()), 0);
    // Every run overwrites the same output file, so output that is needed must be read before the
    // next run. The shell opens that file before it starts the tool, which is why the directory is
    // made first.
    auto run = [&](const std::string& args) {
        return system((tool + " " + args + " >" + k + "/out 2>&1").c_str());
    };
    // A root of its own, installed as a developer anchor, and a developer certificate under it.
    ASSERT_EQ(run("make-key --out " + k + "/ca.key"), 0);
    // Writing the certificate straight into the anchors directory is what makes this root trusted
    // for developers. The same file later serves as the issuer certificate.
    ASSERT_EQ(run("make-cert --key " + k + "/ca.key --subject 'Tool Root' --org Tool --ca --out " +
                  developerAnchorsDirectory() + "/tool.pem"),
              0);
    ASSERT_EQ(run("make-key --type ed25519 --out " + k + "/dev.key"), 0);
    ASSERT_EQ(run("make-cert --key " + k + "/dev.key --subject 'Dev' --org Tool --team " +
                  std::string(TestPKI::kTeam) + " --issuer-key " + k + "/ca.key --issuer-cert " +
                  developerAnchorsDirectory() + "/tool.pem --out " + k + "/dev.pem"),
              0);
    pki.writeIdentity(pki.platformIdentity(), k + "/platform");
    std::string b = pki.makeBundle("/Applications/ToolDev.app", "com.example.tooldev");
    std::string ent = root("/ent.plist");
    platform::plist::writeFile(ent, entitlements(), platform::plist::Format::XML);
    // The platform key signs the profile, and the profile names the developer certificate. It goes
    // into the bundle before the bundle is signed, so it is sealed and the full validation below
    // can pass.
    ASSERT_EQ(run("profile --key " + k + "/platform/key.pem --cert " + k +
                  "/platform/cert.pem --developer-cert " + k + "/dev.pem --team " + TestPKI::kTeam +
                  " --uuid 11111111-2222-3333-4444-555555555555 --entitlements " + ent + " --out " + b +
                  "/embedded.zprofile"),
              0);
    ASSERT_EQ(
        run("sign --key " + k + "/dev.key --cert " + k + "/dev.pem --identifier com.example.tooldev --team " +
            TestPKI::kTeam + " --entitlements " + ent + " " + b),
        0)
        << *platform::plist::readWholeFile(k + "/out");
    Value info;
    ASSERT_EQ(validate(b, {}, &info), 0u);
    EXPECT_EQ(info.getBool(kZUVValidationInfoValidatedByProfile), true);
    ASSERT_EQ(run("detach --key " + k + "/platform/key.pem --cert " + k +
                  "/platform/cert.pem --identifier com.example.tooldev --out " + k + "/detached " + b),
              0);
    auto detached = platform::plist::readWholeFile(k + "/detached");
    ASSERT_TRUE(detached);
    EXPECT_EQ(validate(b, {{kZUVValidationOptionDetachedSignature, Value::data(*detached)}}), 0u);

    // Ad hoc, then admitted through the hashes the tool prints.
    std::string a = pki.makeBundle("/Applications/ToolAdHoc.app", "com.example.adhoc");
    ASSERT_EQ(run("sign --adhoc --identifier com.example.adhoc " + a), 0);
    EXPECT_EQ(validate(a, {{kZUVValidationOptionAllowAdHocSigning, true}}), kZUVErrorNotInTrustCache);
    ASSERT_EQ(run("hash " + a + "/Main"), 0);
    std::string hashes = *platform::plist::readWholeFile(k + "/out");
    // A 32-byte code hash prints as 64 hexadecimal digits. The executable is thin, so the first 64
    // characters are the one hash needed.
    pki.addToTrustCache({hashes.substr(0, 64)});
    EXPECT_EQ(validate(a, {{kZUVValidationOptionAllowAdHocSigning, true}}), 0u);
    EXPECT_NE(run("frobnicate"), 0);
}

// Any changed byte of a signed executable, in its code, its commands or its signature, makes it
// fail validation.
TEST_F(CodeSigning, EveryChangedByteIsCaught) {
    SigningIdentity id = pki.platformIdentity();
    // A fixed seed makes the damage the same in every run, so a failure can be repeated. It is
    // declared outside the loop, so the fat file gets further numbers and not the same ones.
    // Unsigned arithmetic wraps around by definition.
    uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (bool fat : {false, true}) {
        std::string b = signedBundle(&id, options(), fat);
        const std::string original = *platform::plist::readWholeFile(b + "/Main");
        for (int round = 0; round < 150; ++round) {
            std::string damaged = original;
            size_t at = next() % damaged.size();
            // Taken from higher bits, since the lowest bits of such a generator repeat after a
            // short period.
            char value = char(next() >> 8);
            // Writing the value that is already there would leave the file intact, and it would
            // rightly validate.
            if (damaged[at] == value) continue;
            damaged[at] = value;
            platform::plist::writeFileAtomically(b + "/Main", damaged, nullptr, 0755);
            // With the resources skipped, a failure must come from the executable itself.
            EXPECT_NE(validate(b, {{kZUVValidationOptionValidateSignatureOnly, true}}), 0u)
                << "fat " << fat << " byte " << at;
        }
        // Restoring the original bytes and validating in full shows that the damage alone caused
        // the failures above.
        platform::plist::writeFileAtomically(b + "/Main", original, nullptr, 0755);
        EXPECT_EQ(validate(b), 0u);
        ASSERT_EQ(system(("rm -rf '" + b + "'").c_str()), 0);
    }
}

}  // namespace
