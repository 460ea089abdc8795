// zsign: signs executables and bundles, and makes the keys, certificates, provisioning
// profiles and detached signatures that code signing checks. Used by packagers and tests.
//
//   zsign sign (--key K --cert C | --adhoc) --identifier ID [--team T] [--entitlements E.plist] PATH
//   zsign hash EXECUTABLE
//   zsign profile --key K --cert C --developer-cert D --team T --uuid U --out F
//                 [--entitlements E.plist] [--expires-in SECONDS] [--name N] [--all-devices] [--local]
//   zsign detach --key K --cert C --identifier ID --out F BUNDLE
//   zsign make-key --out K [--type ec|ed25519]
//   zsign make-cert --key K --subject CN [--org O] [--team OU] [--ca] [--days N]
//                   [--issuer-key IK --issuer-cert IC] --out C
//
// A certificate file may hold a chain, the signing certificate first.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/codesign/Crypto.h"
#include "platform/codesign/Profile.h"
#include "platform/codesign/Signer.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

using namespace platform::codesign;

namespace {

struct Args {
    std::map<std::string, std::string> values;
    std::vector<std::string> flags, positional;
    bool has(const std::string& k) const {
        return values.count(k) || std::find(flags.begin(), flags.end(), k) != flags.end();
    }
    std::string get(const std::string& k) const {
        auto it = values.find(k);
        return it == values.end() ? std::string() : it->second;
    }
};

const char* const kFlags[] = {"--adhoc", "--ca", "--all-devices", "--local"};

bool parseArgs(int argc, char** argv, Args* out) {
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            out->positional.push_back(a);
            continue;
        }
        bool flag = false;
        for (const char* f : kFlags) flag = flag || a == f;
        if (flag) {
            out->flags.push_back(a);
        } else if (i + 1 < argc) {
            out->values[a] = argv[++i];
        } else {
            fprintf(stderr, "zsign: %s needs a value\n", a.c_str());
            return false;
        }
    }
    return true;
}

int fail(const std::string& message) {
    fprintf(stderr, "zsign: %s\n", message.c_str());
    return 1;
}

bool loadIdentity(const Args& a, SigningIdentity* id) {
    id->key = readPrivateKeyPEM(a.get("--key"));
    id->chain = readCertificatesPEM(a.get("--cert"));
    return id->key && !id->chain.empty();
}

bool loadEntitlements(const Args& a, std::optional<platform::Value>* out) {
    if (!a.has("--entitlements")) return true;
    platform::Error e;
    std::optional<platform::Value> v = platform::plist::readFile(a.get("--entitlements"), &e);
    if (!v || !v->isDictionary()) return false;
    *out = std::move(*v);
    return true;
}

int cmdSign(const Args& a) {
    if (a.positional.size() != 1) return fail("sign needs one path");
    SignOptions o;
    o.identifier = a.get("--identifier");
    o.team = a.get("--team");
    o.adHoc = a.has("--adhoc");
    if (!loadEntitlements(a, &o.entitlements))
        return fail("cannot read entitlements " + a.get("--entitlements"));
    SigningIdentity id;
    if (!o.adHoc && !loadIdentity(a, &id)) return fail("cannot read the key or certificate");
    const std::string& path = a.positional[0];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail("no such item: " + path);
    std::string why;
    bool ok = S_ISDIR(st.st_mode) ? signBundle(path, o, o.adHoc ? nullptr : &id, &why)
                                  : signExecutable(path, o, o.adHoc ? nullptr : &id, &why);
    return ok ? 0 : fail(why);
}

int cmdHash(const Args& a) {
    if (a.positional.size() != 1) return fail("hash needs one executable");
    auto hashes = codeHashes(a.positional[0]);
    if (!hashes) return fail("not a Mach-O executable: " + a.positional[0]);
    for (const std::string& h : *hashes) printf("%s\n", h.c_str());
    return 0;
}

