#include "stack/hci/hci_parmcache.h"

#include <string.h>

#include <array>
#include <utility>

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_init.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/runtime/cmdchain.h"

namespace {

const OI_HCI_PARM_CACHE_VALUES kTemplate = [] {
    OI_HCI_PARM_CACHE_VALUES v{};
    v.connectionAcceptTimeout = 0x1FA0;
    v.voiceSetting = 0x0063;
    v.pageTimeout = 0x2000;
    v.pageScanInterval = 0x0800;
    v.pageScanWindow = 0x0012;
    v.inquiryScanInterval = 0x0800;
    v.inquiryScanWindow = 0x0012;
    v.defaultLinkPolicySettings = 0x000F;
    v.numBroadcastRetransmissions = 1;
    v.inquiryMode = 1;
    v.afhHostChannelClassification[0] = 0x7F;
    memset(v.afhHostChannelClassification + 1, 0xFF, 9);
    return v;
}();

using StatusHandler = void (*)(OI_STATUS);
// The cached parameters and the restore in progress.
struct ParmCacheState {
    OI_HCI_PARM_CACHE_VALUES cache = kTemplate;
    StatusHandler restoreCompletion;
    OI_UINT8 restoreRunning;
} g;

OI_UINT16 le16(const OI_BYTE* p) {
    return (OI_UINT16)(p[0] | p[1] << 8);
}

// Copies `need` parameter bytes when the block has them; a short block changes nothing.
bool have(OI_UINT8 paramLength, OI_UINT8 need) {
    if (paramLength >= need) return true;
    HCI_ASSERT();
    return false;
}

void commonRestoreCb(OI_STATUS status);

struct Step {
    OI_UINT8 index;
    const OI_UINT8* valid;  // sent only when this flag is set; NULL: always
    const char* failText;
};

const Step kSteps[] = {
    {OI_HCI_CMD_WRITE_CLASS_OF_DEVICE, &g.cache.classOfDeviceValid, "OI_HCICMD_WriteClassofDevice failed %!"},
    {OI_HCI_CMD_WRITE_PIN_TYPE, &g.cache.pinTypeValid, "OI_HCICMD_WritePINType failed %!"},
    {OI_HCI_CMD_WRITE_CONNECTION_ACCEPT_TIMEOUT, nullptr, "OI_HCICMD_WriteConnectionAcceptTimeout failed %!"},
    {OI_HCI_CMD_WRITE_PAGE_TIMEOUT, nullptr, "OI_HCICMD_WritePageTimeout failed %!"},
    {OI_HCI_CMD_WRITE_SCAN_ENABLE, nullptr, "OI_HCICMD_WriteScanEnable failed %!"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_ACTIVITY, nullptr, "OI_HCICMD_WritePageScanActivity failed %!"},
    {OI_HCI_CMD_WRITE_INQUIRY_SCAN_ACTIVITY, nullptr, "OI_HCICMD_WriteInquiryScanActivity failed %!"},
    {OI_HCI_CMD_WRITE_AUTHENTICATION_ENABLE, nullptr, "OI_HCICMD_WriteAuthenticationEnable failed %!"},
    {OI_HCI_CMD_WRITE_ENCRYPTION_MODE, nullptr, "OI_HCICMD_WriteEncryptionMode failed %!"},
    {OI_HCI_CMD_WRITE_VOICE_SETTING, nullptr, "OI_HCICMD_WriteVoiceSetting failed %!"},
    {OI_HCI_CMD_WRITE_NUM_BROADCAST_RETRANSMISSIONS, nullptr,
     "OI_HCICMD_WriteNumBroadcastRetransmissions failed %!"},
    {OI_HCI_CMD_WRITE_HOLD_MODE_ACTIVITY, nullptr, "OI_HCICMD_WriteHoldModeActivity failed %!"},
    {OI_HCI_CMD_WRITE_SYNCHRONOUS_FLOW_CONTROL_ENABLE, nullptr,
     "OI_HCICMD_WriteSCOFlowControlEnable failed %!"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_PERIOD_MODE, nullptr, "OI_HCICMD_WritePageScanPeriodMode failed %!"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_MODE, nullptr, "OI_HCICMD_WritePageScanMode failed %!"},
    {OI_HCI_CMD_WRITE_INQUIRY_SCAN_TYPE, nullptr, "OI_HCICMD_WriteInquiryScanType failed %!"},
    {OI_HCI_CMD_WRITE_INQUIRY_MODE, nullptr, "OI_HCICMD_WriteInquiryMode failed %!"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_TYPE, nullptr, "OI_HCICMD_WritePageScanType failed %!"},
    {OI_HCI_CMD_WRITE_AFH_CHANNEL_ASSESSMENT_MODE, nullptr,
     "OI_HCICMD_WriteAfhChannelAssessmentMode failed %!"},
    {OI_HCI_CMD_WRITE_DEFAULT_LINK_POLICY_SETTINGS, nullptr,
     "OI_HCICMD_WriteDefaultLinkPolicySettings failed %!"},
    {OI_HCI_CMD_SET_AFH_HOST_CHANNEL_CLASSIFICATION, nullptr,
     "OI_HCICMD_SetAfhHostChannelClassification failed %!"},
    {OI_HCI_CMD_WRITE_SIMPLE_PAIRING_MODE, nullptr, "OI_HCICMD_WriteSimplePairingMode failed %!"},
    {OI_HCI_CMD_WRITE_DEFAULT_ERRONEOUS_DATA_REPORTING, nullptr,
     "OI_HCICMD_WriteDefaultErroneousDataReporting failed %!"},
    {OI_HCI_CMD_WRITE_EIR, nullptr, "OI_HCICMD_WriteExtendedInquiryResponse failed %!"},
    {OI_HCI_CMD_WRITE_INQUIRY_TRANSMIT_POWER_LEVEL, &g.cache.inquiryTxPowerValid,
     "OI_HCICMD_WriteInquiryResponseTxPowerLevel failed %!"},
};
constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

OI_STATUS sendStep(OI_UINT8 index) {
    const OI_HCI_PARM_CACHE_VALUES& c = g.cache;
    switch (index) {
        case OI_HCI_CMD_WRITE_CLASS_OF_DEVICE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.classOfDevice);
        case OI_HCI_CMD_WRITE_PIN_TYPE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.pinType);
        case OI_HCI_CMD_WRITE_CONNECTION_ACCEPT_TIMEOUT:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.connectionAcceptTimeout);
        case OI_HCI_CMD_WRITE_PAGE_TIMEOUT:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.pageTimeout);
        case OI_HCI_CMD_WRITE_SCAN_ENABLE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.scanEnable);
        case OI_HCI_CMD_WRITE_PAGE_SCAN_ACTIVITY:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.pageScanInterval, c.pageScanWindow);
        case OI_HCI_CMD_WRITE_INQUIRY_SCAN_ACTIVITY:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.inquiryScanInterval, c.inquiryScanWindow);
        case OI_HCI_CMD_WRITE_AUTHENTICATION_ENABLE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.authenticationEnable);
        case OI_HCI_CMD_WRITE_ENCRYPTION_MODE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.encryptionMode);
        case OI_HCI_CMD_WRITE_VOICE_SETTING:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.voiceSetting);
        case OI_HCI_CMD_WRITE_NUM_BROADCAST_RETRANSMISSIONS:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.numBroadcastRetransmissions);
        case OI_HCI_CMD_WRITE_HOLD_MODE_ACTIVITY:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.holdModeActivity);
        case OI_HCI_CMD_WRITE_SYNCHRONOUS_FLOW_CONTROL_ENABLE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.syncFlowControlEnable);
        case OI_HCI_CMD_WRITE_PAGE_SCAN_PERIOD_MODE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.pageScanPeriodMode);
        case OI_HCI_CMD_WRITE_PAGE_SCAN_MODE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.pageScanMode);
        case OI_HCI_CMD_WRITE_INQUIRY_SCAN_TYPE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.inquiryScanType);
        case OI_HCI_CMD_WRITE_INQUIRY_MODE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.inquiryMode);
        case OI_HCI_CMD_WRITE_PAGE_SCAN_TYPE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.pageScanType);
        case OI_HCI_CMD_WRITE_AFH_CHANNEL_ASSESSMENT_MODE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.afhChannelAssessmentMode);
        case OI_HCI_CMD_WRITE_DEFAULT_LINK_POLICY_SETTINGS:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.defaultLinkPolicySettings);
        case OI_HCI_CMD_SET_AFH_HOST_CHANNEL_CLASSIFICATION:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.afhHostChannelClassification);
        case OI_HCI_CMD_WRITE_SIMPLE_PAIRING_MODE:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.simplePairingMode);
        case OI_HCI_CMD_WRITE_DEFAULT_ERRONEOUS_DATA_REPORTING:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.defaultErroneousDataReporting);
        case OI_HCI_CMD_WRITE_EIR:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.eirFecRequired, c.eirData);
        case OI_HCI_CMD_WRITE_INQUIRY_TRANSMIT_POWER_LEVEL:
            return OI_HCI_SendCommand(index, commonRestoreCb, c.inquiryTxPowerLevel);
        default: return OI_STATUS_INTERNAL_ERROR;
    }
}

