// A client of provisd for tests and for trying the daemon by hand: one install per run.
//   provisd_test_client install PATH [KEY=VALUE...]   (values: true, false, integers, text)
// Prints each progress message ("progress STATUS PERCENT"), "complete" when the daemon says no
// more messages follow, then the reply ("receipt N" with the number of installed-app records,
// or "error DOMAIN CODE DESCRIPTION").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "daemon/PVClientConnection.h"
#include "daemon/PVInstallService.h"
#include "daemon/PVInstaller.h"
#include "platform/objects/URL.h"

using platform::Value;

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "install") {
        std::fprintf(stderr, "usage: %s install PATH [KEY=VALUE...]\n", argv[0]);
        return 2;
    }
    Value::Dictionary options;
    for (int i = 3; i < argc; ++i) {
        std::string kv = argv[i];
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        char* end = nullptr;
        long long n = std::strtoll(v.c_str(), &end, 10);
        options[k] = v == "true" ? Value(true) : v == "false" ? Value(false) : (!v.empty() && *end == '\0') ? Value(int64_t(n)) : Value(v);
    }
    auto connection = platform::tavel::ObjectConnection::createServiceConnection(PVInstallService::kServiceName);
    if (!connection) {
        std::printf("connection-error none\n");
        return 1;
    }
    auto delegate = std::make_shared<platform::tavel::MethodTable>();
    delegate->on("reportProgress:", [](platform::tavel::Arguments a, platform::tavel::ReplyBlock) {
        const Value* s = a.empty() ? nullptr : a[0].get("Status");
        const Value* p = a.empty() ? nullptr : a[0].get(kPVCallbackPercentCompleteKey);
        std::printf("progress %s %llu\n", s && s->asString() ? s->asString()->c_str() : "?",
                    (unsigned long long)(p ? p->asUInt().value_or(0) : 0));
        std::fflush(stdout);
    });
    auto complete = std::make_shared<std::promise<void>>();
    delegate->on("delegateMessageDeliveryCompleteWithError:", [complete](platform::tavel::Arguments,
                                                                         platform::tavel::ReplyBlock) {
        std::printf("complete\n");
        std::fflush(stdout);
        complete->set_value();
    });
    delegate->on("enumerateAppDictionary:error:", [](platform::tavel::Arguments, platform::tavel::ReplyBlock) {});
    connection->setExportedInterface(PVInstallerDelegateInterface());
    connection->setExportedObject(delegate);
    connection->setRemoteObjectInterface(PVInstallService::interface());
    connection->setInterruptionHandler([] {});
    connection->setInvalidationHandler([] {});
    connection->resume();
    std::string result;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
        [&](const platform::Error& e) { result = "connection-error " + std::to_string(e.code()); });
    proxy->invoke(PVInstallService::kInstallSelector,
                  {Value(platform::URL::fileURL(argv[2])), Value(options)}, [&](platform::tavel::Arguments r) {
                      if (r.size() > 1 && r[1].isError()) {
                          const platform::Error* e = r[1].asError();
                          result = "error " + e->domain() + " " + std::to_string(e->code()) + " " + e->description();
                      } else {
                          const Value* records = r.empty() ? nullptr : r[0].get(kPVInstallResultInstalledAppInfoArrayKey);
                          result = "receipt " + std::to_string(records && records->asArray() ? records->asArray()->size() : 0);
                      }
                  });
    // Sent before the reply, but handled on the connection's queue while the reply came
    // straight back to this thread: waited for so that the output keeps the daemon's order.
    complete->get_future().wait_for(std::chrono::seconds(5));
    connection->invalidate();
    std::printf("%s\n", result.c_str());
    return result.rfind("receipt", 0) == 0 ? 0 : 1;
}
