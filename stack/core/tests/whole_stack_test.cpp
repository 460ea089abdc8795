// The whole stack, started as the daemon starts it, against controllers that lack commands a
// complete controller has: the rule of the initialisation and reset chains, a link and its
// L2CAP channels, a pairing whose key is not stored, and a link lost with channels open. The
// peer is either a bare HCI host on a second controller of the same air that speaks L2CAP
// signalling itself (so every byte our stack sends is read by code that is not the stack's),
// or a second whole stack in a process of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/classic/devmgr_neighbours.h"
#include "stack/classic/devmgr_settings.h"
#include "stack/core/oem.h"
#include "stack/core/tests/stack_fixture.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_connection.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/stack/TestHost.h"
#include "testing/stack/peer_process.h"
#include "testing/stack/stack_lock.h"

namespace startuptest {
namespace {

namespace vc = zelko::testing::vcontroller;
using vctest::Bytes;
using vctest::get16;
using vctest::le16;
using vctest::operator+;
using vctest::slice;

// ---- The initialisation and reset chains ------------------------------------------------

enum class Need { Optional, Required };

struct ChainStep {
    const char* name;  // as the stack logs it
    OI_UINT16 opcode;
    Need need;
    bool afterList;  // sent once the controller's Supported Commands are known
    bool inReset;    // also a step of the chains run after a controller reset
};

const ChainStep kSteps[] = {
    {"Reset", 0x0C03, Need::Optional, false, false},
    {"Read Local Version Information", 0x1001, Need::Required, false, false},
    {"Read Local Supported Commands", 0x1002, Need::Optional, false, false},
    {"Read BD_ADDR", 0x1009, Need::Optional, true, false},
    {"Read Local Supported Features", 0x1003, Need::Required, true, false},
    {"Read Local Extended Features", 0x1004, Need::Optional, true, false},
    {"LE Read Local Supported Features", 0x2003, Need::Optional, true, false},
    {"Set Event Mask", 0x0C01, Need::Required, true, true},
    {"LE Set Event Mask", 0x2001, Need::Optional, true, false},
    {"Write Simple Pairing Mode", 0x0C56, Need::Optional, true, true},
    {"Write LE Host Support", 0x0C6D, Need::Optional, true, true},
    {"LE Read Buffer Size", 0x2002, Need::Optional, true, false},
    {"LE Read Maximum Data Length", 0x202F, Need::Optional, true, false},
    {"LE Read Supported States", 0x201C, Need::Optional, true, false},
    {"LE Read White List Size", 0x200F, Need::Optional, true, false},
    {"Host Buffer Size", 0x0C33, Need::Optional, true, true},
    {"Set Controller To Host Flow Control", 0x0C31, Need::Optional, true, true},
    {"Read Buffer Size", 0x1005, Need::Required, true, false},
    {"Write Default Erroneous Data Reporting", 0x0C5B, Need::Optional, true, false},
    {"LE Read Advertising Channel Tx Power", 0x2007, Need::Optional, true, false},
};

class ChainRule : public StackFixture {
  protected:
    // Resets the controller through the stack, as the daemon's hardware-error handler does, and
    // waits until the reset chain has run (its Set Event Mask is the second) and ended.
    void resetThroughStack() {
        size_t masks = received(0x0C01);
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_HCI_Reset([](OI_STATUS s) {
                          if (s == OI_OK) OI_HCIIfc_DeviceHasBeenReset();
                      }),
                      OI_OK);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            OI_StackLock();
            OI_UINT8 st = OI_HCI_GetState();
            OI_StackUnlock();
            if (st == OI_HCI_STATE_READY && received(0x0C01) > masks) return;
            if (!endings().empty() || std::chrono::steady_clock::now() > until) return;
            OI_Sleep(5);
        }
    }
    size_t received(OI_UINT16 opcode) const { return commands(opcode).size(); }
    // Starts the stack, then resets the controller through it: both chains end ready.
    void startThenReset() {
        ASSERT_EQ(start(), OI_OK);
        EXPECT_TRUE(logged("Stack initialization complete"));
        resetThroughStack();
        EXPECT_TRUE(endings().empty());
        OI_StackLock();
        EXPECT_EQ(OI_HCI_GetState(), OI_HCI_STATE_READY);
        OI_StackUnlock();
    }
};

// One controller that lists none of the optional commands: start-up reaches ready without
// sending any of them, and so does the chain after a controller reset.
TEST_F(ChainRule, OptionalCommandsTheControllerDoesNotListAreSkipped) {
    vc::Controller& c = useController();
    for (const ChainStep& s : kSteps)
        if (s.need == Need::Optional && s.afterList) {
            ASSERT_TRUE(c.setCommandListed(s.opcode, false)) << s.name;
        }
    ASSERT_NO_FATAL_FAILURE(startThenReset());
    for (const ChainStep& s : kSteps) {
        if (s.need != Need::Optional || !s.afterList) continue;
        SCOPED_TRACE(s.name);
        EXPECT_EQ(received(s.opcode), 0u);
        EXPECT_EQ(countLogged(std::string(s.name) + " skipped: not in the controller's Supported Commands"),
                  s.inReset ? 2u : 1u);
    }
    EXPECT_EQ(received(0x0C03), 2u) << "the start's Reset and the test's";
    EXPECT_EQ(received(0x0C01), 2u) << "Set Event Mask after the start and after the reset";
}

