/*
 * Runs two complete host stacks against each other: ours in the test process and a peer in a child
 * process, each on its own virtual controller on one shared Air. The child reads command lines
 * from a pipe, runs them under its stack lock and answers with lines closed by "ok". Stack
 * callbacks on both sides turn into text lines in that process's recorder; the peer's are fetched
 * with the "events" command into peerLog. Tests then wait for lines by prefix. While waiting, our
 * side must keep running its dispatcher and clock, since the peer's progress depends on our
 * answers.
 */
#include "testing/stack/two_stack_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/classic/policymgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/connectman.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/l2cap/l2cap_send.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/signalman.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/bd_addr.h"
#include "testing/stack/peer_process.h"
#include "testing/vcontroller/Controller.h"

namespace l2captest {

// One per process: the test and the peer each fill their own copy. The callbacks below are plain
// functions without a context argument, so they need a global to write to.
Recorder recorder;
const OI_CONNECT_POLICY kPolicy = {};

std::string hex(const OI_BYTE* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    // Reads two digits at a time and drops an odd last one: "0a1" gives the single byte 0x0a. A
    // pair that does not start with a hex digit makes std::stoul throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back((OI_BYTE)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

// Words count from 0, so field("cfm 64 1024 672 0", 4) is 0, the status. Base 0 also reads numbers
// written with 0x. The word must be numeric, or std::stoul throws.
unsigned field(const std::string& line, size_t index) {
    std::istringstream in(line);
    std::string word;
    for (size_t i = 0; i <= index; ++i) in >> word;
    return (unsigned)std::stoul(word, nullptr, 0);
}

namespace {

void record(const std::string& line) { recorder.events.push_back(line); }

// Takes the place of the normal signalling receiver, so it has to pass the data on or no request
// would be answered. Recording comes first, which puts the "sig" line ahead of the events that the
// data sets off.
void tap(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length) {
    record("sig " + hex(data, length));
    OI_SignalMan_Recv(link, data, length);
}

using stacktest::toBdAddr;

}  // namespace

// An mtu of 0 means no wish of the caller's and becomes 1024.
OI_L2CAP_CONNECT_PARAMS paramsWith(OI_UINT16 mtu, OI_UINT8 mode, OI_UINT8 mandatory) {
    OI_L2CAP_CONNECT_PARAMS p{};
    p.inMtu = mtu ? mtu : 1024;
    p.flushTimeout = 0xFFFF;
    p.mode = mode;
    p.modeMandatory = mandatory;
    return p;
}
// A non-zero window is written to *block and the result points there, so block must live as long
// as the parameters are used. With window 0 the block is left untouched and may stay
// uninitialised.
OI_L2CAP_CONNECT_PARAMS paramsWith(OI_UINT16 mtu, OI_UINT8 mode, OI_UINT8 mandatory, OI_UINT8 window,
                                   OI_L2CAP_ERTM_PARAMS* block) {
    OI_L2CAP_CONNECT_PARAMS p = paramsWith(mtu, mode, mandatory);
    if (window) {
        *block = OI_L2CAP_ERTM_PARAMS{};
        block->txWindow = window;
        p.ertmParams = block;
    }
    return p;
}

namespace {

}  // namespace

// Reads live channel state, so the caller holds the stack lock. "gone" covers both an unknown CID
// and a channel that no longer has a connection block.
std::string channelText(OI_UINT16 cid) {
    OI_L2CAP_CHANNEL* c = nullptr;
    if (!OI_SUCCESS(OI_ChanMan_GetChannel(cid, &c)) || !c->conn) return "gone";
    return "state " + std::to_string(c->conn->state) + " step " + std::to_string(c->conn->setupStep) + " link " +
           std::to_string(c->conn->link != nullptr) + " policy " + std::to_string(c->policyHandle) + " local " +
           std::to_string(c->conn->localConfig) + " remote " + std::to_string(c->conn->remoteConfig) +
           " trackers " + std::to_string(SignalMan_TrackerCount());
}

// The word order matters to callers that pick the line apart with field(): word 1 is the CID and
// word 4 the status.
void onConnectCfm(OI_UINT16 cid, OI_UINT16 inMtu, OI_UINT16 outMtu, OI_STATUS status) {
    record("cfm " + std::to_string(cid) + " " + std::to_string(inMtu) + " " + std::to_string(outMtu) + " " +
           std::to_string(status));
}
void onDisconnectInd(OI_UINT16 cid, OI_STATUS reason) {
    record("ind " + std::to_string(cid) + " " + std::to_string(reason));
}
void onRecvData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    // Bulk transfers would otherwise store every payload as hex; here only the total grows and no
    // line is written.
    if (recorder.countOnly) {
        recorder.bytesReceived += length;
        return;
    }
    record("data " + std::to_string(cid) + " " + hex(data, length));
}
void onWriteCfm(OI_UINT16 cid, void*, OI_UINT16 length, OI_STATUS status) {
    record("sent " + std::to_string(cid) + " " + std::to_string(length) + " " + std::to_string(status));
}
void onConnectInd(OI_UINT16 psm, const BD_ADDR*, OI_UINT16 cid) {
    record("conind " + std::to_string(psm) + " " + std::to_string(cid));
    // The first entry for a PSM wins, so a second "listen" on the same PSM does not replace its
    // answer. A word other than accept or reject, or no entry at all, leaves the request open, to
    // be answered later with the "accept" command.
    for (const auto& [p, answer] : recorder.answers) {
        if (p != psm) continue;
        if (answer == "accept") {
            OI_L2CAP_ERTM_PARAMS block;
            OI_L2CAP_CONNECT_PARAMS params =
                paramsWith(recorder.acceptMtu, recorder.acceptMode, 0, recorder.acceptTxWindow, &block);
            // A window on its own is not enough: without an MTU or a mode the channel is accepted
            // with null parameters. The block only has to last for this scope, as params points to
            // it during the call.
            const bool withParams = recorder.acceptMtu || recorder.acceptMode;
            OI_L2CAP_Accept(onConnectCfm, onDisconnectInd, onRecvData, cid, withParams ? &params : nullptr, 1,
                            &kPolicy);
        } else if (answer == "reject") {
            OI_L2CAP_Accept(onConnectCfm, onDisconnectInd, onRecvData, cid, nullptr, 0, &kPolicy);
        }
        return;
    }
}

// Builds the layers above HCI, so the initialisation chain must have finished before. The caller
// owns ese and neighbours and keeps them for as long as the host runs; both fixtures hold them as
// members.
void bringUpHost(hcitest::TransportFixture& f, secmgrtest::TestEse& ese, OI_DEVMGR_NEIGHBOURS& neighbours) {
    OI_StackLock();
    // Starts from an empty state, so devices and settings of an earlier case in this process do
    // not leak in.
    devmgr = DEVMGR_STATE{};
    EXPECT_EQ(OI_DEVMGR_Init(nullptr), OI_OK);
    // Wiped first, then filled in turn by the three modules, and handed over only when complete.
    neighbours = OI_DEVMGR_NEIGHBOURS{};
    OI_SECMGR_FillNeighbours(&neighbours);
    OI_POLICYMGR_FillNeighbours(&neighbours);
    OI_L2CAP_FillNeighbours(&neighbours);
    OI_DEVMGR_SetNeighbours(&neighbours);
    EXPECT_EQ(OI_SECMGR_Init(), OI_OK);
    secmgrtest::registerTables(ese);
    ese.serviceLevel = 0;
    ese.defaultLevel = 0;
    EXPECT_EQ(OI_POLICYMGR_Init(nullptr), OI_OK);
    EXPECT_EQ(OI_L2CAP_Init(nullptr), OI_OK);
    // recorder.tapSignalling is read only here, so it has to be set before this call; changing it
    // later has no effect.
    SAR_RECEIVERS receivers{recorder.tapSignalling ? &tap : nullptr, nullptr};
    Sar_SetReceivers(&receivers);
    // Static because a lambda with captures cannot become a plain function pointer. It keeps its
    // value between cases, so it is set back before each request.
    static bool connectable;
    connectable = false;
    EXPECT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability([](OI_STATUS, OI_UINT8) { connectable = true; }, 1), OI_OK);
    // Released before the wait: the receive thread needs the lock to deliver the completion that
    // sets connectable.
    OI_StackUnlock();
    // Pages find this controller only once page scan is on.
    EXPECT_TRUE(f.pumpUntil([] { return connectable; }));
}

