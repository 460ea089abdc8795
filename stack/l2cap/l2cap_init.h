#pragma once

// L2CAP's start-up and termination.

#include "stack/l2cap/chanman.h"
#include "stack/runtime/status.h"

// Installs a configuration record when one is given (deprecated), then starts the modules.
OI_STATUS OI_L2CAP_Init(const OI_CONFIG_L2CAP* config);
// Channel table, receive side, transmit queues and the TxLoop; nothing when already running.
OI_STATUS OI_L2CAP_StartModules(void);
// Called by stack termination with the stack lock held: the transmit queues and the TxLoop
// (the lock is let go while the thread ends), then the channel table and the receive side, so
// that a later start begins from nothing.
void OI_L2CAP_TerminateTxLoop(void);
