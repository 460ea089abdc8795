#pragma once

// The controller's white list as the host knows it: its capacity (read at initialisation) and
// the addresses the host added. Add, remove and clear send the controller's command at once;
// the queue of changes made while the list is in use is not here yet.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

void LE_WhiteList_SetSize(OI_UINT8 capacity);
void LE_WhiteList_Free(void);
OI_UINT8 LE_WhiteList_GetCapacity(void);
OI_UINT8 LE_WhiteList_GetCount(void);
OI_BOOL LE_WhiteList_Contains(const OI_UINT8 address[7]);
OI_STATUS LE_WhiteList_Add(const OI_UINT8 address[7]);
OI_STATUS LE_WhiteList_Remove(const OI_UINT8 address[7]);
OI_STATUS LE_WhiteList_Clear(void);
void LE_WhiteList_ResetAll(void);
