/*
 * Takes each packet the transport hands up, sorts it by type, and turns HCI events into arrays of
 * parameter slots for the owner of the event. An event goes from OI_HCIIfc_DataReceived to
 * OI_HCI_EventReceived, is unpacked by its descriptor's format string or by a function of its own,
 * and mostly ends in OI_HCI_DispatchEvent, which picks an LE function, a hook or a registered
 * handler. Entries waiting in the expected-event queue are matched before the handlers run. Many
 * slots are pointers into the event buffer or into locals on the stack, so they hold only for the
 * length of the handler call. Handlers, the link hook and the last header live in one static
 * record without a lock of its own.
 */
#include "stack/hci/hci_recv.h"

#include <string.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/hci_tables.h"
#include "stack/hci/hci_trace.h"
#include "stack/hci/hci_trace_secrets.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"

namespace {

// The event handlers by slot, the link-added hook and the last header seen.
struct RecvState {
    // Indexed by slot, not by event code. A null entry is allowed: callSlot then drops the event
    // without a log line.
    OI_HCI_EVENT_HANDLER handlers[OI_HCIEV_SLOT_COUNT];
    // Asked in connectionComplete before a new SCO record is tied to its ACL link. Null counts as
    // consent; any result but OI_OK leaves the record without the tie.
    OI_HCI_LINK_ADDED linkAdded;
    // The packet type, then the first four bytes of the packet.
    OI_BYTE lastHeader[5];
    bool inquiryRssiLengthLogged;  // Inquiry Result with RSSI of 15 bytes a response, said once
} g;
// What pointer slots aim at when an event has no bytes for them, so that a handler can read
// without a null check. 256 bytes cover the longest field, the 248 of letter 'n'.
const OI_BYTE zeros[256] = {};

// Result of unpack when the bytes run out and no earlier status in the event reported a failure.
constexpr OI_STATUS kBadEventParmLen = 608;
// Result of unpack for a format letter it doesn't know: the table row is at fault, not the packet.
constexpr OI_STATUS kEventTableError = 620;
// Put in a status slot whose byte is missing after an earlier status in the same event has already
// failed.
constexpr OI_STATUS kFailMissingParams = 638;

// The fixed routing: event code to the owner's slot. Codes handled otherwise are not here.
struct Route {
    OI_UINT8 code;
    OI_UINT8 slot;
};
// The three inquiry result codes share one slot, which is one reason why handlers are given the
// event code as well as the slots.
constexpr Route routes[] = {
    {0x01, OI_HCIEV_INQUIRY_COMPLETE},
    {0x02, OI_HCIEV_INQUIRY_RESULT},
    {0x22, OI_HCIEV_INQUIRY_RESULT},
    {0x2F, OI_HCIEV_INQUIRY_RESULT},
    {0x03, OI_HCIEV_CONNECTION_COMPLETE},
    {0x04, OI_HCIEV_CONNECTION_REQUESTED},
    {0x05, OI_HCIEV_DISCONNECTION_COMPLETE},
    {0x06, OI_HCIEV_AUTHENTICATION_COMPLETE},
    {0x07, OI_HCIEV_REMOTE_NAME_REQUEST_COMPLETE},
    {0x08, OI_HCIEV_ENCRYPTION_CHANGE},
    {0x09, OI_HCIEV_CHANGE_LINK_KEY_COMPLETE},
    {0x0A, OI_HCIEV_MASTER_LINK_KEY_COMPLETE},
    {0x0B, OI_HCIEV_REMOTE_FEATURES_COMPLETE},
    {0x0C, OI_HCIEV_REMOTE_VERSION_COMPLETE},
    {0x10, OI_HCIEV_HARDWARE_ERROR},
    {0x12, OI_HCIEV_ROLE_CHANGE},
    {0x14, OI_HCIEV_MODE_CHANGE},
    {0x16, OI_HCIEV_PIN_CODE_REQUEST},
    {0x17, OI_HCIEV_LINK_KEY_REQUEST},
    {0x18, OI_HCIEV_LINK_KEY_NOTIFICATION},
    {0x19, OI_HCIEV_LOOPBACK_COMMAND},
    {0x1A, OI_HCIEV_DATA_BUFFER_OVERFLOW},
    {0x1B, OI_HCIEV_MAX_SLOTS_CHANGE},
    {0x1C, OI_HCIEV_CLOCK_OFFSET_COMPLETE},
    {0x1D, OI_HCIEV_PACKET_TYPE_CHANGED},
    {0x1E, OI_HCIEV_QOS_VIOLATION},
    {0x1F, OI_HCIEV_PAGE_SCAN_MODE_CHANGE},
    {0x20, OI_HCIEV_PAGE_SCAN_REP_MODE_CHANGE},
    {0x23, OI_HCIEV_REMOTE_EXT_FEATURES_COMPLETE},
    {0x2C, OI_HCIEV_SYNC_CONNECTION_COMPLETE},
    {0x2D, OI_HCIEV_SYNC_CONNECTION_CHANGED},
    {0x2E, OI_HCIEV_SNIFF_SUBRATING},
    {0x30, OI_HCIEV_KEY_REFRESH_COMPLETE},
    {0x31, OI_HCIEV_IO_CAPABILITY_REQUEST},
    {0x32, OI_HCIEV_IO_CAPABILITY_RESPONSE},
    {0x33, OI_HCIEV_USER_CONFIRMATION_REQUEST},
    {0x34, OI_HCIEV_USER_PASSKEY_REQUEST},
    {0x35, OI_HCIEV_REMOTE_OOB_DATA_REQUEST},
    {0x36, OI_HCIEV_SIMPLE_PAIRING_COMPLETE},
    {0x38, OI_HCIEV_LINK_SUPERVISION_TIMEOUT_CHANGED},
    {0x39, OI_HCIEV_ENHANCED_FLUSH_COMPLETE},
    {0x3B, OI_HCIEV_USER_PASSKEY_NOTIFICATION},
    {0x3C, OI_HCIEV_KEYPRESS_NOTIFICATION},
    {0x3D, OI_HCIEV_REMOTE_HOST_FEATURES},
    {0x57, OI_HCIEV_AUTH_PAYLOAD_TIMEOUT},
    {0xFE, OI_HCIEV_EVENT_FE},
};

// The routes by event code, looked up once an event rather than searched.
constexpr OI_UINT8 kNoRoute = 0xFF;
static_assert(OI_HCIEV_SLOT_COUNT < kNoRoute, "slots fit below the no-route mark");
// The codes dispatchedByCode looks at before the route; every other code goes straight to its
// route. Kept beside that function's switch: a case there needs its code here.
constexpr OI_UINT8 codesLookedAt[] = {0x05, 0x08, 0x0C, 0x30, 0x0D, 0x21, 0x11, 0x15, 0x0E, 0x0F, 0x13, 0x47};
// Both arrays have 256 entries, so an event code of one byte can index them without a range check.
struct RouteTable {
    OI_UINT8 slot[256];
    bool lookedAt[256];
};
// Runs at compile time, so the table is ready before any packet can arrive. The fill with kNoRoute
// is needed because a zeroed entry would read as slot number 0 rather than as no route.
constexpr RouteTable makeRouteTable() {
    RouteTable t{};
    for (OI_UINT8& s : t.slot) s = kNoRoute;
    // Backwards, so that the first route of a code wins as in a search.
    for (size_t i = sizeof routes / sizeof routes[0]; i-- > 0;) t.slot[routes[i].code] = routes[i].slot;
    for (OI_UINT8 code : codesLookedAt) t.lookedAt[code] = true;
    return t;
}
constexpr RouteTable routeTable = makeRouteTable();

// Does not check the range of the slot: callers pass an OI_HCIEV constant or a value from the
// route table that is not kNoRoute.
void callSlot(OI_UINT8 slot, OI_UINT8 code, const OI_HCI_EVENT_PARAM* params, OI_UINT16 count) {
    if (g.handlers[slot]) g.handlers[slot](code, params, count);
}

// Reads n bytes, lowest first, as HCI sends its numbers; n may be at most 4, or the top bytes are
// shifted out. For the bytes 34 12 and n = 2 the loop starts at 0x12 and then makes 0x1234.
OI_UINT32 le(const OI_BYTE* p, int n) {
    OI_UINT32 v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// HCI sends an address lowest byte first and BD_ADDR keeps it highest first: wire bytes 66 55 44
// 33 22 11 become 11 22 33 44 55 66.
void reverseAddr(BD_ADDR* out, const OI_BYTE* wire) {
    for (int i = 0; i < OI_BD_ADDR_BYTE_SIZE; ++i) out->addr[i] = wire[OI_BD_ADDR_BYTE_SIZE - 1 - i];
}

// Width on the wire of one format letter. 0 means an unknown letter and makes unpack give up, so a
// new letter needs its width here as well as a case in unpack.
OI_UINT16 letterBytes(char c) {
    switch (c) {
        case '1':
        case 't':
        case 's':
            return 1;
        case '2':
        case 'h':
            return 2;
        case '3':
            return 3;
        case '4':
            return 4;
        case '8':
        case 'f':
            return 8;
        case 'a':
            return 6;
        case 'c':
            return 10;
        case 'k':
            return 16;
        case 'n':
            return 248;
        default:
            return 0;
    }
}

// The unpacked form of one event. Address slots point into the addr array of the same object, so
// it must stay in place until the handlers have returned, and a copy would still point at the
// first object. The two keys serve to find the waiting command in the expected-event queue.
struct Unpacked {
    // Zeros past what was read: a short event acted on (a disconnection still names its link)
    // must not hand on what the stack held before. Cleared two slots a store: every event comes
    // through here, and a block clear of the array (what `= {}` becomes) costs more than the
    // rest of unpacking a small event.
    Unpacked() {
        static_assert(OI_HCI_MAX_EVENT_PARAMS % 2 == 0, "slots are cleared in pairs");
        for (int i = 0; i < OI_HCI_MAX_EVENT_PARAMS; i += 2) {
            slots[i] = 0;
            slots[i + 1] = 0;
        }
    }
    OI_HCI_EVENT_PARAM slots[OI_HCI_MAX_EVENT_PARAMS];
    OI_UINT16 count = 0;
    // Room for two addresses; a third one in a format would overwrite the second.
    BD_ADDR addr[2] = {};
    // The last handle read, cut to 12 bits. It stays 0 for an event without a handle.
    OI_UINT16 handleKey = 0;
    // The first address read, or null for an event without one.
    const BD_ADDR* addrKey = nullptr;
};

// Reads the parameters by the row's letters. `params` points at the first parameter byte; the
// event buffer is writable so that a name can be terminated in place.
OI_STATUS unpack(const OI_HCI_EVENT_DESC* d, OI_BYTE* params, OI_UINT16 size, Unpacked* u) {
    OI_UINT16 at = 0;
    bool failed = false;
    int addrs = 0;
    const char* f = d->paramFormat ? d->paramFormat : "";
    // Letters past OI_HCI_MAX_EVENT_PARAMS are not read, which keeps the writes inside the slots
    // array.
    for (; *f && u->count < OI_HCI_MAX_EVENT_PARAMS; ++f) {
        OI_UINT16 n = letterBytes(*f);
        if (n == 0) {
            HCI_ASSERT();
            return kEventTableError;
        }
        // The count goes up before the length is checked, so after kBadEventParmLen it includes a
        // slot that was never filled. The callers that carry on after that error set the count
        // from the descriptor.
        OI_HCI_EVENT_PARAM& slot = u->slots[u->count++];
        // A controller may leave out the rest once it has reported a failure. For a format "s2",
        // the single byte 04 gives a failed status and a second slot of 0, with result OI_OK; the
        // single byte 00 gives kBadEventParmLen, as a successful event must be whole. The
        // subtraction is done in int and cannot wrap.
        if (size - at < n) {
            if (!failed) return kBadEventParmLen;
            // Letters that yield pointers get the zero block, while 'h' gets 0, a null record,
            // because zero bytes must not be taken for a connection.
            bool pointer = strchr("8facknh", *f) != nullptr && *f != 'h';
            slot = pointer ? (OI_HCI_EVENT_PARAM)zeros : (*f == 's' ? kFailMissingParams : 0);
            // Gives up any bytes left over. With one byte left, a '2' does not fit, and without
            // this line a following '1' would read that byte as its own value.
            at = size;
            continue;
        }
        const OI_BYTE* p = params + at;
        switch (*f) {
            case '1':
            case 't':
            case '2':
            case '3':
            case '4':
                slot = le(p, n);
                break;
            case 's':
                // Byte 0 is success. Anything else is mapped to a stack status, and the flag set
                // next allows the remaining fields to be missing.
                slot = p[0] ? OI_HCI_ErrorToStatus(p[0]) : OI_OK;
                if (p[0]) failed = true;
                break;
            case '8':
            case 'f':
            case 'c':
            case 'k':
                // Not copied: the slot points into the event buffer, and the bytes keep their wire
                // order.
                slot = (OI_HCI_EVENT_PARAM)p;
                break;
            case 'n':
                // Index 247 is the last of the 248 bytes just checked, so the write stays inside
                // the event. A name that fills all 248 bytes loses its last one.
                params[at + 247] = 0;
                slot = (OI_HCI_EVENT_PARAM)p;
                break;
            case 'a': {
                BD_ADDR* a = &u->addr[addrs < 2 ? addrs++ : 1];
                reverseAddr(a, p);
                if (!u->addrKey) u->addrKey = a;
                slot = (OI_HCI_EVENT_PARAM)a;
                break;
            }
            case 'h':
                // A handle takes the low 12 bits of its two bytes; 0x2041 on the wire is handle
                // 0x041. The same mask is used wherever this code reads a handle from raw bytes.
                u->handleKey = (OI_UINT16)(le(p, 2) & 0x0FFF);
                slot = (OI_HCI_EVENT_PARAM)OI_HCI_ConnectionFromHandle(u->handleKey);
                break;
        }
        at = (OI_UINT16)(at + n);
    }
    return OI_OK;
}

// ---- inquiry results ----

void inquiryResults(OI_UINT8 code, const OI_BYTE* p, OI_UINT16 len) {
    if (len < 1) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "handle_InquiryResult bad parm length: expected %d, got %d", 1, len);
        return;
    }
    OI_UINT8 n = p[0];
    OI_UINT16 each = 14;
    // Code 0x02 has a second reserved byte ahead of the class of device; code 0x22 has an RSSI
    // byte at the end instead. Both therefore take 14 bytes a response.
    bool twoReserved = code == 0x02;
    if (code == 0x02) {
        if (len != 14 * n + 1) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "handle_InquiryResult bad parm length: expected %d, got %d",
                          14 * n + 1, len);
            return;
        }
    } else if (code == 0x22) {
        // Some controllers send the RSSI form with the second reserved byte still in it. The
        // length tells the two apart: two responses take 29 bytes at 14 each and 31 at 15 each.
        // The test for n > 0 keeps an empty result, one byte long in either layout, from being
        // logged as the longer one.
        if (len == 15 * n + 1 && n > 0) {
            if (!g.inquiryRssiLengthLogged) {
                g.inquiryRssiLengthLogged = true;
                HCI_LOG_ERROR(OI_STATUS_NONE, "handle_InquiryResult misinterpreted spec: expected %d, got %d",
                              14 * n + 1, len);
            }
            twoReserved = true;
            each = 15;
        } else if (len != 14 * n + 1) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "handle_InquiryResult bad parm length: expected %d, got %d",
                          14 * n + 1, len);
            return;
        }
    } else {
        // The extended form holds exactly one response: one count byte, 14 bytes of response and
        // 240 of extended data make the 255 checked below.
        if (n != 1) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "handle_InquiryResult misinterpreted spec: expected 1 resp, got %d",
                          n);
            return;
        }
        if (len != 255) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "handle_InquiryResult bad parm length: expected %d, got %d", 255,
                          len);
            return;
        }
    }
    const OI_BYTE* r = p + 1;
    for (OI_UINT8 i = 0; i < n; ++i, r += each) {
        OI_HCI_INQUIRY_RESPONSE resp = {};
        reverseAddr(&resp.addr, r);
        resp.pageScanRepetitionMode = r[6];
        resp.reserved1 = r[7];
        // Offset of the class of device: 8, or 9 after a second reserved byte. Clock offset and
        // RSSI follow at 3 and 5 bytes from it, so the RSSI is r[13] in the 14-byte layout and
        // r[14] in the 15-byte one.
        OI_UINT16 at = 8;
        if (twoReserved) resp.reserved2 = r[at++];
        resp.classOfDevice = le(r + at, 3);
        resp.clockOffset = (OI_UINT16)le(r + at + 3, 2);
        if (code != 0x02) resp.rssi = (OI_INT8)r[at + 5];
        // The extended data starts after the count byte and the 14 response bytes. It stays in the
        // event buffer, so a handler that wants it later must copy it.
        if (code == 0x2F) resp.eir = p + 15;
        // The response is a local of this loop pass, gone when the handler returns.
        OI_HCI_EVENT_PARAM slot = (OI_HCI_EVENT_PARAM)&resp;
        callSlot(OI_HCIEV_INQUIRY_RESULT, code, &slot, 1);
    }
}