// One controller that fails every optional command: each failure is logged and the chains go
// on. (Reset fails once, so that the test's own reset still reaches the reset chain.)
TEST_F(ChainRule, ControllerErrorsOnOptionalCommandsAreLoggedAndPassed) {
    vc::Controller& c = useController();
    for (const ChainStep& s : kSteps)
        if (s.need == Need::Optional && s.opcode != 0x1002)
            c.failCommand(s.opcode, 0x1F, s.opcode == 0x0C03 ? 1 : -1);  // unspecified error
    ASSERT_NO_FATAL_FAILURE(startThenReset());
    for (const ChainStep& s : kSteps) {
        if (s.need != Need::Optional || s.opcode == 0x1002) continue;
        SCOPED_TRACE(s.name);
        size_t times = s.inReset ? 2 : 1;
        // The parameter cache writes some of them again after the reset chain.
        EXPECT_GE(received(s.opcode), s.opcode == 0x0C03 ? 2u : times);
        EXPECT_EQ(countLogged(std::string(s.name) + " failed ("), s.opcode == 0x0C03 ? 1u : times);
    }
}

// Without the controller's list the stack goes on with the commands every controller has.
TEST_F(ChainRule, ControllerErrorOnReadingTheCommandListIsLoggedAndPassed) {
    useController().failCommand(0x1002, 0x1F, -1);
    ASSERT_EQ(start(), OI_OK);
    EXPECT_TRUE(logged("Read Local Supported Commands failed ("));
    EXPECT_TRUE(endings().empty());
}

// An LE-only controller (BR/EDR Not Supported, classic-only commands neither listed nor run):
// the classic-only steps of start-up and of the device configuration are skipped like any
// optional command it does not list, and the stack runs LE.
TEST_F(ChainRule, AnLeOnlyControllerStartsWithoutItsClassicStepsAndMakesLeLinks) {
    vc::Controller& c = useController();
    c.setLeOnly(true);
    // A bare host on a second controller advertises, connectable.
    vc::Controller& p = air.addController();
    vctest::TestHost host(p.openSocketPair());
    host.command(0x0C03);
    host.command(0x0C01, vctest::fill(7, 0xFF) + Bytes{0x3F});
    host.command(0x2001, vctest::fill(8, 0xFF));
    host.command(0x2006, le16(0x20) + le16(0x20) + Bytes{0, 0, 0} + vctest::fill(6, 0) + Bytes{7, 0});
    host.command(0x200A, {1});

    ASSERT_EQ(start(), OI_OK);
    EXPECT_TRUE(logged("Stack initialization complete"));
    EXPECT_TRUE(endings().empty());
    for (const char* step : {"OI_HCI_ReadLocalName", "OI_HCI_ChangeLocalName", "OI_HCI_WriteEIR"})
        EXPECT_TRUE(logged(std::string(step) + " skipped: not in the controller's Supported Commands"))
            << step;
    // Nothing the controller lacks went out: no command was answered Unknown HCI Command.
    for (const vc::Packet& e : c.sent())
        if (e.type == 4 && e.data.at(0) == 0x0E) {
            EXPECT_NE(e.data.at(5), 0x01) << "opcode " << get16(e.data, 3);
        }
    EXPECT_EQ(commands(0x2001).size(), 1u) << "LE Set Event Mask";

    const BD_ADDR peerAddr = toBdAddr(p.address());
    OI_UINT8 address[OI_LE_ADDR_SIZE] = {0};
    memcpy(address + 1, peerAddr.addr, 6);
    OI_StackLock();
    OI_STATUS s = LE_GAP_CreateConnection(address, 0x60, 0x30, 30, 0, 12);
    OI_StackUnlock();
    ASSERT_EQ(s, OI_OK);
    // LE Connection Complete, or its enhanced form (the peer's LE event mask has it).
    std::optional<vctest::HciPacket> complete = host.wait(
        [](const vctest::HciPacket& e) {
            return e.type == 4 && e.code() == 0x3E && (e.subevent() == 0x01 || e.subevent() == 0x0A);
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(complete) << "no LE link";
    EXPECT_EQ(complete->data.at(3), 0) << "LE Connection Complete status";
}

class RequiredStep : public ChainRule, public ::testing::WithParamInterface<ChainStep> {};

// A required command that fails ends start-up with the restart (exit 0, so the service manager
// starts the daemon again), whether the controller answers it with an error or does not list it.
TEST_P(RequiredStep, FailureRestartsTheDaemon) {
    const ChainStep& s = GetParam();
    for (bool unlisted : {false, true}) {
        if (unlisted && !s.afterList) continue;
        SCOPED_TRACE(unlisted ? "not listed" : "controller error");
        vc::Air air2;
        controller = &air2.addController();
        std::string base = root.path() + (unlisted ? "/ctrl-unlisted" : "/ctrl-error");
        ASSERT_TRUE(controller->openFifos(base));
        setenv("BT_HCI_TRANSPORT", ("VIRT:VIRT:" + base).c_str(), 1);
        if (unlisted)
            ASSERT_TRUE(controller->setCommandListed(s.opcode, false));
        else
            controller->failCommand(s.opcode, 0x1F, -1);
        size_t before = endings().size(), failures = countLogged("HCI initialization failed");
        EXPECT_NE(start(), OI_OK);
        EXPECT_EQ(countLogged("HCI initialization failed"), failures + 1);
        EXPECT_FALSE(commands(0x0C14).size()) << "the device configuration never ran";
        std::vector<Ending> e = endings();
        ASSERT_EQ(e.size(), before + 1);
        EXPECT_EQ(e.back().kind, OI_TERMINATE_EXIT);
        EXPECT_EQ(e.back().exitStatus, 0);
        stop();
        controller = nullptr;
    }
}

std::vector<ChainStep> requiredSteps() {
    std::vector<ChainStep> out;
    for (const ChainStep& s : kSteps)
        if (s.need == Need::Required) out.push_back(s);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Chains, RequiredStep, ::testing::ValuesIn(requiredSteps()),
                         [](const ::testing::TestParamInfo<ChainStep>& info) {
                             char name[8];
                             snprintf(name, sizeof name, "x%04X", info.param.opcode);
                             return std::string(name);
                         });

// A required step of the reset chain that keeps failing: three full resets, then the end.
TEST_F(ChainRule, RequiredStepFailingAfterAResetEndsTheStackAfterThreeRetries) {
    vc::Controller& c = useController();
    ASSERT_EQ(start(), OI_OK);
    c.failCommand(0x0C01, 0x1F, -1);  // Set Event Mask
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_HCI_Reset([](OI_STATUS s) {
                      if (s == OI_OK) OI_HCIIfc_DeviceHasBeenReset();
                  }),
                  OI_OK);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (endings().empty() && std::chrono::steady_clock::now() < until) OI_Sleep(10);
    std::vector<Ending> e = endings();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, OI_TERMINATE_ABORT);
    EXPECT_TRUE(logged("Reset retries exhausted"));
    EXPECT_EQ(received(0x0C01), 1u + 1 + 3) << "the start's, the reset chain's and three full resets'";
}