namespace {

// Addresses here are seven bytes, the type first, and print as "00:" followed by twelve digits. In
// "leready" a role of 9 means that no connection was passed.
const LE_GAP_CALLBACKS kLeRecorder = {
    [](const OI_UINT8* a, OI_HCI_CONNECTION* c, OI_STATUS s) {
        record("leconn " + hex(a, 1) + ":" + hex(a + 1, 6) + " " + std::to_string(s) + (c ? " rec" : " none"));
    },
    [](OI_HCI_CONNECTION*, OI_STATUS r) { record("ledisc " + std::to_string(r)); },
    [](OI_STATUS s) { record("lecancel " + std::to_string(s)); },
    [](OI_HCI_CONNECTION*, OI_UINT16 i, OI_UINT16 l, OI_UINT16 t, OI_UINT16 ce) {
        record("leparams " + std::to_string(i) + " " + std::to_string(l) + " " + std::to_string(t) + " " +
               std::to_string(ce));
    },
    [](OI_HCI_CONNECTION* c, OI_STATUS s) {
        record("leready " + std::to_string(s) + " " + std::to_string(c ? c->le.role : 9));
    },
};

}  // namespace

void bringUpLe() {
    OI_StackLock();
    EXPECT_EQ(LE_GAP_StackInit(), OI_OK);
    EXPECT_EQ(LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL), OI_OK);
    EXPECT_EQ(LE_GAP_RegisterCallbacks(&kLeRecorder), OI_OK);
    OI_StackUnlock();
}

