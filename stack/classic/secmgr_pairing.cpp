// The classic pairing exchanges: the controller's requests for IO capabilities, user
// confirmation, passkeys, OOB data, PIN codes and link keys, and the replies of the daemon's
// pairing layer.

#include "stack/classic/devmgr.h"
#include "stack/classic/secmgr_internal.h"
#include "stack/hci/hci_cmd.h"

namespace {

constexpr OI_UINT8 kReasonLowResources = 0x14;
constexpr OI_UINT8 kReasonPairingNotAllowed = 0x18;

constexpr OI_UINT8 kIoNoInputNoOutput = 3;
constexpr OI_UINT8 kIoKeyboardOnly = 2;
constexpr OI_UINT8 kIoDisplayYesNo = 1;
constexpr OI_UINT8 kAuthMitm = 0x01;

OI_BOOL isContext(const BD_ADDR* addr) {
    return secmgrSameAddr(addr, &secmgr.ctx.addr);
}

OI_BOOL replyAllowed(const BD_ADDR* addr) {
    if (!secmgrReady()) return FALSE;
    if (!addr) {
        OI_AssertCapture();
        SECMGR_LOG("OI_STATUS_INVALID_PARAMETERS");
        return FALSE;
    }
    return TRUE;
}

void ioCapsReplyCmdCb(OI_STATUS status, const BD_ADDR*) {
    if (status != OI_OK) SECMGR_LOG_ERROR(status, "ioCapsReplyCmdCb %!", status);
}
void statusCb(OI_STATUS status, const BD_ADDR*) {
    if (status != OI_OK) SECMGR_LOG_ERROR(status, "status %!", status);
}
void pinCodeRequestReplyCb(OI_STATUS status, const BD_ADDR* addr) {
    if (status != OI_OK) SECMGR_LOG_ERROR(status, "pinCodeRequestReplyCb %:, %!", addr, status);
}
void linkKeyRequestReplyCb(OI_STATUS status, const BD_ADDR*) {
    if (status != OI_OK) SECMGR_LOG_ERROR(status, "linkKeyRequestReplyCb %!", status);
}

// The authentication requirements of our IO capability reply; FALSE when none can be given.
OI_BOOL authRequirements(OI_UINT8 localIoCap, OI_UINT8* out) {
    OI_UINT8 req = 0;
    SECMGR_CONTEXT& c = secmgr.ctx;
    switch (secmgr.state) {
        case SEC_ST_IDLE:
        case SEC_ST_REMOTE_PINCODE:
        case SEC_ST_LOCAL_BONDING:
            req = 0;
            break;
        case SEC_ST_ENFORCING:
            req = 4;  // general bonding
            break;
        case SEC_ST_REMOTE_SSP: {
            OI_UINT8 remote = c.remoteIoCap;
            if (localIoCap == kIoNoInputNoOutput || remote == kIoNoInputNoOutput) {
                req = (OI_UINT8)(c.remoteAuthReq & ~kAuthMitm);
                c.mitmRequired = 0;
            } else if (localIoCap == kIoKeyboardOnly || remote == kIoKeyboardOnly || localIoCap == kIoDisplayYesNo ||
                       remote == kIoDisplayYesNo) {
                req = (OI_UINT8)(c.remoteAuthReq | kAuthMitm);
                c.mitmRequired = 1;
            } else {
                req = (OI_UINT8)(c.remoteAuthReq & ~kAuthMitm);
                c.mitmRequired = 0;
            }
            break;
        }
        default:
            SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "secmgrState %s (%d), %!", secmgrStateName(secmgr.state),
                             secmgr.state, OI_STATUS_INTERNAL_ERROR);
            OI_AssertCapture();
            return FALSE;
    }
    if (!secmgr.bondable) req = 0;
    // A level-3 or level-4 service needs an authenticated key, which only a MITM-protected
    // pairing gives.
    if (secmgr.db->getDefaultSecurityLevel() > 2 ||
        (secmgr.state == SEC_ST_ENFORCING && c.secLevel >= OI_SEC_LEVEL_3)) {
        req |= kAuthMitm;
        c.mitmRequired = 1;
    }
    *out = req;
    return TRUE;
}

