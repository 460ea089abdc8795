#pragma once

// What the stack manager's source files share; not for other components.

#include <atomic>
#include <string>

#include "Server/managers/StackManager.h"
#include "stack/runtime/types.h"

// The manager whose core stack runs (the stack's callbacks carry no context of their own).
extern std::atomic<StackManager*> g_activeStackManager;

void copyStackLocalName(const std::string& name);
// The current EIR: the local name and the supported services, the local device's record and
// the services' bytes.
void buildCurrentEir(uint8_t (&out)[kEirSize]);

// The stack's callbacks for controller trouble (stack thread); they post to the root queue.
void commandTimedOut(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 vendorSubOpcode);
void hardwareError(OI_UINT8 code, OI_UINT32 context);
// The synchronous command waits' state at stack start (0) and after the stack stopped (103):
// a wait then answers at once with it.
void resetCommandWait(OI_STATUS status);
