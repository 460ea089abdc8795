#include "testing/companion/companion_role.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "stack/classic/secmgr.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "stack/le/le_security.h"
#include "testing/stack/le_security_owner.h"
#include "testing/stack/secmgr_ese.h"
#include "testing/stack/two_stack_fixture.h"

namespace companion {

namespace {

struct Pipe {
    std::string name;
    OI_HCI_CONNECTION* connection = nullptr;
};

struct RoleState {
    std::map<OI_UINT16, Pipe> pipes;
    std::map<std::string, bool> echo;
    OI_L2CAP_CHANNEL* rawChannel = nullptr;
};
RoleState& role() {
    static RoleState s;
    return s;
}

void (*g_sink)(const std::string&) = nullptr;
void record(const std::string& line) {
    if (g_sink) return g_sink(line);
    l2captest::recorder.events.push_back(line);
}

// The classic link key derived from the LE owner's Secure Connections LTK, kept for the pairing's
// identity address as the link key the classic security layer answers with.
void deriveClassicKey() {
    const std::string address = leowner::keepDerivedLinkKey();
    if (!address.empty()) record("companion derived link key " + address);
}

// A name as text; the terminating zero of a name registered with it is not part of the text.
std::string text(const OI_BYTE* name, OI_UINT8 length) {
    if (length && name[length - 1] == 0) --length;
    return std::string(reinterpret_cast<const char*>(name), length);
}

OI_BOOL reserved(void) {
    return TRUE;
}

void pipeOpened(OI_HCI_CONNECTION* connection, OI_UINT16 pipe, const OI_BYTE* name, OI_UINT8 length,
                OI_UINT32, OI_UINT8 priority) {
    role().pipes[pipe] = Pipe{text(name, length), connection};
    record("clopen " + text(name, length) + " " + std::to_string(pipe) + " " + std::to_string(priority));
}

void pipeClosed(OI_UINT16 pipe) {
    role().pipes.erase(pipe);
    record("clclose " + std::to_string(pipe));
}

void dataReceived(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    record("cldata " + std::to_string(cid) + " " + l2captest::hex(data, length));
    auto it = role().pipes.find(cid);
    if (it == role().pipes.end() || !role().echo[it->second.name] || length == 0) return;
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!copy) return;
    std::memcpy(copy, data, length);
    CL_SendData(nullptr, it->second.connection, cid, copy, length, TRUE);
}

void unregistered(const OI_BYTE* name, OI_UINT8 length, OI_UINT32) {
    record("clunreg " + text(name, length));
}

const CL_SERVICE_CALLBACKS kCallbacks = {reserved, pipeOpened, pipeClosed, dataReceived, unregistered};

const TS_CLIENT_CALLBACKS kTsCallbacks = {
    [](OI_HCI_CONNECTION*, OI_UINT8 tech) { record("tsup " + std::to_string(tech)); },
    [](OI_HCI_CONNECTION*, OI_UINT8 tech, OI_INT32 kbps) {
        record("tsdown " + std::to_string(tech) + " " + std::to_string(kbps));
    },
    [](OI_HCI_CONNECTION*, OI_UINT8 version) { record("tsready " + std::to_string(version)); },
    nullptr,
    nullptr,
    [](OI_UINT32 module, OI_UINT32 code, OI_UINT32 value) {
        record("tserror " + std::to_string(module) + " " + std::to_string(code) + " " + std::to_string(value));
    },
};

std::string u64(OI_UINT32 high, OI_UINT32 low) {
    char b[24];
    std::snprintf(b, sizeof b, "%" PRIu64, (static_cast<uint64_t>(high) << 32) | low);
    return b;
}

void timeSynced(OI_HCI_CONNECTION*, OI_UINT32 t1h, OI_UINT32 t1l, OI_UINT32 rxh, OI_UINT32 rxl, OI_UINT32 m1h,
                OI_UINT32 m1l, OI_UINT32 ch, OI_UINT32 cl, OI_INT32 gmt, void*) {
    record("cltime " + u64(t1h, t1l) + " " + u64(rxh, rxl) + " " + u64(m1h, m1l) + " " + u64(ch, cl) + " " +
           std::to_string(gmt));
}

void rawReceive(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    record("clrx " + l2captest::hex(data, length));
}

OI_STATUS rawSend(OI_HCI_CONNECTION* link, const std::vector<OI_BYTE>& pdu) {
    if (!link) return OI_STATUS_NOT_CONNECTED;
    // Our answers may be longer than a new link's reassembly buffer.
    OI_L2CAP_ResizeRxBuffer(link);
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_STATUS s = OI_MBUF_Append(&storage.mbuf, pdu.data(), static_cast<OI_UINT16>(pdu.size()), MBUF_COPY);
    if (s == OI_OK) s = OI_L2CAP_WriteMBUF(nullptr, CL_CID, link, &storage.mbuf, TRUE);
    OI_MBUF_Clear(&storage.mbuf);
    return s == OI_STATUS_SEND_COMPLETE ? OI_OK : s;
}

std::string status(OI_STATUS s) {
    return "status " + std::to_string(s);
}

bool peerServe(const std::string& verb, std::istream& in, const BD_ADDR& target,
               std::vector<std::string>& out) {
    return serve(verb, in, leLinkTo(target), out);
}
const l2captest::PeerVerbs kVerbs = {nullptr, peerServe};

}  // namespace

