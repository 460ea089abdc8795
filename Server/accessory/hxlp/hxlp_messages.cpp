// The accessory control protocol's messages: building what the host sends, and the receiver
// that reads what an accessory sends. Everything read here comes from the accessory: every
// count and length is checked against the bytes the message holds before anything is
// allocated or copied.

#include <cstring>

#include "Server/accessory/hxlp/hxlp.h"
#include "Server/accessory/hxlp/hxlp_internal.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT8 M = OI_MODULE_HXLP;
// Repeated malformed messages ask the controller for a capture at most this often.
constexpr OI_UINT64 kCaptureIntervalMs = 60000;

struct HXLPMessagesState {
    OI_BOOL captured;
    OI_UINT64 lastCaptureMs;
};
HXLPMessagesState g;

// ---- Writing --------------------------------------------------------------------------

class Writer {
  public:
    OI_STATUS start(HXLP_MESSAGE* out, OI_UINT16 opcode, OI_UINT32 length) {
        if (!out) return OI_STATUS_INVALID_PARAMETERS;
        out->bytes = nullptr;
        out->length = 0;
        if (length > 0xFFFF) return OI_STATUS_INVALID_PARAMETERS;
        out->bytes = static_cast<OI_BYTE*>(OI_Malloc(length));
        if (!out->bytes) return OI_STATUS_OUT_OF_MEMORY;
        out->length = static_cast<OI_UINT16>(length);
        p_ = out->bytes;
        u16(opcode);
        return OI_OK;
    }
    void u8(OI_UINT8 v) { *p_++ = v; }
    void u16(OI_UINT16 v) {
        u8(static_cast<OI_UINT8>(v));
        u8(static_cast<OI_UINT8>(v >> 8));
    }
    void u32(OI_UINT32 v) {
        u16(static_cast<OI_UINT16>(v));
        u16(static_cast<OI_UINT16>(v >> 16));
    }
    void addr(const BD_ADDR* a) { p_ = OI_MemCopyReverse(p_, a->addr, OI_BD_ADDR_BYTE_SIZE); }
    void bytes(const OI_BYTE* b, OI_UINT16 n) {
        if (n) std::memcpy(p_, b, n);
        p_ += n;
    }

  private:
    OI_BYTE* p_ = nullptr;
};

// ---- Reading --------------------------------------------------------------------------

class Reader {
  public:
    Reader(const OI_BYTE* data, OI_UINT16 length) : p_(data), left_(length) {}
    OI_UINT16 left() const { return left_; }
    bool has(OI_UINT32 n) const { return left_ >= n; }
    const OI_BYTE* here() const { return p_; }
    OI_UINT8 u8() { return static_cast<OI_UINT8>(take(1) ? p_[-1] : 0); }
    OI_UINT16 u16() { return take(2) ? static_cast<OI_UINT16>(p_[-2] | (p_[-1] << 8)) : 0; }
    OI_UINT32 u32() {
        if (!take(4)) return 0;
        return static_cast<OI_UINT32>(p_[-4]) | (static_cast<OI_UINT32>(p_[-3]) << 8) |
               (static_cast<OI_UINT32>(p_[-2]) << 16) | (static_cast<OI_UINT32>(p_[-1]) << 24);
    }
    BD_ADDR addr() {
        BD_ADDR a{};
        if (take(OI_BD_ADDR_BYTE_SIZE)) OI_MemCopyReverse(a.addr, p_ - OI_BD_ADDR_BYTE_SIZE, OI_BD_ADDR_BYTE_SIZE);
        return a;
    }
    void skip(OI_UINT16 n) { take(n); }

  private:
    // An absent field reads as 0 and takes nothing.
    bool take(OI_UINT32 n) {
        if (left_ < n) return false;
        p_ += n;
        left_ = static_cast<OI_UINT16>(left_ - n);
        return true;
    }
    const OI_BYTE* p_;
    OI_UINT16 left_;
};

