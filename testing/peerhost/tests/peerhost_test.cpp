// The peer program as the run starts it, on its own controller of our air, against our stack in
// this process: an unpaired SDP query of its record, classic pairing in each mode its control
// socket sets (the passkey typed in after our side showed it), LE pairing in each mode, and LE
// links it ends and advertises again after.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sbc/sbc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Server/links/companion/cl.h"
#include "stack/classic/devmgr.h"
#include "stack/classic/policymgr.h"
#include "stack/classic/secmgr.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/l2cap_init.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_quasp.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_smp.h"
#include "stack/profiles/avdtp.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/scratch/ScratchRoot.h"
#include "testing/stack/avdtp_peer.h"
#include "testing/stack/bd_addr.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/peer_process.h"
#include "testing/stack/stack_lock.h"
#include "testing/stack/two_stack_fixture.h"

namespace {

using l2captest::recorder;
using Lines = std::vector<std::string>;

class PeerHostTest : public hcitest::TransportFixture {
  protected:
    void SetUp() override {
        OI_DEVMGR_RegisterDefaultConfig();
        OI_POLICYMGR_RegisterDefaultConfig();
        OI_L2CAP_RegisterDefaultConfig();
        OI_AVDTP_RegisterDefaultConfig();
        TransportFixture::SetUp();
        recorder = l2captest::Recorder{};
        zelko::testing::vcontroller::Controller& peer = air.addController();
        const std::string base = root.path() + "/ctrl", peerBase = root.path() + "/peer";
        ASSERT_TRUE(controller->openFifos(base));
        ASSERT_TRUE(peer.openFifos(peerBase));
        peerAddr = stacktest::toBdAddr(peer.address());
        peerController = &peer;
        ourAddr = stacktest::toBdAddr(controller->address());
        control = root.path() + "/peer.control";
        spawnPeer(peerBase);
        startTransport("VIRT:VIRT:" + base);
        LE_GAP_Install();
        ASSERT_EQ(runInitChain(), OI_HCI_STATE_READY);
        l2captest::bringUpHost(*this, ese, neighbours);
        OI_StackLock();
        // Our side pairs too, as a daemon's security manager would.
        OI_SECMGR_InstallEventHandlers();
        OI_SECMGR_SetBondable(TRUE);
        OI_StackUnlock();
        l2captest::bringUpLe();
        ASSERT_EQ(ask("wait -t 30 le advertising on").size(), 2u) << "the peer did not come up";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            const int status = stacktest::reapChild(pid, 10000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer ended badly: " << status;
        }
        if (HasFailure()) {
            std::ifstream log(root.path() + "/peer.log");
            std::cerr << "--- the peer's log:\n" << log.rdbuf();
        }
        OI_StackLock();
        leowner::leaveOwner();
        OI_StackUnlock();
        l2captest::tearDownLe();
        stopTransport();
        l2captest::tearDownHost();
        TransportFixture::TearDown();
    }

    zelko::testing::vcontroller::Controller* peerController = nullptr;

    void spawnPeer(const std::string& peerBase) {
        const std::string own = root.path() + "/peerroot";
        ASSERT_TRUE(mkdir(own.c_str(), 0755) == 0 || errno == EEXIST);
        ASSERT_TRUE(mkdir((own + "/home").c_str(), 0755) == 0 || errno == EEXIST);
        std::vector<std::string> env = {"ZELKO_ROOT=" + own, "HOME=" + own + "/home", "PATH=/usr/bin:/bin"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        std::vector<std::string> args = {PEERHOST_PATH, "--transport", "VIRT:VIRT:" + peerBase, "--control",
                                         control};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = root.path() + "/peer.log";
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    // Our side starts LE pairing on its link to the peer.
    void startLePairing(OI_UINT8 mitm) {
        stacktest::StackLockScope stackLock;
        OI_HCI_CONNECTION* link = OI_HCI_LeConnectionFromAddr(l2captest::leAddressOf(peerAddr).data());
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(LE_SMP_StartPairing(link, mitm), OI_OK);
    }

    // Runs our stack (its clock moving as a running system's would) for a moment.
    void runOurs(int realMs) {
        pumpUntil([] { return false; }, realMs);
        auto now = std::chrono::steady_clock::now();
        if (now - lastTick > std::chrono::milliseconds(25)) {
            lastTick = now;
            advance(100);
        }
    }
    // One command to the peer: its answer lines, "ok" or "error ..." last; our stack runs
    // meanwhile. Empty when no answer came.
    Lines ask(const std::string& command, int realMs = 40000) {
        int fd = -1;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, control.c_str(), sizeof a.sun_path - 1);
        while (fd < 0 && std::chrono::steady_clock::now() < until) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
                runOurs(10);
            }
        }
        if (fd < 0) return {};
        const std::string line = command + "\n";
        EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
        Lines out;
        std::string pending;
        while (std::chrono::steady_clock::now() < until) {
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                out.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                if (out.back() == "ok" || out.back().rfind("error ", 0) == 0) {
                    close(fd);
                    return out;
                }
            }
            runOurs(1);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, size_t(n));
        }
        close(fd);
        return {};
    }
    // The event a wait answered, without its number; "" when none came.
    std::string waitFor(const std::string& prefix) {
        Lines r = ask("wait -t 30 " + prefix);
        if (r.size() != 2 || r[1] != "ok") return "";
        return r[0].substr(r[0].find(' ') + 1);
    }
    bool waitOurs(const std::string& prefix, int realMs = 20000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
        while (std::chrono::steady_clock::now() < until) {
            for (const std::string& l : recorder.events.snapshot())
                if (l.rfind(prefix, 0) == 0) return true;
            runOurs(5);
        }
        return false;
    }
    // A channel from our stack to the peer's SDP server; our CID, 0 when it did not open.
    OI_UINT16 openSdp() {
        OI_UINT16 cid = 0;
        OI_StackLock();
        OI_STATUS s =
            OI_L2CAP_Connect(l2captest::onConnectCfm, l2captest::onDisconnectInd, l2captest::onRecvData, 1,
                             &peerAddr, nullptr, &cid, &l2captest::kPolicy);
        OI_StackUnlock();
        EXPECT_EQ(s, OI_OK);
        if (s != OI_OK || !waitOurs("cfm " + std::to_string(cid) + " ")) return 0;
        for (const std::string& l : recorder.events.snapshot())
            if (l.rfind("cfm " + std::to_string(cid) + " ", 0) == 0 && l2captest::field(l, 4) != 0) return 0;
        return cid;
    }
    // The quasp module's status line (the last module's, before "ok").
    std::string quaspStatus() {
        const Lines status = ask("status");
        return status.size() < 2 ? "" : status[status.size() - 2];
    }
    std::string text(const BD_ADDR& a) {
        char b[18];
        snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", a.addr[0], a.addr[1], a.addr[2], a.addr[3],
                 a.addr[4], a.addr[5]);
        return b;
    }

    secmgrtest::TestEse ese;
    OI_DEVMGR_NEIGHBOURS neighbours{};
    BD_ADDR peerAddr{}, ourAddr{};
    std::string control;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point lastTick{};
};

