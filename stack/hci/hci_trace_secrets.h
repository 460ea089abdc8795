#pragma once

// Which bytes of an HCI packet carry secrets (link keys, PINs, passkeys, OOB values, LE keys),
// so that the packet logger can blank them while keeping every record's layout.

#include "stack/runtime/types.h"

// A sent packet: its header word and its data (command parameters, or ACL data after the ACL
// header), n bytes of it present.
void HciTrace_RedactSent(OI_UINT8 packetType, OI_UINT16 header, OI_BYTE* data, OI_UINT16 n);
// A received packet from its HCI header on.
OI_BOOL HciTrace_HasSecrets(OI_UINT8 packetType, const OI_BYTE* packet, OI_UINT16 n);
void HciTrace_RedactReceived(OI_UINT8 packetType, OI_BYTE* packet, OI_UINT16 n);
