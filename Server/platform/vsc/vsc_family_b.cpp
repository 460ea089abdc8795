// Family B (chip ids 2000 to 3999): one 16-bit vendor opcode per command, 0xFF filler, a few
// requests answered without the controller, and vendor events keyed by a 16-bit id.

#include <algorithm>
#include <cstring>

#include "Server/platform/vsc/vsc_internal.h"
#include "stack/classic/devmgr.h"

namespace {

// The bug tracker component that a controller's tap-to-report event files under.
constexpr const char* kFixlogComponentId = "1016170";
constexpr const char* kFixlogComponentName = "Bluetooth Controller";

struct FamilyBState {
    VscVendorEventCallbacks callbacks;
    BT_VSC_TRANSPORT_SWITCH_CB transportSwitch;
    OI_UINT8 tapToFixlog;
};
FamilyBState b;

using namespace vsc;

// ---- result handlers of this family ----

void rawRssiHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    BT_VSC_RESULT r{};
    if (status == OI_OK && p && p->size >= 4) {
        r.handle = (OI_UINT16)(p->data[0] | p->data[1] << 8);
        r.rssi = (OI_INT16)((OI_UINT16)(p->data[2] | p->data[3] << 8) >> 4);
    } else if (status == OI_OK) {
        status = OI_STATUS_INVALID_PARAMETERS;  // too short to hold the values
    }
    if (status != OI_OK)
        VSC_LOG_ERROR(status, "status %d, ConnectionHandle 0x%x, rssi 0x%x, hlCb 0x%x", status, r.handle, r.rssi,
                      (unsigned)(uintptr_t)cb);
    Vsc_Complete(cb, status, &r);
}

// n little-endian u32 values; a reply too short for them fails with zeros.
OI_STATUS readWords(OI_STATUS status, const OI_HCI_RETURN_PARAMS* p, BT_VSC_RESULT* r, int n) {
    if (status != OI_OK) return status;
    if (!p || p->size < 4 * n) return OI_STATUS_INVALID_PARAMETERS;
    for (int i = 0; i < n; ++i) {
        const OI_BYTE* q = p->data + 4 * i;
        r->values[i] = (OI_UINT32)q[0] | (OI_UINT32)q[1] << 8 | (OI_UINT32)q[2] << 16 | (OI_UINT32)q[3] << 24;
    }
    return OI_OK;
}

// An answer of n words: they are the result's values, or zeros when the reply fails or is too
// short, which `logFailure(status, values)` reports; the caller is answered either way.
template <typename LogFailure>
void completeWords(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p, int n,
                   LogFailure logFailure) {
    BT_VSC_RESULT r{};
    status = readWords(status, p, &r, n);
    if (status != OI_OK) {
        std::memset(r.values, 0, sizeof(r.values));
        logFailure(status, r.values);
    }
    Vsc_Complete(cb, status, &r);
}

void detailedProfileHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    completeWords(status, cb, p, 14, [cb](OI_STATUS st, const OI_UINT32* v) {
        VSC_LOG_ERROR(st,
                      "status %d, durationTotal %d, durationActive %d, durationIdle %d, durationSleep %d "
                      "disableCounter %d, iPATxBT %d, ePATxBT %d, iPATxLE %d, ePATxLE %d, connectedRxBT %d, "
                      "connectedRxLE %d, scanRxBT %d scanRxLE %d, totalPHYCal %d, hlCb 0x%x",
                      st, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12],
                      v[13], (unsigned)(uintptr_t)cb);
    });
}

void transportSwitchStatsHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    completeWords(status, cb, p, 4, [cb](OI_STATUS st, const OI_UINT32*) {
        VSC_LOG_ERROR(
            st, "status %d, total %d, successful %d, downgraded %d, involuntaryDowngraded %d, hlCb 0x%x", st,
            0, 0, 0, 0, (unsigned)(uintptr_t)cb);
    });
}

// ---- builders ----

OI_STATUS readBtSettings(BT_VSC_CB cb) {
    return Vsc_AnswerAtOnce(cb, 1);
}

// One value byte, then n filler bytes.
OI_STATUS valueThenFill(OI_UINT16 opcode, OI_UINT8 value, OI_UINT16 n, BT_VSC_CB cb) {
    return sendFields(opcode, cb, value, Fill{n});
}