TEST_F(PeerHostTest, AnUnpairedHostBrowsesItsRecordAndItsLinksAreEvents) {
    OI_UINT16 cid = openSdp();
    ASSERT_NE(cid, 0);
    EXPECT_EQ(waitFor("classic connected"), "classic connected " + text(ourAddr) + " 0");
    EXPECT_EQ(waitFor("sdp opened"), "sdp opened " + text(ourAddr));
    // ServiceSearchRequest for the serial-port class, at most 16 handles, no continuation.
    static OI_BYTE request[] = {0x02, 0x00, 0x01, 0x00, 0x08, 0x35, 0x03, 0x19, 0x11, 0x01, 0x00, 0x10, 0x00};
    OI_StackLock();
    EXPECT_EQ(OI_L2CAP_Write(l2captest::onWriteCfm, cid, nullptr, request, sizeof request), OI_OK);
    OI_StackUnlock();
    ASSERT_TRUE(waitOurs("data " + std::to_string(cid) + " "));
    std::string response;
    for (const std::string& l : recorder.events.snapshot())
        if (l.rfind("data " + std::to_string(cid) + " ", 0) == 0) response = l.substr(l.rfind(' ') + 1);
    // Response id 3, the same transaction, one record of one, its handle, no continuation.
    ASSERT_EQ(response.size(), 2u * 14) << response;
    EXPECT_EQ(response.substr(0, 6), "030001");
    EXPECT_EQ(response.substr(10, 8), "00010001");
    EXPECT_TRUE(ese.keys.empty()) << "nothing paired";

    Lines status = ask("status");
    EXPECT_NE(std::find(status.begin(), status.end(), "classic link " + text(ourAddr)), status.end());
    OI_StackLock();
    EXPECT_EQ(ForceDisconnect(&peerAddr, 0x13), OI_OK);
    OI_StackUnlock();
    EXPECT_EQ(waitFor("classic disconnected").rfind("classic disconnected " + text(ourAddr) + " ", 0), 0u);
}

// Our side asks for authentication; the peer's user answers as its mode says. In passkey mode
// the peer waits until it is told the passkey our side shows.
TEST_F(PeerHostTest, ClassicPairingFollowsTheModeItIsTold) {
    struct Case {
        const char* mode;
        OI_UINT8 ourIo;     // 0 display only, 1 display yes/no
        const char* heard;  // the peer's user step
    };
    const Case cases[] = {
        {"justworks", 1, ""},
        {"numeric", 1, "classic confirm "},
        {"passkey", 0, "classic passkey wanted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(ask(std::string("pairing ") + c.mode), Lines{"ok"});
        ASSERT_EQ(ask("clear"), Lines{"ok"});
        OI_StackLock();
        ese.keys.clear();
        ese.numericValues.clear();
        ese.displayedPasskeys.clear();
        ese.ioCapability = c.ourIo;
        ese.serviceLevel = 2;
        OI_StackUnlock();
        recorder.events.clear();
        OI_UINT16 cid = 0;
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(
                OI_L2CAP_Connect(l2captest::onConnectCfm, l2captest::onDisconnectInd, l2captest::onRecvData,
                                 1, &peerAddr, nullptr, &cid, &l2captest::kPolicy),
                OI_OK);
        }
        if (*c.heard) {
            std::string step = waitFor(c.heard);
            ASSERT_NE(step, "");
            std::vector<OI_UINT32> shown;
            {
                stacktest::StackLockScope stackLock;
                if (std::string(c.mode) == "numeric") {
                    ASSERT_EQ(ese.numericValues.size(), 1u);
                    EXPECT_EQ(step, "classic confirm " + std::to_string(ese.numericValues[0]));
                }
                shown = ese.displayedPasskeys;
            }
            if (std::string(c.mode) == "passkey") {
                ASSERT_EQ(shown.size(), 1u) << "our side shows the passkey";
                EXPECT_EQ(ask("pairing passkey " + std::to_string(shown[0])), Lines{"ok"});
                EXPECT_EQ(waitFor("classic enters"), "classic enters " + std::to_string(shown[0]));
            }
        }
        EXPECT_EQ(waitFor("classic paired"), "classic paired 0");
        ASSERT_TRUE(waitOurs("cfm " + std::to_string(cid) + " "));
        EXPECT_EQ(recorder.events.snapshot().back().rfind("cfm " + std::to_string(cid) + " ", 0), 0u);
        OI_StackLock();
        EXPECT_EQ(ese.keys.count(text(peerAddr)), 1u) << "we hold the link key";
        EXPECT_EQ(ForceDisconnect(&peerAddr, 0x13), OI_OK);
        OI_StackUnlock();
        ASSERT_NE(waitFor("classic disconnected"), "");
        // A new pairing next time: the peer keeps no key of ours either way.
        ASSERT_TRUE(waitOurs("ind " + std::to_string(cid) + " "));
    }
}

