// The transport decision: which of a peer's transports should carry its pipes, from the link
// requirements, the traffic written, the LE RSSI, controller buffer pressure and the other side's
// requests. Traffic-driven changes pass a confirmation and hold-off filter; decided changes are
// executed by a deferred run on the dispatcher.

#include <cstring>

#include "Server/links/companion/ts_internal.h"
#include "stack/hci/hci_api.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_flow.h"
#include "stack/l2cap/chanman.h"
#include "stack/runtime/osport.h"

namespace {

// Picks an index into a peer's capability table and asks for the switch that leads there. Queued
// bytes, requirements, idle expiry, remote wishes and the classic flag enter through
// TSAlgorithm_Input, which keeps running averages in the peer record and lets
// TSAlgorithm_SelectTransport scan the table. A changed index is left in calculatedTransportIndex,
// and TSAlgorithm_Apply later turns it into an upgrade or downgrade request. The switching
// procedures use the same peer record, so decisions from the averages wait until its state is idle
// again.
TSState& g = TS_State();

inline constexpr OI_INTERVAL kIdleTicks = 30;
// The count goes up at the end of TSAlgorithm_Input, so the twelfth queued sample is the first to
// see 11 and be judged by the averages.
inline constexpr OI_UINT32 kMinSamples = 11;
inline constexpr OI_UINT32 kConfirmations = 3;
inline constexpr OI_UINT64 kHoldMs = 5000;
inline constexpr OI_UINT64 kRateHoldMs = 10000;
inline constexpr OI_UINT64 kAssessMs = 4000;
inline constexpr OI_UINT64 kConnectionTimeoutBlockMs = 4500;
inline constexpr OI_UINT32 kNoLatency = 50000;
inline constexpr OI_UINT32 kChipPressure = 5;

const char* inputName(OI_UINT32 type) {
    static const char* const kNames[] = {"Queued", "Algo-Override", "Idle-expiration", "Remote-Request",
                                         "Force-Classic"};
    return type < 5 ? kNames[type] : "";
}

const char* actionName(OI_UINT32 a) {
    static const char* const kNames[] = {"None", "Upgrade", "Downgrade"};
    return a < 3 ? kNames[a] : "";
}

OI_UINT64 monoMs(void) {
    OI_TIME t;
    TS_MonoNow(&t);
    return TS_WallMs(t);
}

// A stamp ahead of the given time yields 0; the plain unsigned difference would wrap to a huge age
// and end the hold-off at once.
OI_UINT64 since(const OI_TIME& t, OI_UINT64 now) {
    const OI_UINT64 b = TS_WallMs(t);
    return now > b ? now - b : 0;
}

// Index 0 is also the fallback: it is returned while no alternate link is held, for an empty
// table, and for a technology the table lacks.
OI_UINT32 currentIndex(const TS_PEER& p) {
    if (p.nbTransportHandles == 0 || p.nbCaps == 0) return 0;
    for (OI_UINT32 c = 0; c < p.nbCaps; ++c)
        if (p.caps[c].tech == p.currenTech) return c;
    return 0;
}

OI_INT lastIndexOfTech(const TS_PEER& p, OI_UINT32 tech) {
    OI_INT last = -1;
    for (OI_UINT32 c = 0; c < p.nbCaps; ++c)
        if (p.caps[c].tech == tech) last = static_cast<OI_INT>(c);
    return last;
}

void readRssi(OI_HCI_CONNECTION* c);

void rssiDone(OI_STATUS status, OI_HCI_CONNECTION* connection, OI_INT8 rssi) {
    if (status != OI_OK) {
        OI_LOG_ERROR(TSAM, status, "TS RSSI read callback signalling failed with status %!", status);
        return;
    }
    TS_SetLeRssi(connection, rssi);
}

void readRssi(OI_HCI_CONNECTION* c) {
    if (!c || !OI_HCI_IsLeConnection(c)) return;
    const OI_STATUS s = OI_HCI_ReadRSSI(rssiDone, c);
    if (s != OI_OK) OI_LOG_ERROR(TSAM, s, "Read RSSI failed with status %!", s);
}

// Pushes a running timer out by a full interval or registers a new one. The peer travels as a
// 16-bit index, not a pointer; TSAlgorithm_IdleExpired copies the same two bytes out and looks the
// peer up again.
void armIdle(TS_PEER& p, OI_INT index) {
    OI_STATUS s;
    if (p.idleTimer && OI_Dispatch_IsValidHandle(p.idleTimer)) {
        s = OI_Dispatch_SetFuncTimeout(p.idleTimer, kIdleTicks);
    } else {
        OI_UINT16 arg = static_cast<OI_UINT16>(index);
        const OI_DISPATCH_ARG a = {sizeof arg, &arg};
        s = OI_Dispatch_RegisterTimedFunc(TSAlgorithm_IdleExpired, &a, kIdleTicks, &p.idleTimer);
    }
    if (s != OI_OK) {
        OI_LOG_ERROR(TSAM, s, "Transport timer registration failed with status %!", s);
        OI_AssertCapture();
    }
}

}  // namespace

