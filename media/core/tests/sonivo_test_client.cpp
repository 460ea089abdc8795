// A client process for the daemon's tests: connects to sonivod and follows commands read
// from "<program>.startup" (when it exists) and then from standard input, one per line; prints
// what comes back on standard output.
//
//   send <id> [key=type:value ...]     message expecting a reply; prints "reply <dict>", or
//                                      "error <why>" when none comes within the reply time-out
//   reply-timeout <ms>                 that time-out (20 s at start: a loaded machine can take
//                                      seconds to answer; cases that want no answer shorten it)
//   async <id> [key=type:value ...]    the same without waiting: the reply prints when it comes
//   wait <ms>
//   oneway <id> [key=type:value ...]   message without reply; prints "sent"
//   post <name> [key=value ...]        0xf03 with a user info of strings; prints "reply <dict>"
//   transaction <name> <bytes> <over> [hold][lie]
//                                      starts a transaction carrying <bytes> bytes; each query
//                                      of the daemon is answered with one packet of what it
//                                      asked (plus <over> bytes more); prints "asked <n>" per
//                                      query and "done" when the end is signalled. "hold"
//                                      parks queries until "release <name>"; "lie" claims in
//                                      each answer to have been asked for 0 bytes
//   item-transaction <name> <queue>    a transaction of the part of each item that name carries
//   mute                               leaves the daemon's requests unanswered
//   hold                               keeps the daemon's requests unanswered until "answer-held",
//                                      which answers them as they would have been
//   plays-on-command                   answers a play command by reporting state playing
//   serve <queue>|none [error]         answers the daemon's playback-queue requests with this
//   disconnect                         ends the connection but keeps running
//   quit
// Types: u uint64, i int64, s string, b bool, d double, x hex bytes; and the media values
// p player path "<origin id>,<pid>,<bundle>,<player>" (empty parts absent), o origin
// "<id>,<name>[,<its device's local receiver pairing identity>]", q playback queue
// "<item>@<rate>,..." (see queueFrom), r playback-queue request (see setMediaValue), c colour
// "<r>,<g>,<b>,<a>".
// A reply that carries media values is followed by "decoded <key>=<value> ...".
// Messages from the daemon print as "notify <name> <userinfo>", "packets ..." (transaction data)
// or "message <id> <dict>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "media/client/SVDefines.h"
#include "media/client/SVNotification.h"
#include "media/client/SVPairedDevice.h"
#include "media/client/SVPlaybackQueueRequest.h"
#include "media/client/SVTavelConnection.h"
#include "media/client/SVValues.h"
#include "media/client/SVVirtualVoiceInputDevice.h"
#include "platform/plist/PropertyList.h"

using platform::tavel::Object;

namespace {

std::mutex outMutex;
std::atomic<bool> mute{false};  // requests from the daemon go unanswered
bool holding = false;               // ... and are kept in `held` (both under outMutex)
std::vector<Object> held;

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

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    if (!text.empty() && text.back() == by) parts.push_back("");
    return parts;
}

SVOrigin originFrom(const std::string& id, const std::string& name) {
    const int32_t n = std::stoi(id);
    return n == SVOrigin::localOrigin().identifier ? SVOrigin::localOrigin()
                                                   : SVOrigin{n, name, 1, std::nullopt};
}

// "<item>[@<rate>][#<artwork width>|!][^<chapters>],...": "#" gives the item artwork of that
// width, "!" only says that it has artwork (an artwork identifier, no data), "^" gives its
// now-playing information a chapter count.
SVPlaybackQueue queueFrom(const std::string& value) {
    SVPlaybackQueue queue;
    for (const auto& spec : split(value, ',')) {
        if (spec.empty()) continue;
        SVContentItem item;
        std::string rest = spec;
        if (auto caret = rest.find('^'); caret != std::string::npos) {
            item.nowPlayingInfo = platform::Value::dictionary(
                {{kSVSonivoNowPlayingInfoTotalChapterCount, int64_t(std::stoll(rest.substr(caret + 1)))}});
            rest = rest.substr(0, caret);
        }
        if (auto mark = rest.find_first_of("#!"); mark != std::string::npos) {
            item.artworkIdentifier = "art-" + rest.substr(0, std::min(rest.find('@'), mark));
            if (rest[mark] == '#') {
                item.artworkWidth = std::stod(rest.substr(mark + 1));
                item.artworkData = std::vector<uint8_t>(16, 0xa7);
            }
            rest = rest.substr(0, mark);
        }
        auto at = rest.find('@');
        item.identifier = rest.substr(0, at);
        if (at != std::string::npos) item.playbackRate = std::stof(rest.substr(at + 1));
        queue.contentItems.push_back(item);
    }
    return queue;
}

