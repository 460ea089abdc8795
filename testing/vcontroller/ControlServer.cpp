/*
 * Accepts clients on a Unix stream socket and turns each line they send into calls on a controller
 * of the air. Air calls the handlers through watches: accept() makes a Client and watches its
 * socket, readable() gathers bytes and hands full lines to run(), and flush() sends the queued
 * answers, again from the write watch when the socket was full. clients_ owns the connections by
 * descriptor, and both readable() and flush() can end in dropClient(), which destroys the Client.
 * run() needs no socket: it splits the line into words, checks them and returns one answer line.
 */
#include "testing/vcontroller/ControlServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "testing/vcontroller/Controller.h"

namespace zelko::testing::vcontroller {

// State of one connection. The in buffer keeps the start of a line whose newline has not come yet,
// and out keeps answers the socket has not taken.
struct ControlServer::Client {
    int fd = -1;
    int watch = 0;
    std::string in, out;
};

namespace {

// Sent as the answer to help, so it has to stay a single line: to a client, a newline in it would
// look like the end of the answer.
const char* kHelp =
    "list | time-scale X | address N ADDR | features N PAGE HEX16 | le-features N HEX16 | "
    "unlist N OPCODE... | relist N OPCODE... | commands N HEX128 | run-unlisted N on|off | "
    "buffers N ACL_LEN ACL_COUNT SCO_LEN SCO_COUNT LE_LEN LE_COUNT | version N HCI LMP MANUFACTURER "
    "SUBVERSION | "
    "credits N COUNT | drop N EVENT[/DETAIL] [COUNT] | delay N EVENT[/DETAIL] MS [COUNT] | "
    "fail N OPCODE STATUS [COUNT] | clear-faults N | stop N | resume N | hardware-error N CODE | "
    "reset N [quiet] | "
    "inject N HEX | received N | sent N | violations N | clear N | family-b N on|off | family-a N on|off | le-only N on|off | "
    "auto-length N on|off | auto-phy N on|off | "
    "vendor-sent N OPCODE | vendor-event N ID [HEX] | command-sent N OPCODE";

// Parses the whole word and checks it against an inclusive range; out is written only on success.
// Base 0 takes the radix from the prefix: 0x0C03 gives 3075, 10 gives 10, and 010, read as octal,
// gives 8.
bool number(const std::string& s, long min, long max, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    // errno catches a value too large for long, and *end a word with trailing characters such as
    // 12x.
    if (errno || *end || v < min || v > max) return false;
    out = v;
    return true;
}

// Wants exactly 8 octets, 16 hex digits, and leaves out unchanged otherwise.
bool features(const std::string& s, std::array<uint8_t, 8>& out) {
    auto b = fromHex(s);
    if (!b || b->size() != 8) return false;
    std::copy(b->begin(), b->end(), out.begin());
    return true;
}

}  // namespace

ControlServer::ControlServer(Air& air) : air_(air) {}

ControlServer::~ControlServer() {
    std::lock_guard lock(air_.mutex());
    // Watches go before the descriptors are closed and the Clients destroyed, since their
    // callbacks hold this server and, in wantsWrite, a bare Client pointer.
    for (auto& [fd, c] : clients_) {
        air_.removeWatch(c->watch);
        ::close(fd);
    }
    clients_.clear();
    if (listenFd_ >= 0) {
        air_.removeWatch(listenWatch_);
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
}

// Sets the socket up fully before taking the lock, so a failure leaves the members as they were.
// The error text is made before close(), which may change errno.
bool ControlServer::listen(const std::string& path, std::string* error) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below takes along: with the 108
    // bytes Linux has here, the longest path is 107 characters.
    if (path.size() >= sizeof sa.sun_path) {
        if (error) *error = path + ": path too long";
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    // The unlink just before removes a socket file left by an earlier run; with that name still
    // present bind() would fail with EADDRINUSE.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 4) < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    std::lock_guard lock(air_.mutex());
    listenFd_ = fd;
    path_ = path;
    Air::Watch w;
    w.fd = fd;
    w.onReadable = [this] { accept(); };
    listenWatch_ = air_.addWatch(std::move(w));
    return true;
}

void ControlServer::accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    Air::Watch w;
    w.fd = fd;
    w.onReadable = [this, fd] { readable(fd); };
    // The bare pointer stays good when c moves into clients_: the move hands over the unique_ptr
    // and not the Client, and dropClient() removes the watch before it frees the Client. The other
    // two callbacks look the client up by fd.
    Client* raw = c.get();
    w.wantsWrite = [raw] { return !raw->out.empty(); };
    w.onWritable = [this, fd] { flush(fd); };
    c->watch = air_.addWatch(std::move(w));
    clients_[fd] = std::move(c);
}

// Does nothing for a descriptor not in the map. References to the Client dangle after this call,
// so callers that hold one return at once.
void ControlServer::dropClient(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    air_.removeWatch(it->second->watch);
    ::close(fd);
    clients_.erase(it);
}

void ControlServer::readable(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& c = *it->second;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A result of 0 means the client closed its end; a last line without its newline is then lost.
    // EAGAIN and EINTR just wait for the next call.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        dropClient(fd);
        return;
    }
    c.in.append(buf, size_t(n));
    // The loop below leaves only an unfinished line behind and one read adds at most 1024 bytes,
    // so such a line must already have 64513 bytes for this to trip.
    if (c.in.size() > 65536) {  // no line that long is a command
        dropClient(fd);
        return;
    }
    size_t pos;
    while ((pos = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, pos);
        c.in.erase(0, pos + 1);
        c.out += run(line) + "\n";
        // flush() returns false once it has dropped the client. c is then a dangling reference,
        // and the loop must not look at c.in again.
        if (!flush(fd)) return;
    }
}

