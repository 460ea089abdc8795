#include "stack/le/le_att.h"

#include <cstring>

#include "stack/hci/le_host.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_api.h"
#include "stack/l2cap/sar.h"
#include "stack/le/le_att_client.h"
#include "stack/le/le_att_server.h"
#include "stack/le/le_datalength.h"
#include "stack/le/le_events.h"
#include "stack/le/le_gap.h"
#include "stack/le/le_gatt_client.h"
#include "stack/le/le_gatt_db.h"
#include "stack/runtime/debug.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/osport.h"

namespace {

struct TxItem {
    OI_HCI_CONNECTION* connection;
    OI_MBUF* mbuf;
    OI_UINT8 isRequest;
    TxItem* next;
};

struct StallEntry {
    OI_HCI_CONNECTION* connection;
    OI_BYTE* pdu;
    OI_UINT16 length;
    StallEntry* next;
};

struct AttState {
    OI_L2CAP_CHANNEL* attChannel;
    LE_ATT_BEARER* bearers;
    LE_ATT_NOTIFICATION_CB notificationHandler;
    void* notificationContext;
    StallEntry* stallQueue;
    OI_UINT32 stallCount;
    OI_INT32 unconfirmedCount;
    TxItem* txHead;
    TxItem* txTail;
    OI_UINT32 txCount;
    LE_ATT_QUEUE_EMPTY_CB queueEmptyCallback;
    OI_UINT8 txBusy;
    OI_UINT16 mtuOverride;
} g;

void stallFlush(OI_HCI_CONNECTION* connection);
void teardown(OI_HCI_CONNECTION* connection, OI_STATUS reason);

void gapConnectionComplete(const OI_UINT8*, OI_HCI_CONNECTION* connection, OI_STATUS) {
    // Only the reported link's held updates mean anything; a report without a record has none.
    if (connection) stallFlush(connection);
}

const LE_GAP_CALLBACKS kGapCallbacks = {gapConnectionComplete, teardown, nullptr, nullptr, nullptr};

void encryptionChanged(OI_HCI_CONNECTION* connection, OI_STATUS status, OI_BOOL encrypted, void*) {
    LE_ATT_ClientEncryptionChanged(connection, status, encrypted);
}

void pairingCompleted(const OI_UINT8* address, const OI_UINT8* identity, OI_STATUS status, void*) {
    LE_ATT_ClientPairingCompleted(address, identity, status);
}

const LE_SECURITY_CALLBACKS kSecurityCallbacks = {encryptionChanged, pairingCompleted, nullptr};

void freeItem(TxItem* item) {
    OI_MBUF_Free(item->mbuf);
    OI_Free(item);
}

// A Write Command left the queue (sent, failed or dropped with its link).
void commandLeftQueue() {
    if (g.unconfirmedCount < 1) {
        OI_AssertCapture();
        return;
    }
    if (--g.unconfirmedCount == 0 && g.queueEmptyCallback) g.queueEmptyCallback();
}

void writeComplete(OI_UINT16 cid, void* buffer, OI_UINT16 length, OI_STATUS status);

// One L2CAP write of the channel: 0 (a completion follows), 412 (sent, none follows) or an error.
OI_STATUS write(OI_HCI_CONNECTION* connection, OI_MBUF* mbuf) {
    OI_STATUS s = OI_L2CAP_WriteMBUF(writeComplete, LE_ATT_CID, connection, mbuf, TRUE);
    if (s == OI_STATUS_SEND_COMPLETE) {
        if (g.txBusy) OI_AssertCapture();
    } else if (s == OI_OK) {
        g.txBusy = 1;
    }
    return s;
}

void writeComplete(OI_UINT16, void*, OI_UINT16, OI_STATUS) {
    while (g.txHead) {
        TxItem* item = g.txHead;
        g.txHead = item->next;
        if (!g.txHead) g.txTail = nullptr;
        --g.txCount;
        // The channel is free while the next write is offered.
        g.txBusy = 0;
        const OI_STATUS s = write(item->connection, item->mbuf);
        if (!item->isRequest) commandLeftQueue();
        freeItem(item);
        if (s == OI_OK) return;
    }
    g.txBusy = 0;
    LE_GATT_DB_TransmitDrained();
}

OI_STATUS enqueue(OI_HCI_CONNECTION* connection, OI_MBUF* mbuf, OI_UINT8 isRequest) {
    if (!isRequest && g.unconfirmedCount >= LE_ATT_MAX_QUEUED_COMMANDS) return LE_ATT_WRITE_DATA_DROP_ERROR;
    if (g.txCount >= LE_ATT_MAX_QUEUED_PDUS) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, OI_STATUS_NO_RESOURCES, "ATT transmit queue full (%d), PDU dropped",
                     g.txCount);
        return OI_STATUS_NO_RESOURCES;
    }
    OI_MBUF* copy = nullptr;
    OI_STATUS s = OI_MBUF_Copy(mbuf, 0, &copy);
    if (s != OI_OK) return s;
    auto* item = static_cast<TxItem*>(OI_Calloc(sizeof(TxItem)));
    if (!item) {
        OI_MBUF_Free(copy);
        return OI_STATUS_OUT_OF_MEMORY;
    }
    item->connection = connection;
    item->mbuf = copy;
    item->isRequest = isRequest;
    if (g.txTail) g.txTail->next = item;
    else g.txHead = item;
    g.txTail = item;
    ++g.txCount;
    if (!isRequest) ++g.unconfirmedCount;
    return OI_OK;
}

