// mkapp: makes a minimal installable watch-app package, signed with the run's platform
// identity: "Payload/<name>.app" with an Info.plist, a Mach-O executable and its signature, as a
// ZIP archive. With --delta-from it makes a delta package instead: what changed since the app in
// an earlier package of mkapp, as whole files and binary patches, with the delta manifest.
//
//   mkapp ID OUT.zip [--version V] [--delta-from OLD.zip] [--key KEY --cert CERT]
//
// The key and certificate default to var/db/zsign/platform.key and platform.pem below
// $ZELKO_ROOT (what scripts/run makes). Exit status: 0 done, 1 failed, 2 bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/codesign/Crypto.h"
#include "platform/codesign/Signer.h"
#include "platform/containers/ContainerManager.h"
#include "platform/plist/PropertyList.h"
#include "testing/bundles/BundleBuilder.h"
#include "testing/packages/PackageBuilder.h"
#include "testing/scratch/ScratchRoot.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

const char kUsage[] =
    "usage: mkapp ID OUT.zip [--version V] [--delta-from OLD.zip] [--key KEY --cert CERT]\n"
    "       mkapp --help\n"
    "Makes a signed minimal watch app ID (version V, 1.0 by default) as the package OUT.zip; with\n"
    "--delta-from, a delta package from the app in OLD.zip (an earlier package of mkapp) to this one.\n"
    "KEY and CERT default to $ZELKO_ROOT/var/db/zsign/platform.key and platform.pem.\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

int badUsage(const std::string& why) {
    std::fprintf(stderr, "mkapp: %s\n%s", why.c_str(), kUsage);
    return 2;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "mkapp: %s\n", why.c_str());
    return 1;
}

std::string absolute(const std::string& path) {
    return path.empty() || path[0] == '/' ? path : (fs::current_path() / path).string();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words;
    std::string version = "1.0", deltaFrom, key, cert;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version" || a == "--delta-from" || a == "--key" || a == "--cert") {
            if (i + 1 >= argc) return badUsage(a + " needs a value");
            std::string& v = a == "--version" ? version : a == "--delta-from" ? deltaFrom : a == "--key" ? key : cert;
            v = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return badUsage("unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    if (words.size() != 2)
        return badUsage("needs an app identifier and an output file, got " + std::to_string(words.size()) + " words");
    const std::string id = words[0], out = absolute(words[1]);
    if (!platform::containers::isValidIdentifier(id) || id.find('.') == std::string::npos)
        return badUsage("\"" + id + "\" is not an app identifier (such as com.example.hello)");
    if (version.empty() || version.find_first_not_of("0123456789.") != std::string::npos)
        return badUsage("the version \"" + version + "\" is not made of digits and dots");
    if (key.empty() != cert.empty()) return badUsage("--key and --cert go together");
    if (key.empty()) {
        const char* root = std::getenv("ZELKO_ROOT");
        if (!root || !*root) return badUsage("no --key and --cert, and ZELKO_ROOT names no run's root");
        key = std::string(root) + "/var/db/zsign/platform.key";
        cert = std::string(root) + "/var/db/zsign/platform.pem";
    }
    key = absolute(key), cert = absolute(cert), deltaFrom = absolute(deltaFrom);
    platform::codesign::SigningIdentity identity;
    identity.key = platform::codesign::readPrivateKeyPEM(key);
    identity.chain = platform::codesign::readCertificatesPEM(cert);
    if (!identity.key || identity.chain.empty()) return fail("cannot read the key " + key + " or certificate " + cert);
    if (!deltaFrom.empty() && !fs::is_regular_file(deltaFrom)) return fail(deltaFrom + ": no such package");

    // The work area is a scratch tree of its own, removed at the end.
    zelko::testing::ScratchRoot work;
    zelko::testing::BundleBuilder bundles(work);
    zelko::testing::PackageBuilder packages(work);
    const std::string name = id.substr(id.find_last_of('.') + 1);
    const std::string app = "/new/Payload/" + name + ".app";
    bundles.make(app, id,
                 {{"QMBundleVersion", Value(version)},
                  {"QMBundleShortVersionString", Value(version)},
                  {"ZJTockitApp", Value(true)},
                  {"ZJCompanionAppBundleIdentifier", Value(id + ".companion")}});
    if (!bundles.sign(app, id, Value(Value::Dictionary{{"application-identifier", Value("TEAMID1234." + id)}}),
                      &identity))
        return fail("cannot sign " + work(app));

    std::string made;
    if (deltaFrom.empty()) {
        made = packages.zip("/new", "/out.zip");
    } else {
        if (!zelko::testing::runCommand("unzip -q " + zelko::testing::shellQuoted(deltaFrom) + " -d " + zelko::testing::shellQuoted(work("/old"))))
            return fail(deltaFrom + ": not a ZIP archive");
        const std::string old = "/old/Payload/" + name + ".app";
        auto info = platform::plist::readFile(work(old + "/Info.plist"));
        const Value* oldId = info ? info->get("QMBundleIdentifier") : nullptr;
        if (!oldId || *oldId != Value(id)) return fail(deltaFrom + " holds no app " + id + " at Payload/" + name + ".app");
        const Value* v = info->get("QMBundleVersion");
        const Value* s = info->get("QMBundleShortVersionString");
        const std::string line = (v && v->asString() ? *v->asString() : "") + " " +
                                 (s && s->asString() ? *s->asString() : "");
        packages.delta(old, app, "/delta", id, line);
        made = packages.zip("/delta", "/out.zip");
    }
    std::error_code ec;
    if (!fs::exists(made) || !fs::copy_file(made, out, fs::copy_options::overwrite_existing, ec))
        return fail("cannot write " + out + (ec ? ": " + ec.message() : ""));
    std::printf("%s\n", out.c_str());
    return 0;
}
