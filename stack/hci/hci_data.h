#pragma once

// The HCI data paths: received ACL, LE and SCO packets checked and delivered; sent packets
// framed, charged to their buffer pool and handed to the transport.

#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_flow.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

void OI_HCIIfc_AclFrameReceived(const OI_BYTE* packet, OI_UINT16 length);
void OI_HCIIfc_AclPacketReceived(OI_UINT16 header, OI_UINT16 length, const OI_BYTE* payload);
// As OI_HCIIfc_AclFrameReceived, for a caller that has just found the HCI initialised and ready.
void OI_HCIData_ReadyAclFrameReceived(const OI_BYTE* packet, OI_UINT16 length);
void OI_HCIIfc_ScoFrameReceived(const OI_BYTE* packet, OI_UINT16 length);
void OI_HCIIfc_ScoPacketReceived(OI_UINT16 header, OI_UINT8 length, const OI_BYTE* samples);
void OI_HCIFlow_ReportHostCompleted(OI_HCI_RX_FLOW* rxFlow);

enum : OI_UINT8 { OI_HCI_KIND_ACL = 0, OI_HCI_KIND_LE = 1, OI_HCI_KIND_LE_PB3 = 2, OI_HCI_KIND_UNKNOWN = 4 };
OI_UINT8 OI_HCI_HandleKind(OI_UINT16 header);
typedef OI_UINT8 (*OI_HCI_HANDLE_KIND_HOOK)(OI_UINT16 header);
void OI_HCI_SetHandleKindHook(OI_HCI_HANDLE_KIND_HOOK hook);

OI_STATUS OI_HCIAPI_WriteAclData(OI_HCI_CONNECTION* connection, OI_UINT8 boundary, OI_UINT8 broadcast,
                                 OI_MBUF* mbuf);
OI_STATUS OI_HCIAPI_WriteScoData(OI_HCI_CONNECTION* sco, const OI_BYTE* samples, OI_UINT16 length,
                                 OI_BOOL callerCompletes);
OI_STATUS OI_HCIAPI_GetMaxAclDataPacketSize(OI_UINT16* size);
OI_STATUS OI_HCIAPI_GetMaxScoDataPacketSize(OI_UINT8* size);
OI_UINT16 OI_HCIAPI_GetTotalNumAclBuffers(void);
OI_UINT16 OI_HCIAPI_GetTotalNumLeBuffers(void);
OI_UINT16 OI_HCIAPI_GetTotalNumScoBuffers(void);
OI_BOOL OI_HCIAPI_ReadyToTransmitSco(void);
OI_UINT16 OI_HCI_GetNumOutstandingPackets(const OI_HCI_CONNECTION* connection);
// The receive power hold (flow control stops it).
void OI_HCIData_StopRxPowerHold(void);
// Cleared at HCI initialisation.
void OI_HCIData_Reset(void);