// ---- connection complete ----

void connectionComplete(OI_UINT8 code, const OI_HCI_EVENT_DESC* d, OI_BYTE* p, OI_UINT16 len) {
    Unpacked u;
    OI_STATUS s = unpack(d, p, len, &u);
    if (s != OI_OK) {
        if (s == kEventTableError) return;
        // Too short for its fields: the status says why, the rest reads as zeros.
        memset(u.slots, 0, sizeof u.slots);
        u.count = d->paramCount;
        u.slots[0] = s;
        u.slots[2] = (OI_HCI_EVENT_PARAM)&u.addr[0];
    } else {
        // A request for a synchronous link can end in either of the two events, so the queue is
        // searched under this event's descriptor first and then under the other's. The || stops at
        // the first match, so one entry is taken here.
        OI_UINT8 twin = code == 0x03 ? 0x2C : 0x03;
        bool consumed =
            OI_HCIExpEvQ_MatchEvent(d, 0, u.addrKey, FALSE) == OI_OK ||
            OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(twin), 0, u.addrKey, FALSE) == OI_OK;
        if (code == 0x03 && consumed) {
            // After a success, further entries of this kind for the same address are used up as
            // well, since the link they wait for now exists. After a failure, a second match ends
            // the function before any record or handler is touched.
            if (u.slots[0] == OI_OK) {
                while (OI_HCIExpEvQ_MatchEvent(d, 0, u.addrKey, FALSE) == OI_OK) {
                }
            } else if (OI_HCIExpEvQ_MatchEvent(d, 0, u.addrKey, FALSE) == OI_OK) {
                return;
            }
        }
    }
    OI_STATUS status = (OI_STATUS)u.slots[0];
    // Taken from the raw bytes because no record carries this handle yet, so the lookup unpack
    // made for slot 1 cannot supply it.
    OI_UINT16 handle = len >= 3 ? (OI_UINT16)((p[1] | p[2] << 8) & 0x0FFF) : 0;
    const BD_ADDR* addr = (const BD_ADDR*)u.slots[2];
    OI_UINT8 linkType = (OI_UINT8)u.slots[3];
    OI_HCI_CONNECTION* rec = nullptr;
    // Link type 1 is ACL and is found by address. Types 0 and 2 are the synchronous kinds: one
    // device can have more than one of those links, so the match is a record that still has no
    // handle and hangs on the ACL link to this address.
    if (linkType == 1) {
        rec = OI_HCI_AclConnectionFromAddr(addr);
    } else if (linkType == 0 || linkType == 2) {
        OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
        OI_HCI_CONNECTION* c = nullptr;
        while (acl && OI_HCI_NextScoConnection(&c)) {
            if (c->lmHandle == OI_HCI_INVALID_HANDLE && c->sco.aclLink == acl) {
                rec = c;
                break;
            }
        }
    } else {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIFlow_ConnectionComplete, unknown link type %d", linkType);
        rec = OI_HCI_AclConnectionFromAddr(addr);
    }
    // A record that already has a handle belongs to a live link and must not get a second one.
    // With rec cleared, a failed event goes up without a record and a successful one gets a new
    // record below.
    if (rec && linkType == 1 && rec->lmHandle != OI_HCI_INVALID_HANDLE) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "ConnectComplete RXed for existing remote device: %d - %d", handle,
                      rec->lmHandle);
        rec = nullptr;
    }
    // Nothing was set up and nothing is known of the link, so the owner hears of the failure with
    // a null record in slot 1.
    if (!rec && status != OI_OK) {
        u.slots[1] = 0;
        callSlot(code == 0x03 ? OI_HCIEV_CONNECTION_COMPLETE : OI_HCIEV_SYNC_CONNECTION_COMPLETE, code,
                 u.slots, u.count);
        return;
    }
    if (!rec) {
        // Unknown link types are handled as ACL here, in line with the lookup by ACL address
        // above.
        if (linkType == 1 || (linkType != 0 && linkType != 2)) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "HCI Connection Completed event - unknown ACL connection (%:)",
                          addr);
            rec = OI_HCI_AllocAclConnection(addr, OI_HCI_ACCEPTING_CONNECT);
        } else {
            HCI_LOG_ERROR(OI_STATUS_NONE, "HCI Connection Completed event - unknown SCO connection (%:)",
                          addr);
            rec = OI_HCI_AllocScoConnection(addr);
            OI_HCI_CONNECTION* acl = OI_HCI_AclConnectionFromAddr(addr);
            if (rec && acl && (!g.linkAdded || g.linkAdded(acl) == OI_OK)) rec->sco.aclLink = acl;
        }
        // Without a record nothing could hold the handle, so the link is taken down again and the
        // owner is not called.
        if (!rec) {
            HCI_LOG_ERROR(OI_STATUS_NONE,
                          "HCI Connection Completed unable to allocate connection for %: disconnecting",
                          addr);
            // The Disconnect row takes a record: a temporary one of the right kind.
            OI_HCI_CONNECTION temp = {};
            temp.lmHandle = handle;
            temp.kind = (linkType == 0 || linkType == 2) ? OI_HCI_CONN_SCO : OI_HCI_CONN_ACL;
            OI_STATUS ds = OI_HCI_SendEventCommand(OI_HCI_CMD_DISCONNECT, &temp, 0x14);
            if (ds != OI_OK) HCI_LOG_ERROR(ds, "OI_HCICMD_Disconnect failed: %!", ds);
            return;
        }
    }
    // Replaces the result of the handle lookup. Handlers expect a record pointer in this slot,
    // also when the status is a failure.
    u.slots[1] = (OI_HCI_EVENT_PARAM)rec;
    if (status == OI_OK) {
        OI_HCI_CONNECTION* other = OI_HCI_ConnectionFromHandle(handle);
        // Two records with one handle would mix up the data of two links, so this is fatal. The
        // two broadcast kinds are exempt from the test.
        if (other && other != rec && other->kind != OI_HCI_CONN_ACTIVE_BROADCAST &&
            other->kind != OI_HCI_CONN_PICONET_BROADCAST) {
            HCI_LOG_ERROR(OI_HCI_DUPLICATE_LM_HANDLE,
                          "Duplicate LM handle 0x%x was already in use %:", handle, addr);
            OI_FatalError(OI_HCI_DUPLICATE_LM_HANDLE);
            return;
        }
        // The handle must be stored before flow control and the owner are called, as both are
        // given the record to work from.
        rec->lmHandle = handle;
        OI_HCIFlow_ConnectionComplete(rec);
    }
    callSlot(code == 0x03 ? OI_HCIEV_CONNECTION_COMPLETE : OI_HCIEV_SYNC_CONNECTION_COMPLETE, code, u.slots,
             u.count);
}

