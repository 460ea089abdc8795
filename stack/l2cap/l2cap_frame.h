#pragma once

// L2CAP frame and field codecs, and every size and sequence check applied to a frame from the
// air before its bytes are used. Everything here is pure: no channel state, no allocation
// except the SDU reassembly buffer.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT16 L2CAP_HEADER_SIZE = 4;
inline constexpr OI_UINT16 L2CAP_CONTROL_SIZE = 2;
inline constexpr OI_UINT16 L2CAP_SDU_LENGTH_SIZE = 2;
inline constexpr OI_UINT16 L2CAP_FCS_SIZE = 2;

inline constexpr OI_UINT16 L2CAP_CID_NULL = 0x0000;
inline constexpr OI_UINT16 L2CAP_CID_SIGNALLING = 0x0001;
inline constexpr OI_UINT16 L2CAP_CID_CONNECTIONLESS = 0x0002;
inline constexpr OI_UINT16 L2CAP_CID_LE_SIGNALLING = 0x0005;
inline constexpr OI_UINT16 L2CAP_CID_LAST_FIXED = 0x003F;
inline constexpr OI_UINT16 L2CAP_CID_LE_DYNAMIC_FIRST = 0x0040;
inline constexpr OI_UINT16 L2CAP_CID_LE_DYNAMIC_LAST = 0x007F;

// Range of the MTU and MPS of an LE credit-based channel.
inline constexpr OI_UINT16 LE_L2CAP_MIN_MTU = 23;
inline constexpr OI_UINT16 LE_L2CAP_MIN_MPS = 23;
inline constexpr OI_UINT16 LE_L2CAP_MAX_MPS = 65533;

// Largest MPS of an enhanced-retransmission channel whose I-frame (header, control, SDU
// length, payload, FCS) still fits the 16-bit length of the basic header.
inline constexpr OI_UINT16 L2CAP_ERTM_MAX_MPS =
    0xFFFF - L2CAP_HEADER_SIZE - L2CAP_CONTROL_SIZE - L2CAP_SDU_LENGTH_SIZE - L2CAP_FCS_SIZE;

typedef struct {
    OI_UINT16 length;  // bytes of the information payload that follow the header
    OI_UINT16 cid;
} L2CAP_BASIC_HEADER;

inline OI_UINT16 L2CAP_GetLE16(const OI_BYTE* p) { return static_cast<OI_UINT16>(p[0] | (p[1] << 8)); }
inline void L2CAP_SetLE16(OI_BYTE* p, OI_UINT16 v) {
    p[0] = static_cast<OI_BYTE>(v & 0xFF);
    p[1] = static_cast<OI_BYTE>(v >> 8);
}

// FALSE when fewer than 4 bytes are given.
OI_BOOL L2CAP_ReadBasicHeader(const OI_BYTE* data, OI_UINT16 length, L2CAP_BASIC_HEADER* header);
void L2CAP_WriteBasicHeader(OI_BYTE* out, OI_UINT16 length, OI_UINT16 cid);

// SAR values of an I-frame.
enum : OI_UINT8 {
    L2CAP_SAR_UNSEGMENTED = 0,
    L2CAP_SAR_START = 1,
    L2CAP_SAR_END = 2,
    L2CAP_SAR_CONTINUATION = 3,
};

// Supervisory functions of an S-frame.
enum : OI_UINT8 {
    L2CAP_SFRAME_RR = 0,
    L2CAP_SFRAME_REJ = 1,
    L2CAP_SFRAME_RNR = 2,
    L2CAP_SFRAME_SREJ = 3,
};

// The 16-bit enhanced control field.
typedef struct {
    OI_BOOL isSFrame;
    OI_UINT8 txSeq;      // I-frames
    OI_UINT8 sar;        // I-frames
    OI_UINT8 function;   // S-frames
    OI_BOOL poll;        // S-frames
    OI_BOOL final;
    OI_UINT8 reqSeq;
} L2CAP_ENHANCED_CONTROL;

OI_UINT16 L2CAP_EncodeIFrameControl(OI_UINT8 txSeq, OI_UINT8 reqSeq, OI_UINT8 sar, OI_BOOL final);
OI_UINT16 L2CAP_EncodeSFrameControl(OI_UINT8 function, OI_UINT8 reqSeq, OI_BOOL poll, OI_BOOL final);
void L2CAP_DecodeControl(OI_UINT16 raw, L2CAP_ENHANCED_CONTROL* control);

