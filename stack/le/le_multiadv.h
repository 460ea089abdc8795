#pragma once

// The advertising manager under LE GAP. Only single-instance mode exists yet: stopping
// advertising, and stopping it when an LE link comes up in the slave role (the controller has
// already stopped; the host forgets that it advertised).

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

OI_STATUS LE_StopAdvertising(void);
void LE_StopAdvertisingOnConnect(void);
// 0 in single-instance mode.
OI_UINT8 LE_GetNumAdvertisingInstances(void);
void LE_MultiAdv_ResetAll(void);
