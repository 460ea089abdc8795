#pragma once

// The controller's LE test modes: a receiver and a transmitter test, one test command
// outstanding at a time. The stack manager reaches them through le_host.h.

#include "stack/hci/le_host.h"

// Fills the LE test entries of the host table.
void LE_Test_FillHost(LE_HOST_SERVICES* services);
// Forgets any test (LE GAP termination and the stack's reset).
void LE_Test_Reset(void);
