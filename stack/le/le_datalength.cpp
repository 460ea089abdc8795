#include "stack/le/le_datalength.h"

#include "stack/classic/devmgr.h"
#include "stack/le/le_companion.h"
#include "stack/hci/hci_cmd.h"
#include "stack/le/le_gap.h"
#include "stack/runtime/debug.h"

namespace {

constexpr OI_UINT16 kMinTime = 328;
constexpr OI_UINT32 kDefaultCe = 7500;        // µs, the suggested default's connection event
constexpr OI_UINT32 kDefaultIntervalMs = 30;  // and interval

struct DataLengthState {
    OI_UINT16 maxTxOctets, maxTxTime, maxRxOctets, maxRxTime;  // the controller's maximum
    OI_UINT16 suggestedTxOctets;
    OI_UINT16 txOverride;  // 0 none
    LE_GAP_SET_DATA_LENGTH_OP op;
    LE_GAP_SET_DATA_LENGTH_CB defaultCompletion;
} g;

OI_UINT32 packetTime(OI_UINT32 octets, OI_UINT32 phy) {
    return phy == 2 ? octets * 4 + 60 : octets * 8 + 112;
}

OI_UINT16 linkTime(OI_UINT16 octets, OI_UINT32 phy) {
    const OI_UINT32 t = packetTime(octets, phy);
    return static_cast<OI_UINT16>(t < kMinTime ? kMinTime : t);
}

OI_UINT32 intervalMsOf(const OI_HCI_CONNECTION* c) {
    return static_cast<OI_UINT32>(c->le.connInterval) * 5 / 4;
}

void setProbe(OI_HCI_CONNECTION* c, OI_UINT32 probe) {
    if (c->le.probeState == probe) return;
    OI_DBGPRINT(OI_MODULE_LE, "Updating Probe-State: %s -> %s", LE_GAP_ProbeStateText(c->le.probeState),
                LE_GAP_ProbeStateText(probe));
    c->le.probeState = probe;
}

void setTxDataLengthExtendedCB(OI_STATUS status) {
    OI_DBGPRINT(OI_MODULE_LE, "_setTxDataLengthExtendedCB %!", status);
    if (status != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, status, "Set data length extended error status %!", status);
}

void coreSetDataLengthComplete(OI_STATUS status, OI_HCI_CONNECTION*) {
    if (g.defaultCompletion) g.defaultCompletion(status);
}

// Without a chipset operation: the Core's command, which sets the transmit side only.
OI_STATUS coreSetDataLength(OI_HCI_CONNECTION* c, OI_UINT16 txOctets, OI_UINT16 txTime, OI_UINT16, OI_UINT16,
                            LE_GAP_SET_DATA_LENGTH_CB completion) {
    if (!c) return OI_STATUS_INVALID_PARAMETERS;
    g.defaultCompletion = completion;
    return OI_HCI_SendCommand(OI_HCI_CMD_LE_SET_DATA_LENGTH, coreSetDataLengthComplete, &c->lmHandle, txOctets,
                              txTime);
}

// The share of the connection event the classic synchronous links need (0 without them).
OI_UINT32 classicAllowance(void) {
    OI_UINT32 allowance = 0;
    const OI_BOOL scatternet = OI_DEVMGR_CountLinksByRole() > 1;
    for (OI_HCI_CONNECTION* s = nullptr; OI_HCI_NextScoConnection(&s);) {
        if (s->sco.disconnected || s->sco.txInterval == 0) continue;
        const OI_UINT32 a = scatternet ? 1875 : (s->sco.txInterval > 6 ? 3125 : 2500);
        if (a > allowance) allowance = a;
    }
    return allowance;
}

void writeSuggestedComplete(OI_STATUS status) {
    if (status != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, status, "Write Suggested default failed with %!", status);
}

}  // namespace

const char* LE_GAP_ProbeStateText(OI_UINT32 probeState) {
    static const char* const kNames[] = {"idle",         "probe-static-rx",  "static-length",
                                         "dynamic-length", "symmetric-length", "slave-updated-length"};
    return probeState <= LE_PROBE_SLAVE_UPDATED_LENGTH ? kNames[probeState] : "unknown";
}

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
    c->le.throughputKbps =
        LE_GAP_CalculateThroughput(c->le.rxOctets, c->le.txOctets, ce, intervalMsOf(c), c->le.rxPhy, c->le.txPhy);
    c->le.bytesPerInterval =
        LE_GAP_CalculateBytesPerInterval(c->le.rxOctets, c->le.txOctets, ce, c->le.rxPhy, c->le.txPhy);
    LE_Companion_ThroughputUpdated(c);
}

OI_BOOL LE_GAP_LengthSettled(const OI_HCI_CONNECTION* c) {
    return c->le.probeState >= LE_PROBE_STATIC_LENGTH && c->le.probeState <= LE_PROBE_SLAVE_UPDATED_LENGTH;
}

void LE_GAP_SettleLength(OI_HCI_CONNECTION* c) {
    if (!LE_GAP_LengthSettled(c)) setProbe(c, LE_PROBE_STATIC_LENGTH);
}

