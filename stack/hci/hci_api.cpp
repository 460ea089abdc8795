/*
 * Sits between the layers above HCI, which install callbacks and hooks here, and a transport
 * below, which installs a send function and optional hooks. The pointers and the packet being sent
 * live in one static record. An outgoing packet is announced to the transport by type, header and
 * length only; during that call the transport fetches the payload, either bare into its own buffer
 * or as one framed block. The command wrappers check some pointers, turn a connection into its
 * handle and pass the rest to the shared command sender, and one parser turns a returned device
 * name into a terminated string.
 */
#include "stack/hci/hci_api.h"

#include <cstring>

#include "stack/hci/hci_config.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace {

void noTxActivity(OI_HCI_CONNECTION*) {}
void noAclData(OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, const OI_BYTE*, OI_UINT16) {}
void noTransmitReady(OI_UINT32, OI_UINT8) {}
void noFlush(OI_HCI_CONNECTION*) {}
// Stands in when no table is installed, so the current table pointer is never null and its four
// slots can be called unchecked.
const OI_HCI_CALLBACKS kDefaultCallbacks = {noTxActivity, noAclData, noTransmitReady, noFlush};

void noQos(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, OI_UINT32, OI_UINT32, OI_UINT32, OI_UINT32) {}
void noFlowSpec(OI_STATUS, OI_HCI_CONNECTION*, OI_UINT8, OI_UINT8, OI_UINT8, OI_UINT32, OI_UINT32, OI_UINT32,
                OI_UINT32) {}

// The packet inside the transport's send call.
struct SendInProgress {
    bool active = false;
    OI_UINT8 type = 0;
    // Goes out low byte first, directly after the packet type.
    OI_UINT16 header = 0;
    OI_MBUF* mbuf = nullptr;
    OI_UINT16 length = 0;
    // Built on the first OI_HciIfc_GetPacket call of a send, and owned by this record until
    // OI_HCIIfc_SendPacket frees it.
    OI_BYTE* contiguous = nullptr;
};

// What the layers above and the transport below have installed, and the packet being sent.
struct HciApiState {
    const OI_HCI_CALLBACKS* callbacks = &kDefaultCallbacks;
    OI_HCI_QOS_SETUP_HOOK qosHook = noQos;
    OI_HCI_FLOW_SPEC_HOOK flowSpecHook = noFlowSpec;
    OI_HCI_PASSTHROUGH_HANDLER passthrough;
    // Set only together with a non-null handler.
    OI_BOOL passthroughOn;
    OI_HCI_TRANSPORT_SEND transportSend;
    const OI_HCI_TRANSPORT_HOOKS* transportHooks;
    // Null means defaultAclLookup is used.
    OI_HCI_ACL_LOOKUP aclLookup;
    SendInProgress sending;
} g;

OI_STATUS defaultAclLookup(const BD_ADDR* addr, OI_HCI_CONNECTION** connection) {
    *connection = OI_HCI_AclConnectionFromAddr(addr);
    return *connection ? OI_OK : OI_DEVMGR_NO_CONNECTION;
}

}  // namespace

// Drops only what the upper layers installed. The transport's send function and hooks, the ACL
// lookup and any send in progress stay as they are; OI_HCIAPI_ResetAll clears those too.
void OI_HCIAPI_ResetState(void) {
    g.callbacks = &kDefaultCallbacks;
    g.qosHook = noQos;
    g.flowSpecHook = noFlowSpec;
    g.passthrough = NULL;
    g.passthroughOn = FALSE;
}

// The table is kept by pointer, not copied, so it must outlive its use here. On an error the
// installed table stays and *previous is not written.
OI_STATUS OI_HCI_SetCallbackTable(const OI_HCI_CALLBACKS* table, const OI_HCI_CALLBACKS** previous) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_NOT_INITIALIZED;
    // Slot 0 is called without a check, so a table without it is not valid either.
    if (!table || !table->txActivity || !table->aclDataReceived || !table->transmitReady ||
        !table->flushOccurred) {
        HCI_ASSERT();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (previous) *previous = g.callbacks;
    g.callbacks = table;
    return OI_OK;
}

const OI_HCI_CALLBACKS* OI_HCI_GetCallbackTable(void) {
    return g.callbacks;
}

// Null puts the do-nothing hook back, so the getter never returns null.
void OI_HCI_SetQosSetupHook(OI_HCI_QOS_SETUP_HOOK hook) {
    g.qosHook = hook ? hook : noQos;
}

OI_HCI_QOS_SETUP_HOOK OI_HCI_GetQosSetupHook(void) {
    return g.qosHook;
}

void OI_HCI_SetFlowSpecHook(OI_HCI_FLOW_SPEC_HOOK hook) {
    g.flowSpecHook = hook ? hook : noFlowSpec;
}

