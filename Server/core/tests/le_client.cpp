// A client process of the LE attribute service for the tests: it connects, prints "ready",
// then takes commands, one per line, from the FIFO named by its second argument:
//   send JSON   sends a message one way
//   ask JSON    sends a message and prints "reply JSON" with the answer
//   quit        closes the connection and exits
// Every message the daemon sends on its own is printed as "msg JSON" (one line).
// Started without arguments, as the daemon launches an app, it reads them from the file
// "<program>.args" beside it: the service, the FIFO and the file it prints to, one a line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"
#include "tools/tavelctl/MessageText.h"

using platform::tavel::Object;

namespace {
std::mutex g_out;
void print(const std::string& kind, const Object& value) {
    std::lock_guard<std::mutex> lock(g_out);
    std::printf("%s %s\n", kind.c_str(), tavelctl::toJson(value, 0).c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    std::string service, fifo;
    if (argc == 3) {
        service = argv[1];
        fifo = argv[2];
    } else if (argc == 1) {
        std::ifstream args(std::string(argv[0]) + ".args");
        std::string output;
        if (!std::getline(args, service) || !std::getline(args, fifo) || !std::getline(args, output) ||
            !std::freopen(output.c_str(), "a", stdout))
            return 2;
    } else {
        return 2;
    }
    ::alarm(60);  // a test that waits for a message that never comes fails instead of hanging
    auto events = platform::queue::Queue::createSerial("le-client.events");
    auto conn = platform::tavel::Connection::createServiceConnection(service, events);
    conn->setEventHandler([](const Object& event) {
        if (event.isDictionary())
            print("msg", event);
        else
            print("event", Object::string(event.description()));
    });
    conn->resume();
    {
        std::lock_guard<std::mutex> lock(g_out);
        std::printf("ready\n");
        std::fflush(stdout);
    }
    std::ifstream commands(fifo);
    std::string line;
    while (std::getline(commands, line)) {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        if (verb == "quit") break;
        std::string error;
        auto message = tavelctl::parseJson(space == std::string::npos ? "" : line.substr(space + 1), error);
        if (!message) {
            print("error", Object::string(error));
            continue;
        }
        if (verb == "send") {
            conn->send(*message);
        } else if (verb == "ask") {
            Object reply = conn->sendWithReplySync(*message, std::chrono::seconds(10));
            // Messages that came before the reply are printed before it.
            events->sync([] {});
            print("reply", reply);
        }
    }
    conn->cancel();
    return 0;
}
