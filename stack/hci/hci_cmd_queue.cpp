// The command queue: laid-out commands wait here for a command credit and a ready transport,
// and leave it one at a time, each with its expected event registered first.

#include <cstring>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd_internal.h"
#include "stack/hci/hci_config.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_reset.h"
#include "stack/hci/hci_trace.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/mbuf.h"
#include "stack/runtime/osport.h"
#include "stack/runtime/seams.h"

namespace {

struct QueuedCommand {
    OI_BYTE* packet;
    OI_UINT16 length;
    OI_HCI_EXPECTED_EVENT entry;
};

struct CmdQueue {
    QueuedCommand* entries = nullptr;
    OI_UINT32 capacity = 0;
    OI_UINT32 count = 0;
    OI_UINT32 highWaterMark = 0;
    OI_BOOL transportReady = TRUE;
    OI_UINT8 credits = 1;
} queue;

void hciCmdQueueKick(OI_DISPATCH_ARG*) {
    HciCmdQueue_KickNow();
}

}  // namespace

OI_STATUS HciCmdQueue_Init(void) {
    // A new stack run: what the last one had went with its memory zone.
    queue = CmdQueue{};
    queue.capacity = OI_HCI_Config()->queueCapacity;
    queue.entries = (QueuedCommand*)OI_Calloc(sizeof(QueuedCommand) * (queue.capacity ? queue.capacity : 1));
    if (!queue.entries) return OI_STATUS_OUT_OF_MEMORY;
    OI_Seam_SetDump(OI_DUMP_HCI_CMD_QUEUE, HciCmdQueue_Dump);
    return OI_OK;
}

namespace {

// Hands one command to the transport; OI_OK when it was accepted.
OI_STATUS sendHciCommand(const QueuedCommand& cmd) {
    const OI_HCI_EXPECTED_EVENT& entry = cmd.entry;
    const bool answered = entry.opcode != OI_HCI_OPCODE_HOST_NUM_COMPLETED_PACKETS;
    if (!(queue.credits > 0 && queue.transportReady)) HCI_ASSERT();
    OI_UINT16 index = 0;
    if (answered) {
        OI_STATUS s = OI_HCIExpEvQ_Add(&entry, &index);
        if (s != OI_OK) {
            HCI_LOG_ERROR(s, "Unable to add opcode 0x%x to expected event queue with status %!", entry.opcode,
                          s);
            HCI_ASSERT();
            // The stack and the controller no longer agree: the daemon starts afresh.
            OI_Restart((OI_STATUS)635);
            return s;
        }
    }
    OI_STATUS status;
    if (OI_HCI_PassthroughActive()) {
        status = OI_HCI_PASSTHROUGH_ERROR;
    } else {
        OI_MBUF_STORAGE storage;
        OI_MBUF* mbuf = &storage.mbuf;
        OI_MBUF_Init(mbuf, 1);
        OI_UINT16 paramLen = (OI_UINT16)(cmd.length - 4);
        OI_MBUF_Append(mbuf, cmd.packet + 4, paramLen, MBUF_KEEP);
        status = OI_HCIIfc_SendPacket(HCI_PACKET_COMMAND, (OI_UINT16)(cmd.packet[1] | cmd.packet[2] << 8),
                                      mbuf, paramLen);
        OI_MBUF_Clear(mbuf);
    }
    if (status == OI_OK || status == OI_HCI_TX_COMPLETE) {
        if (answered && queue.credits > 0) --queue.credits;
        if (status == OI_OK) {
            queue.transportReady = FALSE;
        } else if (queue.count > 0 && queue.credits > 0) {
            HciCmdQueue_RegisterKick();
        }
        return OI_OK;
    }
    if (answered) {
        // The entry is still where it was added unless an answer consumed it meanwhile.
        const OI_HCI_EXPECTED_EVENT* e = OI_HCIExpEvQ_At(index);
        if (e && e->opcode == entry.opcode && e->event == entry.event) {
            OI_STATUS r = OI_HCIExpEvQ_RemoveEvent(index);
            if (r != OI_OK) HCI_LOG_ERROR(r, "OI_HCIExpEvQ_RemoveEvent failed: %!", r);
        }
    }
    HCI_LOG_ERROR(status, "OI_HCIIfc_SendHciCommand failed");
    return status;
}

void hciCmdQueueSendNext(void) {
    if (queue.count == 0) return;
    QueuedCommand head = queue.entries[0];
    // The head leaves the queue before it is sent, so that nothing the send causes can send
    // it a second time.
    memmove(&queue.entries[0], &queue.entries[1], sizeof(QueuedCommand) * (queue.count - 1));
    --queue.count;
    OI_STATUS status = sendHciCommand(head);
    OI_Free(head.packet);
    if (status != OI_OK) OI_HCI_FailExpectedEvent(status, &head.entry);
}

}  // namespace

