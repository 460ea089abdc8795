// A stand-in for the local LE helper service in the tests: it serves the name given as its
// first argument, prints "ready", prints every message a client sends as "msg JSON" (one
// line), "client" when a client connects and "event TEXT" for anything else, and takes commands, one per line, from the FIFO
// named by its second argument:
//   send JSON   sends the message to every connected client
//   quit        exits
// Words after the FIFO:
//   takeover    takes the name from a helper that still serves it (that one keeps its clients
//               until it ends), as a restarted helper does.
//   companion   stays until it is stopped (no time limit; the FIFO may be written by any number
//               of writers in turn) and answers as the companion's side of easy pair does: a
//               ClassicPairStateRequest with ClassicPairStateResponse (2 for an address it holds
//               a key for, else 1), a StoreClassicLinkKeyRequest(Extended) by keeping the key
//               and answering result 0, or, for an all-zero key, by forgetting it and printing
//               "unpaired ADDRESS" (the daemon's own unpair, nothing to answer). Link keys are
//               printed as their length only. Further FIFO command:
//                 paired ADDRESS   makes the companion hold a key for that address
//                                  (printed "holding ADDRESS" once it does)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/cli/CommandLine.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"
#include "tools/tavelctl/MessageText.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {
std::mutex g_mutex;
std::set<std::shared_ptr<Connection>> g_clients;
// The addresses the companion holds a link key for (companion mode).
std::set<std::string> g_paired;
bool g_companion = false;
// The companion's own writing end of its FIFO: SIGTERM ends it through a "quit" line, so that it
// leaves as after a quit (its socket removed).
int g_selfWriter = -1;

void quitOnSignal(int) {
    static const char quit[] = "\nquit\n";
    if (g_selfWriter >= 0) (void)!::write(g_selfWriter, quit, sizeof quit - 1);
}

void print(const char* kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (text.empty())
        std::printf("%s\n", kind);
    else
        std::printf("%s %s\n", kind, text.c_str());
    std::fflush(stdout);
}
Object answer(const char* name, const std::string& address, const char* key, uint64_t value) {
    Object args = Object::dictionary();
    args.set("kDeviceAddress", Object::string(address));
    args.set(key, Object::uint64(value));
    Object message = Object::dictionary();
    message.set("kMsgId", Object::string(name));
    message.set("kMsgArgs", std::move(args));
    return message;
}

// What the message prints as: in companion mode a link key shows only its length.
std::string printable(const Object& message) {
    const Object* args = message.get("kMsgArgs");
    const std::vector<uint8_t>* key = args ? args->getData("kDeviceLinkKey") : nullptr;
    if (!g_companion || !key) return tavelctl::toJson(message, 0);
    Object shown = message;
    Object shownArgs = *args;
    bool zero = std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; });
    shownArgs.set("kDeviceLinkKey",
                  Object::string(std::to_string(key->size()) + (zero ? " zero bytes" : " bytes")));
    shown.set("kMsgArgs", std::move(shownArgs));
    return tavelctl::toJson(shown, 0);
}

// The companion's answer to a message from the daemon, if it has one.
void answerAsCompanion(const std::shared_ptr<Connection>& client, const Object& message) {
    const std::string name(message.getString("kMsgId").value_or(""));
    const Object* args = message.get("kMsgArgs");
    if (!args) return;
    const std::string address(args->getString("kDeviceAddress").value_or(""));
    if (name == "ClassicPairStateRequest") {
        bool paired;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            paired = g_paired.count(address) != 0;
        }
        client->send(answer("ClassicPairStateResponse", address, "kDevicePairState", paired ? 2 : 1));
        print("answered", "ClassicPairStateResponse " + address + " " + (paired ? "2" : "1"));
    } else if (name == "StoreClassicLinkKeyRequest" || name == "StoreClassicLinkKeyRequestExtended") {
        const std::vector<uint8_t>* key = args->getData("kDeviceLinkKey");
        if (!key || key->size() != 16) {
            client->send(answer("StoreClassicLinkKeyResponse", address, "kStoreClassicLinkKeyResult", 1));
            print("answered", "StoreClassicLinkKeyResponse " + address + " 1");
            return;
        }
        if (std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; })) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_paired.erase(address);
            }
            print("unpaired", address);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_paired.insert(address);
        }
        client->send(answer("StoreClassicLinkKeyResponse", address, "kStoreClassicLinkKeyResult", 0));
        print("answered", "StoreClassicLinkKeyResponse " + address + " 0");
    } else if (name == "ConnectClassicDevice") {
        print("connect", address + " quick " + std::to_string(args->getUInt64("kQuickDisconnectEnabled").value_or(0)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "tethrad_le_helper",
        "usage: tethrad_le_helper SERVICE FIFO [takeover] [companion]\n"
        "  Serves SERVICE as the local LE helper does: prints \"ready\", every client message as\n"
        "  \"msg JSON\", and takes commands from FIFO, one a line (send JSON, quit; with companion\n"
        "  also paired ADDRESS). takeover takes the name from a helper that still serves it;\n"
        "  companion stays until stopped and answers as the companion's side of easy pair.\n"
        "Exit status: 0 done, 1 failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    if (args.operands.size() < 2) return program.usageError("SERVICE and FIFO are needed");
    bool takeOver = false;
    for (size_t i = 2; i < args.operands.size(); ++i) {
        const std::string& word = args.operands[i];
        if (word == "takeover")
            takeOver = true;
        else if (word == "companion")
            g_companion = true;
        else
            return program.usageError("unknown word \"" + word + "\"");
    }
    // The lock beside the socket goes too: the one serving still holds it, and a new lock file is
    // this helper's to take.
    if (takeOver) {
        const std::string path = platform::tavel::socket::servicePath(argv[1]);
        ::unlink(path.c_str());
        ::unlink(platform::tavel::socket::servingLockPath(path).c_str());
    }
    // A test that never says quit fails instead of hanging; the companion stays until stopped.
    if (!g_companion) ::alarm(60);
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
                print("msg", printable(e));
                if (auto c = weak.lock(); c && g_companion) answerAsCompanion(c, e);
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
    // The companion keeps its FIFO open for writing too: it then never reads an end when a
    // writer goes.
    std::ifstream commands;
    if (g_companion) {
        g_selfWriter = ::open(argv[2], O_RDWR | O_CLOEXEC);
        if (g_selfWriter < 0) {
            print("error", std::string("cannot open ") + argv[2]);
            return 1;
        }
        commands.open(argv[2]);
        struct sigaction action {};
        action.sa_handler = quitOnSignal;
        ::sigaction(SIGTERM, &action, nullptr);
    } else {
        commands.open(argv[2]);
    }
    std::string line;
    while (std::getline(commands, line)) {
        if (line.empty()) continue;
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        if (verb == "quit") break;
        if (verb == "paired" && g_companion && space != std::string::npos) {
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                g_paired.insert(line.substr(space + 1));
            }
            // Said once it holds, so that a request sent after it sees the pairing.
            print("holding", line.substr(space + 1));
            continue;
        }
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
