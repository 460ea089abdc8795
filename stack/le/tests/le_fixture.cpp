/*
 * Plays the controller for LE GAP tests: it builds HCI events byte by byte, feeds them through the
 * HCI receive path and runs the dispatcher, so the handlers have run when a helper returns. SetUp
 * fills in what a real controller would have reported, then starts LE GAP and registers a table
 * that writes its notifications as text into the shared list heard. Tests check that list, the
 * link records and the commands captured by the transport. Before an event goes in, commands still
 * waiting for a Command Status are accepted, so a test that wants a command refused must send that
 * status before its next event.
 */
#include "stack/le/tests/le_fixture.h"

#include <stdio.h>

#include <cstring>

#include "stack/hci/hci_init.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_trace.h"
#include "stack/le/le_roles.h"
#include "stack/le/le_whitelist.h"

namespace letest {

std::vector<std::string> heard;

// Reads seven octets: the address type, then the address with its most significant octet first.
std::string addressText(const OI_UINT8* a) {
    char buf[32];
    snprintf(buf, sizeof buf, "%02X:%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    return buf;
}

namespace {

std::string handleText(const OI_HCI_CONNECTION* c) {
    return c ? std::to_string(c->lmHandle) : "none";
}

}  // namespace

// The entries are positional: completion, disconnection, cancel, parameters, ready. Tables in the
// tests that fill only some places rely on the same order.
const LE_GAP_CALLBACKS kRecorder = {
    [](const OI_UINT8* a, OI_HCI_CONNECTION* c, OI_STATUS s) {
        // Writes only whether a record came along, because a failed creation is reported with a
        // null one.
        heard.push_back("complete " + addressText(a) + " " + (c ? "rec" : "none") + " " + std::to_string(s));
    },
    [](OI_HCI_CONNECTION* c, OI_STATUS r) { heard.push_back("disc " + handleText(c) + " " + std::to_string(r)); },
    [](OI_STATUS s) { heard.push_back("cancelled " + std::to_string(s)); },
    [](OI_HCI_CONNECTION* c, OI_UINT16 i, OI_UINT16 l, OI_UINT16 t, OI_UINT16 ce) {
        heard.push_back("params " + handleText(c) + " " + std::to_string(i) + " " + std::to_string(l) + " " +
                        std::to_string(t) + " " + std::to_string(ce));
    },
    [](OI_HCI_CONNECTION* c, OI_STATUS s) { heard.push_back("ready " + handleText(c) + " " + std::to_string(s)); },
};

void LeFixture::SetUp() {
    HciFixture::SetUp();
    heard.clear();
    OI_HCIRecv_Init();
    auto* info = const_cast<OI_HCI_LOCAL_INFO*>(OI_HCI_GetLocalInfo());
    info->leSupported = TRUE;
    info->brEdrSupported = TRUE;
    info->lmpVersion = 9;
    const OI_UINT8 features[8] = {0x3F, 0x01, 0, 0, 0, 0, 0, 0};  // encryption .. data length, LE 2M
    memcpy(info->leLocalFeatures, features, sizeof features);
    const OI_UINT8 ours[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    memcpy(info->localBdAddr.addr, ours, 6);
    // A large credit lets a test send many commands in a row without answering them; the answers
    // below grant 250 again for the same reason.
    OI_HCI_SetCommandCredits(250);
    for (OI_UINT8 octet = 0; octet < OI_HCI_SUPPORTED_COMMANDS_OCTETS; ++octet)
        for (OI_UINT8 bit = 0; bit < 8; ++bit) OI_HCI_SetSupportedCommandBit(octet, bit, TRUE);
    LE_GAP_Install();
    ASSERT_EQ(LE_GAP_StackInit(), OI_OK);
    // Bit 6 of the first octet is among the states that let a central initiate; tests clear it to
    // take that ability away.
    const OI_UINT8 states[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    LE_GAP_SetSupportedStates(states);
    LE_GAP_SetWhiteListSize(4);
    ASSERT_EQ(LE_GAP_SetRole(LE_ROLE_CENTRAL | LE_ROLE_PERIPHERAL), OI_OK);
    ASSERT_EQ(LE_GAP_RegisterCallbacks(&kRecorder), OI_OK);
}

void LeFixture::TearDown() {
    // The recorder leaves the list and the LE host is detached while the HCI layer below still
    // exists.
    LE_GAP_UnregisterCallbacks(&kRecorder);
    LE_Host_Register(nullptr);
    HciFixture::TearDown();
}

void LeFixture::commandComplete(OI_UINT16 opcode, OI_UINT8 status, const Bytes& ret) {
    HciFixture::commandComplete(opcode, status, ret, 250);
}

void LeFixture::commandStatus(OI_UINT16 opcode, OI_UINT8 status) {
    HciFixture::commandStatus(opcode, status, 250);
}

void LeFixture::ackCommands() {
    // What a controller does first: every event command sent so far gets its Command Status.
    std::vector<OI_UINT16> waiting;
    for (OI_UINT16 i = 0; i < OI_HCIExpEvQ_Count(); ++i) {
        const OI_HCI_EXPECTED_EVENT* e = OI_HCIExpEvQ_At(i);
        if (e && e->event == OI_HCI_EVT_COMMAND_STATUS) waiting.push_back(e->opcode);
    }
    for (OI_UINT16 op : waiting) commandStatus(op, 0);
}

void LeFixture::event(const Bytes& b) {
    ackCommands();
    OI_HCIIfc_DataReceived(HCI_PACKET_EVENT, b.data(), (OI_UINT16)b.size());
    runDispatcher();
}

void LeFixture::meta(const Bytes& params) {
    // The length field is one octet, so the parameters may be at most 255 octets long.
    Bytes ev = {0x3E, (OI_BYTE)params.size()};
    ev.insert(ev.end(), params.begin(), params.end());
    event(ev);
}

void LeFixture::connectionComplete(OI_UINT8 status, OI_UINT16 handle, OI_UINT8 role, const OI_UINT8 peer[7],
                                   OI_UINT16 interval, OI_UINT16 latency, OI_UINT16 timeout) {
    Bytes p = {0x01, status, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), role, peer[0]};
    // The wire wants the least significant octet first: kPeer goes out as 66 55 44 33 22 11, after
    // its type from peer[0].
    for (int i = 6; i >= 1; --i) p.push_back(peer[i]);
    for (OI_UINT16 v : {interval, latency, timeout}) {
        p.push_back((OI_BYTE)v);
        p.push_back((OI_BYTE)(v >> 8));
    }
    p.push_back(0);
    meta(p);
}

void LeFixture::versionComplete(OI_UINT16 handle, OI_UINT8 lmpVersion, OI_UINT8 status) {
    // 0x0C is an event code of its own here, while phyComplete uses the same number as a subevent
    // inside an LE Meta event.
    event({0x0C, 8, status, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), lmpVersion, 0x0F, 0x00, 0x01, 0x00});
}

void LeFixture::featuresComplete(OI_UINT16 handle, const Bytes& features, OI_UINT8 status) {
    // The features must be eight octets: with status and handle they make the 11 that the handler
    // insists on.
    Bytes p = {0x04, status, (OI_BYTE)handle, (OI_BYTE)(handle >> 8)};
    p.insert(p.end(), features.begin(), features.end());
    meta(p);
}

void LeFixture::phyComplete(OI_UINT16 handle, OI_UINT8 status, OI_UINT8 tx, OI_UINT8 rx) {
    meta({0x0C, status, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), tx, rx});
}

void LeFixture::lengthChange(OI_UINT16 handle, OI_UINT16 tx, OI_UINT16 txTime, OI_UINT16 rx, OI_UINT16 rxTime) {
    meta({0x07, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), (OI_BYTE)tx, (OI_BYTE)(tx >> 8), (OI_BYTE)txTime,
          (OI_BYTE)(txTime >> 8), (OI_BYTE)rx, (OI_BYTE)(rx >> 8), (OI_BYTE)rxTime, (OI_BYTE)(rxTime >> 8)});
}

