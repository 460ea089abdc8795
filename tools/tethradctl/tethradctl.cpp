// tethradctl: a client of tethrad's call service "com.zelko.server.bluetooth".
//
//   tethradctl [--client NAME] [--timeout MS] list
//   tethradctl [--client NAME] [--timeout MS] ROUTINE [ARG...]
//   tethradctl [--client NAME] [--timeout MS] - | @FILE
//   tethradctl [--client NAME] [--timeout MS] agent accept|reject [PIN]
//
// The second form attaches a session, calls ROUTINE (by name) with ARGs typed by its fields,
// prints the result and every reply value, and detaches. "-" reads commands from standard
// input (@FILE from FILE), one per line, in one session: "ROUTINE [ARG...]", "attach [NAME]", "detach",
// "list", "quit". "@session" and "@device" stand for the attached session and its default local device,
// "@agent" for the agent the last BTDiscoveryAgentCreate or BTPairingAgentCreate made, "@manager" for the
// accessory manager BTAccessoryManagerGetDefault answered, "@found" for the first device of the
// last device list answered (or the device BTDeviceFromAddress or BTAccessoryManagerRegisterDevice answered).
// Callbacks the daemon sends to the session are printed as "callback" lines.
// "agent" registers the session as a pairing agent, prints every callback it gets and answers
// each request: a confirmation or passkey display accepted or rejected as told, a PIN request
// with PIN (rejected without one). It runs until SIGINT or SIGTERM.
// Exit status: 0 every call answered 0, 1 a call answered otherwise (or the daemon did not
// answer), 2 bad usage, routine or argument.
// g++ 12 at -O2 warns falsely about the variant temporaries of the argument lists.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "Server/core/RpcInterface.h"
#include "platform/cli/CommandLine.h"
#include "platform/machrpc/Rpc.h"
#include "platform/tavel/Socket.h"
#include "tools/tethradctl/CallText.h"
#include "tools/tethradctl/SdpText.h"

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
    "       tethradctl [--client NAME] [--timeout MS] agent accept|reject [PIN]\n"
    "       tethradctl sdp ADDRESS   the SDP records tethrad keeps for the classic device ADDRESS\n"
    "  Calls routines of tethrad's call service com.zelko.server.bluetooth in one session and prints\n"
    "  each result and reply value; callbacks the daemon sends arrive as \"callback\" lines.\n"
    "  ARG: a number, @session, @device, @agent, @manager, @found, n numbers joined by commas, a text, or "
    "hex\n"
    "  bytes (\"-\" for none); \"tethradctl list\" lists the routines and what they take. Command lines\n"
    "  read from standard input or FILE: \"ROUTINE [ARG...]\", \"attach [NAME]\", \"detach\", \"list\", "
    "\"quit\".\n"
    "  \"agent\" registers as the pairing agent (entitlement com.zelko.server.bluetooth.pairing), prints\n"
    "  the callbacks it gets and answers each confirmation or passkey display (accept or reject) and\n"
    "  each PIN request (with PIN, else rejected) until SIGINT or SIGTERM.\n"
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
        callbacks_->setMessageHandler([this](Message m) { received(std::move(m)); });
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
        if (r == 0 &&
            (*id == tethradctl::routineByName("BTDiscoveryAgentCreate") ||
             *id == tethradctl::routineByName("BTPairingAgentCreate")) &&
            out.size() > 1 && std::holds_alternative<uint32_t>(out[1]))
            handles_.agent = std::get<uint32_t>(out[1]);
        if (r == 0 && *id == tethradctl::routineByName("BTAccessoryManagerGetDefault") && out.size() == 1 &&
            std::holds_alternative<uint32_t>(out[0]))
            handles_.manager = std::get<uint32_t>(out[0]);
        if (auto found = r == 0 ? tethradctl::foundDevice(*id, out) : std::nullopt) handles_.found = found;
        return r == 0 ? 0 : 1;
    }

    // The pairing agent: registers, then answers what arrives until `stop` is set. The exit
    // status as run() earns it.
    int runAgent(bool accept, const std::optional<std::string>& pin, const std::atomic<bool>& stop) {
        {
            std::lock_guard<std::mutex> lock(agentMutex_);
            agentMode_ = true;
        }
        if (attach("") != 0) return 1;
        FieldValues out;
        // The callback words name which callback a message is for; the third is not used.
        const std::vector<uint32_t> table = {kStatusWord, kPincodeWord, 0, kConfirmWord, kPasskeyWord};
        uint32_t agent = 0;
        if (call(*tethradctl::routineByName("BTPairingAgentCreate"), {*handles_.session, table, 0u}, out, true))
            return 1;
        agent = std::get<uint32_t>(out[1]);
        if (call(*tethradctl::routineByName("BTPairingAgentStart"), {agent}, out, true)) return 1;
        while (true) {
        // A daemon that ends (or restarts) takes the registration with it: the agent would
        // answer nobody, so it says so and ends (the wait below looks at least every 200 ms).
        // The flag is shared, as the connection may report after this session is gone.
        client_->setServerGoneHandler([gone = serverGone_] { *gone = true; });
            Message m;
            {
                std::unique_lock<std::mutex> lock(agentMutex_);
                agentCv_.wait_for(lock, std::chrono::milliseconds(200),
                                  [&] { return !pending_.empty() || stop || *serverGone_; });
                if (*serverGone_) {
                    lock.unlock();
                    complain("tethrad went away: the pairing agent is registered no more");
                    handles_ = {};
                    return 1;
                }
                if (pending_.empty()) {
                    if (stop) break;
                    continue;
                }
                m = std::move(pending_.front());
                pending_.pop_front();
            }
            answer(m, agent, accept, pin);
        }
        call(*tethradctl::routineByName("BTPairingAgentDestroy"), {agent}, out, true);
        return 0;
    }

  private:
    static constexpr uint32_t kStatusWord = 1, kPincodeWord = 2, kConfirmWord = 4, kPasskeyWord = 5;

    static std::vector<uint32_t> bodyWords(const Message& m) {
        std::vector<uint32_t> w;
        for (size_t i = 8; i + 4 <= m.body.size(); i += 4)
            w.push_back(m.body[i] | (m.body[i + 1] << 8) | (m.body[i + 2] << 16) | (uint32_t(m.body[i + 3]) << 24));
        return w;
    }

    void answer(const Message& m, uint32_t agent, bool accept, const std::optional<std::string>& pin) {
        std::vector<uint32_t> w = bodyWords(m);
        if (w.size() < 4 || w[1] != agent) return;
        FieldValues out;
        uint32_t device = w[2];
        switch (w[0]) {
            case kPincodeWord:
                say("pairing agent: PIN request for device " + std::to_string(device) +
                    (pin ? ": answering with the PIN" : ": rejecting"));
                call(*tethradctl::routineByName("BTPairingAgentSetPincode"), {agent, device, pin.value_or("")}, out,
                     true);
                break;
            case kConfirmWord:
            case kPasskeyWord:
                say(std::string("pairing agent: ") + (w[0] == kConfirmWord ? "confirmation" : "passkey display") +
                    " of " + std::to_string(w[3]) + " for device " + std::to_string(device) + ": " +
                    (accept ? "accepting" : "rejecting"));
                call(*tethradctl::routineByName("BTPairingAgentAcceptSSP"), {agent, device, accept ? 0u : 1u}, out,
                     true);
                break;
            default:
                break;
        }
    }

    void received(Message m) {
        say(tethradctl::callbackLine(m));
        std::lock_guard<std::mutex> lock(agentMutex_);
        if (!agentMode_) return;
        pending_.push_back(std::move(m));
        agentCv_.notify_all();
    }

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
    // Agent mode: the callbacks the port received, answered on the main thread.
    std::mutex agentMutex_;
    std::condition_variable agentCv_;
    std::deque<Message> pending_;
    bool agentMode_ = false;
    std::shared_ptr<std::atomic<bool>> serverGone_ = std::make_shared<std::atomic<bool>>(false);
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
    const std::string first = args.operands[0];
    if (first == "sdp") {
        if (args.operands.size() != 2) return kProgram.usageError("sdp takes one ADDRESS");
        if (!tethradctl::isDeviceAddress(args.operands[1]))
            return kProgram.usageError("not a device address: \"" + args.operands[1] + "\"");
        std::string why;
        auto text = tethradctl::cachedSdpRecordsText(args.operands[1], why);
        if (!text) return kProgram.failure(why);
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    if (first == "agent") {
        const auto& ops = args.operands;
        if (ops.size() < 2 || ops.size() > 3 || (ops[1] != "accept" && ops[1] != "reject"))
            return kProgram.usageError("agent takes accept or reject and an optional PIN");
        std::optional<std::string> pin;
        if (ops.size() == 3) pin = ops[2];
        // The signals are taken by one thread; every other thread (the port's among them) has
        // them blocked from here on.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        static std::atomic<bool> stop{false};
        std::thread([signals] {
            int sig = 0;
            sigwait(&signals, &sig);
            stop = true;
        }).detach();
        Session session(clientName, std::chrono::milliseconds(timeoutMs));
        int status = session.runAgent(ops[1] == "accept", pin, stop);
        if (session.detach() != 0) status = std::max(status, 1);
        return status;
    }
    Session session(clientName, std::chrono::milliseconds(timeoutMs));
    int status = 0;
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
