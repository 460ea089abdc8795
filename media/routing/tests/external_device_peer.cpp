// An external device's own process for tests: serves the device transport under the name given
// by "serve NAME" on standard input, prints each request it gets as one line, and sends the
// events that later input lines ask for to every host connected to it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media/routing/SVAVRoutingDiscoverySession.h"
#include "platform/tavel/ObjectConnection.h"

using platform::Value;
using platform::tavel::Arguments;
using platform::tavel::ObjectConnection;
using platform::tavel::ReplyBlock;
namespace T = SVAVExternalDeviceTransport;

namespace {
std::mutex outputLock;
std::mutex hostsLock;
std::vector<std::weak_ptr<ObjectConnection>> hosts;
uint64_t connectAnswer = 2;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string text(const platform::Value& v) {
    if (const std::string* s = v.asString()) return *s;
    if (const auto* d = v.asData()) return std::string(d->begin(), d->end());
    if (v.isNull()) return "-";
    if (auto n = v.asDouble(); n && !v.isInteger()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", *n);
        return buf;
    }
    return v.description();
}

void toHosts(const char* selector, Arguments args) {
    std::lock_guard<std::mutex> lock(hostsLock);
    for (const auto& w : hosts)
        if (auto c = w.lock()) c->remoteObjectProxy()->invoke(selector, args);
}

bool serve(const std::string& name) {
    std::string error;
    auto listener = platform::tavel::ObjectListener::createServiceListener(name, &error);
    if (!listener) {
        say("error " + error);
        return false;
    }
    listener->setDelegate([](platform::tavel::ObjectListener&, const std::shared_ptr<ObjectConnection>& c) {
        c->setExportedInterface(T::deviceInterface());
        c->setRemoteObjectInterface(T::hostInterface());
        auto table = std::make_shared<platform::tavel::MethodTable>();
        auto line = [](std::string head) {
            return [head](Arguments a, ReplyBlock) {
                std::string l = head;
                for (const auto& v : a) l += " " + text(v);
                say(l);
            };
        };
        table->on(T::kConnect,
                  [](Arguments a, ReplyBlock reply) {
                      say("connect " + text(a[0]));
                      reply({Value(connectAnswer)});
                  })
            .on(T::kDisconnect, line("disconnect"))
            .on(T::kUnpair, line("unpair"))
            .on(T::kVolume, [](Arguments, ReplyBlock reply) { reply({Value(0.25), Value()}); })
            .on(T::kOutputDeviceVolume,
                [](Arguments a, ReplyBlock reply) {
                    say("volume-of " + text(a[0]));
                    reply({Value(0.5), Value()});
                })
            .on(T::kSetVolume,
                [](Arguments a, ReplyBlock reply) {
                    say("setvolume " + text(a[0]));
                    reply({Value()});
                })
            .on(T::kSetOutputDeviceVolume,
                [](Arguments a, ReplyBlock reply) {
                    say("setvolume " + text(a[0]) + " " + text(a[1]));
                    reply({Value()});
                })
            .on(T::kModifyOutputContext,
                [](Arguments a, ReplyBlock reply) {
                    std::string l = "context " + text(a[0]);
                    for (size_t i = 1; i < 4; ++i) {
                        l += " [";
                        if (const auto* items = a[i].asArray())
                            for (const auto& item : *items) l += text(item) + ",";
                        l += "]";
                    }
                    say(l);
                    reply({Value()});
                })
            .on(T::kSendCustomData, line("custom"))
            .on(T::kPing,
                [](Arguments a, ReplyBlock reply) {
                    say("ping " + text(a[0]));
                    reply({Value("pong")});
                })
            .on(T::kSetConnectionRecoveryBehavior, line("recovery"))
            .on(T::kSetWantsNowPlayingNotifications, line("wants-nowplaying"))
            .on(T::kSetWantsVolumeNotifications, line("wants-volume"));
        c->setExportedObject(table);
        {
            std::lock_guard<std::mutex> lock(hostsLock);
            hosts.push_back(c);
        }
        c->resume();
        say("host");
        return true;
    });
    listener->resume();
    // Kept for the process's life.
    static auto keep = listener;
    return true;
}
}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "serve") {
            std::string name;
            in >> name;
            if (serve(name)) say("ready");
        } else if (command == "answer") {
            in >> connectAnswer;
            say("ok");
        } else if (command == "state") {
            uint64_t state = 0;
            in >> state;
            toHosts(T::kConnectionStateDidChange, {Value(state), Value()});
        } else if (command == "name") {
            std::string name;
            in >> name;
            toHosts(T::kNameDidChange, {Value(name)});
        } else if (command == "custom") {
            std::string name, body;
            in >> name >> body;
            toHosts(T::kDidReceiveCustomData, {Value::data(body), Value(name)});
        } else if (command == "volume") {
            std::string number, endpoint, outputDevice;
            in >> number >> endpoint >> outputDevice;
            double volume = std::strtod(number.c_str(), nullptr);  // "nan" and "inf" too
            toHosts(T::kVolumeDidChange, {Value(volume), Value(endpoint), Value(outputDevice)});
        }
    }
    return 0;
}
