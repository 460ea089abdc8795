// A hostile local client for the tests: as user UID it opens COUNT connections to SERVICE and
// checks in on each under NAME (KIND "pipe": a pipe-service check-in, "le": an LE app's), waits
// for the daemon's state answer on every one and prints "served S refused R" (served: the power
// state came back, refused: anything else or the connection's end). It then keeps every
// connection until it is killed, so that the test decides how long it holds them.
// NAME "long:N" is a name of N bytes.
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

using platform::tavel::Object;

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "tethrad_checkin_flood",
        "usage: tethrad_checkin_flood SERVICE COUNT UID NAME pipe|le\n"
        "  As user UID, COUNT connections to SERVICE each check in as NAME (\"long:N\": N bytes);\n"
        "  prints \"served S refused R\" and holds them until it is killed.\n"
        "Exit status: 0 done, 1 failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    if (args.operands.size() != 5) return program.usageError("SERVICE COUNT UID NAME KIND");
    const std::string service = args.operands[0];
    const int count = std::stoi(args.operands[1]);
    const uid_t uid = static_cast<uid_t>(std::stoul(args.operands[2]));
    std::string name = args.operands[3];
    if (name.rfind("long:", 0) == 0) name = std::string(std::stoul(name.substr(5)), 'n');
    const bool pipe = args.operands[4] == "pipe";
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        std::perror("tethrad_checkin_flood: cannot become the user");
        return 1;
    }
    ::alarm(60);  // a daemon that never answers fails the test instead of hanging it

    std::mutex mutex;
    std::condition_variable changed;
    int served = 0, refused = 0;
    auto events = platform::queue::Queue::createSerial("checkin-flood.events");
    std::vector<std::shared_ptr<platform::tavel::Connection>> connections;
    for (int i = 0; i < count; ++i) {
        auto conn = platform::tavel::Connection::createServiceConnection(service, events);
        auto answered = std::make_shared<bool>(false);
        conn->setEventHandler([&, answered](const Object& event) {
            std::lock_guard<std::mutex> lock(mutex);
            if (*answered) return;
            *answered = true;
            const Object* a = event.isDictionary() ? event.get("kRKMsgArgs") : nullptr;
            const bool power = event.isDictionary() && event.getInt64("kRKMsgId") == 4 && a &&
                               a->getInt64("kRKMsgArgState") == 5;
            ++(power ? served : refused);
            changed.notify_all();
        });
        conn->resume();
        Object checkIn = Object::dictionary();
        checkIn.set("kRKMsgId", Object::int64(1));
        Object a = Object::dictionary();
        // Apps go by their names: each of several gets a name of its own.
        a.set("kRKMsgArgName", Object::string(pipe || count == 1 ? name : name + "." + std::to_string(i)));
        a.set("kRKMsgArgType", Object::int64(pipe ? 2 : 0));
        a.set("kRKMsgArgVersion", Object::int64(20161219));
        a.set("kRKMsgArgOptions", Object::dictionary());
        checkIn.set("kRKMsgArgs", std::move(a));
        conn->send(checkIn);
        connections.push_back(std::move(conn));
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return served + refused == count; });
        std::printf("served %d refused %d\n", served, refused);
        std::fflush(stdout);
    }
    for (;;) ::pause();
}
