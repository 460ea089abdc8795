/*
 * Declares the code-to-name table that OI_StatusName bisects, so its entries must ascend by code.
 */
#pragma once

#include "stack/runtime/status.h"

typedef struct {
    OI_STATUS code;
    const char* name;
} OI_STATUS_NAME_ENTRY;

extern const OI_STATUS_NAME_ENTRY OI_StatusNameTable[];
extern const OI_UINT16 OI_StatusNameTableSize;