// Items as "[a(art600),b(art),c]": artwork data of a width, or only an artwork identifier.
std::string itemsText(const std::vector<SVContentItem>& items) {
    std::string text = "[";
    for (const auto& item : items) {
        if (text.size() > 1) text += ",";
        text += item.identifier;
        if (item.artworkData)
            text += "(art" + std::to_string(static_cast<int>(item.artworkWidth)) + ")";
        else if (item.artworkIdentifier)
            text += "(art)";
    }
    return text + "]";
}

std::atomic<bool> playsOnCommand{false};  // a play command makes it report playing
std::shared_ptr<SVTavelConnection>* mainConnection = nullptr;
std::optional<SVPlaybackQueue> served;  // what playback-queue requests are answered with
std::optional<uint64_t> servedError;

bool setMediaValue(Object& message, const std::string& key, const std::string& type,
                   const std::string& value) {
    const auto parts = split(value, ',');
    std::vector<uint8_t> data;
    if (type == "p") {
        SVPlayerPath path;
        if (parts.size() > 0 && !parts[0].empty()) path.origin = originFrom(parts[0], "Custom");
        if ((parts.size() > 1 && !parts[1].empty()) || (parts.size() > 2 && !parts[2].empty())) {
            SVNowPlayingClientRecord client;
            if (!parts[1].empty()) client.processIdentifier = std::stoi(parts[1]);
            if (parts.size() > 2) client.bundleIdentifier = parts[2];
            path.client = client;
        }
        if (parts.size() > 3 && !parts[3].empty()) path.player = SVPlayerRecord{parts[3], parts[3]};
        data = path.externalRepresentation();
    } else if (type == "o") {
        // "<id>,<name>[,<device's local receiver pairing identity>]"
        SVOrigin origin = originFrom(parts.at(0), parts.size() > 1 ? parts[1] : "");
        if (parts.size() > 2) {
            origin.deviceInfo.emplace();
            origin.deviceInfo->localReceiverPairingIdentity = parts[2];
        }
        data = origin.externalRepresentation();
    } else if (type == "q") {
        data = queueFrom(value).externalRepresentation();
    } else if (type == "r") {
        // "<id>,<policy>,<flags>,<what>": flags a artwork (600 x 600), l legacy, m metadata,
        // u assets in the reply; what "a;b" names items, "@<location>+<length>" a range.
        SVPlaybackQueueRequest request;
        if (!parts.empty() && !parts[0].empty()) request.requestIdentifier = parts[0];
        if (parts.size() > 1 && !parts[1].empty()) request.cachingPolicy = std::stoi(parts[1]);
        const std::string flags = parts.size() > 2 ? parts[2] : "";
        if (flags.find('a') != std::string::npos) {
            request.includeArtwork = true;
            request.artworkWidth = request.artworkHeight = 600;
        }
        request.legacyNowPlayingInfo = flags.find('l') != std::string::npos;
        request.includeMetadata = flags.find('m') != std::string::npos;
        request.returnContentItemAssetsInUserCompletion = flags.find('u') != std::string::npos;
        const std::string what = parts.size() > 3 ? parts[3] : "";
        if (!what.empty() && what[0] == '@') {
            auto plus = what.find('+');
            request.location = std::stoll(what.substr(1, plus - 1));
            request.length = plus == std::string::npos ? 0 : std::stoll(what.substr(plus + 1));
        } else if (!what.empty()) {
            request.contentItemIdentifiers = split(what, ';');
        }
        data = request.externalRepresentation();
    } else if (type == "c") {
        SVColor colour;
        float* f[] = {&colour.red, &colour.green, &colour.blue, &colour.alpha};
        for (size_t i = 0; i < 4 && i < parts.size(); ++i) *f[i] = std::stof(parts[i]);
        data = colour.data();
    } else {
        return false;
    }
    message.set(key, Object::data(data));
    return true;
}