// Marks the record as disconnected, tells flow control, lets the handlers see the record, and
// releases it last. That order matters: the handlers get a pointer to the record and must find it
// both alive and already marked.
void disconnectionComplete(const OI_HCI_EVENT_DESC* d, OI_BYTE* p, OI_UINT16 len) {
    Unpacked u;
    OI_STATUS s = unpack(d, p, len, &u);
    if (s == kEventTableError) return;
    if (s != OI_OK) {
        // The handle ends at the third byte. An event such as 00 2A 00, with no reason byte, still
        // names handle 0x02A and must end that link, so it goes on with kBadEventParmLen as its
        // status and 0 as its reason.
        if (len < 3) return;  // no handle to act on
        u.slots[0] = s;
        u.handleKey = (OI_UINT16)((p[1] | p[2] << 8) & 0x0FFF);
        u.slots[1] = (OI_HCI_EVENT_PARAM)OI_HCI_ConnectionFromHandle(u.handleKey);
        u.count = d->paramCount;
    } else {
        OI_HCIExpEvQ_MatchEvent(d, u.handleKey, nullptr, FALSE);
        // An authentication still waiting on this handle can no longer finish, so its entry is
        // taken out along with the one for the disconnection.
        OI_HCIExpEvQ_MatchEvent(OI_HCI_GetEventDescriptor(OI_HCI_EVT_AUTHENTICATION_COMPLETE), u.handleKey,
                                nullptr, FALSE);
        if (u.slots[0] == OI_OK && u.slots[2] == OI_OK) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "Status and Reason both SUCCESS for disconnect");
        }
    }
    OI_HCI_CONNECTION* rec = (OI_HCI_CONNECTION*)u.slots[1];
    if (!rec) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Disconnect complete event for a connection we didn't know about %d\n",
                      u.handleKey);
        return;
    }
    // Read before the handlers run, so it tells who held the record when the link went down. An
    // SCO record has no such count and stays at 0, which means release right after the dispatch.
    OI_UINT8 holders = 0;
    if (rec->kind == OI_HCI_CONN_LE) {
        rec->le.linkState = OI_HCI_DISCONNECTED;
        holders = rec->le.holdCount;
    } else if (rec->kind == OI_HCI_CONN_SCO) {
        rec->sco.disconnected = 1;
    } else if (rec->kind == OI_HCI_CONN_ACL) {
        rec->acl.state = OI_HCI_DISCONNECTED;
        holders = rec->acl.refs;
    } else {
        HCI_ASSERT();
        return;
    }
    OI_HCIFlow_ConnectionTerminated(rec);
    // Set just while the handlers run. releaseDeferred is read after the dispatch, so a handler
    // that sets it gets the record released below even when there were holders.
    rec->disconnectDispatch = 1;
    OI_HCI_DispatchEvent(0x05, u.slots, u.count);
    rec->disconnectDispatch = 0;
    // With holders left and no deferred release, the record outlives the link.
    if (holders == 0 || rec->releaseDeferred) OI_HCI_ReleaseConnection(rec);
}

