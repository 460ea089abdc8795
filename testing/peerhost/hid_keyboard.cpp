// The peer's HID keyboard role: a keyboard's side of the HID profile on the control (17) and
// interrupt (19) channels, with its SDP record (report descriptor of a keyboard with a feature
// report), so that a host finds and opens it, or that it opens the host's. Its user types
// reports, sets the answers of feature reads and sees the host's requests as events "hid ...".

#include <cstdio>
#include <cstring>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "stack/classic/devmgr.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/profiles/sdp_db.h"
#include "testing/peerhost/PeerHost.h"
#include "testing/stack/two_stack_fixture.h"

namespace peerhost {
namespace {

constexpr OI_UINT16 kControlPsm = 0x0011;
constexpr OI_UINT16 kInterruptPsm = 0x0013;

Host& host() {
    return Host::instance();
}

// A keyboard (report 1: modifiers, reserved, six keys) with a feature report 5 of two bytes.
const OI_BYTE kDescriptor[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29,
                               0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01,
                               0x75, 0x08, 0x81, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x19,
                               0x00, 0x29, 0x65, 0x81, 0x00, 0x85, 0x05, 0x06, 0x00, 0xFF, 0x09, 0x01, 0x95,
                               0x02, 0x75, 0x08, 0x26, 0xFF, 0x00, 0xB1, 0x02, 0xC0};

// Class 0x1124, L2CAP PSM 17 and HIDP, the interrupt channel among the additional protocols,
// the descriptor list and "not a boot device".
struct KeyboardRecord {
    const char* name = "Peer Watch keyboard";
    OI_DATAELEM classes[1] = {OI_ELEMENT_UUID16(0x1124)};
    OI_DATAELEM l2cap[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(kControlPsm)};
    OI_DATAELEM hidp[1] = {OI_ELEMENT_UUID16(0x0011)};
    OI_DATAELEM protocols[2] = {OI_ELEMENT_SEQ(l2cap, 2), OI_ELEMENT_SEQ(hidp, 1)};
    OI_DATAELEM l2capInt[2] = {OI_ELEMENT_UUID16(0x0100), OI_ELEMENT_UINT16(kInterruptPsm)};
    OI_DATAELEM protocolsInt[2] = {OI_ELEMENT_SEQ(l2capInt, 2), OI_ELEMENT_SEQ(hidp, 1)};
    OI_DATAELEM additional[1] = {OI_ELEMENT_SEQ(protocolsInt, 2)};
    OI_DATAELEM browse[1] = {OI_ELEMENT_UUID16(0x1002)};
    OI_DATAELEM descriptorPair[2] = {
        OI_ELEMENT_UINT8(0x22),
        OI_ELEMENT_TEXT(reinterpret_cast<const OI_CHAR*>(kDescriptor), sizeof kDescriptor)};
    OI_DATAELEM descriptors[1] = {OI_ELEMENT_SEQ(descriptorPair, 2)};
    OI_SDP_ATTRIBUTE attributes[8];
    OI_SDP_SERVICE_RECORD record;
    OI_UINT32 handle = 0;
    KeyboardRecord() {
        attributes[0] = {0x0001, OI_ELEMENT_SEQ(classes, 1)};
        attributes[1] = {0x0004, OI_ELEMENT_SEQ(protocols, 2)};
        attributes[2] = {0x0005, OI_ELEMENT_SEQ(browse, 1)};
        attributes[3] = {0x000D, OI_ELEMENT_SEQ(additional, 1)};
        attributes[4] = {0x0100, OI_ELEMENT_TEXT(name, OI_UINT16(std::strlen(name)))};
        attributes[5] = {0x0202, OI_ELEMENT_UINT8(0x40)};  // subclass: keyboard
        attributes[6] = {0x0206, OI_ELEMENT_SEQ(descriptors, 1)};
        attributes[7] = {0x020E, OI_ELEMENT_BOOL(FALSE)};
        record = {attributes, 8, nullptr, 0};
    }
};
KeyboardRecord keyboardRecord;

struct Keyboard {
    OI_UINT16 control = 0, interrupt = 0;
    bool controlOpen = false, interruptOpen = false;
    BD_ADDR hostAddr{};
    std::map<OI_UINT8, std::vector<OI_BYTE>> features;     // answers of feature reads by report id
    std::map<const void*, std::vector<OI_BYTE>> inFlight;  // written bytes until their confirmation
} kb;

void onWritten(OI_UINT16, void* buffer, OI_UINT16, OI_STATUS) {
    kb.inFlight.erase(buffer);
}

OI_STATUS send(OI_UINT16 cid, std::vector<OI_BYTE> bytes) {
    if (!cid) return OI_STATUS_NOT_CONNECTED;
    const OI_BYTE* data = bytes.data();
    const auto length = static_cast<OI_UINT16>(bytes.size());
    kb.inFlight[data] = std::move(bytes);
    OI_STATUS s = OI_L2CAP_Write(onWritten, cid, nullptr, data, length);
    if (s != OI_OK) kb.inFlight.erase(data);
    return s;
}

void onDisconnect(OI_UINT16 cid, OI_STATUS reason) {
    if (cid == kb.control) kb.control = 0, kb.controlOpen = false;
    if (cid == kb.interrupt) kb.interrupt = 0, kb.interruptOpen = false;
    if (!kb.control && !kb.interrupt) host().event("hid disconnected " + std::to_string(reason));
}

void onReceive(OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length) {
    if (!length) return;
    const OI_UINT8 type = data[0] >> 4, param = data[0] & 0x0F;
    if (cid == kb.interrupt) {
        host().event("hid output " + hexText(data + 1, length - 1u));
        return;
    }
    switch (type) {
        case 1:  // HID_CONTROL
            host().event(param == 5   ? "hid unplug"
                         : param == 3 ? "hid suspend"
                         : param == 4 ? "hid exit-suspend"
                                      : "hid control " + std::to_string(param));
            return;
        case 4: {  // GET_REPORT: the report id follows when the device numbers its reports
            const OI_UINT8 id = length > 1 ? data[1] : 0;
            host().event("hid getreport " + std::to_string(param & 3) + " " + std::to_string(id));
            auto it = kb.features.find(id);
            if ((param & 3) != 3 || it == kb.features.end()) {
                send(cid, {0x02});  // HANDSHAKE: invalid report id
                return;
            }
            std::vector<OI_BYTE> answer{0xA3, id};
            answer.insert(answer.end(), it->second.begin(), it->second.end());
            send(cid, answer);
            return;
        }
        case 5: {  // SET_REPORT
            const std::string bytes = hexText(data + 1, length - 1u);
            host().event("hid setreport " + std::to_string(param & 3) + " " + bytes);
            if (bytes == "41" || bytes == "4003") host().event("hid unplug");
            send(cid, {0x00});
            return;
        }
        case 7:  // SET_PROTOCOL
            host().event("hid setprotocol " + std::to_string(param));
            send(cid, {0x00});
            return;
        default:
            host().event("hid control-channel " + hexText(data, length));
    }
}

void onConnected(OI_UINT16 cid, OI_UINT16, OI_UINT16, OI_STATUS status) {
    if (status != OI_OK) {
        host().event("hid connect failed " + std::to_string(status));
        if (cid == kb.control) kb.control = 0;
        if (cid == kb.interrupt) kb.interrupt = 0;
        return;
    }
    if (cid == kb.control) {
        kb.controlOpen = true;
        // Our own connection: the interrupt channel once control is open.
        if (!kb.interrupt) {
            OI_UINT16 icid = 0;
            if (OI_L2CAP_Connect(onConnected, onDisconnect, onReceive, kInterruptPsm, &kb.hostAddr, nullptr,
                                 &icid, &l2captest::kPolicy) == OI_OK)
                kb.interrupt = icid;
        }
    }
    if (cid == kb.interrupt) kb.interruptOpen = true;
    if (kb.controlOpen && kb.interruptOpen) host().event("hid connected " + addressText(kb.hostAddr));
}

void onIncoming(OI_UINT16 psm, const BD_ADDR* addr, OI_UINT16 cid) {
    if (psm == kControlPsm) {
        kb.control = cid;
        if (addr) kb.hostAddr = *addr;
    } else {
        kb.interrupt = cid;
    }
    OI_L2CAP_Accept(onConnected, onDisconnect, onReceive, cid, nullptr, TRUE, &l2captest::kPolicy);
}

bool keyboardStart(Host&, std::string* error) {
    kb = Keyboard{};
    OI_STATUS s = OI_L2CAP_RegisterPsm(kControlPsm, onIncoming);
    if (s == OI_OK) s = OI_L2CAP_RegisterPsm(kInterruptPsm, onIncoming);
    if (s == OI_OK) s = OI_SDPDB_AddServiceRecord(&keyboardRecord.record, &keyboardRecord.handle);
    if (s != OI_OK) *error = "cannot start the HID keyboard: " + std::to_string(s);
    return s == OI_OK;
}

void keyboardStatus(Host&, Lines& out) {
    out.push_back(std::string("hid ") + (kb.controlOpen && kb.interruptOpen ? "connected" : "idle"));
}

bool keyboardServe(Host&, const std::string& verb, std::istream& args, Lines& out, std::string* error) {
    if (verb != "hid") return false;
    std::string op;
    args >> op;
    if (op == "connect") {
        if (!lastClassicLink(&kb.hostAddr)) {
            *error = "no host known: no classic link came up yet";
            return true;
        }
        OI_UINT16 cid = 0;
        OI_STATUS s = OI_L2CAP_Connect(onConnected, onDisconnect, onReceive, kControlPsm, &kb.hostAddr,
                                       nullptr, &cid, &l2captest::kPolicy);
        if (s == OI_OK) kb.control = cid;
        out.push_back("status " + std::to_string(s));
    } else if (op == "input" || op == "feature") {
        std::string id, hexBytes;
        if (op == "feature") args >> id;
        args >> hexBytes;
        std::vector<OI_BYTE> bytes = l2captest::unhex(hexBytes);
        if (bytes.empty() || (op == "feature" && id.empty())) {
            *error = "hid input HEX | hid feature ID HEX";
            return true;
        }
        if (op == "feature") {
            kb.features[static_cast<OI_UINT8>(std::stoul(id))] = bytes;
            return true;
        }
        bytes.insert(bytes.begin(), 0xA1);  // DATA, input
        out.push_back("status " + std::to_string(send(kb.interrupt, bytes)));
    } else if (op == "drop") {
        // The keyboard out of range: its ACL link goes, with both channels.
        if (!kb.control && !kb.interrupt) {
            *error = "no HID connection";
            return true;
        }
        out.push_back("status " + std::to_string(ForceDisconnect(&kb.hostAddr, 0x13)));
    } else if (op == "disconnect") {
        OI_STATUS s = kb.interrupt ? OI_L2CAP_Disconnect(kb.interrupt) : OI_OK;
        if (kb.control) OI_L2CAP_Disconnect(kb.control);
        out.push_back("status " + std::to_string(s));
    } else {
        *error = "hid connect | input HEX | feature ID HEX | disconnect | drop";
    }
    return true;
}

}  // namespace

const Module& hidKeyboardModule() {
    static const Module kModule = {
        "hid",
        "hid connect | input HEX | feature ID HEX | disconnect | drop   the HID keyboard (\"hid ...\" events)\n",
        keyboardStart,
        keyboardStatus,
        keyboardServe,
        nullptr,
        nullptr,
    };
    return kModule;
}

}  // namespace peerhost
