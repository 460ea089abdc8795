// The peer's AVRCP roles on its own AVRCP layer: as controller it sends pass-through commands,
// registers for notifications, reads the playing track's attributes (asking for each further
// part of a long answer itself) and the play status; as target it offers absolute volume: it
// lists the volume event, answers a volume registration INTERIM with its volume and CHANGED when
// told its volume changed, and takes SetAbsoluteVolume.
//
// Events (all begin "avrcp "):
//   avrcp connect indication ADDR | avrcp connected ADDR STATUS | avrcp disconnected ADDR REASON
//   avrcp result CODE OP                         a pass-through answer (hex)
//   avrcp notification EVENT interim|changed VALUE   (hex; track: the 8-byte UID)
//   avrcp element ID TEXT ... avrcp elements N PARTS  a GetElementAttributes answer, then its end
//   avrcp playstatus LENGTH POSITION STATUS      avrcp response PDU CODE STATUS (anything else)
//   avrcp volume registered V | avrcp volume set V

#include <cstdio>
#include <cstring>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "stack/profiles/avrcp.h"
#include "testing/peerhost/PeerHost.h"

namespace peerhost {

namespace {

Host& host() {
    return Host::instance();
}
std::string n(unsigned v) {
    return std::to_string(v);
}
std::string x2(unsigned v) {
    char b[8];
    snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}
std::string addrText(const BD_ADDR* a) {
    char b[24];
    snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", a->addr[0], a->addr[1], a->addr[2], a->addr[3],
             a->addr[4], a->addr[5]);
    return b;
}

// Only the stack thread touches this, under the stack lock.
struct Remote {
    bool haveAddr = false, connected = false;
    BD_ADDR addr{};
    OI_UINT8 volume = 0x40;
    bool volumeRegistered = false;
    OI_UINT8 volumeLabel = 0;
    std::vector<OI_BYTE> elements;  // the parameters of a GetElementAttributes answer so far
    unsigned parts = 0;
};
Remote remote;

void requestContinuing(const BD_ADDR* addr) {
    OI_AVRCP_METADATA_COMMAND c{};
    c.pdu = OI_AVRCP_REQUEST_CONTINUING;
    c.ctype = OI_AVRCP_CTYPE_CONTROL;
    c.value = OI_AVRCP_GET_ELEMENT_ATTRIBUTES;
    OI_UINT8 label;
    OI_AVRCPController_SendMetadataCommand(addr, &c, &label);
}

// The whole answer: count, then per attribute its id, character set, length and value.
void reportElements() {
    const std::vector<OI_BYTE>& p = remote.elements;
    size_t at = 1;
    const unsigned count = p.empty() ? 0 : p[0];
    for (unsigned i = 0; i < count && at + 8 <= p.size(); ++i) {
        const unsigned id = unsigned(p[at]) << 24 | unsigned(p[at + 1]) << 16 | unsigned(p[at + 2]) << 8 | p[at + 3];
        const size_t length = size_t(p[at + 6]) << 8 | p[at + 7];
        at += 8;
        const size_t have = at + length <= p.size() ? length : p.size() - at;
        host().event("avrcp element " + n(id) + " " + std::string(reinterpret_cast<const char*>(&p[at]), have));
        at += have;
    }
    host().event("avrcp elements " + n(count) + " " + n(remote.parts));
    remote.elements.clear();
    remote.parts = 0;
}

const OI_AVRCP_CALLBACKS kCommon = {
    [](const BD_ADDR* a) {
        host().event("avrcp connect indication " + addrText(a));
        OI_AVRCP_ConnectResponse(a, TRUE, FALSE);
    },
    [](const BD_ADDR* a, OI_STATUS reason) {
        remote.connected = false;
        remote.volumeRegistered = false;
        host().event("avrcp disconnected " + addrText(a) + " " + n(reason));
    },
    [](const BD_ADDR* a, OI_STATUS status) {
        if (status == OI_OK) {
            remote.connected = true;
            remote.haveAddr = true;
            remote.addr = *a;
        }
        host().event("avrcp connected " + addrText(a) + " " + n(status));
    },
    nullptr,
};

const OI_AVRCPController_CALLBACKS kController = {
    [](const BD_ADDR*, OI_UINT8, const OI_AVRCP_FRAME* f, OI_STATUS status) {
        if (f && f->opcode == OI_AVRCP_OPCODE_PASS_THROUGH && f->operandCount > 0)
            host().event("avrcp result " + x2(f->ctype) + " " + x2(f->operand[0]));
        else if (!f)
            host().event("avrcp result failed " + n(status));
    },
    [](const BD_ADDR* a, OI_UINT8, const OI_AVRCP_FRAME* f, OI_UINT8 pdu, OI_UINT8 packetType, OI_STATUS status) {
        if (pdu == OI_AVRCP_GET_ELEMENT_ATTRIBUTES && status == OI_OK && f->operandCount >= 7) {
            remote.elements.insert(remote.elements.end(), f->operand + 7, f->operand + f->operandCount);
            ++remote.parts;
            if (packetType == OI_AVRCP_PACKET_START || packetType == OI_AVRCP_PACKET_CONTINUE)
                requestContinuing(a);
            else
                reportElements();
            return;
        }
        OI_AVRCP_RESPONSE_PARAMS params{};
        static OI_AVRCP_ITEM_AREA items;
        if (status == OI_OK && OI_AVRCPController_DecodeResponse(f, pdu, &params, &items) == OI_OK) {
            if (pdu == OI_AVRCP_REGISTER_NOTIFICATION) {
                std::string value = x2(params.value);
                if (params.eventId == 0x02) {
                    value.clear();
                    for (OI_BYTE b : params.identifier) value += x2(b);
                }
                host().event("avrcp notification " + x2(params.eventId) + " " +
                             (f->ctype == OI_AVRCP_RSP_INTERIM ? "interim " : "changed ") + value);
                return;
            }
            if (pdu == OI_AVRCP_GET_PLAY_STATUS) {
                host().event("avrcp playstatus " + n(params.songLength) + " " + n(params.songPosition) + " " +
                             n(params.playStatus));
                return;
            }
        }
        host().event("avrcp response " + x2(pdu) + " " + x2(f ? f->ctype : 0) + " " + n(status));
    },
    nullptr,
};

OI_AVRCPTarget_METADATA_CALLBACKS targetSlots() {
    OI_AVRCPTarget_METADATA_CALLBACKS m{};
    m.getCapabilities = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 id) {
        static const OI_BYTE kEvents[2] = {0x01, 0x0D};
        static const OI_UINT32 kCompany = 0x001958;
        if (id == 3)
            OI_AVRCPTarget_GetEventsSupportedResponse(a, label, 2, kEvents);
        else if (id == 2)
            OI_AVRCPTarget_GetCompanyIdsResponse(a, label, 1, &kCompany);
        else
            OI_AVRCPTarget_SendSimpleMetaResponse(a, label, OI_AVRCP_GET_CAPABILITIES,
                                                  OI_AVRCP_RESPONSE_INVALID_PARAMETER);
    };
    m.registerNotification = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 event, OI_UINT32) {
        if (event != 0x0D) {
            OI_AVRCPTarget_SendSimpleMetaResponse(a, label, OI_AVRCP_REGISTER_NOTIFICATION, OI_AVRCP_NOT_IMPLEMENTED);
            return;
        }
        remote.volumeRegistered = true;
        remote.volumeLabel = label;
        OI_AVRCP_EVENT e{};
        e.eventId = 0x0D;
        e.value = remote.volume;
        OI_AVRCPTarget_SendNotificationResponse(a, label, FALSE, &e);
        host().event("avrcp volume registered " + n(remote.volume));
    };
    m.setAbsoluteVolume = [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 volume) {
        remote.volume = volume & 0x7F;
        const OI_BYTE operands[8] = {0x00, 0x19, 0x58, OI_AVRCP_SET_ABSOLUTE_VOLUME, 0, 0, 1, remote.volume};
        const OI_AVRCP_FRAME f = {OI_AVRCP_RSP_ACCEPTED, OI_AVRCP_SUBUNIT_PANEL, 0, OI_AVRCP_OPCODE_VENDOR_DEPENDENT,
                                  operands, 8};
        OI_AVRCPTarget_SendResponse(a, label, &f);
        host().event("avrcp volume set " + n(remote.volume));
    };
    return m;
}
const OI_AVRCPTarget_METADATA_CALLBACKS kMetadata = targetSlots();