// The peer keeps its classic keys in its own root: after a restart it authenticates with the key
// it stored, without pairing again.
TEST_F(PeerHostTest, AClassicPairingOutlivesThePeersRestart) {
    ASSERT_EQ(ask("pairing justworks"), Lines{"ok"});
    auto connectSecured = [&] {
        OI_UINT16 cid = 0;
        {
            stacktest::StackLockScope stackLock;
            ese.serviceLevel = 2;
            EXPECT_EQ(OI_L2CAP_Connect(l2captest::onConnectCfm, l2captest::onDisconnectInd, l2captest::onRecvData,
                                       1, &peerAddr, nullptr, &cid, &l2captest::kPolicy),
                      OI_OK);
        }
        EXPECT_TRUE(waitOurs("cfm " + std::to_string(cid) + " "));
        return cid;
    };
    OI_UINT16 cid = connectSecured();
    EXPECT_EQ(waitFor("classic paired"), "classic paired 0");
    OI_StackLock();
    EXPECT_EQ(ForceDisconnect(&peerAddr, 0x13), OI_OK);
    OI_StackUnlock();
    ASSERT_NE(waitFor("classic disconnected"), "");
    ASSERT_TRUE(waitOurs("ind " + std::to_string(cid) + " "));

    kill(pid, SIGTERM);
    const int status = stacktest::reapChild(pid, 10000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid = -1;
    std::ifstream keys(root.path() + "/peerroot/var/db/peerhost/ClassicLinkKeys");
    std::string address;
    keys >> address;
    EXPECT_EQ(address, text(ourAddr));
    spawnPeer(root.path() + "/peer");
    ASSERT_EQ(ask("wait -t 30 le advertising on").size(), 2u) << "the peer did not come back";
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    recorder.events.clear();
    cid = connectSecured();
    bool opened = false;
    for (const std::string& l : recorder.events.snapshot())
        opened = opened || (l.rfind("cfm " + std::to_string(cid) + " ", 0) == 0 && l2captest::field(l, 4) == 0);
    EXPECT_TRUE(opened) << "the stored key authenticated the link";
    const Lines events = ask("events");
    for (const std::string& e : events) EXPECT_EQ(e.find("classic pairing"), std::string::npos) << "paired again";
}

// Each LE link the peer ends is followed by advertising again: a second connection finds it.
TEST_F(PeerHostTest, AfterEveryLeDisconnectionThePeerAdvertisesAgain) {
    const std::vector<OI_UINT8> peerLe = l2captest::leAddressOf(peerAddr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        recorder.events.clear();
        ASSERT_EQ(ask("clear"), Lines{"ok"});
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(LE_GAP_CreateConnection(peerLe.data(), 0x60, 0x30, 30, 0, 12), OI_OK);
        }
        ASSERT_TRUE(waitOurs("leready 0")) << "our link did not become ready";
        EXPECT_EQ(waitFor("le ready"), "le ready 0");
        EXPECT_EQ(ask("status")[3], "le connected " + text(ourAddr));
        ASSERT_EQ(ask("le disconnect"), Lines{"ok"});
        ASSERT_TRUE(waitOurs("ledisc ")) << "our link did not go down";
        EXPECT_EQ(waitFor("le disconnected").rfind("le disconnected " + text(ourAddr) + " ", 0), 0u);
        EXPECT_EQ(waitFor("le advertising on"), "le advertising on");
    }
    EXPECT_EQ(ask("le disconnect"), Lines{"error no LE link"});
}

// The peer scanning: our stack advertises (not connectable); the peer reports our data once,
// again when it changes, and counts the advertising events between, never closer together
// than our interval (in the air's time). Scanning twice or stopping twice changes nothing.
TEST_F(PeerHostTest, TheScanningPeerSeesEachAdvertisersDataAndItsSpacing) {
    ASSERT_EQ(ask("le scan on"), Lines{"ok"});
    EXPECT_EQ(waitFor("le scan started"), "le scan started 0");
    EXPECT_EQ(ask("le scan on"), Lines{"ok"});
    const BD_ADDR none{};
    auto advertise = [&](std::vector<OI_BYTE> data) {
        OI_StackLock();
        EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 0), OI_OK);
        // 181.25 ms, non-connectable undirected, public address, all channels.
        EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_PARAMETERS, nullptr, 0x122, 0x122, 3, 0, 0,
                                     &none, 7, 0),
                  OI_OK);
        // The command's data field is always 31 bytes; the length says how many count.
        const OI_UINT8 length = OI_UINT8(data.size());
        data.resize(31);
        EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISING_DATA, nullptr, length, data.data()),
                  OI_OK);
        EXPECT_EQ(OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 1), OI_OK);
        OI_StackUnlock();
    };
    const std::string us = text(ourAddr);
    advertise({0x02, 0x01, 0x06, 0x03, 0x03, 0x0D, 0x18});
    EXPECT_EQ(waitFor("le scanned " + us), "le scanned " + us + " 02010603030d18");
    std::string line;
    for (int i = 0; i < 400 && line.find(" reports 4 ") == std::string::npos; ++i) {
        runOurs(10);
        for (const std::string& l : ask("le scanned"))
            if (l.rfind(us + " ", 0) == 0) line = l;
    }
    ASSERT_EQ(line.rfind(us + " adv 02010603030d18 reports ", 0), 0u) << line;
    const size_t at = line.find(" every ");
    ASSERT_NE(at, std::string::npos) << line;
    // Our air runs radio time scaled (and a busy machine only spaces reports further apart).
    EXPECT_GE(std::stod(line.substr(at + 7)), std::max(5.0, 181.25 * air.timeScale()) * 0.9) << line;
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    advertise({0x02, 0x01, 0x06, 0x03, 0x03, 0x0F, 0x18});
    EXPECT_EQ(waitFor("le scanned " + us), "le scanned " + us + " 02010603030f18");
    OI_StackLock();
    OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_ADVERTISE_ENABLE, nullptr, 0);
    OI_StackUnlock();
    EXPECT_EQ(ask("le scan off"), Lines{"ok"});
    EXPECT_EQ(waitFor("le scan stopped"), "le scan stopped 0");
    EXPECT_EQ(ask("le scan off"), Lines{"ok"});
    EXPECT_EQ(ask("le scan sideways"), Lines{"error needs on or off"});
}

// The peer advertises the manufacturer data it is given, after the flags while they still fit
// (a 29-byte block fills the advertisement alone), and its name and 180D again once it is taken
// back; our stack scanning sees each. Data that is not 1 to 29 bytes of hex is refused.
std::vector<std::string> g_peerData;  // the peer's advertisements our scan saw, in hex

