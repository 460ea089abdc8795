// A client of ProvisiaHelperService for tests and for driving the service by hand: one call
// per run over its own connection, the reply printed as one line:
//   nil | url PATH | dict KEY=VALUE... | error DOMAIN CODE DESCRIPTION | connection-error CODE
//
//   pvh_test_client migrate-mobile-content | migrate-system-app-data | wipe-staging-root
//   pvh_test_client stage PATH [clone|clone=N]
//   pvh_test_client safe-harbor IDENTIFIER TYPE [SOURCE]
//   pvh_test_client snapshot IDENTIFIER DESTINATION V1(0|1) PLACEHOLDER(0|1)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "installation/lib/ProvisiaHelperServiceProtocol.h"
#include "platform/objects/URL.h"
#include "platform/objects/Value.h"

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

int usage() {
    fprintf(stderr, "usage: pvh_test_client OPERATION [ARGUMENTS...] (see the source)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string op = argv[1];
    std::string selector;
    platform::tavel::Arguments args;
    if (op == "migrate-mobile-content") {
        selector = proto::kMigrateMobileContent;
    } else if (op == "migrate-system-app-data") {
        selector = proto::kMigrateSystemAppData;
    } else if (op == "wipe-staging-root") {
        selector = proto::kWipeStagingRoot;
    } else if (op == "stage" && argc >= 3) {
        selector = proto::kStageItem;
        std::string path = argv[2];
        args.push_back(path == "-" ? Value() : Value(platform::URL::fileURL(path)));
        Value::Dictionary options;
        if (argc >= 4) {
            std::string o = argv[3];
            if (o == "clone")
                options[proto::kPerformZKFSCloneOption] = Value(true);
            else if (o.rfind("clone=", 0) == 0)
                options[proto::kPerformZKFSCloneOption] = Value(int64_t(std::atoll(o.c_str() + 6)));
        }
        args.push_back(Value(options));
    } else if (op == "safe-harbor" && argc >= 4) {
        selector = proto::kCreateSafeHarbor;
        args = {Value(argv[2]), Value(int64_t(std::atoll(argv[3]))),
                argc >= 5 ? Value(platform::URL::fileURL(argv[4], true)) : Value()};
    } else if (op == "snapshot" && argc >= 6) {
        selector = proto::kCreateAppSnapshot;
        args = {Value(argv[2]), Value(platform::URL::fileURL(argv[3], true)),
                Value(std::string(argv[4]) == "1"), Value(std::string(argv[5]) == "1")};
    } else {
        return usage();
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
    return 0;
}
