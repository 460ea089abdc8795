// Family A (chip ids below 2000): settings and LE meta commands under two opcodes with a
// sub-opcode first, the rest on opcodes of their own; its completion matcher and Command
// Status handler; and its vendor events, keyed by a sub-event byte.

#include <chrono>
#include <cstring>

#include "Server/platform/vsc/vsc_internal.h"
#include "stack/classic/devmgr.h"
#include "stack/runtime/fatal.h"

namespace {

using namespace vsc;

constexpr OI_UINT16 kSettings = 0x0E2;
constexpr OI_UINT16 kLeMeta = 0x0E9;
constexpr OI_UINT16 kLeMetaOpcode = 0xFC00 | kLeMeta;
constexpr OI_UINT16 kCommandRoom = 255;

struct FamilyAState {
    VscVendorEventCallbacks callbacks;
    BT_VSC_TRANSPORT_SWITCH_CB transportSwitch;
    OI_HCI_CMD_CB pendingPower;
    OI_BOOL coreDumpSeen;
    // When a malformed event last drew a capture (0: never).
    std::chrono::steady_clock::time_point lastCapture;
    OI_BOOL captured;
};
FamilyAState a;

// ---- result handlers of this family ----

// LE meta completions start with the echoed sub-opcode; the byte is the one after it.
void leByteHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    BT_VSC_RESULT r{};
    if (status == OI_OK && p && p->size >= 2) r.byte = p->data[1];
    if (status != OI_OK) VSC_LOG_ERROR(status, "status %d, Byte 0x%x, hlCb 0x%x", status, r.byte, (unsigned)(uintptr_t)cb);
    Vsc_Complete(cb, status, &r);
}

void handleAndByteHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    BT_VSC_RESULT r{};
    if (status == OI_OK && p && p->size >= 3) {
        r.handle = (OI_UINT16)(p->data[0] | p->data[1] << 8);
        r.byte = p->data[2];
        r.rssi = (OI_INT8)r.byte;  // the raw RSSI's reader takes the value as a signed RSSI
    } else if (status == OI_OK) {
        status = OI_STATUS_INVALID_PARAMETERS;  // too short to hold the values
    }
    if (status != OI_OK)
        VSC_LOG_ERROR(status, "status %d, ConnectionHandle 0x%x, Byte 0x%x, hlCb 0x%x", status, r.handle, r.byte,
                      (unsigned)(uintptr_t)cb);
    Vsc_Complete(cb, status, &r);
}

// Transmitting, receiving, sleep and others, as values 0 to 3.
void profilingHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS* p) {
    BT_VSC_RESULT r{};
    if (status == OI_OK && p && p->size >= 8) {
        for (int i = 0; i < 4; ++i) r.values[i] = (OI_UINT32)(p->data[2 * i] | p->data[2 * i + 1] << 8);
    } else if (status == OI_OK) {
        status = OI_STATUS_INVALID_PARAMETERS;
    }
    if (status != OI_OK)
        VSC_LOG_ERROR(status, "status %!, transmitting %d, receiving %d, sleep %d, others %d", status, 0, 0, 0, 0);
    Vsc_Complete(cb, status, &r);
}

// The power value comes later in sub-event 0xF0; a failure answers both the request that was
// waiting for it and the failed request itself, so that neither sender stalls.
void powerHandler(OI_STATUS status, OI_HCI_CMD_CB cb, const OI_HCI_RETURN_PARAMS*) {
    if (status == OI_OK) {
        a.pendingPower = cb;
        return;
    }
    VSC_LOG_ERROR(status, "status %!, hlCb 0x%x, pCallbackFunc %x", status, (unsigned)(uintptr_t)cb,
                  (unsigned)(uintptr_t)a.pendingPower);
    BT_VSC_RESULT r{};
    OI_HCI_CMD_CB pending = a.pendingPower;
    a.pendingPower = nullptr;
    if (pending && pending != cb) Vsc_Complete(pending, status, &r);
    Vsc_Complete(cb, status, &r);
}

// ---- builders ----

// A settings command: the sub-opcode as a u32, then the fields.
template <typename... Fields>
OI_STATUS settings(OI_UINT8 sub, OI_HCI_CMD_PARSER handler, BT_VSC_CB cb, Fields... fields) {
    return sendFieldsWith(kSettings, handler, cb, OI_UINT32{sub}, fields...);
}
// An LE meta command: the sub-opcode byte, then the fields.
template <typename... Fields>
OI_STATUS leMeta(OI_UINT8 sub, OI_HCI_CMD_PARSER handler, BT_VSC_CB cb, Fields... fields) {
    return sendFieldsWith(kLeMeta, handler, cb, sub, fields...);
}

// A block that the fixed bytes around it leave room for; a longer one is refused whole rather
// than sent cut.
bool fits(const OI_BYTE* p, OI_UINT16 n, OI_UINT16 fixed) {
    return (p || n == 0) && n + fixed <= kCommandRoom;
}