TEST_F(PeerHostTest, ThePeerAdvertisesTheManufacturerDataItIsGiven) {
    g_peerData.clear();
    const std::vector<OI_UINT8> peerLe = l2captest::leAddressOf(peerAddr);
    static std::vector<OI_UINT8> wanted;
    wanted = peerLe;
    OI_StackLock();
    if (!(LE_GAP_GetRoles() & LE_ROLE_OBSERVER)) LE_GAP_SetRole(LE_ROLE_OBSERVER);
    const OI_STATUS scanning = LE_Scan_Start(
        0, 16, 16, 0, 0, [](OI_STATUS, void*) {},
        [](const LE_SCAN_REPORT* r, void*) {
            if (r && r->eventType != 4 && std::equal(wanted.begin(), wanted.end(), r->address))
                g_peerData.push_back(l2captest::hex(r->data, r->dataLength));
        },
        [](OI_STATUS, void*) {}, nullptr);
    OI_StackUnlock();
    ASSERT_EQ(scanning, OI_OK);
    const std::string block26 = "4c00" + std::string(48, 'a'), block29 = "4c000719" + std::string(50, '5');
    const struct {
        const char* what;
        std::string data;      // the verb's operand
        std::string expected;  // the advertisement; a prefix and suffix for the name
    } cases[] = {
        {"26 bytes after the flags", block26,
         "020106"
         "1bff" +
             block26},
        {"29 bytes alone", block29, "1eff" + block29},
        {"taken back", "off", "03030d18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ask("le advertise data " + c.data), Lines{"ok"});
        bool seen = false;
        for (int i = 0; i < 2000 && !seen; ++i) {
            runOurs(5);
            for (const std::string& d : g_peerData)
                seen = seen || (c.data == "off" ? d.rfind("020106", 0) == 0 && d.size() >= 8 &&
                                                      d.compare(d.size() - 8, 8, c.expected) == 0
                                                : d == c.expected);
        }
        EXPECT_TRUE(seen) << (g_peerData.empty() ? "nothing" : g_peerData.back());
        g_peerData.clear();
    }
    OI_StackLock();
    LE_Scan_Stop();
    OI_StackUnlock();
    const std::string refused =
        "error le advertise data needs off or 1 to 29 bytes of manufacturer data in hex "
        "(company first)";
    for (const std::string& bad :
         {std::string(""), std::string("4c0"), std::string("4c0g"), std::string(60, '1')})
        EXPECT_EQ(ask("le advertise data " + bad), Lines{refused}) << bad;
}

// Our side starts LE pairing on a link to the peer; the peer's user answers as its mode says,
// the passkey our side shows typed in through the socket.
TEST_F(PeerHostTest, LePairingFollowsTheModeItIsTold) {
    struct Case {
        const char* mode;
        OI_UINT8 ourInput, ourOutput, mitm;  // input 1 none, 2 yes/no; output 16 none, 32 display
    };
    const Case cases[] = {
        {"justworks", 1, 16, 0},
        {"numeric", 2, 32, 1},
        {"passkey", 1, 32, 1},
    };
    const std::vector<OI_UINT8> peerLe = l2captest::leAddressOf(peerAddr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(ask(std::string("pairing ") + c.mode), Lines{"ok"});
        ASSERT_EQ(ask("clear"), Lines{"ok"});
        recorder.events.clear();
        {
            stacktest::StackLockScope stackLock;
            leowner::leaveOwner();
            ASSERT_EQ(leowner::becomeOwner(c.ourInput, c.ourOutput, 1, 0x10), OI_OK);
            ASSERT_EQ(LE_GAP_CreateConnection(peerLe.data(), 0x60, 0x30, 30, 0, 12), OI_OK);
        }
        ASSERT_TRUE(waitOurs("leready 0"));
        ASSERT_NO_FATAL_FAILURE(startLePairing(c.mitm));
        if (std::string(c.mode) == "passkey") {
            ASSERT_TRUE(waitOurs("user "));
            std::string shown;
            for (const std::string& l : recorder.events.snapshot())
                if (l.rfind("user ", 0) == 0) shown = l.substr(l.rfind(' ') + 1);
            EXPECT_EQ(waitFor("le user"), "le user " + std::to_string(LE_SMP_DISPLAY_ENTER_PASSKEY) + " 0");
            EXPECT_EQ(ask("pairing passkey " + shown), Lines{"ok"});
        } else if (std::string(c.mode) == "numeric") {
            EXPECT_EQ(waitFor("le user").rfind("le user ", 0), 0u);
        }
        EXPECT_EQ(waitFor("le paired"), "le paired 0");
        EXPECT_TRUE(waitOurs("paired 0"));
        ASSERT_EQ(ask("le disconnect"), Lines{"ok"});
        ASSERT_TRUE(waitOurs("ledisc "));
        EXPECT_EQ(waitFor("le advertising on"), "le advertising on");
    }
}

// The LE keys the peer took at pairing outlive its restart, as its classic keys do: our side
// encrypts the new link with the keys it has and the peer answers from the ones it kept.
TEST_F(PeerHostTest, AnLeBondOutlivesThePeersRestart) {
    ASSERT_EQ(ask("pairing justworks"), Lines{"ok"});
    const std::vector<OI_UINT8> peerLe = l2captest::leAddressOf(peerAddr);
    auto connect = [&] {
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(LE_GAP_CreateConnection(peerLe.data(), 0x60, 0x30, 30, 0, 12), OI_OK);
        }
        ASSERT_TRUE(waitOurs("leready 0"));
    };
    {
        stacktest::StackLockScope stackLock;
        leowner::leaveOwner();
        ASSERT_EQ(leowner::becomeOwner(1, 16, 1, 0x10), OI_OK);
    }
    connect();
    ASSERT_NO_FATAL_FAILURE(startLePairing(0));
    ASSERT_EQ(waitFor("le paired"), "le paired 0");
    ASSERT_TRUE(waitOurs("paired 0"));
    ASSERT_EQ(ask("le disconnect"), Lines{"ok"});
    ASSERT_TRUE(waitOurs("ledisc "));

    kill(pid, SIGTERM);
    const int status = stacktest::reapChild(pid, 10000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid = -1;
    spawnPeer(root.path() + "/peer");
    ASSERT_EQ(ask("wait -t 30 le advertising on").size(), 2u) << "the peer did not come back";
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    recorder.events.clear();
    connect();
    {
        stacktest::StackLockScope stackLock;
        OI_HCI_CONNECTION* link = OI_HCI_LeConnectionFromAddr(peerLe.data());
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(LE_SMP_EncryptWithKeys(link, &leowner::state().keys), OI_OK);
    }
    ASSERT_TRUE(waitOurs("enc ")) << "no encryption change";
    std::string changed;
    for (const std::string& l : recorder.events.snapshot())
        if (l.rfind("enc ", 0) == 0) changed = l;
    EXPECT_EQ(changed, "enc 0 1") << "the peer no longer had the LTK";
    for (const std::string& e : ask("events")) EXPECT_EQ(e.find("le paired"), std::string::npos) << "paired again";

    ASSERT_EQ(ask("le forget"), Lines{"ok"});
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/peerroot/var/db/peerhost/LeKeys"))
        << "a forgotten bond is not kept";
}

// A bonded central that comes back from a new resolvable private address is known to the peer
// by the IRK it gave at pairing (the transport switch pages that identity address).
TEST_F(PeerHostTest, ABondedCentralOnANewPrivateAddressIsKnownByItsIdentity) {
    ASSERT_EQ(ask("pairing justworks"), Lines{"ok"});
    const std::vector<OI_UINT8> peerLe = l2captest::leAddressOf(peerAddr);
    {
        stacktest::StackLockScope stackLock;
        leowner::leaveOwner();
        // The owner's root keys give our side an IRK, which it hands out at pairing.
        ASSERT_EQ(leowner::becomeOwner(1, 16, 1, 0x10), OI_OK);
        ASSERT_EQ(LE_GAP_Init(LE_ADDR_RESOLVABLE, 0, 0, nullptr), OI_OK);
    }
    runOurs(200);
    std::string first;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ask("clear"), Lines{"ok"});
        recorder.events.clear();
        {
            stacktest::StackLockScope stackLock;
            ASSERT_EQ(LE_GAP_CreateConnection(peerLe.data(), 0x60, 0x30, 30, 0, 12), OI_OK);
        }
        ASSERT_TRUE(waitOurs("leready 0"));
        const std::string connected = waitFor("le connected");
        ASSERT_NE(connected.find(" random "), std::string::npos) << connected;
        if (round == 0) {
            first = connected;
            ASSERT_NO_FATAL_FAILURE(startLePairing(0));
            EXPECT_EQ(waitFor("le paired"), "le paired 0");
            EXPECT_TRUE(waitOurs("paired 0"));
        } else {
            EXPECT_NE(connected, first) << "the address did not change";
            EXPECT_EQ(waitFor("le identity"), "le identity " + text(ourAddr));
        }
        ASSERT_EQ(ask("le disconnect"), Lines{"ok"});
        ASSERT_TRUE(waitOurs("ledisc "));
        EXPECT_EQ(waitFor("le advertising on"), "le advertising on");
        OI_StackLock();
        LE_GAP_RefreshPrivateAddress();
        OI_StackUnlock();
        runOurs(200);
    }
}