const OI_AVRCPTarget_CALLBACKS kTarget = {
    [](const BD_ADDR* a, OI_UINT8 label, OI_UINT8 op) {
        OI_AVRCPTarget_SendPassThroughResponse(a, label, OI_AVRCP_RSP_ACCEPTED, op);
        host().event("avrcp pass " + x2(op));
    },
    nullptr,
    &kMetadata,
    nullptr,
};

const OI_AVRCP_SDP_ATTRIBUTES kNoAttributes = {nullptr, 0};

bool remoteStart(Host&, std::string* error) {
    OI_STATUS s = OI_AVRCP_RegisterCallbacks(&kCommon);
    // Category 2 (amplifier) as target, category 1 as controller.
    if (s == OI_OK) s = OI_AVRCPTarget_Register(&kTarget, 0x0002, nullptr, &kNoAttributes);
    if (s == OI_OK) s = OI_AVRCPController_Register(&kController, 0x0001, &kNoAttributes);
    if (s != OI_OK) *error = "cannot start AVRCP: " + std::to_string(s);
    return s == OI_OK;
}

void remoteStatus(Host&, Lines& out) {
    out.push_back(std::string("avrcp ") + (remote.connected ? "connected " + addrText(&remote.addr) : "idle") +
                  " volume " + n(remote.volume) + " registered " + (remote.volumeRegistered ? "1" : "0"));
}

