#include "stack/le/le_roles.h"

#include <string.h>

#include "stack/hci/hci_cmd.h"
#include "stack/le/le_adv.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_security.h"
#include "stack/runtime/debug.h"

namespace {

enum ScanState : OI_UINT8 { SCAN_IDLE, SCAN_STARTING, SCAN_RUNNING, SCAN_STOPPING };

struct RolesState {
    OI_UINT8 LeRoles;
    OI_UINT8 supportedStates[8];
    ScanState scan;
    OI_UINT8 scanEnableDuplicates;
    LE_SCAN_STATUS_CB started;
    LE_SCAN_REPORT_CB report;
    LE_SCAN_STATUS_CB stopped;
    void* context;
} g;

void scanEnabled(OI_STATUS s) {
    if (g.scan != SCAN_STARTING) return;
    g.scan = s == OI_OK ? SCAN_RUNNING : SCAN_IDLE;
    if (g.started) g.started(s, g.context);
}

void scanParametersSet(OI_STATUS s) {
    if (g.scan != SCAN_STARTING) return;
    if (s == OI_OK) s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_ENABLE, scanEnabled, 1, g.scanEnableDuplicates);
    if (s != OI_OK) scanEnabled(s);
}

void scanDisabled(OI_STATUS s) {
    if (g.scan != SCAN_STOPPING) return;
    g.scan = SCAN_IDLE;
    if (g.stopped) g.stopped(s, g.context);
}

}  // namespace

OI_STATUS LE_GAP_SetRole(OI_UINT8 roleBits) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if (g.LeRoles & roleBits) {
        OI_LOG_ERROR(OI_MODULE_LE, LE_GAP_ROLE_ALREADY_SET_ERROR, "LE Role 0x%x already set.", roleBits);
        return LE_GAP_ROLE_ALREADY_SET_ERROR;
    }
    g.LeRoles |= roleBits;
    return OI_OK;
}

OI_STATUS LE_GAP_ClearRole(OI_UINT8 roleBits) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    if ((g.LeRoles & roleBits) != roleBits) {
        OI_DBGPRINT(OI_MODULE_LE, "LE Role 0x%x not set.", roleBits);
        return OI_OK;
    }
    const OI_UINT8 before = g.LeRoles;
    g.LeRoles &= (OI_UINT8)~roleBits;
    if ((before & (LE_ROLE_BROADCASTER | LE_ROLE_PERIPHERAL)) &&
        !(g.LeRoles & (LE_ROLE_BROADCASTER | LE_ROLE_PERIPHERAL)))
        LE_GAP_StopAdvertising();
    if ((before & (LE_ROLE_OBSERVER | LE_ROLE_CENTRAL)) && !(g.LeRoles & (LE_ROLE_OBSERVER | LE_ROLE_CENTRAL)))
        LE_Scan_Stop();
    if (roleBits & LE_ROLE_CENTRAL) LE_GAP_CancelCreateConnection(0);
    return OI_OK;
}

OI_UINT8 LE_GAP_GetRoles(void) {
    return g.LeRoles;
}

void LE_GAP_StoreSupportedStates(const OI_UINT8 states[8]) {
    if (states) memcpy(g.supportedStates, states, sizeof g.supportedStates);
}

const OI_UINT8* LE_GAP_GetSupportedStates(void) {
    return g.supportedStates;
}

OI_STATUS LE_Scan_Start(OI_UINT8 scanType, OI_UINT16 interval, OI_UINT16 window, OI_UINT8 filterPolicy,
                        OI_UINT8 filterDuplicates, LE_SCAN_STATUS_CB started, LE_SCAN_REPORT_CB report,
                        LE_SCAN_STATUS_CB stopped, void* context) {
    if (g.scan != SCAN_IDLE) return LE_GAP_DISCOVERY_ALREADY_SCANNING;
    OI_UINT8 own[7];
    LE_GAP_GetLocalAddress(own);
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_PARAMETERS, scanParametersSet, scanType, interval,
                                     window, own[0], filterPolicy);
    if (s != OI_OK) return s;
    g.scan = SCAN_STARTING;
    g.scanEnableDuplicates = filterDuplicates;
    g.started = started;
    g.report = report;
    g.stopped = stopped;
    g.context = context;
    return OI_OK;
}

OI_STATUS LE_Scan_Stop(void) {
    if (g.scan == SCAN_IDLE || g.scan == SCAN_STOPPING) return OI_OK;
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_SCAN_ENABLE, scanDisabled, 0, 0);
    if (s == OI_OK) g.scan = SCAN_STOPPING;
    return s;
}

OI_STATUS LE_Scan_Restart(OI_UINT8) {
    // Address and white-list changes do not restart a scan yet.
    return OI_OK;
}

void LE_Scan_Reset(void) {
    const OI_UINT8 roles = g.LeRoles;
    OI_UINT8 states[8];
    memcpy(states, g.supportedStates, sizeof states);
    g = RolesState{};
    g.LeRoles = roles;
    memcpy(g.supportedStates, states, sizeof states);
}

void LE_Scan_ReportReceived(const LE_ADV_REPORT* report) {
    static const OI_UINT8 kZero[7] = {};
    if (!report || memcmp(report->address, kZero, sizeof kZero) == 0) return;
    if (g.scan != SCAN_RUNNING && g.scan != SCAN_STOPPING) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Error : got a found event when scan is stopped");
        return;
    }
    LE_ADV_REPORT r = *report;
    if (r.address[0] == 1 && r.address[1] > 0x3F) {
        OI_UINT8 identity[7];
        OI_BOOL found = FALSE;
        if (LE_Security_ResolveAddress(r.address, identity, &found) == OI_OK && found)
            memcpy(r.address, identity, sizeof identity);
    }
    if (g.report) g.report(&r, g.context);
}

void LE_Roles_ResetAll(void) {
    g = RolesState{};
}

namespace {
OI_UINT8 bondable = 1;
}  // namespace

OI_STATUS LE_GAP_SetBondable(OI_UINT8 value) {
    if (!LE_GAP_IsEnabled()) return OI_STATUS_NOT_INITIALIZED;
    bondable = value ? 1 : 0;
    return OI_OK;
}

OI_BOOL LE_GAP_IsBondable(void) {
    return bondable ? TRUE : FALSE;
}