// Sends as much of the queue as the socket takes and returns false when the client is gone. On a
// full socket the rest stays in out, which makes wantsWrite true, and the write watch calls this
// again.
bool ControlServer::flush(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return false;
    Client& c = *it->second;
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it the process would get
        // SIGPIPE, which ends it by default.
        ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        dropClient(fd);
        return false;
    }
    if (c.out.size() > (64u << 20)) {  // a client that never reads its answers
        dropClient(fd);
        return false;
    }
    return true;
}

// Answers are built without their newline, which readable() adds. Commands that name no controller
// come first, then the index is resolved, then come commands with arguments, and last those that
// take just N. No lock is taken here; Controller methods such as setAddress() lock for themselves,
// call by call.
std::string ControlServer::run(const std::string& line) {
    std::istringstream is(line);
    std::vector<std::string> w;
    for (std::string t; is >> t;) w.push_back(t);
    if (w.empty()) return "error empty command";
    const std::string& cmd = w[0];
    if (cmd == "help") return std::string("ok ") + kHelp;
    if (cmd == "list") {
        std::string out = "ok";
        for (Controller* c : air_.controllers())
            out += " " + std::to_string(c->index()) + "=" + c->address().toString();
        return out;
    }
    if (cmd == "time-scale") {
        // A wrong word count gives 0, and the negated test below also turns away NaN, for which v
        // <= 0 would be false.
        double v = w.size() == 2 ? std::strtod(w[1].c_str(), nullptr) : 0;
        if (!(v > 0)) return "error usage: time-scale X (X > 0)";
        air_.setTimeScale(v);
        return "ok";
    }
    long idx;
    if (w.size() < 2 || !number(w[1], 0, 1 << 20, idx)) return "error usage: " + cmd + " N ... (see help)";
    Controller* c = air_.controller(size_t(idx));
    if (!c) return "error no controller " + w[1];
    auto args = [&](size_t n) { return w.size() == n + 2; };
    long a[6];
    // Parses words from w[from] on into a, one per range, and stops at the first bad one. It does
    // not look at w.size(), so callers check the word count first in the same condition. The array
    // has six places, as many as buffers needs.
    auto nums = [&](size_t from, size_t n, std::initializer_list<std::pair<long, long>> ranges) {
        size_t i = 0;
        for (auto [lo, hi] : ranges) {
            if (i >= n || !number(w[from + i], lo, hi, a[i])) return false;
            ++i;
        }
        return true;
    };
    if (cmd == "address") {
        auto addr = args(1) ? Address::parse(w[2]) : std::nullopt;
        if (!addr) return "error usage: address N AA:BB:CC:DD:EE:FF";
        c->setAddress(*addr);
        return "ok";
    }
    if (cmd == "features") {
        std::array<uint8_t, 8> f{};
        // Page 1 is turned away because Controller works it out from the host's own settings in
        // hostFeatures().
        if (!args(2) || !nums(2, 1, {{0, 2}}) || a[0] == 1 || !features(w[3], f))
            return "error usage: features N 0|2 HEX16";
        c->setFeatures(unsigned(a[0]), f);
        return "ok";
    }
    if (cmd == "le-features") {
        std::array<uint8_t, 8> f{};
        if (!args(1) || !features(w[2], f)) return "error usage: le-features N HEX16";
        c->setLeFeatures(f);
        return "ok";
    }
    if (cmd == "unlist" || cmd == "relist") {
        std::vector<uint16_t> ops;
        for (size_t i = 2; i < w.size(); ++i) {
            long op;
            if (!number(w[i], 0, 0xFFFF, op)) return "error bad opcode " + w[i];
            ops.push_back(uint16_t(op));
        }
        if (ops.empty()) return "error usage: " + cmd + " N OPCODE...";
        // All or nothing: with one opcode the controller does not implement, no bit changes.
        for (size_t i = 0; i < ops.size(); ++i)
            if (!Controller::implements(ops[i])) return "error not a command of this controller " + w[2 + i];
        for (uint16_t op : ops) c->setCommandListed(op, cmd == "relist");
        return "ok";
    }
    if (cmd == "commands") {
        auto b = args(1) ? fromHex(w[2]) : std::nullopt;
        if (!b || b->size() != 64)
            return "error usage: commands N HEX128 (the 64 octets of Supported Commands)";
        std::array<uint8_t, 64> mask{};
        std::copy(b->begin(), b->end(), mask.begin());
        // setCommandMask() writes the mask and the run-unlisted flag together, so the one that
        // should stay is read back from config(). run-unlisted does the same the other way round.
        c->setCommandMask(mask, c->config().runsUnlisted);
        return "ok";
    }
    if (cmd == "run-unlisted") {
        if (!args(1) || (w[2] != "on" && w[2] != "off")) return "error usage: run-unlisted N on|off";
        c->setCommandMask(c->config().commandMask, w[2] == "on");
        return "ok";
    }
    if (cmd == "buffers") {
        if (!args(6) ||
            !nums(2, 6, {{1, 0xFFFF}, {1, 0xFFFF}, {0, 0xFF}, {0, 0xFFFF}, {0, 0xFFFF}, {0, 0xFF}}))
            return "error usage: buffers N ACL_LEN ACL_COUNT SCO_LEN SCO_COUNT LE_LEN LE_COUNT";
        // A count of 0 is how Controller::onAcl() knows that LE data shares the ACL buffers, so a
        // length without a count, or the reverse, describes no pool.
        if ((a[4] == 0) != (a[5] == 0)) return "error LE length and count must both be zero or both be set";
        c->setBufferSizes(uint16_t(a[0]), uint16_t(a[1]), uint8_t(a[2]), uint16_t(a[3]), uint16_t(a[4]),
                          uint8_t(a[5]));
        return "ok";
    }
    if (cmd == "version") {
        if (!args(4) || !nums(2, 4, {{0, 0xFF}, {0, 0xFF}, {0, 0xFFFF}, {0, 0xFFFF}}))
            return "error usage: version N HCI LMP MANUFACTURER SUBVERSION";
        c->setVersion(uint8_t(a[0]), uint8_t(a[1]), uint16_t(a[2]), uint16_t(a[3]));
        return "ok";
    }
    if (cmd == "credits") {
        if (!args(1) || !nums(2, 1, {{1, 0xFF}})) return "error usage: credits N COUNT";
        c->setCommandCredits(uint8_t(a[0]));
        return "ok";
    }
    if (cmd == "drop" || cmd == "delay") {
        bool delay = cmd == "delay";
        // Counts the words that must follow N. drop 0 0x0E/0x0C03 2 has four words, 3 + 1, so the
        // last is the count; delay 0 0x0E 500 also has four, 2 + 2, so 500 is the time and the
        // count stays 1.
        size_t fixed = delay ? 2 : 1;
        if (w.size() != 2 + fixed && w.size() != 3 + fixed)
            return "error usage: " + cmd + " N EVENT[/DETAIL]" + (delay ? " MS" : "") + " [COUNT]";
        EventFault f;
        f.kind = delay ? EventFault::Kind::Delay : EventFault::Kind::Drop;
        std::string sel = w[2];
        size_t slash = sel.find('/');
        long code, detail = 0, count = 1, ms = 0;
        // Without a slash the whole word is the code and detail stays 0, which matches events of
        // that code whatever their detail.
        if (!number(sel.substr(0, slash), 0, 0xFF, code) ||
            (slash != std::string::npos && !number(sel.substr(slash + 1), 0, 0xFFFF, detail)))
            return "error bad event selector " + sel;
        if (delay && !number(w[3], 0, 600000, ms)) return "error bad delay " + w[3];
        if (w.size() == 3 + fixed && !number(w.back(), -1, 1 << 30, count))
            return "error bad count " + w.back();
        // A fault is used up by counting down from a positive number; one stored with 0 would act
        // without end, just as -1 does.
        if (count == 0) return "error bad count 0";
        f.code = uint8_t(code);
        f.detail = uint16_t(detail);
        f.delayMs = double(ms);
        f.count = int(count);
        c->addEventFault(f);
        return "ok";
    }
    if (cmd == "fail") {
        long count = 1;
        if ((w.size() != 4 && w.size() != 5) || !nums(2, 2, {{0, 0xFFFF}, {0, 0xFF}}) ||
            (w.size() == 5 && (!number(w[4], -1, 1 << 30, count) || count == 0)))
            return "error usage: fail N OPCODE STATUS [COUNT]";
        c->failCommand(uint16_t(a[0]), uint8_t(a[1]), int(count));
        return "ok";
    }
    if (cmd == "inject") {
        auto bytes = args(1) ? fromHex(w[2]) : std::nullopt;
        if (!bytes || bytes->empty()) return "error usage: inject N HEX";
        c->injectToHost(*bytes);
        return "ok";
    }
    if (cmd == "auto-length" || cmd == "auto-phy") {
        if (!args(1) || (w[2] != "on" && w[2] != "off")) return "error usage: " + cmd + " N on|off";
        if (cmd == "auto-length")
            c->setAutoLength(w[2] == "on");
        else
            c->setAutoPhy(w[2] == "on");
        return "ok";
    }
    if (cmd == "le-only") {
        if (!args(1) || (w[2] != "on" && w[2] != "off")) return "error usage: le-only N on|off";
        c->setLeOnly(w[2] == "on");
        return "ok";
    }
    if (cmd == "family-b") {
        if (!args(1) || (w[2] != "on" && w[2] != "off")) return "error usage: family-b N on|off";
        c->setFamilyB(w[2] == "on");
        return "ok";
    }
    if (cmd == "family-a") {
        if (!args(1) || (w[2] != "on" && w[2] != "off")) return "error usage: family-a N on|off";
        c->setFamilyA(w[2] == "on");
        return "ok";
    }
    if (cmd == "vendor-sent") {
        // 0xFC00 is the first opcode of group 0x3F, the vendor commands.
        if (!args(1) || !nums(2, 1, {{0xFC00, 0xFFFF}})) return "error usage: vendor-sent N OPCODE";
        auto p = c->vendorCommand(uint16_t(a[0]));
        if (!p) return "error none";
        return "ok " + toHex(p->data(), p->size());
    }
    if (cmd == "command-sent") {
        if (!args(1) || !nums(2, 1, {{0, 0xFFFF}})) return "error usage: command-sent N OPCODE";
        auto p = c->sentCommand(uint16_t(a[0]));
        if (!p) return "error none";
        return "ok " + toHex(p->data(), p->size());
    }
    if (cmd == "vendor-event") {
        if ((w.size() != 3 && w.size() != 4) || !nums(2, 1, {{0, 0xFFFF}}))
            return "error usage: vendor-event N ID [HEX]";
        auto payload = w.size() == 4 ? fromHex(w[3]) : std::optional<Bytes>(Bytes{});
        // With two bytes for the 16-bit id, 253 bytes of payload make 255, the most an event's
        // one-byte length can tell.
        if (!payload || payload->size() > 253) return "error usage: vendor-event N ID [HEX] (at most 253 bytes)";
        c->vendorEvent(uint16_t(a[0]), *payload);
        return "ok";
    }
    if (cmd == "hardware-error") {
        if (!args(1) || !nums(2, 1, {{0, 0xFF}})) return "error usage: hardware-error N CODE";
        c->hardwareError(uint8_t(a[0]));
        return "ok";
    }
    // Has a third word, so it must be matched before the args(0) test below. The comma runs the
    // call, which returns nothing, and then yields the answer.
    if (cmd == "reset" && w.size() == 3 && w[2] == "quiet") return c->spontaneousReset(false), "ok";
    // From here on a command takes the index alone. An unknown name with extra words gets this
    // usage answer too; without them it falls through to the last line.
    if (!args(0)) return "error usage: " + cmd + " N";
    if (cmd == "clear-faults") return c->clearFaults(), "ok";
    if (cmd == "stop") return c->setResponding(false), "ok";
    if (cmd == "resume") return c->setResponding(true), "ok";
    if (cmd == "reset") return c->spontaneousReset(), "ok";
    if (cmd == "clear") return c->clearLogs(), "ok";
    if (cmd == "received" || cmd == "sent") {
        std::string out = "ok";
        for (auto& p : cmd == "received" ? c->received() : c->sent()) out += " " + p.hex();
        return out;
    }
    if (cmd == "violations") {
        // The texts contain spaces, so a bar marks where one ends and the next begins.
        std::string out = "ok";
        bool first = true;
        for (auto& v : c->violations()) {
            out += first ? " " : " | ";
            out += v;
            first = false;
        }
        return out;
    }
    return "error unknown command " + cmd + " (try help)";
}

}  // namespace zelko::testing::vcontroller
