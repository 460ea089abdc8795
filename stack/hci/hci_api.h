#pragma once

// The HCI layer's face upwards (the callback table through which L2CAP gets data and
// notifications, the event hooks, and named senders of commands other layers send by name)
// and downwards (handing each packet to the bound transport and giving the transport its
// bytes, tracing every sent packet on the way).

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_connection.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

typedef struct {
    void (*txActivity)(OI_HCI_CONNECTION* connection);
    void (*aclDataReceived)(OI_HCI_CONNECTION* connection, OI_UINT8 packetBoundary, OI_UINT8 broadcast,
                            const OI_BYTE* data, OI_UINT16 length);
    void (*transmitReady)(OI_UINT32 zero, OI_UINT8 linkType);  // 1 ACL, 3 LE, 5 external
    void (*flushOccurred)(OI_HCI_CONNECTION* connection);
} OI_HCI_CALLBACKS;

// Sets everything of this module to its state after HCI initialisation: the default callback
// table (four slots that do nothing), empty event hooks, no passthrough handler.
void OI_HCIAPI_ResetState(void);

OI_STATUS OI_HCI_SetCallbackTable(const OI_HCI_CALLBACKS* table, const OI_HCI_CALLBACKS** previous);
const OI_HCI_CALLBACKS* OI_HCI_GetCallbackTable(void);

typedef void (*OI_HCI_QOS_SETUP_HOOK)(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_UINT8 flags,
                                      OI_UINT8 serviceType, OI_UINT32 tokenRate, OI_UINT32 peakBandwidth,
                                      OI_UINT32 latency, OI_UINT32 delayVariation);
typedef void (*OI_HCI_FLOW_SPEC_HOOK)(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_UINT8 flags,
                                      OI_UINT8 flowDirection, OI_UINT8 serviceType, OI_UINT32 tokenRate,
                                      OI_UINT32 tokenBucketSize, OI_UINT32 peakBandwidth,
                                      OI_UINT32 accessLatency);
// NULL restores the hook that does nothing.
void OI_HCI_SetQosSetupHook(OI_HCI_QOS_SETUP_HOOK hook);
OI_HCI_QOS_SETUP_HOOK OI_HCI_GetQosSetupHook(void);
void OI_HCI_SetFlowSpecHook(OI_HCI_FLOW_SPEC_HOOK hook);
OI_HCI_FLOW_SPEC_HOOK OI_HCI_GetFlowSpecHook(void);

// While a passthrough handler is installed and switched on, received packets go to it and
// commands are not sent. Nothing in the system installs one.
typedef void (*OI_HCI_PASSTHROUGH_HANDLER)(OI_UINT8 packetType, OI_UINT16 first, OI_UINT16 length,
                                           const OI_BYTE* data);
void OI_HCI_SetPassthroughHandler(OI_HCI_PASSTHROUGH_HANDLER handler, OI_BOOL on);
OI_HCI_PASSTHROUGH_HANDLER OI_HCI_GetPassthroughHandler(void);
OI_BOOL OI_HCI_PassthroughActive(void);

// The bound transport's send operation (type, header value, payload length): 0 accepted,
// 625 sent before returning, else a failure. During the call the transport asks for the bytes
// with OI_HciIfc_CopyPayload or OI_HciIfc_GetPacket. Installed by transport selection.
typedef OI_STATUS (*OI_HCI_TRANSPORT_SEND)(OI_UINT8 packetType, OI_UINT16 header, OI_UINT16 length);
void OI_HCIIfc_SetTransportSend(OI_HCI_TRANSPORT_SEND send);

// The rest the HCI layer asks of the bound transport: its receive flow and largest packet, the
// reset of the transport in the initialisation chain, and the assertion hook's view of the
// controller driver. Installed by the transport library when it binds a transport, so the HCI
// core links none of the transports or drivers; without hooks the answers are those of no
// transport (0, OI_OK, nothing registered).
typedef struct {
    OI_UINT16 (*getTransportInfo)(void* aclFlow, void* scoFlow, void* leFlow);
    OI_STATUS (*resetTransport)(void* record, OI_UINT32 argument);
    void (*registerDriverSeam)(void);
    void (*holdWrites)(OI_BOOL hold);
} OI_HCI_TRANSPORT_HOOKS;
void OI_HCIIfc_SetTransportHooks(const OI_HCI_TRANSPORT_HOOKS* hooks);
OI_UINT16 OI_HCI_TransportInfo(void* aclFlow, void* scoFlow, void* leFlow);
OI_STATUS OI_HCI_ResetTransport(void* record, OI_UINT32 argument);
void OI_HCI_RegisterDriverSeam(void);
// Between OI_HCIIfc_HoldWrites(TRUE) and the matching FALSE (they nest; stack lock held
// throughout), a driver that writes synchronously may gather the packets it is given and write
// them out together at the release, in order; every send still completes as it would have.
// Drivers that cannot gather ignore it.
void OI_HCIIfc_HoldWrites(OI_BOOL hold);

