#pragma once

// The two-stack harness of the companion-link benchmarks: our stack and a peer stack (a second
// process) both run the companion link and the transport switch over the virtual LE air, paired,
// with two services whose pipes open on the LE link: one in enhanced retransmission mode and the
// real-time priority's, which CL opens in basic mode. The peer's services only count what they
// receive ("benchcount"). The switch runs with `tsFlags` (0: classic not allowed, so the pipes
// stay on LE); with classic allowed both sides also hold one classic link key, so an upgraded
// link is authenticated and encrypted. `withBasic` false leaves the basic-mode pipe out.

#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "Server/links/companion/cl.h"
#include "Server/links/companion/ts.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/stackwrapper.h"
#include "testing/companion/companion_role.h"
#include "testing/stack/bench_harness.h"
#include "testing/stack/le_security_owner.h"
#include "testing/vcontroller/Controller.h"

namespace clbench {

const char kService[] = "com.bench.pipe";
// The real-time priority's pipe is the one CL opens in basic mode.
const char kBasicService[] = "com.bench.basic";

// The peer's service: it only counts what its pipes receive.
inline size_t g_peerBytes = 0;
const CL_SERVICE_CALLBACKS kCounting = {
    []() -> OI_BOOL { return TRUE; },
    [](OI_HCI_CONNECTION*, OI_UINT16, const OI_BYTE*, OI_UINT8, OI_UINT32, OI_UINT8) {},
    [](OI_UINT16) {},
    [](OI_UINT16, const OI_BYTE*, OI_UINT16 length) { g_peerBytes += length; },
    nullptr,
};

// Peer verbs: "benchsvc NAME PRIORITY" registers a counting service, "benchcount" answers
// "bytes N" (all its pipes together).
const l2captest::PeerVerbs kBenchVerbs = {
    nullptr,
    [](const std::string& verb, std::istream& in, const BD_ADDR&, std::vector<std::string>& out) -> bool {
        if (verb == "benchsvc") {
            std::string name;
            unsigned priority = 0;
            in >> name >> priority;
            const OI_STATUS s = CL_RegisterService(reinterpret_cast<const OI_BYTE*>(name.data()),
                                                   static_cast<OI_UINT8>(name.size()), 2,
                                                   static_cast<OI_UINT8>(priority), FALSE, &kCounting);
            out.push_back("status " + std::to_string(s));
            return true;
        }
        if (verb == "benchcount") {
            out.push_back("bytes " + std::to_string(g_peerBytes));
            return true;
        }
        return false;
    },
};
inline const bool kRegistered = companion::registerPeerVerbs() && leowner::registerPeerVerbs() &&
                         l2captest::addPeerVerbs(&kBenchVerbs);

class Harness : public l2captest::BenchHarness {
  public:
    explicit Harness(OI_UINT8 tsFlags = 0, bool withBasic = true) : tsFlags_(tsFlags), withBasic_(withBasic) {
        withLe = true;
    }
    bool open() override {
        (void)kRegistered;
        controller->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        peerController()->setVersion(9, 9, CL_MAKER_COMPANY_IDENTIFIER, 1);
        const std::vector<std::string> ok = {"status 0"};
        OI_StackLock();
        leowner::state() = leowner::OwnerState{};
        bool up = CL_Init(TRUE, FALSE) == OI_OK && TS_Init(tsFlags_, companion::tsCallbacks()) == OI_OK &&
                  leowner::becomeOwner(1, 16, 1, 1) == OI_OK &&
                  companion::registerService(kService, 2, 5, false) == OI_OK &&
                  (!withBasic_ || companion::registerService(kBasicService, 2, CL_RESERVED_PRIORITY, false) == OI_OK);
        OI_StackUnlock();
        up = up && peer("owner 1 16 1 65") == ok && peer("clinit 1 1") == ok && peer("tsinit " + std::to_string(tsFlags_)) == ok &&
             peer(std::string("benchsvc ") + kService + " 5") == ok &&
             (!withBasic_ ||
              peer(std::string("benchsvc ") + kBasicService + " " + std::to_string(CL_RESERVED_PRIORITY)) == ok) &&
             peer("adv on") == ok;
        if (!up) return false;
        const std::vector<OI_UINT8> a = l2captest::leAddressOf(peerAddr);
        OI_StackLock();
        up = LE_GAP_CreateConnection(a.data(), 0x60, 0x30, 24, 0, 12) == OI_OK;
        OI_StackUnlock();
        if (!up || !waitOurs("leready ", 20000) || waitPeer("leready ", 20000).empty()) return false;
        link = ourLeLink();
        if (!link) return false;
        if (tsFlags_ & TS_ALLOW_CLASSIC) {
            const std::string key = "00112233445566778899aabbccddeeff";
            std::vector<std::string> out;
            std::istringstream level("2"), in(key);
            OI_StackLock();
            companion::serve("seclevel", level, nullptr, out);
            out.clear();
            companion::serve("linkkey", in, link, out);
            OI_StackUnlock();
            peer("seclevel 2");
            if (out != ok || peer("linkkey " + key) != ok) return false;
        }
        OI_StackLock();
        up = CL_PeerConnected(link) == OI_OK;
        OI_StackUnlock();
        // Versions, services, pairing, the pipes, then the switch's capability exchange.
        if (!up || !waitOurs("clopen " + std::string(kService), 20000) ||
            (withBasic_ && !waitOurs("clopen " + std::string(kBasicService), 20000)) || !waitOurs("tsready ", 20000))
            return false;
        OI_StackLock();
        pipe = companion::pipeOf(kService);
        basicPipe = companion::pipeOf(kBasicService);
        OI_L2CAP_CHANNEL* ertm = nullptr;
        OI_L2CAP_CHANNEL* basic = nullptr;
        up = OI_ChanMan_GetChannel(pipe, &ertm) == OI_OK && ertm->conn->mode == 3 &&
             (!withBasic_ || (OI_ChanMan_GetChannel(basicPipe, &basic) == OI_OK && basic->conn->mode == 0));
        OI_StackUnlock();
        return up;
    }
    void close() override {
        OI_StackLock();
        if (TS_IsInitialised()) TS_Deinit();
        CL_Shutdown();
        companion::reset();
        leowner::leaveOwner();
        OI_StackUnlock();
    }
    OI_HCI_CONNECTION* link = nullptr;
    OI_UINT16 pipe = 0;       // enhanced retransmission mode
    OI_UINT16 basicPipe = 0;  // basic mode, on the same LE link

  private:
    OI_UINT8 tsFlags_;
    bool withBasic_;
};

}  // namespace clbench
