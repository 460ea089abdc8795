#pragma once

// The host's mirror of the controller's white list: its capacity (read at the HCI
// initialisation), the addresses the controller has confirmed, and the add and remove commands
// still outstanding, kept in sending order so that each completion applies to its own address.
// After every completion the users that filter on the white list are restarted. Controller
// errors on these commands end the daemon through a restart request; host-side refusals return
// a status and change nothing.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Frees any old table, makes room for capacity entries, forgets the outstanding commands.
void LE_WhiteList_SetSize(OI_UINT8 capacity);
// LE GAP termination: the table and the outstanding commands go.
void LE_WhiteList_Free(void);
OI_UINT8 LE_WhiteList_GetCapacity(void);
OI_UINT8 LE_WhiteList_GetCount(void);
// Add and remove commands sent and not yet completed.
OI_UINT8 LE_WhiteList_GetPendingCount(void);
// The 7 bytes (type, address most significant first) match an entry the controller confirmed.
OI_BOOL LE_WhiteList_Contains(const OI_UINT8 address[7]);
// The entry at index (packed at the front, below the count), or null.
const OI_UINT8* LE_WhiteList_GetEntry(OI_UINT8 index);
// 118 before the capacity is known; 0 with nothing sent when already listed; 104 when the
// entries and the outstanding commands fill the capacity; 106 without memory; else the
// command's status.
OI_STATUS LE_WhiteList_Add(const OI_UINT8 address[7]);
// 118 before the capacity is known; 0 with nothing sent when neither listed nor being added.
OI_STATUS LE_WhiteList_Remove(const OI_UINT8 address[7]);
OI_STATUS LE_WhiteList_Clear(void);
void LE_WhiteList_ResetAll(void);