const TS_CLIENT_CALLBACKS* tsCallbacks() {
    return &kTsCallbacks;
}

const CL_SERVICE_CALLBACKS* recordingCallbacks() {
    return &kCallbacks;
}

OI_STATUS registerService(const std::string& name, OI_UINT32 type, OI_UINT8 priority, bool encrypted) {
    return CL_RegisterService(reinterpret_cast<const OI_BYTE*>(name.data()),
                              static_cast<OI_UINT8>(name.size()), type, priority, encrypted ? TRUE : FALSE,
                              &kCallbacks);
}

OI_STATUS unregisterService(const std::string& name, OI_UINT32 type, OI_UINT8 priority) {
    return CL_UnregisterService(reinterpret_cast<const OI_BYTE*>(name.data()),
                                static_cast<OI_UINT8>(name.size()), type, priority);
}

void setEcho(const std::string& name, bool on) {
    role().echo[name] = on;
}

OI_UINT16 pipeOf(const std::string& name) {
    for (const auto& [pipe, p] : role().pipes)
        if (p.name == name) return pipe;
    return 0;
}

OI_STATUS sendOn(const std::string& name, const std::vector<OI_BYTE>& data) {
    const OI_UINT16 pipe = pipeOf(name);
    if (!pipe) return OI_STATUS_NOT_FOUND;
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(data.size() ? data.size() : 1));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    std::memcpy(copy, data.data(), data.size());
    const OI_STATUS s = CL_SendData(nullptr, role().pipes[pipe].connection, pipe, copy,
                                    static_cast<OI_UINT16>(data.size()), TRUE);
    // Sent at once or queued: both are on their way.
    return s == OI_STATUS_SEND_COMPLETE ? OI_OK : s;
}

OI_HCI_CONNECTION* leLinkTo(const BD_ADDR& addr) {
    const std::vector<OI_UINT8> a = l2captest::leAddressOf(addr);
    return OI_HCI_LeConnectionFromAddr(a.data());
}

void reset() {
    if (role().rawChannel) OI_ChanMan_FreeChannel(role().rawChannel);
    role() = RoleState{};
}

void setEventSink(void (*sink)(const std::string& line)) {
    g_sink = sink;
}