void tearDownLe() {
    OI_StackLock();
    LE_GAP_UnregisterCallbacks(&kLeRecorder);
    LE_GAP_StackTerminate();
    LE_Host_Register(nullptr);
    OI_StackUnlock();
}

// Byte 0 is the address type, left at 0 for a public address, and the six address bytes follow.
// This is the form the LE calls here take.
std::vector<OI_UINT8> leAddressOf(const BD_ADDR& addr) {
    std::vector<OI_UINT8> a(7, 0);
    std::memcpy(a.data() + 1, addr.addr, 6);
    return a;
}

// Runs under the caller's stack lock. The interval 0x20 is 32 units of 0.625 ms, which is 20 ms.
// The parameters go out before the enable command, and a failure to send them is returned without
// enabling anything.
OI_STATUS advertiseRaw(bool on) {
    if (!on) return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 0);
    const BD_ADDR none{};
    // 20 ms, connectable undirected, public own address, all three channels, no filter.
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_PARAMETERS, nullptr, 0x20, 0x20, 0, 0, 0, &none,
                                     7, 0);
    return s == OI_OK ? OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 1) : s;
}

// Called once the transport has stopped, so no receive thread is still delivering into the layers
// taken down here.
void tearDownHost() {
    OI_StackLock();
    Sar_SetReceivers(nullptr);
    OI_L2CAP_TerminateTxLoop();
    OI_POLICYMGR_Terminate();
    OI_SECMGR_Terminate();
    devmgr = DEVMGR_STATE{};
    OI_DEVMGR_SetNeighbours(nullptr);
    // The links die with the memory zone: no later test may find them on HCI's lists.
    OI_HCI_ResetConnectionLists();
    OI_StackUnlock();
}

// ---- Our side ----------------------------------------------------------------------------

void TwoStackFixture::SetUp() {
    OI_DEVMGR_RegisterDefaultConfig();
    OI_POLICYMGR_RegisterDefaultConfig();
    OI_L2CAP_RegisterDefaultConfig();
    TransportFixture::SetUp();
    // The recorder is global and would still hold the last case's lines, which the prefix counts
    // would pick up.
    recorder = Recorder{};
    peerLog.clear();
    peerCursor_ = 0;
    peerController_ = &air.addController();
    const std::string base = root.path() + "/ctrl";
    const std::string peerBase = root.path() + "/peer";
    // Both controllers live in this process on the same Air. The child reaches its own through the
    // FIFOs, whose path it gets in the environment.
    ASSERT_TRUE(controller->openFifos(base));
    ASSERT_TRUE(peerController_->openFifos(peerBase));
    peerAddr = toBdAddr(peerController_->address());
    const BD_ADDR ours = toBdAddr(controller->address());

    std::vector<std::string> env = {"L2CAP_PEER_FIFO=" + peerBase, "L2CAP_PEER_TARGET=" + hex(ours.addr, 6),
                                    "L2CAP_PEER_SERVE=1", "PATH=/usr/bin:/bin"};
    if (withLe) env.push_back("L2CAP_PEER_LE=1");
    stacktest::PeerProcess peerProcess;
    // Names the gtest case at the end of this file, which the child runs; renaming that case means
    // changing this string too. Both stacks come up side by side from here on.
    ASSERT_TRUE(stacktest::spawnPeer("L2capPeerProcess.Serve", env, {}, false, &peerProcess));
    pid_ = peerProcess.pid;
    cmdFd_ = peerProcess.cmdFd;
    evtFd_ = peerProcess.evtFd;

    startTransport("VIRT:VIRT:" + base);
    // Comes before the initialisation chain, while bringUpLe needs the finished chain; the peer
    // keeps the same order.
    if (withLe) LE_GAP_Install();
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    bringUpHost(*this, ese_, neighbours_);
    if (withLe) bringUpLe();
    std::string line;
    // Passes over the "ready" line and stops at the "ok" that ends the peer's first reply.
    // readLine also runs our dispatcher meanwhile. An empty line means that the pipe closed or 20
    // seconds went by without a line.
    do {
        line = readLine(20000);
    } while (!line.empty() && line != "ok");
    ASSERT_EQ(line, "ok") << "the peer stack did not come up";
}

