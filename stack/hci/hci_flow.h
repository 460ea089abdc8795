#pragma once

// Flow control: the host's picture of the controller's ACL, LE and SCO buffer pools, which
// links hold how many packets, and whether each kind of traffic may transmit now.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Controller-to-host flow control of one kind of received data.
typedef struct {
    OI_UINT16 lmHandle;
    OI_UINT16 numOutstandingReceives;
    OI_UINT8 flowIsPaused;
} OI_HCI_RX_FLOW;

enum : OI_UINT8 { OI_HCI_RXFLOW_ACL = 0, OI_HCI_RXFLOW_LE = 1, OI_HCI_RXFLOW_SCO = 2 };
OI_HCI_RX_FLOW* OI_HCIFlow_RxRecord(OI_UINT8 kind);

typedef OI_STATUS (*OI_HCI_EXTERNAL_SEND)(OI_UINT16 handle, OI_UINT8 firstFragment, OI_MBUF* mbuf,
                                          OI_UINT16 length);

typedef struct {
    OI_UINT8 sharedACLandLEbuffers;
    OI_UINT8 reserveAclBuffer;
    OI_UINT16 totalNumOutstandingTransmits;
    OI_UINT16 needScoBuffers;
    OI_UINT16 totalNumAclSlots, curNumAclSlotsAvail, MaxAclDataPacketSize;
    OI_UINT8 aclTransportReady;
    OI_UINT16 totalNumScoSlots, curNumScoSlotsAvail, MaxScoDataPacketSize;
    OI_UINT8 scoTransportReady;
    OI_UINT16 totalNumLeSlots, curNumLeSlotsAvail, MaxLeDataPacketSize;
    OI_UINT8 leTransportReady;
    struct {
        OI_UINT16 totalSlots, freeSlots, mtu;
        OI_UINT8 ready, id;
        OI_HCI_EXTERNAL_SEND send;
    } external;
    OI_UINT8 numExternal;
    OI_UINT8 readyToTransmitAcl, readyToTransmitLe, readyToTransmitOther;
    OI_HCI_CONNECTION* flushedRecord;
    OI_HCI_COMPLETION_CB flushedCallback;
    OI_UINT8 assertOnControllerFlowProblems;
} OI_HCI_FLOW;

// The record itself (read by the data paths and by tests).
OI_HCI_FLOW* OI_HCIFlow_State(void);

OI_STATUS OI_HCIFlow_Init(OI_UINT16 aclSize, OI_UINT16 scoSize, OI_UINT16 leSize, OI_UINT16 aclNum,
                          OI_UINT16 scoNum, OI_UINT16 leNum, OI_BOOL shared);
void OI_HCIFlow_Reset(void);
void OI_HCIFlow_Terminate(void);
// The event from its event code on.
void OI_HCIFlow_NumCompletedPackets(const OI_BYTE* packet, OI_UINT16 length);
void OI_HCIFlow_ConnectionComplete(OI_HCI_CONNECTION* connection);
void OI_HCIFlow_ConnectionTerminated(OI_HCI_CONNECTION* connection);
void OI_HCIFlow_PacketsCompleted(OI_HCI_CONNECTION* connection, OI_UINT16 n);
void OI_HCIFlow_AclPacketSent(OI_STATUS status);
void OI_HCIFlow_ScoPacketSent(OI_STATUS status);
void OI_HCIFlow_AddExternalTransport(OI_UINT8 id, OI_UINT16 slots, OI_UINT16 mtu, OI_HCI_EXTERNAL_SEND send);
void OI_HCIFlow_SetNeedScoBuffers(void);
void OI_HCIFlow_ClearNeedScoBuffers(void);
OI_BOOL OI_HCIFlow_GetNeedScoBuffers(void);
OI_BOOL OI_HCIFlow_GetReserveAclBuffer(void);
void OI_HCIFlow_SetReserveAclBuffer(OI_BOOL flag);
OI_BOOL OI_HCIFlow_AclSlotAvailable(void);
OI_UINT16 OI_HCIFlow_GetSlotsAvailable(OI_UINT8 pool);
OI_STATUS OI_HCIFlow_SetFlushedCallback(OI_BOOL enable, OI_HCI_CONNECTION* connection,
                                        OI_HCI_COMPLETION_CB cb);
OI_STATUS OI_HCIFlow_EnableFlowAsserts(void);
void OI_HCIFlow_StopRxPowerHold(void);
void HciFlow_Dump(void);
// Recomputes the derived flags by the readiness rules.
void OI_HCIFlow_UpdateAclReady(void);
void OI_HCIFlow_UpdateLeReady(const OI_HCI_CONNECTION* le);
OI_BOOL OI_HCIFlow_AclRule(void);
OI_BOOL OI_HCIFlow_LeRule(void);

// Hooks of the SCO layer and the security manager.
typedef struct {
    void (*scoPacketComplete)(OI_HCI_CONNECTION* sco, OI_UINT16 count);
    void (*scoReadyToTransmit)(void);
    void (*linkGone)(OI_HCI_CONNECTION* connection, OI_STATUS status);
    void (*scoDataReceived)(OI_HCI_CONNECTION* sco, OI_UINT8 packetStatus, const OI_BYTE* data,
                            OI_UINT8 length);
} OI_HCI_LINK_HOOKS;
void OI_HCI_SetLinkHooks(const OI_HCI_LINK_HOOKS* hooks);
const OI_HCI_LINK_HOOKS* OI_HCI_GetLinkHooks(void);