// ---- A peer that speaks L2CAP signalling itself -----------------------------------------

constexpr OI_UINT16 kPlainPsm = 0x1001;   // opened with the open (service discovery) policy
constexpr OI_UINT16 kSecurePsm = 0x1003;  // opened with a level-2 service's policy
constexpr OI_UINT16 kOurPsm = 0x1005;     // registered on our stack, opened by the peer

const OI_CONNECT_POLICY kOpenPolicy = {{0x1000, 0x1000}, 0, 0, 0, {}, nullptr};
const OI_CONNECT_POLICY kLevel2Policy = {{0x1101, 0x1000}, 0, 0, 0, {}, nullptr};

// What our stack's channel owners heard; written on the stack thread.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<OI_UINT16, OI_STATUS>> confirms;     // cid, status
    std::vector<std::pair<OI_UINT16, OI_STATUS>> disconnects;  // cid, reason
    std::vector<std::pair<OI_UINT16, Bytes>> data;
    std::atomic<int> connectStatusCount{0};
    std::atomic<OI_STATUS> connectStatus{OI_OK};
    void clear() {
        std::lock_guard<std::mutex> l(mutex);
        confirms.clear();
        disconnects.clear();
        data.clear();
    }
};
Heard heard;

size_t disconnectsOf(OI_UINT16 cid) {
    std::lock_guard<std::mutex> l(heard.mutex);
    size_t n = 0;
    for (auto& d : heard.disconnects) n += d.first == cid;
    return n;
}

// Whether our stack still holds an ACL link record for `addr`.
bool aclRecordFor(const BD_ADDR& addr) {
    OI_StackLock();
    const bool left = OI_HCI_AclConnectionFromAddr(&addr) != nullptr;
    OI_StackUnlock();
    return left;
}

void onConfirm(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
    std::lock_guard<std::mutex> l(heard.mutex);
    heard.confirms.emplace_back(cid, status);
}
void onDisconnect(OI_UINT16 cid, OI_STATUS reason) {
    std::lock_guard<std::mutex> l(heard.mutex);
    heard.disconnects.emplace_back(cid, reason);
}
void onData(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    std::lock_guard<std::mutex> l(heard.mutex);
    heard.data.emplace_back(cid, Bytes(data, data + length));
}
void onWritten(OI_UINT16, void*, OI_UINT16, OI_STATUS) {}
void onIncoming(OI_UINT16, const BD_ADDR*, OI_UINT16 cid) {
    OI_L2CAP_Accept(onConfirm, onDisconnect, onData, cid, nullptr, 1, &kOpenPolicy);
}
void onAclConnect(OI_STATUS status, const BD_ADDR*, OI_HCI_CONNECTION*) {
    heard.connectStatus = status;
    ++heard.connectStatusCount;
}

// The peer's side of one channel.
struct PeerChannel {
    OI_UINT16 local = 0;   // the peer's CID
    OI_UINT16 remote = 0;  // our stack's CID
    bool open = false;
    std::vector<Bytes> received;
};

