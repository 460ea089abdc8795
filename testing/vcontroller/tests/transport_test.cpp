// Host links other than socket pairs, the control socket and the vcontroller program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/TestHost.h"
#include "testing/vcontroller/Air.h"
#include "testing/vcontroller/ControlServer.h"
#include "testing/vcontroller/Controller.h"

using namespace vctest;
namespace vc = zelko::testing::vcontroller;
using ms = std::chrono::milliseconds;

namespace {

// Exercises virtual controllers through a pseudo-terminal, named pipes, a listening Unix socket, a
// text control socket and a separately started program. In the in-process tests an Air holds the
// controllers and a TestHost on a descriptor sends HCI commands and waits for the events that
// answer them. The control tests change a controller with text lines sent through ask() and then
// look at the effect from the HCI side, so the order of the lines matters: later expectations
// build on the state left by earlier ones. The program tests repeat parts of this across a process
// boundary, reading the program's output and its exit status.
Bytes wire(const vc::Address& a) {
    return Bytes(a.wire.begin(), a.wire.end());
}

// Returns a connected descriptor that the caller owns, or -1; callers check it before they go on.
// The address starts zeroed and the copy leaves out the last byte of sun_path, so the path stays
// terminated, but a longer path would be cut short and name something else.
int connectUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for a path to appear (the program creates its endpoints after starting).
bool waitForPath(const std::string& path, ms timeout = ms(10000)) {
    // The steady clock keeps the limit right when the wall clock is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::access(path.c_str(), F_OK) != 0) {
        // The path is looked for before the time, so one that already exists succeeds whatever the
        // timeout.
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(2000);
    }
    return true;
}

// Reads lines from a descriptor, keeping what follows a line for the next call.
class LineReader {
  public:
    // The descriptor is only borrowed: nothing here closes it, and the caller must keep it open
    // while it reads.
    explicit LineReader(int fd) : fd_(fd) {}
    // Returns the line without its newline. On a timeout, an error or the end of input it returns
    // whatever part of a line had come, so an empty string can mean an empty line or nothing at
    // all.
    std::string next() {
        char buf[65536];
        // Looks at the kept bytes first, so a second line that arrived with the previous read is
        // returned without waiting on the descriptor.
        while (pending_.find('\n') == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            // The five seconds apply to each wait for more bytes, not to the whole line.
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, size_t(n));
        }
        size_t nl = pending_.find('\n');
        std::string line = pending_.substr(0, nl);
        // With "ok\nre" pending, the newline is at 2: "ok" is returned and three characters are
        // erased, which leaves "re". Without a newline everything pending is returned and erased.
        pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
        return line;
    }

  private:
    int fd_;
    std::string pending_;
};

std::string ask(int fd, const std::string& line) {
    std::string l = line + "\n";
    // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(::write(fd, l.data(), l.size()), ssize_t(l.size()));
    return LineReader(fd).next();  // one answer per request: nothing follows it
}

}  // namespace

TEST(VControllerTransports, PseudoTerminalCarriesH4) {
    zelko::testing::ScratchRoot root;
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& c = air.addController();
    std::string link = root("/dev-vc0");
    std::string error;
    // On success openPty returns the link it was asked for; otherwise the text in error is printed
    // with the failure.
    ASSERT_EQ(c.openPty(link, &error), link) << error;
    // The host side opens the line as a UART driver does and sets it raw.
    int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    // H4 is binary, so the line must be raw before the first packet. A terminal in its default
    // mode would echo bytes, hold input back until a line ends and translate characters such as
    // 0x0D.
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    TestHost host(fd);
    // 0x0C03 is HCI Reset; its only return parameter is the status, 0 for success.
    EXPECT_EQ(host.command(0x0C03), Bytes{0});
    Bytes addr = host.command(0x1009);
    // Byte 0 is the status, so the six address bytes start at offset 1, least significant byte
    // first as on the wire.
    EXPECT_EQ(slice(addr, 1, 6), wire(c.address()));
    // A host that closes and reopens the line finds the controller still there.
    host.close();
    int again = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ::tcsetattr(again, TCSANOW, &t);
    TestHost second(again);
    EXPECT_EQ(second.command(0x0C03), Bytes{0});
}

