// tethradctl: a client of tethrad's call service "com.zelko.server.bluetooth".
//
//   tethradctl [--client NAME] [--timeout MS] list
//   tethradctl [--client NAME] [--timeout MS] ROUTINE [ARG...]
//   tethradctl [--client NAME] [--timeout MS] - | @FILE
//
// The second form attaches a session, calls ROUTINE (by name) with ARGs typed by its fields,
// prints the result and every reply value, and detaches. "-" reads commands from standard
// input (@FILE from FILE), one per line, in one session: "ROUTINE [ARG...]", "attach [NAME]", "detach",
// "list", "quit". "@session" and "@device" stand for the attached session and its default local device,
// "@agent" for the discovery agent the last BTDiscoveryAgentCreate made, "@found" for the first device of the
// last device list answered (or the device BTDeviceFromAddress answered).
// Callbacks the daemon sends to the session are printed as "callback" lines.
// Exit status: 0 every call answered 0, 1 a call answered otherwise (or the daemon did not
// answer), 2 bad usage, routine or argument.
// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Server/core/RpcInterface.h"
#include "platform/cli/CommandLine.h"
#include "platform/machrpc/Rpc.h"
#include "platform/tavel/Socket.h"
#include "tools/tethradctl/CallText.h"

using namespace platform::machrpc;

namespace {

std::mutex g_out;
void say(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(s.c_str(), stdout);
    if (s.empty() || s.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}
void complain(const std::string& s) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fprintf(stderr, "tethradctl: %s\n", s.c_str());
}

const platform::cli::Program kProgram(
    "tethradctl",
    "usage: tethradctl [--client NAME] [--timeout MS] list\n"
    "       tethradctl [--client NAME] [--timeout MS] ROUTINE [ARG...]\n"
    "       tethradctl [--client NAME] [--timeout MS] - | @FILE   (one command a line)\n"
    "  Calls routines of tethrad's call service com.zelko.server.bluetooth in one session and prints\n"
    "  each result and reply value; callbacks the daemon sends arrive as \"callback\" lines.\n"
    "  ARG: a number, @session, @device, @agent, @found, n numbers joined by commas, a text, or hex\n"
    "  bytes (\"-\" for none); \"tethradctl list\" lists the routines and what they take. Command lines\n"
    "  read from standard input or FILE: \"ROUTINE [ARG...]\", \"attach [NAME]\", \"detach\", \"list\", \"quit\".\n"
    "  --client NAME  the session's client name (default tethradctl)\n"
    "  --timeout MS   wait at most MS milliseconds for each answer (default 10000)\n"
    "Exit status: 0 every call answered 0, 1 a call answered otherwise (or the daemon did not\n"
    "answer), 2 bad usage, routine or argument.\n");

class Session {
  public:
    Session(std::string clientName, std::chrono::milliseconds timeout)
        : clientName_(std::move(clientName)),
          timeout_(timeout),
          client_(Client::create(rpc::kServiceName)),
          callbacks_(Port::createReceiveRight()) {
        callbacks_->setMessageHandler([](Message m) { say(tethradctl::callbackLine(m)); });
    }

    // 0 on success, else the call's result (already printed).
    int32_t attach(const std::string& name) {
        if (handles_.session) return 0;
        FieldValues out;
        int32_t r =
            call(rpc::kBTSessionAttach, {callbacks_, name.empty() ? clientName_ : name, 0u, 0u}, out, false);
        if (r == 0 && out.size() == 3) {
            handles_.session = std::get<uint32_t>(out[2]);
            say("attached session " + std::to_string(*handles_.session));
        }
        if (r == kMigServerDied) {
            int fd = platform::tavel::socket::connectTo(platform::tavel::socket::servicePath(rpc::kServiceName));
            if (fd >= 0)
                ::close(fd);
            else
                complain(platform::tavel::socket::unservedServiceText(rpc::kServiceName));
        }
        return r;
    }
    int32_t detach() {
        if (!handles_.session) return 0;
        FieldValues out;
        int32_t r = call(rpc::kBTSessionDetach, {*handles_.session}, out, false);
        if (r == 0) say("detached session " + std::to_string(*handles_.session));
        handles_ = {};
        return r;
    }