template <size_t N>
void restoreStep(const void*, OI_STATUS) {
    const Step& s = kSteps[N];
    if (s.valid && !*s.valid) return commonRestoreCb(OI_OK);
    OI_HCI_SetChainCommand(TRUE);
    OI_STATUS status = sendStep(s.index);
    OI_HCI_SetChainCommand(FALSE);
    if (status == OI_OK) return;
    if (status != OI_HCI_UNSUPPORTED_COMMAND) HCI_LOG_ERROR(status, s.failText, status);
    commonRestoreCb(status);
}

void restoreCmdChainTermination(const void*, OI_STATUS status) {
    g.restoreRunning = FALSE;
    void (*completion)(OI_STATUS) = g.restoreCompletion;
    g.restoreCompletion = nullptr;
    if (completion) completion(status);
}

template <size_t... N>
constexpr auto makeChain(std::index_sequence<N...>) {
    return std::array<OI_CMDCHAIN_FUNC, kStepCount + 2>{restoreCmdChainTermination, restoreStep<N>..., nullptr};
}
const auto restoreChain = makeChain(std::make_index_sequence<kStepCount>{});

void commonRestoreCb(OI_STATUS status) {
    if (!g.restoreRunning) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Orphaned parm chache callback");
        return;
    }
    if (status == OI_OK || status == OI_HCI_UNSUPPORTED_COMMAND) {
    } else if (status == OI_HCIERR_UNSUPPORTED) {
        HCI_LOG_ERROR(status, "Unsupported command %!, ignoring error", status);
    } else if (status >= OI_HCIERR_UNKNOWN_HCI_COMMAND && status <= OI_HCIERR_UNKNOWN_ERROR) {
        HCI_LOG_ERROR(status, "Assuming unsupported command %!, ignoring error", status);
    } else {
        HCI_LOG_ERROR(status, "commonRestoreCb %!", status);
        OI_CmdChain_Complete(restoreChain.data(), status);
        return;
    }
    OI_CmdChain_Continue(restoreChain.data());
}

}  // namespace