class PeerHost {
  public:
    PeerHost(vc::Controller& controller, const vc::Address& ours)
        : host_(controller.openSocketPair()), ours_(ours.wire.begin(), ours.wire.end()) {
        host_.command(0x0C03);
        host_.command(0x0C01, vctest::fill(7, 0xFF) + Bytes{0x3F});
        host_.command(0x0C1A, {0x02});  // page scan
        host_.command(0x0C56, {0x01});  // simple pairing
    }

    // Answers the peer's side of every exchange until `done` or the time is up.
    bool serveUntil(const std::function<bool()>& done, int realMs = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            auto p = host_.wait([](const vctest::HciPacket& p) { return p.type == 4 || p.type == 2; },
                                std::chrono::milliseconds(5));
            if (!p) continue;
            if (p->type == 2)
                onAcl(*p);
            else
                onEvent(*p);
        }
        return true;
    }

    void write(OI_UINT16 local, const Bytes& payload) {
        PeerChannel& ch = channels_.at(local);
        sendL2cap(ch.remote, payload);
    }
    // Takes the ACL link down from the peer's side.
    void dropLink() { host_.send(0x0406, le16(handle_) + Bytes{0x13}); }
    // Pages our stack (the peer becomes master), allowing a role switch.
    void page() { host_.send(0x0405, ours_ + le16(0xCC18) + Bytes{1, 0} + le16(0) + Bytes{1}); }
    // Asks for a role switch: 0 the peer becomes master, 1 slave.
    void switchRole(OI_UINT8 role) { host_.send(0x080B, ours_ + Bytes{role}); }

    std::map<OI_UINT16, PeerChannel> channels_;  // by the peer's CID
    unsigned handle_ = 0;
    int encryptionChanges = 0;
    std::vector<OI_UINT8> pairingResults;

  private:
    PeerChannel& newChannel() {
        PeerChannel ch;
        ch.local = nextCid_++;
        return channels_[ch.local] = ch;
    }
    PeerChannel* byRemote(OI_UINT16 remote) {
        for (auto& [cid, ch] : channels_)
            if (ch.remote == remote) return &ch;
        return nullptr;
    }
    void sendL2cap(OI_UINT16 cid, const Bytes& payload) {
        host_.sendAcl(handle_, 2, le16(unsigned(payload.size())) + le16(cid) + payload);
    }
    void signal(OI_UINT8 code, const Bytes& data, OI_UINT8 id = 0) {
        if (!id) id = nextId_++;
        sendL2cap(0x0001, Bytes{code, id} + le16(unsigned(data.size())) + data);
    }
    void configure(const PeerChannel& ch) { signal(0x04, le16(ch.remote) + le16(0)); }

    void onEvent(const vctest::HciPacket& p) {
        Bytes prm = p.params();
        switch (p.code()) {
            case 0x03:  // connection complete
                if (prm[0] == 0) handle_ = get16(prm, 1) & 0x0FFF;
                break;
            case 0x04:  // connection request: accept and stay slave
                host_.send(0x0409, slice(prm, 0, 6) + Bytes{1});
                break;
            case 0x05:  // disconnection complete
                for (auto& [cid, ch] : channels_) ch.open = false;
                break;
            case 0x08:
                ++encryptionChanges;
                break;
            case 0x17:  // link key request: the key of the pairing, once there was one
                if (key_)
                    host_.send(0x040B, ours_ + *key_);
                else
                    host_.send(0x040C, ours_);
                break;
            case 0x18:  // link key notification
                key_ = slice(prm, 6, 16);
                break;
            case 0x31:  // IO capability request: display yes/no, no OOB, general bonding
                host_.send(0x042B, ours_ + Bytes{1, 0, 0x04});
                break;
            case 0x33:  // user confirmation
                host_.send(0x042C, ours_);
                break;
            case 0x36:
                pairingResults.push_back(prm[0]);
                break;
        }
    }

    void onAcl(const vctest::HciPacket& p) {
        Bytes b = p.payload();
        if (p.pb() == 1) {  // continuation of the previous start
            partial_.insert(partial_.end(), b.begin(), b.end());
        } else {
            partial_ = b;
        }
        if (partial_.size() < 4 || partial_.size() < 4 + get16(partial_, 0)) return;
        Bytes frame = partial_;
        partial_.clear();
        OI_UINT16 cid = OI_UINT16(get16(frame, 2));
        Bytes payload = slice(frame, 4, get16(frame, 0));
        if (cid == 0x0001) {
            for (size_t off = 0; off + 4 <= payload.size();) {
                size_t len = get16(payload, off + 2);
                onSignal(payload[off], payload[off + 1], slice(payload, off + 4, len));
                off += 4 + len;
            }
            return;
        }
        auto it = channels_.find(cid);
        if (it != channels_.end()) it->second.received.push_back(payload);
    }

    void onSignal(OI_UINT8 code, OI_UINT8 id, const Bytes& d) {
        switch (code) {
            case 0x02: {  // connection request
                PeerChannel& ch = newChannel();
                ch.remote = OI_UINT16(get16(d, 2));
                signal(0x03, le16(ch.local) + le16(ch.remote) + le16(0) + le16(0), id);
                configure(ch);
                break;
            }
            case 0x04: {  // configuration request: take it as it is
                auto it = channels_.find(OI_UINT16(get16(d, 0)));
                if (it == channels_.end()) break;
                signal(0x05, le16(it->second.remote) + le16(0) + le16(0), id);
                it->second.open = true;
                break;
            }
            case 0x06: {  // disconnection request
                auto it = channels_.find(OI_UINT16(get16(d, 0)));
                signal(0x07, slice(d, 0, 4), id);
                if (it != channels_.end()) it->second.open = false;
                break;
            }
            case 0x0A: {  // information request: no extended features, the signalling channel
                unsigned type = get16(d, 0);
                Bytes answer = le16(type) + le16(0);
                answer = answer + (type == 2   ? vctest::le32(0)
                                   : type == 3 ? Bytes{0x02, 0, 0, 0, 0, 0, 0, 0}
                                               : Bytes{});
                if (type != 2 && type != 3) answer = le16(type) + le16(1);
                signal(0x0B, answer, id);
                break;
            }
        }
    }

    vctest::TestHost host_;
    Bytes ours_;
    std::optional<Bytes> key_;
    Bytes partial_;
    OI_UINT16 nextCid_ = 0x0070;
    OI_UINT8 nextId_ = 0x80;
};