// Nothing but n filler bytes.
OI_STATUS fillOnly(OI_UINT16 opcode, OI_UINT16 n, BT_VSC_CB cb, OI_HCI_CMD_PARSER handler = Vsc_StatusHandler) {
    return sendFieldsWith(opcode, handler, cb, Fill{n});
}

OI_STATUS changeLeSettings(OI_UINT8 v, BT_VSC_CB cb) {
    return valueThenFill(0xFDAD, v, 0, cb);
}
OI_STATUS leNumOfCompltPkt(OI_UINT8 v, BT_VSC_CB cb) {
    return valueThenFill(0xFEFD, v, 2, cb);
}
OI_STATUS setMaxTxrxPairs(OI_UINT8 pairs, BT_VSC_CB cb) {
    // Slots needed for the pairs: ceil((658 x pairs - 150) / 625); none for no pair.
    OI_INT32 t = 658 * (OI_INT32)pairs - 150;
    OI_UINT8 slots = t <= 0 ? 0 : (OI_UINT8)((t + 624) / 625);
    return valueThenFill(0xFD46, slots, 0, cb);
}
OI_STATUS devSelect300khz(OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0xFFA6, cb, h, v);
}
OI_STATUS numCmpltPktThresh(OI_UINT8 threshold, BT_VSC_CB cb) {
    if (threshold > 4) return OI_STATUS_INVALID_PARAMETERS;
    return sendFields(0xFD7D, cb, Fill{2}, threshold, Fill{2});
}
OI_STATUS ignoreFec(OI_UINT8 v, OI_UINT16 h, BT_VSC_CB cb) {
    return sendFields(0xFD68, cb, v, h);
}
OI_STATUS countryCodeSelection(OI_UINT8, OI_UINT8 second, OI_UINT8, BT_VSC_CB cb) {
    return valueThenFill(0xFD31, second, 0, cb);
}
OI_STATUS setZoneRssi(OI_UINT8 v, BT_VSC_CB cb) {
    return valueThenFill(0xFDD8, v, 8, cb);
}
OI_STATUS writeHiPrioConn(OI_UINT32 v, BT_VSC_CB cb) {
    return valueThenFill(0xFD57, (OI_UINT8)(0u - v), 0, cb);
}
OI_STATUS leSetDataLength(OI_UINT16 h, OI_UINT16 a1, OI_UINT16 a2, OI_UINT16 a3, OI_UINT16 a4, BT_VSC_CB cb) {
    return sendFields(0xFD43, cb, h, a1, a2, a3, a4);
}
OI_STATUS slot21(OI_UINT16 a1, OI_UINT16 a2, OI_UINT16 a3, OI_UINT16 a4, BT_VSC_CB cb) {
    return sendFields(0xFD45, cb, a1, a2, a3, a4);
}
OI_STATUS slot22(BT_VSC_CB cb) {
    return fillOnly(0xFD44, 0, cb);
}
OI_STATUS enaFeatures(OI_UINT32 mask, BT_VSC_CB cb) {
    // Only the features this family filters in the controller, each with the enable bit.
    OI_UINT32 word = 0;
    if (mask & (1u << 16)) word |= 0x80000000u | 0x2u;
    if (mask & (1u << 18)) word |= 0x80000000u | 0x4u;
    if (mask & (1u << 20)) word |= 0x80000000u | 0x1u;
    VSC_BEGIN(s);
    Vsc_PutU32(&s, word);
    const OI_BYTE fixed[] = {0x07, 0x00, 0x00, 0x80};
    Vsc_PutBytes(&s, fixed, sizeof(fixed));
    fill(&s, 8);
    return Vsc_Send(0xFDBD, &s, cb, Vsc_StatusHandler);
}
OI_STATUS addIrk(OI_UINT8, const BD_ADDR* a, const OI_BYTE* irk, OI_UINT8 n, BT_VSC_CB cb) {
    if (!a || (!irk && n)) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutU8(&s, 0x00);
    Vsc_PutAddress(&s, a);
    for (int i = n - 1; i >= 0; --i) Vsc_PutU8(&s, irk[i]);
    return Vsc_Send(0xFEFF, &s, cb, Vsc_StatusHandler);
}
OI_STATUS removeIrk(OI_UINT8, const BD_ADDR* a, BT_VSC_CB cb) {
    if (!a) return OI_STATUS_INVALID_PARAMETERS;
    return sendFields(0xFEFF, cb, OI_UINT8{0x01}, a);
}
OI_STATUS clearIrk(BT_VSC_CB cb) {
    return fillOnly(0xFEFA, 0, cb);
}
OI_STATUS pcfFeatureSelClear(BT_VSC_CB cb) {
    VSC_BEGIN(s);
    const OI_BYTE fixed[] = {0x02, 0x01, 0x02, 0x00, 0x00, 0x00};
    Vsc_PutBytes(&s, fixed, sizeof(fixed));
    fill(&s, 8);
    return Vsc_Send(0xFDE6, &s, cb, Vsc_StatusHandler);
}
OI_STATUS pcfServiceUuidClear(BT_VSC_CB cb) {
    return Vsc_AnswerAtOnce(cb, 0);
}
OI_STATUS pcfServiceUuid(const OI_BYTE* uuid, OI_UINT8 n, OI_UINT8 add, BT_VSC_CB cb) {
    // 2- and 16-byte UUIDs only: anything else has no kind on the wire.
    if ((n != 2 && n != 16) || !uuid) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutU8(&s, add == 1 ? 0 : 1);
    Vsc_PutU8(&s, n == 2 ? 1 : 2);
    Vsc_PutU8(&s, 0x02);
    Vsc_PutU8(&s, 0x00);
    for (int i = n - 1; i >= 0; --i) Vsc_PutU8(&s, uuid[i]);
    fill(&s, 8);
    return Vsc_Send(0xFDE6, &s, cb, Vsc_StatusHandler);
}
OI_STATUS getZoneMonitorCap(BT_VSC_CB cb) {
    return fillOnly(0xFDE1, 8, cb, Vsc_ByteHandler);
}
// A field of `size` bytes with `n` bytes of `data` first (0xFF bytes when data is null), zeros after.
void field(OI_BYTE_STREAM* s, const OI_BYTE* data, OI_UINT8 n, OI_UINT8 size) {
    OI_BYTE f[32] = {};
    n = std::min(n, size);
    if (data)
        std::memcpy(f, data, n);
    else
        std::memset(f, 0xFF, n);
    Vsc_PutBytes(s, f, size);
}
OI_STATUS addZoneEntry(const OI_BYTE* p, OI_UINT8 n, OI_UINT8 v, BT_VSC_CB cb) {
    if ((!p && n) || n > 21) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    field(&s, p, n, 22);
    field(&s, nullptr, n, 21);
    Vsc_PutU8(&s, v);
    fill(&s, 8);
    return Vsc_Send(0xFDE0, &s, cb, Vsc_StatusHandler);
}
OI_STATUS removeZoneEntry(const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    if ((!p && n) || n > 21) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    field(&s, p, n, 22);
    field(&s, nullptr, n, 21);
    fill(&s, 8);
    return Vsc_Send(0xFDBB, &s, cb, Vsc_StatusHandler);
}
OI_STATUS resetZoneMonitor(BT_VSC_CB cb) {
    return fillOnly(0xFDD9, 8, cb);
}
OI_STATUS advMatchingRule(const OI_BYTE* first, OI_UINT8 firstLength, const OI_BYTE* second, OI_UINT8 secondLength,
                          OI_UINT8 v1, OI_UINT8 v2, OI_UINT8 flagA, OI_UINT8, OI_UINT8, BT_VSC_CB cb) {
    OI_UINT8 n1 = std::min<OI_UINT8>(firstLength, 22), n2 = std::min<OI_UINT8>(secondLength, 22);
    if ((!first && n1) || (!second && n2)) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutU8(&s, std::min(n1, n2));
    OI_BYTE zero[22] = {};
    field(&s, first ? first : zero, n1, 22);
    field(&s, second ? second : zero, n2, 22);
    Vsc_PutU8(&s, v1);
    Vsc_PutU8(&s, v2);
    if (flagA == 1) {
        Vsc_PutU8(&s, 0);
        Vsc_PutU8(&s, 0);
    }
    fill(&s, 8);
    return Vsc_Send(flagA == 1 ? 0xFDD7 : 0xFDD6, &s, cb, Vsc_StatusHandler);
}
OI_STATUS resetAdvMatchingRules(BT_VSC_CB cb) {
    return fillOnly(0xFDB2, 8, cb);
}
OI_STATUS asymmetricLatency(OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0xFDBE, cb, Fill{2}, v, OI_UINT8{0x02});
}
OI_STATUS addToWhitelist(const BT_VSC_WHITELIST_RECORD* r, BT_VSC_CB cb) {
    if (!r) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutU8(&s, r->addressType);
    Vsc_PutAddress(&s, &r->address);
    Vsc_PutBytes(&s, r->params, sizeof(r->params));
    return Vsc_Send(0xFEFE, &s, cb, Vsc_StatusHandler);
}
OI_STATUS remoteApWriteLocalState(OI_UINT8 state, BT_VSC_CB cb) {
    return sendFields(0xFDA0, cb, state, OI_UINT8{0x00});
}
// The ACL link's handle of an address; "VSC Error" and the device manager's status without one.
OI_STATUS aclHandle(const BD_ADDR* a, OI_UINT16* handle) {
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS st = OI_DEVMGR_GetAclHandleFromAddr(a, &link);
    if (st != OI_OK) {
        VSC_LOG_ERROR(st, "VSC Error %!", st);
        return st;
    }
    *handle = link->lmHandle;
    return OI_OK;
}
OI_STATUS writeHiPrioConnByAddr(const BD_ADDR* a, OI_UINT8 enable, BT_VSC_CB cb) {
    OI_UINT16 handle = 0;
    OI_STATUS st = aclHandle(a, &handle);
    if (st != OI_OK) return st;
    return sendFields(0xFE29, cb, handle, enable);
}
OI_STATUS lteVsc(OI_UINT8 v, BT_VSC_CB cb) {
    return valueThenFill(0xFF9D, v, 0, cb);
}
OI_STATUS enaWbs(OI_UINT8 e, OI_UINT16 h, BT_VSC_CB cb) {
    return sendFields(0xFE11, cb, e, h, Fill{4});
}
OI_STATUS writePcmParam(OI_UINT8 mode, BT_VSC_CB cb) {
    return sendFields(0xFE10, cb, static_cast<OI_UINT8>(mode != 0), OI_UINT8{0x00}, Fill{4});
}
OI_STATUS readRawRssi(OI_UINT16 h, BT_VSC_CB cb) {
    return sendFieldsWith(0xFDFC, rawRssiHandler, cb, h);
}
OI_STATUS linkQualStats(OI_UINT16 h, OI_UINT8 mode, OI_UINT16 a1, OI_UINT16 a2, OI_UINT16 a3, OI_UINT16 a4,
                        BT_VSC_CB cb) {
    return sendFields(0xFF0E, cb, h, mode, OI_UINT8{0x00}, a1, a2, a3, a4);
}
OI_STATUS delayedHostWake(OI_UINT16 v, BT_VSC_CB cb) {
    return sendFields(0xFD94, cb, v);
}
OI_STATUS factoryCalReadTable(OI_UINT8, BT_VSC_CB cb) {
    return fillOnly(0xFD25, 0, cb, Vsc_DataHandler);
}
OI_STATUS writeConnectionParams(OI_UINT16 h, OI_UINT8 x, OI_UINT8 y, OI_UINT8 z, BT_VSC_CB cb) {
    return sendFields(0xFEFC, cb, h, x, y, z);
}
OI_STATUS createExtAdvInstance(OI_UINT8 i, const BD_ADDR* a, BT_VSC_CB cb) {
    return sendFieldsWith(0xFD3A, Vsc_InstanceHandler, cb, i, a);
}
OI_STATUS removeExtAdvInstance(OI_UINT8 i, BT_VSC_CB cb) {
    return valueThenFill(0xFD3B, i, 0, cb);
}
OI_STATUS setExtAdvInstParams(OI_UINT8 i, OI_UINT16 f, OI_UINT16 sec, OI_UINT8 x, OI_UINT8 y, OI_UINT8 z,
                              BT_VSC_CB cb) {
    return sendFields(0xFD3C, cb, i, f, sec, x, y, z);
}
OI_STATUS advData(OI_UINT16 opcode, OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb) {
    if (!d && n) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutU8(&s, i);
    Vsc_PutU8(&s, std::min<OI_UINT8>(n, 31));
    OI_BYTE zero[31] = {};
    field(&s, d ? d : zero, n, 31);
    return Vsc_Send(opcode, &s, cb, Vsc_StatusHandler);
}
OI_STATUS setExtAdvInstData(OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb) {
    return advData(0xFD3D, i, n, d, cb);
}
OI_STATUS setExtScanRspData(OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb) {
    return advData(0xFD3E, i, n, d, cb);
}
OI_STATUS setExtAdvInstEnable(OI_UINT8 i, OI_UINT8 e, OI_UINT32 v, OI_UINT8 l, BT_VSC_CB cb) {
    return sendFields(0xFD3F, cb, i, e, v, l);
}
OI_STATUS setExtAdvInstRandomAddr(OI_UINT8 i, OI_UINT8 t, const BD_ADDR* a, BT_VSC_CB cb) {
    return sendFields(0xFD41, cb, i, t, a);
}
OI_STATUS extendedDuplicateFilter(OI_UINT8 flag, OI_UINT16 v, BT_VSC_CB cb) {
    return sendFields(0xFDC0, cb, v, flag, Fill{3});
}
OI_STATUS enableLmpRouting(OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0xFF68, cb, OI_UINT8{0x01}, v);
}
OI_STATUS slot89(OI_UINT16 h, OI_UINT16 x, OI_UINT16 y, BT_VSC_CB cb) {
    return sendFields(0xFF67, cb, h, x, y);
}
OI_STATUS getAnalyticsData(BT_VSC_CB cb) {
    return fillOnly(0xFF6C, 0, cb);
}
OI_STATUS readDetailedProfileStats(BT_VSC_CB cb) {
    return fillOnly(0xFFE6, 0, cb, detailedProfileHandler);
}
OI_STATUS clearDetailedProfileStats(BT_VSC_CB cb) {
    return fillOnly(0xFFE8, 0, cb);
}
OI_STATUS readTransportSwitchStats(BT_VSC_CB cb) {
    return fillOnly(0xFDA4, 0, cb, transportSwitchStatsHandler);
}
OI_STATUS clearTransportSwitchStats(BT_VSC_CB cb) {
    return fillOnly(0xFDA5, 0, cb);
}
OI_STATUS enableHighPower(const BD_ADDR* a, OI_UINT8 first, OI_UINT8 x, OI_UINT8 y, OI_UINT8 z, BT_VSC_CB cb) {
    OI_UINT16 handle = 0;
    OI_STATUS st = aclHandle(a, &handle);
    if (st != OI_OK) return st;
    return sendFields(0xFD28, cb, first, handle, x, y, z);
}
OI_STATUS configPageScanResponse(OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0xFD6C, cb, v, OI_UINT8{0x00});
}
OI_STATUS setTraceMode(OI_UINT8 mode, BT_VSC_CB cb) {
    return sendFields(0xFFF0, cb, OI_UINT8{0xFF}, OI_UINT8{0x01}, mode);
}
OI_STATUS levelThenZeros(OI_UINT16 opcode, OI_UINT8 level, BT_VSC_CB cb) {
    return sendFields(opcode, cb, level, Zeros{8});
}
OI_STATUS setTraceLevel(OI_UINT8 l, BT_VSC_CB cb) {
    return levelThenZeros(0xFF94, l, cb);
}
OI_STATUS setPhyTraceLevel(OI_UINT8 l, BT_VSC_CB cb) {
    return levelThenZeros(0xFF95, l, cb);
}
OI_STATUS setTraceMask(const OI_BYTE* m, BT_VSC_CB cb) {
    if (!m) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutBytes(&s, m, 32);
    Vsc_PutU8(&s, 0xFF);
    return Vsc_Send(0xFD7A, &s, cb, Vsc_StatusHandler);
}
OI_STATUS setPhyTraceMask(const OI_BYTE* m, BT_VSC_CB cb) {
    if (!m) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutBytes(&s, m, 32);
    Vsc_PutFill(&s, 0, 8);
    return Vsc_Send(0xFF96, &s, cb, Vsc_StatusHandler);
}
OI_STATUS setCaptureTimeout(OI_UINT32 t, BT_VSC_CB cb) {
    return sendFields(0xFF97, cb, t, Zeros{8});
}
OI_STATUS triggerCapture(OI_UINT32 v, BT_VSC_CB cb) {
    return sendFields(0xFFF2, cb, v);
}
OI_STATUS enableTapToFixlog(OI_UINT8 enable, BT_VSC_CB cb) {
    Vsc_AnswerAtOnce(cb, 0);
    b.tapToFixlog = enable;
    return OI_OK;
}
OI_STATUS generalDebug(OI_UINT16 opcode, const OI_BYTE* block, OI_UINT8 n, BT_VSC_CB cb) {
    if (!block && n) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutBytes(&s, block, n);
    return Vsc_Send(opcode, &s, cb, Vsc_StatusHandler);
}

