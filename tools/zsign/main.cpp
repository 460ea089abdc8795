// zsign: signs executables and bundles, and makes the keys, certificates, provisioning
// profiles and detached signatures that code signing checks (its usage below). Used by
// packagers and tests.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/codesign/Crypto.h"
#include "platform/codesign/Profile.h"
#include "platform/codesign/Signer.h"
#include "platform/plist/FileIO.h"
#include "platform/plist/PropertyList.h"

using namespace platform::codesign;

namespace {

using Args = platform::cli::Arguments;

const platform::cli::Program kProgram(
    "zsign",
    "usage: zsign sign (--key K --cert C | --adhoc) --identifier ID [--team T] [--entitlements E.plist] PATH\n"
    "       zsign hash EXECUTABLE\n"
    "       zsign profile --key K --cert C --developer-cert D --team T --uuid U --out F\n"
    "                     [--entitlements E.plist] [--expires-in SECONDS] [--name N] [--all-devices] [--local]\n"
    "       zsign detach --key K --cert C --identifier ID --out F BUNDLE\n"
    "       zsign make-key --out K [--type ec|ed25519]\n"
    "       zsign make-cert --key K --subject CN [--org O] [--team OU] [--ca] [--days N]\n"
    "                       [--issuer-key IK --issuer-cert IC] --out C\n"
    "  Signs executables and bundles, and makes the keys, certificates, provisioning profiles and\n"
    "  detached signatures that code signing checks. A certificate file may hold a chain, the\n"
    "  signing certificate first.\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n");

const std::vector<platform::cli::Option> kOptions = {
    {"--adhoc"},           {"--ca"},
    {"--all-devices"},     {"--local"},
    {"--key", true},       {"--cert", true},
    {"--identifier", true}, {"--team", true},
    {"--entitlements", true}, {"--developer-cert", true},
    {"--uuid", true},      {"--out", true},
    {"--expires-in", true}, {"--name", true},
    {"--type", true},      {"--subject", true},
    {"--org", true},       {"--days", true},
    {"--issuer-key", true}, {"--issuer-cert", true},
};

int fail(const std::string& message) {
    return kProgram.failure(message);
}

bool loadIdentity(const Args& a, SigningIdentity* id) {
    id->key = readPrivateKeyPEM(a.value("--key"));
    id->chain = readCertificatesPEM(a.value("--cert"));
    return id->key && !id->chain.empty();
}

bool loadEntitlements(const Args& a, std::optional<platform::Value>* out) {
    if (!a.has("--entitlements")) return true;
    platform::Error e;
    std::optional<platform::Value> v = platform::plist::readFile(a.value("--entitlements"), &e);
    if (!v || !v->isDictionary()) return false;
    *out = std::move(*v);
    return true;
}

int cmdSign(const Args& a) {
    if (a.operands.size() != 1) return kProgram.usageError("sign needs one path");
    SignOptions o;
    o.identifier = a.value("--identifier");
    o.team = a.value("--team");
    o.adHoc = a.has("--adhoc");
    if (!loadEntitlements(a, &o.entitlements))
        return fail("cannot read entitlements " + a.value("--entitlements"));
    SigningIdentity id;
    if (!o.adHoc && !loadIdentity(a, &id)) return fail("cannot read the key or certificate");
    const std::string& path = a.operands[0];
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail("no such item: " + path);
    std::string why;
    bool ok = S_ISDIR(st.st_mode) ? signBundle(path, o, o.adHoc ? nullptr : &id, &why)
                                  : signExecutable(path, o, o.adHoc ? nullptr : &id, &why);
    return ok ? 0 : fail(why);
}

int cmdHash(const Args& a) {
    if (a.operands.size() != 1) return kProgram.usageError("hash needs one executable");
    auto hashes = codeHashes(a.operands[0]);
    if (!hashes) return fail("not a Mach-O executable: " + a.operands[0]);
    for (const std::string& h : *hashes) printf("%s\n", h.c_str());
    return 0;
}

int cmdProfile(const Args& a) {
    SigningIdentity id;
    if (!loadIdentity(a, &id)) return fail("cannot read the key or certificate");
    Certificate dev = readCertificatePEM(a.value("--developer-cert"));
    if (!dev || a.value("--uuid").empty() || a.value("--team").empty() || a.value("--out").empty())
        return kProgram.usageError("profile needs --developer-cert, --uuid, --team and --out");
    ProvisioningProfile p;
    p.uuid = a.value("--uuid");
    p.name = a.has("--name") ? a.value("--name") : p.uuid;
    p.teams = {a.value("--team")};
    std::optional<platform::Value> ent;
    if (!loadEntitlements(a, &ent)) return fail("cannot read entitlements");
    if (ent) p.entitlements = *ent;
    long expires = 365L * 24 * 3600;
    if (a.has("--expires-in"))
        if (auto end = kProgram.positiveNumber("--expires-in", a.value("--expires-in"), expires)) return *end;
    p.creation = platform::Date::now();
    p.expiration = platform::Date::fromUnixTime(p.creation.unixTime() + double(expires));
    p.developerCertificates = {certificateDER(dev.get())};
    p.provisionsAllDevices = a.has("--all-devices");
    p.localProvision = a.has("--local");
    std::vector<const X509*> chain;
    for (auto& c : id.chain) chain.push_back(c.get());
    auto bytes = makeProfile(p, id.key.get(), chain);
    if (!bytes || !platform::plist::writeFileAtomically(a.value("--out"), *bytes))
        return fail("cannot write the profile");
    return 0;
}

int cmdDetach(const Args& a) {
    if (a.operands.size() != 1 || a.value("--out").empty()) return kProgram.usageError("detach needs --out and one bundle");
    SigningIdentity id;
    if (!loadIdentity(a, &id)) return fail("cannot read the key or certificate");
    std::string why;
    auto bytes = makeDetachedSignature(a.operands[0], a.value("--identifier"), id, &why);
    if (!bytes) return fail(why);
    if (!platform::plist::writeFileAtomically(a.value("--out"), *bytes))
        return fail("cannot write " + a.value("--out"));
    return 0;
}

int cmdMakeKey(const Args& a) {
    if (a.value("--out").empty()) return kProgram.usageError("make-key needs --out");
    const std::string type = a.has("--type") ? a.value("--type") : "ec";
    if (type != "ec" && type != "ed25519")
        return kProgram.usageError("--type " + type + ": the key types are ec and ed25519");
    Key k = generateKey(type);
    if (!k || !writePrivateKeyPEM(k.get(), a.value("--out"))) return fail("cannot make the key");
    chmod(a.value("--out").c_str(), 0600);
    return 0;
}

int cmdMakeCert(const Args& a) {
    if (a.value("--key").empty() || a.value("--out").empty())
        return kProgram.usageError("make-cert needs --key and --out");
    Key key = readPrivateKeyPEM(a.value("--key"));
    if (!key) return fail("cannot read the key");
    CertificateRequest r;
    r.commonName = a.value("--subject");
    r.organization = a.value("--org");
    r.organizationalUnit = a.value("--team");
    r.isCA = a.has("--ca");
    if (a.has("--days")) {
        long days = 0;
        if (auto end = kProgram.positiveNumber("--days", a.value("--days"), days)) return *end;
        // A certificate's dates end with 9999-12-31 23:59:59 UTC.
        constexpr long kLastSecond = 253402300799L;
        if (days > (kLastSecond - long(time(nullptr))) / (24 * 3600))
            return kProgram.usageError("--days " + a.value("--days") +
                                       ": the certificate would end after 9999-12-31");
        r.notAfterOffsetSeconds = days * 24 * 3600;
    }
    Key issuerKey;
    Certificate issuer;
    if (a.has("--issuer-key")) {
        issuerKey = readPrivateKeyPEM(a.value("--issuer-key"));
        issuer = readCertificatePEM(a.value("--issuer-cert"));
        if (!issuerKey || !issuer) return fail("cannot read the issuer");
    }
    Certificate c = makeCertificate(r, key.get(), issuer.get(), issuerKey.get(), long(time(nullptr)));
    if (!c || !writeCertificatePEM(c.get(), a.value("--out"))) return fail("cannot make the certificate");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return kProgram.usageError("no command given");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") return kProgram.help();
    int (*run)(const Args&) = nullptr;
    if (cmd == "sign") run = cmdSign;
    if (cmd == "hash") run = cmdHash;
    if (cmd == "profile") run = cmdProfile;
    if (cmd == "detach") run = cmdDetach;
    if (cmd == "make-key") run = cmdMakeKey;
    if (cmd == "make-cert") run = cmdMakeCert;
    if (!run) return kProgram.usageError("unknown command " + cmd);
    Args a;
    if (auto end = kProgram.parse(argc, argv, 2, kOptions, a, platform::cli::OptionPlace::Anywhere)) return *end;
    return run(a);
}