void LeFixture::disconnectionComplete(OI_UINT16 handle, OI_UINT8 reason) {
    // The 0 after the length is the event's status, so the disconnection itself always succeeds;
    // the reason comes last.
    event({0x05, 4, 0, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), reason});
}

void LeFixture::updateComplete(OI_UINT16 handle, OI_UINT8 status, OI_UINT16 interval, OI_UINT16 latency,
                               OI_UINT16 timeout) {
    meta({0x03, status, (OI_BYTE)handle, (OI_BYTE)(handle >> 8), (OI_BYTE)interval, (OI_BYTE)(interval >> 8),
          (OI_BYTE)latency, (OI_BYTE)(latency >> 8), (OI_BYTE)timeout, (OI_BYTE)(timeout >> 8)});
}

Bytes LeFixture::lastCommand(OI_UINT16 opcode) const {
    // Searches from the newest packet back. A command packet is the type, the opcode in
    // little-endian order, a length octet and then the parameters, hence the 4 octets skipped. A
    // command without parameters also gives an empty result; countCommands tells the two apart.
    for (auto it = transport.packets.rbegin(); it != transport.packets.rend(); ++it) {
        const Bytes& p = *it;
        if (p.size() >= 4 && p[0] == HCI_PACKET_COMMAND && (OI_UINT16)(p[1] | p[2] << 8) == opcode)
            return Bytes(p.begin() + 4, p.end());
    }
    return {};
}

size_t LeFixture::countCommands(OI_UINT16 opcode) const {
    size_t n = 0;
    for (OI_UINT16 op : transport.opcodes()) n += op == opcode;
    return n;
}

OI_HCI_CONNECTION* LeFixture::link(OI_UINT16 handle) const {
    return LE_GAP_LinkFromHandle(handle);
}

OI_HCI_CONNECTION* LeFixture::slaveLink(OI_UINT16 handle, const OI_UINT8 peer[7]) {
    // Status 0 and role 1. The result is null if LE GAP did not take the link.
    connectionComplete(0, handle, 1, peer);
    return link(handle);
}

size_t LeFixture::count(const std::string& prefix) const {
    size_t n = 0;
    // Matches the start of a line, so "ready" counts the lines of any link and "ready 65" those of
    // handle 0x41.
    for (const std::string& l : heard) n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace letest
