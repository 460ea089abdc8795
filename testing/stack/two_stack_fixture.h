#pragma once

// Two complete host stacks over the virtual controllers of one air: the test's own stack in
// this process, and a peer stack in a second process (this test binary again, running the
// L2capPeerProcess.Serve case) that the test drives with one text command per line:
//   listen PSM accept|reject|defer [MTU MODE]  register a PSM; its connect indications are
//                                     answered so (accepted with that MTU and mode)
//   accept CID [MTU]                  answer a deferred indication
//   connect PSM [MTU [MODE [MANDATORY [WINDOW]]]]  open a channel to our stack -> "cid N status S"
//   write CID HEX | disconnect CID    write an SDU, close a channel     -> "status S"
//   raw HEX                           send a raw PDU (header included) on the ACL link
//   drop                              take the ACL link down (HCI Disconnect)
//   advance MS                        move the peer's clock
//   tick on|off                       whether the peer's clock moves by itself (on at start)
// With LE GAP on both sides (withLe):
//   adv on|off                        connectable advertising through raw HCI commands
//   lescan active|passive|every|off   the LE scan layer's scan (duplicates filtered, but for
//                                     "every", passive); each report is an event
//                                     "lereport EVENTTYPE TT:ADDRESS DATA"
//   leconnect                         LE GAP creation to our public address -> "status S"
//   ledisconnect                      LE GAP disconnection of the LE link   -> "status S"
//   leupdate MIN MAX LATENCY TIMEOUT  LE GAP connection update of the link  -> "status S"
//   events                            what happened since the last ask, one line each
//   quiet | count                     count received SDU bytes instead of recording them;
//                                     the count so far                   -> "bytes N"
// Every answer ends with a line "ok". Events: "cfm CID IN OUT STATUS", "ind CID REASON",
// "data CID HEX", "conind PSM CID", "sig HEX" (each signalling PDU the peer received),
// "sent CID LEN STATUS" (write completions), and LE GAP's callbacks on either side:
// "leconn TT:ADDRESS STATUS rec|none", "leready STATUS ROLE", "ledisc REASON", "lecancel STATUS",
// "leparams INTERVAL LATENCY TIMEOUT CE".

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stack/l2cap/l2cap_api.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/transport_fixture.h"

namespace l2captest {

using Bytes = std::vector<OI_BYTE>;
std::string hex(const OI_BYTE* data, size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes unhex(const std::string& text);

// Event lines, in order. Callbacks add them under the stack lock, from the test thread or from
// the transport's receive thread, while tests read them with or without that lock: the lines
// have a lock of their own, and every read is of a copy.
class EventLines {
  public:
    EventLines() = default;
    EventLines(const EventLines& other) : lines_(other.snapshot()) {}
    EventLines& operator=(const EventLines& other) {
        std::vector<std::string> copy = other.snapshot();
        std::lock_guard<std::mutex> lock(m_);
        lines_ = std::move(copy);
        return *this;
    }
    void push_back(std::string line) {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(std::move(line));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        lines_.clear();
    }
    std::vector<std::string> snapshot() const {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }
    operator std::vector<std::string>() const { return snapshot(); }
    // The lines so far, which are forgotten.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_);
        return std::exchange(lines_, {});
    }
    // The last line ("" when there is none).
    std::string back() const {
        std::lock_guard<std::mutex> lock(m_);
        return lines_.empty() ? "" : lines_.back();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_);
        return lines_.size();
    }
    bool empty() const { return size() == 0; }
    std::string operator[](size_t i) const {
        std::lock_guard<std::mutex> lock(m_);
        return lines_.at(i);
    }

  private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// What one stack's channel owners heard, in order, as event lines (see above).
struct Recorder {
    EventLines events;
    // Answers to connect indications by PSM: "accept", "reject" or "defer".
    std::vector<std::pair<OI_UINT16, std::string>> answers;
    OI_UINT16 acceptMtu = 0;  // with acceptMode 0: no params
    OI_UINT8 acceptMode = 0;
    OI_UINT8 acceptTxWindow = 0;  // enhanced retransmission's receive window; 0 the default
    bool tapSignalling = false;
    bool countOnly = false;  // "quiet": received SDUs are only counted
    size_t bytesReceived = 0;
    void clear() { events.clear(); }
};
extern Recorder recorder;

// Callbacks that write into `recorder`.
void onConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status);
void onDisconnectInd(OI_UINT16 cid, OI_STATUS reason);
void onRecvData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
void onConnectInd(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid);
void onWriteCfm(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);
extern const OI_CONNECT_POLICY kPolicy;
// Parameters with an MTU (0: the default 1024) and a mode.
// `window` (enhanced retransmission's receive window, 0 the default) is kept in `block`, which
// must live until the call that takes the parameters returns.
OI_L2CAP_CONNECT_PARAMS paramsWith(OI_UINT16 mtu, OI_UINT8 mode, OI_UINT8 mandatory);
OI_L2CAP_CONNECT_PARAMS paramsWith(OI_UINT16 mtu, OI_UINT8 mode, OI_UINT8 mandatory, OI_UINT8 window,
                                   OI_L2CAP_ERTM_PARAMS* block);