void TSAlgorithm_SetClock(void (*now)(OI_TIME* time)) {
    g.clock = now;
}

// Strict, unlike TSAlgorithm_TransportUsable: with a threshold of -70, an RSSI of -70 is usable
// there but not above the threshold here. TS_RecvUpgradeReq applies this stricter test to a
// slave's request for classic.
OI_BOOL TSAlgorithm_RssiAboveThreshold(OI_INT peer, OI_UINT32 capability) {
    const TS_PEER* p = TS_GetPeer(peer);
    if (!p || capability >= p->nbCaps) return FALSE;
    return p->caps[capability].rssiThreshold < p->leRSSI ? TRUE : FALSE;
}

OI_BOOL TSAlgorithm_TransportUsable(OI_INT peer, OI_UINT32 capability) {
    const TS_PEER* p = TS_GetPeer(peer);
    if (!p || capability >= p->nbCaps) {
        OI_AssertCapture();
        return FALSE;
    }
    const TS_TRANSPORT& c = p->caps[capability];
    if (!c.usable) return FALSE;
    const OI_INT local = TS_LocalTransportOfTech(c.tech);
    if (local < 0 || !g.transports[local].usable) return FALSE;
    return p->leRSSI >= c.rssiThreshold ? TRUE : FALSE;
}

// Scans upwards from index 0 and stops at the first usable entry that meets the need, so table
// order is the order of preference. If none meets it, the last usable entry stays chosen with
// reason 0x10; if none is usable, current stays. The forced-classic return leaves *reason
// unwritten, so a caller must initialise it.
OI_UINT32 TSAlgorithm_SelectTransport(OI_INT peer, OI_UINT32 neededKbps, OI_UINT32 latencyLimit,
                                      OI_UINT32 gapLimit, OI_UINT32 current, OI_UINT32* reason) {
    TS_PEER* p = TS_GetPeer(peer);
    if (!p || !reason || current > p->nbCaps) {
        OI_AssertCapture();
        return current;
    }
    // A peer without the classic transport cannot be forced onto it.
    if (p->forceClassic && p->nbCaps > 1) return 1;
    OI_UINT32 choice = current;
    OI_UINT32 r = 0x10;
    bool found = false;
    for (OI_UINT32 c = 0; c < p->nbCaps; ++c) {
        if (!TSAlgorithm_TransportUsable(peer, c)) continue;
        const TS_TRANSPORT& t = p->caps[c];
        choice = c;
        // Lets an entry pass despite its latency when over twice the needed rate is available and
        // the packet gap is within gapLimit: for 400 kbps needed, a tput of 1000 gives 500 > 400.
        // A gap of 0 wraps to the largest unsigned value, so this stays off until a gap is
        // measured.
        const bool fast = t.tput / 2 > neededKbps && p->weightedInterPacketGap - 1 < gapLimit;
        if (t.tput >= neededKbps && (t.latency <= latencyLimit || fast)) {
            r = 0x03;
            found = true;
            break;
        }
    }
    (void)found;
    if (p->chipFull) {
        // The scan result is kept because the next line may raise the choice: under pressure no
        // step below current is allowed. From five full reports in a row the entry above the scan
        // result is tried, so scan 0, current 0 and chipFull 5 give 1 if that entry is usable.
        const OI_UINT32 scanned = choice;
        if (choice < current) choice = current;
        if (p->chipFull >= kChipPressure && scanned + 1 < p->nbCaps &&
            TSAlgorithm_TransportUsable(peer, scanned + 1))
            choice = scanned + 1;
        r |= 0x04;
    }
    // The master lets the other side's wish move the choice upwards only. With one entry per
    // technology, choice 0 and a wish for the technology at index 1 give 1 if it is usable, while
    // choice 1 and a wish for index 0 stay at 1.
    if (CL_IsMaster(p->connectionHandle) && choice < p->nbCaps && p->caps[choice].tech != p->remoteReq) {
        OI_INT a = lastIndexOfTech(*p, p->remoteReq), b = lastIndexOfTech(*p, p->caps[choice].tech);
        const OI_INT rIdx = a > b ? a : b;
        if (rIdx > static_cast<OI_INT>(choice) &&
            TSAlgorithm_TransportUsable(peer, static_cast<OI_UINT32>(rIdx))) {
            choice = static_cast<OI_UINT32>(rIdx);
            r = 0x20;
        }
    }
    p->calculatedTransportIndex = choice;
    *reason = r;
    return choice;
}

