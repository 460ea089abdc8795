// The AVRCP target role: commands from a remote controller are parsed and handed to the
// daemon's handlers, which answer through the response calls below. Every command gets exactly
// one answer: what no handler takes is answered NOT IMPLEMENTED or REJECTED here.
//
// 16- and 32-bit lists are converted into a working area of 512 octets, room for 255 16-bit
// or 128 32-bit values; a command announcing more 32-bit identifiers is turned down as an
// invalid parameter and nothing is stored past the area. Long answers are cut at the maximum
// operand length: the first frame goes out as a start packet and the rest waits for the
// controller's RequestContinuingResponse.

#include <string.h>

#include "stack/profiles/avctp.h"
#include "stack/profiles/avrcp_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kMaxIds32 = OI_AVRCP_MAX_OPERANDS / 4;

AvrcpEntry* targetEntry(const BD_ADDR* addr) {
    return avrcp.b && avrcp.b->target ? AVRCP_Entry(avrcp.b->target, addr) : nullptr;
}

const OI_AVRCPTarget_METADATA_CALLBACKS* metadata() {
    return avrcp.b && avrcp.b->targetCb ? avrcp.b->targetCb->metadata : nullptr;
}

// The command frame sent back with another code.
void echo(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame, OI_UINT8 code) {
    OI_AVRCP_FRAME f = *frame;
    f.ctype = code;
    OI_STATUS s = AVRCP_SendFrame(addr, label, &f);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_AVRCP, s, "Failed to answer command %!", s);
}

OI_UINT8 errorOctet(OI_STATUS status) {
    switch (status) {
        case OI_AVRCP_RESPONSE_INVALID_PDU:
            return 0;
        case OI_AVRCP_RESPONSE_INVALID_PARAMETER:
            return 1;
        case OI_AVRCP_RESPONSE_PARAMETER_NOT_FOUND:
            return 2;
        default:
            return 3;
    }
}

// ---- Responses --------------------------------------------------------------------------------

struct Out {
    OI_BYTE* p;
    OI_UINT16 n;
    OI_UINT16 limit;
    bool room(OI_UINT16 k) const { return n + k <= limit; }
    void u8(OI_UINT8 v) { p[n++] = v; }
    void u16(OI_UINT16 v) {
        u8(OI_BYTE(v >> 8));
        u8(OI_BYTE(v));
    }
    void u32(OI_UINT32 v) {
        u16(OI_UINT16(v >> 16));
        u16(OI_UINT16(v));
    }
};

bool listPdu(OI_UINT8 pdu) {
    return pdu == 0x10 || pdu == 0x11 || pdu == 0x12 || pdu == 0x13 || pdu == 0x20;
}

// Writes items from *index (and *offset octets into its value) while they fit; true when the
// last one went.
bool emitItems(OI_UINT8 pdu, OI_UINT16 capability, const void* items, OI_UINT16 total, OI_UINT16* index,
               OI_UINT16* offset, Out* out) {
    while (*index < total) {
        const OI_UINT16 i = *index;
        switch (pdu) {
            case 0x10:
                if (capability == 2) {
                    if (!out->room(3)) return false;
                    const OI_UINT32 id = static_cast<const OI_UINT32*>(items)[i];
                    out->u8(OI_BYTE(id >> 16));
                    out->u16(OI_UINT16(id));
                } else {
                    if (!out->room(1)) return false;
                    out->u8(static_cast<const OI_BYTE*>(items)[i]);
                }
                break;
            case 0x11:
            case 0x12:
                if (!out->room(1)) return false;
                out->u8(static_cast<const OI_BYTE*>(items)[i]);
                break;
            case 0x13:
                if (!out->room(2)) return false;
                out->u8(static_cast<const OI_BYTE*>(items)[2 * i]);
                out->u8(static_cast<const OI_BYTE*>(items)[2 * i + 1]);
                break;
            case 0x20: {
                const OI_AVRCP_ELEMENT_ATTRIBUTE& a =
                    static_cast<const OI_AVRCP_ELEMENT_ATTRIBUTE*>(items)[i];
                if (*offset == 0) {
                    // The head goes whole, carrying the value's full length.
                    if (!out->room(8)) return false;
                    out->u32(a.id);
                    out->u16(a.charset);
                    out->u16(a.length);
                }
                const OI_UINT16 left = OI_UINT16(a.length - *offset);
                const OI_UINT16 fits = OI_UINT16(out->limit - out->n);
                const OI_UINT16 k = left < fits ? left : fits;
                if (k) memcpy(out->p + out->n, a.value + *offset, k);
                out->n = OI_UINT16(out->n + k);
                if (k < left) {
                    *offset = OI_UINT16(*offset + k);
                    return false;
                }
                *offset = 0;
                break;
            }
            default:
                return true;
        }
        ++*index;
    }
    return true;
}