// Each entry is 22 bytes, 6 of address and 16 of key, so two keys need a length of 45, with the
// second address at p + 23 and its key at p + 29. Each pair is dispatched as an event of its own;
// dispatchedByCode ends code 0x15 with a log line, so no slot handler sees the keys.
void returnLinkKeys(const OI_BYTE* p, OI_UINT16 len) {
    if (len < 1) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "handle_ReturnLinkKeys bad parm length: expected at least 1, got %d",
                      len);
        return;
    }
    if (len != 22 * p[0] + 1) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "handle_ReturnLinkKeys bad parm length: expected %d, got %d",
                      22 * p[0] + 1, len);
        return;
    }
    for (OI_UINT8 i = 0; i < p[0]; ++i) {
        BD_ADDR a;
        reverseAddr(&a, p + 1 + 22 * i);
        OI_HCI_EVENT_PARAM slots[2] = {(OI_HCI_EVENT_PARAM)&a, (OI_HCI_EVENT_PARAM)(p + 7 + 22 * i)};
        OI_HCI_DispatchEvent(0x15, slots, 2);
    }
}

// LE sub-events that end an LE command, by the command's opcode. Others end nothing.
OI_UINT16 leSubeventOpcode(OI_UINT8 subevent) {
    switch (subevent) {
        case 0x01:
        case 0x0A:
            return 0x200D;  // (enhanced) connection complete
        case 0x03:
            return 0x2013;  // connection update complete
        case 0x04:
            return 0x2016;  // read remote features complete
        case 0x08:
            return 0x2025;  // read local P-256 public key complete
        case 0x09:
            return 0x2026;  // generate DHKey complete
        case 0x0C:
            return 0x2032;  // PHY update complete
        default:
            return 0;
    }
}

