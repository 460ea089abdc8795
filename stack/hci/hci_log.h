#pragma once

// Logging of the HCI layer: the stack's logging idiom on the HCI module (46).

#include "stack/runtime/debug.h"
#include "stack/runtime/status.h"

#define HCI_LOG_ERROR(status, ...) OI_LOG_ERROR(OI_MODULE_HCI, (status), __VA_ARGS__)
#define HCI_ASSERT() OI_AssertCapture()