OI_STATUS sendMetaFrame(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 code, OI_UINT8 pdu, OI_UINT8 packetType,
                        const OI_BYTE* params, OI_UINT16 paramLength) {
    OI_BYTE operands[OI_AVRCP_MAX_OPERANDS];
    operands[0] = 0x00;
    operands[1] = 0x19;
    operands[2] = 0x58;
    operands[3] = pdu;
    operands[4] = packetType;
    operands[5] = OI_BYTE(paramLength >> 8);
    operands[6] = OI_BYTE(paramLength);
    memcpy(operands + 7, params, paramLength);
    OI_AVRCP_FRAME f = {code,     OI_AVRCP_SUBUNIT_PANEL,    0, OI_AVRCP_OPCODE_VENDOR_DEPENDENT,
                        operands, OI_UINT16(7 + paramLength)};
    return AVRCP_SendFrame(addr, label, &f);
}

OI_UINT16 paramLimit() {
    return OI_UINT16(avrcp.b->target->maxOperands - 7);
}

// A list answer: the fixed part, then items while they fit; the rest waits as a continuation.
OI_STATUS listResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 capability,
                       const void* items, OI_UINT16 count) {
    if (!avrcp.initialized || !avrcp.b->target) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Failed to Send Response, AVRCP is not registered!");
        return OI_AVRCP_RESPONSE_INTERNAL_ERROR;
    }
    if (!addr || count == 0 || !items) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE params[OI_AVRCP_MAX_OPERANDS];
    Out out{params, 0, paramLimit()};
    if (pdu == 0x10) out.u8(OI_UINT8(capability));
    out.u8(OI_UINT8(count));
    OI_UINT16 index = 0, offset = 0;
    const bool all = emitItems(pdu, capability, items, count, &index, &offset, &out);
    AvrcpEntry* e = targetEntry(addr);
    if (!all) {
        if (!e) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                              "AVRCP Could not handle fragmented message: connection not found for %:", addr);
            return OI_STATUS_INTERNAL_ERROR;
        }
        AVRCP_FreeContinuation(e);
        e->continuation = static_cast<AvrcpContinuation*>(OI_Calloc(sizeof(AvrcpContinuation)));
        if (!e->continuation) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                              "AVRCP Could not handle fragmented message: no memory for fragment allocation");
            return OI_STATUS_OUT_OF_MEMORY;
        }
        *e->continuation = AvrcpContinuation{items, nullptr, index, capability, count, pdu, offset};
    }
    OI_STATUS s = sendMetaFrame(addr, label, OI_AVRCP_RSP_STABLE, pdu,
                                all ? OI_AVRCP_PACKET_SINGLE : OI_AVRCP_PACKET_START, params, out.n);
    if (s != OI_OK) {
        if (!all && e) AVRCP_FreeContinuation(e);
        return s;
    }
    return all ? OI_OK : OI_AVRCP_RESPONSE_PACKET_OVERFLOW;
}

// ---- Command dispatch ---------------------------------------------------------------------------

// 32-bit identifiers into the working area; false when more than it holds or fewer than announced.
bool readIds32(AvrcpReader* r, OI_UINT8 count, OI_UINT32** out, OI_STATUS* status) {
    if (count > kMaxIds32) {
        *status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
        return false;
    }
    OI_UINT32* ids = reinterpret_cast<OI_UINT32*>(avrcp.b->work);
    for (OI_UINT8 i = 0; i < count; ++i) ids[i] = r->u32();
    if (!r->ok) {
        *status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
        return false;
    }
    *out = ids;
    return true;
}

void vendorUnique(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    if (frame->operandCount <= 6) {
        echo(addr, label, frame, OI_AVRCP_RSP_REJECTED);
        return;
    }
    const OI_UINT16 id = avrcpGet16(frame->operand + 5);
    const OI_BOOL pressed = (frame->operand[0] & 0x80) ? FALSE : TRUE;
    const OI_AVRCPTarget_METADATA_CALLBACKS* m = metadata();
    if (m && m->vendorUnique) {
        m->vendorUnique(addr, label, id, pressed);
    } else {
        OI_AVRCPTarget_SendVendorUniqueResponse(addr, label, id, pressed, OI_AVRCP_RSP_NOT_IMPLEMENTED);
    }
}

