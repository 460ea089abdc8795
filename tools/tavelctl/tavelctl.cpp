// tavelctl: sends one dictionary message to a named service and prints the reply.
//
//   tavelctl [--plist] [--timeout MS] [--no-reply] SERVICE [MESSAGE]
//
// MESSAGE is JSON (see MessageText.h for UUIDs, data, dates and descriptors) or, with
// --plist, a property list (XML or binary). It is read from the argument, from a file given
// as @FILE, or from standard input when absent or "-". The reply is printed as JSON.
// Exit status: 0 reply printed (or sent, with --no-reply), 1 no reply (the error is printed),
// 2 bad usage or message.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/plist/PropertyList.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/ValueBridge.h"
#include "tools/tavelctl/MessageText.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tavelctl [--plist] [--timeout MS] [--no-reply] SERVICE [MESSAGE | @FILE | -]\n");
    return 2;
}

bool readInput(const std::string& arg, std::string& out) {
    if (arg.empty() || arg == "-") {
        std::stringstream ss;
        ss << std::cin.rdbuf();
        out = ss.str();
        return true;
    }
    if (arg[0] == '@') {
        std::ifstream in(arg.substr(1), std::ios::binary);
        if (!in) return false;
        std::stringstream ss;
        ss << in.rdbuf();
        out = ss.str();
        return true;
    }
    out = arg;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool plist = false, noReply = false;
    long timeoutMs = 10000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        std::string a = argv[i];
        if (a == "--plist") {
            plist = true;
        } else if (a == "--no-reply") {
            noReply = true;
        } else if (a == "--timeout" && i + 1 < argc) {
            char* end;
            timeoutMs = std::strtol(argv[++i], &end, 10);
            if (*end || timeoutMs <= 0) return usage();
        } else {
            return usage();
        }
    }
    if (i >= argc || argc - i > 2) return usage();
    std::string service = argv[i];
    std::string text;
    if (!readInput(i + 1 < argc ? argv[i + 1] : "", text)) {
        std::fprintf(stderr, "tavelctl: cannot read %s\n", argv[i + 1]);
        return 2;
    }
    Object message;
    if (plist) {
        platform::Error error;
        auto v = platform::plist::parse(text, &error);
        if (!v) {
            std::fprintf(stderr, "tavelctl: not a property list: %s\n", error.localizedDescription().c_str());
            return 2;
        }
        message = platform::tavel::toObject(*v);
    } else {
        std::string error;
        auto v = tavelctl::parseJson(text, error);
        if (!v) {
            std::fprintf(stderr, "tavelctl: not JSON: %s\n", error.c_str());
            return 2;
        }
        message = *v;
    }
    if (!message.isDictionary()) {
        std::fprintf(stderr, "tavelctl: the message must be a dictionary\n");
        return 2;
    }
    auto conn = Connection::createServiceConnection(service);
    conn->setEventHandler([](const Object&) {});
    conn->resume();
    if (noReply) {
        conn->send(message);
        bool flushed = false;
        std::mutex m;
        std::condition_variable cv;
        conn->sendBarrier([&] {
            std::lock_guard<std::mutex> lock(m);
            flushed = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return flushed; });
        lock.unlock();
        conn->cancel();
        return flushed ? 0 : 1;
    }
    Object reply = conn->sendWithReplySync(message, std::chrono::milliseconds(timeoutMs));
    conn->cancel();
    if (auto e = reply.asError()) {
        std::fprintf(stderr, "tavelctl: %s\n", platform::tavel::errorDescription(*e));
        if (*e == platform::tavel::ErrorKind::ConnectionInvalid) {
            const char* root = std::getenv("ZELKO_ROOT");
            std::fprintf(stderr, "tavelctl: nothing serves %s (ZELKO_ROOT is %s)\n",
                         platform::tavel::socket::servicePath(service).c_str(),
                         root ? root : "not set: the system root");
        }
        return 1;
    }
    std::printf("%s\n", tavelctl::toJson(reply, 2).c_str());
    return 0;
}
