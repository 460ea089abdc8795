#pragma once

// The client of the kernel HCI driver's service "ZelkoBTHci" (its methods 0 to 4) and the
// kernel-pipe transport built on it.

#include "platform/kdriver/HciService.h"
#include "stack/runtime/types.h"

platform::kdriver::kd_return_t zelkobt_hci_connect(void);
platform::kdriver::kd_return_t zelkobt_hci_open(void);
platform::kdriver::kd_return_t zelkobt_hci_close(void);
platform::kdriver::kd_return_t zelkobt_hci_write(OI_UINT32 count,
                                                 const platform::kdriver::PipeDescriptor* descriptors);
platform::kdriver::kd_return_t zelkobt_hci_read(OI_UINT32 count,
                                                const platform::kdriver::PipeDescriptor* descriptors,
                                                platform::kdriver::PipeResult* results);
platform::kdriver::kd_return_t zelkobt_hci_transport_reset(void);

// The pipe configuration the transport read at init (item size, item count per pipe).
typedef struct {
    OI_INT32 itemSize;
    OI_INT32 itemCount;
} ZELKOBT_PIPE;
const ZELKOBT_PIPE* ZelkoBT_Pipes(void);