void passThrough(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    if (frame->operandCount >= 1 && (frame->operand[0] & 0x7F) == 0x7E) {
        vendorUnique(addr, label, frame);
        return;
    }
    if (frame->subunitType != OI_AVRCP_SUBUNIT_PANEL || frame->subunitId != 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Rejecting PASS THROUGH command directed at subunit <%d,%d>",
                          frame->subunitType, frame->subunitId);
        echo(addr, label, frame, OI_AVRCP_RSP_REJECTED);
        return;
    }
    if (frame->operandCount >= 2 && frame->operand[1] == 0 && avrcp.b->targetCb->passThrough) {
        avrcp.b->targetCb->passThrough(addr, label, frame->operand[0]);
        return;
    }
    echo(addr, label, frame, OI_AVRCP_RSP_NOT_IMPLEMENTED);
}

void unitInfo(const BD_ADDR* addr, OI_UINT8 label) {
    const OI_BYTE* id = avrcp.b->target->companyId;
    const OI_BYTE operands[5] = {0x07, 0x48, id[0], id[1], id[2]};
    OI_AVRCP_FRAME f = {OI_AVRCP_RSP_STABLE, 0x1F, 7, OI_AVRCP_OPCODE_UNIT_INFO, operands, 5};
    AVRCP_SendFrame(addr, label, &f);
}

void subunitInfo(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    const bool ok = frame->operandCount == 5 && (frame->operand[0] == 0xFF || frame->operand[0] == 0x07);
    const OI_BYTE stable[5] = {0x07, 0x48, 0xFF, 0xFF, 0xFF};
    const OI_BYTE rejected[5] = {0x07, 0xFF, 0xFF, 0xFF, 0xFF};
    OI_AVRCP_FRAME f = {ok ? OI_AVRCP_RSP_STABLE : OI_AVRCP_RSP_REJECTED,
                        0x1F,
                        7,
                        OI_AVRCP_OPCODE_SUBUNIT_INFO,
                        ok ? stable : rejected,
                        5};
    AVRCP_SendFrame(addr, label, &f);
}

