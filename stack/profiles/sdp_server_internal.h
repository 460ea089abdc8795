#pragma once

// The SDP server's record of one channel and the step that answers one request PDU on it,
// apart from L2CAP: the channel code sends what it builds, and the request fuzzer drives it
// directly.

#include "stack/profiles/sdp_server.h"

struct SdpServerClient {
    OI_UINT16 cid;
    OI_BOOL inUse;
    OI_UINT16 inMtu;
    OI_UINT16 responseLimit;  // 0 until the channel is configured
    // The PDU being written, and one waiting for that write to finish.
    OI_BYTE* inFlight;
    OI_BYTE* parked;
    OI_UINT16 parkedLength;
    // The continuation state issued last: the request it answers (PDU id and the parameters
    // before the state) and its value; 0 none.
    OI_UINT8 contPduId;
    OI_UINT16 contValue;
    OI_BYTE* contRequest;
    OI_UINT16 contRequestLength;
};

// The response (or error response) to one request PDU, allocated from the stack's zone; FALSE
// when the request gets no answer (shorter than a PDU header, or no memory for the answer).
OI_BOOL SDPServer_Answer(SdpServerClient* client, const OI_BYTE* data, OI_UINT16 length, OI_BYTE** pdu,
                         OI_UINT16* pduLength);
// Frees what the record holds and clears it.
void SDPServer_ForgetClient(SdpServerClient* client);