void TwoStackFixture::TearDown() {
    if (cmdFd_ >= 0) {
        // The peer leaves its loop on "quit". Closing the pipe afterwards gives it an end of file
        // as a second way out.
        peer("quit");
        close(cmdFd_);
        cmdFd_ = -1;
    }
    if (pid_ > 0) {
        const int status = stacktest::reapChild(pid_, 5000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer stack ended badly: " << status;
        pid_ = -1;
    }
    // Closed only after the child has been reaped, so that its last reply still finds a reader.
    if (evtFd_ >= 0) close(evtFd_);
    evtFd_ = -1;
    if (withLe) tearDownLe();
    // LE goes down while the transport still runs, the rest of the host after it has stopped. The
    // stopTransport inside the base TearDown then finds nothing left to do.
    stopTransport();
    tearDownHost();
    TransportFixture::TearDown();
}

// Gives the next line without its newline; bytes after it stay in pending_ for the next call. An
// empty result stands for a timeout, a closed pipe or a read error. It takes the stack lock
// itself, so it is called without it.
std::string TwoStackFixture::readLine(int realMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        OI_StackLock();
        // Our stack has to keep working while we wait, since the peer's answer may depend on
        // traffic with us.
        runDispatcher();
        OI_StackUnlock();
        idleTick();
        pollfd p{evtFd_, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) {
            char buf[4096];
            ssize_t n = read(evtFd_, buf, sizeof(buf));
            if (n <= 0) return "";
            pending_.append(buf, (size_t)n);
            // Searches the new bytes before the deadline is looked at, so a line that arrived in
            // the last poll is still returned.
            continue;
        }
        if (std::chrono::steady_clock::now() > until) return "";
    }
}

// Sends one command and collects the lines up to "ok". A failed write, a timeout and a command
// without output can all give an empty list, so callers check it before reading r[0].
std::vector<std::string> TwoStackFixture::peer(const std::string& command) {
    std::string line = command + "\n";
    if (write(cmdFd_, line.data(), line.size()) != (ssize_t)line.size()) return {};
    std::vector<std::string> out;
    for (;;) {
        std::string l = readLine(10000);
        if (l.empty() || l == "ok") break;
        out.push_back(l);
    }
    return out;
}

std::vector<std::string> TwoStackFixture::peerEvents() {
    std::vector<std::string> lines = peer("events");
    // The peer empties its recorder when it answers, so lines not kept here would be lost to
    // waitPeer and countPeer.
    peerLog.insert(peerLog.end(), lines.begin(), lines.end());
    return lines;
}

std::string TwoStackFixture::waitPeer(const std::string& prefix, int realMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    do {
        peerEvents();
        // The cursor moves past each line it looks at, matching or not. With "conind 1 64" before
        // "cfm 64 ..." in the log, waiting for "cfm " uses up both, and a later wait for "conind "
        // finds only newer lines. countPeer still sees the whole log.
        for (; peerCursor_ < peerLog.size(); ++peerCursor_) {
            if (peerLog[peerCursor_].rfind(prefix, 0) == 0) return peerLog[peerCursor_++];
        }
        // The condition never holds, so this simply runs our dispatcher for about 2 ms before the
        // peer is asked again.
        pumpUntil([] { return false; }, 2);
    } while (std::chrono::steady_clock::now() < until);
    return "";
}

void TwoStackFixture::idleTick() {
    if (!autoTick) return;
    auto now = std::chrono::steady_clock::now();
    // At most 100 ms of stack time per 25 ms of real time, so timers run up to four times as fast
    // as the wall clock while a test waits.
    if (now - lastTick_ < std::chrono::milliseconds(25)) return;
    lastTick_ = now;
    advance(100);
}