void TSAlgorithm_Input(OI_UINT32 type, OI_UINT32 value, OI_INT peer) {
    TS_PEER* pp = TS_GetPeer(peer);
    if (!pp) return;
    TS_PEER& p = *pp;
    const OI_UINT32 in = p.overrideIncomingRate / 1000, out = p.overrideOutgoingRate / 1000;
    const OI_UINT32 latency = p.latencyRequirement   ? p.latencyRequirement
                              : p.overridePacketRate ? 1000 / p.overridePacketRate
                                                     : kNoLatency;
    const OI_UINT32 current = currentIndex(p);
    const OI_UINT64 now = monoMs();
    OI_UINT32 target = current, reason = 0, measured = 0, gap = 0;
    bool decide = false, measuredSet = false;

    bool skipToDecision = false;
    if (type == TS_INPUT_OVERRIDE || type == TS_INPUT_IDLE || type == TS_INPUT_REMOTE ||
        (type == TS_INPUT_FORCE_CLASSIC && !p.forceClassic)) {
        // Up to ten samples the requirements decide alone, unfiltered. An idle expiry resets the
        // count to 0 and so lands here: with no requirements the need is 0 kbps, and the scan
        // stops at the first usable entry within the latency limit.
        if (p.numOfEwmaSamples <= 10 && p.nbCaps) {
            target = TSAlgorithm_SelectTransport(peer, in + out, latency, latency, current, &reason);
            skipToDecision = true;
        }
    } else if (type == TS_INPUT_FORCE_CLASSIC) {
        target = p.nbCaps > 1 ? 1 : current;
        reason = 0;
        skipToDecision = true;
    } else if (type == TS_INPUT_QUEUED) {
        // Moving average with weight 5 to 1: an average of 600 and a new value of 1200 give (3000
        // + 1200) / 6 = 700. An average of 0 means none yet, so the first value is taken whole.
        p.weightedLength = p.weightedLength == 0 ? value : (5 * p.weightedLength + value) / 6;
        if (p.numOfEwmaSamples) {
            gap = static_cast<OI_UINT32>(since(p.lastSampleTime, now));
            p.weightedInterPacketGap =
                p.weightedInterPacketGap == 0 ? gap : (5 * p.weightedInterPacketGap + gap) / 6;
        }
        p.lastSampleTime.seconds = static_cast<OI_UINT32>(now / 1000);
        p.lastSampleTime.mseconds = static_cast<OI_UINT16>(now % 1000);
    } else {
        OI_LOG_ERROR_TEXT(TSAM, "TS inputType %d", type);
        OI_AssertCapture();
    }

    if (!skipToDecision) {
        armIdle(p, peer);
        if (p.state == TS_STATE_IDLE && p.numOfEwmaSamples >= kMinSamples && p.nbCaps) {
            // Bytes per packet times packets per second, in kilobytes per second: 600 bytes every
            // 10 ms give 600 * 100 / 1000 = 60, or 480 kbps after the factor 8 below. A gap over
            // 1000 ms divides to 0; a gap of 0 counts as one packet per millisecond.
            measured = p.weightedInterPacketGap ? p.weightedLength * (1000 / p.weightedInterPacketGap) / 1000
                                                : p.weightedLength;
            measuredSet = true;
            const OI_UINT32 needed = in + out > 8 * measured ? in + out : 8 * measured;
            const OI_UINT32 latencyLimit =
                p.weightedInterPacketGap < latency ? p.weightedInterPacketGap : latency;
            target = TSAlgorithm_SelectTransport(peer, needed, latencyLimit, latency, current, &reason);
            if (!(type == TS_INPUT_OVERRIDE || type == TS_INPUT_REMOTE || p.forceClassic)) {
                // The filter: a change needs four samples in a row, and a recent upgrade holds.
                const OI_UINT64 sinceSwitch = since(p.lastSwitchTime, now);
                const OI_UINT32 rate =
                    sinceSwitch ? static_cast<OI_UINT32>(static_cast<OI_UINT64>(p.bytesSentOnTransport) * 8 /
                                                         sinceSwitch)
                                : 0;
                // After an upgrade nothing changes for 5 s. Up to 10 s a step down is also refused
                // while the rate sent since the switch exceeds what the target can carry. A held
                // sample clears the confirmation count, so confirming starts afresh afterwards.
                if (p.prevTSAction == 1 &&
                    (sinceSwitch <= kHoldMs ||
                     (target < current && sinceSwitch <= kRateHoldMs && rate > p.caps[target].tput))) {
                    reason = 0x08;
                    target = current;
                    p.samplingConfirmCount = 0;
                    p.actionToBeConfirm = 0;
                } else if (target > current) {
                    if (p.actionToBeConfirm == 2) p.samplingConfirmCount = 0;
                    p.actionToBeConfirm = 1;
                    // A fresh RSSI is requested at the first upward sample, so that the following
                    // samples can be judged against it before the upgrade is confirmed.
                    if (p.samplingConfirmCount == 0) readRssi(p.connectionHandle);
                    p.samplingConfirmCount++;
                } else if (target < current) {
                    if (p.actionToBeConfirm == 1) p.samplingConfirmCount = 0;
                    p.actionToBeConfirm = 2;
                    p.samplingConfirmCount++;
                } else {
                    p.samplingConfirmCount = 0;
                    p.actionToBeConfirm = 0;
                }
                // Counts 1, 2 and 3 put the target back to current; the fourth equal-direction
                // sample leaves it standing. A sample that agrees with current, or a change of
                // direction, starts the count again.
                if (p.samplingConfirmCount <= kConfirmations) target = current;
            }
            skipToDecision = true;
        }
    }

    if (skipToDecision && target != current) {
        // Needed for the forced-classic path, where the target is set without
        // TSAlgorithm_SelectTransport storing it; TSAlgorithm_Apply reads only this field.
        p.calculatedTransportIndex = target;
        p.samplingConfirmCount = 0;
        p.actionToBeConfirm = 0;
        p.transportSelectReason = reason | (type == TS_INPUT_IDLE ? 0x40 : 0);
        // A recorded connection timeout holds the switch back: under 4500 ms the target is stored
        // but no run is scheduled. From 4500 ms on, the record is cleared by making it equal to
        // pipeStartTime. The wall clock is used because TS_TransportConnected stamps the record
        // with it.
        const bool recorded = p.connectionTimeoutTime.seconds != p.pipeStartTime.seconds &&
                              p.connectionTimeoutTime.mseconds != p.pipeStartTime.mseconds;
        if (recorded) {
            OI_TIME wall;
            TS_WallNow(&wall);
            const OI_UINT64 w = TS_WallMs(wall), t = TS_WallMs(p.connectionTimeoutTime);
            const OI_UINT64 ago = w > t ? w - t : 0;
            if (ago >= kConnectionTimeoutBlockMs) {
                OI_DBGPRINT(TSAM, "TS connection timeout detected %d mseconds ago, allowing transport switch",
                            static_cast<OI_UINT32>(ago));
                p.connectionTimeoutTime = p.pipeStartTime;
                TSAlgorithm_ScheduleApply();
            }
        } else {
            TSAlgorithm_ScheduleApply();
        }
        decide = true;
    }

    // The assessment line, at most every 4 s for plain traffic samples.
    const OI_UINT64 lineAgo = since(p.lastAssessTime, now);
    const OI_UINT32 targetTech = target < p.nbCaps ? p.caps[target].tech : 0;
    bool skip = false;
    if (decide && !CL_IsMaster(p.connectionHandle) && lineAgo < kAssessMs && type == TS_INPUT_QUEUED &&
        p.localReq == targetTech)
        skip = true;
    if (!decide && type == TS_INPUT_QUEUED && lineAgo < kAssessMs) skip = true;
    if (!skip) {
        if (lineAgo >= kAssessMs) readRssi(p.connectionHandle);
        p.lastAssessTime.seconds = static_cast<OI_UINT32>(now / 1000);
        p.lastAssessTime.mseconds = static_cast<OI_UINT16>(now % 1000);
        OI_DBGPRINT(
            TSAM,
            "TS Assess [%d]: t {%d->%d, %d}, in {%s, %d, %d}, ewma {g %d, l %d, t %d}, req {%d, %d, %d}, rsn "
            "0x%2x, cfm {%d, %s}, preq {%s, %s}, B {Tx %d TxQ %d, Rx %d}, av {%d, %d, f %d}, f %d, p %d",
            p.numOfEwmaSamples, current, target, p.calculatedTransportIndex, inputName(type), gap, value,
            p.weightedInterPacketGap, p.weightedLength, measuredSet ? 8 * measured : 0, in, out, latency,
            reason, p.samplingConfirmCount, actionName(p.actionToBeConfirm), TS_TechName(p.localReq),
            TS_TechName(p.remoteReq), OI_ChanMan_CompanionBytesSent(), p.totalBytesQueued,
            OI_ChanMan_CompanionBytesReceived(), OI_HCIFlow_GetSlotsAvailable(0),
            OI_HCIFlow_GetSlotsAvailable(2), p.chipFull, p.forceClassic, g.upgradeAssertion);
    }
    // Counted after the decision, so a sample does not count towards its own threshold. Near the
    // 32-bit limit the count drops to 10 instead of 0, and one more sample brings it back to
    // kMinSamples.
    if (type == TS_INPUT_QUEUED) {
        if (p.numOfEwmaSamples + 1 == 0xFFFFFFFFu)
            p.numOfEwmaSamples = 10;
        else
            p.numOfEwmaSamples++;
    }
}