void leMeta(const OI_HCI_EVENT_DESC* d, const OI_BYTE* p, OI_UINT16 len) {
    // Only the entry this sub-event answers stops waiting: an advertising report must not
    // take the time-out away from a pending connection update.
    OI_UINT16 opcode = len >= 1 ? leSubeventOpcode(p[0]) : 0;
    if (opcode) {
        // These three sub-events have a status byte and then a handle after the sub-event code, so
        // four bytes are needed to read it. The others are matched by opcode alone.
        bool keyed = (opcode == 0x2013 || opcode == 0x2016 || opcode == 0x2032) && len >= 4;
        OI_UINT16 handle = keyed ? (OI_UINT16)((p[2] | p[3] << 8) & 0x0FFF) : 0;
        OI_UINT16 pos = 0;
        for (const OI_HCI_EXPECTED_EVENT* e = OI_HCIExpEvQ_FindFirst(OI_HCI_EVT_LE_META, &pos); e;
             e = OI_HCIExpEvQ_FindNext(OI_HCI_EVT_LE_META, &pos)) {
            if (e->opcode != opcode) continue;
            // Two links can each have, say, a connection update pending. The handle picks the
            // right one; an entry that was not queued with a handle is taken on its opcode.
            if (keyed && e->keyKind == OI_HCI_KEY_HANDLE && OI_HCIExpEvQ_KeyHandle(e) != handle) continue;
            // The search leaves pos one past the entry it returned, hence the minus one. The loop
            // must end here: one event answers one command, and the removal changes the queue
            // under the search.
            OI_STATUS s = OI_HCIExpEvQ_RemoveEvent((OI_UINT16)(pos - 1));
            if (s != OI_OK) HCI_LOG_ERROR(s, "%! (%d)", s, OI_HCI_EVT_LE_META);
            break;
        }
    }
    // Called for every sub-event, whether or not a command was waiting, and also for an empty
    // event, so the length has to be checked there.
    LE_GAP_MetaEventHandler(p, d, len);
}

// Takes the events whose descriptor is marked special because a format string cannot describe them
// or they need work beyond unpacking. len counts the parameters alone, without the two header
// bytes, though some of the functions called are given the event from its first byte.
void special(OI_UINT8 code, const OI_HCI_EVENT_DESC* d, OI_BYTE* event, OI_UINT16 len) {
    OI_BYTE* p = event + 2;
    switch (code) {
        case 0x02:
        case 0x22:
        case 0x2F:
            inquiryResults(code, p, len);
            break;
        case 0x03:
        case 0x2C:
            connectionComplete(code, d, p, len);
            break;
        case 0x05:
            disconnectionComplete(d, p, len);
            break;
        case 0x0E:
            OI_HCI_CommandCompleteReceived(event, len);
            break;
        case 0x0F:
            OI_HCI_CommandStatusReceived(event, len);
            break;
        case 0x13:
            // OI_HCIIfc_DataReceived hands this event straight to flow control, so it gets here
            // only if OI_HCI_EventReceived was called directly.
            HCI_LOG_ERROR(OI_STATUS_NONE, "Numcompleted packets should be handled by HCI flow");
            break;
        case 0x15:
            returnLinkKeys(p, len);
            break;
        case 0x19:
        case 0xFE: {
            // These two go up undecoded, as a pointer to the parameters and their length.
            OI_HCI_EVENT_PARAM slots[2] = {(OI_HCI_EVENT_PARAM)p, len};
            OI_HCI_DispatchEvent(code, slots, 2);
            break;
        }
        case 0x3E:
            leMeta(d, p, len);
            break;
        case 0x48:
            break;
        case 0xFF:
            // The vendor function gets the whole event, so its length includes the code and length
            // bytes.
            if (OI_HCI_VENDOR_EVENT_INDICATION v = OI_HCI_GetVendorEventIndication())
                v(event, (OI_UINT16)(len + 2));
            break;
        default:
            HCI_ASSERT();
            break;
    }
}

