/*
 * Routes calls from the HCI and classic link code to the LE layers through one process-wide table
 * of function pointers. Each wrapper tests only its own entry, so a partly filled table works:
 * filled entries are called, and empty ones take the wrapper's fallback. Notifications without a
 * result are dropped, yes-or-no queries answer FALSE, and calls returning a status yield either
 * OI_OK or an error chosen for that call. Nothing is queued or remembered for a table installed
 * later. There is no lock here, and a wrapper reads its pointer twice, to test and to call, so
 * LE_Host_Register and LE_Host_ResetAll must not overlap other calls.
 */
#include "stack/hci/le_host.h"

#include "stack/hci/hci_reset.h"

namespace {

// The services the LE layers registered.
struct LeHostState {
    // Static storage starts zeroed, so every entry is null and the fallbacks apply before the
    // first registration.
    LE_HOST_SERVICES services;
} g;

}  // namespace

// Replaces the whole table rather than merging: registering a table with only testEnd set also
// clears a stackInit installed earlier.
void LE_Host_Register(const LE_HOST_SERVICES* table) {
    g.services = table ? *table : LE_HOST_SERVICES{};
}

// OI_OK as the fallback lets stack start-up go on without LE; the caller can't tell that from a
// real initialisation.
OI_STATUS LE_GAP_StackInit(void) {
    return g.services.stackInit ? g.services.stackInit() : OI_OK;
}

OI_STATUS LE_GAP_StackTerminate(void) {
    return g.services.stackTerminate ? g.services.stackTerminate() : OI_OK;
}

// Unlike start-up, an absent entry is an error here, since no data length was written.
OI_STATUS LE_GAP_WriteSuggestedDefaultDataLength(OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                                                 OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime) {
    return g.services.writeSuggestedDefaultDataLength
               ? g.services.writeSuggestedDefaultDataLength(maxTxOctets, maxTxTime, maxRxOctets, maxRxTime)
               : OI_STATUS_LE_NOT_SUPPORTED;
}

// The 8 in the parameter is not enforced, because an array parameter is a plain pointer; the
// caller must supply eight bytes. A value passed while the entry is empty is lost, so the table
// has to be registered first.
void LE_GAP_SetSupportedStates(const OI_UINT8 states[8]) {
    if (g.services.setSupportedStates) g.services.setSupportedStates(states);
}

void LE_GAP_SetAdvertisingTxPower(OI_UINT8 power) {
    if (g.services.setAdvertisingTxPower) g.services.setAdvertisingTxPower(power);
}

void LE_GAP_SetWhiteListSize(OI_UINT8 size) {
    if (g.services.setWhiteListSize) g.services.setWhiteListSize(size);
}

// paramLength is not checked against anything here; the installed handler has to bound its own
// reads of params.
void LE_GAP_MetaEventHandler(const OI_UINT8* params, const void* eventDesc, OI_UINT16 paramLength) {
    if (g.services.metaEventHandler) g.services.metaEventHandler(params, eventDesc, paramLength);
}

// key is handed on without being dereferenced, because its meaning depends on the opcode.
void LE_GAP_CommandStatusHandler(OI_UINT16 opcode, OI_STATUS status, const void* key) {
    if (g.services.commandStatusHandler) g.services.commandStatusHandler(opcode, status, key);
}

void LE_GAP_ConnectionCompleteEvent(OI_STATUS status, OI_UINT32 a, OI_UINT32 b, const OI_UINT8* peerAddr,
                                    OI_UINT32 c, OI_UINT32 d, OI_UINT32 e, OI_UINT32 f) {
    if (g.services.connectionCompleteEvent)
        g.services.connectionCompleteEvent(status, a, b, peerAddr, c, d, e, f);
}

// With no LE layer there is nothing to clean up, so the disconnection counts as handled.
OI_STATUS LE_GAP_DisconnectionCompleteEvent(OI_UINT32 ignored, OI_HCI_CONNECTION* link, OI_STATUS reason) {
    return g.services.disconnectionCompleteEvent
               ? g.services.disconnectionCompleteEvent(ignored, link, reason)
               : OI_OK;
}