// A message shorter than its required fields: dropped, logged, and at most one controller
// capture a minute, so an accessory that keeps sending them cannot flood the captures.
void malformed(OI_UINT16 opcode, OI_UINT16 length) {
    OI_LOG_ERROR_TEXT(M, "Malformed HXLP message opcode=%d length=%d", opcode, length);
    const OI_UINT64 now = OI_Time_NowMs();
    if (g.captured && now - g.lastCaptureMs < kCaptureIntervalMs) return;
    g.captured = TRUE;
    g.lastCaptureMs = now;
    OI_AssertCapture();
}

// Each opcode's reader: TRUE when its entry ran. `ok` goes FALSE for a malformed message.
struct Parse {
    const BD_ADDR* addr;
    const HXLP_CALLBACKS* cb;
    Reader r;
    bool ok = true;

    bool need(OI_UINT32 n) {
        if (!r.has(n)) ok = false;
        return ok;
    }

    bool capabilities() {
        const OI_UINT8 count = r.u8();
        // Every item takes at least its type byte.
        if (count > r.left()) {
            ok = false;
            return false;
        }
        HXLP_CAPABILITY* items = nullptr;
        if (count) {
            items = static_cast<HXLP_CAPABILITY*>(OI_Calloc(sizeof(HXLP_CAPABILITY) * count));
            if (!items) {
                OI_LOG_ERROR_TEXT(M, "HXLP_MSG_CAPABILITIES_RESP Could not allocate %d bytes",
                                  static_cast<int>(sizeof(HXLP_CAPABILITY) * count));
                return false;
            }
        }
        for (OI_UINT8 i = 0; i < count && r.has(1); ++i) {
            const OI_UINT8 type = r.here()[0];
            const OI_UINT8 valueBytes = type == 1 || type == 2 ? 1 : type == 4 ? 4 : 0;
            // An item cut short is left as type 0, value 0, like the ones the message lacks.
            if (!r.has(1u + valueBytes)) break;
            r.skip(1);
            items[i].type = type;
            items[i].value = valueBytes == 1 ? r.u8() : valueBytes == 4 ? r.u32() : 0;
        }
        if (!cb->capabilities) {
            OI_Free(items);
            return false;
        }
        cb->capabilities(addr, count, items);
        return true;
    }

    bool batteryInfo() {
        const OI_UINT8 count = r.u8();
        if (count == 0) {
            OI_LOG_ERROR_TEXT(M, "BATT_INFO_MSG_BATT_INFO: count = 0");
            return false;
        }
        // Only complete reports go on: a missing one would read as a battery at 0 %.
        const OI_UINT16 complete = r.left() / sizeof(HXLP_BATTERY_REPORT) < count
                                       ? static_cast<OI_UINT16>(r.left() / sizeof(HXLP_BATTERY_REPORT))
                                       : count;
        if (complete == 0) {
            ok = false;
            return false;
        }
        if (complete < count) OI_LOG_ERROR_TEXT(M, "BATT_INFO_MSG_BATT_INFO: %d of %d reports complete", complete, count);
        const size_t size = sizeof(HXLP_BATTERY_REPORT) * complete;
        auto* reports = static_cast<HXLP_BATTERY_REPORT*>(OI_Malloc(size));
        if (!reports) {
            OI_LOG_ERROR_TEXT(M, "BATT_INFO_MSG_BATT_INFO Could not allocate %d bytes", static_cast<int>(size));
            return false;
        }
        std::memcpy(reports, r.here(), size);
        if (cb->batteryInfo) cb->batteryInfo(addr, static_cast<OI_UINT8>(complete), reports);
        OI_Free(reports);
        return cb->batteryInfo != nullptr;
    }

    bool inEarState() {
        // Always the first two payload bytes, whatever follows them.
        const OI_BYTE states[2] = {r.u8(), r.u8()};
        if (!cb->inEarState) return false;
        cb->inEarState(addr, states);
        return true;
    }

    bool roleState() {
        const OI_BYTE roles[4] = {r.u8(), r.u8(), r.u8(), r.u8()};
        if (!cb->roleState) return false;
        cb->roleState(addr, roles);
        return true;
    }

    bool controlCommand() {
        if (!need(5)) return false;
        const OI_UINT8 type = r.u8();
        const OI_UINT32 value = r.u32();
        if (!cb->controlCommand) return false;
        cb->controlCommand(addr, type, value);
        return true;
    }

