#include "testing/codesign/TestPKI.h"

#include <stdexcept>

#include "platform/codesign/TrustStore.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace zelko::testing {

using namespace platform::codesign;

Key copyKey(const Key& key) {
    EVP_PKEY_up_ref(key.get());
    return Key(key.get());
}

Certificate copyCertificate(const Certificate& cert) {
    X509_up_ref(cert.get());
    return Certificate(cert.get());
}

namespace {

Certificate issue(const std::string& cn, const std::string& ou, bool ca, const Key& key,
                  const Certificate* issuer, const Key* issuerKey, long serial,
                  long notAfter = 365L * 24 * 3600) {
    CertificateRequest r;
    r.commonName = cn;
    r.organization = "Zelko Test";
    r.organizationalUnit = ou;
    r.isCA = ca;
    r.notAfterOffsetSeconds = notAfter;
    if (notAfter < 0) r.notBeforeOffsetSeconds = notAfter - 3600;
    Certificate c = makeCertificate(r, key.get(), issuer ? issuer->get() : nullptr,
                                    issuerKey ? issuerKey->get() : nullptr, serial);
    if (!c) throw std::runtime_error("cannot make certificate " + cn);
    return c;
}

SigningIdentity identity(const Key& key, std::initializer_list<const Certificate*> chain) {
    SigningIdentity id;
    id.key = copyKey(key);
    for (const Certificate* c : chain) id.chain.push_back(copyCertificate(*c));
    return id;
}

}  // namespace

TestPKI::TestPKI(const ScratchRoot& root) : root_(root) {
    platformRootKey_ = generateKey();
    platformIntermediateKey_ = generateKey("ed25519");
    platformLeafKey_ = generateKey();
    platformRoot_ = issue("Zelko Test Platform Root", "", true, platformRootKey_, nullptr, nullptr, 1);
    platformIntermediate_ = issue("Zelko Test Platform CA", "", true, platformIntermediateKey_,
                                  &platformRoot_, &platformRootKey_, 2);
    platformLeaf_ = issue("Zelko Platform Signing", "", false, platformLeafKey_, &platformIntermediate_,
                          &platformIntermediateKey_, 3);
    developerRootKey_ = generateKey();
    developerKey_ = generateKey();
    expiredKey_ = generateKey();
    developerRoot_ = issue("Zelko Test Developer Root", "", true, developerRootKey_, nullptr, nullptr, 4);
    developer_ =
        issue("Developer: Test Person", kTeam, false, developerKey_, &developerRoot_, &developerRootKey_, 5);
    expired_ =
        issue("Developer: Expired", kTeam, false, expiredKey_, &developerRoot_, &developerRootKey_, 6, -3600);
    otherRootKey_ = generateKey();
    otherLeafKey_ = generateKey();
    otherRoot_ = issue("Somebody Else Root", "", true, otherRootKey_, nullptr, nullptr, 7);
    otherLeaf_ = issue("Somebody Else", kTeam, false, otherLeafKey_, &otherRoot_, &otherRootKey_, 8);

    platform::paths::makeDirectories(platformAnchorsDirectory(), 0755);
    platform::paths::makeDirectories(developerAnchorsDirectory(), 0755);
    writeCertificatePEM(platformRoot_.get(), platformAnchorsDirectory() + "/root.pem");
    writeCertificatePEM(developerRoot_.get(), developerAnchorsDirectory() + "/root.pem");
}

SigningIdentity TestPKI::platformIdentity() const {
    return identity(platformLeafKey_, {&platformLeaf_, &platformIntermediate_});
}
SigningIdentity TestPKI::developerIdentity() const {
    return identity(developerKey_, {&developer_});
}
SigningIdentity TestPKI::expiredDeveloperIdentity() const {
    return identity(expiredKey_, {&expired_});
}
SigningIdentity TestPKI::untrustedIdentity() const {
    return identity(otherLeafKey_, {&otherLeaf_});
}

void TestPKI::writeIdentity(const SigningIdentity& id, const std::string& dir) const {
    platform::paths::makeDirectories(dir, 0700);
    writePrivateKeyPEM(id.key.get(), dir + "/key.pem");
    std::string pem;
    for (size_t i = 0; i < id.chain.size(); ++i) {
        std::string one = dir + "/cert" + std::to_string(i) + ".pem";
        writeCertificatePEM(id.chain[i].get(), one);
        pem += *platform::plist::readWholeFile(one);
    }
    platform::plist::writeFileAtomically(dir + "/cert.pem", pem);
}

std::string TestPKI::makeBundle(const std::string& systemPath, const std::string& identifier, SliceSpec slice,
                                bool fat) const {
    std::string dir = root_(systemPath);
    platform::paths::makeDirectories(dir + "/Resources", 0755);
    platform::Value info(platform::Value::Dictionary{
        {"QMBundleIdentifier", identifier},
        {"QMBundleExecutable", "Main"},
        {"QMBundleVersion", "1.0"},
    });
    platform::plist::writeFile(dir + "/Info.plist", info, platform::plist::Format::XML);
    std::string exe = buildSlice(slice);
    if (fat) {
        SliceSpec other = slice;
        other.is64 = false;
        other.cputype = platform::macho::kCpuTypeArm;
        other.cpusubtype = platform::macho::kCpuSubtypeArmV7K;
        exe = buildFat({{exe, 12}, {buildSlice(other), 12}});
    }
    platform::plist::writeFileAtomically(dir + "/Main", exe, nullptr, 0755);
    platform::plist::writeFileAtomically(dir + "/Resources/strings.txt", "hello", nullptr, 0644);
    return dir;
}

std::string TestPKI::makeProfile(const platform::Value& entitlements, long expiresIn, bool allDevices,
                                 bool local, const std::string& uuid) const {
    ProvisioningProfile p;
    p.uuid = uuid;
    p.name = "Test Profile";
    p.teams = {kTeam};
    p.entitlements = entitlements;
    p.creation = platform::Date::now();
    p.expiration = platform::Date::fromUnixTime(platform::Date::now().unixTime() + double(expiresIn));
    p.developerCertificates = {certificateDER(developer_.get())};
    p.provisionsAllDevices = allDevices;
    p.localProvision = local;
    SigningIdentity signer = platformIdentity();
    std::optional<std::string> bytes =
        platform::codesign::makeProfile(p, signer.key.get(), {signer.chain[0].get(), signer.chain[1].get()});
    if (!bytes) throw std::runtime_error("cannot make profile");
    return *bytes;
}

void TestPKI::addToTrustCache(const std::vector<std::string>& hashes) const {
    std::string text;
    if (auto old = platform::plist::readWholeFile(trustCachePath())) text = *old;
    for (const std::string& h : hashes) text += h + "\n";
    platform::paths::makeDirectories(configDirectory(), 0755);
    platform::plist::writeFileAtomically(trustCachePath(), text, nullptr, 0644);
}

}  // namespace zelko::testing