bool TwoStackFixture::waitOurs(const std::string& prefix, int realMs) {
    // Counts from the start of the test, so a matching line recorded earlier ends the wait at
    // once. To wait for a further one, compare with an earlier count, as openFromPeer does.
    return waitOursUntil([&] { return countOurs(prefix) > 0; }, realMs);
}

bool TwoStackFixture::waitOursUntil(const std::function<bool()>& done, int realMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
    do {
        // The condition runs under the stack lock, so it must not call helpers that take the lock
        // or talk to the peer.
        if (pumpUntil(done, 5)) return true;
        idleTick();
        peerEvents();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

size_t TwoStackFixture::countOurs(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 matches only at the start of the line, and the comparison adds 1 or 0.
    for (const std::string& l : recorder.events.snapshot()) n += l.rfind(prefix, 0) == 0;
    return n;
}

size_t TwoStackFixture::countPeer(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : peerLog) n += l.rfind(prefix, 0) == 0;
    return n;
}

// The peer opens the channel, so our side must already accept this PSM. True means that both ends
// confirmed with status 0 at the peer; only then are both CIDs filled in.
bool TwoStackFixture::openFromPeer(OI_UINT16 psm, OI_UINT16* ourCid, OI_UINT16* peerCid, const std::string& extra) {
    // Our confirmation of this channel is the first one after those already recorded.
    const size_t before = countOurs("cfm ");
    std::vector<std::string> r = peer("connect " + std::to_string(psm) + (extra.empty() ? "" : " " + extra));
    // The answer reads "cid 64 status 0": word 3 is the status of the call and word 1 the CID.
    if (r.empty() || field(r[0], 3) != 0) return false;
    *peerCid = (OI_UINT16)field(r[0], 1);
    // The space after the number keeps CID 6 from matching a line for CID 64.
    std::string cfm = waitPeer("cfm " + std::to_string(*peerCid) + " ", 10000);
    if (cfm.empty()) {
        std::vector<std::string> st = peer("state " + std::to_string(*peerCid));
        ADD_FAILURE() << "peer channel: " << (st.empty() ? "" : st[0]);
        return false;
    }
    // Word 4 of a confirmation is its status; a refused channel also produces a "cfm" line.
    if (field(cfm, 4) != 0) return false;
    if (!waitOursUntil([&] { return countOurs("cfm ") > before; }, 5000)) return false;
    // Runs to the end without a break, so the newest confirmation wins; those of earlier channels
    // come before it.
    for (const std::string& l : recorder.events.snapshot()) {
        if (l.rfind("cfm ", 0) == 0) *ourCid = (OI_UINT16)field(l, 1);
    }
    return true;
}

// The peer must have been told to accept this PSM first. On a timeout the states of both ends are
// added to the failure, since either one may be the one that is stuck.
bool TwoStackFixture::openToPeer(OI_UINT16 psm, OI_UINT16* ourCid, OI_UINT16* peerCid,
                                 const OI_L2CAP_CONNECT_PARAMS* params) {
    if (connectHere(psm, ourCid, params) != OI_OK) return false;
    const std::string prefix = "cfm " + std::to_string(*ourCid) + " ";
    if (!waitOurs(prefix, 10000)) {
        OI_StackLock();
        ADD_FAILURE() << "our channel: " << channelText(*ourCid);
        OI_StackUnlock();
        peerEvents();
        // We do not know the peer's CID yet, so each channel it was ever asked for is reported;
        // word 2 of "conind" is the CID.
        for (const std::string& l : peerLog) {
            if (l.rfind("conind ", 0) != 0) continue;
            std::vector<std::string> st = peer("state " + std::to_string(field(l, 2)));
            ADD_FAILURE() << "peer channel: " << (st.empty() ? "" : st[0]);
        }
        return false;
    }
    for (const std::string& l : recorder.events.snapshot()) {
        // The wait above ends on any confirmation, a refusal included, so the status still has to
        // be checked.
        if (l.rfind(prefix, 0) == 0 && field(l, 4) != 0) return false;
    }
    // Takes the next confirmation the cursor has not passed, whatever its CID. Confirmations of
    // earlier channels must therefore have been read with waitPeer before this call.
    std::string cfm = waitPeer("cfm ");
    if (cfm.empty()) return false;
    *peerCid = (OI_UINT16)field(cfm, 1);
    return true;
}

// OI_OK says only that the request was started. The outcome arrives later as a "cfm" line with the
// CID stored in *cid.
OI_STATUS TwoStackFixture::connectHere(OI_UINT16 psm, OI_UINT16* cid, const OI_L2CAP_CONNECT_PARAMS* params) {
    OI_StackLock();
    OI_STATUS s = OI_L2CAP_Connect(onConnectCfm, onDisconnectInd, onRecvData, psm, &peerAddr, params, cid, &kPolicy);
    OI_StackUnlock();
    return s;
}

OI_HCI_CONNECTION* TwoStackFixture::ourLeLink() {
    const std::vector<OI_UINT8> a = leAddressOf(peerAddr);
    // The lock covers the lookup only; a caller that reads fields of the record takes it again, as
    // the receive thread may change them.
    OI_StackLock();
    OI_HCI_CONNECTION* c = OI_HCI_LeConnectionFromAddr(a.data());
    OI_StackUnlock();
    return c;
}

OI_HCI_CONNECTION* TwoStackFixture::ourLink() {
    OI_StackLock();
    OI_HCI_CONNECTION* c = OI_HCI_AclConnectionFromAddr(&peerAddr);
    OI_StackUnlock();
    return c;
}

// ---- The peer's side: this binary again, serving commands ---------------------------------

class L2capPeerProcess : public hcitest::TransportFixture {
  public:
    void serveCommands();
    // Makes the class concrete, so that runPeerStack can create one directly; the TEST_F case
    // overrides it.
    void TestBody() override {}
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        OI_POLICYMGR_RegisterDefaultConfig();
        OI_L2CAP_RegisterDefaultConfig();
        TransportFixture::SetUp();
    }
    void TearDown() override {
        if (getenv("L2CAP_PEER_LE")) tearDownLe();
        stopTransport();
        tearDownHost();
        TransportFixture::TearDown();
    }
    secmgrtest::TestEse ese;
    OI_DEVMGR_NEIGHBOURS neighbours{};
};