TEST(VControllerTransports, NamedPipesAsTheStackOpensThem) {
    zelko::testing::ScratchRoot root;
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& c = air.addController();
    std::string base = root("/ctrl");
    std::string error;
    ASSERT_TRUE(c.openFifos(base, &error)) << error;
    // The host writes to "<base>-in" and reads "<base>-out", both opened without blocking.
    int w = ::open((base + "-in").c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int r = ::open((base + "-out").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Opening a pipe for writing without blocking fails with ENXIO when nobody has it open for
    // reading, so this also shows that the controller already holds its end.
    ASSERT_GE(w, 0) << std::strerror(errno);
    ASSERT_GE(r, 0) << std::strerror(errno);
    Bytes cmd = TestHost::commandBytes(0x0C03, {});
    // Four bytes: packet type 0x01, the opcode 0x0C03 as 03 0C, and a parameter length of 0.
    ASSERT_EQ(::write(w, cmd.data(), cmd.size()), 4);
    TestHost reader(r);
    auto cc = reader.answer(0x0C03);
    ASSERT_TRUE(cc);
    // Command Complete (0x0E) with 4 parameter bytes: one command may be sent, the opcode as 03
    // 0C, and status 0.
    EXPECT_EQ(cc->data, (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    // Closing the pipes powers the controller down; the next host finds it fresh, with nothing
    // left over from the first one.
    Bytes scan = TestHost::commandBytes(0x0C1A, {3});
    // Write Scan Enable with 3 leaves a setting behind that differs from the default, so that the
    // next host can tell whether the controller really lost its state.
    ASSERT_EQ(::write(w, scan.data(), scan.size()), ssize_t(scan.size()));
    ASSERT_TRUE(reader.answer(0x0C1A));
    EXPECT_TRUE(c.hostAttached());
    ::close(w);
    reader.close();
    // The controller must have noticed the closed pipes before the hardware error is raised;
    // otherwise the event could still go to a host and would not test what happens when none is
    // attached.
    ASSERT_TRUE(air.waitUntil([&] { return !c.hostAttached(); }, ms(2000)));
    c.hardwareError(0x01);  // nobody listens: lost
    w = ::open((base + "-in").c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    r = ::open((base + "-out").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(w, 0) << std::strerror(errno);
    ASSERT_GE(r, 0);
    TestHost second(r);
    Bytes read = TestHost::commandBytes(0x0C19, {});
    ASSERT_EQ(::write(w, read.data(), read.size()), ssize_t(read.size()));
    // Takes the first packet of whatever kind, so a hardware error left over in the pipe would
    // show up here instead of the command's answer.
    auto first = second.wait([](const HciPacket&) { return true; });
    ASSERT_TRUE(first);
    // The last byte is the scan enable value: 0, not the 3 the first host wrote.
    EXPECT_EQ(first->data, (Bytes{0x0E, 0x05, 0x01, 0x19, 0x0C, 0x00, 0x00}));
    ::close(w);
    // Not-a-pipe in the way is an error, not a silent replacement.
    vc::Controller& other = air.addController();
    // A regular file takes the name that the incoming pipe of base "/file" would need.
    root.writeFile("/file-in", "x");
    EXPECT_FALSE(other.openFifos(root("/file"), &error));
    EXPECT_FALSE(error.empty());
}

TEST(VControllerTransports, ListeningSocketServesOneHostAtATimeAndPowersDownBetween) {
    zelko::testing::ScratchRoot root;
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& a = air.addController();
    vc::Controller& b = air.addController();
    std::string path = root("/hci.sock");
    ASSERT_TRUE(a.listenUnix(path));
    TestHost hb(b.openSocketPair());
    // Set Event Mask with eight bytes, seven of 0xFF and a last one of 0x3F, so that the
    // connection events awaited below are not masked out.
    hb.command(0x0C01, fill(7, 0xFF) + Bytes{0x3F});
    {
        // The block ends this host's life: leaving it destroys ha while its link to hb is still
        // up, which is what the checks after the block depend on.
        TestHost ha(connectUnix(path));
        ASSERT_GE(ha.fd(), 0);
        EXPECT_EQ(ha.command(0x0C03), Bytes{0});
        // Page scan only: enough for the other controller to connect by address, without being
        // found by an inquiry.
        ha.command(0x0C1A, {0x02});
        // The connection accept timeout counts slots of 0.625 ms: 0xB540 is 46400 slots, or 29
        // seconds.
        ha.command(0x0C16, le16(0xB540));  // room for a slow machine
        Bytes addrA = wire(a.address());
        // Create Connection: address, packet types, page scan repetition mode 1, a reserved byte,
        // clock offset 0 and no role switch. It is answered with a status at once; the outcome
        // comes later as an event.
        EXPECT_EQ(hb.statusCommand(0x0405, addrA + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{0}), 0);
        // The connection takes three steps in this order: a Connection Request (0x04) at a, the
        // accept command (0x0409), and a Connection Complete (0x03) at b.
        ASSERT_TRUE(ha.event(0x04));
        ha.statusCommand(0x0409, wire(b.address()) + Bytes{1});
        ASSERT_TRUE(hb.event(0x03));
    }
    // The host went away: the controller lost power, its peer its link.
    auto d = hb.event(0x05);
    ASSERT_TRUE(d);
    // Disconnection Complete holds the status, two bytes of handle and then the reason. 0x08 is a
    // connection timeout: the peer vanished and did not say goodbye.
    EXPECT_EQ(d->params()[3], 0x08);
    TestHost again(connectUnix(path));
    // The same path accepts a second host once the first one has gone.
    ASSERT_GE(again.fd(), 0);
    EXPECT_EQ(again.command(0x0C19), (Bytes{0, 0}));  // scan enable back to its default
}

TEST(VControllerTransports, ControlCommandsScriptTheControllers) {
    zelko::testing::ScratchRoot root;
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& c = air.addController();
    TestHost host(c.openSocketPair());
    vc::ControlServer server(air);
    std::string path = root("/control.sock");
    ASSERT_TRUE(server.listen(path));
    int fd = connectUnix(path);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(ask(fd, "list"), "ok 0=" + c.address().toString());
    EXPECT_EQ(ask(fd, "address 0 00:11:22:33:44:55"), "ok");
    // The text has the most significant byte first and the wire the least significant, so the six
    // bytes come back reversed after the status.
    EXPECT_EQ(host.command(0x1009), (Bytes{0, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
    EXPECT_EQ(ask(fd, "buffers 0 512 3 60 4 100 2"), "ok");
    // The command takes pairs of length and count, while Read Buffer Size answers with both
    // lengths first: 512 and 60, then 3 and 4. The last pair, 100 and 2, does not appear in this
    // answer.
    EXPECT_EQ(host.command(0x1005), Bytes{0} + le16(512) + Bytes{60} + le16(3) + le16(4));
    EXPECT_EQ(ask(fd, "version 0 0x06 0x06 0x000F 7"), "ok");
    // The HCI revision between the two versions is not among the arguments and is expected to be
    // 1.
    EXPECT_EQ(host.command(0x1001), (Bytes{0, 6} + le16(1) + Bytes{6} + le16(0x000F) + le16(7)));
    EXPECT_EQ(ask(fd, "features 0 0 ffffffff00000000"), "ok");
    // The digits are taken octet by octet in wire order, not as one number: the first four octets
    // become 0xFF and the last four 0.
    EXPECT_EQ(host.command(0x1003), Bytes{0} + fill(4, 0xFF) + fill(4, 0));

    // The command list and whether unlisted commands still run.
    auto listed = [&](size_t octet, unsigned bit) { return (host.command(0x1002).at(1 + octet) >> bit) & 1; };
    // listed() reads one bit of Read Local Supported Commands and skips the status byte first.
    // 0x0C5B is octet 18 bit 3 and 0x0809 is octet 4 bit 7.
    EXPECT_EQ(ask(fd, "unlist 0 0x0C5B 0x0809"), "ok");
    EXPECT_EQ(listed(18, 3), 0);
    EXPECT_EQ(listed(4, 7), 0);
    // Status 0x01 is Unknown HCI Command: by default a command taken off the list is also refused.
    EXPECT_EQ(host.command(0x0C5B, {1}), Bytes{0x01});
    EXPECT_EQ(ask(fd, "run-unlisted 0 on"), "ok");
    EXPECT_EQ(host.command(0x0C5B, {1}), Bytes{0x00});
    EXPECT_EQ(ask(fd, "relist 0 0x0C5B"), "ok");
    EXPECT_EQ(listed(18, 3), 1);
    // 0x0C5B is valid and 0x0C7D is not, so the request must be checked as a whole before its
    // first opcode is applied.
    EXPECT_EQ(ask(fd, "unlist 0 0x0C5B 0x0C7D").rfind("error ", 0), 0u);
    EXPECT_EQ(listed(18, 3), 1) << "a bad opcode in the list changes nothing";
    // The list is 64 octets, or 128 digits: 126 times f gives 63 octets of 0xFF, and "00" clears
    // the last one.
    EXPECT_EQ(ask(fd, "commands 0 " + std::string(126, 'f') + "00"), "ok");
    EXPECT_EQ(host.command(0x1002).back(), 0);
    EXPECT_EQ(ask(fd, "commands 0 " + std::string(128, 'f')), "ok");
    EXPECT_EQ(listed(4, 7), 1);
    EXPECT_EQ(ask(fd, "run-unlisted 0 off"), "ok");

    EXPECT_EQ(ask(fd, "fail 0 0x0c03 0x0d"), "ok");
    EXPECT_EQ(host.command(0x0C03), Bytes{0x0D});
    EXPECT_EQ(ask(fd, "drop 0 0x0e/0x1009"), "ok");
    host.send(0x1009);
    // Proving that nothing comes costs the whole wait, so it is kept to 80 ms.
    EXPECT_FALSE(host.answer(0x1009, ms(80)));
    EXPECT_EQ(ask(fd, "hardware-error 0 0x22"), "ok");
    auto hw = host.event(0x10);
    ASSERT_TRUE(hw);
    EXPECT_EQ(hw->params(), Bytes{0x22});
    EXPECT_EQ(ask(fd, "stop 0"), "ok");
    host.send(0x1001);
    EXPECT_FALSE(host.answer(0x1001, ms(80)));
    EXPECT_EQ(ask(fd, "resume 0"), "ok");
    std::string received = ask(fd, "received 0");
    EXPECT_EQ(received.rfind("ok ", 0), 0u);
    EXPECT_NE(received.find("01011000"), std::string::npos);  // the ignored Read Local Version
    EXPECT_EQ(ask(fd, "reset 0"), "ok");
    // The host sent no Reset here; the controller reports one as completed by itself, and the host
    // sees it like an answer.
    EXPECT_TRUE(host.answer(0x0C03));
    // Raw bytes reach the host as they are, so that hosts can be tested against broken framing.
    EXPECT_EQ(ask(fd, "inject 0 070102"), "ok");
    uint8_t raw[3] = {};
    pollfd pfd{host.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 3000), 1);
    ASSERT_EQ(::read(host.fd(), raw, 3), 3);
    EXPECT_EQ(Bytes(raw, raw + 3), (Bytes{7, 1, 2}));

    // An answer far larger than the socket buffer arrives whole.
    for (int i = 0; i < 40000; ++i) c.hardwareError(0x01);
    std::string l = "sent 0\n";
    ASSERT_EQ(::write(fd, l.data(), l.size()), ssize_t(l.size()));
    std::string big = LineReader(fd).next();
    // Each hardware error is listed as a blank and eight digits, nine characters, so 40000 of them
    // alone take 360000 bytes.
    EXPECT_GT(big.size(), 40000u * 9);
    // The last event is checked too, since a truncated answer could still pass the size test: type
    // 04, event 10, length 01, code 01.
    EXPECT_EQ(big.substr(big.size() - 9), " 04100101");

    for (const char* bad : {"frobnicate 0", "address 9 00:11:22:33:44:55", "address 0 nonsense",
                            "drop 0 0x1ff", "fail 0 0x0c03", "buffers 0 1 1 1 1 0 5", "inject 0 0x7",
                            "unlist 0", "commands 0 ff", "run-unlisted 0 maybe", ""}) {
        SCOPED_TRACE(bad);
        // All the bad lines go over one connection, so each error must leave it usable for the
        // next; the empty line needs an answer as well.
        EXPECT_EQ(ask(fd, bad).rfind("error ", 0), 0u);
    }
    ::close(fd);
}

// The maker's vendor commands: off by default (unknown commands), on through the control
// socket, each checked for its length, answered, kept for the query; vendor events sent.
TEST(VControllerTransports, FamilyBVendorCommandsAndEvents) {
    zelko::testing::ScratchRoot root;
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& c = air.addController();
    TestHost host(c.openSocketPair());
    vc::ControlServer server(air);
    std::string path = root("/control.sock");
    ASSERT_TRUE(server.listen(path));
    int fd = connectUnix(path);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(host.command(0xFD6C, {1, 0}), Bytes{0x01});
    // The command refused above must not have been kept.
    EXPECT_EQ(ask(fd, "vendor-sent 0 0xFD6C"), "error none");
    EXPECT_EQ(ask(fd, "family-b 0 on"), "ok");
    EXPECT_EQ(host.command(0xFD6C, {1, 0}), Bytes{0x00});
    EXPECT_EQ(ask(fd, "vendor-sent 0 0xFD6C"), "ok 0100");
    // One parameter byte where two are needed gives 0x12, Invalid HCI Command Parameters.
    EXPECT_EQ(host.command(0xFD6C, {1}), Bytes{0x12});
    EXPECT_EQ(ask(fd, "vendor-sent 0 0xFD6C"), "ok 0100") << "a refused command is not kept";
    // Reading commands answer what a host reads back.
    EXPECT_EQ(host.command(0xFDA4).size(), 17u);
    // The sizes include the status byte, so 57 means 56 bytes of data after it.
    EXPECT_EQ(host.command(0xFFE6).size(), 57u);
    EXPECT_EQ(host.command(0xFDFC, {0x42, 0x00}).size(), 5u);
    EXPECT_EQ(host.command(0xFEFF, Bytes{1} + fill(6)), Bytes{0x00});
    // The length is the same as in the accepted command, so the refusal comes from the value of
    // the first byte.
    EXPECT_EQ(host.command(0xFEFF, Bytes{0} + fill(6)), Bytes{0x12});

    EXPECT_EQ(ask(fd, "vendor-event 0 0xE90C 050009"), "ok");
    auto e = host.event(0xFF);
    ASSERT_TRUE(e);
    // The event code 0xE90C goes first with its low byte leading, followed by the data as typed.
    EXPECT_EQ(e->params(), (Bytes{0x0C, 0xE9, 0x05, 0x00, 0x09}));
    EXPECT_EQ(ask(fd, "vendor-event 0 0xFF01"), "ok");
    e = host.event(0xFF);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->params(), (Bytes{0x01, 0xFF}));
    // 254 bytes of data and 2 of event code make 256, one more than the event's length byte can
    // express.
    EXPECT_EQ(ask(fd, "vendor-event 0 0xFF09 " + std::string(254 * 2, '0')).rfind("error", 0), 0u);
    EXPECT_EQ(ask(fd, "family-b 0 maybe").rfind("error", 0), 0u);
    EXPECT_EQ(ask(fd, "family-b 0 off"), "ok");
    EXPECT_EQ(host.command(0xFD6C, {1, 0}), Bytes{0x01});
    ::close(fd);
}

// The MWS coexistence commands check their lengths against their counts; the control server
// shows the last parameters of any command, answered or refused.
TEST(VControllerTransports, MwsCommandsAreCheckedAndTheirParametersShown) {
    zelko::testing::ScratchRoot root;
    vc::Air air{vc::Air::Options{0.01}};
    vc::Controller& c = air.addController();
    TestHost host(c.openSocketPair());
    vc::ControlServer server(air);
    std::string path = root("/control.sock");
    ASSERT_TRUE(server.listen(path));
    int fd = connectUnix(path);
    ASSERT_GE(fd, 0);

    struct Case {
        uint16_t opcode;
        Bytes params;
        uint8_t status;
    };
    // In 0x0C6F the seventh byte counts periods of three bytes, so one period needs 7 + 3 = 10
    // bytes and two need 13. In 0x0C72 the first byte counts ranges of four bytes: one needs 5
    // bytes, two need 9.
    const Case cases[] = {
        {0x0C6E, {1, 0x2E, 0x09, 0x2E, 0x09, 20, 0, 20, 0, 1}, 0x00},
        {0x0C6E, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x12},  // enable is 0 or 1
        {0x0C6E, {1, 0}, 0x12},
        {0x0C6F, {0x88, 0x13, 0, 0, 0, 0, 1, 0xE8, 0x03, 1}, 0x00},  // one period
        {0x0C6F, {0x88, 0x13, 0, 0, 0, 0, 2, 0xE8, 0x03, 1}, 0x12},  // two periods, one given
        {0x0C6F, {0x88, 0x13, 0, 0, 0, 0, 0}, 0x12},
        {0x0C70, Bytes(30, 0), 0x00},
        {0x0C70, Bytes(29, 0), 0x12},
        {0x0C72, {1, 0x60, 0x09, 0x70, 0x09}, 0x00},
        {0x0C72, {2, 0x60, 0x09, 0x70, 0x09}, 0x12},
        {0x0C72, {17}, 0x12},
    };
    for (const Case& k : cases) {
        Bytes answer = host.command(k.opcode, k.params);
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[0], k.status) << std::hex << k.opcode;
        std::string hex;
        for (uint8_t b : k.params) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        // The opcode goes out in decimal here, 0x0C6E as 3182, while the lines below use hex; the
        // server has to accept both.
        EXPECT_EQ(ask(fd, "command-sent 0 " + std::to_string(k.opcode)), "ok " + hex);
    }
    EXPECT_EQ(host.command(0x0C70, Bytes(30, 0)), (Bytes{0, 0}));  // the status and one byte
    EXPECT_EQ(ask(fd, "command-sent 0 0x0C71"), "error none");
    // 0x10000 does not fit in the 16 bits of an opcode.
    EXPECT_EQ(ask(fd, "command-sent 0 0x10000").rfind("error usage", 0), 0u);
    ::close(fd);
}

TEST(VControllerTransports, ProgramStartsControllersOnGivenTransports) {
    zelko::testing::ScratchRoot root;
    const char* build = std::getenv("ZELKO_BUILD_DIR");
    ASSERT_TRUE(build);
    std::string exe = std::string(build) + "/testing/vcontroller/vcontroller";
    std::string base = root("/vc"), sock = root("/vc.sock"), control = root("/vc.control");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child only redirects its output and starts the program. If that fails it leaves with
    // _exit, so it never runs the rest of the tests as a second copy.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl(exe.c_str(), exe.c_str(), "--time-scale", "0.01", "--control", control.c_str(),
                ("fifo:" + base).c_str(),
                ("socket:" + sock + ",address=00:AA:BB:CC:DD:EE,unlist=0x0C5B+0x0809,run-unlisted").c_str(),
                nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its copy of the writing end, so a program that dies early ends the
    // reads instead of letting each one wait for its timeout.
    LineReader lines(out[0]);
    std::string l1 = lines.next(), l2 = lines.next(), l3 = lines.next(), l4 = lines.next();
    EXPECT_EQ(l1.rfind("controller 0 ", 0), 0u) << l1;
    EXPECT_EQ(l2.rfind("controller 1 00:AA:BB:CC:DD:EE socket ", 0), 0u) << l2;
    EXPECT_EQ(l3, "control " + control);
    EXPECT_EQ(l4, "ready");

    // Two hosts, one on each transport, find each other in the program's air.
    int w = ::open((base + "-in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int r = ::open((base + "-out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    TestHost fifoHost(r);
    // The TestHost owns only the reading pipe, so commands are written to the other one by hand
    // and their answers awaited through it.
    auto fifoCommand = [&](uint16_t op, const Bytes& params) {
        Bytes b = TestHost::commandBytes(op, params);
        EXPECT_EQ(::write(w, b.data(), b.size()), ssize_t(b.size()));
        return fifoHost.answer(op);
    };
    ASSERT_TRUE(fifoCommand(0x0C03, {}));
    ASSERT_TRUE(waitForPath(sock));
    TestHost sockHost(connectUnix(sock));
    ASSERT_GE(sockHost.fd(), 0);
    sockHost.command(0x0C03);
    // The options left the commands out of its list, and it still runs them.
    Bytes supported = sockHost.command(0x1002);
    // Mask 0x08 is bit 3 of octet 18 and 0x80 is bit 7 of octet 4, the places of the two opcodes
    // in the unlist option.
    EXPECT_EQ(supported.at(1 + 18) & 0x08, 0);
    EXPECT_EQ(supported.at(1 + 4) & 0x80, 0);
    EXPECT_EQ(sockHost.command(0x0C5B, {1}), Bytes{0x00});
    // Inquiry scan makes this controller discoverable; without it the inquiry below would find
    // nothing.
    sockHost.command(0x0C1A, {0x01});
    // An inquiry with the general access code, length 1 and no limit on the number of responses.
    ASSERT_TRUE(fifoCommand(0x0401, le24(0x9E8B33) + Bytes{1, 0}));
    auto result = fifoHost.event(0x02);
    ASSERT_TRUE(result);
    // An inquiry result starts with the number of responses, so the address begins at offset 1.
    EXPECT_EQ(slice(result->params(), 1, 6), (Bytes{0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x00}));

    int cfd = connectUnix(control);
    ASSERT_GE(cfd, 0);
    // "controller 0 " is 13 characters long and a printed address 17, so this cuts the address out
    // of the first output line.
    EXPECT_EQ(ask(cfd, "list"), "ok 0=" + l1.substr(13, 17) + " 1=00:AA:BB:CC:DD:EE");
    ::close(cfd);

    ::close(w);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The program has to catch SIGTERM and exit by itself; death by the signal would fail here.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(out[0]);
    // The pipes it created are gone with it.
    EXPECT_NE(::access((base + "-in").c_str(), F_OK), 0);
}

TEST(VControllerTransports, ProgramListsAndChecksItsControllerOptions) {
    zelko::testing::ScratchRoot root;
    const char* build = std::getenv("ZELKO_BUILD_DIR");
    ASSERT_TRUE(build);
    std::string exe = std::string(build) + "/testing/vcontroller/vcontroller";
    // Runs the program through the shell and returns its exit status, or -1 when it could not be
    // run or was ended by a signal. Error output is merged in, since the messages looked for may
    // go there.
    auto run = [&](const std::string& args, std::string* out) {
        FILE* p = ::popen((exe + " " + args + " 2>&1").c_str(), "r");
        if (!p) return -1;
        char buf[4096];
        out->clear();
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
        int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out;
    ASSERT_EQ(run("--help", &out), 0);
    for (const char* option : {"address=", "features=", "features2=", "le-features=", "unlist=",
                               "run-unlisted", "le-only", "no-auto-length", "no-auto-phy"})
        EXPECT_NE(out.find(option), std::string::npos) << option;
    struct Case {
        const char* option;
        const char* message;
    };
    for (Case c : {Case{"unlist=0x0C7D", "not a command of this controller 0x0C7D"},
                   Case{"features=ffff", "usage: features"}, Case{"le-features=", "bad option"},
                   Case{"colour=blue", "unknown option colour"}}) {
        SCOPED_TRACE(c.option);
        // The program must refuse the option and exit: run() reads until the output closes, so a
        // program that went on to serve would keep the test waiting.
        EXPECT_EQ(run("socket:" + root("/vc.sock") + "," + c.option, &out), 2);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}
