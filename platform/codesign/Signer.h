#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/Crypto.h"
#include "platform/objects/Value.h"

// Making signatures: what the signing tool and the tests use.
namespace platform::codesign {

struct SigningIdentity {
    Key key;
    std::vector<Certificate> chain;  // the signing certificate first, then its intermediates
};

struct SignOptions {
    std::string identifier;
    std::string team;
    std::optional<Value> entitlements;  // a dictionary
    bool adHoc = false;                 // no certificate, no signature
    std::optional<std::string> resourceSealHash;
};

// Signs every slice of an executable in place (the file is replaced atomically).
bool signExecutable(const std::string& path, const SignOptions& options, const SigningIdentity* identity,
                    std::string* why);

// Seals the bundle's resources into "_CodeSignature/CodeResources" and signs its executable.
bool signBundle(const std::string& bundle, SignOptions options, const SigningIdentity* identity,
                std::string* why);

// The code hashes (hex) of every slice, as the trust cache lists them.
std::optional<std::vector<std::string>> codeHashes(const std::string& executable);

// A detached signature of a bundle's resources.
std::optional<std::string> makeDetachedSignature(const std::string& bundle, const std::string& identifier,
                                                 const SigningIdentity& identity, std::string* why);

}  // namespace platform::codesign