namespace {

std::vector<const PeerVerbs*>& peerVerbs() {
    // A local static is built on first use, so tables can be added by initialisers in other source
    // files, whatever order those run in.
    static std::vector<const PeerVerbs*> tables;
    return tables;
}

// The peer's clock moves on by itself while the peer waits, unless a test says "tick off".
bool autoTick = true;

// The closing "ok" is how the reader finds the end of an answer, so an answer line may be neither
// "ok" nor empty. A pipe can take part of the data, hence the loop.
void reply(int fd, const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    out += "ok\n";
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = write(fd, out.data() + off, out.size() - off);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

void recordReport(const LE_SCAN_REPORT* r, void*) {
    record("lereport " + std::to_string(r->eventType) + " " + hex(r->address, 1) + ":" + hex(r->address + 1, 6) + " " +
           hex(r->data, r->dataLength));
}

// One command, run under the stack lock.
std::vector<std::string> serve(hcitest::TransportFixture& f, const std::string& line, const BD_ADDR& target,
                               bool* quit) {
    // Optional words that are missing leave their variables at 0: "listen 25 accept" gives MTU 0
    // and mode 0, and onConnectInd then accepts without parameters.
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> out;
    OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&target);
    if (verb == "quit") {
        *quit = true;
    } else if (verb == "listen") {
        unsigned psm, mtu = 0, mode = 0;
        std::string answer;
        in >> psm >> answer >> mtu >> mode;
        // MTU and mode are kept once for all PSMs, so the latest "listen" decides them for the
        // earlier ones as well.
        recorder.acceptMtu = (OI_UINT16)mtu;
        recorder.acceptMode = (OI_UINT8)mode;
        recorder.answers.push_back({(OI_UINT16)psm, answer});
        out.push_back("status " + std::to_string(OI_L2CAP_RegisterPsm((OI_UINT16)psm, onConnectInd)));
    } else if (verb == "accept") {
        unsigned cid, mtu = 0;
        in >> cid >> mtu;
        OI_L2CAP_CONNECT_PARAMS params = paramsWith((OI_UINT16)mtu, 0, 0);
        OI_STATUS s = OI_L2CAP_Accept(onConnectCfm, onDisconnectInd, onRecvData, (OI_UINT16)cid,
                                      mtu ? &params : nullptr, 1, &kPolicy);
        out.push_back("status " + std::to_string(s));
    } else if (verb == "connect") {
        unsigned psm, mtu = 0, mode = 0, mandatory = 0, window = 0;
        in >> psm >> mtu >> mode >> mandatory >> window;
        OI_L2CAP_ERTM_PARAMS block;
        OI_L2CAP_CONNECT_PARAMS params =
            paramsWith((OI_UINT16)mtu, (OI_UINT8)mode, (OI_UINT8)mandatory, (OI_UINT8)window, &block);
        OI_UINT16 cid = 0;
        // Parameters are passed only with an MTU or a mode; mandatory and window have no effect on
        // their own. The status covers the start of the request, and the result follows as a "cfm"
        // event.
        OI_STATUS s = OI_L2CAP_Connect(onConnectCfm, onDisconnectInd, onRecvData, (OI_UINT16)psm, &target,
                                       mtu || mode ? &params : nullptr, &cid, &kPolicy);
        out.push_back("cid " + std::to_string(cid) + " status " + std::to_string(s));
    } else if (verb == "write") {
        unsigned cid;
        std::string data;
        in >> cid >> data;
        static Bytes buffer;  // kept until the write completes
        // Replaces the bytes of the previous write, so a test waits for its "sent" event before it
        // sends another "write".
        buffer = unhex(data);
        OI_STATUS s = OI_L2CAP_Write(onWriteCfm, (OI_UINT16)cid, nullptr, buffer.data(), (OI_UINT16)buffer.size());
        out.push_back("status " + std::to_string(s));
    } else if (verb == "disconnect") {
        unsigned cid;
        in >> cid;
        out.push_back("status " + std::to_string(OI_L2CAP_Disconnect((OI_UINT16)cid)));
    } else if (verb == "raw") {
        std::string data;
        in >> data;
        Bytes pdu = unhex(data);
        // Whatever CID its header names, it goes out through the signalling queue.
        OI_STATUS s = link ? L2CAP_SendPdu(link, 0x0001, pdu.data(), (OI_UINT16)pdu.size()) : OI_STATUS_NOT_CONNECTED;
        out.push_back("status " + std::to_string(s));
    } else if (verb == "drop") {
        out.push_back("status " + std::to_string(ForceDisconnect(&target, 0x13)));
    } else if (verb == "advance") {
        unsigned ms;
        in >> ms;
        // The lock is already held here, which is what advanceMs expects; advance would take it
        // itself.
        f.advanceMs(ms);
    } else if (verb == "quiet") {
        // Stays on for the life of the peer process, as no command turns it off. Data received
        // before it is in the event lines and not in the count.
        recorder.countOnly = true;
    } else if (verb == "count") {
        out.push_back("bytes " + std::to_string(recorder.bytesReceived));
    } else if (verb == "tick") {
        std::string onOff;
        in >> onOff;
        autoTick = onOff != "off";
    } else if (verb == "state") {
        unsigned cid;
        in >> cid;
        out.push_back(channelText((OI_UINT16)cid));
    } else if (verb == "adv") {
        std::string onOff;
        in >> onOff;
        out.push_back("status " + std::to_string(advertiseRaw(onOff == "on")));
    } else if (verb == "lescan") {
        // "off" stops the scan, "active" and "every" choose their own settings, and other words
        // start a passive scan with the duplicate filter.
        std::string how;
        in >> how;
        // "every": passive without the duplicate filter, a report per advertising event.
        OI_STATUS s = how == "off" ? LE_Scan_Stop()
                                   : LE_Scan_Start(how == "active" ? 1 : 0, 0x30, 0x30, 0, how == "every" ? 0 : 1,
                                                   [](OI_STATUS, void*) {}, recordReport, [](OI_STATUS, void*) {},
                                                   nullptr);
        out.push_back("status " + std::to_string(s));
    } else if (verb == "leconnect") {
        const std::vector<OI_UINT8> a = leAddressOf(target);
        out.push_back("status " + std::to_string(LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 30, 0, 12)));
    } else if (verb == "ledisconnect") {
        const std::vector<OI_UINT8> a = leAddressOf(target);
        out.push_back("status " + std::to_string(LE_GAP_DisconnectAddress(a.data())));
    } else if (verb == "leupdate") {
        unsigned minI = 0, maxI = 0, latency = 0, timeout = 0;
        in >> minI >> maxI >> latency >> timeout;
        const std::vector<OI_UINT8> a = leAddressOf(target);
        OI_HCI_CONNECTION* le = OI_HCI_LeConnectionFromAddr(a.data());
        out.push_back("status " + std::to_string(LE_GAP_UpdateConnectionParameters(
                                      le, (OI_UINT16)minI, (OI_UINT16)maxI, (OI_UINT16)latency, (OI_UINT16)timeout,
                                      0, 12)));
    } else if (verb == "events") {
        // Empties the recorder, so each event is handed over once and the test side has to keep
        // it.
        out = recorder.events.take();
    } else {
        bool served = false;
        // Tables are asked in the order they were added until one returns true. One that does not
        // know the verb must return false without reading from `in`, as the next table gets the
        // same stream.
        for (const PeerVerbs* v : peerVerbs()) {
            if ((served = v->serve(verb, in, target, out))) break;
        }
        if (!served) out.push_back("unknown command");
    }
    return out;
}

}  // namespace