OI_STATUS readBtSettings(BT_VSC_CB cb) {
    return settings(0x05, Vsc_ByteHandler, cb);
}
OI_STATUS changeLeSettings(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x0B, Vsc_StatusHandler, cb, v);
}
OI_STATUS readLeSettings(BT_VSC_CB cb) {
    return settings(0x0A, Vsc_ByteHandler, cb);
}
OI_STATUS leAudio(OI_UINT16 h, OI_UINT8 flagA, OI_UINT8 flagB, BT_VSC_CB cb) {
    OI_UINT8 flags = (OI_UINT8)((flagA ? 0x10 : 0) | (flagB ? 0x01 : 0));
    return settings(0x09, Vsc_StatusHandler, cb, Zeros{5}, flags, h);
}
OI_STATUS leNumOfCompltPkt(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x0F, Vsc_StatusHandler, cb, v);
}
OI_STATUS setMaxTxrxPairs(OI_UINT8 pairs, BT_VSC_CB cb) {
    return settings(0x10, Vsc_StatusHandler, cb, pairs);
}
OI_STATUS a2dpAclSimultaneous(OI_UINT8 on, OI_UINT8, BT_VSC_CB cb) {
    return settings(0x19, Vsc_StatusHandler, cb, on, Zeros{3});
}
OI_STATUS devSelect300khz(OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(kSettings, cb, OI_UINT8{0x14}, Zeros{2}, (OI_UINT8)(h >> 8), (OI_UINT8)(h & 0xFF), v);
}
OI_STATUS numCmpltPktThresh(OI_UINT8 threshold, BT_VSC_CB cb) {
    if (threshold > 3) return OI_STATUS_INVALID_PARAMETERS;
    return settings(0x00, Vsc_StatusHandler, cb, threshold, Zeros{3});
}
OI_STATUS rssiThresh(OI_UINT32 first, OI_UINT32 second, BT_VSC_CB cb) {
    return settings(0x01, Vsc_StatusHandler, cb, first, second);
}
OI_STATUS ignoreFec(OI_UINT8 v, OI_UINT16 h, BT_VSC_CB cb) {
    return settings(0x07, Vsc_StatusHandler, cb, v, Zeros{3}, h, Zeros{2});
}
OI_STATUS readProfilingStats(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x0D, profilingHandler, cb, v);
}
OI_STATUS leCountryPwrSelect(OI_UINT8 v, OI_UINT16 h, BT_VSC_CB cb) {
    return settings(0x12, Vsc_StatusHandler, cb, h, v);
}
OI_STATUS antennaPref(const OI_BYTE* block6, BT_VSC_CB cb) {
    if (!block6) return OI_STATUS_INVALID_PARAMETERS;
    return settings(0x15, Vsc_DataHandler, cb, Block{block6, 6});
}
OI_STATUS setTxPowerCap(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x1B, Vsc_StatusHandler, cb, v, Zeros{3});
}
OI_STATUS countryCodeSelection(OI_UINT8 x, OI_UINT8 y, OI_UINT8 z, BT_VSC_CB cb) {
    return settings(0x13, Vsc_DataHandler, cb, x, y, z);
}
OI_STATUS setZoneRssi(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x0E, Vsc_StatusHandler, cb, v);
}
OI_STATUS advDuplicateFilterBypass(OI_UINT32 v, BT_VSC_CB cb) {
    return settings(0x1E, Vsc_StatusHandler, cb, v);
}
OI_STATUS writeHiPrioConn(OI_UINT32 v, BT_VSC_CB cb) {
    return settings(0x04, Vsc_StatusHandler, cb, v);
}
OI_STATUS coexMultiHidLe(OI_UINT32 first, OI_UINT32 second, BT_VSC_CB cb) {
    return settings(0x1F, Vsc_StatusHandler, cb, first, second);
}
OI_STATUS leSetDataLength(OI_UINT16 h, OI_UINT16 w, OI_UINT16 x, OI_UINT16 y, OI_UINT16 z, BT_VSC_CB cb) {
    return settings(0x21, Vsc_StatusHandler, cb, h, w, x, y, z);
}
OI_STATUS slot21(OI_UINT16 w, OI_UINT16 x, OI_UINT16 y, OI_UINT16 z, BT_VSC_CB cb) {
    return settings(0x22, Vsc_StatusHandler, cb, w, x, y, z);
}
OI_STATUS slot22(BT_VSC_CB cb) {
    return settings(0x23, Vsc_StatusHandler, cb);
}
OI_STATUS suspendEnable(OI_UINT8 enable, BT_VSC_CB cb) {
    return settings(0x25, Vsc_StatusHandler, cb, enable);
}
OI_STATUS setMinAfhLeChannels(OI_UINT8 count, BT_VSC_CB cb) {
    return settings(0x1C, Vsc_StatusHandler, cb, count);
}
OI_STATUS setSarLocation(OI_UINT8 first, OI_UINT8 second, BT_VSC_CB cb) {
    return settings(0x26, Vsc_StatusHandler, cb, first, second);
}