OI_HCI_FLOW_SPEC_HOOK OI_HCI_GetFlowSpecHook(void) {
    return g.flowSpecHook;
}

void OI_HCI_SetPassthroughHandler(OI_HCI_PASSTHROUGH_HANDLER handler, OI_BOOL on) {
    g.passthrough = handler;
    // Switching on without a handler leaves passthrough off. A handler given with on false is
    // still stored and returned by the getter, but does not count as active.
    g.passthroughOn = handler && on;
}

OI_HCI_PASSTHROUGH_HANDLER OI_HCI_GetPassthroughHandler(void) {
    return g.passthrough;
}

OI_BOOL OI_HCI_PassthroughActive(void) {
    return g.passthrough && g.passthroughOn;
}

void OI_HCIIfc_SetTransportSend(OI_HCI_TRANSPORT_SEND send) {
    g.transportSend = send;
}

void OI_HCIIfc_SetTransportHooks(const OI_HCI_TRANSPORT_HOOKS* hooks) {
    g.transportHooks = hooks;
}

OI_UINT16 OI_HCI_TransportInfo(void* aclFlow, void* scoFlow, void* leFlow) {
    if (!g.transportHooks || !g.transportHooks->getTransportInfo) return 0;
    return g.transportHooks->getTransportInfo(aclFlow, scoFlow, leFlow);
}

// A transport without this hook has nothing to reset, which counts as success.
OI_STATUS OI_HCI_ResetTransport(void* record, OI_UINT32 argument) {
    if (!g.transportHooks || !g.transportHooks->resetTransport) return OI_OK;
    return g.transportHooks->resetTransport(record, argument);
}

void OI_HCIIfc_HoldWrites(OI_BOOL hold) {
    if (g.transportHooks && g.transportHooks->holdWrites) g.transportHooks->holdWrites(hold);
}

void OI_HCI_RegisterDriverSeam(void) {
    if (g.transportHooks && g.transportHooks->registerDriverSeam) g.transportHooks->registerDriverSeam();
}

// The transport's send function gets no payload pointer; it must call OI_HciIfc_CopyPayload or
// OI_HciIfc_GetPacket before it returns. There is a single record for the packet, so sends must
// not nest.
OI_STATUS OI_HCIIfc_SendPacket(OI_UINT8 type, OI_UINT16 header, OI_MBUF* mbuf, OI_UINT16 length) {
    if (!mbuf || OI_MBUF_NumBytes(mbuf) < length) HCI_ASSERT();
    if (!g.transportSend) return OI_HCITRANS_NULL_DEVICE_HANDLE;
    g.sending = SendInProgress{true, type, header, mbuf, length, nullptr};
    OI_STATUS status = g.transportSend(type, header, length);
    // The framed block dies here, so a transport that finishes its write later needs its own copy.
    OI_Free(g.sending.contiguous);
    g.sending = SendInProgress{};
    return status;
}

OI_STATUS OI_HCIIfc_SendControl(OI_UINT8 value) {
    if (!g.transportSend) return OI_HCITRANS_NULL_DEVICE_HANDLE;
    // The value lands in the high byte above a fixed low byte: 3 gives 0x03F0. No send record is
    // set up, because there is no payload to fetch.
    return g.transportSend(HCI_PACKET_CONTROL, (OI_UINT16)(value * 256 + 0xF0), 0);
}

// Valid only inside the transport's send call. The destination needs room for the full length
// announced there, and receives the payload without type, header or length bytes.
void OI_HciIfc_CopyPayload(OI_BYTE* destination) {
    if (!g.sending.active) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HciIfc_CopyPayload: OI_HCIIfc_Send_Req not in progress");
        return;
    }
    OI_UINT16 n = g.sending.mbuf ? OI_MBUF_PullBytes(destination, g.sending.mbuf, g.sending.length) : 0;
    HciTrace_LogHciPacket(g.sending.header, destination, n, g.sending.type);
}

OI_BYTE* OI_HciIfc_GetPacket(void) {
    if (!g.sending.active) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HciIfc_GetPacket: OI_HCIIfc_Send_Req not in progress");
        return NULL;
    }
    // A second call in the same send returns the same block, so the payload is pulled and traced
    // once.
    if (g.sending.contiguous) return g.sending.contiguous;
    // Five bytes cover the largest prefix: one for type, two for header and two for an ACL length.
    // Other types use four and leave one spare.
    OI_BYTE* p = (OI_BYTE*)OI_Malloc((size_t)g.sending.length + 5);
    if (!p) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HciIfc_GetPacket: could not allocate packet buffer");
        return NULL;
    }
    p[0] = g.sending.type;
    p[1] = (OI_BYTE)g.sending.header;
    p[2] = (OI_BYTE)(g.sending.header >> 8);
    OI_UINT16 pos = 3;
    p[pos++] = (OI_BYTE)g.sending.length;
    // ACL carries a 16-bit length, low byte first: 300 becomes 2C 01 and the payload starts at
    // offset 5. Other types have only the single length byte, so their length must fit in 255, and
    // their payload starts at offset 4.
    if (g.sending.type == HCI_PACKET_ACL) p[pos++] = (OI_BYTE)(g.sending.length >> 8);
    OI_UINT16 n = g.sending.mbuf ? OI_MBUF_PullBytes(p + pos, g.sending.mbuf, g.sending.length) : 0;
    HciTrace_LogHciPacket(g.sending.header, p + pos, n, g.sending.type);
    g.sending.contiguous = p;
    return p;
}