void sendConfirmation(OI_HCI_CONNECTION* connection) {
    const OI_BYTE confirmation = 0x1E;
    OI_STATUS s = LE_ATT_SendBytes(connection, &confirmation, 1, 1, nullptr);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to send Handle Value Confirmation %!", s);
}

void deliver(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length) {
    if (length < 3) return;
    const OI_UINT16 handle = static_cast<OI_UINT16>(pdu[1] | pdu[2] << 8);
    if (g.notificationHandler)
        g.notificationHandler(connection, handle, pdu + 3, static_cast<OI_UINT16>(length - 3), g.notificationContext);
    if (pdu[0] == 0x1D) sendConfirmation(connection);
}

void stall(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length) {
    if (g.stallCount >= LE_ATT_MAX_STALLED_UPDATES) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, OI_STATUS_NO_RESOURCES, "Stall queue full (%d), update dropped",
                     g.stallCount);
        return;
    }
    auto* copy = static_cast<OI_BYTE*>(OI_Malloc(length));
    if (!copy) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to backup stalled request");
        return;
    }
    auto* entry = static_cast<StallEntry*>(OI_Calloc(sizeof(StallEntry)));
    if (!entry) {
        OI_Free(copy);
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to add new request to stall queue");
        return;
    }
    std::memcpy(copy, pdu, length);
    entry->connection = connection;
    entry->pdu = copy;
    entry->length = length;
    StallEntry** tail = &g.stallQueue;
    while (*tail) tail = &(*tail)->next;
    *tail = entry;
    ++g.stallCount;
}

// Takes the connection's entries out of the queue in order; delivered when asked.
void takeStalled(OI_HCI_CONNECTION* connection, bool deliverThem) {
    StallEntry** at = &g.stallQueue;
    while (*at) {
        StallEntry* e = *at;
        if (e->connection != connection) {
            at = &e->next;
            continue;
        }
        *at = e->next;
        --g.stallCount;
        if (deliverThem) deliver(connection, e->pdu, e->length);
        OI_Free(e->pdu);
        OI_Free(e);
    }
}

void stallFlush(OI_HCI_CONNECTION* connection) {
    takeStalled(connection, true);
}

void unlink(LE_ATT_BEARER* b) {
    if (b->prev) b->prev->next = b->next;
    else g.bearers = b->next;
    if (b->next) b->next->prev = b->prev;
    b->next = b->prev = nullptr;
}

void destroy(LE_ATT_BEARER* b) {
    OI_Free(b->request);
    b->request = nullptr;
    if (b->responseTimer) OI_Dispatch_CancelFunc(b->responseTimer);
    b->responseTimer = 0;
    if (b->onDestroy) b->onDestroy(b);
    OI_Free(b);
}

// The link's queued PDUs go with it: their record may be gone before the channel frees up.
void dropQueued(OI_HCI_CONNECTION* connection) {
    TxItem** at = &g.txHead;
    g.txTail = nullptr;
    while (*at) {
        TxItem* item = *at;
        if (item->connection != connection) {
            g.txTail = item;
            at = &item->next;
            continue;
        }
        *at = item->next;
        --g.txCount;
        const bool command = !item->isRequest;
        freeItem(item);
        if (command) commandLeftQueue();
    }
}