// The peer's companion role: as slave of the LE link it answers our version info with its own
// and lists what it registered.
TEST_F(PeerHostTest, ThePeerAnswersTheCompanionLinkVersionExchange) {
    peerController->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
    ASSERT_EQ(ask("companion clreg com.test.echo 1 5 0"), (Lines{"status 0", "ok"}));
    const std::vector<OI_UINT8> peerLe = l2captest::leAddressOf(peerAddr);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(CL_Init(TRUE, FALSE), OI_OK);
        ASSERT_EQ(LE_GAP_CreateConnection(peerLe.data(), 0x60, 0x30, 30, 0, 12), OI_OK);
    }
    ASSERT_TRUE(waitOurs("leready 0"));
    OI_StackLock();
    OI_HCI_CONNECTION* link = OI_HCI_LeConnectionFromAddr(peerLe.data());
    EXPECT_EQ(CL_PeerConnected(link), OI_OK);
    OI_StackUnlock();
    // Our version info, its answer: asked until the exchange is through.
    for (int i = 0; i < 200 && ask("companion clversion") != Lines{"version 0 5", "ok"}; ++i) runOurs(50);
    EXPECT_EQ(ask("companion clversion"), (Lines{"version 0 5", "ok"}));
    const Lines status = ask("status");
    EXPECT_NE(std::find(status.begin(), status.end(), "companion peers 1 services 1"), status.end());
    OI_StackLock();
    CL_Shutdown();
    CL_ResetAll();
    OI_StackUnlock();
}

// Real SBC frames of a 1 kHz tone at 44.1 kHz joint stereo, 16 blocks, 8 subbands, bitpool 53:
// what a source puts in its media packets.
struct SbcTone {
    sbc_t sbc{};
    unsigned long phase = 0;
    SbcTone() {
        sbc_init(&sbc, 0);
        sbc.frequency = SBC_FREQ_44100;
        sbc.mode = SBC_MODE_JOINT_STEREO;
        sbc.blocks = SBC_BLK_16;
        sbc.subbands = SBC_SB_8;
        sbc.allocation = SBC_AM_LOUDNESS;
        sbc.bitpool = 53;
        sbc.endian = SBC_LE;
    }
    ~SbcTone() { sbc_finish(&sbc); }
    std::vector<OI_BYTE> frames(unsigned count) {
        std::vector<int16_t> pcm(sbc_get_codesize(&sbc) / 2);
        std::vector<OI_BYTE> out;
        for (unsigned f = 0; f < count; ++f) {
            for (size_t i = 0; i < pcm.size(); i += 2, ++phase)
                pcm[i] = pcm[i + 1] = int16_t((phase % 44 < 22) ? 8000 : -8000);
            std::vector<OI_BYTE> frame(sbc_get_frame_length(&sbc));
            ssize_t written = 0;
            EXPECT_EQ(sbc_encode(&sbc, pcm.data(), pcm.size() * 2, frame.data(), frame.size(), &written),
                      ssize_t(pcm.size() * 2));
            out.insert(out.end(), frame.begin(), frame.begin() + written);
        }
        return out;
    }
};

