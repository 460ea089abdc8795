// A client of ProvisiaHelperService for tests and for driving the service by hand: one call
// per run over its own connection, the reply printed as one line:
//   nil | url PATH | dict KEY=VALUE... | error DOMAIN CODE DESCRIPTION | connection-error CODE
//
//   pvh_test_client migrate-mobile-content | migrate-system-app-data | wipe-staging-root
//   pvh_test_client stage PATH [clone|clone=N]
//   pvh_test_client safe-harbor IDENTIFIER TYPE [SOURCE]
//   pvh_test_client snapshot IDENTIFIER DESTINATION V1(0|1) PLACEHOLDER(0|1)
// Exit status: 0 when the service did the operation, 1 when it refused or failed (or could not
// be reached), 2 for bad usage.
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"
#include "platform/tavel/Socket.h"

namespace proto = ProvisiaHelperServiceProtocol;
using platform::Value;

namespace {

std::string line(const platform::tavel::Arguments& reply) {
    for (const Value& v : reply)
        if (const platform::Error* e = v.asError())
            return "error " + e->domain() + " " + std::to_string(e->code()) + " " + e->description();
    if (reply.empty() || reply[0].isNull()) return "nil";
    if (const platform::URL* u = reply[0].asURL()) return "url " + u->path();
    if (const Value::Dictionary* d = reply[0].asDictionary()) {
        std::string out = "dict";
        for (const auto& [k, v] : *d) out += " " + k + "=" + v.description();
        return out;
    }
    return "value " + reply[0].description();
}

const char kUsage[] =
    "usage: pvh_test_client migrate-mobile-content | migrate-system-app-data | wipe-staging-root\n"
    "       pvh_test_client stage PATH [clone|clone=N]       (PATH \"-\" sends none)\n"
    "       pvh_test_client safe-harbor IDENTIFIER TYPE [SOURCE]\n"
    "       pvh_test_client snapshot IDENTIFIER DESTINATION V1(0|1) PLACEHOLDER(0|1)\n"
    "       pvh_test_client --help\n"
    "Prints the reply as one line: nil | url PATH | dict KEY=VALUE... | error DOMAIN CODE DESCRIPTION |\n"
    "connection-error CODE. Exit status: 0 done, 1 refused or failed, 2 bad usage.\n";

int badUsage(const std::string& why) {
    fprintf(stderr, "pvh_test_client: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// A whole number, all of `text` (a sign allowed).
std::optional<int64_t> wholeNumber(const std::string& text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // A negative number is a word, not an option.
        if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1])))
            return badUsage("unknown option " + a);
    }
    if (argc < 2) return badUsage("no operation given");
    const std::string op = argv[1];
    // The words each operation takes after its name, at least and at most.
    static const std::map<std::string, std::pair<int, int>> kWords{
        {"migrate-mobile-content", {0, 0}}, {"migrate-system-app-data", {0, 0}}, {"wipe-staging-root", {0, 0}},
        {"stage", {1, 2}}, {"safe-harbor", {2, 3}}, {"snapshot", {4, 4}}};
    auto known = kWords.find(op);
    if (known == kWords.end()) return badUsage("unknown operation \"" + op + "\"");
    const int given = argc - 2;
    if (given < known->second.first || given > known->second.second)
        return badUsage(op + " takes " + std::to_string(known->second.first) +
                        (known->second.second != known->second.first ? " to " + std::to_string(known->second.second)
                                                                     : std::string()) +
                        " arguments, got " + std::to_string(given));
    std::string selector;
    platform::tavel::Arguments args;
    if (op == "migrate-mobile-content") {
        selector = proto::kMigrateMobileContent;
    } else if (op == "migrate-system-app-data") {
        selector = proto::kMigrateSystemAppData;
    } else if (op == "wipe-staging-root") {
        selector = proto::kWipeStagingRoot;
    } else if (op == "stage") {
        selector = proto::kStageItem;
        std::string path = argv[2];
        args.push_back(path == "-" ? Value() : Value(platform::URL::fileURL(path)));
        Value::Dictionary options;
        if (argc >= 4) {
            std::string o = argv[3];
            if (o == "clone")
                options[proto::kPerformZKFSCloneOption] = Value(true);
            else if (auto n = o.rfind("clone=", 0) == 0 ? wholeNumber(o.substr(6)) : std::nullopt)
                options[proto::kPerformZKFSCloneOption] = Value(*n);
            else
                return badUsage("stage's option is clone or clone=N, not " + o);
        }
        args.push_back(Value(options));
    } else if (op == "safe-harbor") {
        selector = proto::kCreateSafeHarbor;
        auto type = wholeNumber(argv[3]);
        if (!type)
            return badUsage(std::string("safe-harbor's TYPE is a whole number, not \"") + argv[3] + "\"");
        args = {Value(argv[2]), Value(*type),
                argc >= 5 ? Value(platform::URL::fileURL(argv[4], true)) : Value()};
    } else {
        selector = proto::kCreateAppSnapshot;
        for (int i : {4, 5})
            if (std::string(argv[i]) != "0" && std::string(argv[i]) != "1")
                return badUsage(std::string("snapshot's V1 and PLACEHOLDER are 0 or 1, not \"") + argv[i] +
                                "\"");
        args = {Value(argv[2]), Value(platform::URL::fileURL(argv[3], true)),
                Value(std::string(argv[4]) == "1"), Value(std::string(argv[5]) == "1")};
    }

    auto connection = platform::tavel::ObjectConnection::createServiceConnection(proto::kServiceName);
    if (!connection) {
        printf("connection-error none\n");
        return 1;
    }
    connection->setRemoteObjectInterface(proto::interface());
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    std::string result;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const platform::Error& e) { result = "connection-error " + std::to_string(e.code()); });
    // Announced before the call, so that a test can end this process while it waits.
    fprintf(stderr, "calling %s\n", selector.c_str());
    proxy->invoke(selector, args, [&](platform::tavel::Arguments reply) { result = line(reply); });
    connection->invalidate();
    printf("%s\n", result.c_str());
    fflush(stdout);
    // A connection that never was: say where the service was looked for.
    if (result == "connection-error " + std::to_string(platform::tavel::kObjectErrorInvalid))
        fprintf(stderr, "pvh_test_client: %s\n", platform::tavel::socket::unservedServiceText(proto::kServiceName).c_str());
    // An error reply, a lost connection or no reply at all is a failure.
    return result.empty() || result.rfind("error ", 0) == 0 || result.rfind("connection-error", 0) == 0 ? 1 : 0;
}
