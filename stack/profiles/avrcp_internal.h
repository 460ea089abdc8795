#pragma once

// What the AVRCP common layer, controller and target share: the state block, the connection
// tables and the frame sender.

#include "stack/profiles/avrcp.h"
#include "stack/runtime/dispatch.h"

enum : OI_UINT8 {
    AVRCP_IDLE = 0,
    AVRCP_CONNECTED = 1,
    AVRCP_CONNECT_PENDING = 2,
    AVRCP_DISCONNECT_PENDING = 3
};
enum : OI_UINT8 {
    AVRCP_TXN_FREE = 0,
    AVRCP_TXN_WAITING = 2,
    AVRCP_TXN_DELIVERING = 3,
    AVRCP_TXN_TIMED_OUT = 4
};

struct AvrcpTransaction {
    OI_UINT8 state;
    OI_CALLBACK_HANDLE timer;
};

// A long answer's rest, fetched by RequestContinuingResponse.
struct AvrcpContinuation {
    const void* items;  // the daemon's item array
    const void* texts;
    OI_UINT16 itemsSent;
    OI_UINT16 capabilityOrAttribute;  // 0xFFFF when none
    OI_UINT16 total;
    OI_UINT8 pdu;
    OI_UINT16 offsetInItem;  // octets of the next item's value already sent
};

struct AvrcpEntry {
    BD_ADDR addr;
    OI_UINT8 state;
    AvrcpTransaction* transactions;  // controller
    OI_UINT8 nextLabel;
    AvrcpContinuation* continuation;  // target
};

struct AvrcpRole {
    OI_UINT32 sdpHandle;
    AvrcpEntry* table;
    OI_UINT16 timeouts[3];  // controller
    OI_BYTE companyId[3];   // target
    OI_UINT16 maxOperands;  // target
    OI_SDP_ATTRIBUTE attributes[5];
    OI_SDP_SERVICE_RECORD record;
};

struct AvrcpQueued {
    BD_ADDR addr;
    OI_UINT8 label;
    OI_UINT8 type;
    OI_BYTE* frame;
    OI_UINT16 length;
    AvrcpQueued* next;
};

typedef void (*AVRCP_COMMAND_HANDLER)(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame);
typedef void (*AVRCP_BROWSING_HANDLER)(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 length,
                                       const OI_BYTE* params);

struct AvrcpBlock {
    OI_AVRCP_CALLBACKS common;
    const OI_AVRCPController_CALLBACKS* controllerCb;
    const OI_AVRCPTarget_CALLBACKS* targetCb;
    AvrcpRole* target;
    AvrcpRole* controller;
    AVRCP_COMMAND_HANDLER targetCommand;
    AVRCP_COMMAND_HANDLER controllerResponse;
    AVRCP_BROWSING_HANDLER targetBrowsing;
    AVRCP_BROWSING_HANDLER controllerBrowsing;
    // The browsing channel's largest payload, while its connect confirmation is delivered.
    OI_UINT16 browsingMtu;
    AvrcpQueued* queueHead;
    AvrcpQueued* queueTail;
    OI_UINT8 maxTransactions;
    OI_UINT8 maxConnections;
    OI_UINT8 connections;
    OI_BOOL avctpRegistered;
    // 16- and 32-bit lists of a command, converted to host order.
    OI_BYTE work[OI_AVRCP_MAX_OPERANDS];
};

struct AvrcpState {
    OI_BOOL initialized = FALSE;
    AvrcpBlock* b = nullptr;
};
extern AvrcpState avrcp;

const OI_CONFIG_AVRCP* AVRCP_Config();
AvrcpEntry* AVRCP_Entry(AvrcpRole* role, const BD_ADDR* addr);
// Builds the frame in a new buffer and hands it to AVCTP (or queues it while AVCTP is busy).
OI_STATUS AVRCP_SendFrame(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame);
// The role's SDP record and AVCTP registration; undone by AVRCP_LeaveRole.
OI_STATUS AVRCP_JoinAvctp(void);
void AVRCP_LeaveAvctp(void);
void AVRCP_FreeRole(AvrcpRole* role);
AvrcpRole* AVRCP_NewRole(void);
// Publishes the role's SDP record: its first `count` attributes and the caller's. On failure the
// role is freed.
OI_STATUS AVRCP_AddRecord(AvrcpRole* role, OI_UINT16 count, const OI_AVRCP_SDP_ATTRIBUTES* attributes);

