#include "testing/stack/recv_driver.h"

#include "stack/hci/hci_connection.h"
#include "stack/l2cap/chanman.h"
#include "stack/l2cap/l2cap_frame.h"
#include "stack/l2cap/sar.h"
#include "stack/l2cap/signalman.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace l2cap_test {

namespace {

// What the engines above the receive path do with a frame first: parse and reassemble it.
L2CAP_SDU_ASSEMBLY g_assembly[4];  // one per channel, by the low bits of its CID

void signalling(OI_HCI_CONNECTION*, const OI_BYTE* data, OI_UINT16 length) {
    SIGNALMAN_READER reader;
    SignalMan_ReaderInit(&reader, data, length);
    SIGNALMAN_COMMAND command;
    OI_BOOL header;
    while (!SignalMan_ReaderDone(&reader) && SignalMan_NextCommand(&reader, &command, &header) == OI_OK) {
        OI_UINT16 cid, flags, result, unknownLength, fields[4];
        OI_L2CAP_CONFIG_OPTIONS options;
        OI_BYTE unknown[SIGNALMAN_MAX_UNKNOWN_OPTIONS];
        SignalMan_ReadFields(&command, fields, 4);
        if (command.code == L2CAP_SIG_CONFIG_REQ) {
            SignalMan_ParseConfigReq(&command, &cid, &flags, &options, unknown, &unknownLength);
        } else if (command.code == L2CAP_SIG_CONFIG_RSP) {
            SignalMan_ParseConfigRsp(&command, &cid, &flags, &result, &options);
        }
    }
}

OI_STATUS flow(OI_L2CAP_CHANNEL* channel, const OI_BYTE* data, OI_UINT16 length) {
    L2CAP_SDU sdu{};
    OI_STATUS status;
    L2CAP_SDU_ASSEMBLY* assembly = &g_assembly[channel->cid & 0x3];
    if (channel->conn->mode == 5) {
        status = LE_L2CAP_AssembleSdu(assembly, data, length, 64, channel->conn->inMtu, &sdu);
    } else {
        L2CAP_ERTM_FRAME frame;
        status = L2CAP_ParseErtmFrame(data, length, channel->conn->fcs, 64, &frame);
        if (OI_SUCCESS(status) && !frame.control.isSFrame) {
            status = L2CAP_Ertm_AssembleSdu(assembly, &frame, channel->conn->inMtu, &sdu);
        }
    }
    // Touch every byte handed over, so that a bad length shows under the sanitizers.
    volatile OI_BYTE sink = 0;
    for (OI_UINT16 i = 0; i < sdu.length; ++i) sink = static_cast<OI_BYTE>(sink ^ sdu.data[i]);
    L2CAP_Sdu_FreeBuffer(&sdu);
    return status;
}

void owner(OI_UINT16, const OI_BYTE* data, OI_UINT16 length) {
    volatile OI_BYTE sink = 0;
    for (OI_UINT16 i = 0; i < length; ++i) sink = static_cast<OI_BYTE>(sink ^ data[i]);
}

}  // namespace

void recvDriverSetUp() {
    OI_MEMMGR_Init(nullptr);
    OI_L2CAP_RegisterDefaultConfig();
    OI_ConfigTable_Init();
}

void recvDriverRun(const uint8_t* data, size_t size) {
    // Records other tests left on HCI's lists would point into their freed zones.
    OI_HCI_ResetConnectionLists();
    OI_ChanMan_Init();
    SAR_RECEIVERS receivers{&signalling, &flow};
    Sar_SetReceivers(&receivers);
    OI_HCI_CONNECTION link{};
    OI_L2CAP_AllocRxBuffer(&link);

    // Four channels: basic, basic with FCS, enhanced retransmission with FCS, LE credit based.
    // Their CIDs are 0x0100, 0x0201, 0x0302 and 0x0403.
    static const OI_UINT8 kModes[] = {0, 0, 3, 5};
    static const OI_UINT8 kFcs[] = {0, 1, 1, 0};
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        OI_L2CAP_CHANNEL* c = nullptr;
        if (OI_ChanMan_AllocateChannel(L2CAP_CHANNEL_CONNECTION, &c, FALSE) != OI_OK) break;
        c->conn->link = &link;
        c->conn->state = L2CAP_STATE_OPEN;
        c->conn->mode = kModes[i];
        c->conn->fcs = kFcs[i];
        c->conn->inMtu = pos < size ? static_cast<OI_UINT16>(data[pos++] * 4) : 100;
        c->recvDataInd = &owner;
    }
    OI_Sar_SetMTU(&link);

    // Packets: boundary code, length, bytes (cut at the end of the input).
    while (pos + 2 <= size) {
        const OI_UINT8 boundary = data[pos] & 0x07;
        size_t length = data[pos + 1];
        pos += 2;
        if (length > size - pos) length = size - pos;
        OI_L2CAP_HciDataReceived(&link, boundary, 0, length ? data + pos : nullptr, static_cast<OI_UINT16>(length));
        pos += length;
        if ((boundary & 0x04) && !(data[pos - 1] & 1)) OI_Sar_SetMTU(&link);
    }

    for (auto& a : g_assembly) L2CAP_Sdu_Reset(&a);
    BT_L2CAP_Recv_Terminate();
    Sar_SetReceivers(nullptr);
    OI_ChanMan_Terminate();
}

}  // namespace l2cap_test