void teardown(OI_HCI_CONNECTION* connection, OI_STATUS) {
    if (!OI_HCI_IsLeConnection(connection))
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Not valid LE connection handle");
    LE_ATT_BEARER* b = LE_ATT_FindBearer(connection);
    if (b) {
        stallFlush(connection);
        unlink(b);
        // The hold goes last of the record's users here: the record may be released with it.
        dropQueued(connection);
        destroy(b);
        LE_GAP_UnholdConnection(connection);
        return;
    }
    // Updates held for a link without a bearer, and what the server queued for it, end too.
    takeStalled(connection, false);
    dropQueued(connection);
}

OI_STATUS registerChannel() {
    OI_L2CAP_CHANNEL* channel = nullptr;
    OI_STATUS s = OI_ChanMan_AllocateFixedChannel(LE_ATT_CID, 3, 16, 3, &channel, LE_ATT_Receive);
    if (s == OI_OK) {
        g.attChannel = channel;
        channel->fixed->mtu = LE_ATT_MAX_MTU;
        channel->fixed->flushTimeout = 0xFFFF;
    } else {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Could not register the l2cap : %!", s);
    }
    OI_DBGPRINT(OI_MODULE_ATT_GATT, "ATT L2CAP channel MTU: %d", g.attChannel ? g.attChannel->fixed->mtu : 0);
    return s;
}

void freeQueue() {
    while (g.txHead) {
        TxItem* item = g.txHead;
        g.txHead = item->next;
        freeItem(item);
    }
    g.txTail = nullptr;
    g.txCount = 0;
}

void freeStalls() {
    while (g.stallQueue) {
        StallEntry* e = g.stallQueue;
        g.stallQueue = e->next;
        OI_Free(e->pdu);
        OI_Free(e);
    }
    g.stallCount = 0;
}

}  // namespace

OI_STATUS LE_ATT_Init(void) {
    g.attChannel = nullptr;
    g.bearers = nullptr;
    g.notificationHandler = nullptr;
    g.notificationContext = nullptr;
    freeStalls();
    freeQueue();
    // A write outstanding before a restart never completes: the channel starts free.
    g.txBusy = 0;
    g.unconfirmedCount = 0;
    LE_GAP_RegisterCallbacks(&kGapCallbacks);
    OI_STATUS s = LE_Security_RegisterCallbacks(&kSecurityCallbacks);
    if (s != OI_OK) {
        OI_LOG_ERROR(OI_MODULE_ATT_GATT, s, "Failed to add state callbacks : %!", s);
        return s;
    }
    return registerChannel();
}

OI_BOOL LE_ATT_IsInitialized(void) {
    return g.attChannel != nullptr;
}

void LE_ATT_Terminate(void) {
    if (g.attChannel) OI_ChanMan_FreeChannel(g.attChannel);
    while (g.bearers) {
        LE_ATT_BEARER* b = g.bearers;
        unlink(b);
        OI_HCI_CONNECTION* connection = b->connection;
        destroy(b);
        LE_GAP_UnholdConnection(connection);
    }
    LE_Security_UnregisterCallbacks(&kSecurityCallbacks);
    LE_GAP_UnregisterCallbacks(&kGapCallbacks);
    g.attChannel = nullptr;
    g.notificationHandler = nullptr;
    g.notificationContext = nullptr;
    freeStalls();
    freeQueue();
    g.queueEmptyCallback = nullptr;
    g.unconfirmedCount = 0;
    g.txBusy = 0;
}

OI_STATUS LE_ATT_RegisterQueueEmptyCallback(LE_ATT_QUEUE_EMPTY_CB fn) {
    if (g.queueEmptyCallback) return OI_STATUS_ALREADY_REGISTERED;
    g.queueEmptyCallback = fn;
    return OI_OK;
}

OI_STATUS LE_ATT_RegisterNotificationCallback(LE_ATT_NOTIFICATION_CB fn, void* context) {
    if (!fn) return OI_STATUS_INVALID_PARAMETERS;
    if (g.notificationHandler) return OI_STATUS_ALREADY_REGISTERED;
    g.notificationHandler = fn;
    g.notificationContext = context;
    return OI_OK;
}