OI_STATUS enaFeatures(OI_UINT32 mask, BT_VSC_CB cb) {
    return leMeta(0x01, Vsc_StatusHandler, cb, mask);
}
OI_STATUS addIrk(OI_UINT8 type, const BD_ADDR* addr, const OI_BYTE* irk, OI_UINT8 n, BT_VSC_CB cb) {
    // An IRK is 16 bytes: any other length would shift the address the controller reads.
    if (!addr || !irk || n != 16) return OI_STATUS_INVALID_PARAMETERS;
    return leMeta(0x02, Vsc_StatusHandler, cb, Block{irk, n}, type, addr);
}
OI_STATUS removeIrk(OI_UINT8 type, const BD_ADDR* addr, BT_VSC_CB cb) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    return leMeta(0x03, Vsc_StatusHandler, cb, type, addr);
}
OI_STATUS clearIrk(BT_VSC_CB cb) {
    return leMeta(0x04, Vsc_StatusHandler, cb);
}
OI_STATUS pcfFeatureSel(BT_VSC_CB cb) {
    return leMeta(0x05, Vsc_StatusHandler, cb, Zeros{7}, OI_UINT8{0x02}, OI_UINT8{0x04}, Zeros{4});
}
OI_STATUS pcfFeatureSelClear(BT_VSC_CB cb) {
    return leMeta(0x05, Vsc_StatusHandler, cb, OI_UINT8{0x02}, Zeros{6}, OI_UINT8{0x02});
}
OI_STATUS pcfServiceUuidClear(BT_VSC_CB cb) {
    return leMeta(0x07, Vsc_StatusHandler, cb, OI_UINT8{0x02}, Zeros{6}, OI_UINT8{0x02});
}
OI_STATUS pcfServiceUuid(const OI_BYTE* uuid, OI_UINT8 n, OI_UINT8 add, BT_VSC_CB cb) {
    if ((n != 0 && n != 2 && n != 16) || (!uuid && n)) return OI_STATUS_INVALID_PARAMETERS;
    return leMeta(0x07, Vsc_StatusHandler, cb, (OI_UINT8)(add == 1 ? 0 : 1), Zeros{6}, OI_UINT8{0x02},
                  OI_UINT8{0x00}, Reversed{uuid, n});
}
OI_STATUS getZoneMonitorCap(BT_VSC_CB cb) {
    return leMeta(0x1C, leByteHandler, cb);
}
// The pattern, zeros to 21 bytes, then its mask of 0xFF bytes, zeros to 21 bytes.
OI_STATUS zoneEntry(OI_UINT8 sub, const OI_BYTE* p, OI_UINT8 n, bool withValue, OI_UINT8 v, BT_VSC_CB cb) {
    if ((!p && n) || n > 21) return OI_STATUS_INVALID_PARAMETERS;
    VSC_BEGIN(s);
    Vsc_PutU8(&s, sub);
    Vsc_PutBytes(&s, p, n);
    Vsc_PutFill(&s, 0, (OI_UINT16)(21 - n));
    Vsc_PutFill(&s, 0xFF, n);
    if (withValue) {
        Vsc_PutFill(&s, 0, (OI_UINT16)(21 - n));
        Vsc_PutU8(&s, v);
    }
    return Vsc_Send(kLeMeta, &s, cb, Vsc_StatusHandler);
}
OI_STATUS addZoneEntry(const OI_BYTE* p, OI_UINT8 n, OI_UINT8 v, BT_VSC_CB cb) {
    return zoneEntry(0x1D, p, n, true, v, cb);
}
OI_STATUS removeZoneEntry(const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    return zoneEntry(0x1F, p, n, false, 0, cb);
}
OI_STATUS resetZoneMonitor(BT_VSC_CB cb) {
    return leMeta(0x20, Vsc_StatusHandler, cb);
}
OI_STATUS advMatchingRule(const OI_BYTE* first, OI_UINT8 n1, const OI_BYTE* second, OI_UINT8 n2, OI_UINT8 v1,
                          OI_UINT8 v2, OI_UINT8 flagA, OI_UINT8 flagB, OI_UINT8, BT_VSC_CB cb) {
    if (n1 > 22 || n2 > 22 || (!first && n1) || (!second && n2)) return OI_STATUS_INVALID_PARAMETERS;
    return leMeta(flagA == 1 ? 0x32 : 0x33, Vsc_StatusHandler, cb, (OI_UINT8)(flagB == 1 ? 0x02 : 0x03), Zeros{6},
                  Block{first, n1}, Zeros{(OI_UINT16)(22 - n1)}, Block{second, n2}, Zeros{(OI_UINT16)(22 - n2)}, v1,
                  v2);
}
OI_STATUS connRssiHistory(OI_UINT16 h, OI_UINT8 v, OI_UINT16 second, BT_VSC_CB cb) {
    return leMeta(0x30, Vsc_StatusHandler, cb, v, h, (OI_UINT8)second);
}
OI_STATUS monitorRssiForProx(OI_UINT16 h, const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    if (!fits(p, n, 6)) return OI_STATUS_INVALID_PARAMETERS;
    return leMeta(0x0B, Vsc_StatusHandler, cb, OI_UINT8{0x01}, h, OI_UINT8{0x05}, Block{p, n});
}
OI_STATUS resetAdvMatchingRules(BT_VSC_CB cb) {
    return leMeta(0x1E, Vsc_StatusHandler, cb);
}
OI_STATUS addToWhitelist(const BT_VSC_WHITELIST_RECORD* r, BT_VSC_CB cb) {
    if (!r) return OI_STATUS_INVALID_PARAMETERS;
    return leMeta(0x34, Vsc_StatusHandler, cb, r->addressType, &r->address, Block{r->params, sizeof(r->params)});
}
// record7: the address type, then the address.
OI_STATUS matchingAddress(OI_UINT8 action, const OI_BYTE* record7, BT_VSC_CB cb) {
    if (!record7) return OI_STATUS_INVALID_PARAMETERS;
    BD_ADDR addr;
    std::memcpy(addr.addr, record7 + 1, OI_BD_ADDR_BYTE_SIZE);
    return leMeta(0x35, Vsc_StatusHandler, cb, action, record7[0], (const BD_ADDR*)&addr);
}
OI_STATUS matchingAddressAdd(const OI_BYTE* record7, BT_VSC_CB cb) {
    return matchingAddress(0x00, record7, cb);
}
OI_STATUS matchingAddressRemove(const OI_BYTE* record7, BT_VSC_CB cb) {
    return matchingAddress(0x01, record7, cb);
}
OI_STATUS matchingAddressClear(BT_VSC_CB cb) {
    return leMeta(0x35, Vsc_StatusHandler, cb, OI_UINT8{0x02});
}

