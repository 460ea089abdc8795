// A client process for the daemon's tests: connects to sonivod and follows commands read
// from standard input, one per line; prints what comes back on standard output.
//
//   send <id> [key=type:value ...]     message expecting a reply; prints "reply <dict>"
//   oneway <id> [key=type:value ...]   message without reply; prints "sent"
//   post <name> [key=value ...]        0xf03 with a user info of strings; prints "reply <dict>"
//   transaction <name> <bytes> <over> [hold][lie]
//                                      starts a transaction carrying <bytes> bytes; each query
//                                      of the daemon is answered with one packet of what it
//                                      asked (plus <over> bytes more); prints "asked <n>" per
//                                      query and "done" when the end is signalled. "hold"
//                                      parks queries until "release <name>"; "lie" claims in
//                                      each answer to have been asked for 0 bytes
//   mute                               leaves the daemon's requests unanswered
//   disconnect                         ends the connection but keeps running
//   quit
// Types: u uint64, i int64, s string, b bool, d double, x hex bytes.
// Messages from the daemon print as "notify <name> <userinfo>", "packets ..." (transaction data)
// or "message <id> <dict>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "media/client/SVDefines.h"
#include "media/client/SVNotification.h"
#include "media/client/SVTavelConnection.h"
#include "media/client/SVValues.h"

using platform::tavel::Object;

namespace {

std::mutex outMutex;
std::atomic<bool> mute{false};  // requests from the daemon go unanswered

// One line per event: descriptions lose their line breaks and indentation.
std::string oneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void setTyped(Object& message, const std::string& spec) {
    auto eq = spec.find('=');
    auto colon = spec.find(':', eq);
    if (eq == std::string::npos || colon == std::string::npos) return;
    std::string key = spec.substr(0, eq), type = spec.substr(eq + 1, colon - eq - 1),
                value = spec.substr(colon + 1);
    if (type == "u")
        message.set(key, Object::uint64(std::stoull(value, nullptr, 0)));
    else if (type == "i")
        message.set(key, Object::int64(std::stoll(value, nullptr, 0)));
    else if (type == "s")
        message.set(key, Object::string(value));
    else if (type == "b")
        message.set(key, Object::boolean(value == "1"));
    else if (type == "d")
        message.set(key, Object::real(std::stod(value)));
    else if (type == "x") {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < value.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(value.substr(i, 2), nullptr, 16)));
        message.set(key, Object::data(bytes));
    }
}

Object messageWithID(const std::string& id) {
    Object message = Object::dictionary();
    message.set(kSVTavelMessageIDKey, Object::uint64(std::stoull(id, nullptr, 0)));
    return message;
}

// Transactions in flight, by name: bytes still to send and the excess per answer.
struct PendingTransaction {
    size_t remaining = 0;
    size_t over = 0;
    bool hold = false;  // park each query until "release"
    bool lie = false;   // claim to have been asked for nothing
    std::optional<Object> parked;
};
std::mutex transactionsMutex;
std::map<uint64_t, PendingTransaction> transactions;

// Answers one query of the daemon for a transaction's next chunk.
void answerQuery(const Object& query, bool released = false) {
    uint64_t name = query.getUInt64(kSVTavelTransactionNameKey).value_or(0);
    uint64_t asked = query.getUInt64(kSVTavelTransactionDataRequestedSizeKey).value_or(0);
    if (!released) say("asked " + std::to_string(asked));
    Object answer = platform::tavel::createReply(query);
    std::lock_guard<std::mutex> lock(transactionsMutex);
    PendingTransaction& t = transactions[name];
    if (t.hold && !released) {
        t.parked = query;
        return;
    }
    if (t.remaining == 0) {
        answer.set(kSVTavelTransactionEndedKey, Object::boolean(true));
        query.remoteConnection()->send(answer);
        say("done");
        return;
    }
    size_t n = std::min<size_t>(t.remaining, asked);
    t.remaining -= n;
    std::vector<SVTransactionPacket> packets = {
        {"item", std::nullopt, std::vector<uint8_t>(n + t.over, 0x5a)}};
    answer.set(kSVTavelTransactionDataKey, Object::data(SVTransactionPacketsExternalRepresentation(packets)));
    answer.set(kSVTavelTransactionDataRequestedSizeKey, Object::uint64(t.lie ? 0 : asked));
    query.remoteConnection()->send(answer);
}

}  // namespace