// Our stack plays the source (the recording AVDTP table, its layer answering by itself);
// the peer's sink drives the stream one way, our side the other, and every SBC frame our side
// sends comes out of the sink's decoder.
TEST_F(PeerHostTest, TheAudioSinkTakesAStreamBothWaysAndDecodesWhatArrives) {
    avdtptest::answers = avdtptest::Answers{};
    OI_UINT8 ourSeid = 0;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Register(&avdtptest::kRecording, 1, nullptr, nullptr), OI_OK);
        ASSERT_EQ(OI_AVDTP_RegisterEndpoint(0x00, 0, avdtptest::kSbcCaps, 2, 1, &ourSeid), OI_OK);
    }
    const std::string us = text(ourAddr), seid = std::to_string(ourSeid);
    // The last recorded line of ours that starts with prefix, once there is one.
    auto ours = [&](const std::string& prefix) {
        if (!waitOurs(prefix)) return std::string();
        std::string last;
        for (const std::string& l : recorder.events.snapshot())
            if (l.rfind(prefix, 0) == 0) last = l;
        return last;
    };
    SbcTone tone;
    // Sends `packets` media packets of 5 SBC frames, the sequence from 1, one at a time.
    auto send = [&](OI_AVDTP_STREAM_HANDLE h, unsigned packets) {
        avdtptest::MediaPacket p;
        for (unsigned i = 1; i <= packets; ++i) {
            p.build(OI_UINT16(i), i * 640u, 1);
            p.payload = tone.frames(5);
            p.packet.payload = p.payload.data();
            p.packet.payloadLength = OI_UINT16(p.payload.size());
            p.packet.payloadHeader = 5;
            OI_STATUS s = OI_STATUS(410);
            for (int tries = 0; tries < 2000 && s == 410; ++tries) {
                OI_StackLock();
                s = OI_AVDTP_SendMediaPacket(h, &p.packet);
                OI_StackUnlock();
                if (s == 410) runOurs(2);
            }
            ASSERT_EQ(s, OI_OK) << "packet " << i;
        }
    };
    auto received = [&](unsigned packets) {
        Lines r;
        for (int i = 0; i < 400; ++i) {
            r = ask("sink received");
            if (r.size() == 2 && r[0].rfind("received packets " + std::to_string(packets) + " ", 0) == 0)
                break;
            runOurs(20);
        }
        return r.empty() ? std::string() : r[0];
    };

    // The sink drives: it connects, finds our source endpoint, configures, opens and starts.
    ASSERT_EQ(ask("sink connect " + us), Lines{"ok"});
    EXPECT_EQ(waitFor("sink signalling up"), "sink signalling up " + us);
    ASSERT_EQ(ask("sink discover"), Lines{"ok"});
    EXPECT_EQ(waitFor("sink discovered"), "sink discovered 1 " + seid + ":0:0:0");
    ASSERT_EQ(ask("sink getcaps " + seid), Lines{"ok"});
    EXPECT_EQ(waitFor("sink caps"), "sink caps " + seid + " 0 1: 7:ffff0235");
    const Lines configured = ask("sink configure " + seid);
    ASSERT_EQ(configured.size(), 2u);
    const std::string h1 = configured[0].substr(7);
    EXPECT_EQ(waitFor("sink confirm setconfig"), "sink confirm setconfig " + h1 + " 0");
    ASSERT_NE(ours("av.setConfigInd "), "");
    const OI_AVDTP_STREAM_HANDLE ourHandle =
        OI_AVDTP_STREAM_HANDLE(l2captest::field(ours("av.setConfigInd "), 4));
    EXPECT_EQ(ask("sink codec"), (Lines{"codec sbc 22150235 bitpool 2..53", "ok"}));
    ASSERT_EQ(ask("sink open"), Lines{"ok"});
    EXPECT_EQ(waitFor("sink state"), "sink state " + h1 + " Open");
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    ASSERT_EQ(ask("sink start"), Lines{"ok"});
    EXPECT_EQ(waitFor("sink state"), "sink state " + h1 + " Streaming");
    send(ourHandle, 4);
    EXPECT_EQ(received(4),
              "received packets 4 frames 20 decoded 20 errors 0 gaps 0 badcounts 0 first 1 last 4 pt 96 "
              "rate 44100 channels 2 pcm 10240");
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    ASSERT_EQ(ask("sink suspend"), Lines{"ok"});
    EXPECT_EQ(waitFor("sink state"), "sink state " + h1 + " Open");
    ASSERT_EQ(ask("sink disconnect"), Lines{"ok"});
    EXPECT_EQ(waitFor("sink signalling down").rfind("sink signalling down " + us + " ", 0), 0u);
    ASSERT_NE(ours("av.disconnectInd "), "");

    // Our side drives: the sink answers every step itself and decodes what we send.
    recorder.events.clear();
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Connect(&peerAddr), OI_OK);
    }
    ASSERT_EQ(ours("av.connectCfm "), "av.connectCfm 0");
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Discover(&peerAddr, nullptr), OI_OK);
    }
    const std::string found = ours("av.discoverCfm ");
    ASSERT_EQ(l2captest::field(found, 3), 1u) << found;
    const OI_UINT8 sinkSeid = OI_UINT8(std::stoul(found.substr(found.rfind(' ') + 1)));
    EXPECT_EQ(found.substr(found.rfind(' ') + 1), std::to_string(sinkSeid) + ":0:0:1") << "a free audio sink";
    OI_AVDTP_STREAM_HANDLE h = 0;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(
            OI_AVDTP_SetConfiguration(&peerAddr, sinkSeid, ourSeid, avdtptest::kSbcConfig, 2, nullptr, &h),
            OI_OK);
    }
    ASSERT_EQ(ours("av.setConfigCfm ").substr(ours("av.setConfigCfm ").size() - 2), " 0");
    EXPECT_EQ(waitFor("sink configured").rfind("sink configured ", 0), 0u);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Open(h, nullptr), OI_OK);
    }
    ASSERT_NE(ours("av.openCfm "), "");
    const std::string sinkOpen = waitFor("sink state");
    EXPECT_EQ(sinkOpen.substr(sinkOpen.rfind(' ') + 1), "Open");
    // Later states of this stream, each waited for by name: a wait for any state could meet
    // a line that the sink wrote a moment before the clear that precedes it.
    const std::string stateOf = sinkOpen.substr(0, sinkOpen.rfind(' ') + 1);
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Start(&h, 1, nullptr), OI_OK);
    }
    ASSERT_NE(ours("av.startCfm "), "");
    EXPECT_EQ(l2captest::field(ours("av.startCfm "), 3), 0u);
    EXPECT_EQ(waitFor(stateOf + "Streaming"), stateOf + "Streaming");
    send(h, 6);
    EXPECT_EQ(waitFor("sink media").substr(0, 11), "sink media ");
    EXPECT_EQ(received(6),
              "received packets 6 frames 30 decoded 30 errors 0 gaps 0 badcounts 0 first 1 last 6 pt 96 "
              "rate 44100 channels 2 pcm 15360");
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Suspend(&h, 1, nullptr), OI_OK);
    }
    EXPECT_EQ(waitFor(stateOf + "Open"), stateOf + "Open");
    // The sink is Open as soon as it takes the command; our next command waits for the answer,
    // as a second one while one is outstanding is refused (118).
    const std::string suspended = ours("av.suspendCfm ");
    ASSERT_NE(suspended, "");
    EXPECT_EQ(l2captest::field(suspended, 3), 0u) << suspended;
    ASSERT_EQ(ask("clear"), Lines{"ok"});
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Close(h, nullptr), OI_OK);
    }
    EXPECT_EQ(waitFor(stateOf + "Idle"), stateOf + "Idle");
    const std::string closed = ours("av.closeCfm ");
    ASSERT_NE(closed, "");
    EXPECT_EQ(l2captest::field(closed, 3), 0u) << closed;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(OI_AVDTP_Disconnect(&peerAddr), OI_OK);
    }
    EXPECT_NE(waitFor("sink signalling down"), "");
    OI_StackLock();
    EXPECT_EQ(OI_AVDTP_DeregisterEndpoint(ourSeid), OI_OK);
    EXPECT_EQ(OI_AVDTP_Deregister(), OI_OK);
    OI_StackUnlock();
}