int cmdProfile(const Args& a) {
    SigningIdentity id;
    if (!loadIdentity(a, &id)) return fail("cannot read the key or certificate");
    Certificate dev = readCertificatePEM(a.get("--developer-cert"));
    if (!dev || a.get("--uuid").empty() || a.get("--team").empty() || a.get("--out").empty())
        return fail("profile needs --developer-cert, --uuid, --team and --out");
    ProvisioningProfile p;
    p.uuid = a.get("--uuid");
    p.name = a.has("--name") ? a.get("--name") : p.uuid;
    p.teams = {a.get("--team")};
    std::optional<platform::Value> ent;
    if (!loadEntitlements(a, &ent)) return fail("cannot read entitlements");
    if (ent) p.entitlements = *ent;
    long expires = a.has("--expires-in") ? std::stol(a.get("--expires-in")) : 365L * 24 * 3600;
    p.creation = platform::Date::now();
    p.expiration = platform::Date::fromUnixTime(p.creation.unixTime() + double(expires));
    p.developerCertificates = {certificateDER(dev.get())};
    p.provisionsAllDevices = a.has("--all-devices");
    p.localProvision = a.has("--local");
    std::vector<const X509*> chain;
    for (auto& c : id.chain) chain.push_back(c.get());
    auto bytes = makeProfile(p, id.key.get(), chain);
    if (!bytes || !platform::plist::writeFileAtomically(a.get("--out"), *bytes))
        return fail("cannot write the profile");
    return 0;
}

int cmdDetach(const Args& a) {
    if (a.positional.size() != 1 || a.get("--out").empty()) return fail("detach needs --out and one bundle");
    SigningIdentity id;
    if (!loadIdentity(a, &id)) return fail("cannot read the key or certificate");
    std::string why;
    auto bytes = makeDetachedSignature(a.positional[0], a.get("--identifier"), id, &why);
    if (!bytes) return fail(why);
    if (!platform::plist::writeFileAtomically(a.get("--out"), *bytes))
        return fail("cannot write " + a.get("--out"));
    return 0;
}

int cmdMakeKey(const Args& a) {
    Key k = generateKey(a.has("--type") ? a.get("--type") : "ec");
    if (!k || !writePrivateKeyPEM(k.get(), a.get("--out"))) return fail("cannot make the key");
    chmod(a.get("--out").c_str(), 0600);
    return 0;
}

int cmdMakeCert(const Args& a) {
    Key key = readPrivateKeyPEM(a.get("--key"));
    if (!key) return fail("cannot read the key");
    CertificateRequest r;
    r.commonName = a.get("--subject");
    r.organization = a.get("--org");
    r.organizationalUnit = a.get("--team");
    r.isCA = a.has("--ca");
    if (a.has("--days")) r.notAfterOffsetSeconds = std::stol(a.get("--days")) * 24 * 3600;
    Key issuerKey;
    Certificate issuer;
    if (a.has("--issuer-key")) {
        issuerKey = readPrivateKeyPEM(a.get("--issuer-key"));
        issuer = readCertificatePEM(a.get("--issuer-cert"));
        if (!issuerKey || !issuer) return fail("cannot read the issuer");
    }
    Certificate c = makeCertificate(r, key.get(), issuer.get(), issuerKey.get(), long(time(nullptr)));
    if (!c || !writeCertificatePEM(c.get(), a.get("--out"))) return fail("cannot make the certificate");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: zsign sign|hash|profile|detach|make-key|make-cert ...");
    Args a;
    if (!parseArgs(argc, argv, &a)) return 1;
    std::string cmd = argv[1];
    if (cmd == "sign") return cmdSign(a);
    if (cmd == "hash") return cmdHash(a);
    if (cmd == "profile") return cmdProfile(a);
    if (cmd == "detach") return cmdDetach(a);
    if (cmd == "make-key") return cmdMakeKey(a);
    if (cmd == "make-cert") return cmdMakeCert(a);
    return fail("unknown command " + cmd);
}
