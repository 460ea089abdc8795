// A command-line client of provisd, through the installation client library.
//   provisctl install PATH [KEY=VALUE...]        install a package (ZIP, delta package or bundle)
//   provisctl uninstall ID [ID...] [KEY=VALUE...] uninstall apps
//   provisctl list [KEY=VALUE...]                 every installed app: "TYPE IDENTIFIER PATH"
//   provisctl enumerate [KEY=VALUE...]            the same, streamed: "app IDENTIFIER PATH"
//   provisctl usage ID [ID...]                    disk usage: "ID static N dynamic N shared N"
//                                                 ("ID not installed" and status 1 for one unknown)
//   provisctl uninstalled                         the uninstalled-app list: "IDENTIFIER"
//   provisctl die                                 ends the daemon (needs "UnitTestRunner")
// Option values: true, false, integers, otherwise text. Progress messages print as
// "progress STATUS PERCENT", a successful end of the daemon's messages as "complete", and a
// failure as "error DOMAIN CODE DESCRIPTION". Exit status: 0 done, 1 refused or failed, 2 bad
// usage (the reason on standard error, then the usage).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "installation/client/PVInstallationClient.h"
#include "platform/tavel/ObjectConnection.h"
#include "platform/tavel/Socket.h"

using platform::Value;

namespace {

Value optionValue(const std::string& v) {
    if (v == "true") return Value(true);
    if (v == "false") return Value(false);
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (!v.empty() && *end == '\0') return Value(int64_t(n));
    return Value(v);
}

// Splits the words after the command into plain words and KEY=VALUE options.
void splitArguments(int argc, char** argv, int from, std::vector<std::string>* words, Value::Dictionary* options) {
    for (int i = from; i < argc; ++i) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq != std::string::npos && eq > 0)
            (*options)[a.substr(0, eq)] = optionValue(a.substr(eq + 1));
        else
            words->push_back(a);
    }
}

std::string text(const Value* v) {
    if (!v) return "-";
    if (const std::string* s = v->asString()) return *s;
    if (auto n = v->asUInt()) return std::to_string(*n);
    if (const platform::URL* u = v->asURL()) return u->path();
    return "?";
}

int finish(const PVInstallationClient::Reply& r) {
    if (r.error) {
        std::printf("error %s %lld %s", r.error->domain().c_str(), (long long)r.error->code(),
                    r.error->localizedDescription().c_str());
        // What the daemon gave as the cause (a full disk, a damaged archive), down the chain.
        for (const platform::Error* e = r.error->underlyingError(); e; e = e->underlyingError())
            std::printf(" (because: %s %lld %s)", e->domain().c_str(), (long long)e->code(),
                        e->localizedDescription().c_str());
        std::printf("\n");
        // A connection that never was: say where the service was looked for.
        if (r.error->is(platform::tavel::kObjectErrorDomain, platform::tavel::kObjectErrorInvalid))
            std::fprintf(stderr, "provisctl: %s\n",
                         platform::tavel::socket::unservedServiceText(ProvisiaInstallerProtocol::kServiceName).c_str());
        return 1;
    }
    return 0;
}

const char kUsage[] =
    "usage: provisctl install PATH [KEY=VALUE...]      install a package (ZIP, delta package or bundle)\n"
    "       provisctl uninstall ID... [KEY=VALUE...]   uninstall apps\n"
    "       provisctl list [KEY=VALUE...]              every installed app: TYPE IDENTIFIER PATH\n"
    "       provisctl enumerate [KEY=VALUE...]         the same, streamed: app IDENTIFIER PATH\n"
    "       provisctl usage ID... [KEY=VALUE...]       disk usage: ID static N dynamic N shared N\n"
    "       provisctl uninstalled                      the uninstalled-app list\n"
    "       provisctl die                              ends the daemon (needs UnitTestRunner)\n"
    "       provisctl --help\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n";