OI_STATUS writeLeRemotePublicAddr(OI_UINT8 h, const BD_ADDR* addr, BT_VSC_CB cb) {
    if (!addr) return OI_STATUS_INVALID_PARAMETERS;
    return sendFields(0x182, cb, OI_UINT16{h}, addr);
}
OI_STATUS remoteApWriteLocalState(OI_UINT8 state, BT_VSC_CB cb) {
    return sendFields(0x15C, cb, state, OI_UINT8{0x00});
}
OI_STATUS writeHiPrioConnByAddr(const BD_ADDR* addr, OI_UINT8 enable, BT_VSC_CB cb) {
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS st = OI_DEVMGR_GetAclHandleFromAddr(addr, &link);
    if (st != OI_OK) {
        VSC_LOG_ERROR(st, "VSC Error %!", st);
        return st;
    }
    return sendFields(0x057, cb, link->lmHandle, enable);
}
OI_STATUS getPowerConsumption(BT_VSC_CB cb) {
    // Only one value answers the waiting request: a second request is reported, sent anyway.
    if (a.pendingPower) OI_AssertCapture();
    return sendFieldsWith(0x000, powerHandler, cb, OI_UINT8{0xF0}, OI_UINT8{0x03});
}
OI_STATUS lteVsc(OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0x17F, cb, Zeros{4}, v);
}
OI_STATUS enaWbs(OI_UINT8 enable, OI_UINT16 h, BT_VSC_CB cb) {
    OI_UINT32 chip = BT_VSC_GetChipsetId();
    if (chip <= 5 && chip != 1) return sendFields(0x07E, cb, enable, OI_UINT8{0x02}, OI_UINT8{0x00});
    return sendFields(0x102, cb, enable, OI_UINT8{0x02}, OI_UINT8{0x00}, h);
}
OI_STATUS writePcmParam(OI_UINT8 mode, BT_VSC_CB cb) {
    static const OI_BYTE kModes[4][3] = {{0, 0, 1}, {1, 0, 1}, {0, 2, 0}, {0, 0, 0}};
    const OI_BYTE* m = kModes[mode < 3 ? mode : 3];
    return sendFields(0x01C, cb, Block{m, 3}, Zeros{2});
}
OI_STATUS plainBlock(OI_UINT16 ocf, const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    if (!p && n) return OI_STATUS_INVALID_PARAMETERS;
    return sendFields(ocf, cb, Block{p, n});
}
OI_STATUS setScoPath(const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    return plainBlock(0x061, p, n, cb);
}
OI_STATUS readRawRssi(OI_UINT16 h, BT_VSC_CB cb) {
    return sendFieldsWith(0x048, handleAndByteHandler, cb, h);
}
OI_STATUS slot56(OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0x189, cb, v);
}
OI_STATUS writeI2spcmIntf(OI_UINT8 mode, OI_UINT8 n, BT_VSC_CB cb) {
    // Modes other than 0 and 1 name no interface: refused.
    if (mode > 1 || n > 4) return OI_STATUS_INVALID_PARAMETERS;
    const OI_BYTE block[4] = {0x01, 0x00, (OI_BYTE)(mode == 0 ? 0x00 : 0x01), (OI_BYTE)(mode == 0 ? 0x01 : 0x02)};
    return sendFields(0x06D, cb, Block{block, n});
}
OI_STATUS dynVoiceRouteChange(OI_UINT16 h, BT_VSC_CB cb) {
    return sendFields(0x083, cb, OI_UINT8{0x00}, OI_UINT8{0x01}, h, Zeros{3});
}
OI_STATUS lteEnaWci2(const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    return plainBlock(0x10E, p, n, cb);
}
OI_STATUS lteTriggerWci2(const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    return plainBlock(0x10D, p, n, cb);
}
OI_STATUS lteCoexLinkQualMetrics(OI_UINT16 h, const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    // The handle replaces the block's bytes 2 and 3, so the block has at least four.
    if (!p || n < 4) return OI_STATUS_INVALID_PARAMETERS;
    return sendFields(0x10C, cb, Block{p, 2}, h, Block{p + 4, (OI_UINT16)(n - 4)});
}
OI_STATUS linkQualStats(OI_UINT16 h, OI_UINT8 mode, OI_UINT16 w, OI_UINT16 x, OI_UINT16 y, OI_UINT16 z,
                        BT_VSC_CB cb) {
    return settings(0x08, Vsc_StatusHandler, cb, h, mode, OI_UINT8{0x00}, w, x, y, z);
}
OI_STATUS enhancedLinkQualStats(OI_UINT16 h, OI_UINT8 fa, OI_UINT8 fb, OI_UINT8 fc, OI_UINT8 v, BT_VSC_CB cb) {
    OI_UINT8 sel = (OI_UINT8)((fa ? 1 : 0) | (fb ? 2 : 0) | (fa && fc ? 4 : 0));
    return sendFields(0x1DD, cb, h, sel, v);
}
OI_STATUS writeSleepmodeParam(OI_UINT8 enable, BT_VSC_CB cb) {
    static const OI_BYTE kOn[12] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
    if (enable) return sendFields(0x027, cb, Block{kOn, 12});
    return sendFields(0x027, cb, Zeros{12});
}
OI_STATUS powerLdoDuringSleep(OI_UINT8 enable, BT_VSC_CB cb) {
    return sendFields(0x181, cb, (OI_UINT8)(enable ? 1 : 0));
}
// The record: enable, then (from byte 2) the antenna settings; disabled sends bytes 2 and 3 only.
OI_STATUS antennaDiversity(const OI_BYTE* r, OI_UINT8 n, BT_VSC_CB cb) {
    if (!r || n < 4 || (r[0] && n < 17)) return OI_STATUS_INVALID_PARAMETERS;
    if (!r[0]) return sendFieldsWith(0x121, Vsc_DataHandler, cb, r[0], Block{r + 2, 2});
    return sendFieldsWith(0x121, Vsc_DataHandler, cb, r[0], Block{r + 2, 5}, Block{r + 8, 9});
}
OI_STATUS diversityAfhMaps(const OI_BYTE* block49, BT_VSC_CB cb) {
    if (!block49) return OI_STATUS_INVALID_PARAMETERS;
    return sendFields(0x1D1, cb, Block{block49, 49});
}
OI_STATUS diversityCellCoex(const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb) {
    return plainBlock(0x1DE, p, n, cb);
}
OI_STATUS btSync(OI_UINT16 h, OI_UINT16 v, BT_VSC_CB cb) {
    return sendFields(0x173, cb, h, v);
}
OI_STATUS delayedHostWake(OI_UINT16 v, BT_VSC_CB cb) {
    return sendFields(0x19B, cb, v);
}
OI_STATUS companionDeviceDetected(OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0x18A, cb, h, v);
}
OI_STATUS factoryCalReadTable(OI_UINT8 table, BT_VSC_CB cb) {
    return sendFieldsWith(0x11B, Vsc_DataHandler, cb, table);
}
OI_STATUS coreDump(BT_VSC_CB cb) {
    return sendFields(0x11C, cb, OI_UINT8{0xF1});
}
OI_STATUS readFwMemoryStatistics(BT_VSC_CB cb) {
    return sendFields(0xFD1C, cb, OI_UINT8{0x50}, Zeros{4}, OI_UINT8{0x02}, OI_UINT8{0x00});
}
OI_STATUS createExtAdvInstance(OI_UINT8 i, const BD_ADDR* addr, BT_VSC_CB cb) {
    return sendFieldsWith(0x148, Vsc_InstanceHandler, cb, i, addr);
}
OI_STATUS removeExtAdvInstance(OI_UINT8 i, BT_VSC_CB cb) {
    return sendFields(0x149, cb, i);
}
OI_STATUS setExtAdvInstParams(OI_UINT8 i, OI_UINT16 f, OI_UINT16 sec, OI_UINT8 x, OI_UINT8 y, OI_UINT8 z,
                              BT_VSC_CB cb) {
    return sendFields(0x14A, cb, i, f, sec, x, y, z);
}
OI_STATUS advData(OI_UINT16 ocf, OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb) {
    if (!d && n) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT8 k = n < 31 ? n : 31;
    return sendFields(ocf, cb, i, k, Block{d, k}, Zeros{(OI_UINT16)(31 - k)});
}
OI_STATUS setExtAdvInstData(OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb) {
    return advData(0x14B, i, n, d, cb);
}
OI_STATUS setExtScanRspData(OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb) {
    return advData(0x14C, i, n, d, cb);
}
OI_STATUS setExtAdvInstEnable(OI_UINT8 i, OI_UINT8 e, OI_UINT32 v, OI_UINT8 l, BT_VSC_CB cb) {
    return sendFields(0x14D, cb, i, e, v, l);
}
OI_STATUS setExtAdvInstRandomAddr(OI_UINT8 i, OI_UINT8 t, const BD_ADDR* addr, BT_VSC_CB cb) {
    return sendFields(0x14E, cb, i, t, addr);
}
OI_STATUS extendedDuplicateFilter(OI_UINT8 flag, OI_UINT16 v, BT_VSC_CB cb) {
    return sendFields(0x147, cb, (OI_UINT8)(v >> 8), (OI_UINT8)(v & 0xFF), flag);
}
OI_STATUS writeHiPrioLeConn(OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0x057, cb, h, v);
}
OI_STATUS hpBtClassic(OI_UINT16 h, OI_UINT8 m, OI_UINT8 x, OI_UINT8 y, OI_UINT8 z, BT_VSC_CB cb) {
    return sendFields(0x1B3, cb, h, m, x, y, z);
}
OI_STATUS enableEpaVse(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x20, Vsc_StatusHandler, cb, v, Zeros{3});
}
OI_STATUS setPrioritizationThreshold(OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0x1C1, cb, h, v);
}
OI_STATUS enableLmpRouting(OI_UINT8 v, BT_VSC_CB cb) {
    return settings(0x27, Vsc_StatusHandler, cb, v);
}
OI_STATUS hpEdrAccessory(OI_UINT16 h, OI_UINT8 first, OI_UINT8 level, OI_UINT8 last, BT_VSC_CB cb) {
    OI_BYTE levels[16];
    std::memset(levels, level, sizeof(levels));
    return sendFields(0x1B9, cb, h, first, Block{levels, 16}, last);
}
OI_STATUS setMaximumConnectionUpdateInstant(OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb) {
    return sendFields(0x1EB, cb, h, v);
}
OI_STATUS fwLogStreaming(OI_UINT8 enable, OI_UINT16 interval, BT_VSC_CB cb) {
    if (enable != 1) return sendFields(0xFD1C, cb, OI_UINT8{0x51}, OI_UINT8{0x00});
    static const OI_BYTE kTail[4] = {0x00, 0x00, 0x48, 0x04};
    return sendFields(0xFD1C, cb, OI_UINT8{0x51}, OI_UINT8{0x01}, (OI_UINT16)(interval * 2), OI_UINT32{6000},
                      Block{kTail, 4});
}
OI_STATUS coexDebugCounters(OI_UINT8 enable, BT_VSC_CB cb) {
    return sendFields(0xFDAF, cb, enable);
}

