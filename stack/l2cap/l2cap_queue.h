#pragma once

// L2CAP's transmit side: one queue per channel, a fragmented queue shared by all channels
// for PDUs whose first piece went to HCI, and the scheduler that decides which channel hands
// HCI its next piece. The scheduler runs on its own thread "TxLoop" and inline wherever HCI
// or a link event kicks it. Everything here runs with the stack lock held.

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/list.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

inline constexpr OI_UINT8 L2CAP_MAX_TX_QUEUES = 42;
inline constexpr OI_UINT8 L2CAP_MAX_QUEUE_PRIORITY = 19;
// Channels whose queue priority is above this one have buffers reserved for them.
inline constexpr OI_UINT8 L2CAP_RESERVED_PRIORITY = 10;
inline constexpr OI_UINT32 L2CAP_NO_LATENCY = 0xFFFFFFFF;
// A queue without latency that waited this long is served before higher priorities.
inline constexpr OI_UINT32 L2CAP_STARVATION_MS = 4000;
inline constexpr OI_INTERVAL L2CAP_SEND_TIMEOUT_TICKS = 300;
// Defaults of a channel set up without its own queue parameters.
inline constexpr OI_UINT8 L2CAP_DEFAULT_MAX_PACKETS = 4;
inline constexpr OI_UINT8 L2CAP_DEFAULT_PRIORITY = 5;
inline constexpr OI_UINT8 L2CAP_LE_DEFAULT_MAX_PACKETS = 15;

// Scheduler states.
enum : OI_UINT32 { L2CAP_TXQ_EMPTY = 0, L2CAP_TXQ_HALT = 1, L2CAP_TXQ_READY = 2 };

// frameType of a packet.
enum : OI_UINT8 { L2CAP_FRAME_IFRAME = 0, L2CAP_FRAME_SFRAME = 1, L2CAP_FRAME_OTHER = 0xFF };

// sendState of a packet.
enum : OI_UINT32 { L2CAP_SEND_NOT_STARTED = 0, L2CAP_SEND_STARTED = 1, L2CAP_SEND_FINISHED = 2 };

// One outgoing L2CAP PDU.
typedef struct L2CAP_PACKET {
    OI_UINT8 frameType;
    OI_UINT8 reliable;
    OI_UINT32 sendState;
    OI_HCI_CONNECTION* handle;
    OI_UINT32 broadcast;
    OI_MBUF* mbuf;
    OI_UINT8 priority;
    OI_UINT8 packetPosition;
    OI_UINT16 totalSize;
    OI_UINT16 cid;
    OI_UINT16 txSequence;
    OI_MBUF* payloadMBuf;
    OI_UINT8 retryCount;
    OI_HCI_COMPLETION_CB completionCallback;
} L2CAP_PACKET;

typedef struct L2CAP_TX_QUEUE L2CAP_TX_QUEUE;
typedef void (*L2CAP_SEND_TIMEOUT_CB)(OI_UINT16 cid);

struct L2CAP_TX_QUEUE {
    OI_SLIST* iFrames;  // the data list (dataQueues) of every queue; I-frames with retransmission
    OI_SLIST* sFrames;  // only with retransmission
    OI_UINT8 retransmitEnabled;
    OI_UINT32 retransmissionsQueued;
    OI_UINT16 cid;
    OI_UINT8 maxPackets;
    OI_UINT8 priority;
    OI_UINT8 transport;
    OI_UINT8 stalled;
    OI_UINT8 writerWaiting;  // a write was refused for want of room; told at the next dequeue
    OI_CALLBACK_HANDLE sendTimer;
    L2CAP_SEND_TIMEOUT_CB sendTimeoutCb;
    OI_UINT32 lastServed;
    OI_UINT32 latency;
    OI_BOOL (*readyForTx)(L2CAP_TX_QUEUE* queue, L2CAP_PACKET** packet);
    void (*packetSent)(L2CAP_TX_QUEUE* queue, L2CAP_PACKET* packet);
    L2CAP_TX_QUEUE* nextQueue;
    L2CAP_TX_QUEUE* previousQueue;
};