// Our stack against a controller that lists neither the optional start-up commands many
// controllers lack nor the link-policy commands, and a peer on a complete controller.
class WholeStack : public StackFixture {
  protected:
    void SetUp() override {
        StackFixture::SetUp();
        heard.clear();
        heard.connectStatusCount = 0;
        vc::Controller& c = useController();
        for (OI_UINT16 op : kLacking) ASSERT_TRUE(c.setCommandListed(op, false));
        peerController = &air.addController();
        peer.emplace(*peerController, c.address());
        peerAddr = toBdAddr(peerController->address());
    }
    void TearDown() override {
        peer.reset();
        StackFixture::TearDown();
    }

    // Opens a channel from our side; its CID, or 0.
    OI_UINT16 connect(OI_UINT16 psm, const OI_CONNECT_POLICY& policy) {
        OI_UINT16 cid = 0;
        OI_StackLock();
        OI_STATUS s =
            OI_L2CAP_Connect(onConfirm, onDisconnect, onData, psm, &peerAddr, nullptr, &cid, &policy);
        OI_StackUnlock();
        EXPECT_EQ(s, OI_OK);
        if (s != OI_OK) return 0;
        EXPECT_TRUE(peer->serveUntil([&] { return confirmOf(cid).has_value(); })) << "no confirmation";
        return cid;
    }
    std::optional<OI_STATUS> confirmOf(OI_UINT16 cid) {
        std::lock_guard<std::mutex> l(heard.mutex);
        for (auto& [c, s] : heard.confirms)
            if (c == cid) return s;
        return std::nullopt;
    }
    std::string keyPath() {
        char path[OI_LINK_KEY_PATH_SIZE];
        EXPECT_EQ(GetFilenameFromAddress(&peerAddr, path), 0);
        return path;
    }

    static constexpr OI_UINT16 kLacking[] = {0x0C6D, 0x0C5B, 0x0809, 0x080D};
    vc::Controller* peerController = nullptr;
    std::optional<PeerHost> peer;
    BD_ADDR peerAddr{};
};

TEST_F(WholeStack, FillsEveryNeighbourSlotAtStartUp) {
    ASSERT_EQ(start(), OI_OK);
    std::vector<std::pair<const char*, bool>> slots;
    {
        stacktest::StackLockScope stackLock;
        const OI_DEVMGR_NEIGHBOURS* n = OI_DEVMGR_Neighbours();
        ASSERT_NE(n, nullptr);
        slots = {
            {"secmgrLinkUp", n->secmgrLinkUp != nullptr},
            {"secmgrLinkDown", n->secmgrLinkDown != nullptr},
            {"secmgrIsPairingWith", n->secmgrIsPairingWith != nullptr},
            {"l2capLinkDown", n->l2capLinkDown != nullptr},
            {"policyLinkDown", n->policyLinkDown != nullptr},
            {"scoInit", n->scoInit != nullptr},
            {"scoConnectionRequest", n->scoConnectionRequest != nullptr},
            {"scoConnectionComplete", n->scoConnectionComplete != nullptr},
            {"scoDisconnectionComplete", n->scoDisconnectionComplete != nullptr},
            {"scoAclDisconnected", n->scoAclDisconnected != nullptr},
            {"scoModeChanged", n->scoModeChanged != nullptr},
            {"scoDataBufferOverflow", n->scoDataBufferOverflow != nullptr},
            {"scoActiveOrPending", n->scoActiveOrPending != nullptr},
        };
    }
    for (auto [name, filled] : slots) EXPECT_TRUE(filled) << name;
}