// The host layers above HCI that L2CAP needs, brought up on a fixture whose transport runs:
// device manager, security manager (no security asked), policy manager and L2CAP; page scan on.
void bringUpHost(hcitest::TransportFixture& f, secmgrtest::TestEse& ese, OI_DEVMGR_NEIGHBOURS& neighbours);
void tearDownHost();
// LE GAP over a host brought up so (installed before the HCI initialisation), its callbacks
// recorded; central and peripheral roles taken.
void bringUpLe();
void tearDownLe();
// A public LE address: type 0 and the 6 bytes.
std::vector<OI_UINT8> leAddressOf(const BD_ADDR& addr);
// Connectable undirected advertising on or off, through raw HCI commands.
OI_STATUS advertiseRaw(bool on);

class TwoStackFixture : public hcitest::TransportFixture {
  public:
    // The peer is this binary again: a test binary runs L2capPeerProcess.Serve, any other
    // binary must call runPeerStack() from main when L2CAP_PEER_SERVE is set.
    void SetUp() override;
    void TearDown() override;

    // Sends one command to the peer and returns its answer lines (without "ok"), running our
    // own stack meanwhile.
    std::vector<std::string> peer(const std::string& command);
    // Events the peer recorded since the last ask.
    std::vector<std::string> peerEvents();
    // Runs our stack until the peer recorded an event starting with `prefix` (collected into
    // peerLog); the first such line after the one the previous wait returned, or "" after the
    // time-out.
    std::string waitPeer(const std::string& prefix, int realMs = 5000);
    // Runs our stack until our recorder holds an event starting with prefix.
    bool waitOurs(const std::string& prefix, int realMs = 5000);
    // The same until `done` holds (asked under the stack lock).
    bool waitOursUntil(const std::function<bool()>& done, int realMs = 5000);
    size_t countOurs(const std::string& prefix) const;
    size_t countPeer(const std::string& prefix) const;
    // A channel the peer opened to our PSM ("connect PSM extra"), accepted here; our CID and
    // the peer's.
    bool openFromPeer(OI_UINT16 psm, OI_UINT16* ourCid, OI_UINT16* peerCid, const std::string& extra = "");
    // A channel we opened to the peer's PSM; our CID and the peer's.
    bool openToPeer(OI_UINT16 psm, OI_UINT16* ourCid, OI_UINT16* peerCid,
                    const OI_L2CAP_CONNECT_PARAMS* params = nullptr);
    OI_HCI_CONNECTION* ourLink();
    // OI_L2CAP_Connect to the peer with our recorder's callbacks, under the stack lock.
    OI_STATUS connectHere(OI_UINT16 psm, OI_UINT16* cid, const OI_L2CAP_CONNECT_PARAMS* params = nullptr);

    BD_ADDR peerAddr{};
    // LE GAP on both stacks; set before SetUp.
    bool withLe = false;
    // Our LE link to the peer (stack lock taken here), or null.
    OI_HCI_CONNECTION* ourLeLink();
    // While a wait runs, both injected clocks move by 100 ms every 25 ms of real time, as a
    // running system's would (the policy manager, for one, retries a busy enforcement a tick
    // later). Tests that count time themselves turn it off on both sides.
    bool autoTick = true;
    void idleTick();
    std::vector<std::string> peerLog;  // every event the peer reported so far
    // The peer's virtual controller (on the air of this process): a spontaneous reset of it is
    // a link loss on our side.
    zelko::testing::vcontroller::Controller* peerController() { return peerController_; }

  private:
    zelko::testing::vcontroller::Controller* peerController_ = nullptr;
    int cmdFd_ = -1;
    int evtFd_ = -1;
    int pid_ = -1;
    std::string pending_;
    size_t peerCursor_ = 0;
    std::chrono::steady_clock::time_point lastTick_{};
    secmgrtest::TestEse ese_;
    OI_DEVMGR_NEIGHBOURS neighbours_{};
    std::string readLine(int realMs);
};

// A test program's own peer commands (its profile layers running on the peer stack), tried for
// any verb the fixture does not know; `setUp` runs in the peer once its host is up. Register
// them from a static initializer: the peer is the same binary, so it registers them too.
struct PeerVerbs {
    void (*setUp)();
    // TRUE when the verb was this table's; its answer lines go to out.
    bool (*serve)(const std::string& verb, std::istream& in, const BD_ADDR& target, std::vector<std::string>& out);
};
bool addPeerVerbs(const PeerVerbs* verbs);

// A channel's set-up fields in one line, for failure messages (stack lock held).
std::string channelText(OI_UINT16 cid);

// The peer's side, for a binary that is not this test binary (a benchmark): when the
// environment has L2CAP_PEER_SERVE, main calls this and exits with its result.
int runPeerStack();

// Last word of a line as a number (decimal or 0x hex).
unsigned field(const std::string& line, size_t index);

}  // namespace l2captest