// An enhanced-retransmission PDU after its FCS was checked and removed.
typedef struct {
    L2CAP_ENHANCED_CONTROL control;
    OI_UINT16 sduLength;  // start frames only
    const OI_BYTE* payload;
    OI_UINT16 payloadLength;
} L2CAP_ERTM_FRAME;

// Checks the frame's length against its type and the local MPS:
//   546 shorter than the control field; 547 an S-frame that is not 2 or 4 bytes;
//   548 an I-frame shorter than its fields (4 when the channel uses an FCS, a start frame
//   without its whole SDU length); 472 an information payload above the local MPS.
OI_STATUS L2CAP_ParseErtmFrame(const OI_BYTE* pdu, OI_UINT16 length, OI_BOOL usesFcs, OI_UINT16 localMps,
                               L2CAP_ERTM_FRAME* frame);

// Sequence arithmetic modulo 64.
inline OI_UINT8 L2CAP_SeqDistance(OI_UINT8 to, OI_UINT8 from) { return static_cast<OI_UINT8>((to - from) & 0x3F); }
inline OI_UINT8 L2CAP_SeqNext(OI_UINT8 seq) { return static_cast<OI_UINT8>((seq + 1) & 0x3F); }
// A ReqSeq acknowledges only frames sent and not yet acknowledged.
OI_BOOL L2CAP_IsValidReqSeq(OI_UINT8 reqSeq, OI_UINT8 expectedAckSeq, OI_UINT8 nextTxSeq);
OI_BOOL L2CAP_IsTxSeqInWindow(OI_UINT8 txSeq, OI_UINT8 bufferSeq, OI_UINT16 receiveWindow);

// Dispatcher ticks (100 ms) of an enhanced-retransmission time-out: 0 stays 0 (no timer), any
// other value is at least one tick, so that a short time-out never becomes a timer of 0.
OI_UINT16 L2CAP_Ertm_TimeoutTicks(OI_UINT16 milliseconds);

// The MPS an enhanced-retransmission peer offers, made usable for sending: 0 when the value
// cannot be used at all (0), else bounded so that an I-frame still fits its length field.
OI_UINT16 L2CAP_BoundErtmPeerMps(OI_UINT16 peerMps);

// OI_OK when the MTU and MPS of an LE credit-based channel are in range, else
// OI_L2CAP_LE_UNACCEPTABLE_PARAMS.
OI_STATUS LE_L2CAP_CheckMtuMps(OI_UINT16 mtu, OI_UINT16 mps);

// One SDU under reassembly. The buffer holds exactly the announced SDU length and nothing is
// ever written beyond it.
typedef struct {
    OI_BYTE* buffer;
    OI_UINT16 sduLength;
    OI_UINT16 received;
    OI_BOOL open;
} L2CAP_SDU_ASSEMBLY;

void L2CAP_Sdu_Reset(L2CAP_SDU_ASSEMBLY* sdu);

// A complete SDU handed back by the assemblers; the buffer belongs to the caller, who frees it
// with L2CAP_Sdu_FreeBuffer. data may point into the frame itself for unsegmented SDUs, in
// which case owned is FALSE.
typedef struct {
    const OI_BYTE* data;
    OI_UINT16 length;
    OI_BOOL owned;
} L2CAP_SDU;

void L2CAP_Sdu_FreeBuffer(L2CAP_SDU* sdu);

// Feeds one in-sequence I-frame. Results:
//   OI_OK, with sdu->data set when an SDU completed;
//   472 an SDU above the incoming MTU, or more bytes than the start frame announced;
//   411 a SAR sequence the peer may not send (continuation or end without start, a start or
//       unsegmented frame while an SDU is open, an end frame short of the SDU length).
// Every error drops the SDU in progress.
OI_STATUS L2CAP_Ertm_AssembleSdu(L2CAP_SDU_ASSEMBLY* assembly, const L2CAP_ERTM_FRAME* frame, OI_UINT16 inMtu,
                                 L2CAP_SDU* sdu);

// Feeds one K-frame (the information payload of an LE credit-based PDU). Results:
//   OI_OK, with sdu->data set when an SDU completed;
//   411 a first K-frame shorter than its SDU length field;
//   472 a K-frame above the local MPS, an SDU above the incoming MTU, or too much data;
//   106 no memory for the SDU.
// Every error drops the SDU in progress.
OI_STATUS LE_L2CAP_AssembleSdu(L2CAP_SDU_ASSEMBLY* assembly, const OI_BYTE* kframe, OI_UINT16 length,
                               OI_UINT16 localMps, OI_UINT16 inMtu, L2CAP_SDU* sdu);