OI_STATUS HciCmdQueue_Add(OI_BYTE* packet, OI_UINT16 length, const OI_HCI_EXPECTED_EVENT* entry) {
    if (!queue.entries || queue.count >= queue.capacity) {
        OI_Free(packet);
        return OI_HCI_CMD_QUEUE_FULL;
    }
    queue.entries[queue.count++] = QueuedCommand{packet, length, *entry};
    if (queue.count > queue.highWaterMark) queue.highWaterMark = queue.count;
    if (queue.credits > 0 && queue.transportReady) hciCmdQueueSendNext();
    return OI_OK;
}

void HciCmdQueue_KickNow(void) {
    if (queue.count > 0 && queue.credits > 0 && queue.transportReady) hciCmdQueueSendNext();
}

void HciCmdQueue_RegisterKick(void) {
    OI_STATUS s = OI_Dispatch_RegisterFunc(hciCmdQueueKick, NULL, NULL);
    if (s != OI_OK) HCI_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed: %!", s);
}

void HciCmdQueue_TransportReady(void) {
    queue.transportReady = TRUE;
    HciCmdQueue_KickNow();
}

void HciCmdQueue_Flush(void) {
    // Taken out first: callbacks may queue new commands, which must survive the flush.
    OI_UINT32 n = queue.count;
    QueuedCommand* pending = n ? (QueuedCommand*)OI_Malloc(sizeof(QueuedCommand) * n) : NULL;
    if (n && !pending) {
        // Without room to hold them the queued commands are failed where they are.
        pending = queue.entries;
    } else if (n) {
        memcpy(pending, queue.entries, sizeof(QueuedCommand) * n);
    }
    queue.count = 0;
    if (queue.credits == 0) queue.credits = 1;
    queue.transportReady = TRUE;
    for (OI_UINT32 i = 0; i < n; ++i) {
        if (pending[i].entry.opcode != OI_HCI_OPCODE_HOST_NUM_COMPLETED_PACKETS) {
            OI_HCI_FailExpectedEvent(OI_STATUS_RESET_IN_PROGRESS, &pending[i].entry);
        }
        OI_Free(pending[i].packet);
    }
    if (pending != queue.entries) OI_Free(pending);
}

void HciCmdQueue_Dump(void) {
    OI_Printf("HciCmdQueue:\n");
    OI_Printf("   %d cmds queued: \n", queue.count);
    OI_Printf("   queueHighWaterMark = %d\n", queue.highWaterMark);
    OI_Printf("   Command Transport Ready = %s\n", queue.transportReady ? "TRUE" : "FALSE");
    OI_Printf("   OI_HCIFlow_NumCmdPktsAllowed = %d\n", queue.credits);
}

OI_UINT32 HciCmdQueue_Count(void) {
    return queue.count;
}

OI_UINT32 HciCmdQueue_HighWaterMark(void) {
    return queue.highWaterMark;
}

OI_BOOL HciCmdQueue_TransportIsReady(void) {
    return queue.transportReady;
}

OI_UINT8 OI_HCI_GetCommandCredits(void) {
    return queue.credits;
}

void OI_HCI_SetCommandCredits(OI_UINT8 credits) {
    queue.credits = credits;
}

void HciCmdQueue_ResetAll(void) {
    queue = CmdQueue{};
}
