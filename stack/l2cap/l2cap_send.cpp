#include "stack/l2cap/l2cap_send.h"

#include "stack/l2cap/l2cap_queue.h"
#include "stack/runtime/mbuf.h"

OI_STATUS L2CAP_SendPdu(OI_HCI_CONNECTION* link, OI_UINT16 cid, const OI_BYTE* pdu, OI_UINT16 length) {
    if (!link || !pdu || length == 0) return OI_STATUS_INVALID_PARAMETERS;
    OI_MBUF_STORAGE storage;
    OI_MBUF* mbuf = &storage.mbuf;
    OI_MBUF_Init(mbuf, 1);
    OI_STATUS status = OI_MBUF_Append(mbuf, pdu, length, MBUF_KEEP);
    if (!OI_SUCCESS(status)) return status;
    // The queue copies the bytes: the caller's buffer may go as soon as this returns.
    L2CAP_PACKET_REQUEST request{};
    request.reliable = 1;
    request.link = link;
    request.cid = cid;
    request.mbuf = mbuf;
    status = BT_L2CAP_Queue_WritePacket(&request, link, 0, cid);
    return status == OI_STATUS_SEND_COMPLETE ? OI_OK : status;
}
