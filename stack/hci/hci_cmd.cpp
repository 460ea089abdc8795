#include "stack/hci/hci_cmd.h"

#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd_internal.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

void OI_HCI_IgnoreCompletion(void) {}

namespace {

// ---- HCI layer state --------------------------------------------------------------------

// The HCI layer's state, the controller's Supported Commands as known, and the parameter cache hook.
struct CmdState {
    OI_UINT8 hciState;
    OI_BOOL chainCommand;
    OI_UINT8 inquiryTimeout;
    OI_UINT8 supported[OI_HCI_SUPPORTED_COMMANDS_OCTETS];
    OI_HCI_PARM_CACHE parmCache;
} g;

const OI_UINT8 kDefaultSupported[17] = {0x7F, 0xFF, 0xAF, 0x01, 0xFE, 0xC7, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0x01, 0x00, 0xA8, 0x3F, 0x07};

// Commands the state gate lets through before the HCI layer is ready.
bool allowedBeforeReady(OI_UINT8 index) {
    static const OI_UINT8 allowed[] = {
        OI_HCI_CMD_SET_EVENT_MASK,
        OI_HCI_CMD_RESET,
        OI_HCI_CMD_READ_NUM_SUPPORTED_IAC,
        OI_HCI_CMD_WRITE_SIMPLE_PAIRING_MODE,
        OI_HCI_CMD_WRITE_DEFAULT_ERRONEOUS_DATA_REPORTING,
        OI_HCI_CMD_WRITE_LE_HOST_SUPPORT,
        OI_HCI_CMD_READ_LOCAL_VERSION,
        OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS,
        OI_HCI_CMD_READ_LOCAL_SUPPORTED_FEATURES,
        OI_HCI_CMD_READ_LOCAL_EXTENDED_FEATURES,
        OI_HCI_CMD_READ_BUFFER_SIZE,
        OI_HCI_CMD_READ_BD_ADDR,
        OI_HCI_CMD_LE_SET_EVENT_MASK,
        OI_HCI_CMD_LE_READ_BUFFER_SIZE,
        OI_HCI_CMD_LE_READ_LOCAL_SUPPORTED_FEATURES,
        OI_HCI_CMD_LE_READ_ADV_CHANNEL_TX_POWER,
        OI_HCI_CMD_LE_READ_WHITE_LIST_SIZE,
        OI_HCI_CMD_LE_READ_SUPPORTED_STATES,
        OI_HCI_CMD_LE_WRITE_SUGGESTED_DEFAULT_DATA_LENGTH,
        OI_HCI_CMD_LE_READ_MAXIMUM_DATA_LENGTH,
        OI_HCI_CMD_LE_SET_DEFAULT_PHY,
        OI_HCI_CMD_VENDOR,
    };
    for (OI_UINT8 a : allowed) {
        if (a == index) return true;
    }
    return false;
}

// ---- Marshalling ------------------------------------------------------------------------

void put16(OI_BYTE* p, OI_UINT32 v) {
    p[0] = (OI_BYTE)v;
    p[1] = (OI_BYTE)(v >> 8);
}

void put24(OI_BYTE* p, OI_UINT32 v) {
    put16(p, v);
    p[2] = (OI_BYTE)(v >> 16);
}

template <typename T>
const T* ptrArg(OI_HCI_ARG a) {
    return reinterpret_cast<const T*>(a);
}

OI_UINT8 argsOfLayout(OI_UINT8 index) {
    switch (index) {
        case OI_HCI_CMD_SET_EVENT_FILTER:
            return 4;
        case OI_HCI_CMD_WRITE_STORED_LINK_KEY:
            return 2;
        case OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS:
            return 2;
        case OI_HCI_CMD_WRITE_CURRENT_IAC_LAP:
            return 2;
        case OI_HCI_CMD_SET_MWS_CHANNEL_PARAMETERS:
        case OI_HCI_CMD_SET_EXTERNAL_FRAME_CONFIGURATION:
        case OI_HCI_CMD_SET_MWS_SIGNALING:
        case OI_HCI_CMD_SET_MWS_TRANSPORT_LAYER:
            return 2;
        case OI_HCI_CMD_SET_MWS_SCAN_FREQUENCY_TABLE:
            return 4;
        case OI_HCI_CMD_VENDOR:
            return 4;
        default:
            return 0;
    }
}

OI_STATUS checkSendable(const OI_HCI_CMD_DESC** out, OI_UINT8 index) {
    const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(index);
    if (!d) return OI_HCI_UNKNOWN_CMD_ID;
    if (!OI_HCI_IsCommandSupported(index)) return OI_HCI_UNSUPPORTED_COMMAND;
    *out = d;
    return OI_OK;
}

OI_UINT8 neededArgs(const OI_HCI_CMD_DESC* d, OI_UINT8 index) {
    if (d->customLayout) return argsOfLayout(index);
    return d->paramFormat ? (OI_UINT8)strlen(d->paramFormat) : 0;
}

}  // namespace