void metadataDispatch(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    const OI_AVRCPTarget_METADATA_CALLBACKS* m = metadata();
    AvrcpEntry* e = targetEntry(addr);
    OI_UINT8 pdu = frame->operandCount >= 4 ? frame->operand[3] : 0;
    const OI_BYTE* o = frame->operand;
    if (!e || frame->operandCount < 7 || o[0] != 0x00 || o[1] != 0x19 || o[2] != 0x58) {
        OI_AVRCPTarget_SendSimpleMetaResponse(addr, label, pdu, OI_AVRCP_RESPONSE_INTERNAL_ERROR);
        return;
    }
    const OI_UINT16 announced = avrcpGet16(o + 5);
    OI_STATUS status = OI_OK;
    if (announced > frame->operandCount - 7) status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
    AvrcpReader r{o + 7, announced};
    // The decoded parameters.
    OI_UINT8 v8 = 0, count = 0;
    OI_UINT16 v16 = 0;
    OI_UINT32 v32 = 0;
    const OI_BYTE* list = nullptr;
    const OI_BYTE* id8 = nullptr;
    OI_UINT32* ids = nullptr;
    if (status == OI_OK) {
        switch (pdu) {
            case 0x10:
            case 0x12:
            case 0x18:
            case 0x40:
            case 0x41:
            case 0x50:
                v8 = r.u8();
                break;
            case 0x11:
            case 0x30:
                break;
            case 0x13:
            case 0x15:
                count = r.u8();
                list = r.bytes(count);
                break;
            case 0x14:
                count = r.u8();
                list = r.bytes(OI_UINT16(2 * count));
                break;
            case 0x16:
                v8 = r.u8();
                count = r.u8();
                list = r.bytes(count);
                break;
            case 0x17: {
                count = r.u8();
                OI_UINT16* charsets = reinterpret_cast<OI_UINT16*>(avrcp.b->work);
                for (OI_UINT8 i = 0; i < count && r.ok; ++i) charsets[i] = r.u16();
                list = avrcp.b->work;
                break;
            }
            case 0x20:
                id8 = r.bytes(8);
                count = r.u8();
                if (r.ok) readIds32(&r, count, &ids, &status);
                break;
            case 0x31:
                v8 = r.u8();
                v32 = r.u32();
                break;
            case 0x60:
                v16 = r.u16();
                break;
            case 0x74:
            case 0x90:
                v8 = r.u8();
                id8 = r.bytes(8);
                v16 = r.u16();
                break;
            default:
                status = OI_AVRCP_RESPONSE_INVALID_PDU;
                break;
        }
        if (status == OI_OK && !r.ok) status = OI_AVRCP_RESPONSE_INVALID_PARAMETER;
    }
    // Only RequestContinuingResponse keeps a saved continuation alive.
    if (pdu != OI_AVRCP_REQUEST_CONTINUING) AVRCP_FreeContinuation(e);
    if (status == OI_AVRCP_RESPONSE_INVALID_PARAMETER) {
        if (avrcp.b->targetCb->vendorDependent && count <= kMaxIds32) {
            avrcp.b->targetCb->vendorDependent(addr, label, frame);
        } else {
            OI_AVRCPTarget_SendSimpleMetaResponse(addr, label, pdu, status);
        }
        return;
    }
    if (status != OI_OK) {
        OI_AVRCPTarget_SendSimpleMetaResponse(addr, label, pdu, status);
        return;
    }
    const BD_ADDR* a = addr;
    status = OI_AVRCP_NOT_IMPLEMENTED;
#define CALL(slot, ...)                   \
    if (m && m->slot) {                   \
        m->slot(a, label, ##__VA_ARGS__); \
        status = OI_OK;                   \
    }
    switch (pdu) {
        case 0x10:
            CALL(getCapabilities, v8);
            break;
        case 0x11:
            CALL(listPlayerAttributes);
            break;
        case 0x12:
            CALL(listPlayerValues, v8);
            break;
        case 0x13:
            CALL(getPlayerValue, count, list);
            break;
        case 0x14:
            CALL(setPlayerValue, count, list);
            break;
        case 0x15:
            CALL(getPlayerAttributeText, count, list);
            break;
        case 0x16:
            CALL(getPlayerValueText, v8, count, list);
            break;
        case 0x17:
            CALL(informCharset, count, reinterpret_cast<const OI_UINT16*>(list));
            break;
        case 0x18:
            CALL(informBattery, v8);
            break;
        case 0x20:
            CALL(getElementAttributes, id8, count, ids);
            break;
        case 0x30:
            CALL(getPlayStatus);
            break;
        case 0x31:
            CALL(registerNotification, v8, v32);
            break;
        case 0x40:
            if (!e->continuation) {
                status = OI_AVRCP_RESPONSE_INTERNAL_ERROR;
            } else {
                CALL(requestContinuing, e->continuation->pdu, e->continuation->itemsSent,
                     e->continuation->capabilityOrAttribute);
            }
            break;
        case 0x41:
            CALL(abortContinuing, v8);
            break;
        case 0x50:
            CALL(setAbsoluteVolume, v8);
            if (status != OI_OK) status = OI_AVRCP_RESPONSE_INVALID_PDU;
            break;
        case 0x60:
            CALL(setAddressedPlayer, v16);
            break;
        case 0x74:
            CALL(playItem, v8, id8, v16);
            break;
        case 0x90:
            CALL(addToNowPlaying, v8, id8, v16);
            break;
    }
#undef CALL
    if (status != OI_OK) OI_AVRCPTarget_SendSimpleMetaResponse(addr, label, pdu, status);
}

void generalReject(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 status) {
    OI_BYTE* reply = static_cast<OI_BYTE*>(OI_Malloc(4));
    if (!reply) return;
    reply[0] = OI_AVRCP_GENERAL_REJECT;
    reply[1] = 0x00;
    reply[2] = 0x01;
    reply[3] = status;
    if (OI_AVCTP_BrowsingSend(addr, OI_AVRCP_PID, label, OI_AVCTP_TYPE_RSP, reply, 4) != OI_OK)
        OI_Free(reply);
}

}  // namespace

void AVRCP_FreeContinuation(AvrcpEntry* entry) {
    if (!entry || !entry->continuation) return;
    OI_Free(entry->continuation);
    entry->continuation = nullptr;
}

