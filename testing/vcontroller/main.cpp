// vcontroller: runs virtual Bluetooth controllers sharing one air, for manual runs of the
// daemons against them and for tests that need the controllers in a separate process.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/ControlServer.h"
#include "testing/vcontroller/Controller.h"

using namespace zelko::testing::vcontroller;

namespace {

// Turns the command line into a set of controllers on one shared air, then blocks until a stop
// signal. Arguments are read in full before anything starts. Each transport spec is then handled
// in order: its options become textual control commands, a controller is added, the commands run
// on it, and only then does its transport open, so no host can reach a controller that is half
// configured. A wrong command line exits with 2, a transport or control socket that cannot be
// opened with 1, and a stop by signal with 0.
const char* kUsage =
    "usage: vcontroller [--time-scale X] [--control PATH] TRANSPORT[,OPTION]...\n"
    "  TRANSPORT is one of\n"
    "    socket:PATH   a Unix stream socket at PATH, one host at a time\n"
    "    pty[:LINK]    a pseudo-terminal (H4 over a serial line), LINK a symbolic link to it\n"
    "    fifo:BASE     the named pipes BASE-in (host to controller) and BASE-out\n"
    "  OPTION sets what that controller reports and does:\n"
    "    address=AA:BB:CC:DD:EE:FF   its address\n"
    "    features=HEX16              LMP features page 0 (features2=HEX16: page 2)\n"
    "    le-features=HEX16           LE features\n"
    "    unlist=OPCODE[+OPCODE...]   commands left out of its Supported Commands\n"
    "    run-unlisted                commands left out still run (default: Unknown HCI Command)\n"
    "    family-b                    answers the maker's family of vendor commands\n"
    "    family-a                    answers the chip vendor's family of vendor commands\n"
    "    le-only                     LE only: BR/EDR Not Supported, no classic-only commands\n"
    "    no-auto-length, no-auto-phy on new LE links, no data length update or move to LE 2M\n"
    "                                of its own\n"
    "  Each TRANSPORT starts one controller; all of them share one air. --time-scale multiplies\n"
    "  radio timings (default 1: real time). --control serves the control commands on PATH.\n"
    "  Prints one line per controller, then \"ready\"; runs until SIGINT or SIGTERM.\n";

int usage(const char* why) {
    // Null means help was asked for, so the text goes to stdout with status 0; otherwise the
    // reason and the text go to stderr. main returns the result as its exit status.
    if (!why) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fprintf(stderr, "vcontroller: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    std::string control;
    std::vector<std::string> specs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(nullptr);
        if (a == "--time-scale" || a == "--control") {
            if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
            std::string v = argv[++i];
            if (a == "--control") {
                control = v;
            } else {
                char* end = nullptr;
                scale = std::strtod(v.c_str(), &end);
                // `*end` rejects trailing text such as "2x". An empty value parses as 0 and fails
                // the second test, which is written as a negation so that NaN fails too.
                if (*end || !(scale > 0)) return usage("--time-scale needs a positive number");
            }
            continue;
        }
        if (!a.empty() && a[0] == '-') return usage(("unknown option " + a).c_str());
        specs.push_back(a);
    }
    if (specs.empty()) return usage("no controllers given");

    // Signals are taken synchronously by this thread; the air's thread must not see them.
    sigset_t set;
    // Must come before the air is built: a new thread inherits the signal mask of its creator, and
    // sigwait below needs these signals blocked.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Port writes to pipes with plain write(); with SIGPIPE ignored, a vanished reader shows up as
    // an error that Port::flush handles instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    Air air(Air::Options{scale});
    std::unique_ptr<ControlServer> server;
    // Runs option commands in-process and never listens, so options work without --control. Both
    // servers are declared after the air they refer to and are therefore destroyed before it.
    ControlServer settings(air);
    for (const std::string& spec : specs) {
        std::string transport = spec, options;
        if (size_t comma = spec.find(','); comma != std::string::npos) {
            transport = spec.substr(0, comma);
            options = spec.substr(comma + 1);
        }
        // Options are control commands on this controller, so both take the same values.
        std::vector<std::string> commands;
        // Takes one option per pass. A trailing comma is harmless, but an empty option in the
        // middle, as in "pty,,le-only", ends up as a bad option.
        while (!options.empty()) {
            size_t comma = options.find(',');
            std::string o = options.substr(0, comma);
            options = comma == std::string::npos ? "" : options.substr(comma + 1);
            size_t eq = o.find('=');
            std::string key = o.substr(0, eq), value = eq == std::string::npos ? "" : o.substr(eq + 1);
            if ((key == "run-unlisted" || key == "family-b" || key == "family-a" ||
                 key == "le-only") && eq == std::string::npos) {
                // "N" holds the place of the controller's index, which is unknown until the
                // controller is added below.
                commands.push_back(key + " N on");
                continue;
            }
            if ((key == "no-auto-length" || key == "no-auto-phy") && eq == std::string::npos) {
                // Dropping the first three characters turns "no-auto-phy" into "auto-phy N off".
                commands.push_back(key.substr(3) + " N off");
                continue;
            }
            if (eq == std::string::npos || value.empty())
                return usage(("bad option " + o + " in " + spec).c_str());
            if (key == "address" || key == "le-features") {
                commands.push_back(key + " N " + value);
            } else if (key == "features" || key == "features2") {
                commands.push_back(std::string("features N ") + (key == "features" ? "0 " : "2 ") + value);
            } else if (key == "unlist") {
                // Commas already separate options, so the list uses '+': "unlist=A+B" becomes
                // "unlist N A B".
                for (char& ch : value)
                    if (ch == '+') ch = ' ';
                commands.push_back("unlist N " + value);
            } else {
                return usage(("unknown option " + key + " in " + spec).c_str());
            }
        }
        Controller& c = air.addController();
        for (std::string& command : commands) {
            // The first " N" is always the placeholder, since it directly follows a key without
            // spaces; a value containing " N" stays untouched. For index 1, "le-only N on" becomes
            // "le-only 1 on".
            command.replace(command.find(" N"), 2, " " + std::to_string(c.index()));
            std::string answer = settings.run(command);
            if (answer.rfind("ok", 0) != 0) return usage((answer + " in " + spec).c_str());
        }
        std::string error, where;
        bool ok = false;
        if (transport.rfind("socket:", 0) == 0 && transport.size() > 7) {
            where = transport.substr(7);
            ok = c.listenUnix(where, &error);
        } else if (transport == "pty" || transport.rfind("pty:", 0) == 0) {
            where = c.openPty(transport.size() > 4 ? transport.substr(4) : "", &error);
            // openPty returns the link or the terminal's name, and an empty string on failure.
            // "pty:" with nothing after it counts as no link.
            ok = !where.empty();
        } else if (transport.rfind("fifo:", 0) == 0 && transport.size() > 5) {
            where = transport.substr(5);
            ok = c.openFifos(where, &error);
        } else {
            return usage(("bad transport " + spec).c_str());
        }
        if (!ok) {
            std::fprintf(stderr, "vcontroller: %s\n", error.c_str());
            return 1;
        }
        std::printf("controller %zu %s %s\n", c.index(), c.address().toString().c_str(),
                    c.transportDescription().c_str());
    }
    if (!control.empty()) {
        server = std::make_unique<ControlServer>(air);
        std::string error;
        if (!server->listen(control, &error)) {
            std::fprintf(stderr, "vcontroller: %s\n", error.c_str());
            return 1;
        }
        std::printf("control %s\n", control.c_str());
    }
    std::printf("ready\n");
    // stdout is fully buffered when it is a pipe, so without the flush a parent process waiting
    // for "ready" would wait forever while this one sleeps in sigwait.
    std::fflush(stdout);
    int sig = 0;
    // A signal that arrived during startup has stayed pending and is picked up here at once.
    // Returning normally runs the destructors of the servers and the air, which death by the
    // signal would skip.
    sigwait(&set, &sig);
    return 0;
}