// A paired-device record as "<identifier>|<name>|pairing=<0/1>".
std::string deviceText(const std::vector<uint8_t>& data) {
    auto device = SVPairedDeviceCreateFromExternalRepresentation(data);
    if (!device) return "?";
    return device->identifier.value_or("(none)") + "|" + device->name.value_or("(none)") +
           "|pairing=" + (device->pairingAllowed ? "1" : "0");
}

// An application activity as "<identifier>/<creator pid>/<status>".
std::string activityText(const std::vector<uint8_t>& data) {
    auto a = SVApplicationActivity::fromExternalRepresentation(data);
    if (!a) return "?";
    return a->identifier + "/" + std::to_string(a->creatorProcessID) + "/" + std::to_string(a->status);
}

// Media values of a reply in readable form; empty when it has none.
std::string decodedMediaValues(const Object& reply, uint64_t sentID) {
    std::string out;
    // A broadcast's statuses are the answers of each client.
    if (const auto* d = reply.getData(kSVTavelCommandStatusesDataKey); d && sentID == 0xf00004)
        if (auto responses = SVBroadcastCommandResponsesFromExternalRepresentation(*d)) {
            out += " responses=[";
            for (size_t i = 0; i < responses->size(); ++i)
                out += (i ? "," : "") + (*responses)[i].bundleIdentifier + "(" +
                       std::to_string((*responses)[i].processIdentifier) + ")";
            out += "]";
        }
    auto records = [](const std::vector<uint8_t>& plist, auto describe) {
        std::string text = "[";
        auto list = platform::plist::parse(plist);
        if (list && list->isArray())
            for (const auto& item : *list->asArray())
                if (item.asData()) text += (text.size() > 1 ? "," : "") + describe(*item.asData());
        return text + "]";
    };
    auto clientText = [](const std::vector<uint8_t>& d) {
        auto c = SVNowPlayingClientRecord::fromExternalRepresentation(d);
        return c ? c->bundleIdentifier + "(" + std::to_string(c->processIdentifier) + ")" : std::string("?");
    };
    if (const auto* d = reply.getData(kSVTavelPairedExternalDeviceKey)) out += " device=" + deviceText(*d);
    if (const auto* d = reply.getData(kSVTavelApplicationActivityDataKey)) out += " activity=" + activityText(*d);
    if (const auto* d = reply.getData(kSVTavelVoiceInputDevicesDataKey)) {
        // "<id>:<recording state>" per device, in the daemon's order.
        out += " devices=";
        auto devices = SVVirtualVoiceInputDevice::fromArrayData(*d);
        if (!devices) out += "?";
        for (const auto& device : devices.value_or(std::vector<SVVirtualVoiceInputDevice>{}))
            out += std::to_string(device.identifier()) + ":" + std::to_string(device.recordingState()) + ",";
    }
    if (const auto* d = reply.getData(kSVTavelClientErrorDataKey))
        if (auto error = SVSonivoErrorFromArchive(*d)) out += " clienterror=" + std::to_string(error->code());
    if (const auto* d = reply.getData(kSVTavelPlayerPathDataKey))
        if (auto path = SVPlayerPath::fromExternalRepresentation(*d)) out += " path=" + path->description();
    if (const auto* d = reply.getData(kSVTavelNowPlayingClientDataKey)) out += " client=" + clientText(*d);
    if (const auto* d = reply.getData(kSVTavelNowPlayingPlayerDataKey))
        if (auto player = SVPlayerRecord::fromExternalRepresentation(*d))
            out += " player=" + player->identifier;
    if (const auto* d = reply.getData(kSVTavelOriginDataKey))
        if (auto origin = SVOrigin::fromExternalRepresentation(*d))
            out += " origin=" + std::to_string(origin->identifier);
    if (const auto* d = reply.getData(kSVTavelPlaybackQueueDataKey))
        if (auto queue = SVPlaybackQueue::fromExternalRepresentation(*d)) out += " queue=" + itemsText(queue->contentItems);
    if (const auto* d = reply.getData(kSVTavelNowPlayingClientArrayDataKey))
        out += " clients=" + records(*d, clientText);
    if (const auto* d = reply.getData(kSVTavelNowPlayingPlayerArrayDataKey))
        out += " players=" + records(*d, [](const std::vector<uint8_t>& p) {
                   auto player = SVPlayerRecord::fromExternalRepresentation(p);
                   return player ? player->identifier : std::string("?");
               });
    if (const auto* d = reply.getData(kSVTavelOriginsDataKey))
        out += " origins=" + records(*d, [](const std::vector<uint8_t>& o) {
                   auto origin = SVOrigin::fromExternalRepresentation(o);
                   return origin ? std::to_string(origin->identifier) : std::string("?");
               });
    return out;
}

