#include "stack/l2cap/connectman.h"

#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"

OI_UINT16 OI_ConnectMan_CheckPeerSourceCid(const OI_HCI_CONNECTION* link, OI_UINT16 sourceCid, OI_BOOL le) {
    const OI_BOOL inRange = le ? (sourceCid >= L2CAP_CID_LE_DYNAMIC_FIRST && sourceCid <= L2CAP_CID_LE_DYNAMIC_LAST)
                               : sourceCid >= L2CAP_CID_LE_DYNAMIC_FIRST;
    if (!inRange) return le ? LE_CONNECT_RESULT_INVALID_SOURCE_CID : L2CAP_CONNECT_RESULT_INVALID_SOURCE_CID;
    const OI_L2CAP_CHANNEL* table = OI_ChanMan_GetChannelTable();
    const OI_UINT16 count = OI_ChanMan_GetTableSize();
    for (OI_UINT16 i = 0; table && i < count; ++i) {
        const OI_L2CAP_CHANNEL& c = table[i];
        if ((c.kind == L2CAP_CHANNEL_CONNECTION || c.kind == L2CAP_CHANNEL_COMPANION) && c.conn->link == link &&
            c.conn->remoteCid == sourceCid && !c.conn->disconnectPending) {
            return le ? LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED : L2CAP_CONNECT_RESULT_SOURCE_CID_ALLOCATED;
        }
    }
    return L2CAP_CONNECT_RESULT_SUCCESS;
}

OI_STATUS LE_ConnectMan_CheckConnectReq(const OI_HCI_CONNECTION* link, OI_UINT16 lePsm, OI_UINT16 sourceCid,
                                        OI_UINT16 mtu, OI_UINT16 mps, OI_UINT16* result) {
    if (lePsm < 1 || lePsm > 255) {
        *result = L2CAP_CONNECT_RESULT_PSM_NOT_SUPPORTED;
        return OI_L2CAP_LE_LE_PSM_NOT_SUPPORTED;
    }
    *result = OI_ConnectMan_CheckPeerSourceCid(link, sourceCid, TRUE);
    if (*result == LE_CONNECT_RESULT_INVALID_SOURCE_CID) return OI_L2CAP_LE_INVALID_SOURCE_CID;
    if (*result == LE_CONNECT_RESULT_SOURCE_CID_ALLOCATED) return OI_L2CAP_LE_SOURCE_CID_ALREADY_REGISTERED;
    if (!OI_SUCCESS(LE_L2CAP_CheckMtuMps(mtu, mps))) {
        *result = LE_CONNECT_RESULT_UNACCEPTABLE_PARAMETERS;
        return OI_L2CAP_LE_UNACCEPTABLE_PARAMS;
    }
    *result = L2CAP_CONNECT_RESULT_SUCCESS;
    return OI_OK;
}
