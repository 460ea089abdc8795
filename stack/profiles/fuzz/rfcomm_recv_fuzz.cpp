// RFCOMM's receive path: every frame a peer sends on PSM 3 is outside input that reaches the
// frame parser (length octets, credit octet, FCS, address and control checks), the control
// frame handlers and the multiplexer command parsers, and on open links credit accounting and
// data delivery. The input is a byte of session settings and then a run of frames on one
// multiplexer that is already open, with a server on channels 1 and 2 whose links open as soon as
// the peer sends SABM, and an outgoing link on channel 3 waiting for its PN response.
//
// Input: byte 0: bit 0 this side is the initiator, bit 1 credit flow off, bit 2 servers with a
// receive window, bit 3 frame size 1018 (else 127). Then items of [length][bytes].

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "stack/l2cap/chanman.h"
#include "stack/profiles/fuzz/zone_allocations.h"
#include "stack/profiles/rfcomm_internal.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace {

OI_BYTE g_reply[300];

void onDisconnect(OI_RFCOMM_LINK_HANDLE, OI_STATUS) {}
void onWrite(OI_RFCOMM_LINK_HANDLE, const OI_BYTE*, OI_UINT16, OI_STATUS) {}
// Data is echoed, so that received credits drive the write path.
void onData(OI_RFCOMM_LINK_HANDLE h, const OI_BYTE* data, OI_UINT16 length) {
    volatile OI_BYTE sink = 0;
    for (OI_UINT16 i = 0; i < length; ++i) sink = static_cast<OI_BYTE>(sink ^ data[i]);
    OI_RFCOMM_Write(onWrite, h, g_reply,
                    static_cast<OI_UINT16>(length < sizeof g_reply ? length + 1 : sizeof g_reply));
}
void onModem(OI_RFCOMM_LINK_HANDLE, OI_UINT8, OI_UINT8) {}
void onLine(OI_RFCOMM_LINK_HANDLE, OI_UINT8) {}
void onPort(OI_RFCOMM_LINK_HANDLE, const OI_RFCOMM_PORT_PARAMS*) {}
const OI_RFCOMM_SERVER_CALLBACKS kCallbacks = {onDisconnect, onData, onLine, onModem, onPort};
void onConnectCfm(OI_RFCOMM_LINK_HANDLE, OI_UINT16, OI_STATUS) {}

// No policy manager runs here: an indicated link is taken as accepted at once.
void onConnectInd(const BD_ADDR*, OI_UINT8, OI_UINT16, OI_RFCOMM_LINK_HANDLE h) {
    OI_RFCOMM_LINK* link = nullptr;
    if (RFCOMM_LookupLink(h, &link) != OI_OK) return;
    link->connectCfm = onConnectCfm;
    if (RFCOMM_SendCtrlFrame(RFCOMM_UA, link->session, link->dlci) != OI_OK) return;
    link->state = LINK_WAIT_MSC;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_L2CAP_RegisterDefaultConfig();
        OI_RFCOMM_RegisterDefaultConfig();
        OI_ConfigTable_Init();
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const size_t before = profilefuzz::zoneAllocations();
    OI_ChanMan_Init();
    const OI_UINT8 flags = data[0];
    const OI_UINT16 frameSize = (flags & 8) ? 1018 : 127;
    for (OI_UINT8 want : {1, 2}) {
        OI_UINT8 channel = want;
        if (OI_RFCOMM_RegisterServer(onConnectInd, &kCallbacks, frameSize, (flags & 4) ? frameSize * 4 : 0,
                                     &channel, &OI_RFCOMM_ConnectPolicy) != OI_OK)
            abort();
    }
    const BD_ADDR peer = {{1, 2, 3, 4, 5, 6}};
    OI_RFCOMM_SESSION* session = nullptr;
    if (RFCOMM_AllocSession(&peer, &session) != OI_OK) abort();
    session->state = SESSION_OPEN;
    session->cid = 0x0040;
    session->frameSize = frameSize;
    session->initiator = flags & 1;
    session->creditFlow = (flags & 2) ? 0 : 1;
    OI_RFCOMM_LINK* outgoing = nullptr;
    if (RFCOMM_AllocLink(session, static_cast<OI_UINT8>((3 << 1) | (session->initiator ? 0 : 1)),
                         &outgoing) != OI_OK)
        abort();
    outgoing->callbacks = &kCallbacks;
    outgoing->connectCfm = onConnectCfm;
    outgoing->frameSize = frameSize;
    outgoing->state = LINK_PN;

    size_t pos = 1;
    while (pos < size) {
        size_t length = data[pos++];
        if (length > size - pos) length = size - pos;
        // A copy of exactly the frame's bytes, so that a read past its end shows under ASan.
        OI_BYTE* frame = static_cast<OI_BYTE*>(malloc(length ? length : 1));
        for (size_t i = 0; i < length; ++i) frame[i] = data[pos + i];
        RFCOMM_TestReceive(0x0040, frame, static_cast<OI_UINT16>(length));
        free(frame);
        pos += length;
    }
    OI_RFCOMM_Terminate();
    OI_ChanMan_Terminate();
    if (profilefuzz::zoneAllocations() != before) abort();  // every record and frame of the run was freed
    return 0;
}