// ---- State accessors --------------------------------------------------------------------

OI_UINT8 OI_HCI_GetState(void) {
    return g.hciState;
}

void OI_HCI_SetState(OI_UINT8 state) {
    g.hciState = state;
}

void OI_HCI_SetChainCommand(OI_BOOL raised) {
    g.chainCommand = raised;
}

void OI_HCI_ResetSupportedCommands(void) {
    memset(g.supported, 0, sizeof g.supported);
    memcpy(g.supported, kDefaultSupported, sizeof kDefaultSupported);
}

const OI_UINT8* OI_HCI_SupportedCommands(void) {
    return g.supported;
}

OI_BOOL OI_HCI_IsCommandSupported(OI_UINT8 index) {
    const OI_HCI_CMD_DESC* d = OI_HCI_GetCmdDescriptor(index);
    return d && d->supportedOctet < OI_HCI_SUPPORTED_COMMANDS_OCTETS &&
           (g.supported[d->supportedOctet] & d->supportedMask) != 0;
}

void OI_HCI_SetSupportedCommandBit(OI_UINT8 octet, OI_UINT8 bit, OI_BOOL set) {
    if (octet >= OI_HCI_SUPPORTED_COMMANDS_OCTETS || bit > 7) return;
    if (set) {
        g.supported[octet] |= (OI_UINT8)(1u << bit);
    } else {
        g.supported[octet] &= (OI_UINT8) ~(1u << bit);
    }
}

OI_UINT8 OI_HCI_InquiryTimeoutValue(void) {
    return g.inquiryTimeout;
}

void HciCmd_StoreSupportedCommands(const OI_BYTE* bitmap) {
    memcpy(g.supported, bitmap, sizeof g.supported);
    g.supported[14] |= 1u << 4;
    OI_DBGPRINT(OI_MODULE_HCI, "OI_HCI_PRIVATE_commandMask %@", g.supported, (int)sizeof g.supported);
}

void OI_HCI_SetParmCache(OI_HCI_PARM_CACHE cache) {
    g.parmCache = cache;
}

// ---- Marshalling ------------------------------------------------------------------------