int main() {
    auto queue = platform::queue::Queue::createSerial("sonivo_test_client");
    std::shared_ptr<SVTavelConnection> connection;
    // The daemon may still be starting: ping until it answers.
    for (int attempt = 0; attempt < 200 && !connection; ++attempt) {
        auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
        c->setMessageHandler([](const Object& message) {
            std::string name;
            platform::Value info;
            if (SVNotificationMessageParse(message, name, info)) {
                say("notify " + name + " " + oneLine(info.description()));
                return;
            }
            uint64_t id = message.getUInt64(kSVTavelMessageIDKey).value_or(0);
            if (id == kSVTavelTransactionMessage && message.expectsReply()) {
                answerQuery(message);
                return;
            }
            if (id == kSVTavelTransactionDataMessage) {
                // One line per forward: "packets <name> <key>[@<request id>]=<kind> ...", where
                // the kind names what the content item carries.
                std::string line =
                    "packets " + std::to_string(message.getUInt64(kSVTavelTransactionNameKey).value_or(0));
                const auto* data = message.getData(kSVTavelTransactionDataKey);
                auto packets = data ? SVTransactionPacketsFromExternalRepresentation(*data) : std::nullopt;
                for (const auto& p : packets.value_or(std::vector<SVTransactionPacket>{})) {
                    line += " " + p.identifier;
                    if (p.userData)
                        if (auto info = SVUserInfoDecode(*p.userData))
                            if (const auto* r = info->getString(kSVPlaybackQueueRequestIDUserInfoKey))
                                line += "@" + *r;
                    auto item = SVContentItem::fromExternalRepresentation(p.data);
                    line += "=";
                    line += !item                   ? "?"
                            : item->artworkData     ? "artwork"
                            : item->lyrics          ? "lyrics"
                            : item->languageOptions ? "languages"
                            : item->info            ? "info"
                            : item->nowPlayingInfo  ? "metadata"
                                                    : "item";
                }
                say(line);
            } else {
                say("message " + std::to_string(id) + " " + oneLine(message.description()));
            }
            if (message.expectsReply() && !mute) {
                Object reply = platform::tavel::createReply(message);
                reply.set(kSVTavelCommandStatusesDataKey, Object::data(std::vector<uint8_t>{7}));
                message.remoteConnection()->send(reply);
            }
        });
        c->resume();
        Object reply = c->sendMessageWithReplySync(messageWithID("0xf10"), std::chrono::seconds(10));
        if (reply.isDictionary())
            connection = c;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!connection) {
        say("unreachable");
        return 1;
    }
    say("ready " + std::to_string(::getpid()));

    std::vector<std::shared_ptr<SVTavelConnection>> more;  // further connections of this process
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "quit") break;
        if (verb == "mute") {
            mute = true;
            say("muted");
            continue;
        }
        if (verb == "disconnect") {
            connection->invalidate();
            say("disconnected");
            continue;
        }
        if (verb == "another") {
            // One more connection of this same process, kept open.
            auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
            c->setMessageHandler([](const Object&) {});
            c->resume();
            Object reply = c->sendMessageWithReplySync(messageWithID("0xf10"), std::chrono::seconds(10));
            more.push_back(c);
            say(reply.isDictionary() ? "another ready" : "another failed");
            continue;
        }
        if (verb == "send" || verb == "oneway") {
            std::string id, spec;
            in >> id;
            Object message = messageWithID(id);
            while (in >> spec) setTyped(message, spec);
            if (verb == "oneway") {
                connection->sendMessage(message);
                say("sent");
                continue;
            }
            Object reply = connection->sendMessageWithReplySync(message, std::chrono::milliseconds(1500));
            say(reply.isError() ? std::string("error ") + platform::tavel::errorDescription(*reply.asError())
                                : "reply " + reply.description());
        } else if (verb == "post") {
            std::string name, spec;
            in >> name;
            platform::Value info(platform::Value::Dictionary{});
            while (in >> spec) {
                auto eq = spec.find('=');
                if (eq != std::string::npos) info.setValue(spec.substr(0, eq), spec.substr(eq + 1));
            }
            Object message = messageWithID("0xf03");
            message.set(kSVTavelNotificationNameKey, Object::string(name));
            message.set(kSVTavelNotificationUserInfoDataKey, Object::data(SVUserInfoEncode(info)));
            Object reply = connection->sendMessageWithReplySync(message, std::chrono::seconds(5));
            say(reply.isError() ? "error" : "reply " + reply.description());
        } else if (verb == "release") {
            uint64_t name = 0;
            in >> name;
            std::optional<Object> parked;
            {
                std::lock_guard<std::mutex> lock(transactionsMutex);
                transactions[name].hold = false;
                parked = std::exchange(transactions[name].parked, std::nullopt);
            }
            if (parked) answerQuery(*parked, true);
            say("released");
        } else if (verb == "transaction") {
            uint64_t name = 0;
            size_t bytes = 0, over = 0;
            std::string flags;
            in >> name >> bytes >> over >> flags;
            {
                std::lock_guard<std::mutex> lock(transactionsMutex);
                transactions[name] = PendingTransaction{bytes, over, flags.find("hold") != std::string::npos,
                                                        flags.find("lie") != std::string::npos, std::nullopt};
            }
            Object message = messageWithID("0xf0c");
            message.set(kSVTavelTransactionNameKey, Object::uint64(name));
            SVPlayerPathAddToMessage(message,
                                     SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt});
            connection->sendMessage(message);
            say("sent");
        }
    }
    return 0;
}
