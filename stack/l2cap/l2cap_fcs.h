#pragma once

// The L2CAP frame check sequence: CRC-16 with polynomial x^16 + x^15 + x^2 + 1, processed
// least significant bit first, start value 0, appended least significant byte first.

#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Returned when the bytes or the running FCS are missing.
inline constexpr OI_STATUS OI_FCS_STATUS_MISSING_ARGUMENT = 22;

// Updates *fcs over the bytes; a length of 0 leaves it unchanged.
OI_STATUS OI_FCS_Update(const OI_BYTE* data, OI_UINT32 length, OI_UINT16* fcs);

// FCS over every byte of the MBUF; the MBUF is rewound afterwards.
OI_STATUS OI_L2CAP_ComputeFcs(OI_MBUF* mbuf, OI_UINT16* fcs);

// TRUE when the FCS over header and payload equals the expected value.
OI_BOOL OI_L2CAP_CheckFcs(const OI_BYTE* header, OI_UINT16 headerLength, const OI_BYTE* payload,
                          OI_UINT16 payloadLength, OI_UINT16 expected);