void AVRCP_TargetCommand(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    if (!avrcp.b->target || !avrcp.b->targetCb) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "No target registered; rejecting command");
        echo(addr, label, frame, OI_AVRCP_RSP_NOT_IMPLEMENTED);
        return;
    }
    const OI_AVRCPTarget_CALLBACKS* cb = avrcp.b->targetCb;
    OI_STATUS result = OI_OK;
    if (frame->opcode == OI_AVRCP_OPCODE_VENDOR_DEPENDENT) {
        if (cb->metadata) {
            metadataDispatch(addr, label, frame);
        } else if (cb->vendorDependent) {
            cb->vendorDependent(addr, label, frame);
        } else {
            result = OI_AVRCP_NOT_IMPLEMENTED;
        }
    } else if (frame->ctype >= 8 && frame->ctype <= 10) {
        if (cb->responseAsCommand) {
            cb->responseAsCommand(addr, label, frame);
        } else {
            result = OI_AVRCP_NOT_IMPLEMENTED;
        }
    } else if (frame->ctype == OI_AVRCP_CTYPE_CONTROL) {
        if (frame->opcode == OI_AVRCP_OPCODE_PASS_THROUGH) {
            passThrough(addr, label, frame);
        } else {
            result = OI_AVRCP_NOT_IMPLEMENTED;
        }
    } else if (frame->ctype == OI_AVRCP_CTYPE_STATUS) {
        if (frame->opcode == OI_AVRCP_OPCODE_UNIT_INFO) {
            unitInfo(addr, label);
        } else if (frame->opcode == OI_AVRCP_OPCODE_SUBUNIT_INFO) {
            subunitInfo(addr, label, frame);
        } else {
            result = OI_AVRCP_NOT_IMPLEMENTED;
        }
    } else {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Unknown command");
        result = OI_AVRCP_NOT_IMPLEMENTED;
    }
    if (result != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_AVRCP, result, "Dispatched target handler for opcode=%d, cmd=%d failed: %!",
                     frame->opcode, frame->ctype, result);
        echo(addr, label, frame,
             result == OI_AVRCP_NOT_IMPLEMENTED ? OI_AVRCP_RSP_NOT_IMPLEMENTED : OI_AVRCP_RSP_REJECTED);
    }
}

void AVRCP_TargetBrowsing(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 length,
                          const OI_BYTE* p) {
    const OI_AVRCPTarget_METADATA_CALLBACKS* m = metadata();
    OI_UINT8 reject = 0xFF;
    bool called = false;
    switch (pdu) {
        case OI_AVRCP_SET_BROWSED_PLAYER:
            if (length != 2) {
                OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Invalid length for setBrowsedPlayer: %u (expecting == 2)",
                                  length);
                reject = 1;
            } else if (m && m->setBrowsedPlayer) {
                m->setBrowsedPlayer(addr, label, avrcpGet16(p));
                called = true;
            }
            break;
        case OI_AVRCP_GET_FOLDER_ITEMS: {
            if (length < 10) {
                OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Invalid length for getFolderItems: %u (expecting >= 10)",
                                  length);
                reject = 1;
                break;
            }
            const OI_UINT8 count = p[9];
            const OI_UINT32* ids = nullptr;
            if (count != 0 && count != 0xFF) {
                const OI_UINT32 expected = 10u + 4u * count;
                if (length != expected) {
                    OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Invalid length for getFolderItems: %u (expecting %u)",
                                      length, expected);
                    reject = 1;
                    break;
                }
                if (count > kMaxIds32) {
                    reject = 2;
                    break;
                }
                OI_UINT32* w = reinterpret_cast<OI_UINT32*>(avrcp.b->work);
                for (OI_UINT8 i = 0; i < count; ++i) w[i] = avrcpGet32(p + 10 + 4 * i);
                ids = w;
            }
            if (m && m->getFolderItems) {
                m->getFolderItems(addr, label, p[0], avrcpGet32(p + 1), avrcpGet32(p + 5), count, ids);
                called = true;
            }
            break;
        }
        case OI_AVRCP_CHANGE_PATH:
            if (length != 11) {
                OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Invalid length for changePath: %u (expecting == 11)",
                                  length);
                reject = 1;
            } else if (m && m->changePath) {
                m->changePath(addr, label, avrcpGet16(p), p[2], p + 3);
                called = true;
            }
            break;
        case OI_AVRCP_GET_ITEM_ATTRIBUTES: {
            if (length < 12) {
                OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                                  "Invalid length for getItemAttributes: %d (expecting more or equal to 12)",
                                  length);
                reject = 1;
                break;
            }
            const OI_UINT8 count = p[11];
            const OI_UINT32* ids = nullptr;
            if (count != 0 && count != 0xFF) {
                if (length != 12u + 4u * count || count > kMaxIds32) {
                    OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Invalid attribute count for getItemAttributes: %d",
                                      count);
                    reject = 2;
                    break;
                }
                OI_UINT32* w = reinterpret_cast<OI_UINT32*>(avrcp.b->work);
                for (OI_UINT8 i = 0; i < count; ++i) w[i] = avrcpGet32(p + 12 + 4 * i);
                ids = w;
            }
            if (m && m->getItemAttributes) {
                m->getItemAttributes(addr, label, p[0], p + 1, avrcpGet16(p + 9), count, ids);
                called = true;
            }
            break;
        }
        case OI_AVRCP_SEARCH: {
            if (length < 4) {
                OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                                  "Invalid length for search: %d (expecting more or equal to 4)", length);
                reject = 1;
                break;
            }
            // The string must lie within the parameters.
            const OI_UINT16 n = avrcpGet16(p + 2);
            if (n > length - 4) {
                reject = 1;
                break;
            }
            if (m && m->search) {
                m->search(addr, label, avrcpGet16(p), n, p + 4);
                called = true;
            }
            break;
        }
        default:
            OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "PDU 0x%x shouldn't be sent on the browsing channel", pdu);
            reject = 0;
            break;
    }
    if (reject == 0xFF && !called) reject = 3;
    if (reject != 0xFF) generalReject(addr, label, reject);
}

