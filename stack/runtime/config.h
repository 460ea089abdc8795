#pragma once

// The per-module configuration table and the module initialisation flags.

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/types.h"

typedef struct {
    OI_UINT8 maxAclConnections;
    OI_UINT8 maxScoConnections;
    OI_UINT8 maxLeConnections;
    OI_UINT8 maxOtherConnections;
    OI_UINT8 maxLocalNameLength;  // at most 248
    OI_UINT16 maxMtu;
    OI_BOOL scoExitSniff;
} OI_CONFIG_COMMON_CONFIG;

typedef struct {
    OI_UINT16 numEntries;
} OI_CONFIG_DISPATCH;

// The defaults of the runtime's own records.
extern const OI_CONFIG_COMMON_CONFIG oi_default_config_COMMON_CONFIG;
extern const OI_CONFIG_DISPATCH oi_default_config_DISPATCH;
extern const OI_CONFIG_MEMMGR oi_default_config_MEMMGR;

// Copies the default records into the live table (every stack start).
void OI_ConfigTable_Init(void);
// The module's record; an assertion and NULL when there is none or the number is above 68.
const void* OI_ConfigTable_GetConfig(OI_UINT8 module);
// Installs a record for a module that is not initialised yet (the common configuration only
// while no module is).
void OI_ConfigTable_SetConfig(const void* record, OI_UINT8 module);
// A layer's default record, which OI_ConfigTable_Init copies in from then on; for modules
// whose record layout belongs to that layer. Registered before the stack starts.
void OI_ConfigTable_RegisterDefault(OI_UINT8 module, const void* record);

// Module initialisation flags 0..68, set by each module's init and cleared by its terminate.
void OI_InitFlags_Set(OI_UINT8 module, OI_BOOL value);
OI_BOOL OI_InitFlags_Get(OI_UINT8 module);
OI_BOOL OI_InitFlags_AnySet(void);
void OI_InitFlags_ClearAll(void);
// The start-up's names: clear all 69 flags; a module's flag (a number above 68 is an
// assertion and answers FALSE); TRUE when no flag is set.
void OI_InitFlags_Reset(void);
OI_BOOL OI_InitFlags_IsInitialized(OI_UINT8 module);
OI_BOOL OI_InitFlags_NoneInitialized(void);

#define OI_INIT_FLAG_VALUE(module) OI_InitFlags_Get(OI_MODULE_##module)
