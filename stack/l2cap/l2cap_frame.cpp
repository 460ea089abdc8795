#include "stack/l2cap/l2cap_frame.h"

#include <cstring>

#include "stack/runtime/osport.h"

OI_BOOL L2CAP_ReadBasicHeader(const OI_BYTE* data, OI_UINT16 length, L2CAP_BASIC_HEADER* header) {
    if (data == nullptr || length < L2CAP_HEADER_SIZE) return FALSE;
    header->length = L2CAP_GetLE16(data);
    header->cid = L2CAP_GetLE16(data + 2);
    return TRUE;
}

void L2CAP_WriteBasicHeader(OI_BYTE* out, OI_UINT16 length, OI_UINT16 cid) {
    L2CAP_SetLE16(out, length);
    L2CAP_SetLE16(out + 2, cid);
}

OI_UINT16 L2CAP_EncodeIFrameControl(OI_UINT8 txSeq, OI_UINT8 reqSeq, OI_UINT8 sar, OI_BOOL final) {
    return static_cast<OI_UINT16>(((txSeq & 0x3F) << 1) | (final ? 0x80 : 0) | ((reqSeq & 0x3F) << 8) |
                                  ((sar & 0x03) << 14));
}

OI_UINT16 L2CAP_EncodeSFrameControl(OI_UINT8 function, OI_UINT8 reqSeq, OI_BOOL poll, OI_BOOL final) {
    return static_cast<OI_UINT16>(0x01 | ((function & 0x03) << 2) | (poll ? 0x10 : 0) | (final ? 0x80 : 0) |
                                  ((reqSeq & 0x3F) << 8));
}

void L2CAP_DecodeControl(OI_UINT16 raw, L2CAP_ENHANCED_CONTROL* control) {
    std::memset(control, 0, sizeof(*control));
    control->isSFrame = (raw & 0x01) ? TRUE : FALSE;
    control->final = (raw & 0x80) ? TRUE : FALSE;
    control->reqSeq = static_cast<OI_UINT8>((raw >> 8) & 0x3F);
    if (control->isSFrame) {
        control->function = static_cast<OI_UINT8>((raw >> 2) & 0x03);
        control->poll = (raw & 0x10) ? TRUE : FALSE;
    } else {
        control->txSeq = static_cast<OI_UINT8>((raw >> 1) & 0x3F);
        control->sar = static_cast<OI_UINT8>(raw >> 14);
    }
}

OI_STATUS L2CAP_ParseErtmFrame(const OI_BYTE* pdu, OI_UINT16 length, OI_BOOL usesFcs, OI_UINT16 localMps,
                               L2CAP_ERTM_FRAME* frame) {
    std::memset(frame, 0, sizeof(*frame));
    if (pdu == nullptr || length < L2CAP_CONTROL_SIZE) return OI_L2CAP_ERTM_RETRANS_BAD_LENGTH_RECVD_DATA;
    L2CAP_DecodeControl(L2CAP_GetLE16(pdu), &frame->control);
    if (frame->control.isSFrame) {
        if (length != 2 && length != 4) return OI_L2CAP_ERTM_RETRANS_BAD_SFRAME_RECVD_DATA;
        return OI_OK;
    }
    if (usesFcs && length < 4) return OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA;
    OI_UINT16 offset = L2CAP_CONTROL_SIZE;
    if (frame->control.sar == L2CAP_SAR_START) {
        // The SDU length must be there before it is read.
        if (length < offset + L2CAP_SDU_LENGTH_SIZE) return OI_L2CAP_ERTM_RETRANS_BAD_IFRAME_RECVD_DATA;
        frame->sduLength = L2CAP_GetLE16(pdu + offset);
        offset += L2CAP_SDU_LENGTH_SIZE;
    }
    frame->payload = pdu + offset;
    frame->payloadLength = static_cast<OI_UINT16>(length - offset);
    if (frame->payloadLength > localMps) return OI_L2CAP_MTU_EXCEEDED;
    return OI_OK;
}

OI_BOOL L2CAP_IsValidReqSeq(OI_UINT8 reqSeq, OI_UINT8 expectedAckSeq, OI_UINT8 nextTxSeq) {
    return L2CAP_SeqDistance(reqSeq, expectedAckSeq) <= L2CAP_SeqDistance(nextTxSeq, expectedAckSeq) ? TRUE : FALSE;
}

OI_BOOL L2CAP_IsTxSeqInWindow(OI_UINT8 txSeq, OI_UINT8 bufferSeq, OI_UINT16 receiveWindow) {
    return L2CAP_SeqDistance(txSeq, bufferSeq) < receiveWindow ? TRUE : FALSE;
}

OI_UINT16 L2CAP_Ertm_TimeoutTicks(OI_UINT16 milliseconds) {
    if (milliseconds == 0) return 0;
    return static_cast<OI_UINT16>(OI_MAX(milliseconds / 100, 1));
}

OI_UINT16 L2CAP_BoundErtmPeerMps(OI_UINT16 peerMps) { return OI_MIN(peerMps, L2CAP_ERTM_MAX_MPS); }

OI_STATUS LE_L2CAP_CheckMtuMps(OI_UINT16 mtu, OI_UINT16 mps) {
    if (mtu < LE_L2CAP_MIN_MTU || mps < LE_L2CAP_MIN_MPS || mps > LE_L2CAP_MAX_MPS) {
        return OI_L2CAP_LE_UNACCEPTABLE_PARAMS;
    }
    return OI_OK;
}

