#pragma once

#include <string>
#include <vector>

#include "platform/codesign/Crypto.h"
#include "platform/codesign/Profile.h"
#include "platform/codesign/Signer.h"
#include "platform/objects/Value.h"
#include "testing/macho/MachOBuilder.h"
#include "testing/scratch/ScratchRoot.h"

// A code-signing world for tests inside a scratch root: a platform root with an intermediate
// and a signing certificate, a developer root with a developer certificate of team
// "TEAMID1234", an unrelated root that nothing trusts, anchors installed below the root, and
// helpers that make bundles, profiles and trust-cache entries.
namespace zelko::testing {

class TestPKI {
  public:
    static constexpr const char* kTeam = "TEAMID1234";

    explicit TestPKI(const ScratchRoot& root);

    platform::codesign::SigningIdentity platformIdentity() const;
    platform::codesign::SigningIdentity developerIdentity() const;
    // A developer certificate that expired an hour ago.
    platform::codesign::SigningIdentity expiredDeveloperIdentity() const;
    platform::codesign::SigningIdentity untrustedIdentity() const;

    // Writes "<dir>/key.pem" and "<dir>/cert.pem" (the chain) for the signing tool.
    void writeIdentity(const platform::codesign::SigningIdentity& identity, const std::string& dir) const;

    // A bundle directory at `systemPath` with an Info.plist, an executable built from `slice`
    // (thin unless `fat`), and a resource file. Returns its real path.
    std::string makeBundle(const std::string& systemPath, const std::string& identifier, SliceSpec slice = {},
                           bool fat = false) const;

    // A profile for the developer certificate, signed by the platform identity.
    std::string makeProfile(const platform::Value& entitlements, long expiresInSeconds = 3600,
                            bool allDevices = false, bool local = false,
                            const std::string& uuid = "0F0E0D0C-0B0A-0908-0706-050403020100") const;

    void addToTrustCache(const std::vector<std::string>& hashes) const;

  private:
    const ScratchRoot& root_;
    platform::codesign::Key platformRootKey_, platformIntermediateKey_, platformLeafKey_;
    platform::codesign::Certificate platformRoot_, platformIntermediate_, platformLeaf_;
    platform::codesign::Key developerRootKey_, developerKey_, expiredKey_;
    platform::codesign::Certificate developerRoot_, developer_, expired_;
    platform::codesign::Key otherRootKey_, otherLeafKey_;
    platform::codesign::Certificate otherRoot_, otherLeaf_;
};

// Copies of keys and certificates (they are reference counted).
platform::codesign::Key copyKey(const platform::codesign::Key& key);
platform::codesign::Certificate copyCertificate(const platform::codesign::Certificate& cert);

}  // namespace zelko::testing
