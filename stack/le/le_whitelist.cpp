#include "stack/le/le_whitelist.h"

#include <string.h>

#include "stack/hci/hci_cmd.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_multiadv.h"
#include "stack/le/le_roles.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/osport.h"

namespace {

enum Op : OI_UINT8 { OP_ADD, OP_REMOVE };

struct PendingOp {
    OI_UINT8 address[7];
    Op op;
    PendingOp* next;
};

struct WhiteListState {
    OI_UINT8 (*table)[7];
    OI_UINT16 capacity;
    OI_UINT8 count;
    PendingOp* head;
    PendingOp* tail;
    OI_UINT8 pending;
} g;

int find(const OI_UINT8 address[7]) {
    for (int i = 0; i < g.count; ++i)
        if (memcmp(g.table[i], address, 7) == 0) return i;
    return -1;
}

bool beingAdded(const OI_UINT8 address[7]) {
    for (const PendingOp* n = g.head; n; n = n->next)
        if (n->op == OP_ADD && memcmp(n->address, address, 7) == 0) return true;
    return false;
}

void forgetPending() {
    while (g.head) {
        PendingOp* next = g.head->next;
        OI_Free(g.head);
        g.head = next;
    }
    g.tail = nullptr;
    g.pending = 0;
}

// The oldest outstanding command's node, taken off the queue (null when there is none).
PendingOp* takeHead() {
    PendingOp* n = g.head;
    if (!n) return nullptr;
    g.head = n->next;
    if (!g.head) g.tail = nullptr;
    --g.pending;
    return n;
}

BD_ADDR bdAddr(const OI_UINT8 address[7]) {
    BD_ADDR a;
    memcpy(a.addr, address + 1, 6);
    return a;
}

// The users that filter on the white list pick the change up.
void restartUsers() {
    LE_GAP_RestartConnection(1);
    LE_RestartAdvertising(1);
    LE_Scan_Restart(1);
}

void completed(Op op, OI_STATUS status) {
    PendingOp* n = takeHead();
    if (!n) {
        OI_AssertCapture();
    } else if (n->op != op) {
        // Completions come in sending order; a mismatch means the mirror no longer follows.
        OI_AssertCapture();
    }
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status,
                     op == OP_ADD ? "Error adding device to whitelist %!" : "Error removing device from whitelist %!",
                     status);
        if (n) OI_Free(n);
        OI_Restart(status);
        restartUsers();
        return;
    }
    if (n && g.table) {
        const int i = find(n->address);
        if (op == OP_ADD) {
            // The same address added twice before the first completed is listed once.
            if (i < 0 && g.count < g.capacity) memcpy(g.table[g.count++], n->address, 7);
        } else if (i < 0) {
            OI_DBGPRINT(OI_MODULE_LE, "Device is not in the list anymore");
        } else {
            --g.count;
            if (i != g.count) memcpy(g.table[i], g.table[g.count], 7);
            memset(g.table[g.count], 0, 7);
        }
    }
    if (n) OI_Free(n);
    restartUsers();
}

void addComplete(OI_STATUS status) {
    completed(OP_ADD, status);
}

void removeComplete(OI_STATUS status) {
    completed(OP_REMOVE, status);
}

void clearComplete(OI_STATUS status) {
    if (status != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, status, "Error clearing whitelist %!", status);
        OI_Restart(status);
    } else if (g.table) {
        memset(g.table, 0, (size_t)g.capacity * 7);
        g.count = 0;
    }
    restartUsers();
}

OI_STATUS send(Op op, const OI_UINT8 address[7]) {
    PendingOp* n = (PendingOp*)OI_Malloc(sizeof(PendingOp));
    if (!n) return OI_STATUS_OUT_OF_MEMORY;
    memcpy(n->address, address, 7);
    n->op = op;
    n->next = nullptr;
    const BD_ADDR a = bdAddr(address);
    const OI_STATUS s =
        op == OP_ADD ? OI_HCI_SendCommand(OI_HCI_CMD_LE_ADD_DEVICE_TO_WHITE_LIST, addComplete, address[0], &a)
                     : OI_HCI_SendCommand(OI_HCI_CMD_LE_REMOVE_DEVICE_FROM_WHITE_LIST, removeComplete, address[0], &a);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_LE, s,
                     op == OP_ADD ? "Could not add device to whitelist %!" : "Could not remove device from whitelist %!",
                     s);
        OI_Free(n);
        return s;
    }
    if (g.tail) g.tail->next = n;
    else g.head = n;
    g.tail = n;
    ++g.pending;
    return OI_OK;
}

}  // namespace

void LE_WhiteList_SetSize(OI_UINT8 capacity) {
    LE_WhiteList_Free();
    if (capacity == 0) return;
    g.table = (OI_UINT8(*)[7])OI_Malloc((OI_UINT32)capacity * 7);
    if (!g.table) return;
    memset(g.table, 0, (size_t)capacity * 7);
    g.capacity = capacity;
}

void LE_WhiteList_Free(void) {
    forgetPending();
    if (g.table) OI_Free(g.table);
    g = WhiteListState{};
}

OI_UINT8 LE_WhiteList_GetCapacity(void) {
    return (OI_UINT8)g.capacity;
}

OI_UINT8 LE_WhiteList_GetCount(void) {
    return g.count;
}

OI_UINT8 LE_WhiteList_GetPendingCount(void) {
    return g.pending;
}

OI_BOOL LE_WhiteList_Contains(const OI_UINT8 address[7]) {
    return address && g.table && find(address) >= 0 ? TRUE : FALSE;
}

const OI_UINT8* LE_WhiteList_GetEntry(OI_UINT8 index) {
    return g.table && index < g.count ? g.table[index] : nullptr;
}

OI_STATUS LE_WhiteList_Add(const OI_UINT8 address[7]) {
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    if (!g.table) return OI_BUSY_FAIL;
    if (find(address) >= 0) return OI_OK;
    if (g.count + g.pending >= g.capacity) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NO_RESOURCES, "No room in whitelist %d (+%d pending)/%d.", g.count,
                     g.pending, g.capacity);
        return OI_STATUS_NO_RESOURCES;
    }
    return send(OP_ADD, address);
}

OI_STATUS LE_WhiteList_Remove(const OI_UINT8 address[7]) {
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    if (!g.table) return OI_BUSY_FAIL;
    if (find(address) < 0 && !beingAdded(address)) return OI_OK;
    return send(OP_REMOVE, address);
}

OI_STATUS LE_WhiteList_Clear(void) {
    if (!g.table) return OI_BUSY_FAIL;
    const OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_CLEAR_WHITE_LIST, clearComplete);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Could not remove device from whitelist %!", s);
    return s;
}

void LE_WhiteList_ResetAll(void) {
    // The table and the queue live in the stack's memory zone, which goes with the stack.
    g = WhiteListState{};
}