const VscTemplateEntry kTemplate[] = {
    {0, VscBuilder(readBtSettings)},
    {1, VscBuilder(changeLeSettings)},
    {4, VscBuilder(leNumOfCompltPkt)},
    {5, VscBuilder(setMaxTxrxPairs)},
    {7, VscBuilder(devSelect300khz)},
    {8, VscBuilder(numCmpltPktThresh)},
    {10, VscBuilder(ignoreFec)},
    {15, VscBuilder(countryCodeSelection)},
    {16, VscBuilder(setZoneRssi)},
    {18, VscBuilder(writeHiPrioConn)},
    {20, VscBuilder(leSetDataLength)},
    {21, VscBuilder(slot21)},
    {22, VscBuilder(slot22)},
    {26, VscBuilder(enaFeatures)},
    {27, VscBuilder(addIrk)},
    {28, VscBuilder(removeIrk)},
    {29, VscBuilder(clearIrk)},
    {31, VscBuilder(pcfFeatureSelClear)},
    {32, VscBuilder(pcfServiceUuidClear)},
    {33, VscBuilder(pcfServiceUuid)},
    {34, VscBuilder(getZoneMonitorCap)},
    {35, VscBuilder(addZoneEntry)},
    {36, VscBuilder(removeZoneEntry)},
    {37, VscBuilder(resetZoneMonitor)},
    {38, VscBuilder(advMatchingRule)},
    {41, VscBuilder(resetAdvMatchingRules)},
    {42, VscBuilder(asymmetricLatency)},
    {43, VscBuilder(addToWhitelist)},
    {48, VscBuilder(remoteApWriteLocalState)},
    {49, VscBuilder(writeHiPrioConnByAddr)},
    {51, VscBuilder(lteVsc)},
    {52, VscBuilder(enaWbs)},
    {53, VscBuilder(writePcmParam)},
    {55, VscBuilder(readRawRssi)},
    {62, VscBuilder(linkQualStats)},
    {70, VscBuilder(delayedHostWake)},
    {72, VscBuilder(factoryCalReadTable)},
    {75, VscBuilder(writeConnectionParams)},
    {76, VscBuilder(createExtAdvInstance)},
    {77, VscBuilder(removeExtAdvInstance)},
    {78, VscBuilder(setExtAdvInstParams)},
    {79, VscBuilder(setExtAdvInstData)},
    {80, VscBuilder(setExtScanRspData)},
    {81, VscBuilder(setExtAdvInstEnable)},
    {82, VscBuilder(setExtAdvInstRandomAddr)},
    {83, VscBuilder(extendedDuplicateFilter)},
    {88, VscBuilder(enableLmpRouting)},
    {89, VscBuilder(slot89)},
    {90, VscBuilder(getAnalyticsData)},
    {91, VscBuilder(readDetailedProfileStats)},
    {92, VscBuilder(clearDetailedProfileStats)},
    {93, VscBuilder(readTransportSwitchStats)},
    {94, VscBuilder(clearTransportSwitchStats)},
    {96, VscBuilder(enableHighPower)},
    {98, VscBuilder(configPageScanResponse)},
    {101, VscBuilder(setTraceMode)},
    {102, VscBuilder(setTraceLevel)},
    {103, VscBuilder(setPhyTraceLevel)},
    {104, VscBuilder(setTraceMask)},
    {105, VscBuilder(setPhyTraceMask)},
    {106, VscBuilder(setCaptureTimeout)},
    {107, VscBuilder(triggerCapture)},
    {108, VscBuilder(enableTapToFixlog)},
    {109, VscBuilder(generalDebug)},
};

