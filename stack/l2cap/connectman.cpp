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