void rejectIoCaps(const BD_ADDR* addr, OI_UINT8 reason) {
    SECMGR_LOG_ERROR((OI_STATUS)(700 + reason), "rejecting %: ioCaps request, secmgrState: %s, %!", addr,
                     secmgrStateName(secmgr.state), (OI_STATUS)(700 + reason));
    OI_SECMGR_IoCapabilityReply(reason, addr, 0, 0);
}

}  // namespace

// ---- Replies -----------------------------------------------------------------------------

void OI_SECMGR_IoCapabilityReply(OI_UINT8 rejectReason, const BD_ADDR* addr, OI_UINT8 ioCapability,
                                 OI_UINT8 oobDataPresent) {
    if (!replyAllowed(addr)) return;
    if (rejectReason) {
        OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_IO_CAPABILITY_REQUEST_NEGATIVE_REPLY, ioCapsReplyCmdCb,
                                         addr, rejectReason);
        if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_IOCapabilityRequestNegativeReply %!", s);
        return;
    }
    OI_UINT8 req;
    if (!authRequirements(ioCapability, &req)) return;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_IO_CAPABILITY_REQUEST_REPLY, ioCapsReplyCmdCb, addr,
                                     ioCapability, oobDataPresent, req);
    if (s != OI_OK) SECMGR_LOG_ERROR(s, "%!", s);
}

OI_STATUS OI_SECMGR_UserConfirmationReply(OI_UINT8 accept, const BD_ADDR* addr) {
    if (!secmgrReady()) return OI_STATUS_NOT_INITIALIZED;
    if (!replyAllowed(addr)) return OI_STATUS_INVALID_PARAMETERS;
    return OI_HCI_SendCommand(accept == 1 ? OI_HCI_CMD_USER_CONFIRMATION_REQUEST_REPLY
                                          : OI_HCI_CMD_USER_CONFIRMATION_REQUEST_NEGATIVE_REPLY,
                              statusCb, addr);
}

OI_STATUS OI_SECMGR_UserPasskeyReply(OI_UINT8 accept, const BD_ADDR* addr, OI_UINT32 passkey) {
    if (!replyAllowed(addr)) return OI_OK;
    if (accept == 1) {
        OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_USER_PASSKEY_REQUEST_REPLY, statusCb, addr, passkey);
        if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_UserPasskeyRequestReply %!", s);
    } else {
        OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_USER_PASSKEY_REQUEST_NEGATIVE_REPLY, statusCb, addr);
        if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_UserPasskeyRequestNegativeReply %!", s);
    }
    return OI_OK;
}

OI_STATUS OI_SECMGR_RemoteOobDataReply(OI_UINT8 accept, const BD_ADDR* addr, const OI_UINT8* hashC,
                                       const OI_UINT8* randomizerR) {
    if (!secmgrReady()) return OI_OK;
    if (!addr) {
        OI_AssertCapture();
        SECMGR_LOG("OI_STATUS_INVALID_PARAMETERS pAddr %:", addr);
        return OI_OK;
    }
    if (accept != 1) {
        OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_REMOTE_OOB_DATA_REQUEST_NEGATIVE_REPLY, statusCb, addr);
        if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_RemoteOOBDataRequestNegativeReply %!", s);
        return OI_OK;
    }
    if (!hashC || !randomizerR) {
        OI_AssertCapture();
        SECMGR_LOG_ERROR(OI_STATUS_INVALID_PARAMETERS, "oob data %!", OI_STATUS_INVALID_PARAMETERS);
        return OI_OK;
    }
    OI_STATUS s =
        OI_HCI_SendCommand(OI_HCI_CMD_REMOTE_OOB_DATA_REQUEST_REPLY, statusCb, addr, hashC, randomizerR);
    if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_RemoteOOBDataRequestReply %!", s);
    return OI_OK;
}