// The callback runs in every case. With fewer than 248 bytes it gets a null name and the command's
// own error, or an underrun error if the status was OK. The name points into a local buffer, so a
// callback that wants to keep it must copy it.
void OI_HCI_ParseReadLocalName(OI_STATUS status, OI_HCI_CMD_CB callback, const OI_HCI_RETURN_PARAMS* params) {
    auto cb = OI_HCI_CallbackAs<OI_HCI_CB_READ_LOCAL_NAME>(callback);
    if (!params || params->size < 248) {
        cb(status == OI_OK ? OI_HCI_EVENT_UNDERRUN : status, NULL);
        return;
    }
    const OI_CONFIG_COMMON_CONFIG& common = OI_HCI_Config_Common();
    // The configured maximum can shorten the name but never extend it past the 248 bytes received.
    OI_UINT16 limit = OI_MIN((OI_UINT16)common.maxLocalNameLength, (OI_UINT16)248);
    const OI_BYTE* data = params->data;
    // The field need not contain a terminator, so the search is bounded by the limit.
    OI_UINT16 cut = (OI_UINT16)strnlen((const char*)data, limit);
    // Terminated in a copy of its own, so the received event is left as it came.
    OI_BYTE copy[249];
    memcpy(copy, data, 248);
    // Never end inside a multi-byte UTF-8 character.
    while (cut > 0 && cut < 248 && (copy[cut] & 0xC0) == 0x80) --cut;
    // With a limit of 10 and a two-byte character at offsets 9 and 10, copy[10] is a continuation
    // byte, so cut drops to 9 and the terminator replaces the lead byte. A full 248-byte name
    // skips that loop, since copy[248] is not yet written, and the terminator takes this extra
    // last byte.
    copy[cut] = 0;
    cb(status, (const char*)copy);
}

void OI_HCI_SetAclLookup(OI_HCI_ACL_LOOKUP lookup) {
    g.aclLookup = lookup;
}

// Takes no completion callback, unlike the wrappers that go through OI_HCI_SendCommand.
OI_STATUS OI_HCI_ChangeConnectionPacketType(OI_HCI_CONNECTION* connection, OI_UINT16 packetTypes) {
    if (!connection) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendEventCommand(OI_HCI_CMD_CHANGE_CONNECTION_PACKET_TYPE, &connection->lmHandle,
                                   packetTypes);
}

OI_STATUS OI_HCI_SetEventFilter(OI_HCI_CB_STATUS cb, OI_UINT8 filterType, OI_UINT8 conditionType,
                                OI_UINT8 conditionLength, const OI_BYTE* condition) {
    return OI_HCI_SendCommand(OI_HCI_CMD_SET_EVENT_FILTER, cb, filterType, conditionType, conditionLength,
                              condition);
}

OI_STATUS OI_HCI_ChangeLocalName(OI_HCI_CB_STATUS cb, const char* name) {
    return OI_HCI_SendCommand(OI_HCI_CMD_WRITE_LOCAL_NAME, cb, name);
}

OI_STATUS OI_HCI_ReadLocalName(OI_HCI_CB_READ_LOCAL_NAME cb) {
    return OI_HCI_SendCommand(OI_HCI_CMD_READ_LOCAL_NAME, cb);
}

OI_STATUS OI_HCI_WritePageTimeout(OI_HCI_CB_STATUS cb, OI_UINT16 timeout) {
    return OI_HCI_SendCommand(OI_HCI_CMD_WRITE_PAGE_TIMEOUT, cb, timeout);
}

OI_STATUS OI_HCI_ReadRSSI(OI_HCI_CB_CONN_S8 cb, OI_HCI_CONNECTION* connection) {
    // The handle is passed by address, so the connection must be checked before a member address
    // is formed from it.
    if (!connection) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(OI_HCI_CMD_READ_RSSI, cb, &connection->lmHandle);
}

OI_STATUS OI_HCI_CreateConnectionCancel(OI_HCI_CB_BDADDR cb, const BD_ADDR* addr) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(OI_HCI_CMD_CREATE_CONNECTION_CANCEL, cb, addr);
}