void LE_ATT_UnregisterNotificationCallback(LE_ATT_NOTIFICATION_CB fn) {
    if (fn != g.notificationHandler) return;
    g.notificationHandler = nullptr;
    g.notificationContext = nullptr;
}

LE_ATT_BEARER* LE_ATT_CreateBearer(OI_HCI_CONNECTION* connection, LE_ATT_BEARER_DESTROYED onDestroy) {
    if (!OI_HCI_IsLeConnection(connection)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid handle.");
        return nullptr;
    }
    if (LE_ATT_FindBearer(connection)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Already have a session for this guy.");
        return nullptr;
    }
    auto* b = static_cast<LE_ATT_BEARER*>(OI_Calloc(sizeof(LE_ATT_BEARER)));
    if (!b) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Failed to allocate the bearer");
        return nullptr;
    }
    b->connection = connection;
    std::memcpy(b->peerAddress, connection->le.leAddress, OI_LE_ADDR_SIZE);
    b->mtu = LE_ATT_DEFAULT_MTU;
    b->onDestroy = onDestroy;
    LE_ATT_BEARER** tail = &g.bearers;
    LE_ATT_BEARER* prev = nullptr;
    while (*tail) {
        prev = *tail;
        tail = &(*tail)->next;
    }
    b->prev = prev;
    *tail = b;
    OI_Sar_SetMTU(connection);
    LE_GAP_HoldConnection(connection);
    return b;
}

LE_ATT_BEARER* LE_ATT_FindBearer(const OI_HCI_CONNECTION* connection) {
    for (LE_ATT_BEARER* b = g.bearers; b; b = b->next)
        if (b->connection == connection) return b;
    return nullptr;
}

static bool listed(const LE_ATT_BEARER* bearer) {
    for (LE_ATT_BEARER* b = g.bearers; b; b = b->next)
        if (b == bearer) return true;
    return false;
}

OI_BOOL LE_ATT_IsBearer(const LE_ATT_BEARER* bearer) {
    return bearer && listed(bearer) ? TRUE : FALSE;
}

void LE_ATT_CallQueueEmpty(void) {
    if (g.queueEmptyCallback) g.queueEmptyCallback();
}

OI_UINT16 LE_ATT_GetMtu(const LE_ATT_BEARER* bearer) {
    return bearer && listed(bearer) ? bearer->mtu : 0;
}

LE_ATT_BEARER* LE_ATT_SetMtu(LE_ATT_BEARER* bearer, OI_UINT16 mtu) {
    if (bearer && listed(bearer)) bearer->mtu = mtu;
    return bearer;
}

OI_STATUS LE_ATT_SendPdu(OI_HCI_CONNECTION* connection, OI_MBUF* mbuf, OI_UINT8 isRequest, OI_UINT8* ready) {
    OI_STATUS s;
    if (g.txBusy) {
        s = enqueue(connection, mbuf, isRequest);
    } else {
        s = write(connection, mbuf);
        if (s == OI_STATUS_SEND_COMPLETE) s = OI_OK;
    }
    if (ready) *ready = g.txBusy ? 0 : 1;
    return s;
}

OI_STATUS LE_ATT_SendBytes(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length, OI_UINT8 isRequest,
                           OI_UINT8* ready) {
    OI_MBUF_STORAGE storage;
    OI_MBUF_Init(&storage.mbuf, 1);
    OI_STATUS s = OI_MBUF_Append(&storage.mbuf, pdu, length, MBUF_KEEP);
    if (s == OI_OK) s = LE_ATT_SendPdu(connection, &storage.mbuf, isRequest, ready);
    OI_MBUF_Clear(&storage.mbuf);
    return s;
}