OI_STATUS OI_SECMGR_PinCode(OI_UINT8 accept, const BD_ADDR* addr, const OI_UINT8* pin, OI_UINT8 pinLength) {
    if (!replyAllowed(addr)) return OI_OK;
    if (accept == 1 && (!pin || pinLength < 1 || pinLength > 16)) {
        OI_AssertCapture();
        SECMGR_LOG("OI_STATUS_INVALID_PARAMETERS");
        return OI_OK;
    }
    if (secmgr.state == SEC_ST_REMOTE_PINCODE) secmgrSetState(SEC_ST_IDLE);
    OI_STATUS s;
    if (accept == 1) {
        OI_UINT8 padded[16] = {};
        memcpy(padded, pin, pinLength);
        s = OI_HCI_SendCommand(OI_HCI_CMD_PIN_CODE_REQUEST_REPLY, pinCodeRequestReplyCb, addr, pinLength,
                               padded);
    } else {
        s = OI_HCI_SendCommand(OI_HCI_CMD_PIN_CODE_REQUEST_NEGATIVE_REPLY, pinCodeRequestReplyCb, addr);
    }
    if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_SECMGR_PinCode %!", s);
    return OI_OK;
}

// ---- Controller requests -----------------------------------------------------------------

void OI_SECMGR_HandleIoCapabilityResponse(const BD_ADDR* addr, OI_UINT8 ioCapability, OI_UINT8 oobDataPresent,
                                          OI_UINT8 authRequirements) {
    if (!secmgrReady() || !addr) return;
    SECMGR_CONTEXT& c = secmgr.ctx;
    if (secmgr.state == SEC_ST_IDLE) {
        OI_HCI_CONNECTION* link = NULL;
        OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
        if (s != OI_OK) {
            SECMGR_LOG_ERROR(s, "IoCapsResponse, internal inconsistency for %:, %!", addr, s);
            return;
        }
        secmgr.state = SEC_ST_REMOTE_SSP;
        link->acl.remoteHostSsp = 1;
        c.addr = *addr;
        c.link = link;
        c.sspInProgress = 1;
        c.mitmRequired = authRequirements & kAuthMitm;
        c.sspBoth = OI_DEVMGR_GetLocalLmpVersion() > 3;
        c.remoteIoCap = ioCapability;
        c.remoteAuthReq = authRequirements;
        secmgr.ese->sspStarted(addr);
        secmgr.ese->ioCapabilityResponse(addr, ioCapability, oobDataPresent);
        return;
    }
    if (secmgr.state == SEC_ST_ENFORCING && isContext(addr)) {
        if (authRequirements & kAuthMitm) c.mitmRequired = 1;
        c.remoteIoCap = ioCapability;
        c.remoteAuthReq = authRequirements;
        secmgr.ese->ioCapabilityResponse(addr, ioCapability, oobDataPresent);
        return;
    }
    if (secmgr.state < SEC_ST_IDLE || secmgr.state > SEC_ST_ENFORCING) {
        SECMGR_LOG("secmgrState %s (%d)", secmgrStateName(secmgr.state), secmgr.state);
        OI_AssertCapture();
    }
    SECMGR_LOG_ERROR(OI_SECMGR_BUSY, "Ignoring IoCapsResponse event from %:, %!", addr, OI_SECMGR_BUSY);
}

