// LE signalling PDUs from a peer on a slave and a master link, with our own LE credit-based
// channel requests, grants of credits, closes and the links' end in between, so that the
// receive checks and every handler they feed (channel requests and responses, disconnections,
// credits, parameter requests with and without a handler above) meet any order and any field.
// Each input starts from a fresh stack with L2CAP and LE GAP up.
//
// Input: records of [kind][length][bytes]; kind % 5 is 0 "a signalling PDU on the slave link",
// 1 "one on the master link", 2 "we open a channel (first byte: link and LE_PSM)", 3 "we grant
// credits to or close one of our channels (first byte: which, bit 7 close; second byte: how
// many)", 4 "a link goes down and comes back, or (first byte bit 1) the parameter-request
// handler above is installed or removed, or time passes".

#include <cstddef>
#include <cstdint>

#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/le_flow.h"
#include "stack/le/fuzz/le_link_harness.h"
#include "stack/le/le_events.h"
#include "stack/le/le_signal.h"
#include "testing/fuzz/records.h"

namespace {

using lefuzz::connect;
using lefuzz::disconnect;

constexpr OI_UINT16 kPsm = 0x0081;

LE_L2CAP_CONNECT_PARAMS params() {
    LE_L2CAP_CONNECT_PARAMS p{};
    p.mtu = 100;
    p.mps = 40;
    p.initialCredits = 2;
    p.creditBatch = 1;
    return p;
}

void connectCfm(OI_UINT16, OI_UINT16, OI_UINT16, OI_STATUS) {}
void disconnectInd(OI_UINT16, OI_STATUS) {}
void received(OI_UINT16, const OI_BYTE*, OI_UINT16) {}

// Incoming channels are accepted, so that open channels exist for the peer's other commands.
void indication(OI_UINT16, const OI_UINT8*, OI_UINT16 cid) {
    const LE_L2CAP_CONNECT_PARAMS p = params();
    LE_L2CAP_Accept(connectCfm, disconnectInd, received, cid, &p, 1);
}

// A handler above that owns the answer: it accepts requests with an odd minimum.
void paramRequest(OI_HCI_CONNECTION* c, OI_UINT8 identifier, OI_UINT16 minI, OI_UINT16 maxI,
                  OI_UINT16 latency, OI_UINT16 timeout) {
    LE_GAP_RespondParamRequest(c, identifier, static_cast<OI_UINT8>(minI & 1), minI, maxI, latency, timeout,
                               0);
}

OI_UINT16 g_ours[8];
size_t g_count;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lefuzz::Harness* harness = &lefuzz::harness();
    harness->SetUp();
    lefuzz::startHci();
    // The signalling channel is a fixed channel of L2CAP's: its channel manager comes first.
    OI_L2CAP_RegisterDefaultConfig();
    OI_ChanMan_Init();
    lefuzz::startLeGap();
    OI_L2CAP_RegisterLePsm(kPsm, indication);
    connect(1, 0x40);
    connect(0, 0x41);
    g_count = 0;

    for (const fuzzrecords::Record& r : fuzzrecords::Records(data, size)) {
        const uint8_t kind = r.kind % 5;
        const size_t length = r.length;
        const uint8_t* p = r.bytes;
        switch (kind) {
            case 0:
            case 1:
                if (OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(kind == 0 ? 0x40 : 0x41))
                    LE_SIGNALMAN_Receive(c, length ? p : nullptr, static_cast<OI_UINT16>(length));
                break;
            case 2: {
                OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(length && (p[0] & 1) ? 0x41 : 0x40);
                const LE_L2CAP_CONNECT_PARAMS lp = params();
                OI_UINT16 cid = 0;
                const OI_UINT16 psm =
                    length && (p[0] & 2) ? kPsm : static_cast<OI_UINT16>(length ? p[0] | 1 : 1);
                if (c && LE_L2CAP_Connect(connectCfm, disconnectInd, received, psm, c, &lp, &cid) == OI_OK &&
                    g_count < sizeof g_ours / sizeof g_ours[0])
                    g_ours[g_count++] = cid;
                break;
            }
            case 3:
                if (g_count && length) {
                    const OI_UINT16 cid = g_ours[(p[0] & 0x7F) % g_count];
                    if (p[0] & 0x80)
                        OI_L2CAP_DisconnectLeChannel(cid);
                    else
                        LE_L2CAP_SendChannelCredits(cid, length > 1 ? p[1] : 1);
                }
                break;
            default: {
                const OI_UINT8 handle = length && (p[0] & 1) ? 0x41 : 0x40;
                if (length && (p[0] & 2)) {
                    LE_GAP_RegisterParamRequestHandler((p[0] & 4) ? paramRequest : nullptr);
                } else if (length && (p[0] & 8)) {
                    harness->advanceMs(60000);
                } else {
                    disconnect(handle);
                    connect(handle == 0x40 ? 1 : 0, handle);
                }
                break;
            }
        }
        harness->runDispatcher();
    }
    harness->advanceMs(60000);
    LE_GAP_RegisterParamRequestHandler(nullptr);
    OI_L2CAP_DeregisterLePsm(kPsm);
    LE_GAP_StackTerminate();
    OI_ChanMan_Terminate();
    LE_Host_Register(nullptr);
    lefuzz::finish();
    return 0;
}