// chipFull counts consecutive calls with pending equal to 1; another value resets it. It is set
// before TSAlgorithm_Input so that this sample's decision already sees the pressure.
void TSAlgorithm_DataQueued(OI_HCI_CONNECTION* connection, OI_UINT32 bytes, OI_UINT8 pending) {
    const OI_INT i = TS_PeerByAnyLink(connection);
    if (i < 0) return;
    TS_PEER& p = g.peers[i];
    p.chipFull = pending == 1 ? p.chipFull + 1 : 0;
    if (bytes) {
        p.totalBytesQueued += bytes;
        p.bytesSentOnTransport += bytes;
    }
    TSAlgorithm_Input(TS_INPUT_QUEUED, bytes, i);
}

namespace {
bool overridesActive(void) {
    return g.overridePacketRate || g.overrideInRate || g.overrideOutRate;
}
}  // namespace

void TSAlgorithm_SetRateRequirement(OI_HCI_CONNECTION* connection, OI_UINT32 packetsPerSecond,
                                    OI_UINT32 inRate, OI_UINT32 outRate) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) return;
    TS_PEER& p = g.peers[i];
    if (overridesActive()) {
        p.overrideIncomingRate = g.overrideInRate;
        p.overrideOutgoingRate = g.overrideOutRate;
        p.overridePacketRate = g.overridePacketRate;
    } else {
        p.overrideIncomingRate = inRate;
        p.overrideOutgoingRate = outRate;
        p.overridePacketRate = packetsPerSecond;
    }
    TSAlgorithm_Input(TS_INPUT_OVERRIDE, 0, i);
}

