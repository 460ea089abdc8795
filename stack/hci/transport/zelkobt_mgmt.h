#pragma once

// Client of the controller driver's management service "ZelkoBTMgmt": trace mode, level and
// mask, the capture time-out, capture triggers and general debug requests. Each call
// connects first (once per process) and returns the kernel interface's code: 0 on success,
// 5 (KERN_FAILURE) on a system without the service, where no later call looks again. Called
// by the stack's driver operations under the stack lock.

#include <cstddef>
#include <cstdint>

#include "stack/hci/transport/kd_service.h"

#define ZELKOBT_MGMT_SERVICE_NAME "ZelkoBTMgmt"

kd_return_t zelkobt_mgmt_connect(void);
kd_return_t zelkobt_set_trace_mode(uint8_t mode);
kd_return_t zelkobt_set_trace_level(uint8_t level);
// 32 bytes.
kd_return_t zelkobt_set_trace_mask(const uint8_t* mask);
kd_return_t zelkobt_set_capture_timeout(uint32_t timeout);
// The driver's "unsupported" answer is returned without a log line.
kd_return_t zelkobt_trigger_capture(uint32_t reason);
kd_return_t zelkobt_general_debug(uint32_t selector, const void* data, size_t length);

// Forgets the connection and the unavailable mark (tests; the connection is not closed).
void zelkobt_mgmt_reset(void);
