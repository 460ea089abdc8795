#pragma once

#include <optional>
#include <string>

#include "platform/codesign/Signer.h"
#include "platform/objects/Value.h"
#include "testing/macho/MachOBuilder.h"
#include "testing/scratch/ScratchRoot.h"

// Writes bundle directories for tests in a scratch root: an Info.plist (an identifier, an
// executable name, a version and a name, plus the given keys, or raw bytes), a Mach-O
// executable, and, when asked, a signature over both.
namespace zelko::testing {

class BundleBuilder {
  public:
    explicit BundleBuilder(const ScratchRoot& root) : root_(root) {}

    // A bundle at `systemPath` (below the root). An empty identifier leaves the key out; a
    // key given in `info` replaces the default one, a null value removes it. Returns the
    // real path.
    std::string make(const std::string& systemPath, const std::string& identifier,
                     const platform::Value::Dictionary& info = {}, const SliceSpec& slice = {}) const;
    // An app extension "<name>.appex" in `parent`/"PlugIns" (or `subdirectory`) with a
    // JXExtension dictionary for the extension point and a principal class; the point is
    // entered in the extension-point registry unless asked not to.
    std::string makeExtension(const std::string& parentSystemPath, const std::string& name,
                              const std::string& identifier, const std::string& extensionPoint,
                              const platform::Value::Dictionary& info = {},
                              const platform::Value::Dictionary& attributes = {},
                              const std::string& subdirectory = "PlugIns", bool registerPoint = true) const;
    // Replaces the Info.plist of a bundle with raw bytes.
    void writeRawInfoPlist(const std::string& systemPath, const std::string& bytes) const;
    // The extension-point registry of the scratch root: point -> default Info.plist values.
    void registerExtensionPoint(const std::string& point,
                                const platform::Value::Dictionary& defaults = {}) const;
    // Signs the bundle (seal and executable); ad hoc when no identity is given.
    bool sign(const std::string& systemPath, const std::string& identifier,
              const std::optional<platform::Value>& entitlements,
              const platform::codesign::SigningIdentity* identity, const std::string& team = {}) const;

  private:
    const ScratchRoot& root_;
};

}  // namespace zelko::testing