// Failed final events built from an expected-event entry, delivered as if received.
void failCommandEvent(const OI_HCI_EXPECTED_EVENT* entry, OI_STATUS status) {
    // The entry names the command and the command's row names the event that would have ended it.
    // That event's format then decides what each slot must hold, so the handler cannot tell it
    // from a received one by its shape.
    const OI_HCI_CMD_DESC* cd = OI_HCI_GetCmdDescriptor(entry->commandIndex);
    const OI_HCI_EVENT_DESC* d = cd ? OI_HCI_GetEventDescriptor(cd->completionEvent) : nullptr;
    if (!d) {
        HCI_LOG_ERROR(kEventTableError, "%! (%d)", kEventTableError, entry->commandIndex);
        HCI_ASSERT();
        return;
    }
    OI_HCI_EVENT_PARAM slots[OI_HCI_MAX_EVENT_PARAMS] = {};
    BD_ADDR addr = {};
    if (entry->keyKind == OI_HCI_KEY_BDADDR) memcpy(addr.addr, entry->key, OI_BD_ADDR_BYTE_SIZE);
    OI_HCI_CONNECTION* rec = nullptr;
    OI_UINT16 i = 0;
    for (const char* f = d->paramFormat ? d->paramFormat : ""; *f && i < OI_HCI_MAX_EVENT_PARAMS; ++f, ++i) {
        switch (*f) {
            case 's':
                slots[i] = status;
                break;
            case 'a':
                slots[i] = entry->keyKind == OI_HCI_KEY_BDADDR ? (OI_HCI_EVENT_PARAM)&addr
                                                               : (OI_HCI_EVENT_PARAM)zeros;
                break;
            case 'c':
            case 'e':
            case 'f':
            case 'k':
            case 'n':
            case 'p':
            case '8':
                slots[i] = (OI_HCI_EVENT_PARAM)zeros;
                break;
            case 'h':
                // A command keyed by handle leads straight to its record. One keyed by address may
                // have been for a synchronous or an ACL link, so a pending SCO record is tried
                // first, unless its ACL link is already down, and then the ACL record.
                if (entry->keyKind == OI_HCI_KEY_HANDLE) {
                    rec = OI_HCI_ConnectionFromHandle(OI_HCIExpEvQ_KeyHandle(entry));
                } else if (entry->keyKind == OI_HCI_KEY_BDADDR) {
                    rec = OI_HCI_PendingScoFromAddr(&addr);
                    if (rec && rec->sco.aclLink && rec->sco.aclLink->acl.state == OI_HCI_DISCONNECTED)
                        rec = nullptr;
                    if (!rec) rec = OI_HCI_AclConnectionFromAddr(&addr);
                    if (!rec) HCI_LOG_ERROR(OI_STATUS_NONE, "No connection record found for %:", &addr);
                } else {
                    HCI_LOG_ERROR(OI_STATUS_NONE,
                                  "Unable to recover handle from failed status event - no event context");
                }
                slots[i] = (OI_HCI_EVENT_PARAM)rec;
                break;
            default:
                slots[i] = 0;
                break;
        }
    }
    // A failed mode change leaves the link in the mode it had, so the record's mode is reported; a
    // 0 would read as active mode. The tests on i make sure the format really had that slot.
    if (d->code == OI_HCI_EVT_MODE_CHANGE && rec && i > 2) slots[2] = rec->acl.mode & 0x7F;
    // Link type 2 is eSCO; the 0 left by the loop would name the link plain SCO.
    if (d->code == OI_HCI_EVT_SYNC_CONNECTION_COMPLETE && i > 3) slots[3] = 2;
    // Goes through the same dispatch as received events, so a failure on an LE link reaches the LE
    // functions too. A connection complete built here bypasses connectionComplete, so no record is
    // allocated for it.
    OI_HCI_DispatchEvent(d->code, slots, i);
}

}  // namespace

// Each slot has one owner: a second call replaces the first handler, and null removes it. A slot
// out of range is ignored without notice.
void OI_HCI_SetEventHandler(OI_HCI_EVENT_SLOT slot, OI_HCI_EVENT_HANDLER handler) {
    if (slot < OI_HCIEV_SLOT_COUNT) g.handlers[slot] = handler;
}

// Also drops the link-added hook. The last header and the flag for the RSSI log line are kept.
void OI_HCI_ClearEventHandlers(void) {
    memset(g.handlers, 0, sizeof g.handlers);
    g.linkAdded = nullptr;
}

void OI_HCI_SetLinkAddedHook(OI_HCI_LINK_ADDED hook) {
    g.linkAdded = hook;
}

// Leaves the handlers and the hook alone, so owners may register before or after this call.
void OI_HCIRecv_Init(void) {
    memset(g.lastHeader, 0, sizeof g.lastHeader);
    OI_HCI_SetFailCommandEventHandler(failCommandEvent);
}

// Reports 5 bytes even when the last packet was shorter, as the rest is filled with zeros. The
// pointer is to the live buffer, which the next packet overwrites.
const OI_BYTE* OI_HCI_GetLastRxPacketHeader(OI_UINT8* count) {
    if (count) *count = 5;
    return g.lastHeader;
}