// What a writer hands the queue for one PDU. The MBUF stays the writer's: the queue copies it.
typedef struct {
    OI_UINT8 reliable;
    OI_HCI_CONNECTION* link;
    OI_UINT32 broadcast;
    OI_UINT16 cid;
    OI_UINT8 sar;           // enhanced retransmission only
    OI_UINT16 sduLength;    // enhanced retransmission only
    OI_HCI_COMPLETION_CB completion;
    OI_L2CAP_CHANNEL* channel;
    OI_MBUF* mbuf;
} L2CAP_PACKET_REQUEST;

// What the queue needs of the layers above it: the mode engines (enhanced retransmission and
// LE credits) and the connection API's write completion. Every entry may be null; then an
// I-frame may always go, carries ReqSeq 0 and is freed once sent, an LE channel is never short
// of credits, and nobody is told about room in a queue.
typedef struct {
    // Next TxSeq of a new I-frame of the channel (the engine advances its counter).
    OI_UINT16 (*ertmNextTxSeq)(OI_L2CAP_CHANNEL* channel);
    // Window open, remote not busy, transmitter in XMIT.
    OI_BOOL (*ertmMaySendIFrame)(OI_L2CAP_CHANNEL* channel);
    // Control field of an I-frame being picked: the current ReqSeq and the pending F-bit
    // (which the engine clears).
    OI_UINT16 (*ertmIFrameControl)(OI_L2CAP_CHANNEL* channel, const L2CAP_PACKET* packet);
    // The I-frame has left; the engine keeps it for acknowledgement and owns it from here.
    // A failure leaves it to the queue, which frees it.
    OI_STATUS (*ertmIFrameSent)(L2CAP_PACKET* packet);
    // Frames sent and not yet acknowledged.
    OI_UINT32 (*ertmUnacked)(OI_L2CAP_CHANNEL* channel);
    // An I-frame sent before and acknowledged since: its queued retransmission is dropped.
    OI_BOOL (*ertmAcknowledged)(OI_L2CAP_CHANNEL* channel, const L2CAP_PACKET* packet);
    // The send set's TxWindow and MPS (the queue's limit, the SDU framing's segment sizes).
    OI_UINT8 (*ertmSendWindow)(OI_L2CAP_CHANNEL* channel);
    OI_UINT16 (*ertmSendMps)(OI_L2CAP_CHANNEL* channel);
    // The unacknowledged I-frames move to another link.
    void (*ertmMoveLink)(OI_L2CAP_CHANNEL* channel, OI_HCI_CONNECTION* newLink);
    // LE credit-based channels.
    OI_BOOL (*leHasCredit)(OI_L2CAP_CHANNEL* channel);
    void (*leConsumeCredit)(OI_L2CAP_CHANNEL* channel);
    OI_UINT8 (*leSegmentsPerSdu)(OI_L2CAP_CHANNEL* channel);
    // The peer's MPS (counted with the 4-byte basic header).
    OI_UINT16 (*lePeerMps)(OI_L2CAP_CHANNEL* channel);
    // Room came back in a full queue: the writer's pending write completes.
    void (*completeWrite)(OI_UINT16 cid);
    // A dropped packet: the channel's pending write is forgotten.
    void (*cancelWrite)(OI_UINT16 cid);
} L2CAP_QUEUE_CLIENT;

// Null restores the empty table.
void BT_L2CAP_Queue_SetClient(const L2CAP_QUEUE_CLIENT* client);
const L2CAP_QUEUE_CLIENT* BT_L2CAP_Queue_Client(void);

// Start and stop: the two fixed queues (signalling, connectionless) and the TxLoop thread.
// Queue_Terminate is called with the stack lock held; it lets go of the lock while the TxLoop
// ends (see OI_L2CAP_TerminateTxLoop).
OI_STATUS Queue_Init(void);
void Queue_Terminate(void);

OI_STATUS BT_L2CAP_Queue_Register(OI_UINT16 cid, OI_UINT8 maxPackets, OI_UINT8 priority,
                                  L2CAP_SEND_TIMEOUT_CB sendTimeoutCb, L2CAP_TX_QUEUE** queue, OI_UINT32 latency);
OI_STATUS BT_L2CAP_Queue_Unregister(OI_UINT16 cid);
L2CAP_TX_QUEUE* BT_L2CAP_Queue_Find(OI_UINT16 cid);

// 0: this packet took the last place (the writer waits for room); 412: room remains;
// 410: full; 404: no queue; 106: no memory (the writer keeps its MBUF).
OI_STATUS BT_L2CAP_Queue_AddPacket(const L2CAP_PACKET_REQUEST* request);
// The writers' entry: the link must be live and not closing (414), then AddPacket.
OI_STATUS BT_L2CAP_Queue_WritePacket(const L2CAP_PACKET_REQUEST* request, OI_HCI_CONNECTION* link,
                                     OI_UINT32 broadcast, OI_UINT16 cid);