OI_STATUS OI_HCI_MarshalParams(const OI_HCI_CMD_DESC* d, OI_UINT8 argc, const OI_HCI_ARG* argv,
                               OI_BYTE** packet, OI_UINT16* length, OI_HCI_EXPECTED_EVENT* entry) {
    OI_UINT16 total = (OI_UINT16)(d->paramLength + 4);
    OI_BYTE* buf = (OI_BYTE*)OI_Malloc(total);
    if (!buf) return OI_STATUS_NO_RESOURCES;
    buf[0] = 0x01;
    put16(buf + 1, d->opcode);
    buf[3] = (OI_BYTE)d->paramLength;
    OI_UINT16 pos = 4;
    const char* f = d->paramFormat ? d->paramFormat : "";
    for (OI_UINT8 i = 0; f[i]; ++i) {
        OI_HCI_ARG a = i < argc ? argv[i] : 0;
        OI_UINT16 size = OI_HCI_CmdParamLetterSize(f[i]);
        if (size == 0 || pos + size > total) {
            HCI_LOG_ERROR(OI_HCI_CMD_TABLE_ERROR, "unknown cmd parm type %d", f[i]);
            OI_Free(buf);
            return OI_HCI_CMD_TABLE_ERROR;
        }
        OI_BYTE* out = buf + pos;
        switch (f[i]) {
            case '1':
                out[0] = (OI_BYTE)a;
                break;
            case '2':
                put16(out, (OI_UINT32)a);
                break;
            case '3':
                put24(out, (OI_UINT32)a);
                break;
            case '4':
                put16(out, (OI_UINT32)a);
                put16(out + 2, (OI_UINT32)a >> 16);
                break;
            case 'l': {
                OI_UINT32 len = (OI_UINT8)a;
                OI_UINT32 t = len + ((len + 3) / 4) + 1;
                g.inquiryTimeout = (OI_UINT8)OI_MIN(t, 255u);
                out[0] = (OI_BYTE)len;
                break;
            }
            case 'z':
                out[0] = (OI_BYTE)a;
                if (entry) entry->key[0] = (OI_BYTE)a;
                break;
            case 'a': {
                const BD_ADDR* addr = ptrArg<BD_ADDR>(a);
                BD_ADDR zero{};
                if (!addr) addr = &zero;
                OI_MemCopyReverse(out, addr->addr, OI_BD_ADDR_BYTE_SIZE);
                if (entry) {
                    if (entry->keyKind == OI_HCI_KEY_LEADDR) {
                        memcpy(entry->key + 1, addr->addr, OI_BD_ADDR_BYTE_SIZE);
                    } else if (entry->keyKind == OI_HCI_KEY_BDADDR) {
                        memcpy(entry->key, addr->addr, OI_BD_ADDR_BYTE_SIZE);
                    }
                }
                break;
            }
            case 'h': {
                const OI_UINT16* h = ptrArg<OI_UINT16>(a);
                OI_UINT16 handle = h ? *h : OI_HCI_INVALID_HANDLE;
                put16(out, handle);
                if (entry && entry->keyKind == OI_HCI_KEY_HANDLE) put16(entry->key, handle);
                if (entry && entry->keyKind == OI_HCI_KEY_BDADDR && i == 0) {
                    // A new SCO link is matched by the address of the ACL link the handle names.
                    const OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(handle);
                    if (c && c->kind == OI_HCI_CONN_ACL)
                        memcpy(entry->key, c->acl.bdAddr.addr, OI_BD_ADDR_BYTE_SIZE);
                }
                break;
            }
            case 'n': {
                const char* name = ptrArg<char>(a);
                size_t n = name ? strnlen(name, 248) : 0;
                memset(out, 0, 248);
                if (n) memcpy(out, name, n);
                break;
            }
            default: {
                const OI_BYTE* src = ptrArg<OI_BYTE>(a);
                if (src) {
                    memcpy(out, src, size);
                } else {
                    memset(out, 0, size);
                }
            }
        }
        pos = (OI_UINT16)(pos + size);
    }
    if (pos != total) {
        HCI_ASSERT();
        OI_Free(buf);
        return OI_HCI_CMD_TABLE_ERROR;
    }
    *packet = buf;
    *length = total;
    return OI_OK;
}