// Leaves overridePacketRate alone, because a non-zero latency takes precedence over it in
// TSAlgorithm_Input. Active process-wide overrides replace the caller's rates, and the latency
// passed in is then not stored.
void TSAlgorithm_SetLatencyRequirement(OI_HCI_CONNECTION* connection, OI_UINT32 latencyMs, OI_UINT32 inRate,
                                       OI_UINT32 outRate) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) return;
    TS_PEER& p = g.peers[i];
    if (overridesActive()) {
        p.overrideIncomingRate = g.overrideInRate;
        p.overrideOutgoingRate = g.overrideOutRate;
        p.overridePacketRate = g.overridePacketRate;
    } else {
        p.latencyRequirement = latencyMs;
        p.overrideIncomingRate = inRate;
        p.overrideOutgoingRate = outRate;
    }
    TSAlgorithm_Input(TS_INPUT_OVERRIDE, 0, i);
}

void TSAlgorithm_ClearRequirements(void) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        TS_PEER& p = g.peers[i];
        p.overrideIncomingRate = p.overrideOutgoingRate = p.overridePacketRate = p.latencyRequirement = 0;
        if (p.connectionHandle) TSAlgorithm_Input(TS_INPUT_OVERRIDE, 0, i);
    }
}

// Changes only the process-wide values. A peer takes them over in TSAlgorithm_InitPeer or at its
// next rate or latency call.
void TSAlgorithm_SetOverrides(OI_UINT32 packetRate, OI_UINT32 inRate, OI_UINT32 outRate) {
    if (packetRate || inRate || outRate) OI_DBGPRINT(TSAM, "User forced upgrade forever !");
    g.overridePacketRate = packetRate;
    g.overrideInRate = inRate;
    g.overrideOutRate = outRate;
}

