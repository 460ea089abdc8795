// peerhost: the run's second device (see PeerHost.h), and "peerhost ctl", its client.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "stack/core/stack_init.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/peerhost/PeerHost.h"

namespace {

using Clock = std::chrono::steady_clock;

// Depending on whether the first argument is "ctl", main sends one command line to a running peer
// or becomes that peer. The peer starts the stack and the chosen role's modules, then serves a
// Unix socket from a single poll loop that also polls the modules and takes stop signals. Each
// connection is a Client whose input is cut at newlines and handed to the Host; a command that
// waits parks its client until a matching event or a time-out. Answers are text lines, and the
// client reads until "ok" or a line starting with "error ".
const char* kUsage =
    "usage: peerhost [--control PATH] [--transport SELECTION] [--role watch|accessory|earbuds]\n"
    "       peerhost ctl [--control PATH] COMMAND [ARG]...\n"
    "The first form runs the peer: a host stack on the controller BT_HCI_TRANSPORT (or\n"
    "--transport) names, \"Peer Watch\", discoverable and connectable, advertising over LE,\n"
    "answering pairing and serving SDP records; it takes commands on the control socket\n"
    "(default $ZELKO_ROOT/var/run/peer.control) and stops on SIGTERM or SIGINT.\n"
    "--role accessory runs \"Peer Buds\" instead: the classic device and an earbud accessory\n"
    "(its control service's SDP record, transport and scripted control messages), which can\n"
    "also be a Quasp accessory; --role earbuds, \"Peer Buds\" that also play audio: the\n"
    "accessory with the audio sink, the hands-free unit and the maker's device-ID record of\n"
    "in-ear earbuds.\n"
    "The second sends one command and prints the answer; \"peerhost ctl help\" lists them.\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad usage.\n";

// An empty reason means help was asked for: the text goes to stdout with status 0. Otherwise the
// reason and the text go to stderr with status 2.
int usage(const std::string& why) {
    if (!why.empty()) fprintf(stderr, "peerhost: %s\n", why.c_str());
    fputs(kUsage, why.empty() ? stdout : stderr);
    return why.empty() ? 0 : 2;
}

std::string defaultControl() {
    const char* root = getenv("ZELKO_ROOT");
    return std::string(root ? root : "") + "/var/run/peer.control";
}

// Fails unless the path and its terminating NUL both fit; with Linux's 108-byte sun_path the
// longest path is 107 characters.
bool socketAddress(const std::string& path, sockaddr_un* a) {
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path) return false;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool writeAll(int fd, const std::string& text) {
    for (size_t off = 0; off < text.size();) {
        // send may take only part of the text, hence the offset. MSG_NOSIGNAL makes a connection
        // closed by the other end an error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// ---- the client -----------------------------------------------------------------------------

int runClient(const std::string& control, const std::string& line) {
    sockaddr_un a;
    if (!socketAddress(control, &a)) {
        fprintf(stderr, "peerhost: control socket path too long: %s\n", control.c_str());
        return 1;
    }
    // A peer that is still starting gets a few seconds to open its socket.
    int fd = -1;
    for (int tries = 0; fd < 0; ++tries) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        // Saved first, because close may change errno.
        const int why = errno;
        close(fd);
        fd = -1;
        // ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on; both can pass
        // while a peer starts. Tries 0 to 49 each sleep 100 ms and try 50 gives up, so about five
        // seconds. Other errors end at once.
        if ((why != ENOENT && why != ECONNREFUSED) || tries >= 50) {
            fprintf(stderr, "peerhost: no peer on %s: %s\n", control.c_str(), strerror(why));
            return 1;
        }
        usleep(100000);
    }
    if (fd < 0) {
        fprintf(stderr, "peerhost: cannot make a socket: %s\n", strerror(errno));
        return 1;
    }
    if (!writeAll(fd, line + "\n")) {
        fprintf(stderr, "peerhost: cannot write to %s\n", control.c_str());
        return 1;
    }
    std::string pending;
    for (;;) {
        size_t nl;
        // One read may bring several lines or part of one, so complete lines are used up first and
        // the rest stays in pending for the next read.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string l = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (l == "ok") return 0;
            if (l.rfind("error ", 0) == 0) {
                fprintf(stderr, "peerhost: %s\n", l.c_str() + 6);
                // A command (or a word of one) the peer does not know is bad usage, not a refusal.
                if (l.rfind("error unknown ", 0) == 0) {
                    fputs(kUsage, stderr);
                    return 2;
                }
                return 1;
            }
            printf("%s\n", l.c_str());
        }
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            fprintf(stderr, "peerhost: the peer closed the connection before answering\n");
            return 1;
        }
        pending.append(buf, size_t(n));
    }
}