void LE_ReadRemoteVersionInformationComplete(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 version,
                                             OI_UINT16 manufacturer, OI_UINT16 subversion) {
    if (g.services.readRemoteVersionComplete)
        g.services.readRemoteVersionComplete(status, link, version, manufacturer, subversion);
}

// The error tells the caller that its entry was not registered and no callback will follow.
OI_STATUS LE_Security_RegisterCallbacks(const LE_SECURITY_CALLBACKS* entry) {
    return g.services.securityRegisterCallbacks ? g.services.securityRegisterCallbacks(entry)
                                                : OI_STATUS_LE_NOT_SUPPORTED;
}

// Succeeds with no service, so teardown code may call it even where registration was refused.
OI_STATUS LE_Security_UnregisterCallbacks(const LE_SECURITY_CALLBACKS* entry) {
    return g.services.securityUnregisterCallbacks ? g.services.securityUnregisterCallbacks(entry) : OI_OK;
}

void LE_Security_HandleEncryptionChange(OI_STATUS status, OI_HCI_CONNECTION* link, OI_UINT8 enabled) {
    if (g.services.securityHandleEncryptionChange)
        g.services.securityHandleEncryptionChange(status, link, enabled);
}

void LE_Security_HandleKeyRefresh(OI_STATUS status, OI_HCI_CONNECTION* link) {
    if (g.services.securityHandleKeyRefresh) g.services.securityHandleKeyRefresh(status, link);
}

OI_STATUS LE_GAP_CancelPendingProcedure(OI_HCI_CONNECTION* link) {
    return g.services.cancelPendingProcedure ? g.services.cancelPendingProcedure(link)
                                             : OI_STATUS_NOT_CONNECTED;
}

// On the FALSE fallback keyInfo is left unwritten; read it only after TRUE.
OI_BOOL QSP_GetDerivedLinkKey(const BD_ADDR* addr, OI_LINK_KEY_INFO* keyInfo) {
    return g.services.qspGetDerivedLinkKey ? g.services.qspGetDerivedLinkKey(addr, keyInfo) : FALSE;
}

OI_BOOL QSP_IsPairingInProgress(void) {
    return g.services.qspIsPairingInProgress ? g.services.qspIsPairingInProgress() : FALSE;
}

void ClassicSynchronousConfigChanged(void) {
    if (g.services.classicSynchronousConfigChanged) g.services.classicSynchronousConfigChanged();
}

OI_BOOL LE_Security_LinkIsPairing(OI_HCI_CONNECTION* link) {
    return g.services.securityLinkIsPairing ? g.services.securityLinkIsPairing(link) : FALSE;
}

OI_STATUS LE_Security_StartPairing(OI_HCI_CONNECTION* link, OI_UINT8 bonding) {
    return g.services.securityStartPairing ? g.services.securityStartPairing(link, bonding)
                                           : OI_STATUS_LE_NOT_SUPPORTED;
}

// FALSE covers both an unencrypted link and an absent LE layer, so a check built on it refuses
// rather than grants.
OI_BOOL LE_Security_IsEncrypted(OI_HCI_CONNECTION* link) {
    return g.services.securityIsEncrypted ? g.services.securityIsEncrypted(link) : FALSE;
}

OI_BOOL LE_Security_HasAuthenticatedKey(OI_HCI_CONNECTION* link, OI_UINT8 level) {
    return g.services.securityHasAuthenticatedKey ? g.services.securityHasAuthenticatedKey(link, level)
                                                  : FALSE;
}

OI_BOOL LE_Security_IsPaired(OI_HCI_CONNECTION* link) {
    return g.services.securityIsPaired ? g.services.securityIsPaired(link) : FALSE;
}

// The fallback leaves size unwritten, so the status must be tested before size is used.
OI_STATUS LE_Security_GetKeySize(OI_HCI_CONNECTION* link, OI_UINT8* size) {
    return g.services.securityGetKeySize ? g.services.securityGetKeySize(link, size)
                                         : OI_LE_SECURITY_NOT_ENCRYPTED;
}