// ---- Target API ---------------------------------------------------------------------------------

namespace {

constexpr OI_DATAELEM kTgClasses[1] = {OI_ELEMENT_UUID32(0x110C)};
constexpr OI_DATAELEM kL2capBrowsing[2] = {OI_ELEMENT_UUID32(0x0100), OI_ELEMENT_UINT16(0x001B)};
constexpr OI_DATAELEM kBrowsingProtocols[2] = {OI_ELEMENT_SEQ(kL2capBrowsing, 2),
                                               OI_ELEMENT_SEQ(kAvrcpAvctpVersion, 2)};
constexpr OI_DATAELEM kAdditional[1] = {OI_ELEMENT_SEQ(kBrowsingProtocols, 2)};

void setTarget(AvrcpRole* role, const OI_AVRCPTarget_CALLBACKS* callbacks) {
    avrcp.b->target = role;
    avrcp.b->targetCb = callbacks;
    avrcp.b->targetCommand = role ? AVRCP_TargetCommand : nullptr;
    avrcp.b->targetBrowsing = role ? AVRCP_TargetBrowsing : nullptr;
}

}  // namespace

OI_STATUS OI_AVRCPTarget_Register(const OI_AVRCPTarget_CALLBACKS* callbacks, OI_UINT16 features,
                                  const OI_BYTE* companyId, const OI_AVRCP_SDP_ATTRIBUTES* attributes) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!callbacks || !attributes) return OI_STATUS_INVALID_PARAMETERS;
    if (avrcp.b->target) return OI_STATUS_ALREADY_REGISTERED;
    AvrcpRole* role = AVRCP_NewRole();
    if (!role) return OI_STATUS_OUT_OF_MEMORY;
    for (int i = 0; i < 3; ++i) role->companyId[i] = companyId ? companyId[i] : 0xFF;
    const OI_CONFIG_AVRCP* config = AVRCP_Config();
    const OI_UINT16 configured = config ? config->maxResponseSize : 512;
    role->maxOperands = configured >= 17 && configured <= 511 ? configured : OI_AVRCP_MAX_OPERANDS;
    OI_UINT16 n = 0;
    role->attributes[n++] = {0x0001, OI_ELEMENT_SEQ(kTgClasses, 1)};
    role->attributes[n++] = {0x0004, OI_ELEMENT_SEQ(kAvrcpProtocols, 2)};
    // The browsing channel is announced only where the features offer it (AVRCP 1.6, section
    // 8): a record that names its PSM without the bit contradicts itself.
    if (features & OI_AVRCP_FEATURE_BROWSING)
        role->attributes[n++] = {0x000D, OI_ELEMENT_SEQ(kAdditional, 1)};
    role->attributes[n++] = {0x0009, OI_ELEMENT_SEQ(kAvrcpProfiles, 1)};
    role->attributes[n++] = {0x0311, OI_ELEMENT_UINT16(features)};
    return AVRCP_StartRole(role, n, attributes,
                           [callbacks](AvrcpRole* r) { setTarget(r, r ? callbacks : nullptr); });
}

OI_STATUS OI_AVRCPTarget_Deregister(void) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    return AVRCP_StopRole(avrcp.b->target, avrcp.b->controller,
                          [](AvrcpRole*) { setTarget(nullptr, nullptr); });
}

OI_STATUS OI_AVRCPTarget_SendResponse(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr || !frame || !(frame->ctype & 8)) return OI_STATUS_INVALID_PARAMETERS;
    return AVRCP_SendFrame(addr, label, frame);
}