const VscTemplateEntry kTemplate[] = {
    {0, VscBuilder(readBtSettings)},
    {1, VscBuilder(changeLeSettings)},
    {2, VscBuilder(readLeSettings)},
    {3, VscBuilder(leAudio)},
    {4, VscBuilder(leNumOfCompltPkt)},
    {5, VscBuilder(setMaxTxrxPairs)},
    {6, VscBuilder(a2dpAclSimultaneous)},
    {7, VscBuilder(devSelect300khz)},
    {8, VscBuilder(numCmpltPktThresh)},
    {9, VscBuilder(rssiThresh)},
    {10, VscBuilder(ignoreFec)},
    {11, VscBuilder(readProfilingStats)},
    {12, VscBuilder(leCountryPwrSelect)},
    {13, VscBuilder(antennaPref)},
    {14, VscBuilder(setTxPowerCap)},
    {15, VscBuilder(countryCodeSelection)},
    {16, VscBuilder(setZoneRssi)},
    {17, VscBuilder(advDuplicateFilterBypass)},
    {18, VscBuilder(writeHiPrioConn)},
    {19, VscBuilder(coexMultiHidLe)},
    {20, VscBuilder(leSetDataLength)},
    {21, VscBuilder(slot21)},
    {22, VscBuilder(slot22)},
    {23, VscBuilder(suspendEnable)},
    {24, VscBuilder(setMinAfhLeChannels)},
    {25, VscBuilder(setSarLocation)},
    {26, VscBuilder(enaFeatures)},
    {27, VscBuilder(addIrk)},
    {28, VscBuilder(removeIrk)},
    {29, VscBuilder(clearIrk)},
    {30, VscBuilder(pcfFeatureSel)},
    {31, VscBuilder(pcfFeatureSelClear)},
    {32, VscBuilder(pcfServiceUuidClear)},
    {33, VscBuilder(pcfServiceUuid)},
    {34, VscBuilder(getZoneMonitorCap)},
    {35, VscBuilder(addZoneEntry)},
    {36, VscBuilder(removeZoneEntry)},
    {37, VscBuilder(resetZoneMonitor)},
    {38, VscBuilder(advMatchingRule)},
    {39, VscBuilder(connRssiHistory)},
    {40, VscBuilder(monitorRssiForProx)},
    {41, VscBuilder(resetAdvMatchingRules)},
    {43, VscBuilder(addToWhitelist)},
    {44, VscBuilder(matchingAddressAdd)},
    {45, VscBuilder(matchingAddressRemove)},
    {46, VscBuilder(matchingAddressClear)},
    {47, VscBuilder(writeLeRemotePublicAddr)},
    {48, VscBuilder(remoteApWriteLocalState)},
    {49, VscBuilder(writeHiPrioConnByAddr)},
    {50, VscBuilder(getPowerConsumption)},
    {51, VscBuilder(lteVsc)},
    {52, VscBuilder(enaWbs)},
    {53, VscBuilder(writePcmParam)},
    {54, VscBuilder(setScoPath)},
    {55, VscBuilder(readRawRssi)},
    {56, VscBuilder(slot56)},
    {57, VscBuilder(writeI2spcmIntf)},
    {58, VscBuilder(dynVoiceRouteChange)},
    {59, VscBuilder(lteEnaWci2)},
    {60, VscBuilder(lteTriggerWci2)},
    {61, VscBuilder(lteCoexLinkQualMetrics)},
    {62, VscBuilder(linkQualStats)},
    {63, VscBuilder(enhancedLinkQualStats)},
    {64, VscBuilder(writeSleepmodeParam)},
    {65, VscBuilder(powerLdoDuringSleep)},
    {66, VscBuilder(antennaDiversity)},
    {67, VscBuilder(diversityAfhMaps)},
    {68, VscBuilder(diversityCellCoex)},
    {69, VscBuilder(btSync)},
    {70, VscBuilder(delayedHostWake)},
    {71, VscBuilder(companionDeviceDetected)},
    {72, VscBuilder(factoryCalReadTable)},
    {73, VscBuilder(coreDump)},
    {74, VscBuilder(readFwMemoryStatistics)},
    {76, VscBuilder(createExtAdvInstance)},
    {77, VscBuilder(removeExtAdvInstance)},
    {78, VscBuilder(setExtAdvInstParams)},
    {79, VscBuilder(setExtAdvInstData)},
    {80, VscBuilder(setExtScanRspData)},
    {81, VscBuilder(setExtAdvInstEnable)},
    {82, VscBuilder(setExtAdvInstRandomAddr)},
    {83, VscBuilder(extendedDuplicateFilter)},
    {84, VscBuilder(writeHiPrioLeConn)},
    {85, VscBuilder(hpBtClassic)},
    {86, VscBuilder(enableEpaVse)},
    {87, VscBuilder(setPrioritizationThreshold)},
    {88, VscBuilder(enableLmpRouting)},
    {95, VscBuilder(hpEdrAccessory)},
    {97, VscBuilder(setMaximumConnectionUpdateInstant)},
    {99, VscBuilder(fwLogStreaming)},
    {100, VscBuilder(coexDebugCounters)},
};

