// A device of the cloud broker's account in its own root (ZELKO_ROOT): sends each message of
// its command line ("NAME" or "NAME KEY HEX" as one word each, blanks between), prints "ready",
// then one line per event: "NAME" followed by " KEY=VALUE" for each argument (data as hex).
// A key "p:KEY" sends the property list its hexadecimal data holds. The word "wait" sends
// nothing: the messages after it go once the process is sent SIGUSR1. A connection to the broker
// that ends for good (refused, or the broker gone) prints "invalid".

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/cloud/CloudBroker.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/ValueBridge.h"

using platform::tavel::Object;

namespace {

std::string describe(const Object& v) {
    if (auto b = v.asBool()) return *b ? "true" : "false";
    if (auto t = v.asString()) return std::string(*t);
    if (const auto* d = v.asData()) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (uint8_t c : *d) {
            s += digits[c >> 4];
            s += digits[c & 15];
        }
        return s;
    }
    return v.typeName();
}

}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "cloud_peer",
        "usage: cloud_peer [MESSAGE...]\n"
        "  A device of the cloud broker's account in its own root ($ZELKO_ROOT): sends each MESSAGE\n"
        "  (\"NAME\" or \"NAME KEY HEX\", one word each; a key \"p:KEY\" sends the property list HEX\n"
        "  holds), prints \"ready\", then one line per event: NAME and KEY=VALUE for each argument.\n"
        "  The word \"wait\" sends the messages after it once the process gets SIGUSR1.\n"
        "  CLOUD_PEER_SERVICE names another of the broker's services.\n"
        "Exit status: 0 stopped, 1 failed, 2 bad usage.\n");
    platform::cli::Arguments parsed;
    if (auto end = program.parse(argc, argv, 1, {}, parsed)) return *end;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigset_t both = set;
    sigaddset(&both, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    auto queue = platform::queue::Queue::createSerial("cloud_peer");
    // CLOUD_PEER_SERVICE names another of the broker's services (its identity relay).
    const char* service = std::getenv("CLOUD_PEER_SERVICE");
    auto c = platform::tavel::Connection::createServiceConnection(service ? service : platform::cloud::kServiceName, queue);
    auto print = [](const Object& e) {
        if (!e.isDictionary()) return;
        std::string line(e.getString("kMsgId").value_or(""));
        if (const Object* args = e.get("kMsgArgs"); args && args->asDictionary())
            for (const auto& [k, v] : *args->asDictionary()) line += " " + k + "=" + describe(v);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    c->setEventHandler([print](const Object& e) {
        if (e.isError() && e.asError() == platform::tavel::ErrorKind::ConnectionInvalid) {
            std::printf("invalid\n");
            std::fflush(stdout);
        }
        print(e);
    });
    c->resume();
    // CLOUD_PEER_LISTEN names a service this device serves as well (the cloud pairing listener);
    // its events are printed the same way.
    std::shared_ptr<platform::tavel::Connection> listener;
    std::vector<std::shared_ptr<platform::tavel::Connection>> accepted;
    if (const char* listen = std::getenv("CLOUD_PEER_LISTEN")) {
        listener = platform::tavel::Connection::createServiceListener(listen, queue);
        if (!listener) return 1;
        listener->setEventHandler([&accepted, print](const Object& e) {
            if (auto client = e.asConnection()) {
                client->setEventHandler(print);
                client->resume();
                accepted.push_back(client);
            }
        });
        listener->resume();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 1; i < argc; ++i) {
        std::istringstream words(argv[i]);
        std::string name, key, hex;
        words >> name;
        if (name == "wait") {
            int sig = 0;
            sigwait(&go, &sig);
            continue;
        }
        Object args = Object::dictionary();
        // Pairs of key and hexadecimal data; a key written "s:KEY" takes the word as a string.
        while (words >> key >> hex) {
            if (key.rfind("s:", 0) == 0) {
                args.set(key.substr(2), Object::string(hex));
                continue;
            }
            std::vector<uint8_t> bytes;
            for (size_t k = 0; k + 1 < hex.size(); k += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
            // "p:KEY": the data is a property list, sent as the value it holds.
            if (key.rfind("p:", 0) == 0) {
                std::optional<platform::Value> v = platform::plist::parse(bytes);
                if (!v) return 2;
                args.set(key.substr(2), platform::tavel::toObject(*v));
                continue;
            }
            args.set(key, Object::data(bytes));
        }
        Object m = Object::dictionary();
        m.set("kMsgId", Object::string(name));
        m.set("kMsgArgs", args);
        c->send(m);
    }
    int sig = 0;
    sigwait(&set, &sig);
    c->cancel();
    if (listener) listener->cancel();
    for (auto& a : accepted) a->cancel();
    return 0;
}
