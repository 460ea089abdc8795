#pragma once

// LE data length: the link's packet lengths, their throughput and bytes per connection event,
// the controller's suggested default and the Data Length Change event. The best-fit search and
// its vendor command are not here yet: until they are, a link's lengths count as settled as
// soon as its setup reaches the length step.

#include "stack/hci/hci_connection.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// Probe states; 2 to 5 mean the lengths have settled.
enum : OI_UINT32 {
    LE_PROBE_IDLE = 0,
    LE_PROBE_STATIC_RX = 1,
    LE_PROBE_STATIC_LENGTH = 2,
    LE_PROBE_DYNAMIC_LENGTH = 3,
    LE_PROBE_SYMMETRIC_LENGTH = 4,
    LE_PROBE_SLAVE_UPDATED_LENGTH = 5,
};

// Octets per connection event of ceMicroseconds with those lengths and PHYs (1 LE 1M, 2 LE 2M).
OI_UINT32 LE_GAP_CalculateBytesPerInterval(OI_UINT16 rxOctets, OI_UINT16 txOctets, OI_UINT32 ceMicroseconds,
                                           OI_UINT32 rxPhy, OI_UINT32 txPhy);
// kbit/s.
OI_UINT32 LE_GAP_CalculateThroughput(OI_UINT16 rxOctets, OI_UINT16 txOctets, OI_UINT32 ceMicroseconds,
                                     OI_UINT32 intervalMs, OI_UINT32 rxPhy, OI_UINT32 txPhy);
// throughputKbps and bytesPerInterval of the link from its lengths, CE length and interval.
void LE_GAP_UpdateLinkThroughput(OI_HCI_CONNECTION* connection);
// Whether the link's lengths have settled.
OI_BOOL LE_GAP_LengthSettled(const OI_HCI_CONNECTION* connection);
// The link's best fit (after a connection update with longer packets): 0 or 4000.
OI_STATUS LE_GAP_ScaleDataLength(OI_HCI_CONNECTION* connection);

void LE_GAP_DataLengthChanged(OI_UINT16 lmHandle, OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                              OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime);
OI_STATUS LE_GAP_DataLength_WriteSuggestedDefault(OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                                                  OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime);
void LE_GAP_ClassicSynchronousConfigChanged(void);

void LE_DataLength_ResetAll(void);