// ---- completion hooks ----

// LE meta completions echo their sub-opcode first; only the waiting entry with that
// sub-opcode takes the completion. The echo is consumed, so the result handlers start after it.
OI_BOOL matcher(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode, OI_UINT8 subOpcode) {
    if (opcode != kLeMetaOpcode) return TRUE;
    // params: the Command Complete's credits, opcode and status, then the echo. An answer
    // without one (a Command Status, a bare failure) goes to the first waiting command rather
    // than leaving it to time out.
    if (!params || size < 5) return TRUE;
    return params[4] == subOpcode;
}

// The power-consumption request (OCF 0) is answered with a Command Status; its value comes
// later as a vendor event, so the status alone completes it.
OI_BOOL statusHandler(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 marker) {
    if (status != OI_OK)
        VSC_LOG_ERROR(status, "status %!, opcode 0x%x, subOpcode %x, myopcode %x", status, opcode, marker,
                      opcode & 0x3FF);
    return status == OI_OK && (opcode & 0x3FF) == 0;
}

// ---- the vendor event decoder ----

OI_UINT16 u16(const OI_BYTE* p) {
    return (OI_UINT16)(p[0] | p[1] << 8);
}
OI_UINT32 u32(const OI_BYTE* p) {
    return (OI_UINT32)p[0] | (OI_UINT32)p[1] << 8 | (OI_UINT32)p[2] << 16 | (OI_UINT32)p[3] << 24;
}