void OI_SECMGR_HandleIoCapabilityRequest(const BD_ADDR* addr) {
    if (!secmgrReady() || !addr) return;
    switch (secmgr.state) {
        case SEC_ST_IDLE:
            return;
        case SEC_ST_ENFORCING:
            if (!isContext(addr)) break;
            if (secmgrIsBlocked(addr)) return rejectIoCaps(addr, kReasonPairingNotAllowed);
            secmgr.ctx.sspInProgress = 1;
            secmgr.ese->sspStarted(addr);
            secmgr.ese->ioCapabilityRequest(addr);
            return;
        case SEC_ST_REMOTE_SSP: {
            if (!isContext(addr)) break;
            OI_UINT8 bonding = secmgr.ctx.remoteAuthReq;
            if (secmgrIsBlocked(addr)) return rejectIoCaps(addr, kReasonPairingNotAllowed);
            if (!secmgr.bondable && bonding >= 2 && bonding <= 5) {
                SECMGR_LOG("Non-bondable mode, rejecting IO caps request from %:", addr);
                return rejectIoCaps(addr, kReasonPairingNotAllowed);
            }
            secmgr.ese->ioCapabilityRequest(addr);
            return;
        }
        case SEC_ST_REMOTE_PINCODE:
        case SEC_ST_LOCAL_BONDING:
            break;
        default:
            SECMGR_LOG("secmgrState %s (%d)", secmgrStateName(secmgr.state), secmgr.state);
            OI_AssertCapture();
            break;
    }
    rejectIoCaps(addr, kReasonLowResources);
}

void OI_SECMGR_HandleUserConfirmationRequest(const BD_ADDR* addr, OI_UINT32 numericValue) {
    if (!secmgrReady() || !addr) return;
    if (secmgr.state >= SEC_ST_LOCAL_BONDING && secmgr.state <= SEC_ST_ENFORCING && isContext(addr)) {
        OI_HCI_CONNECTION* link = NULL;
        OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
        if (s != OI_OK) {
            SECMGR_LOG_ERROR(s, "No longer connected %!", s);
            return;
        }
        if (secmgrIsBlocked(addr)) {
            OI_SECMGR_UserConfirmationReply(0, addr);
            return;
        }
        secmgr.ese->userConfirmationRequest(addr, numericValue, secmgr.ctx.mitmRequired);
        return;
    }
    SECMGR_LOG("Not actively pairing or enforcing %:", addr);
    OI_SECMGR_UserConfirmationReply(0, addr);
}

namespace {

// The user-input requests: the device must be connected (else no answer), a blocked device
// gets the negative reply, any other goes to the ESE.
template <typename Refuse, typename Ask>
void userInputRequest(const BD_ADDR* addr, Refuse refuse, Ask ask) {
    if (!secmgrReady() || !addr) return;
    if (!OI_HCI_AclConnectionFromAddr(addr)) {
        SECMGR_LOG("Invalid connection");
        return;
    }
    if (secmgrIsBlocked(addr)) {
        refuse();
        return;
    }
    ask();
}

}  // namespace

void OI_SECMGR_HandleUserPasskeyRequest(const BD_ADDR* addr) {
    userInputRequest(
        addr, [addr] { OI_SECMGR_UserPasskeyReply(0, addr, 0); }, [addr] { secmgr.ese->passkeyRequest(addr); });
}

void OI_SECMGR_HandleUserPasskeyNotification(const BD_ADDR* addr, OI_UINT32 passkey) {
    userInputRequest(
        addr, [addr] { OI_SECMGR_UserPasskeyReply(0, addr, 0); },
        [addr, passkey] { secmgr.ese->passkeyNotification(addr, passkey); });
}

void OI_SECMGR_HandleKeypressNotification(const BD_ADDR* addr, OI_UINT8 notificationType) {
    if (!secmgrReady() || !addr) return;
    secmgr.ese->keypressNotification(addr, notificationType);
}

void OI_SECMGR_HandleRemoteOobDataRequest(const BD_ADDR* addr) {
    userInputRequest(
        addr, [addr] { OI_SECMGR_RemoteOobDataReply(0, addr, NULL, NULL); },
        [addr] { secmgr.ese->remoteOobDataRequest(addr); });
}

