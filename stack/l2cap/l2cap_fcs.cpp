#include "stack/l2cap/l2cap_fcs.h"

#include <array>

namespace {

// Table of the reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1, LSB first).
constexpr std::array<OI_UINT16, 256> makeTable() {
    std::array<OI_UINT16, 256> table{};
    for (OI_UINT16 i = 0; i < 256; ++i) {
        OI_UINT16 crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<OI_UINT16>((crc >> 1) ^ 0xA001) : (crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<OI_UINT16, 256> kFcsTable = makeTable();

}  // namespace

OI_STATUS OI_FCS_Update(const OI_BYTE* data, OI_UINT32 length, OI_UINT16* fcs) {
    if (data == nullptr || fcs == nullptr) return OI_FCS_STATUS_MISSING_ARGUMENT;
    OI_UINT16 crc = *fcs;
    for (OI_UINT32 i = 0; i < length; ++i) crc = static_cast<OI_UINT16>((crc >> 8) ^ kFcsTable[(crc ^ data[i]) & 0xFF]);
    *fcs = crc;
    return OI_OK;
}

OI_STATUS OI_L2CAP_ComputeFcs(OI_MBUF* mbuf, OI_UINT16* fcs) {
    if (mbuf == nullptr || fcs == nullptr) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT16 crc = 0;
    OI_BYTE chunk[64];
    for (;;) {
        OI_UINT16 n = OI_MBUF_PullBytes(chunk, mbuf, sizeof(chunk));
        if (n == 0) break;
        OI_FCS_Update(chunk, n, &crc);
    }
    OI_MBUF_Rewind(mbuf);
    *fcs = crc;
    return OI_OK;
}

OI_BOOL OI_L2CAP_CheckFcs(const OI_BYTE* header, OI_UINT16 headerLength, const OI_BYTE* payload,
                          OI_UINT16 payloadLength, OI_UINT16 expected) {
    OI_UINT16 crc = 0;
    if (headerLength > 0 && !OI_SUCCESS(OI_FCS_Update(header, headerLength, &crc))) return FALSE;
    if (payloadLength > 0 && !OI_SUCCESS(OI_FCS_Update(payload, payloadLength, &crc))) return FALSE;
    return crc == expected ? TRUE : FALSE;
}