// Registers a role: its record, then its slots in the block (`fill(role)`) and AVCTP. On failure
// the slots are emptied again (`fill(nullptr)`) and the role is freed.
template <typename Fill>
OI_STATUS AVRCP_StartRole(AvrcpRole* role, OI_UINT16 count, const OI_AVRCP_SDP_ATTRIBUTES* attributes,
                          Fill fill) {
    OI_STATUS s = AVRCP_AddRecord(role, count, attributes);
    if (s != OI_OK) return s;
    fill(role);
    s = AVRCP_JoinAvctp();
    if (s != OI_OK) {
        fill(nullptr);
        AVRCP_FreeRole(role);
    }
    return s;
}

// Deregisters the role in `mine` (its slots emptied by `fill(nullptr)`); while links are up it
// stays unless `other` is registered to keep serving them.
template <typename Fill>
OI_STATUS AVRCP_StopRole(AvrcpRole* mine, const AvrcpRole* other, Fill fill) {
    if (!mine) return OI_STATUS_NOT_REGISTERED;
    if (avrcp.b->connections && !other) return OI_STATUS_STILL_CONNECTED;
    fill(nullptr);
    AVRCP_FreeRole(mine);
    AVRCP_LeaveAvctp();
    return OI_OK;
}

// The SDP record elements both roles publish: AVCTP on the control PSM, and the profile version.
inline constexpr OI_DATAELEM kAvrcpL2capControl[2] = {OI_ELEMENT_UUID32(0x0100), OI_ELEMENT_UINT16(0x0017)};
inline constexpr OI_DATAELEM kAvrcpAvctpVersion[2] = {OI_ELEMENT_UUID32(0x0017), OI_ELEMENT_UINT16(0x0104)};
inline constexpr OI_DATAELEM kAvrcpProtocols[2] = {OI_ELEMENT_SEQ(kAvrcpL2capControl, 2),
                                                   OI_ELEMENT_SEQ(kAvrcpAvctpVersion, 2)};
inline constexpr OI_DATAELEM kAvrcpProfile[2] = {OI_ELEMENT_UUID32(0x110E), OI_ELEMENT_UINT16(0x0104)};
inline constexpr OI_DATAELEM kAvrcpProfiles[1] = {OI_ELEMENT_SEQ(kAvrcpProfile, 2)};

// The target's handlers (avrcp_target.cpp).
void AVRCP_TargetCommand(const BD_ADDR* addr, OI_UINT8 label, const OI_AVRCP_FRAME* frame);
void AVRCP_TargetBrowsing(const BD_ADDR* addr, OI_UINT8 label, OI_UINT8 pdu, OI_UINT16 length,
                          const OI_BYTE* params);
void AVRCP_FreeContinuation(AvrcpEntry* entry);

inline OI_UINT16 avrcpGet16(const OI_BYTE* p) {
    return OI_UINT16(p[0] << 8 | p[1]);
}
inline OI_UINT32 avrcpGet32(const OI_BYTE* p) {
    return OI_UINT32(p[0]) << 24 | OI_UINT32(p[1]) << 16 | OI_UINT32(p[2]) << 8 | p[3];
}

// Reads with bounds; a short read clears ok and yields zeros or null.
struct AvrcpReader {
    const OI_BYTE* p;
    OI_UINT16 left;
    bool ok = true;
    OI_UINT8 u8() {
        if (left < 1) return ok = false, 0;
        --left;
        return *p++;
    }
    OI_UINT16 u16() {
        if (left < 2) return ok = false, 0;
        left = OI_UINT16(left - 2);
        p += 2;
        return avrcpGet16(p - 2);
    }
    OI_UINT32 u32() {
        if (left < 4) return ok = false, 0;
        left = OI_UINT16(left - 4);
        p += 4;
        return avrcpGet32(p - 4);
    }
    const OI_BYTE* bytes(OI_UINT16 n) {
        if (left < n) return ok = false, nullptr;
        left = OI_UINT16(left - n);
        p += n;
        return p - n;
    }
};