void TSAlgorithm_InitPeer(OI_INT peer) {
    TS_PEER* p = TS_GetPeer(peer);
    if (!p || !overridesActive()) return;
    p->overrideIncomingRate = g.overrideInRate;
    p->overrideOutgoingRate = g.overrideOutRate;
    p->overridePacketRate = g.overridePacketRate;
}

OI_STATUS TSAlgorithm_SetForceClassic(OI_HCI_CONNECTION* connection, OI_UINT8 flag) {
    const OI_INT i = TS_PeerByConnection(connection);
    if (i < 0) return OI_STATUS_INVALID_HANDLE;
    g.peers[i].forceClassic = flag ? 1 : 0;
    TSAlgorithm_Input(TS_INPUT_FORCE_CLASSIC, 0, i);
    return OI_OK;
}

void TSAlgorithm_SetUpgradeAssertion(OI_UINT8 flag) {
    g.upgradeAssertion = flag;
}

void TSAlgorithm_UpdateLeThroughput(OI_HCI_CONNECTION* connection) {
    const OI_INT i = TS_PeerByAnyLink(connection);
    if (i < 0) return;
    TS_PEER& p = g.peers[i];
    if (!p.caps || !p.connectionHandle) {
        if (p.nbCaps) OI_AssertCapture();
        return;
    }
    p.caps[0].tput = p.connectionHandle->le.throughputKbps;
}

void TSAlgorithm_CancelIdleTimers(void) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        TS_PEER& p = g.peers[i];
        if (p.idleTimer && OI_Dispatch_IsValidHandle(p.idleTimer)) OI_Dispatch_CancelFunc(p.idleTimer);
        p.idleTimer = 0;
    }
}

void TSAlgorithm_ScheduleApply(void) {
    OI_Dispatch_RegisterFunc(TSAlgorithm_Apply, nullptr, nullptr);
}

// Forgets the averages after a quiet spell, so the silence is not averaged into the next gap. On
// LE the timer then rests until traffic arms it again. On another transport it is registered again
// here, since the idle input takes the path that does not call armIdle.
void TSAlgorithm_IdleExpired(OI_DISPATCH_ARG* argument) {
    OI_UINT16 index = 0xFFFF;
    if (argument && argument->data && argument->size >= 2) std::memcpy(&index, argument->data, sizeof index);
    TS_PEER* p = TS_GetPeer(index);
    if (!p) return;
    p->idleTimer = 0;
    const OI_UINT32 current = currentIndex(*p);
    p->weightedLength = p->weightedInterPacketGap = p->numOfEwmaSamples = 0;
    if (current != 0) {
        OI_DBGPRINT(TSAM, "Restarting TS Idle timer peer %d due to currentTransport %d", index, current);
        OI_UINT16 arg = index;
        const OI_DISPATCH_ARG a = {sizeof arg, &arg};
        if (OI_Dispatch_RegisterTimedFunc(TSAlgorithm_IdleExpired, &a, kIdleTicks, &p->idleTimer) != OI_OK)
            OI_LOG_ERROR_TEXT(TSAM, "TS Idle timer registration failed");
        // Stale buffer pressure would keep TSAlgorithm_SelectTransport from going below the
        // current index, so it is dropped once an alternate link has fewer than two packets
        // outstanding.
        for (OI_UINT8 s = 0; s < p->nbTransportHandles && s < TS_MAX_TRANSPORT_HANDLES; ++s) {
            const TS_TRANSPORT_HANDLE& h = p->transportHandles[s];
            if (h.tech != TS_TECH_LE && h.connection && OI_HCI_GetNumOutstandingPackets(h.connection) < 2)
                p->chipFull = 0;
        }
        TSAlgorithm_Input(TS_INPUT_IDLE, 0, index);
        return;
    }
    OI_DBGPRINT(TSAM, "TS idle expiration for peer %d with transport %d, avail [acl %d, le %d]", index, 0,
                OI_HCIFlow_GetSlotsAvailable(0), OI_HCIFlow_GetSlotsAvailable(2));
}

