#include "stack/l2cap/le_flow.h"

OI_STATUS LE_L2CAP_FlowInitRemote(LE_L2CAP_FLOW_STATE* state, OI_UINT16 outMtu, OI_UINT16 peerMps,
                                  OI_UINT16 initialCredits) {
    if (!OI_SUCCESS(LE_L2CAP_CheckMtuMps(LE_L2CAP_MIN_MTU, peerMps))) return OI_L2CAP_LE_UNACCEPTABLE_PARAMS;
    const OI_UINT32 segments = (static_cast<OI_UINT32>(outMtu) + peerMps - 1) / peerMps;
    if (segments > LE_L2CAP_MAX_SEGMENTS_PER_SDU) return OI_STATUS_NO_RESOURCES;
    state->remoteCredits = initialCredits;
    state->segmentsPerSdu = static_cast<OI_UINT8>(segments);
    return OI_OK;
}

void LE_L2CAP_FlowInitLocal(LE_L2CAP_FLOW_STATE* state, OI_UINT16 initialCredits, OI_UINT16 returnThreshold) {
    state->localCredits = initialCredits;
    state->returnThreshold = returnThreshold ? returnThreshold : 1;
    state->receivedSinceReturn = 0;
}

OI_STATUS LE_L2CAP_FlowConsumeRemote(LE_L2CAP_FLOW_STATE* state, OI_UINT16 n) {
    if (state->remoteCredits < n) return OI_STATUS_INVALID_PARAMETERS;
    state->remoteCredits -= n;
    return OI_OK;
}

OI_STATUS LE_L2CAP_FlowIncreaseRemote(LE_L2CAP_FLOW_STATE* state, OI_UINT16 n) {
    if (n == 0 || state->remoteCredits + n > LE_L2CAP_MAX_CREDITS) return OI_STATUS_INVALID_PARAMETERS;
    state->remoteCredits += n;
    return OI_OK;
}

OI_STATUS LE_L2CAP_FlowRecvKFrame(LE_L2CAP_FLOW_STATE* state, const OI_BYTE* kframe, OI_UINT16 length,
                                  OI_UINT16 localMps, OI_UINT16 inMtu, L2CAP_SDU* sdu, OI_UINT16* creditsToReturn) {
    *creditsToReturn = 0;
    sdu->data = nullptr;
    sdu->length = 0;
    sdu->owned = FALSE;
    if (state->localCredits == 0) return OI_STATUS_INVALID_STATE;
    OI_STATUS status = LE_L2CAP_AssembleSdu(&state->sdu, kframe, length, localMps, inMtu, sdu);
    if (!OI_SUCCESS(status)) return status;
    state->receivedSinceReturn = static_cast<OI_UINT16>(state->receivedSinceReturn + 1);
    state->localCredits -= 1;
    if (state->receivedSinceReturn >= state->returnThreshold) *creditsToReturn = state->receivedSinceReturn;
    return OI_OK;
}

void LE_L2CAP_FlowCreditsReturned(LE_L2CAP_FLOW_STATE* state, OI_UINT16 n) {
    state->localCredits += n;
    state->receivedSinceReturn = n >= state->receivedSinceReturn ? 0 : static_cast<OI_UINT16>(state->receivedSinceReturn - n);
}

void LE_L2CAP_FlowFree(LE_L2CAP_FLOW_STATE* state) {
    L2CAP_Sdu_Reset(&state->sdu);
    *state = LE_L2CAP_FLOW_STATE{};
}
