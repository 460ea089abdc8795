// As user UID, COUNT connections to SERVICE each send MESSAGE (JSON, as tavelctl reads it) N
// times one way and once more waiting for the answer; prints "answered A", the number of
// connections whose last message was answered, and then keeps every connection until it is
// killed, so that the test decides how long they stay.
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "tools/tavelctl/MessageText.h"

using platform::tavel::Object;

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "tavel_flood",
        "usage: tavel_flood SERVICE COUNT UID N MESSAGE\n"
        "  As user UID, COUNT connections to SERVICE each send the JSON message MESSAGE N times\n"
        "  one way, then once waiting for the answer; prints \"answered A\" and holds the\n"
        "  connections until it is killed.\n"
        "Exit status: 0 done, 1 failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    if (args.operands.size() != 5) return program.usageError("SERVICE COUNT UID N MESSAGE");
    const std::string& service = args.operands[0];
    const int count = std::stoi(args.operands[1]);
    const uid_t uid = static_cast<uid_t>(std::stoul(args.operands[2]));
    const unsigned long times = std::stoul(args.operands[3]);
    std::string error;
    const auto message = tavelctl::parseJson(args.operands[4], error);
    if (!message) return program.usageError("MESSAGE: " + error);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        std::perror("tavel_flood: cannot become the user");
        return 1;
    }
    ::alarm(120);  // a daemon that never answers fails the test instead of hanging it

    auto events = platform::queue::Queue::createSerial("tavel-flood.events");
    std::vector<std::shared_ptr<platform::tavel::Connection>> connections;
    int answered = 0;
    for (int i = 0; i < count; ++i) {
        auto conn = platform::tavel::Connection::createServiceConnection(service, events);
        conn->setEventHandler([](const Object&) {});
        conn->resume();
        for (unsigned long k = 0; k < times; ++k) conn->send(*message);
        // One connection's messages are handled in order: the answer comes after the rest.
        answered += conn->sendWithReplySync(*message, std::chrono::seconds(100)).isDictionary();
        connections.push_back(std::move(conn));
    }
    std::printf("answered %d\n", answered);
    std::fflush(stdout);
    for (;;) ::pause();
}
