// The test coexistence manager. It serves "com.zelko.Feldspire" (tethrad connects to it) and
// keeps every message it receives; a second service, "com.zelko.Feldspire.control", lets a
// test or a person drive it:
//   {"send": MESSAGE}     sends MESSAGE (a {kMessageId, kMessageArgs} dictionary) to the
//                         connected daemon; answers {"sent": true|false}
//   {"received": ID}      answers {"messages": [...]}: every message received so far (only
//                         those with kMessageId ID when ID is given), oldest first
//   {"clear": true}       forgets the received messages; answers {"cleared": true}
// The control service answers root and the manager's own user only; anyone else gets
// {"error": "not allowed"} and changes nothing (tethrad trusts what the manager sends it).
// It runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

std::mutex g_lock;
std::shared_ptr<Connection> g_daemon;
std::vector<Object> g_received;

std::optional<uint64_t> idOf(const Object* o) {
    if (!o) return std::nullopt;
    if (auto u = o->asUInt64()) return u;
    if (auto i = o->asInt64()) return static_cast<uint64_t>(*i);
    return std::nullopt;
}

void acceptDaemon(const std::shared_ptr<Connection>& peer) {
    peer->setEventHandler([peer](const Object& event) {
        std::lock_guard<std::mutex> l(g_lock);
        if (event.isDictionary()) {
            g_received.push_back(event);
            std::printf("received %s\n", event.description().c_str());
            std::fflush(stdout);
        } else if (event.isError() && g_daemon == peer) {
            g_daemon.reset();
        }
    });
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_daemon = peer;
    }
    peer->resume();
}

void control(const std::shared_ptr<Connection>& peer, const Object& request) {
    Object reply = platform::tavel::createReply(request);
    if (reply.isNull()) return;
    if (!peer->isRootOrOwnUser()) {
        reply.set("error", Object::string("not allowed"));
        peer->send(reply);
        return;
    }
    std::lock_guard<std::mutex> l(g_lock);
    if (const Object* message = request.get("send")) {
        bool sent = g_daemon && message->isDictionary();
        if (sent) g_daemon->send(*message);
        reply.set("sent", Object::boolean(sent));
    } else if (request.contains("received")) {
        std::optional<uint64_t> only = idOf(request.get("received"));
        Object list = Object::array();
        for (const Object& m : g_received)
            if (!only || idOf(m.get("kMessageId")) == only) list.append(m);
        reply.set("messages", list);
    } else if (request.contains("clear")) {
        g_received.clear();
        reply.set("cleared", Object::boolean(true));
    } else {
        reply.set("error", Object::string("unknown request: send, received or clear"));
    }
    peer->send(reply);
}

std::shared_ptr<Connection> listen(const char* name, std::function<void(const std::shared_ptr<Connection>&)> accept) {
    std::string error;
    auto listener = Connection::createServiceListener(name, nullptr, &error);
    if (!listener) {
        std::fprintf(stderr, "test_coex_manager: cannot serve %s: %s\n", name, error.c_str());
        std::exit(1);
    }
    listener->setEventHandler([accept](const Object& event) {
        if (auto peer = event.asConnection()) accept(peer);
    });
    listener->resume();
    return listener;
}

}  // namespace

const platform::cli::Program kProgram(
    "test_coex_manager",
    "usage: test_coex_manager\n"
    "Serves com.zelko.Feldspire (tethrad's coexistence manager) and com.zelko.Feldspire.control below\n"
    "ZELKO_ROOT until SIGTERM or SIGINT. Control requests: {\"send\": MESSAGE}, {\"received\": ID or null},\n"
    "{\"clear\": true}, answered to root and this user only. Exit status: 0 stopped, 1 a service could not be served, 2 bad usage.\n");

int main(int argc, char** argv) {
    platform::cli::Arguments args;
    if (auto end = kProgram.parseNoOperands(argc, argv, {}, args)) return *end;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto coex = listen("com.zelko.Feldspire", acceptDaemon);
    auto controlListener = listen("com.zelko.Feldspire.control", [](const std::shared_ptr<Connection>& peer) {
        peer->setEventHandler([peer](const Object& event) {
            if (event.isDictionary()) control(peer, event);
        });
        peer->resume();
    });
    std::printf("serving com.zelko.Feldspire\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    controlListener->cancel();
    coex->cancel();
    return 0;
}
