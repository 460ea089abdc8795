#include "stack/profiles/sdp_server.h"

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/runtime/config.h"
#include "stack/runtime/debug.h"

const OI_CONFIG_SDP_SERVER oi_default_config_SDP_SERVER = {3, 256, 256};

namespace {
OI_BOOL initialized = FALSE;
}

void OI_SDPServer_RegisterDefaultConfig(void) {
    OI_ConfigTable_RegisterDefault(OI_MODULE_SDP_SRV, &oi_default_config_SDP_SERVER);
}

OI_STATUS OI_SDPServer_Init(const OI_CONFIG_SDP_SERVER* config) {
    if (config) {
        OI_LOG_ERROR(OI_MODULE_SDP_SRV, OI_STATUS_NONE,
                     "OI_SDPServer_Init: configuration parameter is deprecated");
        OI_ConfigTable_SetConfig(config, OI_MODULE_SDP_SRV);
    }
    if (initialized) return OI_STATUS_ALREADY_INITIALIZED;
    auto* record = static_cast<const OI_CONFIG_SDP_SERVER*>(OI_ConfigTable_GetConfig(OI_MODULE_SDP_SRV));
    if (!record) return OI_STATUS_NOT_CONFIGURED;
    if (record->maxConnections != 0) {
        if (record->maxResponseSize < 16) {
            OI_AssertCapture();
            return OI_STATUS_INVALID_PARAMETERS;
        }
        OI_STATUS s = OI_L2CAP_RegisterPsm(OI_SDP_PSM, OI_SDPServer_ConnectInd);
        if (s != OI_OK) return s;
    }
    initialized = TRUE;
    OI_InitFlags_Set(OI_MODULE_SDP_SRV, TRUE);
    return OI_OK;
}

void OI_SDPServer_Terminate(void) {
    initialized = FALSE;
    OI_InitFlags_Set(OI_MODULE_SDP_SRV, FALSE);
}

OI_BOOL OI_SDPServer_IsInitialized(void) {
    return initialized;
}

void OI_SDPServer_ConnectInd(OI_UINT16, const BD_ADDR* addr, OI_UINT16 cid) {
    // No service database yet: nothing to serve, so the peer hears a refusal now rather than
    // waiting out its connection time-out.
    OI_LOG_ERROR(OI_MODULE_SDP_SRV, OI_STATUS_NONE,
                 "SDP server has no service records: connection %d from %: not served", cid, addr);
    OI_L2CAP_Accept(nullptr, nullptr, nullptr, cid, nullptr, FALSE, nullptr);
}

void OI_SDPServer_ResetAll(void) {
    initialized = FALSE;
}