OI_UINT16 LE_GAP_FindBestFitLength(OI_UINT16 rxLimit, OI_UINT16* outRx, OI_UINT32 ce, OI_UINT32 intervalMs,
                                   OI_BOOL isStatic, OI_UINT32 rxPhy, OI_UINT32 txPhy) {
    OI_DBGPRINT(OI_MODULE_LE, "Finding bestfit for %s-rx %d, ce %d, interval %d", isStatic ? "static" : "dynamic",
                rxLimit, ce, intervalMs);
    OI_UINT16 bestTx = 251, bestRx = rxLimit;
    OI_UINT32 best = 0;
    // 251, 240, then down in steps of 10 to 30.
    for (OI_UINT16 tx = 251; tx >= 30; tx = static_cast<OI_UINT16>(tx == 251 ? 240 : tx - 10)) {
        const OI_UINT16 rx = isStatic ? OI_MIN(rxLimit, tx) : tx;
        const OI_UINT32 kbps = LE_GAP_CalculateThroughput(rx, tx, ce, intervalMs, rxPhy, txPhy);
        if (kbps > best) {
            best = kbps;
            bestTx = tx;
            bestRx = rx;
        }
    }
    if (isStatic && bestRx > rxLimit) OI_AssertCapture();
    if (outRx) *outRx = bestRx;
    OI_DBGPRINT(OI_MODULE_LE, "Optimal length is [tx %d, rx %d] yielding %d kbps", bestTx, bestRx, best);
    return bestTx;
}

OI_STATUS LE_GAP_ScaleDataLength(OI_HCI_CONNECTION* c) {
    const OI_UINT32 ce = static_cast<OI_UINT32>(c->le.ceLength) * 625;
    const OI_UINT32 allowance = classicAllowance();
    const OI_UINT32 ceUsed = allowance ? OI_MIN(ce, allowance) : ce;
    const OI_UINT16 rxLimit = OI_MAX(c->le.allTimeRx, c->le.rxOctets);
    const OI_BOOL isStatic =
        c->le.probeState == LE_PROBE_STATIC_RX || c->le.probeState == LE_PROBE_STATIC_LENGTH;
    OI_UINT16 rx = 0;
    OI_UINT16 tx =
        LE_GAP_FindBestFitLength(rxLimit, &rx, ceUsed, intervalMsOf(c), isStatic, c->le.rxPhy, c->le.txPhy);
    if (c->le.role == 1 && allowance == c->le.classicAllowance && (tx > c->le.txOctets || rx > c->le.rxOctets)) {
        OI_DBGPRINT(OI_MODULE_LE, "Slave optimal[tx %d, rx %d] is larger than connection[tx %d, rx %d], scaling down",
                    tx, rx, c->le.txOctets, c->le.rxOctets);
        tx = c->le.txOctets;
        rx = c->le.rxOctets;
    }
    const OI_UINT16 oldAllowance = c->le.classicAllowance;
    c->le.classicAllowance = static_cast<OI_UINT16>(allowance);
    if (g.txOverride) {
        OI_DBGPRINT(OI_MODULE_LE, "EDL: Tx length override to %d", g.txOverride);
        tx = g.txOverride;
    }
    const OI_UINT16 txTime = linkTime(tx, c->le.txPhy), rxTime = linkTime(rx, c->le.rxPhy);
    c->le.throughputKbps = LE_GAP_CalculateThroughput(rx, tx, ceUsed, intervalMsOf(c), c->le.rxPhy, c->le.txPhy);
    c->le.bytesPerInterval = LE_GAP_CalculateBytesPerInterval(rx, tx, ce, c->le.rxPhy, c->le.txPhy);
    LE_Companion_ThroughputUpdated(c);
    OI_STATUS s;
    if (tx == c->le.txOctets && rx == c->le.rxOctets) {
        OI_DBGPRINT(OI_MODULE_LE, "Tx length is already at best-fit, exiting");
        s = LE_LENGTH_ALREADY_BEST_FIT;
    } else {
        s = (g.op ? g.op : coreSetDataLength)(c, tx, txTime, rx, rxTime, setTxDataLengthExtendedCB);
    }
    OI_DBGPRINT(OI_MODULE_LE,
                "Selected %d with optimal [tx %d, rx %d], all-time rx %d,  CE %d, calc-CE %d, tput %d, classic-alw [%d "
                "-> %d], probe: %s, piconets %d, status %!. Current: tx[%d, %d] rx[%d, %d]",
                tx, tx, rx, c->le.allTimeRx, ce, ceUsed, c->le.throughputKbps, oldAllowance, allowance,
                LE_GAP_ProbeStateText(c->le.probeState), OI_DEVMGR_CountLinksByRole(), s, c->le.txOctets,
                c->le.txTime, c->le.rxOctets, c->le.rxTime);
    return s;
}

void LE_GAP_SetTxLengthOverride(OI_UINT16 octets) {
    g.txOverride = octets;
}