void L2CAP_Sdu_Reset(L2CAP_SDU_ASSEMBLY* sdu) {
    OI_Free(sdu->buffer);
    std::memset(sdu, 0, sizeof(*sdu));
}

void L2CAP_Sdu_FreeBuffer(L2CAP_SDU* sdu) {
    if (sdu->owned) OI_Free(const_cast<OI_BYTE*>(sdu->data));
    std::memset(sdu, 0, sizeof(*sdu));
}

namespace {

OI_STATUS openSdu(L2CAP_SDU_ASSEMBLY* assembly, OI_UINT16 sduLength) {
    // One byte at least, so that an empty SDU still has a buffer to hand over.
    assembly->buffer = static_cast<OI_BYTE*>(OI_Malloc(sduLength ? sduLength : 1));
    if (assembly->buffer == nullptr) return OI_STATUS_OUT_OF_MEMORY;
    assembly->sduLength = sduLength;
    assembly->received = 0;
    assembly->open = TRUE;
    return OI_OK;
}

OI_STATUS appendSdu(L2CAP_SDU_ASSEMBLY* assembly, const OI_BYTE* data, OI_UINT16 length) {
    if (length > assembly->sduLength - assembly->received) return OI_L2CAP_MTU_EXCEEDED;
    if (length > 0) std::memcpy(assembly->buffer + assembly->received, data, length);
    assembly->received = static_cast<OI_UINT16>(assembly->received + length);
    return OI_OK;
}

void handOver(L2CAP_SDU_ASSEMBLY* assembly, L2CAP_SDU* sdu) {
    sdu->data = assembly->buffer;
    sdu->length = assembly->sduLength;
    sdu->owned = TRUE;
    assembly->buffer = nullptr;
    L2CAP_Sdu_Reset(assembly);
}

OI_STATUS fail(L2CAP_SDU_ASSEMBLY* assembly, OI_STATUS status) {
    L2CAP_Sdu_Reset(assembly);
    return status;
}

}  // namespace

OI_STATUS L2CAP_Ertm_AssembleSdu(L2CAP_SDU_ASSEMBLY* assembly, const L2CAP_ERTM_FRAME* frame, OI_UINT16 inMtu,
                                 L2CAP_SDU* sdu) {
    std::memset(sdu, 0, sizeof(*sdu));
    switch (frame->control.sar) {
        case L2CAP_SAR_UNSEGMENTED:
            if (assembly->open) return fail(assembly, OI_STATUS_INVALID_PACKET);
            if (frame->payloadLength > inMtu) return OI_L2CAP_MTU_EXCEEDED;
            sdu->data = frame->payload;
            sdu->length = frame->payloadLength;
            sdu->owned = FALSE;
            return OI_OK;
        case L2CAP_SAR_START: {
            if (assembly->open) return fail(assembly, OI_STATUS_INVALID_PACKET);
            if (frame->sduLength > inMtu) return OI_L2CAP_MTU_EXCEEDED;
            OI_STATUS status = openSdu(assembly, frame->sduLength);
            if (!OI_SUCCESS(status)) return status;
            status = appendSdu(assembly, frame->payload, frame->payloadLength);
            return OI_SUCCESS(status) ? OI_OK : fail(assembly, status);
        }
        case L2CAP_SAR_CONTINUATION:
        case L2CAP_SAR_END: {
            if (!assembly->open) return OI_STATUS_INVALID_PACKET;
            OI_STATUS status = appendSdu(assembly, frame->payload, frame->payloadLength);
            if (!OI_SUCCESS(status)) return fail(assembly, status);
            if (frame->control.sar == L2CAP_SAR_CONTINUATION) return OI_OK;
            if (assembly->received != assembly->sduLength) return fail(assembly, OI_STATUS_INVALID_PACKET);
            handOver(assembly, sdu);
            return OI_OK;
        }
    }
    return OI_STATUS_INVALID_PACKET;
}

OI_STATUS LE_L2CAP_AssembleSdu(L2CAP_SDU_ASSEMBLY* assembly, const OI_BYTE* kframe, OI_UINT16 length,
                               OI_UINT16 localMps, OI_UINT16 inMtu, L2CAP_SDU* sdu) {
    std::memset(sdu, 0, sizeof(*sdu));
    if (length > localMps) return fail(assembly, OI_L2CAP_MTU_EXCEEDED);
    if (!assembly->open) {
        if (length < L2CAP_SDU_LENGTH_SIZE) return fail(assembly, OI_STATUS_INVALID_PACKET);
        OI_UINT16 sduLength = L2CAP_GetLE16(kframe);
        if (sduLength > inMtu) return fail(assembly, OI_L2CAP_MTU_EXCEEDED);
        OI_STATUS status = openSdu(assembly, sduLength);
        if (!OI_SUCCESS(status)) return status;
        kframe += L2CAP_SDU_LENGTH_SIZE;
        length = static_cast<OI_UINT16>(length - L2CAP_SDU_LENGTH_SIZE);
    }
    OI_STATUS status = appendSdu(assembly, kframe, length);
    if (!OI_SUCCESS(status)) return fail(assembly, status);
    if (assembly->received == assembly->sduLength) handOver(assembly, sdu);
    return OI_OK;
}