OI_STATUS OI_HCI_MarshalFixedParams(const OI_HCI_CMD_DESC* d, OI_UINT8 argc, const OI_HCI_ARG* argv,
                                    OI_BYTE** packet, OI_UINT16* length) {
    const OI_UINT8 index = OI_HCI_GetCmdIndex(d);
    const OI_UINT16 capacity = d->paramLength;  // the parameter bytes this row may carry
    auto arg = [&](OI_UINT8 i) { return i < argc ? argv[i] : (OI_HCI_ARG)0; };
    OI_UINT16 opcode = d->opcode;
    if (index == OI_HCI_CMD_VENDOR) {
        opcode = (OI_UINT16)arg(0);
        if ((arg(0) & 0xFC00) != 0xFC00 || arg(0) > 0xFFFF) return OI_HCI_INVALID_OPCODE_ERROR;
    }
    // Checked before anything is written: a layout never writes past the row's buffer, and
    // the data it copies must be there.
    OI_UINT32 params = 0;
    bool haveData = true;
    switch (index) {
        case OI_HCI_CMD_SET_EVENT_FILTER:
            params = 2 + (OI_UINT32)arg(2);
            haveData = arg(2) == 0 || arg(3);
            break;
        case OI_HCI_CMD_WRITE_STORED_LINK_KEY:
            params = 23;
            haveData = arg(0) && arg(1);
            break;
        case OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS:
            params = 5;
            break;
        case OI_HCI_CMD_WRITE_CURRENT_IAC_LAP:
            params = 1 + 3 * (OI_UINT32)arg(0);
            haveData = arg(0) == 0 || arg(1);
            break;
        case OI_HCI_CMD_SET_MWS_CHANNEL_PARAMETERS:
        case OI_HCI_CMD_SET_EXTERNAL_FRAME_CONFIGURATION:
        case OI_HCI_CMD_SET_MWS_SIGNALING:
        case OI_HCI_CMD_SET_MWS_TRANSPORT_LAYER:
            params = (OI_UINT32)arg(0);
            haveData = params == 0 || arg(1);
            break;
        case OI_HCI_CMD_SET_MWS_SCAN_FREQUENCY_TABLE:
            params = 1 + 4 * (OI_UINT32)arg(1);
            haveData = arg(1) == 0 || (arg(2) && arg(3));
            break;
        case OI_HCI_CMD_VENDOR:
            params = (OI_UINT32)arg(1);
            haveData = params == 0 || arg(2);
            break;
        default:
            return OI_HCI_CMD_TABLE_ERROR;
    }
    if (params > capacity || params > 255 || !haveData) return OI_STATUS_INVALID_PARAMETERS;

    OI_BYTE* buf = (OI_BYTE*)OI_Malloc(capacity + 4u);
    if (!buf) return OI_STATUS_NO_RESOURCES;
    buf[0] = 0x01;
    put16(buf + 1, opcode);
    OI_BYTE* p = buf + 4;
    switch (index) {
        case OI_HCI_CMD_SET_EVENT_FILTER:
            buf[3] = (OI_BYTE)params;
            p[0] = (OI_BYTE)arg(0);
            p[1] = (OI_BYTE)arg(1);
            if (arg(2)) memcpy(p + 2, ptrArg<OI_BYTE>(arg(3)), (size_t)arg(2));
            break;
        case OI_HCI_CMD_WRITE_STORED_LINK_KEY:
            buf[3] = 23;
            p[0] = 1;
            OI_MemCopyReverse(p + 1, ptrArg<BD_ADDR>(arg(0))->addr, OI_BD_ADDR_BYTE_SIZE);
            memcpy(p + 7, ptrArg<OI_BYTE>(arg(1)), 16);
            break;
        case OI_HCI_CMD_HOST_NUM_COMPLETED_PACKETS:
            buf[3] = 5;
            p[0] = 1;
            put16(p + 1, (OI_UINT32)arg(0));
            put16(p + 3, (OI_UINT32)arg(1));
            break;
        case OI_HCI_CMD_WRITE_CURRENT_IAC_LAP: {
            OI_UINT8 n = (OI_UINT8)arg(0);
            buf[3] = (OI_BYTE)params;
            p[0] = n;
            const OI_UINT32* laps = ptrArg<OI_UINT32>(arg(1));
            for (OI_UINT8 i = 0; i < n; ++i) put24(p + 1 + 3 * i, laps[i]);
            break;
        }
        case OI_HCI_CMD_SET_MWS_CHANNEL_PARAMETERS:
        case OI_HCI_CMD_SET_EXTERNAL_FRAME_CONFIGURATION:
        case OI_HCI_CMD_SET_MWS_SIGNALING:
        case OI_HCI_CMD_SET_MWS_TRANSPORT_LAYER:
            buf[3] = (OI_BYTE)params;
            if (params) memcpy(p, ptrArg<OI_BYTE>(arg(1)), params);
            break;
        case OI_HCI_CMD_SET_MWS_SCAN_FREQUENCY_TABLE: {
            OI_UINT8 n = (OI_UINT8)arg(1);
            buf[3] = (OI_BYTE)arg(0);  // the caller's length byte, unchanged
            p[0] = n;
            const OI_UINT16* low = ptrArg<OI_UINT16>(arg(2));
            const OI_UINT16* high = ptrArg<OI_UINT16>(arg(3));
            for (OI_UINT8 i = 0; i < n; ++i) put16(p + 1 + 2 * i, low[i]);
            for (OI_UINT8 i = 0; i < n; ++i) put16(p + 1 + 2 * n + 2 * i, high[i]);
            break;
        }
        case OI_HCI_CMD_VENDOR:
            buf[3] = (OI_BYTE)params;
            if (params) memcpy(p, ptrArg<OI_BYTE>(arg(2)), params);
            break;
    }
    *packet = buf;
    *length = (OI_UINT16)(4 + params);
    return OI_OK;
}