// The PDUs of one SDU, queued all or none: 410 when the queue has not room for all of them
// (the writer is told when room returns), 106 with nothing queued when memory fails.
OI_STATUS BT_L2CAP_Queue_AddSdu(const L2CAP_PACKET_REQUEST* requests, OI_UINT16 count);
// WritePacket for several PDUs; sets link, broadcast and CID of every request.
OI_STATUS BT_L2CAP_Queue_WriteSdu(L2CAP_PACKET_REQUEST* requests, OI_UINT16 count, OI_HCI_CONNECTION* link,
                                  OI_UINT32 broadcast, OI_UINT16 cid);
// An S-frame with its header built; not counted against the queue's limit.
OI_STATUS BT_L2CAP_Queue_AddSFrame(const L2CAP_PACKET_REQUEST* request);
// An I-frame back at the head of its queue for retransmission.
OI_STATUS BT_L2CAP_Queue_Retransmit(L2CAP_PACKET* packet);
OI_BOOL BT_L2CAP_Queue_HasIFrames(OI_UINT16 cid);
OI_STATUS BT_L2CAP_Queue_SetMode(OI_UINT16 cid);
OI_STATUS OI_L2CAP_FlushQueue(OI_UINT16 cid);
OI_STATUS OI_L2CAP_FlushTxQueue(OI_UINT16 cid);
OI_STATUS BT_L2CAP_Queue_DropHead(OI_UINT16 cid);
// The same for a channel's owner thinning its queue: its pending write completes instead.
OI_STATUS FreeHeadOfList(OI_UINT16 cid);
void OI_L2CAP_StallLinkQueues(OI_HCI_CONNECTION* link, OI_UINT16 exceptCid, OI_BOOL stalled);
void BT_L2CAP_Queue_MoveLink(OI_HCI_CONNECTION* oldLink, OI_HCI_CONNECTION* newLink, OI_UINT16 exceptCid);
void BT_L2CAP_Queue_PurgeLink(OI_UINT16 cid, OI_HCI_CONNECTION* link);
void BT_L2CAP_Queue_PurgeFragments(OI_HCI_CONNECTION* link);
OI_STATUS OI_L2CAP_SetChannelPriority(OI_UINT16 cid, OI_UINT8 priority, OI_UINT32 latency);
OI_STATUS BT_L2CAP_Queue_Expedite(OI_UINT16 cid);
OI_STATUS BT_L2CAP_Queue_Touch(OI_UINT16 cid);
void BT_L2CAP_Queue_SetReady(void);
OI_BOOL OI_L2CAP_TxPending(void);
void OI_L2CAP_WakeTxLoop(void);
void BT_L2CAP_Queue_Kick(OI_BOOL force);
// One scheduling pass (repeated until nothing can go).
void BT_L2CAP_Queue_Schedule(void);
OI_BOOL BT_L2CAP_Queue_LinkMayTransmit(OI_HCI_CONNECTION* link, OI_UINT8 priority);
OI_STATUS BT_L2CAP_Queue_BuildIFrameHeader(L2CAP_PACKET* packet);
void OI_L2CAP_DumpQueues(void);

OI_BOOL OI_L2CAP_IsErtmChannel(OI_UINT16 cid);
OI_BOOL OI_L2CAP_IsLeCreditChannel(OI_UINT16 cid);

// Reserved-priority channels (queue priority above 10): how many run on this link; *count
// gets how many run on links of the same kind.
OI_UINT16 OI_ChanMan_CountPriorityChannels(const OI_HCI_CONNECTION* link, OI_UINT16* count);

// Observation for the stack dump and tests.
OI_UINT32 BT_L2CAP_Queue_State(void);
OI_UINT8 BT_L2CAP_Queue_Count(void);
L2CAP_TX_QUEUE* BT_L2CAP_Queue_Head(void);
OI_UINT32 BT_L2CAP_Queue_FragmentCount(void);
OI_BOOL BT_L2CAP_Queue_IsRunning(void);
// Frees a packet and both its MBUFs.
void BT_L2CAP_Queue_FreePacket(L2CAP_PACKET* packet);
