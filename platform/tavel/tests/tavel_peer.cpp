// A second process for the messaging tests: "serve NAME" serves NAME until killed,
// "client NAME" connects to NAME, says hello and prints the answer, "listen NAME" listens on
// NAME's socket and exits at once, "relisten NAME" does the same after a second socket has
// taken the path over, "hoard NAME COUNT" holds COUNT silent connections to NAME (on SIGUSR1 it
// prints "closed N", how many of them the service has closed; on SIGUSR2 it waits for the service
// to close every one and prints "all closed", or "open N" after a minute).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tavel/Connection.h"
#include "platform/tavel/ObjectConnection.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/Wire.h"
#include "platform/tavel/Socket.h"

using namespace platform::tavel;

// g++ names its AddressSanitizer builds by a macro, clang by a feature test.
#if defined(__has_feature)
#define ZELKO_CLANG_ASAN __has_feature(address_sanitizer)
#else
#define ZELKO_CLANG_ASAN 0
#endif

namespace {

std::mutex gMutex;
std::set<std::shared_ptr<Connection>> gPeers;

void handleMessage(const std::shared_ptr<Connection>& conn, const Object& msg);

void servePeer(const std::shared_ptr<Connection>& peer) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gPeers.insert(peer);
    }
    std::weak_ptr<Connection> weak = peer;
    peer->setEventHandler([weak](const Object& ev) {
        auto conn = weak.lock();
        if (!conn) return;
        if (ev.isDictionary()) {
            handleMessage(conn, ev);
        } else if (ev.isError()) {
            std::lock_guard<std::mutex> lock(gMutex);
            gPeers.erase(conn);
        }
    });
    peer->resume();
}

std::shared_ptr<Connection> anonymousListener() {
    auto listener = Connection::createAnonymousListener(platform::queue::Queue::createSerial("anon"));
    listener->setEventHandler([](const Object& ev) {
        if (auto c = ev.asConnection()) servePeer(c);
    });
    listener->resume();
    return listener;
}

