#include "stack/l2cap/le_flow.h"

#include "stack/hci/le_host.h"
#include "stack/l2cap/flow.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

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
                                  OI_UINT16 localMps, OI_UINT16 inMtu, L2CAP_SDU* sdu,
                                  OI_UINT16* creditsToReturn) {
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
    state->receivedSinceReturn =
        n >= state->receivedSinceReturn ? 0 : static_cast<OI_UINT16>(state->receivedSinceReturn - n);
}

void LE_L2CAP_FlowFree(LE_L2CAP_FLOW_STATE* state) {
    L2CAP_Sdu_Reset(&state->sdu);
    *state = LE_L2CAP_FLOW_STATE{};
}

// ---- The channel-level API ---------------------------------------------------------------

namespace {

LE_L2CAP_FLOW_STATE* flowState(const OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn || channel->conn->mode != L2CAP_FLOW_MODE_LECREDIT) return nullptr;
    return static_cast<LE_L2CAP_FLOW_STATE*>(channel->conn->modeState);
}

LE_L2CAP_FLOW_STATE* ensureFlowState(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn || channel->conn->mode != L2CAP_FLOW_MODE_LECREDIT) return nullptr;
    if (!channel->conn->modeState) channel->conn->modeState = OI_Calloc(sizeof(LE_L2CAP_FLOW_STATE));
    return static_cast<LE_L2CAP_FLOW_STATE*>(channel->conn->modeState);
}

void disconnectLe(const OI_L2CAP_CHANNEL* channel) {
    const L2CAP_FLOW_SERVICES* services = BT_L2CAP_Flow_Services();
    if (!services->disconnectLe) {
        // Without the connection API the channel is at least closed on this side.
        OI_ChanMan_CloseChannel(const_cast<OI_L2CAP_CHANNEL*>(channel), OI_L2CAP_DISCONNECT_LOCAL_REQUEST);
        return;
    }
    OI_STATUS status = services->disconnectLe(channel->cid);
    if (!OI_SUCCESS(status)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Disconnect of CID 0x%x failed %!", channel->cid, status);
    }
}

OI_UINT16 localMps(const OI_L2CAP_CHANNEL* channel) {
    const OI_UINT16 mps = channel->conn->txParams.mps;
    return mps ? mps : LE_L2CAP_MAX_MPS;
}

// The log line of a size violation, worked out before the assembler drops the SDU.
void logSizeViolation(const LE_L2CAP_FLOW_STATE* state, const OI_L2CAP_CHANNEL* channel,
                      const OI_BYTE* kframe, OI_UINT16 length) {
    const OI_UINT16 maxPdu = localMps(channel);
    if (length > maxPdu) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_MTU_EXCEEDED,
                     "PDU Size exceeds MaxPDUSize (PDU Size=%d maxPDUSize=%d\n", length, maxPdu);
    } else if (!state->sdu.open && length >= L2CAP_SDU_LENGTH_SIZE) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_MTU_EXCEEDED, "SDU Size exceeds MTU (SDU Size=%d inMTU=%d\n",
                     L2CAP_GetLE16(kframe), channel->conn->inMtu);
    } else if (state->sdu.open) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_L2CAP_MTU_EXCEEDED,
                     "Too much data received (currentPos=%d, new data size=%d, totalSDU size=%d\n",
                     state->sdu.received, length, state->sdu.sduLength);
    }
}

}  // namespace

OI_STATUS LE_L2CAP_InitRemoteParams(OI_L2CAP_CHANNEL* channel, OI_UINT16 remoteInitialCredits) {
    LE_L2CAP_FLOW_STATE* state = ensureFlowState(channel);
    if (!state) return channel && channel->conn ? OI_STATUS_OUT_OF_MEMORY : OI_STATUS_INVALID_PARAMETERS;
    return LE_L2CAP_FlowInitRemote(state, channel->conn->outMtu, channel->conn->rxParams.mps,
                                   remoteInitialCredits);
}

OI_STATUS LE_L2CAP_InitLocalParams(OI_L2CAP_CHANNEL* channel, OI_UINT16 localInitialCredits,
                                   OI_UINT16 creditReturnThreshold) {
    LE_L2CAP_FLOW_STATE* state = ensureFlowState(channel);
    if (!state) return channel && channel->conn ? OI_STATUS_OUT_OF_MEMORY : OI_STATUS_INVALID_PARAMETERS;
    LE_L2CAP_FlowInitLocal(state, localInitialCredits, creditReturnThreshold);
    return OI_OK;
}

OI_UINT32 LE_L2CAP_GetLocalCredits(const OI_L2CAP_CHANNEL* channel) {
    const LE_L2CAP_FLOW_STATE* state = flowState(channel);
    return state ? state->localCredits : 0;
}

OI_UINT32 LE_L2CAP_GetRemoteCredits(const OI_L2CAP_CHANNEL* channel) {
    const LE_L2CAP_FLOW_STATE* state = flowState(channel);
    return state ? state->remoteCredits : 0;
}