bool serve(const std::string& verb, std::istream& in, OI_HCI_CONNECTION* link,
           std::vector<std::string>& out) {
    if (verb == "clinit") {
        int slave = 1, pair = 0;
        in >> slave >> pair;
        out.push_back(status(CL_Init(slave ? TRUE : FALSE, pair ? TRUE : FALSE)));
    } else if (verb == "clshutdown") {
        if (TS_IsInitialised()) TS_Deinit();
        CL_Shutdown();
        reset();
    } else if (verb == "clconnect") {
        out.push_back(status(CL_PeerConnected(link)));
    } else if (verb == "clreg" || verb == "clunreg") {
        std::string name;
        unsigned type = 0, prio = 0, enc = 0;
        in >> name >> type >> prio;
        if (verb == "clreg") {
            std::string zero;
            in >> enc >> zero;
            // "z": the name with its terminating zero, as the daemon's pipe manager registers its
            // endpoints.
            if (zero == "z") name.push_back('\0');
            out.push_back(status(registerService(name, type, static_cast<OI_UINT8>(prio), enc != 0)));
        } else {
            out.push_back(status(unregisterService(name, type, static_cast<OI_UINT8>(prio))));
        }
    } else if (verb == "clecho") {
        std::string name, on;
        in >> name >> on;
        setEcho(name, on == "on");
    } else if (verb == "clsend") {
        std::string name, data;
        in >> name >> data;
        out.push_back(status(sendOn(name, l2captest::unhex(data))));
    } else if (verb == "cltimesync") {
        out.push_back(status(CL_RequestTimeSync(link, timeSynced, nullptr)));
    } else if (verb == "clversion") {
        OI_UINT8 v = 0;
        const OI_UINT8* address = link ? OI_HCI_LeConnectionAddr(link) : nullptr;
        const OI_STATUS s = address ? CL_GetPeerVersion(address, &v) : OI_STATUS_INVALID_HANDLE;
        out.push_back("version " + std::to_string(s) + " " + std::to_string(v));
    } else if (verb == "clstate") {
        out.push_back("peers " + std::to_string(CL_PeerCount()) + " services " +
                      std::to_string(CL_LocalServiceCount()) + " pending " +
                      std::to_string(CL_PendingPduCount()));
    } else if (verb == "clraw") {
        std::string on;
        in >> on;
        OI_STATUS s = OI_OK;
        if (on == "on" && !role().rawChannel) {
            s = OI_ChanMan_AllocateFixedChannel(CL_CID, 2, 16, 8, &role().rawChannel, rawReceive);
            if (s != OI_OK)
                role().rawChannel = nullptr;
            else
                OI_L2CAP_GetFixedChannelInfo(role().rawChannel)->mtu = CL_FIXED_MTU;
        } else if (on == "off" && role().rawChannel) {
            s = OI_ChanMan_FreeChannel(role().rawChannel);
            role().rawChannel = nullptr;
        }
        out.push_back(status(s));
    } else if (verb == "clrawsend") {
        std::string data;
        in >> data;
        out.push_back(status(rawSend(link, l2captest::unhex(data))));
    } else if (verb == "tsinit") {
        unsigned flags = 1;
        in >> flags;
        out.push_back(status(TS_Init(static_cast<OI_UINT8>(flags), &kTsCallbacks)));
    } else if (verb == "derive") {
        // The classic key derived from the LE pairing, as the device it pairs with derives it
        // for its companion: now for a pairing already made, and after each later one.
        leowner::setPairedHook([](OI_STATUS st) {
            if (st == OI_OK) deriveClassicKey();
        });
        deriveClassicKey();
        out.push_back(status(OI_OK));
    } else if (verb == "tsdeinit") {
        TS_Deinit();
    } else if (verb == "tsreq" || verb == "tslatency") {
        unsigned first = 0, inRate = 0, outRate = 0;
        in >> first >> inRate >> outRate;
        if (verb == "tsreq")
            TSAlgorithm_SetRateRequirement(link, first, inRate, outRate);
        else
            TSAlgorithm_SetLatencyRequirement(link, first, inRate, outRate);
    } else if (verb == "seclevel") {
        unsigned level = 0;
        in >> level;
        if (secmgrtest::ese) secmgrtest::ese->serviceLevel = secmgrtest::ese->defaultLevel = level;
        // The security manager answers the controller's pairing events from here on.
        if (level) OI_SECMGR_InstallEventHandlers();
    } else if (verb == "linkkey") {
        // One classic link key shared with the target, as after an earlier pairing.
        std::string key;
        in >> key;
        const OI_UINT8* a = link ? OI_HCI_LeConnectionAddr(link) : nullptr;
        if (secmgrtest::ese && a) {
            BD_ADDR addr;
            std::memcpy(addr.addr, a + 1, OI_BD_ADDR_BYTE_SIZE);
            secmgrtest::ese->keys[secmgrtest::text(&addr)] = secmgrtest::Key{l2captest::unhex(key), 5};
        }
        out.push_back(status(secmgrtest::ese && a ? OI_OK : OI_STATUS_NOT_FOUND));
    } else if (verb == "tsclear") {
        TSAlgorithm_ClearRequirements();
    } else if (verb == "tsstate") {
        const TS_PEER* p = TS_GetPeer(0);
        out.push_back("ts peers " + std::to_string(TS_PeerCount()) + " state " +
                      std::to_string(p ? p->state : 0) + " tech " + std::to_string(p ? p->currenTech : 0) +
                      " update " + std::to_string(p ? p->updateTech : 0) + " links " +
                      std::to_string(p ? p->nbTransportHandles : 0));
    } else {
        return false;
    }
    return true;
}

bool registerPeerVerbs() {
    return l2captest::addPeerVerbs(&kVerbs);
}

}  // namespace companion
