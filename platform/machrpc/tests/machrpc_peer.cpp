// The client side of the RPC tests: "client NAME" attaches with a callback port, calls the
// routines, prints the results and every callback, and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/machrpc/Rpc.h"
#include "platform/machrpc/tests/TestInterface.h"

using namespace machrpc_test;

namespace {
void say(const std::string& s) {
    std::printf("%s\n", s.c_str());
    // Flushed per line because the test waits for each one, and this process ends by being killed,
    // which would lose buffered output.
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "client") return 2;
    Subsystem table(kBase, routines());
    auto client = Client::create(argv[2]);
    auto callbacks = Port::createReceiveRight();
    // Walks the body as whole words from byte 8, past the NDR record.
    callbacks->setMessageHandler([](Message m) {
        std::string words;
        for (size_t i = 8; i + 4 <= m.body.size(); i += 4) {
            // The top byte is widened to unsigned first, as shifting a value of 128 or more by 24
            // would overflow an int.
            uint32_t w =
                m.body[i] | (m.body[i + 1] << 8) | (m.body[i + 2] << 16) | (uint32_t(m.body[i + 3]) << 24);
            words += " " + std::to_string(w);
        }
        say("callback " + std::to_string(m.id) + words);
    });
    FieldValues out;
    // The 7 should come back in out[1], while out[2] is a number the server picks; out[0] is a
    // port.
    int32_t kr = client->call(table, kAttach, {callbacks, std::string("peer"), 7u, 9u}, out);
    if (kr != 0) {
        say("attach failed " + std::to_string(kr));
        return 1;
    }
    say("attached " + std::to_string(std::get<uint32_t>(out[2])) + " echo " +
        std::to_string(std::get<uint32_t>(out[1])));
    kr = client->call(table, kAdd, {40u, 2u}, out);
    // out is reused by all the calls, so each result is read only when kr is 0.
    say("add " + std::to_string(kr) + " " + (kr == 0 ? std::to_string(std::get<uint32_t>(out[0])) : ""));
    kr = client->call(table, kEcho, {std::string("hello")}, out);
    say("echo " + std::to_string(kr) + " " + (kr == 0 ? std::get<std::string>(out[0]) : ""));
    kr = client->call(table, kList, {3u}, out);
    say("list " + std::to_string(kr) + " " +
        (kr == 0 ? std::to_string(std::get<std::vector<uint8_t>>(out[0]).size()) : ""));
    kr = client->call(table, kWhoAmI, {}, out);
    say("whoami " + std::to_string(kr) + " " + (kr == 0 ? std::to_string(std::get<uint32_t>(out[0])) : ""));
    kr = client->call(table, kUnserved, {}, out);
    say("unserved " + std::to_string(kr));
    say("pid " + std::to_string(::getpid()));
    // Stays alive so that the callback port keeps working until the test kills the process.
    for (;;) ::pause();
}
