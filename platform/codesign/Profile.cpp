/*
 * Builds signed provisioning profiles, checks them, and decides whether requested entitlements
 * stay within those a profile allows. A profile is an envelope with a property-list payload, a
 * certificate chain and a signature over both. Checking goes from the outside in: envelope
 * structure, signature, chain up to the platform anchors, and only then the payload and its
 * expiration date. The caller's profile is written only after all of these have passed.
 */
#include "platform/codesign/Profile.h"

#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/TrustStore.h"
#include "platform/plist/PropertyList.h"

namespace platform::codesign {

namespace {

// Decides one entitlement value. Equal values pass; otherwise the allowed value must be a string
// ending in '*' or an array of options, so booleans, numbers and dictionaries pass only by
// equality.
bool valueAllowed(const Value& requested, const Value& allowed) {
    if (requested == allowed) return true;
    if (const std::string* pattern = allowed.asString()) {
        if (pattern->empty() || pattern->back() != '*') return false;
        // The prefix is the pattern without its star: "AB.*" becomes "AB.", which admits "AB.app"
        // but not "ABC.app". A lone "*" leaves an empty prefix and admits any string. A requested
        // array needs every element to be a matching string, so an empty array passes.
        std::string_view prefix(pattern->data(), pattern->size() - 1);
        auto matches = [&](const Value& v) {
            const std::string* s = v.asString();
            return s && s->compare(0, prefix.size(), prefix) == 0;
        };
        if (requested.isString()) return matches(requested);
        if (const Value::Array* a = requested.asArray()) {
            for (const Value& v : *a)
                if (!matches(v)) return false;
            return true;
        }
        return false;
    }
    if (const Value::Array* options = allowed.asArray()) {
        // One option is enough for each requested value, and the recursion lets an option be a
        // pattern itself. With ["X.*", "Y"] allowed, the request ["X.1", "Y"] passes and ["X.1",
        // "Z"] fails on "Z".
        auto one = [&](const Value& v) {
            for (const Value& o : *options)
                if (valueAllowed(v, o)) return true;
            return false;
        };
        if (const Value::Array* a = requested.asArray()) {
            for (const Value& v : *a)
                if (!one(v)) return false;
            return true;
        }
        return one(requested);
    }
    return false;
}

}  // namespace

// A null request asks for nothing and passes; any other non-dictionary fails without setting
// offending. Each requested key must also exist in the allowed set, while allowed keys that were
// not requested do not matter. Checking stops at the first refused key, which is the one reported.
bool entitlementsAllowed(const Value& requested, const Value& allowed, std::string* offending) {
    const Value::Dictionary* req = requested.asDictionary();
    if (!req) return requested.isNull();
    for (const auto& [key, value] : *req) {
        const Value* a = allowed.get(key);
        if (!a || !valueAllowed(value, *a)) {
            if (offending) *offending = key;
            return false;
        }
    }
    return true;
}

ProfileCheck verifyProfile(std::string_view bytes, ProvisioningProfile* out) {
    std::optional<Envelope> env = Envelope::decode(bytes, kProfileMagic);
    if (!env) return ProfileCheck::Malformed;
    const std::string* payload = env->find(Tag::Payload);
    const std::string* signature = env->find(Tag::Signature);
    std::vector<const std::string*> certs = env->findAll(Tag::Certificate);
    if (!payload || !signature || certs.empty()) return ProfileCheck::Malformed;
    std::vector<Certificate> chain;
    for (const std::string* der : certs) {
        Certificate c = certificateFromDER(*der);
        if (!c) return ProfileCheck::Malformed;
        chain.push_back(std::move(c));
    }
    // The first certificate is taken as the signer, so the leaf must lead the chain. The signed
    // portion includes the certificates as well as the payload. This runs before the payload is
    // parsed, so a bad signature gives Untrusted even if the property list is broken too.
    if (!verify(chain[0].get(), env->signedPortion(), *signature)) return ProfileCheck::Untrusted;
    std::vector<Certificate> anchors = platformAnchors();
    std::vector<const X509*> anchorPtrs, intermediates;
    // These are borrowed pointers, so anchors and chain must outlive the verifyChain call.
    for (auto& a : anchors) anchorPtrs.push_back(a.get());
    for (size_t i = 1; i < chain.size(); ++i) intermediates.push_back(chain[i].get());
    ChainResult trust = verifyChain(chain[0].get(), intermediates, anchorPtrs);
    if (trust == ChainResult::Expired) return ProfileCheck::Expired;
    if (trust != ChainResult::Trusted) return ProfileCheck::Untrusted;

    std::optional<Value> plist = plist::parse(*payload);
    if (!plist || !plist->isDictionary()) return ProfileCheck::Malformed;
    ProvisioningProfile p;
    const std::string* uuid = plist->getString("UUID");
    std::optional<Date> expiration = plist->getDate("ExpirationDate");
    const Value::Array* teams = plist->getArray("TeamIdentifier");
    const Value::Array* devCerts = plist->getArray("DeveloperCertificates");
    // UUID, expiration date, teams and developer certificates are mandatory, though the two arrays
    // may be empty. Name, entitlements, creation date and the two flags may be absent.
    if (!uuid || uuid->empty() || uuid->find('/') != std::string::npos || !expiration || !teams || !devCerts)
        return ProfileCheck::Malformed;
    p.uuid = *uuid;
    if (const std::string* name = plist->getString("Name")) p.name = *name;
    for (const Value& t : *teams) {
        if (!t.isString()) return ProfileCheck::Malformed;
        p.teams.push_back(*t.asString());
    }
    for (const Value& c : *devCerts) {
        const Value::Data* d = c.asData();
        if (!d) return ProfileCheck::Malformed;
        p.developerCertificates.emplace_back(d->begin(), d->end());
    }
    if (const Value* e = plist->get("Entitlements")) {
        if (!e->isDictionary()) return ProfileCheck::Malformed;
        p.entitlements = *e;
    }
    p.creation = plist->getDate("CreationDate").value_or(Date{});
    p.expiration = *expiration;
    p.provisionsAllDevices = plist->getBool("ProvisionsAllDevices").value_or(false);
    p.localProvision = plist->getBool("LocalProvision").value_or(false);
    // Separate from the certificate expiry checked above: a profile can lapse while its chain is
    // still valid. The expiration moment itself already counts as expired.
    if (p.expiration <= Date::now()) return ProfileCheck::Expired;
    if (out) *out = std::move(p);
    return ProfileCheck::Valid;
}

// The chain must be leaf first and key must belong to that leaf, since verifyProfile checks the
// signature against the first certificate. An empty chain, a failed serialization or a failed
// signing gives no value.
std::optional<std::string> makeProfile(const ProvisioningProfile& p, const EVP_PKEY* key,
                                       const std::vector<const X509*>& chain) {
    Value::Array teams, certs;
    for (const std::string& t : p.teams) teams.emplace_back(t);
    for (const std::string& c : p.developerCertificates) certs.push_back(Value::data(c));
    Value payload(Value::Dictionary{
        {"UUID", p.uuid},
        {"Name", p.name},
        {"TeamIdentifier", Value(teams)},
        {"Entitlements", p.entitlements},
        {"CreationDate", Value(p.creation)},
        {"ExpirationDate", Value(p.expiration)},
        {"DeveloperCertificates", Value(certs)},
        {"ProvisionsAllDevices", p.provisionsAllDevices},
        {"LocalProvision", p.localProvision},
    });
    std::optional<std::string> xml = plist::serialize(payload, plist::Format::XML);
    if (!xml || chain.empty()) return std::nullopt;
    Envelope env;
    env.magic = kProfileMagic;
    env.add(Tag::Payload, *xml);
    for (const X509* c : chain) env.add(Tag::Certificate, certificateDER(c));
    // Payload and certificates must all be added before this point to be covered by the signature.
    // The signature field follows as the last one, the only place where decode accepts it.
    std::optional<std::string> sig = sign(key, env.signedPortion());
    if (!sig) return std::nullopt;
    env.add(Tag::Signature, *sig);
    return env.encode();
}

}  // namespace platform::codesign