int badUsage(const std::string& why) {
    std::fprintf(stderr, "provisctl: %s\n%s", why.c_str(), kUsage);
    return 2;
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// The words a command takes: `min` to `max` plain words (options always allowed but for die).
struct Command {
    const char* name;
    size_t min, max;
    const char* what;  // the plain words, for the refusal
};
constexpr size_t kAny = ~size_t(0);
constexpr Command kCommands[] = {
    {"install", 1, 1, "one package PATH"}, {"uninstall", 1, kAny, "at least one ID"},
    {"list", 0, 0, "no words"},            {"enumerate", 0, 0, "no words"},
    {"usage", 1, kAny, "at least one ID"}, {"uninstalled", 0, 0, "no words"},
    {"die", 0, 0, "no words"},
};

// The install options provisd reads: a name it does not know, or a value it would read as
// something else, installs the package otherwise than asked.
enum class OptionKind { Boolean, Integer, PackageType };
constexpr struct {
    const char* name;
    OptionKind kind;
} kInstallOptions[] = {
    {"PackageType", OptionKind::PackageType},        {"WZInstallType", OptionKind::Integer},
    {"IsUserInitiated", OptionKind::Boolean},        {"SkipBlacklist", OptionKind::Boolean},
    {"VerifyForMigrator", OptionKind::Boolean},      {"AllowInstallLocalProvisioned", OptionKind::Boolean},
    {"DowngradeToPlaceholder", OptionKind::Boolean},
};
constexpr const char* kPackageTypes[] = {"Customer", "Developer", "System", "Placeholder", "CarrierBundle"};

// Why the install options are refused, or nothing.
std::optional<std::string> installOptionsRefusal(const Value::Dictionary& options) {
    for (const auto& entry : options) {
        const std::string& name = entry.first;
        const auto& value = entry.second;
        const auto* known = std::find_if(std::begin(kInstallOptions), std::end(kInstallOptions),
                                         [&](const auto& o) { return name == o.name; });
        if (known == std::end(kInstallOptions)) {
            std::string names;
            for (const auto& o : kInstallOptions) names += std::string(names.empty() ? "" : ", ") + o.name;
            return "unknown install option \"" + name + "\" (the options: " + names + ")";
        }
        const std::string* text = value.asString();
        switch (known->kind) {
            case OptionKind::Boolean:
                if (!value.isBool()) return name + " is true or false, not \"" + (text ? *text : "?") + "\"";
                break;
            case OptionKind::Integer:
                if (!value.isInteger())
                    return name + " is a whole number, not \"" + (text ? *text : "?") + "\"";
                break;
            case OptionKind::PackageType:
                if (!text ||
                    std::find_if(std::begin(kPackageTypes), std::end(kPackageTypes),
                                 [&](const char* t) { return *text == t; }) == std::end(kPackageTypes)) {
                    std::string types;
                    for (const char* t : kPackageTypes) types += std::string(types.empty() ? "" : ", ") + t;
                    return "unknown PackageType \"" + (text ? *text : std::string("?")) +
                           "\" (the types: " + types + ")";
                }
                break;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Options are the only words that start with "-": identifiers, paths and KEY=VALUE never
    // need to.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-') return badUsage("unknown option " + a);
    }
    if (argc < 2) return badUsage("no command given");
    const std::string command = argv[1];
    std::vector<std::string> words;
    Value::Dictionary options;
    splitArguments(argc, argv, 2, &words, &options);
    const Command* known = nullptr;
    for (const Command& c : kCommands)
        if (command == c.name) known = &c;
    if (!known) return badUsage("unknown command \"" + command + "\"");
    if (words.size() < known->min || words.size() > known->max)
        return badUsage(command + " takes " + known->what + (words.empty() ? ", got none" : ", got: " + joined(words)));
    if (command == "die" && !options.empty()) return badUsage("die takes no options");
    // An empty path would name the working directory.
    if (command == "install" && words[0].empty()) return badUsage("install takes one package PATH, got an empty one");
    if (command == "install")
        if (auto why = installOptionsRefusal(options)) return badUsage(*why);

    std::string why;
    auto client = PVInstallationClient::connect(&why);
    if (!client) {
        std::printf("connection-error %s\n", why.c_str());
        return 1;
    }
    client->setProgressHandler([](const Value& p) {
        std::printf("progress %s %s\n", text(p.get(kPVCallbackStatusKey)).c_str(),
                    text(p.get(kPVCallbackPercentCompleteKey)).c_str());
        std::fflush(stdout);
    });
    const Value opts = options.empty() ? Value() : Value(options);
    // "complete" says the operation did what it was asked; a failure is only its error.
    auto printComplete = [&](const PVInstallationClient::Reply& r) {
        if (!r.error && client->deliveryCompleteCount() > 0) std::printf("complete\n");
    };

    if (command == "install") {
        std::string path = words[0];
        if (path[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
        }
        auto r = client->installURL(platform::URL::fileURL(path), opts);
        printComplete(r);
        if (!r.error) {
            const Value* records = r.result.get(kPVInstallResultInstalledAppInfoArrayKey);
            std::printf("receipt %zu\n", records && records->asArray() ? records->asArray()->size() : size_t(0));
        }
        return finish(r);
    }
    if (command == "uninstall") {
        auto r = client->uninstallIdentifiers(words, opts);
        printComplete(r);
        if (!r.error)
            if (const Value* removed = r.result.get(kPVUninstallResultRemovedAppInfoArrayKey))
                if (const Value::Array* a = removed->asArray())
                    for (const Value& item : *a) std::printf("removed %s\n", text(item.get("QMBundleIdentifier")).c_str());
        return finish(r);
    }
    if (command == "list") {
        auto r = client->fetchInstalledApps(opts);
        if (const Value::Dictionary* types = r.result.asDictionary())
            for (const auto& [type, apps] : *types)
                if (const Value::Dictionary* d = apps.asDictionary())
                    for (const auto& [id, entry] : *d)
                        std::printf("%s %s %s\n", type.c_str(), id.c_str(), text(entry.get("Path")).c_str());
        return finish(r);
    }
    if (command == "enumerate") {
        client->setEnumerateHandler([](const Value& app, const std::optional<platform::Error>& e) {
            if (e)
                std::printf("app-error %s %lld\n", e->domain().c_str(), (long long)e->code());
            else
                std::printf("app %s %s\n", text(app.get("QMBundleIdentifier")).c_str(), text(app.get("Path")).c_str());
        });
        auto r = client->enumerateInstalledApps(opts);
        printComplete(r);
        return finish(r);
    }
    if (command == "usage") {
        Value::Dictionary all{{"StaticDiskUsage", true}, {"DynamicDiskUsage", true}, {"SharedDiskUsage", true}};
        auto r = client->fetchDiskUsage(words, options.empty() ? Value(all) : opts);
        const Value::Dictionary* d = r.result.asDictionary();
        if (d)
            for (const auto& [id, u] : *d)
                std::printf("%s static %s dynamic %s shared %s\n", id.c_str(), text(u.get("StaticDiskUsage")).c_str(),
                            text(u.get("DynamicDiskUsage")).c_str(), text(u.get("SharedDiskUsage")).c_str());
        if (r.error) return finish(r);
        // The daemon leaves out what it has no containers for.
        int status = 0;
        for (const std::string& id : words)
            if (!d || !d->count(id)) {
                std::printf("%s not installed\n", id.c_str());
                status = 1;
            }
        return status;
    }
    if (command == "uninstalled") {
        auto r = client->lookupUninstalled(opts);
        if (const Value::Dictionary* d = r.result.asDictionary())
            for (const auto& [id, when] : *d) std::printf("%s\n", id.c_str());
        return finish(r);
    }
    client->dieForTesting();
    return 0;
}
