// A real RPC client of the daemon, for the tests: `rpc_client SERVICE FIFO` reads commands
// from FIFO, one per line, and prints one line per answer and per callback it receives.
//   attach NAME                  -> "attach <code> <session> <echo>"
//   call <id> <arguments...>     -> "result <code> <out values...>" (words in hexadecimal or
//                                   decimal; "-" is an empty string; out-of-line bytes are
//                                   empty unless given as "hex:0A0B...")
//   flood <id> <session> <count> <base>
//                                -> "flood <answered 0> <answered 7> <other>": <count> calls of
//                                   a (session word, address words) routine, for the addresses
//                                   base, base + 1, ...
//   exit
// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "Server/core/RpcInterface.h"
#include "platform/machrpc/Rpc.h"
#include "tools/tethradctl/CallText.h"

using namespace platform::machrpc;

namespace {
std::mutex g_out;
void say(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_out);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}
uint32_t number(const std::string& s) {
    return static_cast<uint32_t>(std::stoul(s, nullptr, 0));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const Subsystem& table = rpc::clientSubsystem();
    auto client = Client::create(argv[1]);
    auto callbacks = Port::createReceiveRight();
    callbacks->setMessageHandler([](Message m) { say(tethradctl::callbackLine(m)); });
    say("ready " + std::to_string(::getpid()));
    std::ifstream commands(argv[2]);
    std::string command;
    while (std::getline(commands, command)) {
        std::istringstream in(command);
        std::string verb;
        in >> verb;
        if (verb == "exit") return 0;
        if (verb == "attach") {
            std::string name;
            in >> name;
            FieldValues out;
            int32_t kr = client->call(table, rpc::kBTSessionAttach, {callbacks, name, 7u, 9u}, out);
            if (kr != 0) {
                say("attach " + std::to_string(kr));
                continue;
            }
            say("attach 0 " + std::to_string(std::get<uint32_t>(out[2])) + " " +
                std::to_string(std::get<uint32_t>(out[1])));
        } else if (verb == "flood") {
            std::string idText, session, count, base;
            in >> idText >> session >> count >> base;
            const uint32_t id = number(idText), n = number(count), first = number(base);
            uint32_t ok = 0, refused = 0, other = 0;
            for (uint32_t i = 0; i < n; ++i) {
                FieldValues out;
                const uint32_t a = first + i;
                const int32_t kr = client->call(table, id, {number(session), std::vector<uint32_t>{a, 0}}, out);
                (kr == 0 ? ok : kr == 7 ? refused : other)++;
            }
            say("flood " + std::to_string(ok) + " " + std::to_string(refused) + " " + std::to_string(other));
        } else if (verb == "call") {
            std::string idText;
            in >> idText;
            uint32_t id = number(idText);
            const Routine* r = table.routine(id);
            FieldValues args;
            std::string token;
            for (const Field& f : r ? r->request : std::vector<Field>{}) {
                if (f.kind == FieldKind::Word) {
                    in >> token;
                    args.push_back(number(token));
                } else if (f.kind == FieldKind::Words) {
                    std::vector<uint32_t> w;
                    for (uint32_t i = 0; i < f.count; ++i) {
                        in >> token;
                        w.push_back(number(token));
                    }
                    args.push_back(w);
                } else if (f.kind == FieldKind::String) {
                    in >> token;
                    args.push_back(token == "-" ? std::string() : token);
                } else if (f.kind == FieldKind::OutOfLine) {
                    std::vector<uint8_t> bytes;
                    const auto at = in.tellg();
                    if (in >> token && token.rfind("hex:", 0) == 0) {
                        for (size_t i = 4; i + 1 < token.size(); i += 2)
                            bytes.push_back(static_cast<uint8_t>(std::stoul(token.substr(i, 2), nullptr, 16)));
                    } else {
                        in.clear();
                        in.seekg(at);
                    }
                    args.push_back(bytes);
                } else {
                    args.push_back(callbacks);
                }
            }
            FieldValues out;
            int32_t kr = client->call(table, id, args, out);
            std::ostringstream line;
            line << "result " << kr;
            for (const auto& v : out) {
                if (auto* w = std::get_if<uint32_t>(&v)) line << " " << *w;
                if (auto* ws = std::get_if<std::vector<uint32_t>>(&v))
                    for (uint32_t w : *ws) line << " " << w;
                if (auto* s = std::get_if<std::string>(&v)) line << " " << *s;
                if (auto* b = std::get_if<std::vector<uint8_t>>(&v)) {
                    static const char* digits = "0123456789ABCDEF";
                    line << " hex:";
                    for (uint8_t c : *b) line << digits[c >> 4] << digits[c & 15];
                }
            }
            say(line.str());
        }
    }
    return 0;
}