void TSAlgorithm_Apply(OI_DISPATCH_ARG*) {
    for (OI_INT i = 0; i < g.lNbTsPeers; ++i) {
        TS_PEER& p = g.peers[i];
        if (!p.caps || p.nbCaps == 0) continue;
        OI_HCI_CONNECTION* le = p.connectionHandle;
        const bool master = CL_IsMaster(le);
        // Second half of a downgrade that had to wait for the link to drain. Once nothing is
        // outstanding, the master sends DOWNGRADE and the slave its confirmation. If the link has
        // gone, the peer returns to idle and is handled below as usual.
        if (p.state == TS_STATE_DOWNGRADE_STALL) {
            OI_HCI_CONNECTION* link = TS_CurrentTransportConnection(&p);
            if (link) {
                if (OI_HCI_GetNumOutstandingPackets(link) > 0) continue;
                if (master) {
                    TS_SendDowngrade(le);
                } else {
                    if (OI_HCI_IsOtherConnection(link)) {
                        for (OI_INT t = 0; t < g.nbTransports; ++t)
                            if (g.transports[t].id == link->other.transportId && g.transports[t].disconnect)
                                g.transports[t].disconnect(link->lmHandle);
                    }
                    TS_SendDowngradeCfm(le, 0, link);
                }
                continue;
            }
            TS_ReportError(728, OI_STATUS_INVALID_STATE);
            OI_AssertCapture();
            TS_SetPeerState(p.pipeID, TS_STATE_IDLE);
        }
        if (p.state != TS_STATE_IDLE) continue;
        const OI_UINT32 current = currentIndex(p);
        OI_UINT32 t = p.calculatedTransportIndex < p.nbCaps ? p.calculatedTransportIndex : 0;
        const OI_UINT8 techT = p.caps[t].tech;
        // A slave sends its wish once per change, and localReq remembers the last one. The master
        // goes on even when its wish is unchanged, because it carries out the switch itself and
        // the remote wish may have changed.
        if (p.localReq == techT) {
            if (!master) continue;
        } else {
            p.localReq = techT;
        }
        if (master && techT != p.remoteReq) {
            const OI_INT a = lastIndexOfTech(p, p.remoteReq), b = lastIndexOfTech(p, techT);
            const OI_INT m = a > b ? a : b;
            if (m > static_cast<OI_INT>(t)) t = static_cast<OI_UINT32>(m);
        }
        const OI_UINT8 techCur = p.caps[current].tech;
        // The slave still reports a changed wish that matches the current transport, so that the
        // master's remoteReq is brought up to date. For the master there is nothing to do.
        if (t == current) {
            if (master) continue;
            if (techCur == TS_TECH_LE) {
                OI_DBGPRINT(TSAM, "Slave %i send master wish downgrade", i);
                TS_RequestDowngrade(le);
            } else {
                OI_DBGPRINT(TSAM, "Slave %i send master wish upgrade", i);
                TS_RequestUpgrade(le, techCur);
            }
            continue;
        }
        const OI_UINT8 techNew = p.caps[t].tech;
        if (techCur == TS_TECH_LE) {
            OI_DBGPRINT(TSAM, "Upgrade requested to tech %s", TS_TechName(techNew));
            TS_RequestUpgrade(le, techNew);
        } else if (techNew == TS_TECH_LE) {
            OI_DBGPRINT(TSAM, "Downgrade requested to tech %s", TS_TechName(techNew));
            TS_RequestDowngrade(le);
        } else {
            OI_DBGPRINT(TSAM, "Downgrade to upgrade requested to tech %s", TS_TechName(techNew));
            TS_RequestDowngradeThenUpgrade(le, techNew);
        }
    }
}
