#include "stack/core/stack_reset.h"

#include "stack/classic/classic_reset.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/transport/transport.h"
#include "stack/l2cap/l2cap_reset.h"
#include "stack/le/le_gap.h"
#include "stack/profiles/a2dp_source.h"
#include "stack/profiles/avctp.h"
#include "stack/profiles/avdtp.h"
#include "stack/profiles/avrcp.h"
#include "stack/profiles/hfp_ag.h"
#include "stack/profiles/hid_host.h"
#include "stack/profiles/rfcomm.h"
#include "stack/profiles/sdp_client.h"
#include "stack/profiles/sdp_server.h"
#include "stack/runtime/reset.h"

void OI_Stack_ResetAll(void) {
    // From the top down: the upper layers' records point into the lower ones and into the
    // memory zone, which the runtime frees last.
    OI_BT_Stack_ResetAll();
    OI_OEM_ResetAll();
    OI_OEM_SecurityResetAll();
    OI_HandsfreeAG_ResetAll();
    OI_RFCOMM_ResetAll();
    OI_AVRCP_ResetAll();
    OI_AVCTP_ResetAll();
    OI_HIDHost_ResetAll();
    OI_AVDTP_ResetAll();
    OI_A2DP_ResetAll();
    OI_SDPClient_ResetAll();
    OI_SDPServer_ResetAll();
    OI_L2CAP_ResetAll();
    LE_GAP_ResetAll();
    OI_Classic_ResetAll();
    HciTransport_ResetAll();
    OI_HCI_ResetAll();
    OI_Runtime_ResetState();
}