TEST_F(WholeStack, StartsWithoutTheLackingCommandsAndALinkCarriesChannels) {
    ASSERT_EQ(start(), OI_OK);
    EXPECT_TRUE(endings().empty());
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_L2CAP_RegisterPsm(kOurPsm, onIncoming), OI_OK);
        ASSERT_EQ(OI_DEVMGR_CreateConnection(onAclConnect, &peerAddr), OI_OK);
    }
    ASSERT_TRUE(peer->serveUntil([] { return heard.connectStatusCount.load() > 0; }));
    EXPECT_EQ(heard.connectStatus.load(), OI_OK) << "the link stays without the link-policy commands";
    {
        stacktest::StackLockScope stackLock;
        OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&peerAddr);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->acl.role, 0) << "we paged: master";
    }

    OI_UINT16 ours = connect(kPlainPsm, kOpenPolicy);
    ASSERT_NE(ours, 0);
    EXPECT_EQ(confirmOf(ours), OI_OK);
    ASSERT_TRUE(peer->serveUntil([&] {
        for (auto& [cid, ch] : peer->channels_)
            if (ch.remote == ours && ch.open) return true;
        return false;
    }));
    // Data both ways.
    const OI_BYTE sdu[] = {'p', 'i', 'n', 'g'};
    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Write(onWritten, ours, &peerAddr, sdu, sizeof sdu), OI_OK);
    OI_StackUnlock();
    OI_UINT16 peerSide = 0;
    for (auto& [cid, ch] : peer->channels_)
        if (ch.remote == ours) peerSide = cid;
    ASSERT_TRUE(peer->serveUntil([&] { return !peer->channels_[peerSide].received.empty(); }));
    EXPECT_EQ(peer->channels_[peerSide].received[0], (Bytes{'p', 'i', 'n', 'g'}));
    peer->write(peerSide, {'p', 'o', 'n', 'g'});
    ASSERT_TRUE(peer->serveUntil([] {
        std::lock_guard<std::mutex> l(heard.mutex);
        return !heard.data.empty();
    }));
    EXPECT_EQ(heard.data[0], std::make_pair(ours, Bytes{'p', 'o', 'n', 'g'}));

    for (OI_UINT16 op : kLacking) EXPECT_TRUE(commands(op).empty()) << std::hex << op;
    EXPECT_TRUE(logged("Role Discovery skipped"));
    EXPECT_TRUE(controller->violations().empty());
}

// Without Role Discovery, an accepted link starts as slave, and a later role switch is followed.
TEST_F(WholeStack, AcceptedLinkTakesItsRoleFromTheConnectionAndRoleChanges) {
    ASSERT_EQ(start(), OI_OK);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability([](OI_STATUS, OI_UINT8) {}, 1), OI_OK);
    }
    OI_Sleep(20);
    peer->page();
    auto role = [&]() -> int {
        OI_StackLock();
        OI_HCI_CONNECTION* link = OI_HCI_AclConnectionFromAddr(&peerAddr);
        int r = link && link->acl.state == OI_HCI_CONNECTED ? link->acl.role : -1;
        OI_StackUnlock();
        return r;
    };
    ASSERT_TRUE(peer->serveUntil([&] { return role() >= 0; })) << "the link never finished its set-up";
    EXPECT_EQ(role(), 1) << "the side that accepted is slave";
    peer->switchRole(1);
    EXPECT_TRUE(peer->serveUntil([&] { return role() == 0; })) << "the Role Change was not followed";
    EXPECT_TRUE(commands(0x0809).empty());
    EXPECT_TRUE(commands(0x080D).empty());
}

TEST_F(WholeStack, PairingWithKeyFilesOffEncryptsAndOpensALevelTwoChannel) {
    setSetting(OI_OEM_SETTING_PAIRING, platform::Value(true));
    setSetting(OI_OEM_SETTING_KEY_FILES, platform::Value(false));
    ASSERT_EQ(start(), OI_OK);
    OI_UINT16 cid = connect(kSecurePsm, kLevel2Policy);
    ASSERT_NE(cid, 0);
    EXPECT_EQ(confirmOf(cid), OI_OK);
    EXPECT_EQ(peer->pairingResults, std::vector<OI_UINT8>{0});
    EXPECT_FALSE(commands(0x0413).empty()) << "Set Connection Encryption";
    EXPECT_GE(peer->encryptionChanges, 1);
    EXPECT_NE(access(keyPath().c_str(), F_OK), 0) << "nothing stored";

    // The key stays in memory while the stack runs: a new link to the peer authenticates with
    // it instead of pairing again.
    peer->dropLink();
    ASSERT_TRUE(peer->serveUntil([&] { return disconnectsOf(cid) > 0 && !aclRecordFor(peerAddr); }));
    OI_UINT16 again = connect(kSecurePsm, kLevel2Policy);
    ASSERT_NE(again, 0);
    EXPECT_EQ(confirmOf(again), OI_OK);
    EXPECT_EQ(commands(0x040B).size(), 1u) << "Link Key Request Reply with the kept key";
    EXPECT_EQ(peer->pairingResults.size(), 1u) << "no second pairing";
    EXPECT_NE(access(keyPath().c_str(), F_OK), 0);
}

// ---- Two whole stacks: ours here, the peer's in a second process -------------------------

