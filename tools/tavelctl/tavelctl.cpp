// tavelctl: sends one dictionary message to a named service and prints the reply.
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

#include "platform/cli/CommandLine.h"
#include "platform/plist/PropertyList.h"
#include "platform/tavel/Connection.h"
#include "platform/tavel/Socket.h"
#include "platform/tavel/ValueBridge.h"
#include "tools/tavelctl/MessageText.h"
#include "tools/tavelctl/Services.h"

using platform::tavel::Connection;
using platform::tavel::Object;

namespace {

const platform::cli::Program kProgram(
    "tavelctl",
    "usage: tavelctl [--plist] [--timeout MS] [--no-reply] [--raw] SERVICE [MESSAGE | @FILE | -]\n"
    "  Sends one dictionary message to the message service SERVICE (the socket\n"
    "  $ZELKO_ROOT/var/run/tavel/SERVICE) and prints the reply as JSON.\n"
    "  MESSAGE is JSON, read from the argument, from FILE, or from standard input (none or \"-\");\n"
    "  types JSON lacks are one-key objects: {\"$uint64\": n} {\"$uuid\": \"...\"} {\"$data\": \"base64\"}\n"
    "  {\"$date\": seconds since 2001} {\"$fd\": \"path\"}.\n"
    "  --plist       MESSAGE is a property list (XML or binary)\n"
    "  --timeout MS  wait at most MS milliseconds for the reply (default 10000)\n"
    "  --no-reply    send without waiting for a reply\n"
    "  --raw         show data as base64 only (by default data holding a property list or a keyed\n"
    "                archive is also shown decoded, under \"$plist\" or \"$archive\" beside it)\n"
    "  A message its daemon takes without replying is sent as --no-reply sends it, and said so.\n"
    "  A reply of sonivod or of tethrad's message services whose error code (SVTAVEL_ERROR_CODE_KEY,\n"
    "  kRKMsgArgResult) is not 0 is printed and the code said on standard error.\n"
    "Exit status: 0 reply printed (or message sent), 1 no reply, or a reply with an error code (the\n"
    "error is printed), 2 bad usage or message.\n");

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
    platform::cli::Arguments args;
    if (auto end = kProgram.parse(argc, argv, 1,
                                  {{"--plist"}, {"--no-reply"}, {"--raw"}, {"--timeout", true}}, args))
        return *end;
    long timeoutMs = 10000;
    if (args.has("--timeout"))
        if (auto end = kProgram.positiveNumber("--timeout", args.value("--timeout"), timeoutMs)) return *end;
    const bool plist = args.has("--plist");
    bool noReply = args.has("--no-reply");
    if (args.operands.empty()) return kProgram.usageError("no SERVICE given");
    if (args.operands.size() > 2) return kProgram.usageError("unexpected argument " + args.operands[2]);
    const std::string service = args.operands[0];
    const std::string input = args.operands.size() > 1 ? args.operands[1] : "";
    std::string text;
    if (!readInput(input, text)) return kProgram.usageError("cannot read " + input.substr(1));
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
    if (auto id = noReply ? std::nullopt : tavelctl::oneWayMessage(service, message)) {
        std::fprintf(stderr,
                     "tavelctl: message %s of %s is one-way (it gets no reply): sending it without waiting\n",
                     id->c_str(), service.c_str());
        noReply = true;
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
        if (*e == platform::tavel::ErrorKind::ConnectionInvalid)
            std::fprintf(stderr, "tavelctl: %s\n",
                         platform::tavel::socket::unservedServiceText(service).c_str());
        return 1;
    }
    tavelctl::JsonOptions json;
    json.decodeData = !args.has("--raw");
    std::printf("%s\n", tavelctl::toJson(reply, 2, json).c_str());
    // A refusal is not a success: scripts see it in the status.
    if (auto code = tavelctl::errorCode(service, reply)) {
        std::fprintf(stderr, "tavelctl: %s answered %s\n", service.c_str(), code->c_str());
        return 1;
    }
    return 0;
}
