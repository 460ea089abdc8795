#pragma once

// LE data length: the best-fit search that picks each link's packet lengths for its
// connection event, interval and PHYs (leaving room for classic synchronous links), the
// probe state the link setup waits on, the link's throughput and bytes per connection event,
// and the controller's suggested default.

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
const char* LE_GAP_ProbeStateText(OI_UINT32 probeState);

// Octets per connection event of ceMicroseconds with those lengths and PHYs (1 LE 1M, 2 LE 2M).
OI_UINT32 LE_GAP_CalculateBytesPerInterval(OI_UINT16 rxOctets, OI_UINT16 txOctets, OI_UINT32 ceMicroseconds,
                                           OI_UINT32 rxPhy, OI_UINT32 txPhy);
// kbit/s.
OI_UINT32 LE_GAP_CalculateThroughput(OI_UINT16 rxOctets, OI_UINT16 txOctets, OI_UINT32 ceMicroseconds,
                                     OI_UINT32 intervalMs, OI_UINT32 rxPhy, OI_UINT32 txPhy);
// throughputKbps and bytesPerInterval of the link from its current lengths (a new link).
void LE_GAP_UpdateLinkThroughput(OI_HCI_CONNECTION* connection);
// Whether the link's lengths have settled (probe state 2 to 5).
OI_BOOL LE_GAP_LengthSettled(const OI_HCI_CONNECTION* connection);
// No further Data Length Change is coming: the lengths are taken as they are now.
void LE_GAP_SettleLength(OI_HCI_CONNECTION* connection);

// The transmit length with the best throughput (rx in *outRx when given). Static: rx is the
// smaller of rxLimit and tx; dynamic: rx equals tx.
OI_UINT16 LE_GAP_FindBestFitLength(OI_UINT16 rxLimit, OI_UINT16* outRx, OI_UINT32 ceMicroseconds,
                                   OI_UINT32 intervalMs, OI_BOOL isStatic, OI_UINT32 rxPhy, OI_UINT32 txPhy);
// The link's best fit: 4000 when it is already there, else the result of setting the lengths.
OI_STATUS LE_GAP_ScaleDataLength(OI_HCI_CONNECTION* connection);

void LE_GAP_SetTxLengthOverride(OI_UINT16 octets);
OI_UINT16 LE_GAP_GetMaxTxOctets(void);

void LE_GAP_DataLengthChanged(OI_UINT16 lmHandle, OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                              OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime);
// Behind the HCI initialisation's LE_GAP_WriteSuggestedDefaultDataLength (stack/hci/le_host.h).
OI_STATUS LE_DataLength_WriteSuggestedDefault(OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime, OI_UINT16 maxRxOctets,
                                              OI_UINT16 maxRxTime);
// The transmit length written as the suggested default (0 before).
OI_UINT16 LE_GAP_SuggestedDefaultTxOctets(void);
void LE_GAP_ClassicSynchronousConfigChanged(void);

// The chipset's operation that sets a link's data length. Controllers without one (the Core's
// HCI alone) get LE Set Data Length, which sets the transmit side; the receive side follows
// the peer's choice. The completion runs on the stack thread.
typedef void (*LE_GAP_SET_DATA_LENGTH_CB)(OI_STATUS status);
typedef OI_STATUS (*LE_GAP_SET_DATA_LENGTH_OP)(OI_HCI_CONNECTION* connection, OI_UINT16 txOctets, OI_UINT16 txTime,
                                               OI_UINT16 rxOctets, OI_UINT16 rxTime,
                                               LE_GAP_SET_DATA_LENGTH_CB completion);
void LE_GAP_SetDataLengthOperation(LE_GAP_SET_DATA_LENGTH_OP op);

void LE_DataLength_ResetAll(void);
