/*
 * Turns signing options into signature envelopes and places them in Mach-O executables, or returns
 * one as a detached signature. Each slice of an executable is given room for a blob of the largest
 * expected size, hashed up to the blob's offset, signed and filled in. Bundle signing first writes
 * the resource listing and puts its hash into the options, so that the executable's signature also
 * fixes the resources. When signing fails, the reason goes to `why` if the caller passed one.
 */
#include "platform/codesign/Signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codesign/Bundle.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/objects/Error.h"
#include "platform/paths/paths.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

namespace platform::codesign {

namespace {

bool failWith(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

// The fields of a blob before its code hash is known.
Envelope blobFor(const SignOptions& o, const std::string& codeHash, const std::string* entitlementsXML,
                 const SigningIdentity* identity) {
    // Runs twice per slice, with a placeholder hash and then the real one; both calls must add the
    // same fields or the measured size is wrong. The signing certificate goes first because
    // validation takes the first one as the leaf.
    Envelope e;
    e.add(Tag::CodeHash, codeHash);
    e.add(Tag::Identifier, o.identifier);
    if (!o.team.empty()) e.add(Tag::Team, o.team);
    if (entitlementsXML) e.add(Tag::Entitlements, *entitlementsXML);
    if (o.resourceSealHash) e.add(Tag::ResourceSealHash, *o.resourceSealHash);
    if (!o.adHoc && identity)
        for (const Certificate& c : identity->chain) e.add(Tag::Certificate, certificateDER(c.get()));
    return e;
}

}  // namespace

bool signExecutable(const std::string& path, const SignOptions& o, const SigningIdentity* identity,
                    std::string* why) {
    if (o.identifier.empty()) return failWith(why, "a signing identifier is required");
    if (!o.adHoc && (!identity || !identity->key || identity->chain.empty()))
        return failWith(why, "a key and certificate are required unless signing ad hoc");
    // Serialized once, so each slice carries identical entitlement bytes; validation rejects a
    // file whose slices differ in them.
    std::optional<std::string> xml;
    if (o.entitlements) {
        if (!o.entitlements->isDictionary()) return failWith(why, "entitlements must be a dictionary");
        xml = plist::serialize(*o.entitlements, plist::Format::XML);
        if (!xml) return failWith(why, "entitlements cannot be written as a property list");
    }
    Error error;
    std::optional<std::string> file = plist::readWholeFile(path, &error);
    if (!file) return failWith(why, "cannot read " + path + ": " + error.localizedDescription());
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return failWith(why, "cannot stat " + path);
    bool fat = false;
    std::optional<std::vector<RawSlice>> slices = splitSlices(*file, &fat);
    if (!slices || slices->empty()) return failWith(why, path + " is not a Mach-O executable");
    for (RawSlice& slice : *slices) {
        // The size must be known before the hash, because the hash covers the slice as prepared
        // for a signature of that size. The placeholder is as long as a SHA-256 digest.
        const std::string placeholderHash(32, '\0');
        size_t maxBlob = blobFor(o, placeholderHash, xml ? &*xml : nullptr, identity).encode().size();
        if (!o.adHoc) maxBlob += 8 + maxSignatureSize(identity->key.get());
        // Rounds up to a multiple of 16: 1000 becomes 1015 & ~15 = 1008, while 1008 stays 1008.
        uint32_t datasize = uint32_t((maxBlob + 15) & ~size_t(15));
        uint32_t dataoff = 0;
        std::string reason;
        std::optional<std::string> prepared =
            prepareSliceForSignature(slice.bytes, datasize, &dataoff, &reason);
        if (!prepared) return failWith(why, path + ": " + reason);
        Envelope blob = blobFor(o, sha256(std::string_view(*prepared).substr(0, dataoff)),
                                xml ? &*xml : nullptr, identity);
        if (!o.adHoc) {
            std::optional<std::string> signature = sign(identity->key.get(), blob.signedPortion());
            if (!signature) return failWith(why, "signing failed");
            blob.add(Tag::Signature, *signature);
        }
        std::string bytes = blob.encode();
        if (bytes.size() > datasize) return failWith(why, "signature larger than its reserved space");
        // Overwrites as many bytes as it inserts, from dataoff on, so the hashed bytes before it
        // stay as they were.
        prepared->replace(dataoff, bytes.size(), bytes);
        slice.bytes = std::move(*prepared);
    }
    // Written once, after every slice has succeeded, so a failure in any slice leaves the file
    // untouched. The mode from stat carries the old permission bits to the replacement.
    if (!plist::writeFileAtomically(path, joinSlices(*slices, fat), &error, st.st_mode & 07777))
        return failWith(why, "cannot write " + path + ": " + error.localizedDescription());
    return true;
}

bool signBundle(const std::string& bundle, SignOptions o, const SigningIdentity* identity, std::string* why) {
    std::optional<std::string> executable = bundleExecutablePath(bundle);
    if (!executable) return failWith(why, bundle + " has no Info.plist naming its executable");
    std::optional<std::string> listing = resourceListing(bundle, *executable);
    if (!listing) return failWith(why, "cannot seal the resources of " + bundle);
    if (!paths::makeDirectories(bundle + "/_CodeSignature", 0755))
        return failWith(why, "cannot create _CodeSignature");
    Error error;
    if (!plist::writeFileAtomically(bundle + "/" + kCodeResourcesPath, *listing, &error, 0644))
        return failWith(why, "cannot write the resource seal: " + error.localizedDescription());
    // `o` is this function's own copy, so the caller's options do not change. The hash is of the
    // exact text just written, which validation compares with a fresh listing.
    o.resourceSealHash = sha256(*listing);
    return signExecutable(bundle + "/" + *executable, o, identity, why);
}

std::optional<std::vector<std::string>> codeHashes(const std::string& executable) {
    int fd = open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<SliceSignature>> slices = readSliceSignatures(fd);
    close(fd);
    if (!slices) return std::nullopt;
    std::vector<std::string> out;
    for (const SliceSignature& s : *slices) out.push_back(hex(s.codeHash));
    return out;
}

std::optional<std::string> makeDetachedSignature(const std::string& bundle, const std::string& identifier,
                                                 const SigningIdentity& identity, std::string* why) {
    std::optional<std::string> executable = bundleExecutablePath(bundle);
    std::optional<std::string> listing = executable ? resourceListing(bundle, *executable) : std::nullopt;
    if (!listing) {
        failWith(why, "cannot seal the resources of " + bundle);
        return std::nullopt;
    }
    Envelope e;
    e.magic = kDetachedMagic;
    e.add(Tag::Identifier, identifier);
    // Carries the whole listing instead of its hash, since validation compares the text directly.
    e.add(Tag::ResourceListing, *listing);
    for (const Certificate& c : identity.chain) e.add(Tag::Certificate, certificateDER(c.get()));
    // Signed before the Signature field is added but verified with it present, so signedPortion
    // must give the same bytes in both cases.
    std::optional<std::string> signature = sign(identity.key.get(), e.signedPortion());
    if (!signature) {
        failWith(why, "signing failed");
        return std::nullopt;
    }
    e.add(Tag::Signature, *signature);
    return e.encode();
}

}  // namespace platform::codesign