// ---- the peer -------------------------------------------------------------------------------

struct Client {
    // While waiting is set the socket is not read, and lines already received stay in "in". The
    // prefix and deadline mean something only during a wait.
    int fd = -1;
    std::string in;
    bool waiting = false;
    std::string prefix;
    Clock::time_point deadline;
};

// A wait that is over: its event, or the time-out.
bool finishWait(Client& c) {
    peerhost::Host& host = peerhost::Host::instance();
    for (const auto& [n, text] : host.eventsFrom(host.clearedAt())) {
        if (text.rfind(c.prefix, 0) != 0) continue;
        c.waiting = false;
        return writeAll(c.fd, std::to_string(n) + " " + text + "\nok\n");
    }
    if (Clock::now() < c.deadline) return true;
    c.waiting = false;
    return writeAll(c.fd, "error timed out waiting for an event starting with \"" + c.prefix + "\"\n");
}

// Runs the complete lines a client sent; false when it is to be dropped.
bool serveClient(Client& c) {
    size_t nl;
    while (!c.waiting && (nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        // Lets a client end its lines with CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        int seconds = 0;
        peerhost::Lines out = peerhost::Host::instance().command(line, &c.waiting, &c.prefix, &seconds);
        if (c.waiting) {
            c.deadline = Clock::now() + std::chrono::seconds(seconds);
            // Checked at once, since the event may already be recorded; with a wait of 0 seconds
            // this is the only look before the time-out answer.
            return finishWait(c);
        }
        std::string text;
        for (const std::string& l : out) text += l + "\n";
        if (!writeAll(c.fd, text)) return false;
    }
    // Only an unfinished line is left here: 4095 bytes are kept for more input, 4096 drop the
    // client.
    return c.in.size() < 4096;  // no line that long is a command
}

int runPeer(const std::string& control) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Blocked before any thread exists, because new threads inherit the mask. A thread with these
    // signals unblocked could take one with its default action and end the process without the
    // clean-up below.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    sockaddr_un a;
    if (sigfd < 0 || !socketAddress(control, &a)) {
        fprintf(stderr, "peerhost: cannot set up (signals, or control socket path too long)\n");
        return 1;
    }

    // The start-up waits for the controller, which may never answer (it can go away in the
    // middle), so a stop asked for meanwhile is taken here: there is nothing to undo yet.
    int started = eventfd(0, EFD_CLOEXEC);
    if (started < 0) {
        fprintf(stderr, "peerhost: cannot set up: %s\n", strerror(errno));
        return 1;
    }
    std::thread startWatch([sigfd, started] {
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {started, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        signalfd_siginfo info;
        // If start-up has ended too, the signal is left unread in sigfd, where the main loop finds
        // it and stops in the ordinary way.
        if ((fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN) &&
            read(sigfd, &info, sizeof info) == sizeof info) {
            printf("peer: stopping on %s while starting\n", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
            fflush(stdout);
            // Skips exit handlers and static destructors, which would otherwise run while the main
            // thread is still inside the start-up; that is why stdout is flushed by hand.
            _exit(0);
        }
    });
    // Has to run on every path out once the thread exists, as destroying a joinable std::thread
    // terminates the process. The descriptor is closed after the join because the thread polls it.
    auto endStartWatch = [&] {
        const uint64_t one = 1;
        (void)!write(started, &one, sizeof one);
        startWatch.join();
        close(started);
    };
    if (OI_StackWrapper_Init(1, nullptr) != OI_OK) {
        endStartWatch();
        fprintf(stderr, "peerhost: the host stack did not start\n");
        return 1;
    }
    peerhost::Host& host = peerhost::Host::instance();
    OI_StackLock();
    std::string error;
    // Modules start in table order under the stack lock, and the first failure ends the loop. It
    // is recognised below by the error text, so a failing start must set one.
    for (const peerhost::Module* m : peerhost::modules()) {
        if (m->start && !m->start(host, &error)) break;
    }
    OI_StackUnlock();
    endStartWatch();
    if (!error.empty()) {
        fprintf(stderr, "peerhost: %s\n", error.c_str());
        OI_StackWrapper_Terminate();
        return 1;
    }

    struct stat st;
    // A socket file left by an earlier run would make bind fail with "address in use". Anything
    // that is not a socket is left alone, and bind then reports it.
    if (lstat(control.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(control.c_str());
    // Non-blocking, so that accept4 cannot stall the loop if a connection disappears after poll
    // reported it.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 8) != 0) {
        fprintf(stderr, "peerhost: cannot listen on %s: %s\n", control.c_str(), strerror(errno));
        OI_StackWrapper_Terminate();
        return 1;
    }
    printf("peer: \"%s\" is up; control socket %s\n", host.name.c_str(), control.c_str());
    fflush(stdout);

    std::list<Client> clients;
    int stopSignal = 0;
    while (!stopSignal) {
        // Rebuilt each round: entry 0 is the signals, 1 the listener, and the clients follow from
        // 2 in list order.
        std::vector<pollfd> fds = {{sigfd, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Client& c : clients) fds.push_back({c.fd, short(c.waiting ? 0 : POLLIN), 0});
        // The 50 ms limit keeps modules polled and wait deadlines checked when no descriptor is
        // active.
        poll(fds.data(), fds.size(), 50);
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(sigfd, &info, sizeof info) == sizeof info) stopSignal = int(info.ssi_signo);
        }
        // Polled before the clients are served, so events raised here can end a wait in the same
        // round.
        OI_StackLock();
        for (const peerhost::Module* m : peerhost::modules())
            if (m->poll) m->poll(host);
        OI_StackUnlock();
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}, false, {}, {}});
        }
        size_t i = 2;
        // The index advances even when a client is erased, to stay in step with fds: with clients
        // A and B, dropping A still leaves B at entry 3. A client accepted this round has no
        // entry, and the size check below leaves it for the next one.
        for (auto it = clients.begin(); it != clients.end(); ++i) {
            Client& c = *it;
            bool keep = true;
            if (c.waiting) {
                // Once the wait is answered, commands that were buffered behind it run now,
                // without needing new input.
                keep = finishWait(c) && (c.waiting || serveClient(c));
            } else if (i < fds.size() && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[1024];
                ssize_t n = read(c.fd, buf, sizeof buf);
                keep = n > 0;
                if (keep) {
                    c.in.append(buf, size_t(n));
                    keep = serveClient(c);
                }
            }
            if (keep) {
                ++it;
            } else {
                close(c.fd);
                it = clients.erase(it);
            }
        }
    }
    printf("peer: stopping on %s\n", stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    fflush(stdout);
    for (Client& c : clients) close(c.fd);
    close(listener);
    unlink(control.c_str());
    OI_StackWrapper_Terminate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool client = !args.empty() && args[0] == "ctl";
    std::string control = defaultControl();
    size_t i = client ? 1 : 0;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return usage("");
        // After "ctl", --transport is not accepted and falls through to the unknown-option answer.
        if (a == "--control" || (!client && a == "--transport")) {
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            if (a == "--control")
                control = args[++i];
            else
                setenv("BT_HCI_TRANSPORT", args[++i].c_str(), 1);
            continue;
        }
        if (!client && a == "--role") {
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            if (!peerhost::setRole(args[++i])) return usage("unknown role " + args[i]);
            continue;
        }
        if (a.rfind("--", 0) == 0) return usage("unknown option " + a);
        // The first word that is not an option ends the parsing; whatever follows it belongs to
        // the command, even words starting with "--".
        break;
    }
    if (!client) {
        if (i < args.size()) return usage("unexpected argument " + args[i]);
        if (!getenv("BT_HCI_TRANSPORT"))
            return usage("no controller: set BT_HCI_TRANSPORT or give --transport");
        return runPeer(control);
    }
    if (i >= args.size()) return usage("ctl needs a command");
    std::string line;
    // Words are joined with single spaces, so the peer sees "le advertise off" whether it was
    // given as one quoted argument or three.
    for (; i < args.size(); ++i) line += (line.empty() ? "" : " ") + args[i];
    return runClient(control, line);
}
