#pragma once

// LE GAP's connection layer: creating an LE connection (to one address or to any white-listed
// device), cancelling and restarting a pending creation, the setup sequence every new link runs
// before it is declared ready (encryption request, remote version, remote features, data
// length, PHY), local disconnection and the LE part of Disconnection Complete. LE GAP's own
// start and end in the stack are here too. Everything runs on the stack thread under the stack
// lock; users hear of links through the callback tables of le_events.h.
//
// LE addresses are 7 bytes: the address type (0 public, 1 random), then the 6 address bytes
// most significant first.

#include "stack/hci/hci_connection.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// A link's setup step (OI_HCI_LE_LINK::readyState).
enum : OI_UINT32 {
    LE_GAP_READY_CONN_COMPLETE = 0,
    LE_GAP_READY_WAIT_FOR_VERSION = 1,
    LE_GAP_READY_WAIT_FOR_FEATURES = 2,
    LE_GAP_READY_WAIT_FOR_LENGTH = 3,
    LE_GAP_READY_WAIT_FOR_PHY = 4,
    LE_GAP_READY_SEND_MSG = 5,
    LE_GAP_READY_IDLE = 6,
};
// "conn-complete" .. "idle", "unknown" above 6.
const char* LE_GAP_ReadyStateText(OI_UINT32 readyState);

// The pending creation (one at a time, process-wide), as its dump names it.
typedef struct {
    OI_UINT8 directed;  // 1 for a creation to one address
    OI_UINT8 address[OI_LE_ADDR_SIZE];
    OI_UINT16 scanInterval;
    OI_UINT16 scanWin;
    OI_UINT16 connectionInt;  // the caller's interval in ms
    OI_UINT16 ConnectionLatency;
    OI_UINT16 supervisionTO;  // as computed, 10 ms units
    OI_UINT16 CELen;
} LE_GAP_CONNECTION_IN_PROGRESS;

typedef struct {
    OI_UINT8 lConnectionInProgress;
    OI_UINT8 lCancelConnectionInProgress;
    OI_UINT8 lRestartConnectionInProgress;
    LE_GAP_CONNECTION_IN_PROGRESS ConnectionInProgressStruct;
} LE_GAP_PENDING_CREATION;

// ---- LE GAP in the stack ----------------------------------------------------------------

// Installs LE GAP's entries in the HCI layer's LE table (before the HCI initialisation).
void LE_GAP_Install(void);
// End of the HCI initialisation: 0 without LE, 140 when already enabled.
OI_STATUS LE_GAP_Enable(void);
// Stack termination: 0 without LE, 103 when not enabled.
OI_STATUS LE_GAP_Terminate(void);
// Returns every LE module to its state when the program was loaded (OI_Stack_ResetAll).
void LE_GAP_ResetAll(void);

// ---- Creation and removal ---------------------------------------------------------------

// Towards any white-listed device; 0 means the default scan interval (204) and window (108).
OI_STATUS LE_GAP_StartAutoConnect(OI_UINT16 scanInterval, OI_UINT16 scanWindow);
// Towards one address (the white list is not used).
OI_STATUS LE_GAP_CreateConnection(const OI_UINT8 address[OI_LE_ADDR_SIZE], OI_UINT16 scanInterval,
                                  OI_UINT16 scanWindow, OI_UINT16 intervalMs, OI_UINT16 latency,
                                  OI_UINT16 ceLength);
OI_STATUS LE_GAP_CancelCreateConnection(OI_UINT8 restart);
OI_STATUS LE_GAP_CancelConnect(void);
OI_BOOL LE_GAP_IsCancelInProgress(void);
// Re-issues a pending creation (address and white-list changes); nothing when onlyForFilter.
OI_STATUS LE_GAP_RestartConnection(OI_UINT8 onlyForFilter);
// Clears the pending creation (the LE connection manager's start, a controller reset).
void LE_GAP_ResetConnectionState(void);
const LE_GAP_PENDING_CREATION* LE_GAP_PendingCreation(void);