    bool opcode11() {
        if (!need(2)) return false;
        const OI_UINT8 first = r.u8();
        const OI_UINT8 count = r.u8();
        if (!need(static_cast<OI_UINT32>(count) * OI_BD_ADDR_BYTE_SIZE)) return false;
        BD_ADDR* list = nullptr;
        if (count) {
            list = static_cast<BD_ADDR*>(OI_Malloc(sizeof(BD_ADDR) * count));
            if (!list) return false;
            for (OI_UINT8 i = 0; i < count; ++i) list[i] = r.addr();
        }
        if (cb->opcode11) cb->opcode11(addr, first, count, list);
        OI_Free(list);
        return cb->opcode11 != nullptr;
    }

    bool opcode12() {
        if (!need(OI_BD_ADDR_BYTE_SIZE)) return false;
        const BD_ADDR target = r.addr();
        const OI_UINT8 first = r.u8();
        const OI_UINT8 second = r.u8();
        if (!cb->opcode12) return false;
        cb->opcode12(addr, &target, first, second);
        return true;
    }

    bool streamState() {
        if (!need(OI_BD_ADDR_BYTE_SIZE)) return false;
        const BD_ADDR target = r.addr();
        const OI_UINT8 state = r.u8();
        if (!cb->streamState) return false;
        cb->streamState(addr, &target, state);
        return true;
    }

    bool opcode17() {
        if (!need(OI_BD_ADDR_BYTE_SIZE + 2)) return false;
        const BD_ADDR target = r.addr();
        const OI_UINT16 length = r.u16();
        if (!need(length)) return false;
        if (!cb->opcode17) return false;
        OI_BYTE* copy = nullptr;
        if (length) {
            copy = static_cast<OI_BYTE*>(OI_Malloc(length));
            if (!copy) return false;
            std::memcpy(copy, r.here(), length);
        }
        cb->opcode17(addr, &target, length, copy);
        OI_Free(copy);
        return true;
    }

    bool addressAndByte(void (*entry)(const BD_ADDR*, const BD_ADDR*, OI_UINT8)) {
        if (!need(OI_BD_ADDR_BYTE_SIZE + 1)) return false;
        const BD_ADDR target = r.addr();
        const OI_UINT8 value = r.u8();
        if (!entry) return false;
        entry(addr, &target, value);
        return true;
    }

    bool opcode21() {
        if (!need(OI_BD_ADDR_BYTE_SIZE)) return false;
        const BD_ADDR target = r.addr();
        if (!cb->opcode21) return false;
        cb->opcode21(addr, &target);
        return true;
    }

    bool customMessage() {
        const OI_UINT16 type = r.u16();
        const OI_UINT16 length = r.u16();
        if (!need(length)) return false;
        if (!cb->customMessage) return false;
        OI_BYTE* copy = nullptr;
        if (length) {
            copy = static_cast<OI_BYTE*>(OI_Malloc(length));
            if (!copy) return false;
            std::memcpy(copy, r.here(), length);
        }
        cb->customMessage(addr, type, length, copy);
        OI_Free(copy);
        return true;
    }

    bool tapInterval() {
        const OI_UINT32 value = r.u32();
        if (!cb->tapInterval) return false;
        cb->tapInterval(addr, value);
        return true;
    }

    bool opcode48() {
        if (!need(2)) return false;
        const OI_UINT16 value = r.u16();
        if (!cb->opcode48) return false;
        cb->opcode48(addr, value);
        return true;
    }