// The peer as a Quasp accessory two ratchet steps ahead of our table: the classic link our stack
// opens runs the exchange, our entry ratchets to the accessory's counter, and both sides hold
// the same new link key, the peer's stored as ours.
TEST_F(PeerHostTest, AsAQuaspAccessoryThePeerDerivesTheLinkKeyWithUs) {
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    OI_BYTE ahead[16];
    std::vector<OI_BYTE> k = l2captest::unhex(key);
    std::memcpy(ahead, k.data(), 16);
    for (int i = 0; i < 2; ++i) QSP_RatchetStep(ahead, ahead);
    static std::vector<std::string> completions;
    completions.clear();
    static const QSP_CALLBACKS callbacks = {
        [](const BD_ADDR*, const OI_BYTE hint[16], const OI_BYTE accessoryKey[16], OI_UINT32 counter,
           const OI_BYTE linkKey[16]) {
            completions.push_back(l2captest::hex(hint, 16) + " " + l2captest::hex(accessoryKey, 16) + " " +
                                  std::to_string(counter) + " " + l2captest::hex(linkKey, 16));
        },
    };
    QSP_HINT_ENTRY entry{};
    entry.address = peerAddr;
    for (OI_BYTE i = 0; i < 16; ++i) entry.hint[i] = OI_BYTE(0xA0 + i);
    std::memcpy(entry.accessoryKey, k.data(), 16);
    entry.ratchetCounter = 5;
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(QSP_Init(), OI_OK);
        QSP_SetCallbacks(&callbacks);
        QSP_SetHintTable(&entry, 1);
    }
    struct Deinit {
        ~Deinit() {
            OI_StackLock();
            QSP_Deinit();
            OI_StackUnlock();
        }
    } deinit;

    EXPECT_EQ(quaspStatus(), "quasp off");
    ASSERT_EQ(ask("quasp accessory " + l2captest::hex(ahead, 16) + " 7 ok"), Lines{"ok"});
    EXPECT_EQ(quaspStatus(), "quasp accessory ok counter 7");
    ASSERT_NE(openSdp(), 0);
    const std::string derived = waitFor("quasp key ");
    ASSERT_EQ(derived.size(), std::string("quasp key ").size() + 32 + 6 + 32) << derived;
    const std::string linkKey = derived.substr(10, 32);
    EXPECT_EQ(derived.substr(48), l2captest::hex(entry.hint, 16));
    auto done = [&] {
        OI_StackLock();
        const bool finished = QSP_GetState() == QSP_STATE_FINISHED;
        OI_StackUnlock();
        return finished;
    };
    for (int i = 0; i < 2000 && !done(); ++i) runOurs(5);
    {
        stacktest::StackLockScope stackLock;
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0],
                  l2captest::hex(entry.hint, 16) + " " + l2captest::hex(ahead, 16) + " 7 " + linkKey);
        EXPECT_EQ(entry.ratchetCounter, 7u);
        OI_LINK_KEY_INFO info{};
        EXPECT_TRUE(QSP_GetDerivedLinkKey(&peerAddr, &info));
        EXPECT_EQ(l2captest::hex(info.linkKey, 16), linkKey);
    }
}

// A car kit to whoever looks: an inquiry shows the class the peer was told, with the service
// class bits its profiles set kept as they were.
TEST_F(PeerHostTest, TheClassVerbIsWhatAnInquirySees) {
    static BD_ADDR wanted;
    static OI_UINT32 found;
    static bool seen, complete;
    wanted = peerAddr;
    auto inquire = [this] {
        found = 0;
        seen = complete = false;
        OI_StackLock();
        OI_STATUS s = OI_DEVMGR_StartInquiry(
            0x9E8B33, 2, 0,
            [](const OI_HCI_INQUIRY_RESPONSE* r, OI_UINT32) {
                if (std::memcmp(r->addr.addr, wanted.addr, 6) == 0) seen = true, found = r->classOfDevice;
            },
            [](OI_STATUS, OI_UINT32) { complete = true; }, 0);
        OI_StackUnlock();
        EXPECT_EQ(s, OI_OK);
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !complete && std::chrono::steady_clock::now() < until;)
            runOurs(5);
        EXPECT_TRUE(complete);
        EXPECT_TRUE(seen) << "the inquiry did not find the peer";
        return found;
    };
    const OI_UINT32 before = inquire();
    ASSERT_EQ(ask("classic class 0x0420"), Lines{"ok"});
    const OI_UINT32 carKit = inquire();
    EXPECT_EQ(carKit & 0x1FFC, 0x0420u);
    EXPECT_EQ(carKit & 0xFFE000, before & 0xFFE000);
    ASSERT_EQ(ask("classic class 0"), Lines{"ok"});
    EXPECT_EQ(inquire(), before);
}