namespace {

// Events that LE links or hooks take, or that are not routed: true when the event was dealt
// with here. Each case's code is in codesLookedAt.
bool dispatchedByCode(OI_UINT8 code, const OI_HCI_EVENT_PARAM* params, OI_UINT16 count) {
    OI_HCI_CONNECTION* rec = count > 1 ? (OI_HCI_CONNECTION*)params[1] : nullptr;
    // Only these events carry a record in their second slot (others an address or a number).
    const bool recordSlot = code == 0x05 || code == 0x08 || code == 0x0C || code == 0x30;
    // The code has to be tested before the pointer is followed: for other events params[1] may be
    // an address or a plain number, and reading a kind through it would be wrong. Records that are
    // not LE fall through to the normal route.
    bool leRecord = recordSlot && rec && rec->kind == OI_HCI_CONN_LE;
    switch (code) {
        case 0x05:
            if (leRecord) {
                LE_GAP_DisconnectionCompleteEvent(0, rec, (OI_STATUS)(count > 2 ? params[2] : 0));
                return true;
            }
            break;
        case 0x08:
            if (leRecord) {
                LE_Security_HandleEncryptionChange((OI_STATUS)params[0], rec,
                                                   (OI_UINT8)(count > 2 ? params[2] : 0));
                return true;
            }
            break;
        case 0x0C:
            if (leRecord && count >= 5) {
                LE_ReadRemoteVersionInformationComplete((OI_STATUS)params[0], rec, (OI_UINT8)params[2],
                                                        (OI_UINT16)params[3], (OI_UINT16)params[4]);
                return true;
            }
            break;
        case 0x30:
            if (leRecord) {
                LE_Security_HandleKeyRefresh((OI_STATUS)params[0], rec);
                return true;
            }
            break;
        case 0x0D:
            // Codes 0x0D and 0x21 have no route, so the hook is their one receiver. They count as
            // dealt with even when slots are missing; otherwise the caller would report an unknown
            // event and assert.
            if (count >= 8)
                OI_HCI_GetQosSetupHook()((OI_STATUS)params[0], rec, (OI_UINT8)params[2], (OI_UINT8)params[3],
                                         (OI_UINT32)params[4], (OI_UINT32)params[5], (OI_UINT32)params[6],
                                         (OI_UINT32)params[7]);
            return true;
        case 0x21:
            if (count >= 9)
                OI_HCI_GetFlowSpecHook()((OI_STATUS)params[0], rec, (OI_UINT8)params[2], (OI_UINT8)params[3],
                                         (OI_UINT8)params[4], (OI_UINT32)params[5], (OI_UINT32)params[6],
                                         (OI_UINT32)params[7], (OI_UINT32)params[8]);
            return true;
        case 0x11:
            // This event has no status, so its record is in slot 0.
            if (const OI_HCI_CALLBACKS* cb = OI_HCI_GetCallbackTable(); cb && cb->flushOccurred && count > 0)
                cb->flushOccurred((OI_HCI_CONNECTION*)params[0]);
            return true;
        case 0x15:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Read link keys event is not supported");
            return true;
        case 0x0E:
        case 0x0F:
        case 0x13:
            // The two command replies and the completed-packet counts are taken off before
            // dispatch, so getting here is a programming error.
            HCI_ASSERT();
            return true;
        case 0x47:
            // Ignored on purpose: a false here would end in the unknown event assert, as the code
            // has no route.
            return true;
        default:
            break;
    }
    return false;
}

}  // namespace

// The common last step for received events and for failures built by failCommandEvent. The
// functions in dispatchedByCode have first refusal, and the slot handler follows if they decline.
// A routed event without a handler is dropped quietly, while a code without a route asserts.
void OI_HCI_DispatchEvent(OI_UINT8 code, const OI_HCI_EVENT_PARAM* params, OI_UINT16 count) {
    if (routeTable.lookedAt[code] && dispatchedByCode(code, params, count)) return;
    if (OI_UINT8 slot = routeTable.slot[code]; slot != kNoRoute) {
        callSlot(slot, code, params, count);
        return;
    }
    HCI_LOG_ERROR(OI_STATUS_NONE, "Unknown event type, event id %x", code);
    HCI_ASSERT();
}

// Takes one event from its code byte on, checks it against the descriptor table and the HCI state,
// and then passes it on. For events marked special the result is OI_OK whatever their own function
// made of the contents.
OI_STATUS OI_HCI_EventReceived(const OI_BYTE* eventIn, OI_UINT16 length) {
    if (length < 2) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Short event, numBytes = %d", length);
        return OI_STATUS_DATA_ERROR;
    }
    // unpack writes a terminator into remote names, so the caller's buffer has to be writable
    // memory despite the const in the signature.
    OI_BYTE* event = const_cast<OI_BYTE*>(eventIn);
    OI_UINT8 code = event[0];
    OI_UINT16 paramLen = event[1];
    const OI_HCI_EVENT_DESC* d = OI_HCI_GetEventDescriptor(code);
    if (!d) {
        HCI_LOG_ERROR(OI_HCI_UNKNOWN_EVENT_CODE, "%! (%d)", OI_HCI_UNKNOWN_EVENT_CODE, code);
        return OI_HCI_UNKNOWN_EVENT_CODE;
    }
    // Bytes beyond the stated parameter length are tolerated and not read, as paramLen is used
    // from here on and not length.
    if (paramLen > length - 2) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "event data underrun, paramTotalLen: %d, bytesAvail: %d, eventId: %d",
                      paramLen, length - 2, code);
        return OI_STATUS_DATA_ERROR;
    }
    OI_UINT8 state = OI_HCI_GetState();
    if (state != OI_HCI_STATE_READY) {
        // While the layer is starting or resetting, the two command replies and vendor events must
        // get through, as the commands sent in that phase end with them. After a failed start or
        // reset nothing passes.
        bool fails = state == OI_HCI_STATE_INIT_FAILED || state == OI_HCI_STATE_RESET_FAILED;
        if (fails || (code != 0x0E && code != 0x0F && code != 0xFF)) {
            // Raw bytes in the log: blank any key material as the packet logger does.
            OI_BYTE copy[257];
            // At most 255 + 2 = 257, the size of the copy, since paramLen comes from one byte.
            // Working on a copy leaves the event itself unchanged.
            OI_UINT16 n = (OI_UINT16)(paramLen + 2);
            memcpy(copy, event, n);
            if (HciTrace_HasSecrets(HCI_PACKET_EVENT, copy, n))
                HciTrace_RedactReceived(HCI_PACKET_EVENT, copy, n);
            HCI_LOG_ERROR(OI_STATUS_NONE,
                          fails ? "HCI device initialation/reset failed, ignoring event %@"
                                : "HCI Device initialization in progress, ignoring event %@",
                          copy, (int)n);
            return OI_STATUS_INVALID_STATE;
        }
    }
    if (d->special) {
        special(code, d, event, paramLen);
        return OI_OK;
    }
    Unpacked u;
    OI_STATUS s = unpack(d, event + 2, paramLen, &u);
    if (s != OI_OK) {
        if (s == kEventTableError) return s;
        // Too short for its fields with nothing failed to explain it: the slots past the end
        // were never filled, so no owner may see them. A request waiting for this event keeps
        // waiting and ends by its time-out as if the controller had not answered.
        HCI_LOG_ERROR(s, "short event dropped, event 0x%02x: %d of %d parameter bytes", code, paramLen,
                      d->paramLength);
        return s;
    } else {
        // Only logged: unpack has found what it needs, so the event is either longer than its row
        // or cut short after a failed status.
        if (paramLen != d->paramLength) {
            HCI_LOG_ERROR(OI_STATUS_NONE, "missing parameters, expected %d, got %d", d->paramLength,
                          paramLen);
        }
        // An unsolicited event never answers a command: no queue to search.
        if (d->expectation != OI_HCI_EXPECT_UNSOLICITED)
            OI_HCIExpEvQ_MatchEvent(d, u.handleKey, u.addrKey, TRUE);
    }
    OI_HCI_DispatchEvent(code, u.slots, u.count);
    return OI_OK;
}