    bool keys(OI_UINT8 flag) {
        if (!need(1)) return false;
        const OI_UINT8 count = r.u8();
        // Each entry holds at least its two words.
        if (!need(static_cast<OI_UINT32>(count) * 4)) return false;
        HXLP_KEY_ENTRY* entries = nullptr;
        if (count) {
            entries = static_cast<HXLP_KEY_ENTRY*>(OI_Calloc(sizeof(HXLP_KEY_ENTRY) * count));
            if (!entries) return false;
        }
        OI_UINT8 made = 0;
        bool complete = true;
        for (; made < count; ++made) {
            if (!r.has(4)) {
                complete = false;
                break;
            }
            entries[made].keyType = r.u16();
            entries[made].keyLength = r.u16();
            if (!r.has(entries[made].keyLength)) {
                complete = false;
                break;
            }
            if (entries[made].keyLength) {
                auto* key = static_cast<OI_BYTE*>(OI_Malloc(entries[made].keyLength));
                if (!key) break;
                std::memcpy(key, r.here(), entries[made].keyLength);
                entries[made].key = key;
                r.skip(entries[made].keyLength);
            }
        }
        const bool deliver = made == count && cb->keyUpdate;
        if (!complete) ok = false;
        if (deliver) cb->keyUpdate(addr, count, entries, flag);
        for (OI_UINT8 i = 0; i < count; ++i) {
            if (entries[i].key) {
                // Key material does not linger in freed memory.
                std::memset(const_cast<OI_BYTE*>(entries[i].key), 0, entries[i].keyLength);
                OI_Free(const_cast<OI_BYTE*>(entries[i].key));
            }
        }
        OI_Free(entries);
        return deliver;
    }

    bool opcode64() {
        if (!need(6)) return false;
        const OI_UINT16 first = r.u16();
        const OI_UINT16 second = r.u16();
        const OI_UINT16 third = r.u16();
        if (first == 0 || !cb->opcode64) return false;
        cb->opcode64(addr, first, second, third);
        return true;
    }
};

}  // namespace

void HXLP_MessagesReset(void) { g = HXLPMessagesState{}; }

OI_BOOL HXLP_ParseMessage(const BD_ADDR* addr, const OI_BYTE* data, OI_UINT16 length,
                          const HXLP_CALLBACKS* callbacks) {
    if (!addr || !callbacks || (length && !data)) return FALSE;
    const OI_UINT16 opcode = length >= 2 ? static_cast<OI_UINT16>(data[0] | (data[1] << 8)) : 0;
    Parse p{addr, callbacks, Reader(length >= 2 ? data + 2 : data, length >= 2 ? static_cast<OI_UINT16>(length - 2) : 0)};
    bool called = false;
    switch (opcode) {
        case HXLP_OP_CAPABILITIES: called = p.capabilities(); break;
        case HXLP_OP_BATTERY_INFO: called = p.batteryInfo(); break;
        case HXLP_OP_IN_EAR_STATE: called = p.inEarState(); break;
        case HXLP_OP_ROLE_STATE: called = p.roleState(); break;
        case HXLP_OP_CONTROL_COMMAND: called = p.controlCommand(); break;
        case HXLP_OP_11: called = p.opcode11(); break;
        case HXLP_OP_12: called = p.opcode12(); break;
        case HXLP_OP_STREAM_STATE: called = p.streamState(); break;
        case HXLP_OP_17: called = p.opcode17(); break;
        case HXLP_OP_EASY_PAIR_RESPONSE: called = p.addressAndByte(callbacks->easyPairResponse); break;
        case HXLP_OP_PAIR_STATE: called = p.opcode21(); break;
        case HXLP_OP_PAIR_STATUS: called = p.addressAndByte(callbacks->pairStatusResponse); break;
        case HXLP_OP_CUSTOM_MESSAGE: called = p.customMessage(); break;
        case HXLP_OP_TAP_INTERVAL: called = p.tapInterval(); break;
        case HXLP_OP_48: called = p.opcode48(); break;
        case HXLP_OP_KEYS: called = p.keys(0); break;
        case HXLP_OP_KEYS_UPDATE: called = p.keys(1); break;
        case HXLP_OP_64: called = p.opcode64(); break;
        default: break;
    }
    if (!p.ok) malformed(opcode, length);
    return called ? TRUE : FALSE;
}

// ---- Builders -------------------------------------------------------------------------

OI_STATUS HXLP_BuildControlCommand(HXLP_MESSAGE* out, OI_UINT8 type, OI_UINT32 value) {
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_CONTROL_COMMAND, 7);
    if (!OI_SUCCESS(s)) return s;
    w.u8(type);
    w.u32(value);
    return OI_OK;
}

OI_STATUS HXLP_BuildOpcode13(HXLP_MESSAGE* out) {
    Writer w;
    return w.start(out, HXLP_OP_13, 2);
}

