#pragma once

// Command chains: a fixed sequence of asynchronous steps (usually HCI commands) ending in
// one completion.
//
// A step table is an array of functions: entry 0 is the completion, entries 1..n the steps,
// then NULL. The table's address names the running chain. Each step starts its work and,
// when that work ends (at once or later), calls OI_CmdChain_Continue to go on or
// OI_CmdChain_Complete to end the chain early.
//
// The completion runs exactly once for every chain that OI_CmdChain_Start accepted (result
// 0), also when the chain ends inside OI_CmdChain_Start itself; a chain that was not
// accepted (non-zero result) never runs its completion.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Steps are called with (table, OI_OK); the completion with (table, final status).
typedef void (*OI_CMDCHAIN_FUNC)(const void* table, OI_STATUS status);

#define OI_CMDCHAIN_SLOTS 5

// 0 when the chain was accepted; 104 when all five slots are busy; 105 when this table is
// already running; 101 for a table without completion or first step.
OI_STATUS OI_CmdChain_Start(const OI_CMDCHAIN_FUNC* table);
void OI_CmdChain_Continue(const OI_CMDCHAIN_FUNC* table);
void OI_CmdChain_Complete(const OI_CMDCHAIN_FUNC* table, OI_STATUS status);
// Forgets every chain (stack termination).
void OI_CmdChain_Reset(void);