OI_STATUS OI_AVRCPTarget_SendPassThroughResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 code,
                                                 OI_UINT8 operation) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr || !(code & 8)) return OI_STATUS_INVALID_PARAMETERS;
    const OI_BYTE operands[2] = {operation, 0};
    OI_AVRCP_FRAME f = {code, OI_AVRCP_SUBUNIT_PANEL, 0, OI_AVRCP_OPCODE_PASS_THROUGH, operands, 2};
    return AVRCP_SendFrame(addr, label, &f);
}

OI_STATUS OI_AVRCPTarget_SendSimpleMetaResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu,
                                                OI_STATUS status) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    const OI_UINT8 code = status == OI_OK                      ? OI_AVRCP_RSP_ACCEPTED
                          : status == OI_AVRCP_NOT_IMPLEMENTED ? OI_AVRCP_RSP_NOT_IMPLEMENTED
                                                               : OI_AVRCP_RSP_REJECTED;
    const OI_BYTE error = errorOctet(status);
    OI_STATUS s = sendMetaFrame(addr, label, code, pdu, OI_AVRCP_PACKET_SINGLE, &error,
                                code == OI_AVRCP_RSP_REJECTED ? 1 : 0);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_AVRCP, s, "Failed to send Simple Meta Response %!", s);
    return s;
}

OI_STATUS OI_AVRCPTarget_GetCompanyIdsResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                               const OI_UINT32* ids) {
    if (count == 0 || !ids) return OI_STATUS_INVALID_PARAMETERS;
    return listResponse(addr, label, 0x10, 2, ids, count);
}

OI_STATUS OI_AVRCPTarget_GetEventsSupportedResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                    const OI_BYTE* events) {
    // Two events are the least a target supports.
    if (count < 2 || !events) return OI_STATUS_INVALID_PARAMETERS;
    return listResponse(addr, label, 0x10, 3, events, count);
}

OI_STATUS OI_AVRCPTarget_ListPlayerAttributesResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                      const OI_BYTE* attributes) {
    return listResponse(addr, label, 0x11, 0xFFFF, attributes, count);
}

OI_STATUS OI_AVRCPTarget_ListPlayerAttributeValuesResponse(const BD_ADDR* addr, OI_UINT8 label,
                                                           OI_UINT8 count, const OI_BYTE* values) {
    return listResponse(addr, label, 0x12, 0xFFFF, values, count);
}

OI_STATUS OI_AVRCPTarget_GetPlayerAttributeValuesResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                          const OI_BYTE* pairs) {
    return listResponse(addr, label, 0x13, 0xFFFF, pairs, count);
}

OI_STATUS OI_AVRCPTarget_GetElementAttributesResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 count,
                                                      const OI_AVRCP_ELEMENT_ATTRIBUTE* attributes) {
    if (attributes)
        for (OI_UINT8 i = 0; i < count; ++i)
            if (attributes[i].length && !attributes[i].value) return OI_STATUS_INVALID_PARAMETERS;
    return listResponse(addr, label, 0x20, 0xFFFF, attributes, count);
}

OI_STATUS OI_AVRCPTarget_GetPlayStatusResponse(const BD_ADDR* addr, OI_UINT8 label,
                                               const OI_AVRCP_PLAY_STATUS* status) {
    if (!avrcp.initialized || !avrcp.b->target) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Failed to Send Response, AVRCP is not registered!");
        return OI_AVRCP_RESPONSE_INTERNAL_ERROR;
    }
    if (!addr || !status) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE params[9];
    Out out{params, 0, 9};
    out.u32(status->songLength);
    out.u32(status->songPosition);
    out.u8(status->playStatus);
    return sendMetaFrame(addr, label, OI_AVRCP_RSP_STABLE, 0x30, OI_AVRCP_PACKET_SINGLE, params, out.n);
}