// Callbacks of the transports into the HCI layer.
void OI_HCIIfc_DataReceived(OI_UINT8 type, const OI_BYTE* packet, OI_UINT16 length);
void OI_HCIIfc_SendCompleted(OI_UINT8 type, OI_STATUS status);
void OI_HCIIfc_DeviceHasBeenReset(void);
void OI_HCIIfc_DataErrorDetected(OI_STATUS status);
void OI_HCIIfc_FatalErrorDetected(OI_STATUS status);

OI_STATUS OI_HCIIfc_SendPacket(OI_UINT8 packetType, OI_UINT16 header, OI_MBUF* mbuf, OI_UINT16 length);
OI_STATUS OI_HCIIfc_SendControl(OI_UINT8 value);
void OI_HciIfc_CopyPayload(OI_BYTE* destination);
// Type, header value, payload length (2 bytes for ACL, else 1), payload; freed by the HCI
// layer when the send returns.
OI_BYTE* OI_HciIfc_GetPacket(void);

// The own layout of Read Local Name: the name cut at its end, the configured longest local
// name, or inside no UTF-8 character.
void OI_HCI_ParseReadLocalName(OI_STATUS status, OI_HCI_CMD_CB callback, const OI_HCI_RETURN_PARAMS* params);

// The device manager's look-up of a live ACL link by address, for OI_HCI_ReadClock. Without
// one the HCI layer's own records are searched (1301 when none).
typedef OI_STATUS (*OI_HCI_ACL_LOOKUP)(const BD_ADDR* addr, OI_HCI_CONNECTION** connection);
void OI_HCI_SetAclLookup(OI_HCI_ACL_LOOKUP lookup);

// Named senders.
OI_STATUS OI_HCI_ChangeConnectionPacketType(OI_HCI_CONNECTION* connection, OI_UINT16 packetTypes);
OI_STATUS OI_HCI_SetEventFilter(OI_HCI_CB_STATUS callback, OI_UINT8 filterType, OI_UINT8 conditionType,
                                OI_UINT8 conditionLength, const OI_BYTE* condition);
OI_STATUS OI_HCI_ChangeLocalName(OI_HCI_CB_STATUS callback, const char* name);
OI_STATUS OI_HCI_ReadLocalName(OI_HCI_CB_READ_LOCAL_NAME callback);
OI_STATUS OI_HCI_WritePageTimeout(OI_HCI_CB_STATUS callback, OI_UINT16 timeout);
OI_STATUS OI_HCI_ReadRSSI(OI_HCI_CB_CONN_S8 callback, OI_HCI_CONNECTION* connection);
OI_STATUS OI_HCI_CreateConnectionCancel(OI_HCI_CB_BDADDR callback, const BD_ADDR* addr);
OI_STATUS OI_HCI_SetAfhHostChannelClassification(OI_HCI_CB_STATUS callback, const OI_BYTE* map10);
OI_STATUS OI_HCI_ReadAfhChannelMap(OI_HCI_CB_READ_AFH_MAP callback, OI_HCI_CONNECTION* connection);
OI_STATUS OI_HCI_ReadClock(OI_HCI_CB_READ_CLOCK callback, const BD_ADDR* addr, OI_UINT8 whichClock);
OI_STATUS OI_HCI_VendorCmd(OI_HCI_CMD_CB callback, OI_UINT16 opcode, OI_UINT8 length, const OI_BYTE* data,
                           OI_HCI_CMD_PARSER parser);
OI_STATUS OI_HCI_Reset(OI_HCI_CB_STATUS callback);
OI_STATUS OI_HCI_WriteEIR(OI_HCI_CB_STATUS callback, OI_UINT8 fecRequired, const OI_BYTE* data240);
OI_STATUS OI_HCI_SetMwsChannelParameters(OI_HCI_CB_U8 callback, OI_UINT8 length, const OI_BYTE* bytes);
OI_STATUS OI_HCI_SetExternalFrameConfiguration(OI_HCI_CB_U8 callback, OI_UINT8 length, const OI_BYTE* bytes);
OI_STATUS OI_HCI_SetMwsSignaling(OI_HCI_CB_U8 callback, OI_UINT8 length, const OI_BYTE* bytes);
OI_STATUS OI_HCI_SetMwsScanFrequencyTable(OI_HCI_CB_U8 callback, OI_UINT8 lengthByte, OI_UINT8 count,
                                          const OI_UINT16* low, const OI_UINT16* high);
OI_STATUS OI_HCI_ReadTransmitPowerLevel(OI_HCI_CB_CONN_S8 callback, OI_HCI_CONNECTION* connection,
                                        OI_UINT8 type);
OI_STATUS OI_HCI_EnableDeviceUnderTestMode(OI_HCI_CB_STATUS callback);