    // Runs one command line's words; the exit status it earns (0, 1 or 2).
    int run(const std::vector<std::string>& words) {
        if (words.empty()) return 0;
        const std::string& verb = words[0];
        if (verb == "list") {
            say(tethradctl::routineList());
            return 0;
        }
        if (verb == "attach" || verb == "BTSessionAttach")
            return attach(words.size() > 1 ? words[1] : "") ? 1 : 0;
        if (verb == "detach" || verb == "BTSessionDetach") return detach() ? 1 : 0;
        auto id = tethradctl::routineByName(verb);
        if (!id) {
            complain("no routine \"" + verb + "\" (\"tethradctl list\" lists them)");
            return 2;
        }
        std::vector<std::string> args(words.begin() + 1, words.end());
        bool wantsDevice = false;
        for (const auto& a : args) wantsDevice = wantsDevice || a.find("@device") != std::string::npos;
        FieldValues in;
        std::string error;
        // Arguments are checked before a session is attached for them: the handles a call
        // names are taken as known here, and read for real below.
        tethradctl::Handles assumed = handles_;
        if (!assumed.session) assumed.session = 0;
        if (wantsDevice && !assumed.device) assumed.device = 0;
        if (!tethradctl::parseArguments(*id, args, assumed, callbacks_, in, error)) {
            complain(error);
            return 2;
        }
        if (attach("") != 0) return 1;
        if (wantsDevice && !handles_.device) {
            FieldValues out;
            if (int32_t r = call(rpc::kBTLocalDeviceGetDefault, {*handles_.session}, out, true))
                return r ? 1 : 0;
            handles_.device = std::get<uint32_t>(out[0]);
        }
        if (!tethradctl::parseArguments(*id, args, handles_, callbacks_, in, error)) {
            complain(error);
            return 2;
        }
        FieldValues out;
        int32_t r = call(*id, in, out, true);
        if (r == 0 && *id == tethradctl::routineByName("BTDiscoveryAgentCreate") && out.size() > 1 &&
            std::holds_alternative<uint32_t>(out[1]))
            handles_.agent = std::get<uint32_t>(out[1]);
        if (auto found = r == 0 ? tethradctl::foundDevice(*id, out) : std::nullopt) handles_.found = found;
        return r == 0 ? 0 : 1;
    }

  private:
    int32_t call(uint32_t id, const FieldValues& in, FieldValues& out, bool print) {
        int32_t r = client_->call(rpc::clientSubsystem(), id, in, out, timeout_);
        if (print || r != 0) say(tethradctl::formatResult(id, r, out));
        return r;
    }

    std::string clientName_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<Client> client_;
    std::shared_ptr<Port> callbacks_;
    tethradctl::Handles handles_;
};

}  // namespace

int main(int argc, char** argv) {
    platform::cli::Arguments args;
    if (auto end = kProgram.parse(argc, argv, 1, {{"--client", true}, {"--timeout", true}}, args)) return *end;
    long timeoutMs = 10000;
    if (args.has("--timeout"))
        if (auto end = kProgram.positiveNumber("--timeout", args.value("--timeout"), timeoutMs)) return *end;
    const std::string clientName = args.value("--client", "tethradctl");
    if (args.operands.empty()) return kProgram.usageError("no ROUTINE, list, - or @FILE given");
    Session session(clientName, std::chrono::milliseconds(timeoutMs));
    int status = 0;
    const std::string first = args.operands[0];
    if (first == "-" || first[0] == '@') {
        std::ifstream file;
        if (first != "-") {
            file.open(first.substr(1));
            if (!file) {
                complain("cannot read " + first.substr(1));
                return 2;
            }
        }
        std::istream& commands = first == "-" ? std::cin : file;
        std::string line;
        while (std::getline(commands, line)) {
            std::istringstream in(line);
            std::vector<std::string> words;
            for (std::string w; in >> w;) words.push_back(w);
            if (!words.empty() && (words[0] == "quit" || words[0] == "exit")) break;
            status = std::max(status, session.run(words));
        }
    } else {
        status = session.run(args.operands);
    }
    if (session.detach() != 0) status = std::max(status, 1);
    return status;
}
