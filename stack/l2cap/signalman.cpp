#include "stack/l2cap/signalman.h"

#include <cstdarg>
#include <cstring>

#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/runtime/debug.h"

namespace {

// The last signalling identifier handed out.
struct SignalManState {
    OI_UINT8 lastIdentifier = 0;
} g;

// Writes into the command data of a PDU; an overflow is remembered, never written.
struct Writer {
    OI_BYTE* data;
    OI_UINT16 used = 0;
    bool overflow = false;

    bool room(OI_UINT16 n) {
        if (overflow || n > SIGNALMAN_MAX_COMMAND_DATA - used) overflow = true;
        return !overflow;
    }
    void u8(OI_UINT8 v) {
        if (room(1)) data[used++] = v;
    }
    void u16(OI_UINT16 v) {
        if (!room(2)) return;
        L2CAP_SetLE16(data + used, v);
        used = static_cast<OI_UINT16>(used + 2);
    }
    void u32(OI_UINT32 v) {
        u16(static_cast<OI_UINT16>(v & 0xFFFF));
        u16(static_cast<OI_UINT16>(v >> 16));
    }
    void bytes(const OI_BYTE* p, OI_UINT16 n) {
        if (n == 0 || !room(n)) return;
        std::memcpy(data + used, p, n);
        used = static_cast<OI_UINT16>(used + n);
    }
};

// Reads a command's data; every read checks the bytes left first.
struct Reader {
    const OI_BYTE* data;
    OI_UINT16 length;
    OI_UINT16 pos = 0;

    OI_UINT16 left() const { return static_cast<OI_UINT16>(length - pos); }
    bool u8(OI_UINT8* v) {
        if (left() < 1) return false;
        *v = data[pos++];
        return true;
    }
    bool u16(OI_UINT16* v) {
        if (left() < 2) return false;
        *v = L2CAP_GetLE16(data + pos);
        pos = static_cast<OI_UINT16>(pos + 2);
        return true;
    }
    bool u32(OI_UINT32* v) {
        OI_UINT16 lo, hi;
        if (!u16(&lo) || !u16(&hi)) return false;
        *v = lo | (static_cast<OI_UINT32>(hi) << 16);
        return true;
    }
};

// Fixed sizes of the known option values; an option shorter than its value is malformed.
constexpr OI_UINT8 kOptionValueSize[] = {0, 2, 2, 22, 9, 1, 16, 2};

// Reads the value of a known option type (1..7) from a reader limited to the option.
bool readOption(OI_UINT8 type, Reader* r, OI_L2CAP_CONFIG_OPTIONS* o) {
    OI_UINT8 skip8;
    switch (type) {
        case 1:
            return r->u16(&o->mtu);
        case 2:
            return r->u16(&o->flushTimeout);
        case 3:
            return r->u8(&skip8) && r->u8(&o->qosServiceType);
        case 4:
            return r->u8(&o->mode) && r->u8(&o->txWindow) && r->u8(&o->maxTransmit) &&
                   r->u16(&o->retransmissionTimeout) && r->u16(&o->monitorTimeout) && r->u16(&o->mps);
        case 5:
            return r->u8(&o->fcsType);
        case 6:
            return r->u8(&o->flowSpecIdentifier) && r->u8(&o->flowSpecServiceType) &&
                   r->u16(&o->flowSpecMaxSduSize) && r->u32(&o->flowSpecSduInterArrivalTime) &&
                   r->u32(&o->flowSpecAccessLatency) && r->u32(&o->flowSpecFlushTimeout);
        case 7:
            return r->u16(&o->extendedWindowSize);
    }
    return false;
}

// Walks the options after the fixed fields. known is the highest option type kept; unknown is
// null for responses, whose other options are skipped.
OI_STATUS parseOptions(Reader* r, OI_UINT8 known, OI_L2CAP_CONFIG_OPTIONS* options, OI_BYTE* unknown,
                       OI_UINT16* unknownLength) {
    while (r->left() > 0) {
        OI_UINT8 type, length;
        if (!r->u8(&type) || !r->u8(&length) || length > r->left()) return OI_STATUS_INVALID_PACKET;
        const OI_BYTE* value = r->data + r->pos;
        r->pos = static_cast<OI_UINT16>(r->pos + length);
        OI_UINT8 base = type & 0x7F;
        if (base >= 1 && base <= known) {
            if (length < kOptionValueSize[base]) return OI_STATUS_INVALID_PACKET;
            Reader option{value, length};
            if (!readOption(base, &option, options)) return OI_STATUS_INVALID_PACKET;
            options->present |= 1u << (base - 1);
        } else if (unknown == nullptr) {
            OI_DBGPRINT(OI_MODULE_L2CAP, "rcvd config rsp with unknown option (%d) len %d, ignoring option", type,
                        length);
        } else if ((type & 0x80) == 0) {
            OI_UINT16 optionLength = static_cast<OI_UINT16>(2 + length);
            if (*unknownLength + optionLength >= SIGNALMAN_MAX_UNKNOWN_OPTIONS) {
                OI_LOG_ERROR(OI_MODULE_L2CAP, OI_STATUS_BUFFER_TOO_SMALL,
                             "Buffers can not accomedate unknownOptsLen %d, optionLen %d", *unknownLength,
                             optionLength);
                return OI_STATUS_BUFFER_TOO_SMALL;
            }
            unknown[*unknownLength] = type;
            unknown[*unknownLength + 1] = length;
            if (length) std::memcpy(unknown + *unknownLength + 2, value, length);
            *unknownLength = static_cast<OI_UINT16>(*unknownLength + optionLength);
            OI_DBGPRINT(OI_MODULE_L2CAP, "Received config request with unknown option (%d), optionLen %d, unknownOptsLen %d",
                        type, optionLength, *unknownLength);
        }
    }
    return OI_OK;
}

}  // namespace