void setTyped(Object& message, const std::string& spec) {
    auto eq = spec.find('=');
    auto colon = spec.find(':', eq);
    if (eq == std::string::npos || colon == std::string::npos) return;
    std::string key = spec.substr(0, eq), type = spec.substr(eq + 1, colon - eq - 1),
                value = spec.substr(colon + 1);
    if (setMediaValue(message, key, type, value)) return;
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
    std::optional<std::vector<SVTransactionPacket>> packets;  // sent whole in the first answer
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
    if (t.packets) {
        packets = *std::exchange(t.packets, std::nullopt);
        t.remaining = 0;
    }
    answer.set(kSVTavelTransactionDataKey, Object::data(SVTransactionPacketsExternalRepresentation(packets)));
    answer.set(kSVTavelTransactionDataRequestedSizeKey, Object::uint64(t.lie ? 0 : asked));
    query.remoteConnection()->send(answer);
}

// Answers one of the daemon's requests as an app does.
void answer(const Object& message) {
    Object reply = platform::tavel::createReply(message);
    if (message.getUInt64(kSVTavelMessageIDKey) == kSVTavelPlaybackQueueRequestMessage) {
        std::lock_guard<std::mutex> lock(outMutex);
        if (served) reply.set(kSVTavelPlaybackQueueDataKey, Object::data(served->externalRepresentation()));
        reply.set(kSVTavelErrorCodeKey, Object::uint64(servedError.value_or(0)));
    }
    reply.set(kSVTavelCommandStatusesDataKey, Object::data(std::vector<uint8_t>{7}));
    message.remoteConnection()->send(reply);
}

}  // namespace