// The peer is this binary again running WholeStackPeer.Serve: the whole stack started on its own
// controller of our air, taking one command per line on fd 3 and answering on fd 4, each answer
// ended by "ok":
//   listen PSM           channels the peer's stack gets on PSM are accepted
//   connect PSM          opens a channel to our stack           -> "status S cid N"
//   drop                 takes the ACL link down (HCI Disconnect)
//   link                 whether the peer has a link record to us -> "link 0|1"
//   events               what its channel owners heard since the last ask: "cfm CID STATUS",
//                        "ind CID REASON"
//   quit
struct PeerEvents {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(const std::string& l) {
        std::lock_guard<std::mutex> g(mutex);
        lines.push_back(l);
    }
};
PeerEvents peerEvents;

void peerConfirm(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
    peerEvents.add("cfm " + std::to_string(cid) + " " + std::to_string(status));
}
void peerDisconnect(OI_UINT16 cid, OI_STATUS reason) {
    peerEvents.add("ind " + std::to_string(cid) + " " + std::to_string(reason));
}
void peerData(OI_UINT16, const OI_BYTE*, OI_UINT16) {}
void peerIncoming(OI_UINT16, const BD_ADDR*, OI_UINT16 cid) {
    OI_L2CAP_Accept(peerConfirm, peerDisconnect, peerData, cid, nullptr, 1, &kOpenPolicy);
}

void writeAll(int fd, const std::string& text) {
    for (size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) return;
        off += size_t(n);
    }
}

TEST(WholeStackPeer, Serve) {
    const char* target = getenv("WHOLE_STACK_PEER_TARGET");
    if (!target) GTEST_SKIP() << "runs only as the peer of the two-stack tests";
    BD_ADDR ours{};
    ASSERT_EQ(sscanf(target, "%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &ours.addr[0], &ours.addr[1], &ours.addr[2],
                     &ours.addr[3], &ours.addr[4], &ours.addr[5]),
              6);
    const int in = 3, out = 4;
    ASSERT_EQ(OI_StackWrapper_Init(1, nullptr), OI_OK);
    OI_StackLock();
    EXPECT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability([](OI_STATUS, OI_UINT8) {}, 1), OI_OK);
    OI_StackUnlock();
    writeAll(out, "ready\nok\n");
    std::string pending;
    for (bool quit = false; !quit;) {
        char buf[512];
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
            std::istringstream line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            std::string verb, answer;
            unsigned psm = 0;
            line >> verb >> psm;
            OI_StackLock();
            if (verb == "listen") {
                answer =
                    "status " + std::to_string(OI_L2CAP_RegisterPsm(OI_UINT16(psm), peerIncoming)) + "\n";
            } else if (verb == "connect") {
                OI_UINT16 cid = 0;
                OI_STATUS st = OI_L2CAP_Connect(peerConfirm, peerDisconnect, peerData, OI_UINT16(psm), &ours,
                                                nullptr, &cid, &kOpenPolicy);
                answer = "status " + std::to_string(st) + " cid " + std::to_string(cid) + "\n";
            } else if (verb == "drop") {
                answer = "status " + std::to_string(ForceDisconnect(&ours, 0x13)) + "\n";
            } else if (verb == "link") {
                answer = std::string("link ") + (OI_HCI_AclConnectionFromAddr(&ours) ? "1" : "0") + "\n";
            } else if (verb == "events") {
                std::lock_guard<std::mutex> g(peerEvents.mutex);
                for (auto& l : peerEvents.lines) answer += l + "\n";
                peerEvents.lines.clear();
            } else if (verb == "quit") {
                quit = true;
            } else {
                answer = "unknown command\n";
            }
            OI_StackUnlock();
            writeAll(out, answer + "ok\n");
        }
    }
    OI_StackWrapper_Terminate();
}