OI_UINT8 LE_L2CAP_SegmentsPerSdu(const OI_L2CAP_CHANNEL* channel) {
    const LE_L2CAP_FLOW_STATE* state = flowState(channel);
    return state ? state->segmentsPerSdu : 0;
}

OI_STATUS LE_L2CAP_ConsumeRemoteCredits(OI_L2CAP_CHANNEL* channel, OI_UINT16 n) {
    LE_L2CAP_FLOW_STATE* state = flowState(channel);
    return state ? LE_L2CAP_FlowConsumeRemote(state, n) : OI_STATUS_INVALID_PARAMETERS;
}

OI_STATUS LE_L2CAP_IncreaseRemoteCredits(OI_L2CAP_CHANNEL* channel, OI_UINT16 n) {
    LE_L2CAP_FLOW_STATE* state = flowState(channel);
    if (!state) return OI_STATUS_INVALID_PARAMETERS;
    if (!OI_SUCCESS(LE_L2CAP_FlowIncreaseRemote(state, n))) {
        OI_LOG_ERROR_TEXT(OI_MODULE_L2CAP,
                          n == 0 ? "LE_L2CAP_IncreaseRemoteCredits credits cannot be 0. Disconnecting.\n"
                                 : "LE_L2CAP_IncreaseRemoteCredits credits exceed max allowed. "
                                   "Disconnecting.\n");
        disconnectLe(channel);
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (BT_L2CAP_Flow_Services()->setReady) BT_L2CAP_Flow_Services()->setReady();
    return OI_OK;
}

OI_STATUS LE_L2CAP_SendChannelCredits(OI_UINT16 cid, OI_UINT16 n) {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS status = OI_ChanMan_GetChannel(cid, &channel);
    if (!OI_SUCCESS(status)) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, status, "OI_ChanMan_GetChannel failed: %!", status);
        return status;
    }
    LE_L2CAP_FLOW_STATE* state = flowState(channel);
    if (!state) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_CID, "This channel is not LE Credit based");
        return OI_STATUS_INVALID_CID;
    }
    // The peer must treat more than 65535 outstanding credits as a violation.
    if (n == 0 || state->localCredits + n > LE_L2CAP_MAX_CREDITS) return OI_STATUS_INVALID_PARAMETERS;
    status = LE_SIGNALMAN_SendFlowControlCredit(channel->conn->link, OI_SignalMan_NextIdentifier(), cid, n);
    if (!OI_SUCCESS(status)) return status;
    LE_L2CAP_FlowCreditsReturned(state, n);
    return OI_OK;
}

OI_STATUS LE_L2CAP_Flow_RecvKFrame(OI_L2CAP_CHANNEL* channel, const OI_BYTE* kframe, OI_UINT16 length) {
    LE_L2CAP_FLOW_STATE* state = flowState(channel);
    if (!state || state->localCredits == 0) {
        OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_INVALID_STATE, "K-frame without credit on CID 0x%x",
                     channel ? channel->cid : 0);
        if (channel) disconnectLe(channel);
        return OI_STATUS_INVALID_STATE;
    }
    L2CAP_SDU sdu{};
    OI_UINT16 creditsToReturn = 0;
    const LE_L2CAP_FLOW_STATE before = *state;
    OI_STATUS status = LE_L2CAP_FlowRecvKFrame(state, kframe, length, localMps(channel), channel->conn->inMtu,
                                               &sdu, &creditsToReturn);
    if (!OI_SUCCESS(status)) {
        if (status == OI_L2CAP_MTU_EXCEEDED) logSizeViolation(&before, channel, kframe, length);
        if (status == OI_STATUS_OUT_OF_MEMORY) {
            OI_LOG_ERROR(OI_MODULE_L2CAP, status, "Failed to allocate reassemblyPacket memory.\n");
        }
        OI_LOG_ERROR(OI_MODULE_L2CAP, status,
                     "LE_L2CAP_Flow_DataIndication returned %!. Disconnecting L2CAP Channel\n", status);
        disconnectLe(channel);
        return status;
    }
    if (creditsToReturn) {
        // Counted as returned only once the peer can have them; otherwise the next K-frame tries again.
        if (OI_SUCCESS(LE_SIGNALMAN_SendFlowControlCredit(channel->conn->link, OI_SignalMan_NextIdentifier(),
                                                          channel->cid, creditsToReturn))) {
            LE_L2CAP_FlowCreditsReturned(state, creditsToReturn);
        }
    }
    if (sdu.data) {
        OI_ConnectMan_RecvData(channel, sdu.data, sdu.length);
        L2CAP_Sdu_FreeBuffer(&sdu);
    }
    return OI_OK;
}

void LE_L2CAP_FreeFlowState(OI_L2CAP_CHANNEL* channel) {
    if (!channel || !channel->conn || !channel->conn->modeState) return;
    auto* state = static_cast<LE_L2CAP_FLOW_STATE*>(channel->conn->modeState);
    LE_L2CAP_FlowFree(state);
    OI_Free(state);
    channel->conn->modeState = nullptr;
}
