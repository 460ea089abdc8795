// A command-line client of provisd, through the installation client library.
//   provisctl install PATH [KEY=VALUE...]        install a package (ZIP, delta package or bundle)
//   provisctl uninstall ID [ID...] [KEY=VALUE...] uninstall apps
//   provisctl list [KEY=VALUE...]                 every installed app: "TYPE IDENTIFIER PATH"
//   provisctl enumerate [KEY=VALUE...]            the same, streamed: "app IDENTIFIER PATH"
//   provisctl usage ID [ID...]                    disk usage: "ID static N dynamic N shared N"
//   provisctl uninstalled                         the uninstalled-app list: "IDENTIFIER"
//   provisctl die                                 ends the daemon (needs "UnitTestRunner")
// Option values: true, false, integers, otherwise text. Progress messages print as
// "progress STATUS PERCENT", the end of the daemon's messages as "complete", and a failure as
// "error DOMAIN CODE DESCRIPTION" (exit status 1).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "installation/client/PVInstallationClient.h"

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
        std::printf("error %s %lld %s\n", r.error->domain().c_str(), (long long)r.error->code(),
                    r.error->localizedDescription().c_str());
        return 1;
    }
    return 0;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s install PATH [KEY=VALUE...] | uninstall ID... [KEY=VALUE...] | list | enumerate |\n"
                 "       usage ID... | uninstalled | die\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0]);
    const std::string command = argv[1];
    std::vector<std::string> words;
    Value::Dictionary options;
    splitArguments(argc, argv, 2, &words, &options);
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
    auto printComplete = [&] {
        if (client->deliveryCompleteCount() > 0) std::printf("complete\n");
    };

    if (command == "install" && words.size() == 1) {
        std::string path = words[0];
        if (path[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
        }
        auto r = client->installURL(platform::URL::fileURL(path), opts);
        printComplete();
        if (!r.error) {
            const Value* records = r.result.get(kPVInstallResultInstalledAppInfoArrayKey);
            std::printf("receipt %zu\n", records && records->asArray() ? records->asArray()->size() : size_t(0));
        }
        return finish(r);
    }
    if (command == "uninstall" && !words.empty()) {
        auto r = client->uninstallIdentifiers(words, opts);
        printComplete();
        if (!r.error)
            if (const Value* removed = r.result.get(kPVUninstallResultRemovedAppInfoArrayKey))
                if (const Value::Array* a = removed->asArray())
                    for (const Value& item : *a) std::printf("removed %s\n", text(item.get("QMBundleIdentifier")).c_str());
        return finish(r);
    }
    if (command == "list" && words.empty()) {
        auto r = client->fetchInstalledApps(opts);
        if (const Value::Dictionary* types = r.result.asDictionary())
            for (const auto& [type, apps] : *types)
                if (const Value::Dictionary* d = apps.asDictionary())
                    for (const auto& [id, entry] : *d)
                        std::printf("%s %s %s\n", type.c_str(), id.c_str(), text(entry.get("Path")).c_str());
        return finish(r);
    }
    if (command == "enumerate" && words.empty()) {
        client->setEnumerateHandler([](const Value& app, const std::optional<platform::Error>& e) {
            if (e)
                std::printf("app-error %s %lld\n", e->domain().c_str(), (long long)e->code());
            else
                std::printf("app %s %s\n", text(app.get("QMBundleIdentifier")).c_str(), text(app.get("Path")).c_str());
        });
        auto r = client->enumerateInstalledApps(opts);
        printComplete();
        return finish(r);
    }
    if (command == "usage" && !words.empty()) {
        Value::Dictionary all{{"StaticDiskUsage", true}, {"DynamicDiskUsage", true}, {"SharedDiskUsage", true}};
        auto r = client->fetchDiskUsage(words, options.empty() ? Value(all) : opts);
        if (const Value::Dictionary* d = r.result.asDictionary())
            for (const auto& [id, u] : *d)
                std::printf("%s static %s dynamic %s shared %s\n", id.c_str(), text(u.get("StaticDiskUsage")).c_str(),
                            text(u.get("DynamicDiskUsage")).c_str(), text(u.get("SharedDiskUsage")).c_str());
        return finish(r);
    }
    if (command == "uninstalled" && words.empty()) {
        auto r = client->lookupUninstalled(opts);
        if (const Value::Dictionary* d = r.result.asDictionary())
            for (const auto& [id, when] : *d) std::printf("%s\n", id.c_str());
        return finish(r);
    }
    if (command == "die" && words.empty()) {
        client->dieForTesting();
        return 0;
    }
    return usage(argv[0]);
}