void OI_SECMGR_HandlePinCodeRequest(const BD_ADDR* addr) {
    if (!secmgrReady() || !addr) return;
    auto reject = [addr] { OI_SECMGR_PinCode(0, addr, NULL, 0); };
    if (!secmgr.bondable) {
        SECMGR_LOG_ERROR(OI_SECMGR_NOT_BONDABLE, "Non-bondable mode, rejecting pin code request from %:, %!", addr,
                         OI_SECMGR_NOT_BONDABLE);
        return reject();
    }
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (s != OI_OK) {
        SECMGR_LOG_ERROR(s, "OI_DEVMGR_GetAclHandleFromAddr %!", s);
        return reject();
    }
    switch (secmgr.state) {
        case SEC_ST_IDLE:
            secmgr.state = SEC_ST_REMOTE_PINCODE;
            secmgr.ctx.addr = *addr;
            secmgr.ctx.link = link;
            secmgr.ctx.mitmRequired = 0;
            secmgr.ctx.sspInProgress = 0;
            secmgr.ctx.sspBoth = 0;
            break;
        case SEC_ST_ENFORCING:
            if (!isContext(addr)) return reject();
            break;
        case SEC_ST_REMOTE_SSP:
        case SEC_ST_REMOTE_PINCODE:
        case SEC_ST_LOCAL_BONDING:
            return reject();
        default:
            SECMGR_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "secmgrState %s (%d), %!", secmgrStateName(secmgr.state),
                             secmgr.state, OI_STATUS_INTERNAL_ERROR);
            OI_AssertCapture();
            return reject();
    }
    if (secmgrIsBlocked(addr)) return reject();
    secmgr.ese->pinCodeRequest(addr);
}

void OI_SECMGR_HandleLinkKeyRequest(const BD_ADDR* addr) {
    if (!secmgrReady() || !addr) return;
    OI_LINK_KEY_INFO key;
    OI_BOOL have = secmgrLookupKey(addr, &key);
    // While enforcing, a key too weak for the service is refused so that the controller pairs anew.
    if (have && secmgr.state == SEC_ST_ENFORCING && secmgr.ctx.enforceSubstate == SSE_AUTHENTICATING &&
        isContext(addr) && !keyTypeIsSufficient(secmgr.ctx.sspBoth, secmgr.ctx.secLevel, key.keyType))
        have = FALSE;
    // A debug key is as good as none unless debugging was switched on here.
    if (have && key.keyType == OI_LINK_KEY_DEBUG_COMBINATION && !secmgr.debugKeysAllowed) have = FALSE;
    if (!have) {
        OI_STATUS s =
            OI_HCI_SendCommand(OI_HCI_CMD_LINK_KEY_REQUEST_NEGATIVE_REPLY, linkKeyRequestReplyCb, addr);
        if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_LinkKeyRequestNegativeReply %!", s);
        return;
    }
    OI_STATUS s =
        OI_HCI_SendCommand(OI_HCI_CMD_LINK_KEY_REQUEST_REPLY, linkKeyRequestReplyCb, addr, key.linkKey);
    if (s != OI_OK) SECMGR_LOG_ERROR(s, "OI_HCICMD_LinkKeyRequestReply %!", s);
}

void OI_SECMGR_HandleLinkKeyNotification(const BD_ADDR* addr, const OI_UINT8* linkKey, OI_UINT32 keyType) {
    if (!secmgrReady() || !addr || !linkKey) return;
    secmgr.ese->linkKeyNotification(addr, linkKey, keyType, secmgr.bondable);
    SECMGR_LINK_ENTRY* e = secmgrFindEntry(OI_HCI_AclConnectionFromAddr(addr));
    if (e && e->linkSecurity != SECMGR_LINK_ENCRYPTED) e->linkSecurity = SECMGR_LINK_AUTHENTICATED;
}

void OI_SECMGR_HandleSimplePairingComplete(OI_STATUS status, const BD_ADDR* addr) {
    if (!secmgrReady() || !addr) return;
    if (secmgr.state >= SEC_ST_LOCAL_BONDING && isContext(addr) && secmgr.ctx.sspInProgress) {
        secmgr.ctx.sspInProgress = 0;
        if (secmgr.state == SEC_ST_REMOTE_SSP) secmgrSetState(SEC_ST_IDLE);
    } else {
        SECMGR_LOG_ERROR(OI_SECMGR_ORPHAN_EVENT, "SimplePairingComplete %:, %!", addr, OI_SECMGR_ORPHAN_EVENT);
    }
    secmgr.ese->pairingComplete(addr, status);
}