OI_STATUS OI_SignalMan_Init(void) {
    g.lastIdentifier = 0;
    return OI_OK;
}

OI_UINT8 OI_SignalMan_NextIdentifier(void) {
    g.lastIdentifier = static_cast<OI_UINT8>(g.lastIdentifier == 255 ? 1 : g.lastIdentifier + 1);
    return g.lastIdentifier;
}

void OI_SignalMan_ExtendedFeatures(OI_BOOL ertmSupported, OI_BOOL fcsSupported, OI_BYTE mask[4]) {
    OI_UINT32 bits = (1u << 7) | (1u << 9);
    // Streaming mode is not offered: nothing here runs it.
    if (ertmSupported) bits |= 1u << 3;
    if (fcsSupported) bits |= 1u << 5;
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<OI_BYTE>(bits >> (8 * i));
}

OI_STATUS SignalMan_BuildCommand(SIGNALMAN_PDU* pdu, OI_UINT8 code, OI_UINT8 identifier, const char* format, ...) {
    va_list args;
    va_start(args, format);
    OI_STATUS status = SignalMan_VBuildCommand(pdu, code, identifier, format, args);
    va_end(args);
    return status;
}

OI_STATUS SignalMan_VBuildCommand(SIGNALMAN_PDU* pdu, OI_UINT8 code, OI_UINT8 identifier, const char* format,
                                  va_list args) {
    const OI_UINT16 headers = L2CAP_HEADER_SIZE + SIGNALMAN_COMMAND_HEADER_SIZE;
    Writer w{pdu->bytes + headers};
    OI_STATUS status = OI_OK;
    for (const char* f = format; *f && OI_SUCCESS(status); ++f) {
        switch (*f) {
            case 'a':
                w.u16(static_cast<OI_UINT16>(va_arg(args, unsigned)));
                break;
            case 'c':
                w.u8(static_cast<OI_UINT8>(va_arg(args, unsigned)));
                break;
            case 'd': {
                const OI_BYTE* p = va_arg(args, const OI_BYTE*);
                OI_UINT16 n = static_cast<OI_UINT16>(va_arg(args, unsigned));
                if (n > 0 && p == nullptr) status = OI_STATUS_INVALID_PARAMETERS;
                else w.bytes(p, n);
                break;
            }
            case 'm':
            case 'f': {
                const OI_UINT16* v = va_arg(args, const OI_UINT16*);
                if (v) {
                    w.u8(*f == 'm' ? 1 : 2);
                    w.u8(2);
                    w.u16(*v);
                }
                break;
            }
            case 's': {
                const OI_UINT8* serviceType = va_arg(args, const OI_UINT8*);
                if (serviceType) {
                    w.u8(3);
                    w.u8(22);
                    w.u8(0);
                    w.u8(*serviceType);
                    w.u32(0);           // token rate
                    w.u32(0);           // token bucket size
                    w.u32(0);           // peak bandwidth
                    w.u32(0xFFFFFFFF);  // latency
                    w.u32(0xFFFFFFFF);  // delay variation
                }
                break;
            }
            case 'r': {
                const OI_UINT8* mode = va_arg(args, const OI_UINT8*);
                const OI_UINT8* txWindow = va_arg(args, const OI_UINT8*);
                const OI_UINT8* maxTransmit = va_arg(args, const OI_UINT8*);
                const OI_UINT16* retransmission = va_arg(args, const OI_UINT16*);
                const OI_UINT16* monitor = va_arg(args, const OI_UINT16*);
                const OI_UINT16* mps = va_arg(args, const OI_UINT16*);
                if (mode) {
                    w.u8(4);
                    w.u8(9);
                    w.u8(*mode);
                    w.u8(txWindow ? *txWindow : 0);
                    w.u8(maxTransmit ? *maxTransmit : 0);
                    w.u16(retransmission ? *retransmission : 0);
                    w.u16(monitor ? *monitor : 0);
                    w.u16(mps ? *mps : 0);
                }
                break;
            }
            case 'o': {
                const OI_UINT8* fcs = va_arg(args, const OI_UINT8*);
                if (fcs) {
                    w.u8(5);
                    w.u8(1);
                    w.u8(*fcs);
                }
                break;
            }
            default:
                status = OI_STATUS_INVALID_PARAMETERS;
                break;
        }
    }
    if (OI_SUCCESS(status) && w.overflow) {
        OI_AssertCapture();
        status = OI_STATUS_BUFFER_TOO_SMALL;
    }
    if (!OI_SUCCESS(status)) {
        pdu->length = 0;
        return status;
    }
    L2CAP_WriteBasicHeader(pdu->bytes, static_cast<OI_UINT16>(SIGNALMAN_COMMAND_HEADER_SIZE + w.used),
                           L2CAP_CID_SIGNALLING);
    pdu->bytes[4] = code;
    pdu->bytes[5] = identifier;
    L2CAP_SetLE16(pdu->bytes + 6, w.used);
    pdu->length = static_cast<OI_UINT16>(headers + w.used);
    return OI_OK;
}

