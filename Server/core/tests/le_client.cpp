// A client process of the LE attribute service for the tests: it connects, prints "ready",
// then takes commands, one per line, from the FIFO named by its second argument:
//   send JSON   sends a message one way
//   ask JSON    sends a message and prints "reply JSON" with the answer
//   quit        closes the connection and exits
//   sockwrite K HEX   writes the bytes to the K-th socket the daemon handed over
//   sockread K N      reads N bytes from it (10 s at most) -> "sockdata K HEX" (shorter at its end)
//   sockclose K       closes it
//   chanwrite K HEX   sends the bytes as one slot on the K-th kernel channel
//   chanread K N      reads N bytes from its slots (10 s at most) -> "chandata K HEX"
// Every message the daemon sends on its own is printed as "msg JSON" (one line); a socket in
// its "kRKMsgArgSocket" argument is kept and announced by a line "socket K" after it; a UUID
// there names a kernel channel, opened through the nexus service and announced by "channel K"
// (or "channel K error E" when refused).
// Started without arguments, as the daemon launches an app, it reads them from the file
// "<program>.args" beside it: the service, the FIFO and the file it prints to, one a line.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cli/CommandLine.h"
#include "platform/nexus/Nexus.h"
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

// The sockets the daemon handed over, by their order of arrival.
std::vector<int> g_sockets;

// The kernel channels opened from the UUIDs the daemon handed over, by their order of arrival.
std::vector<std::unique_ptr<platform::nexus::Channel>> g_channels;

void keepChannel(const platform::tavel::UuidBytes& id) {
    int error = 0;
    auto channel = platform::nexus::openClientChannel(id.bytes, &error);
    std::lock_guard<std::mutex> lock(g_out);
    g_channels.push_back(std::move(channel));
    if (g_channels.back())
        std::printf("channel %zu\n", g_channels.size() - 1);
    else
        std::printf("channel %zu error %d\n", g_channels.size() - 1, error);
    std::fflush(stdout);
}

void keepSocket(const Object& message) {
    const Object* args = message.get("kRKMsgArgs");
    const Object* socket = args ? args->get("kRKMsgArgSocket") : nullptr;
    if (!socket && args) socket = args->get("kRKLePipeMsgArgSocket");  // a scalable pipe's
    if (socket && socket->type() == platform::tavel::Type::Uuid) {
        if (auto id = socket->asUuid()) keepChannel(*id);
        return;
    }
    if (!socket || socket->type() != platform::tavel::Type::FileDescriptor) return;
    std::lock_guard<std::mutex> lock(g_out);
    g_sockets.push_back(::dup(socket->fd()));
    std::printf("socket %zu\n", g_sockets.size() - 1);
    std::fflush(stdout);
}

int socketAt(const std::string& index) {
    std::lock_guard<std::mutex> lock(g_out);
    size_t k = std::stoul(index);
    return k < g_sockets.size() ? g_sockets[k] : -1;
}

std::vector<uint8_t> unhex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

void appendHex(std::string& hex, const uint8_t* bytes, size_t n) {
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        hex += two;
    }
}

