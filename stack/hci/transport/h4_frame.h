#pragma once

// H4 framing shared by the transports: the packet-type byte, then the HCI packet.

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/types.h"

// Header bytes after the type byte for the HCI packet types (0 for any other type).
inline OI_UINT16 H4_HeaderLength(OI_UINT8 type) {
    switch (type) {
        case HCI_PACKET_COMMAND:
        case HCI_PACKET_SCO:
            return 3;
        case HCI_PACKET_ACL:
            return 4;
        case HCI_PACKET_EVENT:
            return 2;
        default:
            return 0;
    }
}

// The payload length a complete header announces.
inline OI_UINT16 H4_PayloadLength(OI_UINT8 type, const OI_BYTE* header) {
    switch (type) {
        case HCI_PACKET_ACL:
            return (OI_UINT16)(header[2] | header[3] << 8);
        case HCI_PACKET_EVENT:
            return header[1];
        default:
            return header[2];
    }
}

// Writes type, header word (low byte first) and payload length (two bytes for ACL, else one);
// returns the bytes written, where the payload starts.
inline OI_UINT16 H4_WriteHeader(OI_BYTE* b, OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    b[0] = type;
    b[1] = (OI_BYTE)header;
    b[2] = (OI_BYTE)(header >> 8);
    b[3] = (OI_BYTE)length;
    if (type != HCI_PACKET_ACL) return 4;
    b[4] = (OI_BYTE)(length >> 8);
    return 5;
}

// Moves up to `remaining` bytes of the input into the packet buffer.
inline void H4_Take(OI_BYTE* buffer, OI_UINT16* stored, OI_UINT16* remaining, const OI_BYTE** bytes,
                    OI_UINT32* count) {
    OI_UINT16 n = (OI_UINT16)(*remaining < *count ? *remaining : *count);
    memcpy(buffer + *stored, *bytes, n);
    *stored = (OI_UINT16)(*stored + n);
    *remaining = (OI_UINT16)(*remaining - n);
    *bytes += n;
    *count -= n;
}

// The payload behind the header; a packet without one (the transport's own HCI_Reset among
// them) is traced here, as no copy traces it.
inline void H4_CopyPayload(OI_BYTE* destination, OI_UINT8 type, OI_UINT16 header, OI_UINT16 length) {
    if (length) {
        OI_HciIfc_CopyPayload(destination);
    } else {
        HciTrace_LogHciPacket(header, destination, 0, type);
    }
}
