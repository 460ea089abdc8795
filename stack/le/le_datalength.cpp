#include "stack/le/le_datalength.h"

#include "stack/classic/devmgr.h"
#include "stack/hci/hci_cmd.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/debug.h"

namespace {

struct DataLengthState {
    OI_UINT16 maxTxOctets, maxTxTime, maxRxOctets, maxRxTime;  // the controller's maximum
} g;

OI_UINT32 packetTime(OI_UINT32 octets, OI_UINT32 phy) {
    return phy == 2 ? octets * 4 + 60 : octets * 8 + 112;
}

}  // namespace

OI_UINT32 LE_GAP_CalculateBytesPerInterval(OI_UINT16 rx, OI_UINT16 tx, OI_UINT32 ce, OI_UINT32 rxPhy,
                                           OI_UINT32 txPhy) {
    const OI_UINT32 txTime = packetTime(tx, txPhy), rxTime = packetTime(rx, rxPhy);
    const OI_UINT32 pair = txTime + rxTime + 300;
    // A full transmit packet answered by an empty one.
    const OI_UINT32 asym = txTime + (rxPhy == 2 ? 44 : 80) + 300;
    if (ce < pair) {
        OI_DBGPRINT(OI_MODULE_LE,
                    "CE length is smaller than one pair of max Tx/Rx. BytesPerInterval %d: # pkts %d, asym %d us, "
                    "sym %d us, totalTime %d, remainder %d. Input: tx %d, ce %d",
                    27, 1, asym, pair, pair, 0, tx, ce);
        return 27;
    }
    const OI_UINT32 per = (tx == 27 && rx == 27) ? pair : asym;
    if (per > ce) return 0;
    return (OI_UINT32)tx * (ce / per);
}

OI_UINT32 LE_GAP_CalculateThroughput(OI_UINT16 rx, OI_UINT16 tx, OI_UINT32 ce, OI_UINT32 intervalMs,
                                     OI_UINT32 rxPhy, OI_UINT32 txPhy) {
    const OI_UINT32 b = LE_GAP_CalculateBytesPerInterval(rx, tx, ce, rxPhy, txPhy);
    if (b == 0) return 0;
    const OI_UINT32 perSecond = intervalMs ? 1000 / intervalMs : 0;
    return (b * 8 * perSecond) / 1000;
}

void LE_GAP_UpdateLinkThroughput(OI_HCI_CONNECTION* c) {
    const OI_UINT32 ce = (OI_UINT32)c->le.ceLength * 625;
    const OI_UINT32 intervalMs = (OI_UINT32)c->le.connInterval * 5 / 4;
    c->le.throughputKbps =
        LE_GAP_CalculateThroughput(c->le.rxOctets, c->le.txOctets, ce, intervalMs, c->le.rxPhy, c->le.txPhy);
    c->le.bytesPerInterval =
        LE_GAP_CalculateBytesPerInterval(c->le.rxOctets, c->le.txOctets, ce, c->le.rxPhy, c->le.txPhy);
}

OI_BOOL LE_GAP_LengthSettled(const OI_HCI_CONNECTION*) {
    // Without the best-fit search nothing is probed: the controller's lengths stand.
    return TRUE;
}

OI_STATUS LE_GAP_ScaleDataLength(OI_HCI_CONNECTION* c) {
    LE_GAP_UpdateLinkThroughput(c);
    return LE_LENGTH_ALREADY_BEST_FIT;
}

void LE_GAP_DataLengthChanged(OI_UINT16 lmHandle, OI_UINT16 txOctets, OI_UINT16 txTime, OI_UINT16 rxOctets,
                              OI_UINT16 rxTime) {
    OI_HCI_CONNECTION* c = LE_GAP_LinkFromHandle(lmHandle);
    if (!c) {
        OI_LOG_ERROR(OI_MODULE_LE, OI_STATUS_NONE, "Invalid LM handle %x", lmHandle);
        return;
    }
    if (rxOctets > c->le.allTimeRx) c->le.allTimeRx = rxOctets;
    OI_DBGPRINT(OI_MODULE_LE,
                "Data Length Changed for %s lmhandle %x: Tx [%d -> %d, %d], Rx [%d -> %d, %d], ready-state: %s, "
                "mfgrName 0x%x, probe: %s, phy-ready %d",
                c->le.role == 1 ? "slave" : "master", lmHandle, c->le.txOctets, txOctets, txTime, c->le.rxOctets,
                rxOctets, rxTime, LE_GAP_ReadyStateText(c->le.readyState), c->le.mfgrName, "static-length",
                c->le.phyReady);
    if (txOctets != c->le.txOctets || txTime != c->le.txTime || rxOctets != c->le.rxOctets ||
        rxTime != c->le.rxTime) {
        c->le.txOctets = txOctets;
        c->le.txTime = txTime;
        c->le.rxOctets = rxOctets;
        c->le.rxTime = rxTime;
        LE_GAP_UpdateLinkThroughput(c);
    }
    if (c->le.readyState == LE_GAP_READY_WAIT_FOR_LENGTH && LE_GAP_LengthSettled(c)) {
        if (LE_GAP_Link2MUsable(c) && !c->le.phyReady) {
            c->le.readyState = LE_GAP_READY_WAIT_FOR_PHY;
        } else {
            LE_GAP_LinkReady(c, OI_OK);
        }
    }
}

OI_STATUS LE_GAP_DataLength_WriteSuggestedDefault(OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                                                  OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime) {
    g.maxTxOctets = maxTxOctets;
    g.maxTxTime = maxTxTime;
    g.maxRxOctets = maxRxOctets;
    g.maxRxTime = maxRxTime;
    if (!OI_DEVMGR_LocalSupportsLeDataLengthExtension()) return OI_STATUS_LE_NOT_SUPPORTED;
    OI_HCI_SetChainCommand(TRUE);
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_WRITE_SUGGESTED_DEFAULT_DATA_LENGTH, nullptr, maxTxOctets,
                                     maxTxTime);
    OI_HCI_SetChainCommand(FALSE);
    return s;
}

void LE_GAP_ClassicSynchronousConfigChanged(void) {
    // The synchronous links' share of the connection event is taken by the best fit, which
    // does not run yet.
}

void LE_DataLength_ResetAll(void) {
    g = DataLengthState{};
}