OI_UINT16 LE_GAP_GetMaxTxOctets(void) {
    if (g.maxTxOctets != g.maxRxOctets || g.maxTxOctets == 0) OI_AssertCapture();
    return g.maxTxOctets;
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
                rxOctets, rxTime, LE_GAP_ReadyStateText(c->le.readyState), c->le.mfgrName,
                LE_GAP_ProbeStateText(c->le.probeState), c->le.phyReady);
    if (c->le.role == 1) {
        setProbe(c, LE_PROBE_SLAVE_UPDATED_LENGTH);
    } else if (c->le.readyState < LE_GAP_READY_SEND_MSG) {
        if (c->le.probeState == LE_PROBE_STATIC_RX) {
            if (rxOctets == c->le.rxOctets) setProbe(c, LE_PROBE_STATIC_LENGTH);
            else if (rxOctets == c->le.txOctets) setProbe(c, LE_PROBE_SYMMETRIC_LENGTH);
            else setProbe(c, LE_PROBE_DYNAMIC_LENGTH);
        } else if (c->le.probeState == LE_PROBE_IDLE) {
            setProbe(c, txOctets == rxOctets ? LE_PROBE_SYMMETRIC_LENGTH : LE_PROBE_STATIC_RX);
        }
    }
    OI_STATUS fit = OI_OK;
    if (txOctets != c->le.txOctets || txTime != c->le.txTime || rxOctets != c->le.rxOctets ||
        rxTime != c->le.rxTime) {
        c->le.txOctets = txOctets;
        c->le.txTime = txTime;
        c->le.rxOctets = rxOctets;
        c->le.rxTime = rxTime;
        fit = LE_GAP_ScaleDataLength(c);
        if (fit == LE_LENGTH_ALREADY_BEST_FIT) {
            if (c->le.readyState == LE_GAP_READY_WAIT_FOR_LENGTH && !LE_GAP_LengthSettled(c))
                setProbe(c, LE_PROBE_STATIC_LENGTH);
            // Being at the best fit is no failure of the link's setup.
            fit = OI_OK;
        } else if (fit != OI_OK) {
            OI_LOG_ERROR(OI_MODULE_LE, fit, "Scaling Data Length completed with error %!", fit);
        }
    }
    if (c->le.readyState == LE_GAP_READY_WAIT_FOR_LENGTH && LE_GAP_LengthSettled(c)) {
        if (LE_GAP_Link2MUsable(c) && !c->le.phyReady) {
            LE_GAP_WaitInSetup(c, LE_GAP_READY_WAIT_FOR_PHY);
        } else {
            LE_GAP_LinkReady(c, fit);
        }
    }
}

OI_STATUS LE_DataLength_WriteSuggestedDefault(OI_UINT16 maxTxOctets, OI_UINT16 maxTxTime,
                                                 OI_UINT16 maxRxOctets, OI_UINT16 maxRxTime) {
    g.maxTxOctets = maxTxOctets;
    g.maxTxTime = maxTxTime;
    g.maxRxOctets = maxRxOctets;
    g.maxRxTime = maxRxTime;
    if (maxTxOctets != maxRxOctets || maxTxOctets < 27 || maxTxOctets > 251 || maxTxTime != maxRxTime)
        OI_AssertCapture();
    const OI_BOOL supported = OI_DEVMGR_LocalSupportsLeDataLengthExtension();
    OI_DBGPRINT(OI_MODULE_LE, "Local EDL %s; TxOctets %d, TxTime %d, RxOctets %d, RxTime %d\n",
                supported ? "supported" : "not supported", maxTxOctets, maxTxTime, maxRxOctets, maxRxTime);
    if (!supported) return OI_OK;
    const OI_UINT16 tx =
        LE_GAP_FindBestFitLength(maxRxOctets, nullptr, kDefaultCe, kDefaultIntervalMs, FALSE, 1, 1);
    g.suggestedTxOctets = tx;
    OI_HCI_SetChainCommand(TRUE);
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_LE_WRITE_SUGGESTED_DEFAULT_DATA_LENGTH, writeSuggestedComplete, tx,
                                     static_cast<OI_UINT16>(tx * 8 + 112));
    OI_HCI_SetChainCommand(FALSE);
    if (s != OI_OK) OI_LOG_ERROR(OI_MODULE_LE, s, "Write Suggested default failed with %!", s);
    return s;
}

OI_UINT16 LE_GAP_SuggestedDefaultTxOctets(void) {
    return g.suggestedTxOctets;
}

void LE_GAP_ClassicSynchronousConfigChanged(void) {
    for (OI_HCI_CONNECTION* c = nullptr; OI_HCI_NextLeConnection(&c);) {
        if (c->le.linkGone || (c->le.txOctets <= 27 && c->le.rxOctets <= 27)) continue;
        const OI_STATUS s = LE_GAP_ScaleDataLength(c);
        if (s != OI_OK && s != LE_LENGTH_ALREADY_BEST_FIT)
            OI_LOG_ERROR(OI_MODULE_LE, s, "ClassicSynchronousConfigChanged LE scaling completed with error %!", s);
    }
}

void LE_GAP_SetDataLengthOperation(LE_GAP_SET_DATA_LENGTH_OP op) {
    g.op = op;
}

void LE_DataLength_ResetAll(void) {
    g = DataLengthState{};
}