void L2capPeerProcess::serveCommands() {
    const char* fifo = getenv("L2CAP_PEER_FIFO");
    const char* target = getenv("L2CAP_PEER_TARGET");
    // Commands come in on descriptor 3 and answers go out on 4, so the process that starts the
    // peer has to place its pipes there.
    const int in = 3, out = 4;
    BD_ADDR targetAddr;
    Bytes t = unhex(target);
    // Checked before the copy below, which reads exactly six bytes.
    ASSERT_EQ(t.size(), 6u);
    std::memcpy(targetAddr.addr, t.data(), 6);
    recorder = Recorder{};
    // Must follow the reset of the recorder and come before bringUpHost, which reads the flag
    // once.
    recorder.tapSignalling = true;
    startTransport(std::string("VIRT:VIRT:") + fifo);
    const bool le = getenv("L2CAP_PEER_LE") != nullptr;
    if (le) LE_GAP_Install();
    ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
    bringUpHost(*this, ese, neighbours);
    if (le) bringUpLe();
    OI_StackLock();
    // The verb tables may set up their own services here: the host is up, the lock is held, and no
    // command has been served yet.
    for (const PeerVerbs* v : peerVerbs()) {
        if (v->setUp) v->setUp();
    }
    OI_StackUnlock();
    // The test's SetUp is blocked until it reads the "ok" that ends this first reply.
    reply(out, {"ready"});
    std::string pending;
    bool quit = false;
    auto lastTick = std::chrono::steady_clock::now();
    while (!quit) {
        OI_StackLock();
        runDispatcher();
        if (autoTick && std::chrono::steady_clock::now() - lastTick > std::chrono::milliseconds(25)) {
            lastTick = std::chrono::steady_clock::now();
            advanceMs(100);
        }
        // Poll waits up to 1 ms without the lock, which gives the receive thread its turn; the
        // next round then runs what it queued.
        OI_StackUnlock();
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        char buf[4096];
        ssize_t n = read(in, buf, sizeof(buf));
        if (n <= 0) break;
        pending.append(buf, (size_t)n);
        size_t nl;
        // One read may bring several commands or part of one. Complete lines are served in order,
        // the rest stays in pending, and lines after "quit" are ignored.
        while (!quit && (nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            OI_StackLock();
            std::vector<std::string> lines = serve(*this, line, targetAddr, &quit);
            // Lets work that the command queued start before the answer goes out.
            runDispatcher();
            OI_StackUnlock();
            // Written without the lock, because a full pipe could block here and would stop the
            // receive thread too.
            reply(out, lines);
        }
    }
}

// Only the pointer is kept, so the table must live as long as the process. The constant result
// lets the call initialise a variable at namespace scope.
bool addPeerVerbs(const PeerVerbs* verbs) {
    peerVerbs().push_back(verbs);
    return true;
}

// Serves as the peer without the gtest runner, so it makes the SetUp and TearDown calls the runner
// would otherwise make. It needs the same environment variables as the case below, which it does
// not check.
int runPeerStack() {
    L2capPeerProcess host;
    host.SetUp();
    host.serveCommands();
    host.TearDown();
    return 0;
}

TEST_F(L2capPeerProcess, Serve) {
    // In an ordinary run of the test binary these are unset and the case is skipped. serveCommands
    // builds strings from both, which a null pointer would not allow.
    if (!getenv("L2CAP_PEER_FIFO") || !getenv("L2CAP_PEER_TARGET")) {
        GTEST_SKIP() << "runs only as the peer stack of a two-stack test";
    }
    serveCommands();
}

}  // namespace l2captest
