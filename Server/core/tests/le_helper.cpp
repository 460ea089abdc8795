// A stand-in for the local LE helper service in the tests: it serves the name given as its
// first argument, prints "ready", prints every message a client sends as "msg JSON" (one
// line), "client" when a client connects and "event TEXT" for anything else, and takes commands, one per line, from the FIFO
// named by its second argument:
//   send JSON   sends the message to every connected client
//   quit        exits
// With a third argument "takeover" it takes the name from a helper that still serves it
// (that one keeps its clients until it ends), as a restarted helper does.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"
#include "tools/tavelctl/MessageText.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {
std::mutex g_mutex;
std::set<std::shared_ptr<Connection>> g_clients;

void print(const char* kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (text.empty())
        std::printf("%s\n", kind);
    else
        std::printf("%s %s\n", kind, text.c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "takeover")) return 2;
    if (argc == 4) ::unlink(platform::tavel::socket::servicePath(argv[1]).c_str());
    ::alarm(60);  // a test that never says quit fails instead of hanging
    auto queue = platform::queue::Queue::createSerial("le-helper.events");
    std::string error;
    auto listener = Connection::createServiceListener(argv[1], queue, &error);
    if (!listener) {
        print("error", error);
        return 1;
    }
    listener->setEventHandler([queue](const Object& event) {
        auto client = event.asConnection();
        if (!client) return;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_clients.insert(client);
        }
        std::weak_ptr<Connection> weak = client;
        client->setEventHandler([weak](const Object& e) {
            if (e.isDictionary()) {
                print("msg", tavelctl::toJson(e, 0));
                return;
            }
            print("event", e.description());
            if (auto c = weak.lock(); c && e.isError()) {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_clients.erase(c);
            }
        });
        client->resume();
        print("client", "");
    });
    listener->resume();
    print("ready", "");
    std::ifstream commands(argv[2]);
    std::string line;
    while (std::getline(commands, line)) {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        if (verb == "quit") break;
        auto message = tavelctl::parseJson(space == std::string::npos ? "" : line.substr(space + 1), error);
        if (!message) {
            print("error", error);
            continue;
        }
        if (verb == "send") {
            std::set<std::shared_ptr<Connection>> clients;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                clients = g_clients;
            }
            for (const auto& c : clients) c->send(*message);
            print("sent", std::to_string(clients.size()));
        }
    }
    listener->cancel();
    std::set<std::shared_ptr<Connection>> clients;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        clients.swap(g_clients);
    }
    for (const auto& c : clients) c->cancel();
    queue->sync([] {});
    return 0;
}