void handleMessage(const std::shared_ptr<Connection>& conn, const Object& msg) {
    std::string op(msg.getString("op").value_or(""));
    Object reply = createReply(msg);
    if (op == "echo") {
        for (const auto& [k, v] : *msg.asDictionary()) reply.set(k, v);
        reply.set("pid", Object::int64(::getpid()));
    } else if (op == "readfd") {
        char buf[128] = {};
        ssize_t n = ::read(msg.get("fd") ? msg.get("fd")->fd() : -1, buf, sizeof buf);
        reply.set("content", Object::string(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    } else if (op == "shm") {
        auto region = msg.get("shm") ? msg.get("shm")->asSharedMemory() : nullptr;
        if (region && region->data()) {
            size_t len = static_cast<size_t>(msg.getUInt64("len").value_or(0));
            reply.set("content", Object::string(std::string(reinterpret_cast<char*>(region->data()), len)));
            std::memcpy(region->data(), "pong", 4);
        }
    } else if (op == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(msg.getInt64("ms").value_or(0)));
    } else if (op == "noreply") {
        return;
    } else if (op == "crash") {
        ::_exit(3);
    } else if (op == "whoami") {
        auto peer = conn->peer();
        reply.set("pid", Object::int64(peer ? peer->pid : -1));
        reply.set("exe", Object::string(peer ? peer->executablePath : ""));
        bool granted = peer && peer->hasEntitlement("com.zelko.test.granted", Object::boolean(true));
        reply.set("granted", Object::string(granted ? "granted-yes" : "granted-no"));
    } else if (op == "endpoint") {
        static std::shared_ptr<Connection> anon = anonymousListener();
        reply.set("endpoint", Object::endpoint(anon->createEndpoint()));
    } else if (op == "fill") {
        reply.set("payload", Object::string(std::string(msg.getUInt64("bytes").value_or(0), 'f')));
    } else if (op == "flood") {
        // One-way messages that the client did not ask for one by one, then a line on standard
        // output once every one was handed over (the sender never waits for the client).
        Object note = Object::dictionary();
        note.set("payload", Object::string(std::string(msg.getUInt64("bytes").value_or(0), 'n')));
        for (uint64_t i = 0, n = msg.getUInt64("count").value_or(0); i < n; ++i) conn->send(note);
        std::printf("flooded\n");
        std::fflush(stdout);
    } else if (op == "say") {
        std::printf("%s\n", std::string(msg.getString("text").value_or("")).c_str());
        std::fflush(stdout);
    } else if (op == "push") {
        // A one-way message back on the same connection, then the reply.
        Object note = Object::dictionary();
        note.set("op", Object::string("pushed"));
        conn->send(note);
    }
    if (msg.expectsReply()) conn->send(reply);
}

int serve(const std::string& name) {
    if (const char* limit = std::getenv("TAVEL_PEER_NOFILE")) {
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = std::strtoul(limit, nullptr, 10);
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (const char* budget = std::getenv("TAVEL_PEER_INPUT_BUDGET"))
        Connection::setInputBudget(std::strtoull(budget, nullptr, 10));
#if !defined(__SANITIZE_ADDRESS__) && !ZELKO_CLANG_ASAN
    // The sanitizer's shadow memory needs far more address space than any sane limit.
    if (const char* limit = std::getenv("TAVEL_PEER_ADDRESS_SPACE")) {
        rlimit rl{};
        rl.rlim_cur = rl.rlim_max = std::strtoull(limit, nullptr, 10);
        ::setrlimit(RLIMIT_AS, &rl);
    }
#endif
    std::string error;
    auto listener =
        Connection::createServiceListener(name, platform::queue::Queue::createSerial("listener"), &error);
    if (!listener) {
        std::printf("error %s\n", error.c_str());
        std::fflush(stdout);
        return 1;
    }
    listener->setEventHandler([](const Object& ev) {
        if (auto c = ev.asConnection()) servePeer(c);
    });
    listener->resume();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

int client(const std::string& name) {
    auto conn = Connection::createServiceConnection(name, platform::queue::Queue::createSerial("client"));
    conn->setEventHandler([](const Object&) {});
    conn->resume();
    Object hello = Object::dictionary();
    hello.set("op", Object::string("hello"));
    // Claims made in the message itself must count for nothing.
    Object claimed = Object::dictionary();
    claimed.set("com.zelko.test.granted", Object::boolean(true));
    claimed.set("com.zelko.test.claimed", Object::boolean(true));
    hello.set("entitlements", claimed);
    Object reply = conn->sendWithReplySync(hello, std::chrono::seconds(10));
    std::printf("%s\n", reply.description().c_str());
    std::fflush(stdout);
    if (std::getenv("TAVEL_PEER_LINGER"))
        for (;;) ::pause();
    return 0;
}

// The object form: "Calculator" with add (reply), drop (never replies), notify (calls the
// client's "report" before replying) and crash.
int objectServe(const std::string& name) {
    std::string error;
    auto listener = ObjectListener::createServiceListener(name, &error);
    if (!listener) {
        std::printf("error %s\n", error.c_str());
        std::fflush(stdout);
        return 1;
    }
    listener->setDelegate([](ObjectListener&, const std::shared_ptr<ObjectConnection>& conn) {
        if (conn->valueForEntitlement("com.zelko.test.refused").isBool()) return false;
        conn->setExportedInterface(Interface("Calculator")
                                       .method("add", 2)
                                       .method("drop", 0)
                                       .method("notify", 1)
                                       .method("crash", 0)
                                       .method("echo", 1));
        conn->setRemoteObjectInterface(Interface("Client").method("report", 1, false));
        std::weak_ptr<ObjectConnection> weak = conn;
        auto table = std::make_shared<MethodTable>();
        table
            ->on("add",
                 [](Arguments a, ReplyBlock reply) {
                     reply({platform::Value(*a[0].asInt() + *a[1].asInt()), platform::Value()});
                 })
            .on("drop", [](Arguments, ReplyBlock) {})
            .on("notify",
                [weak](Arguments a, ReplyBlock reply) {
                    if (auto c = weak.lock()) c->remoteObjectProxy()->invoke("report", {a[0]});
                    reply({platform::Value("done")});
                })
            .on("crash", [](Arguments, ReplyBlock) { ::_exit(4); })
            // The argument comes back as it arrived, endpoints included.
            .on("echo", [](Arguments a, ReplyBlock reply) { reply({a[0]}); });
        conn->setExportedObject(table);
        conn->resume();
        return true;
    });
    listener->resume();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

int hoard(const std::string& name, int count) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = socket::connectTo(socket::servicePath(name));
        if (fd < 0) return 3;
        fds.push_back(fd);
    }
    std::vector<bool> closed(fds.size(), false);
    // Reads what each has (nothing is expected but the end) and counts those that ended.
    auto countClosed = [&] {
        size_t n = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            char buf[256];
            ssize_t r;
            while (!closed[i] && (r = ::read(fds[i], buf, sizeof buf)) >= 0)
                if (r == 0) closed[i] = true;
            n += closed[i];
        }
        return n;
    };
    std::printf("held %d\n", count);
    std::fflush(stdout);
    for (;;) {
        int sig = 0;
        if (::sigwait(&signals, &sig) != 0) return 4;
        if (sig == SIGUSR1) {
            std::printf("closed %zu\n", countClosed());
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            size_t n;
            while ((n = countClosed()) < fds.size() && std::chrono::steady_clock::now() < until) {
                std::vector<pollfd> open;
                for (size_t i = 0; i < fds.size(); ++i)
                    if (!closed[i]) open.push_back({fds[i], POLLIN, 0});
                ::poll(open.data(), open.size(), 1000);
            }
            if (n == fds.size())
                std::printf("all closed\n");
            else
                std::printf("open %zu\n", fds.size() - n);
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "sleep")
        for (;;) ::pause();
    if (argc == 4 && std::string(argv[1]) == "connect-exec") {
        // Connects to service argv[2] and asks "whoami" (printing the answer's "granted"), then
        // replaces itself by a shell running argv[3] with the connection as descriptor 5.
        int s = socket::connectTo(socket::servicePath(argv[2]));
        if (s < 0) return 3;
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        Object ask = Object::dictionary();
        ask.set("op", Object::string("whoami"));
        wire::Encoded enc;
        std::string error;
        if (!wire::encode(ask, enc, error)) return 4;
        wire::Header h;
        h.kind = wire::Kind::Request;
        h.serial = 1;
        h.bodySize = static_cast<uint32_t>(enc.body.size());
        std::vector<uint8_t> frame(wire::kHeaderSize);
        wire::writeHeader(h, frame.data());
        frame.insert(frame.end(), enc.body.begin(), enc.body.end());
        if (::write(s, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 5;
        std::string in;
        char buf[4096];
        while (in.find("granted-") == std::string::npos || in.size() < in.find("granted-") + 11) {
            ssize_t n = ::read(s, buf, sizeof buf);
            if (n <= 0) return 6;
            in.append(buf, static_cast<size_t>(n));
        }
        std::printf("before %s\n", in.substr(in.find("granted-"), 11).c_str());
        std::fflush(stdout);
        ::dup2(s, 5);
        ::execl("/bin/sh", "sh", "-c", argv[3], static_cast<char*>(nullptr));
        return 127;
    }
    if (argc < 3) return 2;
    std::string mode = argv[1];
    if (mode == "serve") return serve(argv[2]);
    if (mode == "client") return client(argv[2]);
    if (mode == "objserve") return objectServe(argv[2]);
    if (mode == "hoard" && argc == 4) return hoard(argv[2], std::atoi(argv[3]));
    if (mode == "listen" || mode == "relisten") {
        std::string error, path = socket::servicePath(argv[2]);
        if (socket::listenAt(path, error) < 0) return 1;
        if (mode == "relisten") {
            // Another listener's socket, bound without listenAt, now holds the path.
            ::unlink(path.c_str());
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
        }
        return 0;
    }
    return 2;
}