OI_STATUS OI_HCIParmCache(const OI_BYTE* packet, OI_UINT16 length) {
    if (!packet || length < 4) {
        HCI_ASSERT();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    const OI_UINT8 n = packet[3];
    if (length != n + 4) return OI_STATUS_INVALID_PARAMETERS;
    const OI_BYTE* p = packet + 4;
    OI_HCI_PARM_CACHE_VALUES& c = g.cache;
    const OI_UINT16 opcode = le16(packet + 1);
    switch (opcode) {
        case 0x0C16: if (have(n, 2)) c.connectionAcceptTimeout = le16(p); break;
        case 0x0C26: if (have(n, 2)) c.voiceSetting = le16(p); break;
        case 0x0C18: if (have(n, 2)) c.pageTimeout = le16(p); break;
        case 0x0C1C:
            if (have(n, 4)) {
                c.pageScanInterval = le16(p);
                c.pageScanWindow = le16(p + 2);
            }
            break;
        case 0x0C1E:
            if (have(n, 4)) {
                c.inquiryScanInterval = le16(p);
                c.inquiryScanWindow = le16(p + 2);
            }
            break;
        // All 16 bits: a policy kept from its first byte alone would lose the upper settings.
        case 0x080F: if (have(n, 2)) c.defaultLinkPolicySettings = le16(p); break;
        case 0x0C1A: if (have(n, 1)) c.scanEnable = p[0]; break;
        case 0x0C20: if (have(n, 1)) c.authenticationEnable = p[0]; break;
        case 0x0C22: if (have(n, 1)) c.encryptionMode = p[0]; break;
        case 0x0C2A: if (have(n, 1)) c.numBroadcastRetransmissions = p[0]; break;
        case 0x0C2C: if (have(n, 1)) c.holdModeActivity = p[0]; break;
        case 0x0C2F: if (have(n, 1)) c.syncFlowControlEnable = p[0]; break;
        case 0x0C3C: if (have(n, 1)) c.pageScanPeriodMode = p[0]; break;
        case 0x0C3E: if (have(n, 1)) c.pageScanMode = p[0]; break;
        case 0x0C43: if (have(n, 1)) c.inquiryScanType = p[0]; break;
        case 0x0C45: if (have(n, 1)) c.inquiryMode = p[0]; break;
        case 0x0C47: if (have(n, 1)) c.pageScanType = p[0]; break;
        case 0x0C49: if (have(n, 1)) c.afhChannelAssessmentMode = p[0]; break;
        case 0x0C3F:
            if (have(n, 10)) memcpy(c.afhHostChannelClassification, p, 10);
            break;
        case 0x0C56: if (have(n, 1)) c.simplePairingMode = p[0]; break;
        case 0x0C5B: if (have(n, 1)) c.defaultErroneousDataReporting = p[0]; break;
        case 0x0C52:
            if (have(n, 241)) {
                c.eirFecRequired = p[0];
                memcpy(c.eirData, p + 1, 240);
            }
            break;
        case 0x0C24:
            if (have(n, 3)) {
                c.classOfDevice = (OI_UINT32)(p[0] | p[1] << 8 | p[2] << 16);
                c.classOfDeviceValid = TRUE;
            }
            break;
        case 0x0C0A:
            if (have(n, 1)) {
                c.pinType = p[0];
                c.pinTypeValid = TRUE;
            }
            break;
        case 0x0C59:
            if (have(n, 1)) {
                c.inquiryTxPowerLevel = p[0];
                c.inquiryTxPowerValid = TRUE;
            }
            break;
        default:
            HCI_LOG_ERROR(OI_STATUS_INTERNAL_ERROR, "OI_HCIParmCache, unknown opcode 0x%x", opcode);
            return OI_STATUS_INTERNAL_ERROR;
    }
    return OI_OK;
}

OI_STATUS OI_HCIParmCache_Init(void) {
    g.cache = kTemplate;
    g.restoreCompletion = nullptr;
    g.restoreRunning = FALSE;
    return OI_OK;
}

OI_STATUS OI_HCIParmCache_Restore(void (*completion)(OI_STATUS status)) {
    if (!completion) HCI_ASSERT();
    g.restoreCompletion = completion;
    g.restoreRunning = TRUE;
    OI_STATUS s = OI_CmdChain_Start(restoreChain.data());
    if (s != OI_OK) {
        g.restoreRunning = FALSE;
        g.restoreCompletion = nullptr;
    }
    return s;
}

void OI_HCIParmCache_AbortRestore(OI_STATUS status) {
    if (g.restoreRunning) OI_CmdChain_Complete(restoreChain.data(), status);
}

OI_BOOL OI_HCIParmCache_RestoreRunning(void) {
    return g.restoreRunning ? TRUE : FALSE;
}

const OI_HCI_PARM_CACHE_VALUES* OI_HCIParmCache_Values(void) {
    return &g.cache;
}

void OI_HCIParmCache_Install(void) {
    static const OI_HCI_PARM_CACHE_OPS ops = {OI_HCIParmCache_Init, OI_HCIParmCache_Restore,
                                             OI_HCIParmCache_AbortRestore};
    OI_HCI_SetParmCache(OI_HCIParmCache);
    OI_HCI_SetParmCacheOps(&ops);
}

void OI_HCIParmCache_Uninstall(void) {
    OI_HCI_SetParmCache(nullptr);
    OI_HCI_SetParmCacheOps(nullptr);
}

void OI_HCIParmCache_ResetAll(void) {
    g = ParmCacheState{};
}