int main(int, char** argv) {
    const char* argv0 = argv[0];
    auto queue = platform::queue::Queue::createSerial("sonivo_test_client");
    std::shared_ptr<SVTavelConnection> connection;
    // The daemon may still be starting: ping until it answers.
    for (int attempt = 0; attempt < 200 && !connection; ++attempt) {
        auto c = SVTavelConnection::connectToService(kSVSonivoServiceName, queue);
        c->setMessageHandler([](const Object& message) {
            std::string name;
            platform::Value info;
            if (SVNotificationMessageParse(message, name, info)) {
                std::string items;
                if (const auto* list = info.getArray(kSVContentItemsUserInfoKey)) {
                    std::vector<SVContentItem> decoded;
                    for (const auto& v : *list)
                        if (v.asData())
                            if (auto item = SVContentItem::fromExternalRepresentation(*v.asData())) decoded.push_back(*item);
                    items = " items=" + itemsText(decoded);
                }
                if (const auto* device = info.get(kSVPairedDeviceUserInfoKey); device && device->asData())
                    items += " device=" + deviceText(*device->asData());
                if (const auto* a = info.get(kSVApplicationActivityUserInfoDataKey); a && a->asData())
                    items += " activity=" + activityText(*a->asData());
                say("notify " + name + items + " " + oneLine(info.description()));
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
            if (id == kSVTavelRemoteControlCommandMessage && playsOnCommand &&
                message.getUInt64(kSVTavelCommandKey).value_or(1) == 0 && mainConnection && *mainConnection) {
                Object playing = messageWithID("0xf00d");
                playing.set(kSVTavelPlaybackStateKey, Object::uint64(1));
                (*mainConnection)->sendMessage(playing);
            }
            if (message.expectsReply() && mute) {
                std::lock_guard<std::mutex> lock(outMutex);
                if (holding) held.push_back(message);
            } else if (message.expectsReply()) {
                answer(message);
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
    mainConnection = &connection;

    // An app the daemon launches has nobody to tell it what to do: "<program>.startup", when
    // there is one, holds its first lines.
    std::deque<std::string> startup;
    if (std::ifstream script(std::string(argv0) + ".startup"); script)
        for (std::string l; std::getline(script, l);) startup.push_back(l);

    std::vector<std::shared_ptr<SVTavelConnection>> more;  // further connections of this process
    std::chrono::milliseconds replyTimeout(20000);
    std::string line;
    auto next = [&](std::string& out) {
        if (!startup.empty()) {
            out = startup.front();
            startup.pop_front();
            return true;
        }
        return static_cast<bool>(std::getline(std::cin, out));
    };
    while (next(line)) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "quit") break;
        if (verb == "wait") {
            int ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            continue;
        }
        if (verb == "reply-timeout") {
            long ms = 0;
            in >> ms;
            replyTimeout = std::chrono::milliseconds(ms);
            say("reply-timeout " + std::to_string(ms));
            continue;
        }
        if (verb == "async") {
            // Like send, but the reply is printed whenever it comes.
            std::string id, spec;
            in >> id;
            Object message = messageWithID(id);
            while (in >> spec) setTyped(message, spec);
            connection->sendMessageWithReply(message, queue, [](const Object& reply) {
                say(reply.isError() ? std::string("error ") + platform::tavel::errorDescription(*reply.asError())
                                    : "reply " + oneLine(reply.description()));
            });
            say("sent");
            continue;
        }
        if (verb == "plays-on-command") {
            playsOnCommand = true;
            say("plays on command");
            continue;
        }
        if (verb == "mute") {
            mute = true;
            say("muted");
            continue;
        }
        if (verb == "hold" || verb == "answer-held") {
            std::vector<Object> answered;
            {
                std::lock_guard<std::mutex> lock(outMutex);
                holding = verb == "hold";
                mute = holding;
                answered.swap(held);
            }
            for (const auto& m : answered) answer(m);
            say(holding ? "holding" : "answered " + std::to_string(answered.size()));
            continue;
        }
        if (verb == "serve") {
            // serve <queue>|none [error]: how the app answers the daemon's playback-queue requests.
            std::string spec;
            uint64_t error = 0;
            in >> spec >> error;
            {
                std::lock_guard<std::mutex> lock(outMutex);
                served = spec == "none" ? std::nullopt : std::optional<SVPlaybackQueue>(queueFrom(spec));
                servedError = error;
            }
            say("serving");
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
            Object reply = connection->sendMessageWithReplySync(message, replyTimeout);
            say(reply.isError() ? std::string("error ") + platform::tavel::errorDescription(*reply.asError())
                                : "reply " + oneLine(reply.description()));
            if (!reply.isError())
                if (auto decoded = decodedMediaValues(reply, std::stoull(id, nullptr, 0)); !decoded.empty())
                    say("decoded" + decoded);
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
        } else if (verb == "item-transaction") {
            // item-transaction <name> <queue>: the part of each item that the name carries, as
            // content-item packets of this app's own player.
            uint64_t name = 0;
            std::string spec;
            in >> name >> spec;
            std::vector<SVTransactionPacket> packets;
            for (const auto& item : queueFrom(spec).contentItems)
                if (auto part = SVContentItemCreatePartForTransactionName(item, name))
                    packets.push_back({item.identifier, std::nullopt, part->externalRepresentation()});
            {
                std::lock_guard<std::mutex> lock(transactionsMutex);
                transactions[name] = PendingTransaction{1, 0, false, false, std::nullopt, packets};
            }
            Object message = messageWithID("0xf0c");
            message.set(kSVTavelTransactionNameKey, Object::uint64(name));
            SVPlayerPathAddToMessage(message, SVPlayerPath{SVOrigin::localOrigin(), std::nullopt, std::nullopt});
            connection->sendMessage(message);
            say("sent");
        } else if (verb == "transaction") {
            uint64_t name = 0;
            size_t bytes = 0, over = 0;
            std::string flags;
            in >> name >> bytes >> over >> flags;
            {
                std::lock_guard<std::mutex> lock(transactionsMutex);
                transactions[name] = PendingTransaction{bytes, over, flags.find("hold") != std::string::npos,
                                                        flags.find("lie") != std::string::npos, std::nullopt,
                                                        std::nullopt};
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