// A segment of the controller's core dump: the whole raw event goes to the dump file; the
// first segment the daemon sees tells the device manager the controller has crashed.
void coreDumpSegment(const OI_BYTE_STREAM* r) {
    OI_FirmwareCoreDump_Write(r->data, r->size);
    if (a.coreDumpSeen) return;
    a.coreDumpSeen = TRUE;
    OI_DEVMGR_HardwareErrorIndication(0xF5);
}

// A known event too short for its fields is dropped: the daemon runs on. The diagnostics it
// draws are taken at most once a minute, so that a controller that keeps sending them cannot
// flood the capture.
void malformed(OI_UINT8 code, OI_UINT16 n) {
    VSC_LOG_ERROR(OI_STATUS_NONE, "Malformed Vendor Specific Event: 0x%x, %d bytes", code, n);
    auto now = std::chrono::steady_clock::now();
    if (a.captured && now - a.lastCapture < std::chrono::minutes(1)) return;
    a.captured = TRUE;
    a.lastCapture = now;
    OI_AssertCapture();
}

// Returns false when the event is too short for its LE sub-event's fields.
bool leSubEvent(const OI_BYTE* f, OI_UINT16 m) {
    if (m < 1) return false;
    const OI_UINT8 code = f[0];
    f += 1;
    m = (OI_UINT16)(m - 1);
    switch (code) {
        case 2: {
            if (m < 4) return false;
            OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(u16(f));
            if (!c) {
                VSC_LOG_ERROR(OI_STATUS_NONE, "RSSI Prox alert: ACL handle invalid");
                return true;
            }
            if (a.callbacks.rssiProximity) a.callbacks.rssiProximity(c, f[2], (OI_INT8)f[3]);
            return true;
        }
        case 7: {
            // Two halves of what the event carries; an odd byte at the end belongs to neither.
            OI_UINT16 half = (OI_UINT16)(m / 2);
            if (half == 0) {
                VSC_LOG_ERROR(OI_STATUS_NONE, "LostDevice size is zero");
                return true;
            }
            OI_UINT16 count = (OI_UINT8)half;
            if (a.callbacks.lostDevices) a.callbacks.lostDevices(f, count, f + half, count);
            return true;
        }
        case 11:
            if (m < 8) return false;
            if (a.callbacks.leSubEvent11) a.callbacks.leSubEvent11(u32(f), u32(f + 4));
            return true;
        case 12: {
            if (m < 3) return false;
            OI_UINT16 handle = u16(f);
            OI_UINT8 status = f[2];
            if (a.transportSwitch) a.transportSwitch(handle, status);
            if (status != 0 && a.callbacks.transportSwitchFailed) a.callbacks.transportSwitchFailed(handle, status);
            return true;
        }
        default:
            return true;
    }
}