TEST_F(PeerHostTest, BadCommandsAreRefusedWithTheirReason) {
    EXPECT_EQ(ask("frobnicate"), Lines{"error unknown command \"frobnicate\" (help lists them)"});
    EXPECT_EQ(ask("pairing loud"),
              Lines{"error unknown pairing mode \"loud\" (justworks, numeric, passkey [NNNNNN])"});
    EXPECT_EQ(ask("pairing passkey 1234567"), Lines{"error the passkey is a number 0..999999"});
    EXPECT_EQ(ask("wait -t 0 x"), Lines{"error wait -t needs seconds 1..300"});
    EXPECT_EQ(ask("wait -t 1 nothing like this"),
              Lines{"error timed out waiting for an event starting with \"nothing like this\""});
    EXPECT_EQ(ask("classic disconnect"), Lines{"error no classic link"});
    for (const char* bits : {"", "zz", "0x2000", "0x0423"})
        EXPECT_EQ(
            ask(std::string("classic class ") + bits),
            Lines{"error classic class takes the device class bits in hex, within 0x1FFC (0x0420 car audio)"})
            << bits;
    EXPECT_EQ(ask("le advertise maybe"), Lines{"error needs on or off"});
    const std::pair<const char*, const char*> sink[] = {
        {"sink open", "error no stream configured"},
        {"sink codec", "error no stream configured"},
        {"sink delay 10", "error no stream configured"},
        {"sink getcaps 0", "error sink getcaps needs a SEID 1..62"},
        {"sink configure x", "error sink configure needs the source's SEID 1..62"},
        {"sink connect 12:34", "error not an address: \"12:34\""},
        {"sink answer start maybe", "error sink answer needs connect|config|start and on|off"},
        {"sink loud", "error unknown sink command \"loud\""},
    };
    for (const auto& [command, answer] : sink) EXPECT_EQ(ask(command), Lines{answer}) << command;
    const std::string badAccessory =
        "error quasp accessory needs a key of 32 hex digits and a mode of ok, status0, "
        "reject, silent, badtlv, wrongkey or early";
    const std::pair<std::string, std::string> quasp[] = {
        {"quasp send 0301", "error no quasp accessory"},
        {"quasp send 030", "error quasp send needs a frame in hex"},
        {"quasp accessory 0001 1 ok", badAccessory},
        {"quasp accessory " + std::string(32, 'z') + " 1 ok", badAccessory},
        {"quasp accessory " + std::string(32, '0') + " 1 loud", badAccessory},
        {"quasp accessory " + std::string(32, '0'), "error quasp accessory needs KEYHEX COUNTER MODE"},
        {"quasp", "error quasp takes accessory KEYHEX COUNTER MODE or send HEX"},
    };
    for (const auto& [command, answer] : quasp) EXPECT_EQ(ask(command), Lines{answer}) << command;
    const std::pair<const char*, const char*> serial[] = {
        {"spp send 0", "error spp send failed: 101"},       {"spp send zz", "error spp send failed: 101"},
        {"spp count maybe", "error spp count failed: 101"}, {"spp listen 31", "error spp listen failed: 101"},
        {"spp loud", "error spp loud failed: 101"},
    };
    for (const auto& [command, answer] : serial) EXPECT_EQ(ask(command), Lines{answer}) << command;
    EXPECT_EQ(quaspStatus(), "quasp off") << "a refused accessory is not set up";
    // `peerhost ctl` ends a command the peer does not know (or a word of one) as bad usage, with
    // the usage, and a refused one with 1.
    const std::pair<const char*, int> statuses[] = {
        {"frobnicate", 2}, {"sink loud", 2}, {"pairing loud", 2}, {"classic disconnect", 1}, {"status", 0}};
    for (const auto& [command, want] : statuses) {
        const std::string err = control + ".err";
        const std::string line = std::string("'") + PEERHOST_PATH + "' ctl --control '" + control + "' " +
                                 command + " >/dev/null 2>'" + err + "'";
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), want) << command;
        std::ifstream in(err);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(said.find("\nusage: ") != std::string::npos, want == 2) << command << ": " << said;
    }
    ASSERT_EQ(ask("quasp accessory " + std::string(32, '0') + " 1 silent"), Lines{"ok"});
    EXPECT_EQ(ask("quasp send 0301"), Lines{"error no classic link"});
}

// A stop asked for while the peer still waits for its controller (one that never answers, or
// went away in the middle) ends it at once and cleanly, not after the start-up gives up.
TEST(PeerHostStart, AStopWhileTheControllerDoesNotAnswerEndsThePeer) {
    zelko::testing::ScratchRoot root;
    const std::string dir = root.path(), base = dir + "/ctrl", log = dir + "/peer.log";
    ASSERT_EQ(mkfifo((base + "-in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((base + "-out").c_str(), 0600), 0);
    // The controller's ends: it takes what the host writes and never answers.
    const int fromHost = open((base + "-in").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fromHost, 0);
    const std::string own = dir + "/root", control = dir + "/peer.control";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("ZELKO_ROOT", own.c_str(), 1);
        setenv("HOME", own.c_str(), 1);
        execl(PEERHOST_PATH, PEERHOST_PATH, "--transport", ("VIRT:VIRT:" + base).c_str(), "--control",
              control.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The first command the host sends (its reset) shows it is waiting for the answer.
    bool asked = false;
    for (int i = 0; i < 1000 && !asked; ++i) {
        pollfd p{fromHost, POLLIN, 0};
        char buf[64];
        asked = poll(&p, 1, 10) > 0 && read(fromHost, buf, sizeof buf) > 0;
    }
    ASSERT_TRUE(asked) << "the peer sent its controller nothing";
    kill(pid, SIGTERM);
    const int status = stacktest::reapChild(pid, 30000);
    std::ifstream in(log);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "\n" << said;
    EXPECT_NE(said.find("peer: stopping on SIGTERM while starting"), std::string::npos) << said;
    struct stat st;
    EXPECT_NE(lstat(control.c_str(), &st), 0) << "no control socket before the start-up is over";
    close(fromHost);
}

}  // namespace