// Entry point for everything the transport receives. The header is saved before the type is looked
// at, so packets that are then discarded also show up in OI_HCI_GetLastRxPacketHeader.
void OI_HCIIfc_DataReceived(OI_UINT8 type, const OI_BYTE* packet, OI_UINT16 length) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) {
        HCI_LOG_ERROR(OI_STATUS_NONE,
                      "OI_HCIIfc_DataReceived, HCI not initialized - discarding data Type %d, NumBytes %d",
                      type, length);
        return;
    }
    // The type and the first four bytes, zeros past a shorter packet; fixed-size stores, as
    // this runs for every packet.
    g.lastHeader[0] = type;
    if (length >= 4) {
        memcpy(g.lastHeader + 1, packet, 4);
    } else {
        g.lastHeader[1] = length > 0 ? packet[0] : 0;
        g.lastHeader[2] = length > 1 ? packet[1] : 0;
        g.lastHeader[3] = length > 2 ? packet[2] : 0;
        g.lastHeader[4] = 0;
    }
    HciTrace_FilterType(packet, length, type);
    OI_UINT8 state = OI_HCI_GetState();
    switch (type) {
        case HCI_PACKET_COMMAND:
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_DataReceived, invalid dataType %d, NumBytes %d", type,
                          length);
            HCI_ASSERT();
            break;
        case HCI_PACKET_ACL:
            if (state == OI_HCI_STATE_READY) {
                OI_HCIData_ReadyAclFrameReceived(packet, length);
            } else {
                HCI_LOG_ERROR(OI_STATUS_NONE,
                              "OI_HCIIfc_DataReceived, HCI not initialized - discarding ACL packet State %d, "
                              "Numbytes %d",
                              state, length);
            }
            break;
        case HCI_PACKET_SCO:
            if (state == OI_HCI_STATE_READY) {
                OI_HCIIfc_ScoFrameReceived(packet, length);
            } else {
                HCI_LOG_ERROR(OI_STATUS_NONE,
                              "OI_HCIIfc_DataReceived, HCI not initialized - discarding SCO packet State %d, "
                              "Numbytes %d",
                              state, length);
            }
            break;
        case HCI_PACKET_EVENT:
            // Asks for at least one parameter byte, which is stricter than the two header bytes
            // OI_HCI_EventReceived is content with.
            if (length < 3) {
                HCI_LOG_ERROR(OI_STATUS_NONE, "Short event, numBytes = %d", length);
                return;
            }
            // With passthrough active the handler gets every event and the stack gets none, so
            // commands of the stack itself would not see their replies. The arguments are the
            // event code, the parameter length and the parameters.
            if (OI_HCI_PassthroughActive()) {
                OI_HCI_GetPassthroughHandler()(4, packet[0], packet[1], packet + 2);
                return;
            }
            // Takes the short way past the descriptor table and the state check in
            // OI_HCI_EventReceived.
            if (packet[0] == OI_HCI_EVT_NUM_COMPLETED_PACKETS) {
                OI_HCIFlow_NumCompletedPackets(packet, length);
            } else {
                OI_HCI_EventReceived(packet, length);
            }
            // Comes after the event is fully handled, so pending work does not run in the middle
            // of the state changes above.
            OI_Dispatch_RunPending();
            break;
        case HCI_PACKET_CONTROL:
            if (state != OI_HCI_STATE_READY) {
                HCI_LOG_ERROR(OI_STATUS_NONE,
                              "OI_HCIIfc_DataReceived, HCI not initialized - discarding QOB packet State %d, "
                              "Numbytes %d",
                              state, length);
            } else if (length >= 1 && length == packet[0] + 1) {
                // The first byte counts the bytes after it, so a packet starting with 3 must be 4
                // long. The handler gets the full length but a pointer past that byte. Without
                // passthrough a well-formed packet is dropped silently.
                if (OI_HCI_PassthroughActive())
                    OI_HCI_GetPassthroughHandler()(7, packet[0], length, packet + 1);
            } else {
                HCI_LOG_ERROR(OI_STATUS_NONE,
                              "OI_HCIIfc_DataReceived, Got incorrect packet on LMP channel: expected %d "
                              "gotfirst 3 bytes %d %d %d",
                              length, length > 0 ? packet[0] : 0, length > 1 ? packet[1] : 0,
                              length > 2 ? packet[2] : 0);
            }
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_DataReceived, unknown dataType %d, state %d", type,
                          state);
            HCI_ASSERT();
            break;
    }
}

// Tells the owner of a packet type that the transport has finished with its packet. The command
// queue is woken whatever the status was; the ACL and SCO paths are handed the status.
void OI_HCIIfc_SendCompleted(OI_UINT8 type, OI_STATUS status) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_SendCompleted, HCI not initialized - ignoring event");
        return;
    }
    switch (type) {
        case HCI_PACKET_COMMAND:
            HciCmdQueue_TransportReady();
            break;
        case HCI_PACKET_ACL:
            OI_HCIFlow_AclPacketSent(status);
            break;
        case HCI_PACKET_SCO:
            OI_HCIFlow_ScoPacketSent(status);
            break;
        case HCI_PACKET_EVENT:
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_SendCompleted, invalid sendType %d", type);
            HCI_ASSERT();
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_SendCompleted, unknown sendType %d", type);
            HCI_ASSERT();
            break;
    }
    OI_Dispatch_RunPending();
}

void HciRecv_ResetAll(void) {
    // Unlike OI_HCI_ClearEventHandlers this also clears the last header and lets the RSSI length
    // line be logged again. Handlers have to be registered anew afterwards.
    g = RecvState{};
}