OI_UINT16 LE_ATT_CalculateMtu(const OI_HCI_CONNECTION* c) {
    if (!OI_HCI_IsLeConnection(c)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid LE Handle");
        return 0;
    }
    const OI_UINT16 ce = c->le.ceLength ? static_cast<OI_UINT16>(c->le.ceLength * 625u) : 7500;
    OI_UINT16 mtu = LE_ATT_MAX_MTU, calculated = 0;
    const bool slave = c->le.role == 1;
    const OI_UINT16 rx = (c->le.probeState == LE_PROBE_IDLE || c->le.probeState == LE_PROBE_SYMMETRIC_LENGTH)
                             ? c->le.txOctets
                             : c->le.rxOctets;
    if (!slave) {
        const OI_UINT16 bytes =
            static_cast<OI_UINT16>(LE_GAP_CalculateBytesPerInterval(rx, c->le.txOctets, ce, c->le.rxPhy, c->le.txPhy));
        if (bytes == 0) {
            OI_DBGPRINT(OI_MODULE_ATT_GATT, "Calculated MTU is zero for rx %d, tx %d, and CE %d us, probe %d", rx,
                        c->le.txOctets, ce, c->le.probeState);
            calculated = LE_ATT_MAX_MTU;
        } else {
            calculated = static_cast<OI_UINT16>(bytes - 4);
        }
        mtu = OI_MIN(calculated, LE_ATT_MAX_MTU);
    }
    OI_DBGPRINT(OI_MODULE_ATT_GATT, "ATT %s MTU %d (calculated %d): for rx %d bytes, tx %d bytes, ce %d us, probestate %d",
                slave ? "slave" : "master", mtu, calculated, rx, c->le.txOctets, ce, c->le.probeState);
    return mtu;
}

void LE_ATT_OverrideMtu(OI_UINT16 mtu) {
    g.mtuOverride = mtu;
    OI_DBGPRINT(OI_MODULE_ATT_GATT, "Overriding ATT MTU to %d", mtu);
}

OI_UINT16 LE_ATT_GetMtuOverride(void) {
    return g.mtuOverride;
}

void LE_ATT_Receive(OI_HCI_CONNECTION* connection, const OI_BYTE* pdu, OI_UINT16 length) {
    if (!OI_HCI_IsLeConnection(connection)) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "LE ATT error : not a LE handle.");
        return;
    }
    if (!pdu || length == 0) {
        OI_LOG_ERROR_TEXT(OI_MODULE_ATT_GATT, "Invalid packet size.");
        return;
    }
    switch (pdu[0]) {
        case 0x01: case 0x03: case 0x05: case 0x07: case 0x09: case 0x0B:
        case 0x0D: case 0x0F: case 0x11: case 0x13: case 0x17: case 0x19: {
            LE_ATT_BEARER* b = LE_ATT_FindBearer(connection);
            if (b) LE_ATT_ClientResponse(b, pdu, length);
            return;
        }
        case 0x02: case 0x04: case 0x06: case 0x08: case 0x0A: case 0x0C: case 0x0E:
        case 0x10: case 0x12: case 0x16: case 0x18: case 0x52: case 0xD2:
            LE_ATT_ServerIntake(connection, pdu, length);
            return;
        case 0x1B:
        case 0x1D:
            if (connection->le.awaitingEncryption) stall(connection, pdu, length);
            else deliver(connection, pdu, length);
            return;
        case 0x1E:
            LE_GATT_DB_IndicationConfirmed(connection);
            return;
        case 0x21:
        case 0x23:
            // A response and a notification of the Core that this host never asks for.
            OI_DBGPRINT(OI_MODULE_ATT_GATT, "Unknown opcode 0x%x", pdu[0]);
            return;
        default:
            // A command (the Command Flag, bit 6) the server does not support is ignored; any
            // other unknown PDU is a request, answered Request Not Supported by the server
            // (Vol 3 Part F 3.3 and 3.4.1.1).
            if (pdu[0] & 0x40) {
                OI_DBGPRINT(OI_MODULE_ATT_GATT, "Unknown opcode 0x%x", pdu[0]);
                return;
            }
            LE_ATT_ServerIntake(connection, pdu, length);
            return;
    }
}

OI_INT32 LE_ATT_UnconfirmedCount(void) {
    return g.unconfirmedCount;
}

OI_UINT32 LE_ATT_QueuedCount(void) {
    return g.txCount;
}

OI_UINT32 LE_ATT_StalledCount(void) {
    return g.stallCount;
}

OI_BOOL LE_ATT_TxBusy(void) {
    return g.txBusy ? TRUE : FALSE;
}

void LE_ATT_ResetAll(void) {
    // The memory zone goes with the stack: nothing is freed here.
    g = AttState{};
    LE_GATT_ClientResetAll();
}
