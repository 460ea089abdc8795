// A test-tool service for the platform tests, in a process of its own: it serves
// "com.zelko.Vexlo" and answers the messages it gets in order with the replies its arguments
// give, each "RESULT[:FIRMWARE[:MANUFACTURER]]" ("-" leaves the firmware out), or "drop" (the
// connection is closed without a reply). It writes each request's message and script to
// stdout and exits when the replies are used up or after 60 s.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/queue/Queue.h"
#include "platform/tavel/Connection.h"

using platform::tavel::Connection;
using platform::tavel::Object;

int main(int argc, char** argv) {
    ::alarm(60);
    std::vector<std::string> replies(argv + 1, argv + argc);
    auto queue = platform::queue::Queue::createSerial("test-tool-peer");
    std::string error;
    auto listener = Connection::createServiceListener("com.zelko.Vexlo", queue, &error);
    if (!listener) {
        std::printf("error %s\n", error.c_str());
        return 1;
    }
    std::mutex m;
    size_t next = 0;
    std::vector<std::shared_ptr<Connection>> clients;
    listener->setEventHandler([&](const Object& event) {
        auto client = event.asConnection();
        if (!client) return;
        clients.push_back(client);
        std::weak_ptr<Connection> weak = client;
        client->setEventHandler([&, weak](const Object& e) {
            auto c = weak.lock();
            if (!c || !e.isDictionary()) return;
            std::string reply;
            {
                std::lock_guard<std::mutex> l(m);
                reply = next < replies.size() ? replies[next] : "drop";
                ++next;
            }
            const Object* args = e.get("kMsgArgs");
            std::printf("%s %s\n", std::string(e.getString("kMsgId").value_or("")).c_str(),
                        args ? std::string(args->getString("script").value_or(args->getString("command").value_or("")))
                                   .c_str()
                             : "");
            std::fflush(stdout);
            if (reply == "drop") {
                c->cancel();
                return;
            }
            Object r = platform::tavel::createReply(e);
            size_t a = reply.find(':'), b = a == std::string::npos ? a : reply.find(':', a + 1);
            r.set("result", Object::int64(std::stoll(reply.substr(0, a))));
            if (a != std::string::npos) {
                std::string firmware = reply.substr(a + 1, b == std::string::npos ? b : b - a - 1);
                if (firmware != "-") r.set("firmware", Object::string(firmware));
                r.set("output", Object::string(firmware));
            }
            if (b != std::string::npos) r.set("manufacturer", Object::int64(std::stoll(reply.substr(b + 1))));
            c->send(r);
        });
        client->resume();
    });
    listener->resume();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        {
            std::lock_guard<std::mutex> l(m);
            if (next >= replies.size()) break;
        }
        usleep(2000);
    }
    queue->sync([] {});
    listener->cancel();
    for (auto& c : clients) c->cancel();
    queue->sync([] {});
    return 0;
}