OI_STATUS HXLP_BuildNotificationMasks(HXLP_MESSAGE* out, OI_UINT16 firstMask, OI_UINT16 secondMask) {
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_NOTIFICATION_MASKS, 6);
    if (!OI_SUCCESS(s)) return s;
    w.u16(firstMask);
    w.u16(secondMask);
    return OI_OK;
}

OI_STATUS HXLP_BuildStoreLinkKey(HXLP_MESSAGE* out, const BD_ADDR* target, OI_UINT8 length, const OI_BYTE* bytes) {
    if (!target || (length && !bytes)) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_STORE_LINK_KEY, 9u + length);
    if (!OI_SUCCESS(s)) return s;
    w.addr(target);
    w.u8(length);
    w.bytes(bytes, length);
    return OI_OK;
}

OI_STATUS HXLP_BuildAddressList(HXLP_MESSAGE* out, OI_UINT8 count, const BD_ADDR* addresses) {
    if (count && !addresses) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_ADDRESS_LIST, 3u + 6u * count);
    if (!OI_SUCCESS(s)) return s;
    w.u8(count);
    for (OI_UINT8 i = 0; i < count; ++i) w.addr(&addresses[i]);
    return OI_OK;
}

OI_STATUS HXLP_BuildPairStateRequest(HXLP_MESSAGE* out, const BD_ADDR* target) {
    if (!target) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_PAIR_STATE, 8);
    if (!OI_SUCCESS(s)) return s;
    w.addr(target);
    return OI_OK;
}

OI_STATUS HXLP_BuildAddressStatus(HXLP_MESSAGE* out, const BD_ADDR* target, OI_UINT8 value) {
    if (!target) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_PAIR_STATUS, 9);
    if (!OI_SUCCESS(s)) return s;
    w.addr(target);
    w.u8(value);
    return OI_OK;
}

OI_STATUS HXLP_BuildCustomMessage(HXLP_MESSAGE* out, OI_UINT16 type, OI_UINT16 length, const OI_BYTE* bytes) {
    if (length && !bytes) return OI_STATUS_INVALID_PARAMETERS;
    // Type 4 names the bud it is for in its first byte.
    if (type == 4 && length > 1 && bytes[0] != 1 && bytes[0] != 2) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_CUSTOM_MESSAGE, 6u + length);
    if (!OI_SUCCESS(s)) return s;
    w.u16(type);
    w.u16(length);
    w.bytes(bytes, length);
    return OI_OK;
}

OI_STATUS HXLP_BuildDeviceName(HXLP_MESSAGE* out, OI_UINT8 value, OI_UINT16 length, const OI_BYTE* bytes) {
    if (length && !bytes) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_DEVICE_NAME, 5u + length);
    if (!OI_SUCCESS(s)) return s;
    w.u8(value);
    w.u16(length);
    w.bytes(bytes, length);
    return OI_OK;
}

OI_STATUS HXLP_BuildOpcode48(HXLP_MESSAGE* out, OI_UINT16 value) {
    if (value == 0) return OI_STATUS_INVALID_PARAMETERS;
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_48, 4);
    if (!OI_SUCCESS(s)) return s;
    w.u16(value);
    return OI_OK;
}

OI_STATUS HXLP_BuildKeys(HXLP_MESSAGE* out, OI_UINT8 count, const HXLP_KEY_ENTRY* entries) {
    if (count == 0 || !entries) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT32 length = 3;
    for (OI_UINT8 i = 0; i < count; ++i) {
        if (entries[i].keyLength && !entries[i].key) return OI_STATUS_INVALID_PARAMETERS;
        length += 4u + entries[i].keyLength;
    }
    Writer w;
    const OI_STATUS s = w.start(out, HXLP_OP_KEYS, length);
    if (!OI_SUCCESS(s)) return s;
    w.u8(count);
    for (OI_UINT8 i = 0; i < count; ++i) {
        w.u16(entries[i].keyType);
        w.u16(entries[i].keyLength);
        w.bytes(entries[i].key, entries[i].keyLength);
    }
    return OI_OK;
}