OI_STATUS OI_AVRCPTarget_SendNotificationResponse(const BD_ADDR* addr, OI_UINT8 label, OI_BOOL changed,
                                                  const OI_AVRCP_EVENT* event) {
    if (!avrcp.initialized || !avrcp.b->target) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP, "Failed to Send Response, AVRCP is not registered!");
        return OI_AVRCP_RESPONSE_INTERNAL_ERROR;
    }
    if (!addr || !event) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE params[OI_AVRCP_MAX_OPERANDS];
    Out out{params, 0, paramLimit()};
    out.u8(event->eventId);
    switch (event->eventId) {
        case 0x01:
        case 0x06:
        case 0x07:
        case 0x0D:
            out.u8(event->value);
            break;
        case 0x02:
            for (int i = 0; i < 8; ++i) out.u8(event->identifier[i]);
            break;
        case 0x05:
            out.u32(event->value32);
            break;
        case 0x08:
            if (!out.room(OI_UINT16(1 + 2 * event->count)) || (event->count && !event->pairs))
                return OI_STATUS_INVALID_PARAMETERS;
            out.u8(event->count);
            for (OI_UINT16 i = 0; i < 2u * event->count; ++i) out.u8(event->pairs[i]);
            break;
        case 0x0B:
            out.u16(event->playerId);
            out.u16(event->uidCounter);
            break;
        case 0x0C:
            out.u16(event->uidCounter);
            break;
        case 0x03:
        case 0x04:
        case 0x09:
        case 0x0A:
            break;
        default:
            return OI_STATUS_INVALID_PARAMETERS;
    }
    return sendMetaFrame(addr, label, changed ? OI_AVRCP_RSP_CHANGED : OI_AVRCP_RSP_INTERIM, 0x31,
                         OI_AVRCP_PACKET_SINGLE, params, out.n);
}

OI_STATUS OI_AVRCPTarget_SendContinuingResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu,
                                                const OI_AVRCP_CONTINUATION_DATA* data) {
    if (!avrcp.initialized || !avrcp.b->target) return OI_STATUS_INVALID_STATE;
    if (!listPdu(pdu)) return OI_AVRCP_NOT_IMPLEMENTED;
    AvrcpEntry* e = addr ? targetEntry(addr) : nullptr;
    AvrcpContinuation* c = e ? e->continuation : nullptr;
    if (!c || c->pdu != pdu) return OI_STATUS_INTERNAL_ERROR;
    if (c->itemsSent > c->total) {
        OI_LOG_ERROR_TEXT(OI_MODULE_AVRCP,
                          "AVRCP internal error: total attr count %d less than current attr index %d!",
                          c->total, c->itemsSent);
        return OI_STATUS_INTERNAL_ERROR;
    }
    if (data && data->items) c->items = data->items;
    if (data && data->texts) c->texts = data->texts;
    OI_BYTE params[OI_AVRCP_MAX_OPERANDS];
    Out out{params, 0, paramLimit()};
    const bool all =
        emitItems(pdu, c->capabilityOrAttribute, c->items, c->total, &c->itemsSent, &c->offsetInItem, &out);
    OI_STATUS s = sendMetaFrame(addr, label, OI_AVRCP_RSP_STABLE, pdu,
                                all ? OI_AVRCP_PACKET_END : OI_AVRCP_PACKET_CONTINUE, params, out.n);
    if (s != OI_OK) return s;
    if (!all) return OI_AVRCP_RESPONSE_PACKET_OVERFLOW;
    AVRCP_FreeContinuation(e);
    return OI_OK;
}

OI_STATUS OI_AVRCPTarget_SendVendorUniqueResponse(const BD_ADDR* addr, OI_UINT8 label, OI_UINT16 id,
                                                  OI_BOOL pressed, OI_UINT8 code) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr || !(code & 8)) return OI_STATUS_INVALID_PARAMETERS;
    const OI_BYTE operands[7] = {
        OI_BYTE(pressed ? 0x7E : 0xFE), 5, 0x00, 0x19, 0x58, OI_BYTE(id >> 8), OI_BYTE(id)};
    OI_AVRCP_FRAME f = {code, OI_AVRCP_SUBUNIT_PANEL, 0, OI_AVRCP_OPCODE_PASS_THROUGH, operands, 7};
    return AVRCP_SendFrame(addr, label, &f);
}

OI_STATUS OI_AVRCPTarget_SendBrowsingResponse(const BD_ADDR* addr, OI_UINT8 label, const OI_BYTE* data,
                                              OI_UINT16 length) {
    if (!avrcp.initialized) return OI_STATUS_INVALID_STATE;
    if (!addr || !data || length == 0) return OI_STATUS_INVALID_PARAMETERS;
    OI_BYTE* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!copy) return OI_STATUS_OUT_OF_MEMORY;
    memcpy(copy, data, length);
    OI_STATUS s = OI_AVCTP_BrowsingSend(addr, OI_AVRCP_PID, label, OI_AVCTP_TYPE_RSP, copy, length);
    if (s != OI_OK) OI_Free(copy);
    return s;
}