// The reader starts on the first parameter byte (the sub-event); nothing is read past what
// arrived.
void eventHandler(OI_BYTE_STREAM* r) {
    const OI_BYTE* p = r->data + r->position;
    const OI_UINT16 n = OI_ByteStream_Left(r);
    if (n < 1) return;
    const OI_UINT8 code = p[0];
    const OI_BYTE* f = p + 1;
    const OI_UINT16 m = (OI_UINT16)(n - 1);  // bytes after the code
    bool ok = true;
    switch (code) {
        case 0x1B:
            if (m < 1) ok = false;
            else if (f[0] == 3) coreDumpSegment(r);
            break;
        case 0x5A: {
            if (m < 1) {
                ok = false;
                break;
            }
            // Only the entries that arrived; a count beyond them is a truncated event.
            OI_UINT16 whole = (OI_UINT16)((m - 1) / 4);
            OI_UINT16 count = f[0] < whole ? f[0] : whole;
            for (OI_UINT16 i = 0; i < count; ++i) {
                const OI_BYTE* e = f + 1 + 4 * i;
                OI_HCI_CONNECTION* c = OI_HCI_ConnectionFromHandle(u16(e));
                if (c && a.callbacks.connectionFlag) a.callbacks.connectionFlag(c, (u16(e + 2) & 1) == 0 ? 1 : 0);
            }
            ok = count == f[0];
            break;
        }
        case 0x80:
            if (m < 4) ok = false;
            else if (a.callbacks.subEvent80) a.callbacks.subEvent80(u16(f), f[2], f[3]);
            break;
        case 0x88:
            // The receiver reads all 179 bytes: a shorter record is not passed on.
            if (m < 179) ok = false;
            else if (a.callbacks.linkQualityRecord) a.callbacks.linkQualityRecord(f);
            break;
        case 0xA2:
            if (m < 11) ok = false;
            else if (a.callbacks.subEventA2) a.callbacks.subEventA2(u16(f + 3), u16(f + 5), u16(f + 7), u16(f + 9));
            break;
        case 0xA3:
            if (m < 3) ok = false;
            else if (a.callbacks.subEventA3) a.callbacks.subEventA3(u16(f), f[2]);
            break;
        case 0xE9:
            ok = leSubEvent(f, m);
            break;
        case 0xF0: {
            if (m < 2) {
                ok = false;
                break;
            }
            if (u16(f) != 0x0300) break;
            if (m < 6) {
                ok = false;
                break;
            }
            OI_HCI_CMD_CB pending = a.pendingPower;
            a.pendingPower = nullptr;
            if (pending) {
                BT_VSC_RESULT res{};
                res.values[0] = u32(f + 2);
                Vsc_Complete(pending, OI_OK, &res);
            }
            break;
        }
        case 0xF7:
            if (m < 3) ok = false;
            else if (f[0] == 0x00 && f[1] == 0x92 && f[2] == 0x03) coreDumpSegment(r);
            break;
        default:
            break;
    }
    if (!ok) malformed(code, n);
}

void setCallbacks(const VscVendorEventCallbacks* callbacks) {
    a.callbacks = *callbacks;
}

void setLayerCallbacks(BT_VSC_TRANSPORT_SWITCH_CB cb) {
    a.transportSwitch = cb;
}

void reset() {
    a = FamilyAState{};
}

}  // namespace

const VscFamily g_vscFamilyA = {kTemplate,     (OI_UINT16)(sizeof(kTemplate) / sizeof(kTemplate[0])),
                                statusHandler, matcher,
                                eventHandler,  setCallbacks,
                                setLayerCallbacks, reset};
