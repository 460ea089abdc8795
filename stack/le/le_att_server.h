#pragma once

// The ATT server: one session per LE link, the answers to the peer's requests against the
// GATT server database, permission checks against the link's security, responses within the
// session's MTU, requests held back until the session exists or an Execute Write is done, and
// the daemon's asynchronous answers as transactions with a 10 s limit. Stack thread, stack lock.

#include "stack/hci/hci_connection.h"
#include "stack/le/le_events.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

struct LE_ATT_SERVER_SESSION {
    OI_HCI_CONNECTION* connection;
    OI_UINT16 mtu;
    OI_UINT32 indicationTimer;
    OI_UINT8 mtuExchangeInProgress;
    LE_ATT_SERVER_SESSION* next;
    LE_ATT_SERVER_SESSION* prev;
};

// Ticks of the dispatcher a pending request may wait for the daemon.
inline constexpr OI_UINT32 LE_ATT_TRANSACTION_TICKS = 100;
// Bytes a prepared write may reach (offset + value): the largest attribute value.
inline constexpr OI_UINT32 LE_ATT_MAX_PREPARED_END = 512;

// The bearer's routing of a request PDU.
void LE_ATT_ServerIntake(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length);

LE_ATT_SERVER_SESSION* LE_ATT_FindServerSession(const OI_HCI_CONNECTION* connection);
// 0 for a session that is not in the list.
OI_UINT16 LE_ATT_GetServerSessionMtu(const LE_ATT_SERVER_SESSION* session);
OI_BOOL LE_ATT_IsServerSession(const LE_ATT_SERVER_SESSION* session);

// This device's own MTU exchange on the link (client side).
void LE_ATT_ServerMtuExchangeStarted(LE_ATT_SERVER_SESSION* session);
void LE_ATT_ServerMtuExchangeEnded(LE_ATT_SERVER_SESSION* session, OI_UINT16 mtu);

// The LE GAP table the database registers for the server's sessions.
const LE_GAP_CALLBACKS* LE_ATT_ServerGapCallbacks(void);
// Forgets the sessions, transactions and stalled requests (the database's reset).
void LE_ATT_ServerClear(void);
// For tests: pending transactions and stalled requests.
OI_UINT16 LE_ATT_ServerTransactionCount(void);
OI_UINT16 LE_ATT_ServerStalledCount(void);

void LE_ATT_ServerResetAll(void);
