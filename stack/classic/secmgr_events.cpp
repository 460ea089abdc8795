// The security manager's entries in the HCI layer's routing table.

#include "stack/classic/hci_event_args.h"
#include "stack/classic/secmgr.h"

void OI_SECMGR_InstallEventHandlers(void) {
    using namespace hci_event_args;
    static const Route routes[] = {
        {OI_HCIEV_AUTHENTICATION_COMPLETE, entry<OI_SECMGR_HandleAuthenticationComplete>},
        {OI_HCIEV_ENCRYPTION_CHANGE, entry<OI_SECMGR_HandleEncryptionChange>},
        {OI_HCIEV_CHANGE_LINK_KEY_COMPLETE, entry<OI_SECMGR_HandleChangeLinkKeyComplete>},
        {OI_HCIEV_MASTER_LINK_KEY_COMPLETE, entry<OI_SECMGR_HandleMasterLinkKeyComplete>},
        {OI_HCIEV_KEY_REFRESH_COMPLETE, entry<OI_SECMGR_HandleEncryptionKeyRefresh>},
        {OI_HCIEV_PIN_CODE_REQUEST, entry<OI_SECMGR_HandlePinCodeRequest>},
        {OI_HCIEV_LINK_KEY_REQUEST, entry<OI_SECMGR_HandleLinkKeyRequest>},
        {OI_HCIEV_LINK_KEY_NOTIFICATION, entry<OI_SECMGR_HandleLinkKeyNotification>},
        {OI_HCIEV_IO_CAPABILITY_REQUEST, entry<OI_SECMGR_HandleIoCapabilityRequest>},
        {OI_HCIEV_IO_CAPABILITY_RESPONSE, entry<OI_SECMGR_HandleIoCapabilityResponse>},
        {OI_HCIEV_USER_CONFIRMATION_REQUEST, entry<OI_SECMGR_HandleUserConfirmationRequest>},
        {OI_HCIEV_USER_PASSKEY_REQUEST, entry<OI_SECMGR_HandleUserPasskeyRequest>},
        {OI_HCIEV_REMOTE_OOB_DATA_REQUEST, entry<OI_SECMGR_HandleRemoteOobDataRequest>},
        {OI_HCIEV_SIMPLE_PAIRING_COMPLETE, entry<OI_SECMGR_HandleSimplePairingComplete>},
        {OI_HCIEV_USER_PASSKEY_NOTIFICATION, entry<OI_SECMGR_HandleUserPasskeyNotification>},
        {OI_HCIEV_KEYPRESS_NOTIFICATION, entry<OI_SECMGR_HandleKeypressNotification>},
        {OI_HCIEV_AUTH_PAYLOAD_TIMEOUT, entry<AuthenticatedPayloadTimeoutEvent>},
    };
    install(routes);
}