class TwoWholeStacks : public StackFixture {
  protected:
    void SetUp() override {
        StackFixture::SetUp();
        heard.clear();
        vc::Controller& c = useController();
        vc::Controller& p = air.addController();
        peerAddr = toBdAddr(p.address());
        std::string peerRoot = root.path() + "/peer", peerBase = peerRoot + "/ctrl";
        ASSERT_EQ(system(("mkdir -p " + peerRoot + "/home/mobile").c_str()), 0);
        ASSERT_TRUE(p.openFifos(peerBase));
        BD_ADDR o = toBdAddr(c.address());
        char target[13];
        snprintf(target, sizeof target, "%02x%02x%02x%02x%02x%02x", o.addr[0], o.addr[1], o.addr[2],
                 o.addr[3], o.addr[4], o.addr[5]);
        // The peer gets a root and a home of its own: its packet log and settings are its own.
        std::vector<std::string> env = {"WHOLE_STACK_PEER_TARGET=" + std::string(target),
                                        "BT_HCI_TRANSPORT=VIRT:VIRT:" + peerBase, "ZELKO_ROOT=" + peerRoot,
                                        "HOME=" + peerRoot + "/home/mobile", "PATH=/usr/bin:/bin"};
        stacktest::PeerProcess peerProcess;
        ASSERT_TRUE(
            stacktest::spawnPeer("WholeStackPeer.Serve", env, {"ZELKO_BUILD_DIR"}, true, &peerProcess));
        pid_ = peerProcess.pid;
        cmdFd_ = peerProcess.cmdFd;
        evtFd_ = peerProcess.evtFd;
        ASSERT_EQ(answer(30000), std::vector<std::string>{"ready"}) << "the peer's stack did not come up";
    }
    void TearDown() override {
        if (cmdFd_ >= 0) {
            ask("quit");
            close(cmdFd_);
        }
        if (pid_ > 0) {
            const int status = stacktest::reapChild(pid_, 10000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer ended badly: " << status;
        }
        if (evtFd_ >= 0) close(evtFd_);
        StackFixture::TearDown();
    }

    // The answer lines up to "ok"; empty when the peer went quiet.
    std::vector<std::string> answer(int realMs = 10000) {
        std::vector<std::string> lines;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        for (;;) {
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (l == "ok") return lines;
                lines.push_back(l);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{evtFd_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return {};
            char buf[1024];
            ssize_t n = read(evtFd_, buf, sizeof buf);
            if (n <= 0) return {};
            pending_.append(buf, size_t(n));
        }
    }
    std::vector<std::string> ask(const std::string& command) {
        writeAll(cmdFd_, command + "\n");
        return answer();
    }
    // Collects the peer's events until `done` says they are enough, or the time is up.
    bool peerEventsUntil(std::vector<std::string>& all, const std::function<bool()>& done,
                         int realMs = 10000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            for (auto& l : ask("events")) all.push_back(l);
            OI_Sleep(5);
        }
        return true;
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
        size_t n = 0;
        for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    BD_ADDR peerAddr{};
    pid_t pid_ = -1;
    int cmdFd_ = -1, evtFd_ = -1;
    std::string pending_;
};

// A lost link with channels opened from both sides: every channel, on both stacks, hears one
// disconnect indication, and neither stack keeps a link record.
TEST_F(TwoWholeStacks, LinkLossClosesEveryChannelOnBothSidesOnce) {
    ASSERT_EQ(start(), OI_OK);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_L2CAP_RegisterPsm(kOurPsm, onIncoming), OI_OK);
        ASSERT_EQ(_OI_DEVMGR_SetLocalDeviceConnectability([](OI_STATUS, OI_UINT8) {}, 1), OI_OK);
    }
    ASSERT_EQ(ask("listen " + std::to_string(kPlainPsm)), std::vector<std::string>{"status 0"});

    // Two channels we open; then two the peer opens on the same link.
    std::vector<OI_UINT16> ours;
    for (int i = 0; i < 2; ++i) {
        OI_UINT16 cid = 0;
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(OI_L2CAP_Connect(onConfirm, onDisconnect, onData, kPlainPsm, &peerAddr, nullptr, &cid,
                                       &kOpenPolicy),
                      OI_OK);
        }
        ours.push_back(cid);
    }
    std::vector<std::string> peerLog;
    auto confirms = [&] {
        std::lock_guard<std::mutex> l(heard.mutex);
        return heard.confirms.size();
    };
    ASSERT_TRUE(peerEventsUntil(peerLog, [&] { return confirms() == 2 && count(peerLog, "cfm ") == 2; }));
    for (int i = 0; i < 2; ++i) {
        auto a = ask("connect " + std::to_string(kOurPsm));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].rfind("status 0 cid ", 0), 0u) << a[0];
    }
    ASSERT_TRUE(peerEventsUntil(peerLog, [&] { return confirms() == 4 && count(peerLog, "cfm ") == 4; }));
    {
        std::lock_guard<std::mutex> l(heard.mutex);
        for (auto& [cid, status] : heard.confirms) {
            EXPECT_EQ(status, OI_OK) << "cid " << cid;
            if (std::find(ours.begin(), ours.end(), cid) == ours.end()) ours.push_back(cid);
        }
    }
    for (auto& l : peerLog) EXPECT_EQ(l.substr(l.rfind(' ')), " 0") << l;
    ASSERT_EQ(ours.size(), 4u);

    ASSERT_EQ(ask("drop"), std::vector<std::string>{"status 0"});
    auto indications = [&] {
        std::lock_guard<std::mutex> l(heard.mutex);
        return heard.disconnects.size();
    };
    ASSERT_TRUE(peerEventsUntil(peerLog, [&] { return indications() >= 4 && count(peerLog, "ind ") >= 4; }));
    OI_Sleep(100);  // room for a second indication, which must not come
    for (auto& l : ask("events")) peerLog.push_back(l);
    for (OI_UINT16 cid : ours) EXPECT_EQ(disconnectsOf(cid), 1u) << "our cid " << cid;
    EXPECT_EQ(indications(), 4u);
    std::vector<std::string> peerCids;
    for (auto& l : peerLog)
        if (l.rfind("ind ", 0) == 0) peerCids.push_back(l.substr(4, l.rfind(' ') - 4));
    EXPECT_EQ(peerCids.size(), 4u);
    std::sort(peerCids.begin(), peerCids.end());
    EXPECT_EQ(std::unique(peerCids.begin(), peerCids.end()), peerCids.end()) << "a peer channel heard twice";
    EXPECT_FALSE(aclRecordFor(peerAddr));
    EXPECT_EQ(ask("link"), std::vector<std::string>{"link 0"});
}

}  // namespace
}  // namespace startuptest