OI_STATUS OI_HCI_SetAfhHostChannelClassification(OI_HCI_CB_STATUS cb, const OI_BYTE* map10) {
    if (!map10) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(OI_HCI_CMD_SET_AFH_HOST_CHANNEL_CLASSIFICATION, cb, map10);
}

OI_STATUS OI_HCI_ReadAfhChannelMap(OI_HCI_CB_READ_AFH_MAP cb, OI_HCI_CONNECTION* connection) {
    if (!connection) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(OI_HCI_CMD_READ_AFH_CHANNEL_MAP, cb, &connection->lmHandle);
}

// Takes a device address rather than a connection, and resolves it through the installed lookup or
// the default one. A failed lookup returns its own status and sends nothing.
OI_STATUS OI_HCI_ReadClock(OI_HCI_CB_READ_CLOCK cb, const BD_ADDR* addr, OI_UINT8 whichClock) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS status = (g.aclLookup ? g.aclLookup : defaultAclLookup)(addr, &link);
    if (status != OI_OK) return status;
    // An installed lookup may report success yet leave the link null; this keeps the handle
    // address below from being formed from it.
    if (!link) return OI_DEVMGR_NO_CONNECTION;
    return OI_HCI_SendCommand(OI_HCI_CMD_READ_CLOCK, cb, &link->lmHandle, whichClock);
}

// One command table entry serves all vendor commands, so the opcode and the parser for the reply
// travel with each call.
OI_STATUS OI_HCI_VendorCmd(OI_HCI_CMD_CB cb, OI_UINT16 opcode, OI_UINT8 length, const OI_BYTE* data,
                           OI_HCI_CMD_PARSER parser) {
    return OI_HCI_SendCommand(OI_HCI_CMD_VENDOR, cb, opcode, length, data, parser);
}

OI_STATUS OI_HCI_Reset(OI_HCI_CB_STATUS cb) {
    // The state check only logs; the reset command is sent in any state.
    if (OI_HCI_GetState() != OI_HCI_STATE_CREATED) {
        HCI_LOG_ERROR(OI_STATUS_ALREADY_INITIALIZED, "OI_HCI_Reset(), HCI already initialized");
    }
    return OI_HCI_SendCommand(OI_HCI_CMD_RESET, cb);
}

OI_STATUS OI_HCI_WriteEIR(OI_HCI_CB_STATUS cb, OI_UINT8 fecRequired, const OI_BYTE* data240) {
    if (!data240) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(OI_HCI_CMD_WRITE_EIR, cb, fecRequired, data240);
}

OI_STATUS OI_HCI_SetMwsChannelParameters(OI_HCI_CB_U8 cb, OI_UINT8 length, const OI_BYTE* bytes) {
    return OI_HCI_SendCommand(OI_HCI_CMD_SET_MWS_CHANNEL_PARAMETERS, cb, length, bytes);
}

OI_STATUS OI_HCI_SetExternalFrameConfiguration(OI_HCI_CB_U8 cb, OI_UINT8 length, const OI_BYTE* bytes) {
    return OI_HCI_SendCommand(OI_HCI_CMD_SET_EXTERNAL_FRAME_CONFIGURATION, cb, length, bytes);
}

OI_STATUS OI_HCI_SetMwsSignaling(OI_HCI_CB_U8 cb, OI_UINT8 length, const OI_BYTE* bytes) {
    return OI_HCI_SendCommand(OI_HCI_CMD_SET_MWS_SIGNALING, cb, length, bytes);
}

OI_STATUS OI_HCI_SetMwsScanFrequencyTable(OI_HCI_CB_U8 cb, OI_UINT8 lengthByte, OI_UINT8 count,
                                          const OI_UINT16* low, const OI_UINT16* high) {
    return OI_HCI_SendCommand(OI_HCI_CMD_SET_MWS_SCAN_FREQUENCY_TABLE, cb, lengthByte, count, low, high);
}

OI_STATUS OI_HCI_ReadTransmitPowerLevel(OI_HCI_CB_CONN_S8 cb, OI_HCI_CONNECTION* connection, OI_UINT8 type) {
    if (!connection) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(OI_HCI_CMD_READ_TRANSMIT_POWER_LEVEL, cb, &connection->lmHandle, type);
}

OI_STATUS OI_HCI_EnableDeviceUnderTestMode(OI_HCI_CB_STATUS cb) {
    return OI_HCI_SendCommand(OI_HCI_CMD_ENABLE_DEVICE_UNDER_TEST_MODE, cb);
}

// Also forgets the transport and the lookup. It must not run during a send, because the record's
// pointer to the framed block would be lost before it is freed.
void OI_HCIAPI_ResetAll(void) {
    g = HciApiState{};
}
