// The security manager's entries in the HCI layer's routing table: each unpacks the event's
// parameters (in the order of its row's format letters) for its handler.

#include "stack/classic/hci_event_args.h"
#include "stack/classic/secmgr.h"

namespace {

using namespace hci_event_args;

#define NEED(n) \
    if (count < (n)) return

void authenticationComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleAuthenticationComplete(st(p, 0), conn(p, 1));
}
void encryptionChange(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_SECMGR_HandleEncryptionChange(st(p, 0), conn(p, 1), (OI_UINT8)p[2]);
}
void changeLinkKeyComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleChangeLinkKeyComplete(st(p, 0), conn(p, 1));
}
void masterLinkKeyComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_SECMGR_HandleMasterLinkKeyComplete(st(p, 0), conn(p, 1), (OI_UINT8)p[2]);
}
void keyRefreshComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleEncryptionKeyRefresh(st(p, 0), conn(p, 1));
}
void pinCodeRequest(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_SECMGR_HandlePinCodeRequest(addrAt(p, 0));
}
void linkKeyRequest(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_SECMGR_HandleLinkKeyRequest(addrAt(p, 0));
}
void linkKeyNotification(OI_UINT8, P p, OI_UINT16 count) {
    NEED(3);
    OI_SECMGR_HandleLinkKeyNotification(addrAt(p, 0), bytes(p, 1), (OI_UINT32)p[2]);
}
void ioCapabilityRequest(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_SECMGR_HandleIoCapabilityRequest(addrAt(p, 0));
}
void ioCapabilityResponse(OI_UINT8, P p, OI_UINT16 count) {
    NEED(4);
    OI_SECMGR_HandleIoCapabilityResponse(addrAt(p, 0), (OI_UINT8)p[1], (OI_UINT8)p[2], (OI_UINT8)p[3]);
}
void userConfirmationRequest(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleUserConfirmationRequest(addrAt(p, 0), (OI_UINT32)p[1]);
}
void userPasskeyRequest(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_SECMGR_HandleUserPasskeyRequest(addrAt(p, 0));
}
void remoteOobDataRequest(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    OI_SECMGR_HandleRemoteOobDataRequest(addrAt(p, 0));
}
void simplePairingComplete(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleSimplePairingComplete(st(p, 0), addrAt(p, 1));
}
void userPasskeyNotification(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleUserPasskeyNotification(addrAt(p, 0), (OI_UINT32)p[1]);
}
void keypressNotification(OI_UINT8, P p, OI_UINT16 count) {
    NEED(2);
    OI_SECMGR_HandleKeypressNotification(addrAt(p, 0), (OI_UINT8)p[1]);
}
void authPayloadTimeout(OI_UINT8, P p, OI_UINT16 count) {
    NEED(1);
    AuthenticatedPayloadTimeoutEvent(conn(p, 0));
}

}  // namespace

void OI_SECMGR_InstallEventHandlers(void) {
    static const struct {
        OI_HCI_EVENT_SLOT slot;
        OI_HCI_EVENT_HANDLER handler;
    } routes[] = {
        {OI_HCIEV_AUTHENTICATION_COMPLETE, authenticationComplete},
        {OI_HCIEV_ENCRYPTION_CHANGE, encryptionChange},
        {OI_HCIEV_CHANGE_LINK_KEY_COMPLETE, changeLinkKeyComplete},
        {OI_HCIEV_MASTER_LINK_KEY_COMPLETE, masterLinkKeyComplete},
        {OI_HCIEV_KEY_REFRESH_COMPLETE, keyRefreshComplete},
        {OI_HCIEV_PIN_CODE_REQUEST, pinCodeRequest},
        {OI_HCIEV_LINK_KEY_REQUEST, linkKeyRequest},
        {OI_HCIEV_LINK_KEY_NOTIFICATION, linkKeyNotification},
        {OI_HCIEV_IO_CAPABILITY_REQUEST, ioCapabilityRequest},
        {OI_HCIEV_IO_CAPABILITY_RESPONSE, ioCapabilityResponse},
        {OI_HCIEV_USER_CONFIRMATION_REQUEST, userConfirmationRequest},
        {OI_HCIEV_USER_PASSKEY_REQUEST, userPasskeyRequest},
        {OI_HCIEV_REMOTE_OOB_DATA_REQUEST, remoteOobDataRequest},
        {OI_HCIEV_SIMPLE_PAIRING_COMPLETE, simplePairingComplete},
        {OI_HCIEV_USER_PASSKEY_NOTIFICATION, userPasskeyNotification},
        {OI_HCIEV_KEYPRESS_NOTIFICATION, keypressNotification},
        {OI_HCIEV_AUTH_PAYLOAD_TIMEOUT, authPayloadTimeout},
    };
    for (const auto& r : routes) OI_HCI_SetEventHandler(r.slot, r.handler);
}