// ---- the vendor event decoder ----

OI_UINT16 u16(const OI_BYTE* p) {
    return (OI_UINT16)(p[0] | p[1] << 8);
}

// The reader starts on the first parameter byte (the id); nothing is read past what arrived.
void eventHandler(OI_BYTE_STREAM* r) {
    const OI_BYTE* p = r->data + r->position;
    const OI_UINT16 n = OI_ByteStream_Left(r);  // parameter bytes received
    if (n < 2) {
        OI_AssertCapture();
        return;
    }
    const OI_UINT16 id = u16(p);
    const OI_BYTE* f = p + 2;
    const OI_UINT16 m = (OI_UINT16)(n - 2);  // bytes after the id
    switch (id) {
        case 0x0800: {
            if (m < 4) break;
            OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(u16(f));
            if (c && b.callbacks.connectionFlag) b.callbacks.connectionFlag(c, (u16(f + 2) & 1) == 0 ? 1 : 0);
            return;
        }
        case 0x1600: {
            if (m < 1) break;
            if (f[0] != 1) return;
            OI_UINT16 half = (OI_UINT16)((m - 1) / 2);
            if (half == 0) {
                VSC_LOG_ERROR(OI_STATUS_NONE, "LostDevice size is zero");
                return;
            }
            if (b.callbacks.lostDevices) b.callbacks.lostDevices(f + 1, half, f + 1 + half, half);
            return;
        }
        case 0x1900: {
            if (m < 2 + 30) break;
            if (!b.tapToFixlog) return;
            char title[30];
            std::memcpy(title, f + 2, 29);
            title[29] = '\0';
            OI_CallDiagHook(1, title, kFixlogComponentId, kFixlogComponentName, "All");
            return;
        }
        case 0xE90C: {
            if (m < 3) break;
            OI_UINT16 handle = u16(f);
            OI_UINT8 status = f[2];
            if (b.transportSwitch) b.transportSwitch(handle, status);
            if (status != 0 && b.callbacks.transportSwitchFailed) b.callbacks.transportSwitchFailed(handle, status);
            return;
        }
        case 0xFF09:
            // Passed on whole or not at all: the receiver reads all 251 bytes.
            if (n != 253) break;
            if (b.callbacks.audioLinkRecord) b.callbacks.audioLinkRecord(f);
            return;
        case 0xFF0A:
            if (n != 238) break;
            if (b.callbacks.companionLinkRecord) b.callbacks.companionLinkRecord(f);
            return;
        case 0xFF01:
        case 0xFF06:
        case 0xFF07:
        case 0xFF08:
            return;
        default:
            VSC_LOG_ERROR(OI_STATUS_NONE, "Unhandled Vendor Specific Event: 0x%x", id);
            return;
    }
    // A known event too short for its fields: reported and dropped, the daemon runs on.
    VSC_LOG_ERROR(OI_STATUS_NONE, "Malformed Vendor Specific Event: 0x%x, %d bytes", id, n);
    OI_AssertCapture();
}

void setCallbacks(const VscVendorEventCallbacks* callbacks) {
    b.callbacks = *callbacks;
}

void setLayerCallbacks(BT_VSC_TRANSPORT_SWITCH_CB cb) {
    b.transportSwitch = cb;
}

OI_BOOL statusHandler(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 marker) {
    if (status != OI_OK)
        VSC_LOG_ERROR(status, "status %!, opcode 0x%x, subOpcode %x, myopcode %x", status, opcode, marker,
                      opcode & 0x3FF);
    return FALSE;
}

void reset() {
    b = FamilyBState{};
}

}  // namespace

const VscFamily g_vscFamilyB = {kTemplate,    (OI_UINT16)(sizeof(kTemplate) / sizeof(kTemplate[0])),
                                statusHandler, nullptr,
                                eventHandler,  setCallbacks,
                                setLayerCallbacks, reset};

OI_BOOL BT_VSC_TapToFixlogEnabled(void) {
    return b.tapToFixlog;
}
