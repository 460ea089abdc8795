#pragma once

// L2CAP's side of the HCI data interface: one reassembly buffer per link rebuilding PDUs from
// ACL fragments, the FCS check of channels that use one, and dispatch by CID.

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Receivers: a signalling entry set here takes CID 0x0001 in place of the signalling layer; a
// null flowRecv hands PDUs of non-basic channels to their mode engine.
typedef struct {
    void (*signalling)(OI_HCI_CONNECTION* link, const OI_BYTE* data, OI_UINT16 length);
    OI_STATUS (*flowRecv)(OI_L2CAP_CHANNEL* channel, const OI_BYTE* data, OI_UINT16 length);
} SAR_RECEIVERS;

void Sar_SetReceivers(const SAR_RECEIVERS* receivers);

// Signalling's fields of a link, kept with the link's reassembly record (same life).
typedef struct {
    OI_UINT8 infoRequested;  // the peer's extended features were asked for on this link
    OI_BYTE peerExtendedFeatures[4];
    OI_BYTE peerFixedChannels[8];
    // LE links: channels whose connection request the peer refused for want of security,
    // waiting for pairing to end.
    OI_UINT16 pendingPairing[8];
    OI_UINT8 pendingPairingCount;
} L2CAP_LINK_INFO;

// Null when L2CAP keeps no record for the link.
L2CAP_LINK_INFO* Sar_LinkInfo(const OI_HCI_CONNECTION* link);

// Clears the receive state and registers the reassembly buffers and the data callback with HCI.
OI_STATUS Sar_Init(void);
void BT_L2CAP_Recv_Terminate(void);

OI_STATUS OI_L2CAP_AllocRxBuffer(OI_HCI_CONNECTION* link);
void OI_L2CAP_FreeRxBuffer(OI_HCI_CONNECTION* link);
// Brings the link's buffer to its largest incoming MTU (at least 48).
OI_STATUS OI_Sar_SetMTU(OI_HCI_CONNECTION* link);
// The capacity of the link's unicast buffer; 0 when the link has none.
OI_UINT16 Sar_Capacity(const OI_HCI_CONNECTION* link);

void OI_L2CAP_HciDataReceived(OI_HCI_CONNECTION* link, OI_UINT8 packetBoundary, OI_UINT8 broadcast,
                              const OI_BYTE* data, OI_UINT16 length);
// A packet was written on the link. On an ACL link in sniff mode whose SCO traffic must not
// wait for sniff anchors, two transmissions within one sniff interval take the link out of sniff.
void OI_L2CAP_HciTxActivity(OI_HCI_CONNECTION* link);

// The controller flushed packets on the link: every open channel of it with a finite flush
// time-out counts the flush and tells its owner.
void OI_L2CAP_HciFlushOccurred(OI_HCI_CONNECTION* link);

void BT_L2CAP_Recv_Dispatch(OI_HCI_CONNECTION* link, OI_UINT16 cid, const OI_BYTE* data, OI_UINT16 length);