// The fallback is a status value despite its action-like name: no response was sent. The
// signalling wrappers each return their own named code, which shows the caller which request
// failed.
OI_STATUS SignalMan_LeChannelConnectionRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 destCid,
                                           OI_UINT16 mtu, OI_UINT16 mps, OI_UINT16 credits,
                                           OI_UINT16 result) {
    return g.services.signalChannelConnectionRsp
               ? g.services.signalChannelConnectionRsp(link, identifier, destCid, mtu, mps, credits, result)
               : LE_SIGNALMAN_SEND_CHANN_RSP;
}

OI_STATUS LE_SIGNALMAN_SendLeChannelConnectionReq(OI_HCI_CONNECTION* link, OI_UINT8 identifier,
                                                  OI_UINT16 lePsm, OI_UINT16 sourceCid, OI_UINT16 mtu,
                                                  OI_UINT16 mps, OI_UINT16 credits) {
    return g.services.signalChannelConnectionReq
               ? g.services.signalChannelConnectionReq(link, identifier, lePsm, sourceCid, mtu, mps, credits)
               : LE_SIGNALMAN_SEND_CHANN_REQ;
}

// identifier comes last here but second in the other signalling calls; zero is forwarded as given,
// not forced to 0.
OI_STATUS LE_SIGNALMAN_SendCommandRejectInvalidCid(OI_HCI_CONNECTION* link, OI_UINT16 reason, OI_UINT16 zero,
                                                   OI_UINT16 destCid, OI_UINT16 sourceCid,
                                                   OI_UINT8 identifier) {
    return g.services.signalCommandRejectInvalidCid
               ? g.services.signalCommandRejectInvalidCid(link, reason, zero, destCid, sourceCid, identifier)
               : LE_SIGNALMAN_CMD_REJECT_ERROR;
}

OI_STATUS LE_SIGNALMAN_SendDisconnectReq(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 ourCid,
                                         OI_UINT16 peerCid) {
    return g.services.signalDisconnectReq ? g.services.signalDisconnectReq(link, identifier, ourCid, peerCid)
                                          : LE_SIGNALMAN_DISC_REQ_ERROR;
}

OI_STATUS LE_SIGNALMAN_SendDisconnectRsp(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 ourCid,
                                         OI_UINT16 peerCid) {
    return g.services.signalDisconnectRsp ? g.services.signalDisconnectRsp(link, identifier, ourCid, peerCid)
                                          : LE_SIGNALMAN_DISC_RSP_ERROR;
}

// On the fallback no credits reached the peer, so the caller must not count them as granted.
OI_STATUS LE_SIGNALMAN_SendFlowControlCredit(OI_HCI_CONNECTION* link, OI_UINT8 identifier, OI_UINT16 cid,
                                             OI_UINT16 credits) {
    return g.services.signalFlowControlCredit
               ? g.services.signalFlowControlCredit(link, identifier, cid, credits)
               : LE_SIGNALMAN_FLOW_ERROR;
}

// Has the same effect as registering NULL. It does not call stackTerminate, so a shutdown of the
// LE layers has to come first, while the entry is still there.
void LE_Host_ResetAll(void) {
    g = LeHostState{};
}

// Arguments are not range-checked here: channel 40 would reach the service unchanged.
OI_STATUS LE_Test_StartTransmitter(OI_UINT8 channel, OI_UINT8 length, OI_UINT8 payload) {
    return g.services.testStartTransmitter ? g.services.testStartTransmitter(channel, length, payload)
                                           : OI_STATUS_LE_NOT_SUPPORTED;
}

OI_STATUS LE_Test_StartReceiver(OI_UINT8 channel) {
    return g.services.testStartReceiver ? g.services.testStartReceiver(channel) : OI_STATUS_LE_NOT_SUPPORTED;
}

// With no service the callback is never invoked, so a caller must check the status before waiting
// for it.
OI_STATUS LE_Test_End(LE_TEST_END_CB callback) {
    return g.services.testEnd ? g.services.testEnd(callback) : OI_STATUS_LE_NOT_SUPPORTED;
}

void LE_GAP_HandleControllerReset(OI_BOOL flag) {
    if (g.services.handleControllerReset) g.services.handleControllerReset(flag);
}

// The mode is not stored: turning it on before registration has no effect on a table installed
// afterwards.
void LE_GAP_SetDeviceUnderTest(OI_BOOL on) {
    if (g.services.setDeviceUnderTest) g.services.setDeviceUnderTest(on);
}