OI_STATUS SignalMan_BuildCommandReject(SIGNALMAN_PDU* pdu, OI_UINT8 identifier, OI_UINT16 reason, OI_UINT16 mtu,
                                       OI_UINT16 firstCid, OI_UINT16 secondCid) {
    if (reason == 1) return SignalMan_BuildCommand(pdu, L2CAP_SIG_COMMAND_REJECT, identifier, "aa", reason, mtu);
    if (reason == 2) {
        return SignalMan_BuildCommand(pdu, L2CAP_SIG_COMMAND_REJECT, identifier, "aaa", reason, firstCid, secondCid);
    }
    return SignalMan_BuildCommand(pdu, L2CAP_SIG_COMMAND_REJECT, identifier, "a", reason);
}

void SignalMan_ReaderInit(SIGNALMAN_READER* reader, const OI_BYTE* data, OI_UINT16 length) {
    reader->data = data;
    reader->length = data ? length : 0;
    reader->position = 0;
}

OI_BOOL SignalMan_ReaderDone(const SIGNALMAN_READER* reader) {
    return reader->position >= reader->length ? TRUE : FALSE;
}

OI_STATUS SignalMan_NextCommand(SIGNALMAN_READER* reader, SIGNALMAN_COMMAND* command, OI_BOOL* headerRead) {
    std::memset(command, 0, sizeof(*command));
    *headerRead = FALSE;
    OI_UINT16 left = static_cast<OI_UINT16>(reader->length - reader->position);
    if (left < SIGNALMAN_COMMAND_HEADER_SIZE) {
        reader->position = reader->length;
        return OI_STATUS_INVALID_PACKET;
    }
    const OI_BYTE* p = reader->data + reader->position;
    command->code = p[0];
    command->identifier = p[1];
    command->length = L2CAP_GetLE16(p + 2);
    *headerRead = TRUE;
    if (command->length > left - SIGNALMAN_COMMAND_HEADER_SIZE) {
        reader->position = reader->length;
        return OI_STATUS_INVALID_PACKET;
    }
    command->data = p + SIGNALMAN_COMMAND_HEADER_SIZE;
    reader->position = static_cast<OI_UINT16>(reader->position + SIGNALMAN_COMMAND_HEADER_SIZE + command->length);
    return OI_OK;
}

OI_STATUS SignalMan_ReadFields(const SIGNALMAN_COMMAND* command, OI_UINT16* fields, OI_UINT16 count) {
    Reader r{command->data, command->length};
    for (OI_UINT16 i = 0; i < count; ++i) {
        if (!r.u16(&fields[i])) return OI_STATUS_INVALID_PACKET;
    }
    return OI_OK;
}

OI_STATUS SignalMan_ParseConfigReq(const SIGNALMAN_COMMAND* command, OI_UINT16* destinationCid, OI_UINT16* flags,
                                   OI_L2CAP_CONFIG_OPTIONS* options, OI_BYTE* unknown, OI_UINT16* unknownLength) {
    std::memset(options, 0, sizeof(*options));
    *unknownLength = 0;
    Reader r{command->data, command->length};
    if (!r.u16(destinationCid) || !r.u16(flags)) return OI_STATUS_INVALID_PACKET;
    *flags &= 0x0001;
    return parseOptions(&r, 7, options, unknown, unknownLength);
}

OI_STATUS SignalMan_ParseConfigRsp(const SIGNALMAN_COMMAND* command, OI_UINT16* sourceCid, OI_UINT16* flags,
                                   OI_UINT16* result, OI_L2CAP_CONFIG_OPTIONS* options) {
    std::memset(options, 0, sizeof(*options));
    Reader r{command->data, command->length};
    if (!r.u16(sourceCid) || !r.u16(flags) || !r.u16(result)) return OI_STATUS_INVALID_PACKET;
    *flags &= 0x0001;
    return parseOptions(&r, 5, options, nullptr, nullptr);
}

void OI_SignalMan_ResetAll(void) {
    g = SignalManState{};
}