void channelCommand(const std::string& verb, std::istringstream& in) {
    using Ring = platform::nexus::Channel::Ring;
    std::string index, operand;
    in >> index >> operand;
    platform::nexus::Channel* channel = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_out);
        size_t k = std::stoul(index);
        if (k < g_channels.size()) channel = g_channels[k].get();
    }
    if (verb == "chanwrite") {
        const std::vector<uint8_t> bytes = unhex(operand);
        int slot = channel ? channel->nextTxSlot() : -1;
        // A full ring waits for the daemon to release slots.
        for (int tries = 0; channel && slot < 0 && tries < 100; ++tries) {
            pollfd p{channel->descriptor(), POLLIN, 0};
            ::poll(&p, 1, 100);
            channel->clearWake();
            slot = channel->nextTxSlot();
        }
        if (slot < 0 || bytes.size() > channel->slotSize(Ring::Tx)) {
            print("error", Object::string("cannot send on channel " + index));
            return;
        }
        std::copy(bytes.begin(), bytes.end(), channel->txBuffer(slot));
        channel->setTxLength(slot, static_cast<uint32_t>(bytes.size()));
        channel->advanceTx(slot);
        channel->sync(Ring::Tx);
    } else if (verb == "chanread") {
        size_t want = operand.empty() ? 0 : std::stoul(operand);
        std::string hex;
        while (channel && hex.size() < want * 2) {
            uint32_t length = 0;
            int slot = channel->nextRxSlot(&length);
            if (slot < 0) {
                pollfd p{channel->descriptor(), POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) break;
                channel->clearWake();
                continue;
            }
            appendHex(hex, channel->rxBuffer(slot), length);
            channel->advanceRx(slot);
            channel->sync(Ring::Rx);
        }
        std::lock_guard<std::mutex> lock(g_out);
        std::printf("chandata %s %s\n", index.c_str(), hex.c_str());
        std::fflush(stdout);
    }
}

void socketCommand(const std::string& verb, std::istringstream& in) {
    std::string index, operand;
    in >> index >> operand;
    int fd = socketAt(index);
    if (verb == "sockwrite") {
        const std::vector<uint8_t> bytes = unhex(operand);
        for (size_t done = 0; fd >= 0 && done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    } else if (verb == "sockread") {
        size_t want = operand.empty() ? 0 : std::stoul(operand);
        std::string hex;
        std::vector<uint8_t> buffer(4096);
        while (fd >= 0 && hex.size() < want * 2) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), want - hex.size() / 2));
            if (n <= 0) break;
            appendHex(hex, buffer.data(), static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> lock(g_out);
        std::printf("sockdata %s %s\n", index.c_str(), hex.c_str());
        std::fflush(stdout);
    } else if (fd >= 0) {
        ::close(fd);
    }
}
}  // namespace

int main(int argc, char** argv) {
    const platform::cli::Program program(
        "tethrad_le_client",
        "usage: tethrad_le_client [SERVICE FIFO]\n"
        "  A client of the LE attribute service SERVICE: prints \"ready\", then takes commands from\n"
        "  FIFO, one a line (send JSON, ask JSON, quit, sockwrite K HEX, sockread K N, sockclose K,\n"
        "  chanwrite K HEX, chanread K N) and prints what the daemon sends (\"msg JSON\").\n"
        "  Without operands it reads SERVICE, FIFO and the file it prints to from <program>.args.\n"
        "Exit status: 0 done, 1 failed, 2 bad usage.\n");
    platform::cli::Arguments args;
    if (auto end = program.parse(argc, argv, 1, {}, args)) return *end;
    std::string service, fifo;
    if (args.operands.size() == 2) {
        service = args.operands[0];
        fifo = args.operands[1];
    } else if (args.operands.empty()) {
        std::ifstream args(std::string(argv[0]) + ".args");
        std::string output;
        if (!std::getline(args, service) || !std::getline(args, fifo) || !std::getline(args, output) ||
            !std::freopen(output.c_str(), "a", stdout))
            return 2;
    } else {
        return program.usageError("SERVICE and FIFO, or no operands");
    }
    ::alarm(60);  // a test that waits for a message that never comes fails instead of hanging
    auto events = platform::queue::Queue::createSerial("le-client.events");
    auto conn = platform::tavel::Connection::createServiceConnection(service, events);
    conn->setEventHandler([](const Object& event) {
        if (event.isDictionary()) {
            print("msg", event);
            keepSocket(event);
        } else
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
        if (verb.rfind("chan", 0) == 0) {
            std::istringstream in(space == std::string::npos ? "" : line.substr(space + 1));
            channelCommand(verb, in);
            continue;
        }
        if (verb.rfind("sock", 0) == 0) {
            std::istringstream in(space == std::string::npos ? "" : line.substr(space + 1));
            socketCommand(verb, in);
            continue;
        }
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