// ---- Senders ----------------------------------------------------------------------------

OI_STATUS OI_HCI_SendCommandArgs(OI_UINT8 index, OI_HCI_CMD_CB callback, OI_UINT8 argc,
                                 const OI_HCI_ARG* argv) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_NOT_INITIALIZED;
    if (OI_FirmwareCoreDump_InProgress()) return BT_CONTROLLER_CORE_DUMP_INPROGRESS;
    if (g.hciState != OI_HCI_STATE_READY && !g.chainCommand && !allowedBeforeReady(index)) {
        return OI_HCI_DEVICE_NOT_INITIALIZED;
    }
    const OI_HCI_CMD_DESC* d = NULL;
    OI_STATUS status = checkSendable(&d, index);
    if (status != OI_OK) return status;
    if (d->eventCommand) HCI_ASSERT();
    if (argc < neededArgs(d, index)) {
        HCI_ASSERT();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_HCI_EXPECTED_EVENT entry{};
    entry.opcode = d->opcode;
    entry.commandIndex = index;
    entry.event = OI_HCI_EVT_COMMAND_COMPLETE;
    entry.keyKind = OI_HCI_KEY_NONE;
    entry.parser = HciCmd_ParserFor(d, index);
    entry.callback = callback ? callback : OI_HCI_IgnoreCompletion;

    OI_BYTE* packet = NULL;
    OI_UINT16 length = 0;
    status = d->customLayout ? OI_HCI_MarshalFixedParams(d, argc, argv, &packet, &length)
                             : OI_HCI_MarshalParams(d, argc, argv, &packet, &length, NULL);
    if (status != OI_OK) return status;
    if (index == OI_HCI_CMD_VENDOR) {
        entry.opcode = (OI_UINT16)(packet[1] | packet[2] << 8);
        entry.vendorSubOpcode = length > 4 ? packet[4] : 0;
        entry.parser =
            argc > 3 && argv[3] ? reinterpret_cast<OI_HCI_CMD_PARSER>(argv[3]) : HciCmd_ParseNothing;
    }
    if (d->cached && g.parmCache) {
        OI_STATUS cacheStatus = g.parmCache(packet, length);
        if (cacheStatus != OI_OK) HCI_LOG_ERROR(cacheStatus, "OI_HCIParmCache failed %!", cacheStatus);
    }
    return HciCmdQueue_Add(packet, length, &entry);
}

OI_STATUS OI_HCI_SendEventCommandArgs(OI_UINT8 index, OI_UINT8 argc, const OI_HCI_ARG* argv) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_NOT_INITIALIZED;
    if (g.hciState != OI_HCI_STATE_READY) return OI_HCI_DEVICE_NOT_INITIALIZED;
    if (OI_FirmwareCoreDump_InProgress()) return BT_CONTROLLER_CORE_DUMP_INPROGRESS;
    const OI_HCI_CMD_DESC* d = NULL;
    OI_STATUS status = checkSendable(&d, index);
    if (status != OI_OK) return status;
    if (!d->eventCommand) HCI_ASSERT();
    if (d->keyKind == OI_HCI_KEY_LEADDR && d->opcode != 0x200D) HCI_ASSERT();
    if (d->customLayout || argc < neededArgs(d, index)) {
        HCI_ASSERT();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    OI_HCI_EXPECTED_EVENT entry{};
    entry.opcode = d->opcode;
    entry.commandIndex = index;
    entry.event = OI_HCI_EVT_COMMAND_STATUS;
    entry.keyKind = d->keyKind;
    OI_BYTE* packet = NULL;
    OI_UINT16 length = 0;
    status = OI_HCI_MarshalParams(d, argc, argv, &packet, &length, &entry);
    if (status != OI_OK) return status;
    return HciCmdQueue_Add(packet, length, &entry);
}

void OI_HCI_CmdResetAll(void) {
    g = CmdState{};
}