OI_STATUS LE_GAP_Disconnect(OI_HCI_CONNECTION* connection);
OI_STATUS LE_GAP_DisconnectWithReason(OI_HCI_CONNECTION* connection, OI_UINT8 reason);
OI_STATUS LE_GAP_DisconnectAddress(const OI_UINT8 address[OI_LE_ADDR_SIZE]);
// doneCallback(0) runs once, when the last LE link is gone; 122 when no link was asked.
typedef void (*LE_GAP_DISCONNECT_ALL_CB)(OI_STATUS status);
OI_STATUS LE_GAP_DisconnectAll(LE_GAP_DISCONNECT_ALL_CB doneCallback);

// Holds of ATT and SMP: a held record outlives its Disconnection Complete until the last
// hold is dropped.
void LE_GAP_HoldConnection(OI_HCI_CONNECTION* connection);
void LE_GAP_UnholdConnection(OI_HCI_CONNECTION* connection);

// ---- Setters and getters ----------------------------------------------------------------

// Postpones the encryption and remote version requests of new master links (ms, 0 none).
void LE_GAP_SetForceConnectionDelay(OI_UINT32 ms);
OI_STATUS LE_GAP_GetConnectionInterval(OI_HCI_CONNECTION* connection, OI_UINT16* out);
OI_STATUS LE_GAP_GetRemoteAddress(OI_HCI_CONNECTION* connection, OI_UINT8 outAddress[OI_LE_ADDR_SIZE],
                                  OI_UINT8 outIdentity[OI_LE_ADDR_SIZE]);
OI_BOOL LE_GAP_IsSlave(OI_HCI_CONNECTION* connection);
OI_UINT16 LE_GAP_GetInterval(OI_HCI_CONNECTION* connection);
OI_UINT16 LE_GAP_GetLatency(OI_HCI_CONNECTION* connection);
OI_UINT16 LE_GAP_GetSupervisionTimeout(OI_HCI_CONNECTION* connection);

// ---- Entry points of the HCI layer and the LE event decoder -----------------------------
// The HCI layer reaches LE GAP through le_host.h, whose table LE_GAP_Install fills:
//   LE_GAP_ConnectionCompleteEvent(hciStatus, lmHandle, role, peerAddress7, interval, latency,
//       timeout, masterClockAccuracy), hciStatus being the controller's status byte or an
//       OI_STATUS above 100 from the layers below;
//   LE_ReadRemoteVersionInformationComplete(status, connection, lmpVersion, mfgrName, subversion);
//   LE_GAP_DisconnectionCompleteEvent(ignored, connection, reason);
//   LE_GAP_StackInit / LE_GAP_StackTerminate (LE_GAP_Enable / LE_GAP_Terminate).

OI_STATUS LE_GAP_ReadRemoteVersionInformation(OI_HCI_CONNECTION* connection);
void LE_GAP_RemoteUsedFeaturesComplete(OI_STATUS status, OI_UINT16 lmHandle, const OI_UINT8 features[8]);
// rawStatus: the controller's status byte.
void PhyUpdateComplete(OI_UINT8 rawStatus, OI_UINT16 lmHandle, OI_UINT8 txPhy, OI_UINT8 rxPhy);
// The outcome of a link's encryption (the LE security layer's callback).
void LE_GAP_EncryptionStatus(OI_HCI_CONNECTION* connection, OI_STATUS status);

// ---- Inside LE GAP (the event side, the data-length layer) ------------------------------

// The link's setup ends: connectionReady of every table, readyState "idle".
void LE_GAP_LinkReady(OI_HCI_CONNECTION* connection, OI_STATUS status);
// The step after the features (or PHY): PHY, length or ready.
void LE_GAP_NextSetupStep(OI_HCI_CONNECTION* connection, OI_STATUS status);
// The setup waits in readyState (LE_GAP_READY_WAIT_FOR_PHY or _LENGTH) for what the
// controllers do by themselves, for a short time at most; then it goes on as the link is.
void LE_GAP_WaitInSetup(OI_HCI_CONNECTION* connection, OI_UINT32 readyState);
// Remote bit 8 and local LE 2M; remote bit 5 and local data length extension.
OI_BOOL LE_GAP_Link2MUsable(const OI_HCI_CONNECTION* connection);
OI_BOOL LE_GAP_LinkLengthUsable(const OI_HCI_CONNECTION* connection);
// The record of an LE link that is still up, or null.
OI_HCI_CONNECTION* LE_GAP_LinkFromHandle(OI_UINT16 lmHandle);
// Non-null and on the LE list.
OI_BOOL LE_GAP_IsLeLink(const OI_HCI_CONNECTION* connection);
