#include "stack/le/le_whitelist.h"

#include <string.h>

#include "stack/hci/hci_cmd.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

struct WhiteListState {
    OI_UINT8 (*table)[7];
    OI_UINT8 capacity;
    OI_UINT8 count;
} g;

int find(const OI_UINT8 address[7]) {
    for (int i = 0; i < g.count; ++i)
        if (memcmp(g.table[i], address, 7) == 0) return i;
    return -1;
}

void logFailure(OI_STATUS s) {
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "White list update failed %!", s);
}

BD_ADDR bdAddr(const OI_UINT8 address[7]) {
    BD_ADDR a;
    memcpy(a.addr, address + 1, 6);
    return a;
}

}  // namespace

void LE_WhiteList_SetSize(OI_UINT8 capacity) {
    LE_WhiteList_Free();
    if (capacity == 0) return;
    g.table = (OI_UINT8(*)[7])OI_Malloc((OI_UINT32)capacity * 7);
    if (g.table) g.capacity = capacity;
}

void LE_WhiteList_Free(void) {
    if (g.table) OI_Free(g.table);
    g = WhiteListState{};
}

OI_UINT8 LE_WhiteList_GetCapacity(void) {
    return g.capacity;
}

OI_UINT8 LE_WhiteList_GetCount(void) {
    return g.count;
}

OI_BOOL LE_WhiteList_Contains(const OI_UINT8 address[7]) {
    return address && find(address) >= 0;
}

OI_STATUS LE_WhiteList_Add(const OI_UINT8 address[7]) {
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    if (find(address) >= 0) return OI_OK;
    if (g.count >= g.capacity) return OI_STATUS_NO_RESOURCES;
    const BD_ADDR a = bdAddr(address);
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_ADD_DEVICE_TO_WHITE_LIST, logFailure, address[0], &a);
    if (s == OI_OK) memcpy(g.table[g.count++], address, 7);
    return s;
}

OI_STATUS LE_WhiteList_Remove(const OI_UINT8 address[7]) {
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    const int i = find(address);
    if (i < 0) return OI_OK;
    const BD_ADDR a = bdAddr(address);
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_REMOVE_DEVICE_FROM_WHITE_LIST, logFailure, address[0], &a);
    if (s != OI_OK) return s;
    memmove(g.table[i], g.table[i + 1], (size_t)(g.count - i - 1) * 7);
    --g.count;
    return OI_OK;
}

OI_STATUS LE_WhiteList_Clear(void) {
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_CLEAR_WHITE_LIST, logFailure);
    if (s == OI_OK) g.count = 0;
    return s;
}

void LE_WhiteList_ResetAll(void) {
    // The table lives in the stack's memory zone, which goes with the stack.
    g = WhiteListState{};
}
