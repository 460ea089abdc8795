/*
 * Answers script messages by switching a Bluetooth controller on or off and reporting configured
 * facts about it. loadConfig turns the property list into a Config, and start() hands a copy of
 * that to the handler of each client connection. A message then goes through answer(), which picks
 * the result and calls power() where a script needs it; power() uses the control socket or the
 * rfkill switch. The reply entries from answer() are copied into the transport's own reply object
 * before sending.
 */
#include "platform/vexlo/Vexlo.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/log/Log.h"
#include "platform/paths/paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/queue/Queue.h"

namespace platform::vexlo {

namespace {

using platform::tavel::Object;

platform::log::Log* vexloLog() {
    static platform::log::Log* log = platform::log::create("com.zelko.vexlo", "Vexlo");
    return log;
}

// One control command to the virtual controller, answered by one line.
bool controlCommand(const std::string& socketPath, const std::string& line) {
    sockaddr_un addr{};
    // The path must leave room for its terminating zero, which the cleared addr supplies: with the
    // 108 bytes Linux gives sun_path, 107 characters is the longest accepted.
    if (socketPath.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::string out = line + "\n", answer;
    if (ok) ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // Reading byte by byte stops at the newline, at end of stream or error, or after 4096
    // characters, so a peer that sends no newline cannot make the answer grow without end.
    char c;
    while (ok && answer.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
    ::close(fd);
    // Only the first two characters decide, so text may follow the "ok".
    return ok && answer.rfind("ok", 0) == 0;
}

bool rfkill(int64_t index, bool block) {
    std::ofstream soft("/sys/class/rfkill/rfkill" + std::to_string(index) + "/soft");
    soft << (block ? "1" : "0");
    // The stream buffers the digit; flushing forces the write now, so that a refusal by the kernel
    // shows in the state returned below.
    soft.flush();
    return static_cast<bool>(soft);
}

// Powers the controller on or off; true when nothing needs doing.
bool power(const Config& c, bool on) {
    // The control socket wins when both it and an rfkill index are configured.
    if (!c.controlSocket.empty())
        return controlCommand(c.controlSocket, std::string(on ? "resume " : "stop ") + std::to_string(c.controller));
    // The switch states the opposite of power: on means unblocked, so on = true writes "0".
    if (c.rfkill) return rfkill(*c.rfkill, !on);
    return true;
}

}  // namespace

std::string configPath() {
    return platform::paths::resolve("/etc/zelko/Vexlo.plist");
}

Config loadConfig(const std::string& path) {
    Config c;
    auto v = platform::plist::readFile(path);
    if (!v || !v->isDictionary()) return c;
    const auto& d = *v->asDictionary();
    auto get = [&](const char* key) -> const platform::Value* {
        auto it = d.find(key);
        return it == d.end() ? nullptr : &it->second;
    };
    // A refused key leaves its Config field at the default and loading goes on with the next key.
    auto refuse = [](const char* key) { platform::log::logError(vexloLog(), "Ignoring %{public}s: bad value", key); };
    if (auto* f = get("firmware")) {
        // 127 characters are kept and 128 are refused; an empty string is accepted and has the
        // same effect as no key.
        if (f->asString() && f->asString()->size() <= 127)
            c.firmware = *f->asString();
        else
            refuse("firmware");
    }
    if (auto* m = get("manufacturer")) {
        if (m->isInteger() && m->asInt() && *m->asInt() >= 0 && *m->asInt() <= 0xFFFF)
            c.manufacturer = *m->asInt();
        else
            refuse("manufacturer");
    }
    if (auto* s = get("controlSocket")) {
        // Only an absolute path is taken, and it is resolved here, so controlCommand can use it as
        // it stands.
        if (s->asString() && !s->asString()->empty() && s->asString()->front() == '/')
            c.controlSocket = platform::paths::resolve(*s->asString());
        else
            refuse("controlSocket");
    }
    if (auto* i = get("controller")) {
        // The upper bound is exclusive: 1048575 is the largest index accepted.
        if (i->isInteger() && i->asInt() && *i->asInt() >= 0 && *i->asInt() < (1 << 20))
            c.controller = *i->asInt();
        else
            refuse("controller");
    }
    if (auto* r = get("rfkill")) {
        if (r->isInteger() && r->asInt() && *r->asInt() >= 0 && *r->asInt() < (1 << 20))
            c.rfkill = *r->asInt();
        else
            refuse("rfkill");
    }
    return c;
}

Object answer(const Config& c, const Object& message) {
    Object reply = Object::dictionary();
    auto name = message.getString("kMsgId");
    const Object* args = message.get("kMsgArgs");
    // A message that is not understood gets the result alone, without firmware or manufacturer; an
    // unknown script further down gets them along with its 3.
    if (!name || *name != "RunBuiltinScript" || !args) {
        reply.set("result", Object::int64(3));
        return reply;
    }
    auto script = args->getString("script");
    int64_t result = 3;
    // "boot" touches no hardware; its use lies in the firmware and manufacturer added to the
    // reply.
    if (script && *script == "boot") result = 0;
    if (script && *script == "init") result = power(c, true) ? 0 : 1;
    if (script && *script == "deepsleep") result = power(c, false) ? 0 : 1;
    platform::log::logDefault(vexloLog(), "Script %{public}s: result %lld",
                              script ? std::string(*script).c_str() : "(none)", static_cast<long long>(result));
    reply.set("result", Object::int64(result));
    if (!c.firmware.empty()) reply.set("firmware", Object::string(c.firmware));
    if (c.manufacturer) reply.set("manufacturer", Object::int64(*c.manufacturer));
    return reply;
}

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server() {
    stop();
}

bool Server::start(std::string* error) {
    auto queue = platform::queue::Queue::createSerial("com.zelko.vexlo");
    listener_ = platform::tavel::Connection::createServiceListener(kServiceName, queue, error);
    if (!listener_) return false;
    // The handlers capture a copy of the configuration and not the Server, so they do not depend
    // on its lifetime.
    Config config = config_;
    listener_->setEventHandler([config](const Object& event) {
        auto client = event.asConnection();
        if (!client) return;
        // The client holds its handler, so a strong pointer inside that handler would form a cycle
        // and keep the connection alive for good.
        std::weak_ptr<platform::tavel::Connection> weak = client;
        client->setEventHandler([config, weak](const Object& e) {
            auto c = weak.lock();
            if (!c || !e.isDictionary()) return;
            Object reply = platform::tavel::createReply(e);
            Object a = answer(config, e);
            for (const auto& [k, v] : *a.asDictionary()) reply.set(k, v);
            c->send(reply);
        });
        client->resume();
    });
    listener_->resume();
    return true;
}

// Resetting the pointer makes a second call do nothing, which matters because the destructor calls
// this again after an explicit stop().
void Server::stop() {
    if (listener_) listener_->cancel();
    listener_.reset();
}

}  // namespace platform::vexlo