const std::map<std::string, OI_UINT8> kOperations = {
    {"play", 0x44}, {"stop", 0x45}, {"pause", 0x46}, {"rewind", 0x48}, {"forward", 0x49},
    {"next", 0x4B}, {"previous", 0x4C}, {"up", 0x41}, {"down", 0x42}, {"mute", 0x43},
};

bool remoteServe(Host&, const std::string& verb, std::istream& args, Lines& out, std::string* error) {
    if (verb != "avrcp") return false;
    std::string op;
    args >> op;
    OI_STATUS s = OI_OK;
    OI_UINT8 label = 0;
    if (op == "connect") {
        // The device given, else the last classic link's.
        BD_ADDR target{};
        std::string text;
        unsigned b[6];
        if (args >> text) {
            if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
                *error = "not an address: \"" + text + "\"";
                return true;
            }
            for (int i = 0; i < 6; ++i) target.addr[i] = OI_UINT8(b[i]);
        } else if (!lastClassicLink(&target)) {
            *error = "no device known: no classic link came up yet";
            return true;
        }
        s = OI_AVRCP_Connect(&target, nullptr, FALSE);
        remote.addr = target;
        remote.haveAddr = true;
    } else if (!remote.connected) {
        *error = "avrcp is not connected";
        return true;
    } else if (op == "disconnect") {
        s = OI_AVRCP_Disconnect(&remote.addr);
    } else if (op == "pass") {
        std::string name;
        args >> name;
        auto it = kOperations.find(name);
        if (it == kOperations.end()) {
            *error = "unknown operation \"" + name + "\"";
            return true;
        }
        s = OI_AVRCPController_SendPassThrough(&remote.addr, &label, it->second);
        if (s == OI_OK) s = OI_AVRCPController_SendPassThrough(&remote.addr, &label, OI_UINT8(0x80 | it->second));
    } else if (op == "notify") {
        unsigned event = 0;
        args >> std::hex >> event;
        s = OI_AVRCPController_RegisterNotification(&remote.addr, &label, OI_UINT8(event), 0);
    } else if (op == "elements" || op == "playstatus") {
        OI_AVRCP_METADATA_COMMAND c{};
        c.pdu = op == "elements" ? OI_AVRCP_GET_ELEMENT_ATTRIBUTES : OI_AVRCP_GET_PLAY_STATUS;
        c.ctype = OI_AVRCP_CTYPE_STATUS;
        remote.elements.clear();
        remote.parts = 0;
        s = OI_AVRCPController_SendMetadataCommand(&remote.addr, &c, &label);
    } else if (op == "volume") {
        unsigned v = 0;
        args >> v;
        remote.volume = OI_UINT8(v & 0x7F);
        if (remote.volumeRegistered) {
            OI_AVRCP_EVENT e{};
            e.eventId = 0x0D;
            e.value = remote.volume;
            remote.volumeRegistered = false;
            s = OI_AVRCPTarget_SendNotificationResponse(&remote.addr, remote.volumeLabel, TRUE, &e);
        }
    } else {
        *error = "unknown avrcp command \"" + op + "\"";
        return true;
    }
    if (s != OI_OK) *error = "avrcp " + op + " failed: " + std::to_string(s);
    (void)out;
    return true;
}

const Module kRemote = {
    "avrcp",
    "avrcp connect [ADDR] | disconnect | pass play|pause|stop|next|previous|rewind|forward|up|down|mute\n"
    "      | notify EVENT(hex) | elements | playstatus | volume V   AVRCP controller and target\n",
    remoteStart,
    remoteStatus,
    remoteServe,
    nullptr,
    nullptr,
};

}  // namespace

const Module& avrcpModule() {
    return kRemote;
}

}  // namespace peerhost
