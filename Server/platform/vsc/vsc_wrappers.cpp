// The slot wrappers: the only way the daemon sends a vendor command. Each calls whatever the
// active family put into its slot; an empty slot answers 3601.

#include "Server/platform/vsc/vsc_internal.h"
#include "stack/classic/devmgr.h"

namespace {

template <typename F, typename... A>
OI_STATUS callSlot(OI_UINT8 slot, A... args) {
    OI_STATUS s = BT_VSC_NOT_IMPLEMENTED_ERROR;
    if (BT_VSC_BUILDER b = VscSlot(slot)) s = reinterpret_cast<F>(b)(args...);
    if (s != OI_OK) VSC_LOG_ERROR(s, "VSC failed %!", s);
    return s;
}

}  // namespace

#define VSC_WRAP(slot, name, params, args) \
    OI_STATUS name params { return callSlot<decltype(&name)> args; }

VSC_WRAP(0, BT_VSC_ReadBtSettings, (BT_VSC_CB cb), (0, cb))
VSC_WRAP(1, BT_VSC_ChangeLeSettings, (OI_UINT8 v, BT_VSC_CB cb), (1, v, cb))
VSC_WRAP(2, BT_VSC_ReadLeSettings, (BT_VSC_CB cb), (2, cb))
VSC_WRAP(4, BT_VSC_LeNumOfCompltPkt, (OI_UINT8 v, BT_VSC_CB cb), (4, v, cb))
VSC_WRAP(5, BT_VSC_SetMaxTxrxPairs, (OI_UINT8 v, BT_VSC_CB cb), (5, v, cb))
VSC_WRAP(6, BT_VSC_A2dpAclSimultaneous, (OI_UINT8 on, OI_UINT8 flag, BT_VSC_CB cb), (6, on, flag, cb))
VSC_WRAP(7, BT_VSC_300khzDevSelect, (OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb), (7, h, v, cb))
VSC_WRAP(8, BT_VSC_NumCmpltPktThresh, (OI_UINT8 v, BT_VSC_CB cb), (8, v, cb))
VSC_WRAP(9, BT_VSC_RssiThresh, (OI_UINT32 a, OI_UINT32 b, BT_VSC_CB cb), (9, a, b, cb))
VSC_WRAP(10, BT_VSC_IgnoreFec, (OI_UINT8 v, OI_UINT16 h, BT_VSC_CB cb), (10, v, h, cb))
VSC_WRAP(15, BT_VSC_CountryCodeSelection, (OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb), (15, a, b, c, cb))
VSC_WRAP(16, BT_VSC_LeMetaSetZoneRssi, (OI_UINT8 v, BT_VSC_CB cb), (16, v, cb))
VSC_WRAP(18, BT_VSC_WriteHiPrioConn, (OI_UINT32 v, BT_VSC_CB cb), (18, v, cb))
VSC_WRAP(20, BT_VSC_LeSetDataLength,
         (OI_UINT16 h, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d, BT_VSC_CB cb), (20, h, a, b, c, d, cb))
VSC_WRAP(26, BT_VSC_LeMetaEnaFeatures, (OI_UINT32 m, BT_VSC_CB cb), (26, m, cb))
VSC_WRAP(27, BT_VSC_LeMetaAddIrkToList,
         (OI_UINT8 t, const BD_ADDR* a, const OI_BYTE* irk, OI_UINT8 n, BT_VSC_CB cb), (27, t, a, irk, n, cb))
VSC_WRAP(28, BT_VSC_LeMetaRemvIrkFromList, (OI_UINT8 t, const BD_ADDR* a, BT_VSC_CB cb), (28, t, a, cb))
VSC_WRAP(29, BT_VSC_LeMetaClearIrkList, (BT_VSC_CB cb), (29, cb))
VSC_WRAP(31, BT_VSC_LeMetaAdvPcfFeatureSelClear, (BT_VSC_CB cb), (31, cb))
VSC_WRAP(32, BT_VSC_LeMetaAdvPcfServiceUuidClear, (BT_VSC_CB cb), (32, cb))
VSC_WRAP(33, BT_VSC_LeMetaAdvPcfServiceUuid, (const OI_BYTE* u, OI_UINT8 n, OI_UINT8 add, BT_VSC_CB cb),
         (33, u, n, add, cb))
VSC_WRAP(34, BT_VSC_LeMetaGetZoneMonitorCap, (BT_VSC_CB cb), (34, cb))
VSC_WRAP(35, BT_VSC_LeMetaAddZoneMonitorEntry, (const OI_BYTE* p, OI_UINT8 n, OI_UINT8 v, BT_VSC_CB cb),
         (35, p, n, v, cb))
VSC_WRAP(36, BT_VSC_LeMetaRemvZoneMonitorEntry, (const OI_BYTE* p, OI_UINT8 n, BT_VSC_CB cb), (36, p, n, cb))
VSC_WRAP(37, BT_VSC_LeMetaResetZoneMonitorFeat, (BT_VSC_CB cb), (37, cb))
VSC_WRAP(38, BT_VSC_LeMetaAdvMatchingRule,
         (const OI_BYTE* a, OI_UINT8 an, const OI_BYTE* b, OI_UINT8 bn, OI_UINT8 v1, OI_UINT8 v2, OI_UINT8 fa,
          OI_UINT8 fb, OI_UINT8 u, BT_VSC_CB cb),
         (38, a, an, b, bn, v1, v2, fa, fb, u, cb))
VSC_WRAP(41, BT_VSC_LeMetaResetAdvMatchingRules, (BT_VSC_CB cb), (41, cb))
VSC_WRAP(42, BT_VSC_LeMetaEnableAsymmetricLatency, (OI_UINT8 v, BT_VSC_CB cb), (42, v, cb))
VSC_WRAP(43, BT_VSC_LeMetaAddToWhitelist, (const BT_VSC_WHITELIST_RECORD* r, BT_VSC_CB cb), (43, r, cb))
VSC_WRAP(48, BT_VSC_RemoteApWriteLocalState, (OI_UINT8 v, BT_VSC_CB cb), (48, v, cb))
VSC_WRAP(50, BT_VSC_GetPowerConsumption, (BT_VSC_CB cb), (50, cb))
VSC_WRAP(51, BT_VSC_LteVsc, (OI_UINT8 v, BT_VSC_CB cb), (51, v, cb))
VSC_WRAP(52, BT_VSC_EnaWbs, (OI_UINT8 e, OI_UINT16 h, BT_VSC_CB cb), (52, e, h, cb))
VSC_WRAP(53, BT_VSC_WritePcmParam, (OI_UINT8 m, BT_VSC_CB cb), (53, m, cb))
VSC_WRAP(54, BT_VSC_SetScoPath, (const OI_BYTE* b, OI_UINT8 n, BT_VSC_CB cb), (54, b, n, cb))
VSC_WRAP(55, BT_VSC_ReadRawRssi, (OI_UINT16 h, BT_VSC_CB cb), (55, h, cb))
VSC_WRAP(57, BT_VSC_WriteI2spcmIntf, (OI_UINT8 m, OI_UINT8 n, BT_VSC_CB cb), (57, m, n, cb))
VSC_WRAP(58, BT_VSC_DynVoiceRouteChange, (OI_UINT16 h, BT_VSC_CB cb), (58, h, cb))
VSC_WRAP(62, BT_VSC_LinkQualStats,
         (OI_UINT16 h, OI_UINT8 m, OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d, BT_VSC_CB cb),
         (62, h, m, a, b, c, d, cb))
VSC_WRAP(70, BT_VSC_OpDelayedHostWake, (OI_UINT16 v, BT_VSC_CB cb), (70, v, cb))
VSC_WRAP(72, BT_VSC_FactoryCalReadTable, (OI_UINT8 t, BT_VSC_CB cb), (72, t, cb))
VSC_WRAP(73, BT_VSC_CoreDump, (BT_VSC_CB cb), (73, cb))
VSC_WRAP(75, BT_VSC_WriteConnectionParams, (OI_UINT16 h, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb),
         (75, h, a, b, c, cb))
VSC_WRAP(76, BT_VSC_LeCreateExtAdvInstance, (OI_UINT8 i, const BD_ADDR* a, BT_VSC_CB cb), (76, i, a, cb))
VSC_WRAP(77, BT_VSC_LeRemoveExtAdvInstance, (OI_UINT8 i, BT_VSC_CB cb), (77, i, cb))
VSC_WRAP(78, BT_VSC_LeSetExtAdvInstParams,
         (OI_UINT8 i, OI_UINT16 f, OI_UINT16 s, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb),
         (78, i, f, s, a, b, c, cb))
VSC_WRAP(79, BT_VSC_LeSetExtAdvInstData, (OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb), (79, i, n, d, cb))
VSC_WRAP(80, BT_VSC_LeSetExtScanRspData, (OI_UINT8 i, OI_UINT8 n, const OI_BYTE* d, BT_VSC_CB cb), (80, i, n, d, cb))
VSC_WRAP(81, BT_VSC_LeSetExtAdvInstEnable, (OI_UINT8 i, OI_UINT8 e, OI_UINT32 v, OI_UINT8 l, BT_VSC_CB cb),
         (81, i, e, v, l, cb))
VSC_WRAP(82, BT_VSC_LeSetExtAdvInstRandomAddr, (OI_UINT8 i, OI_UINT8 t, const BD_ADDR* a, BT_VSC_CB cb),
         (82, i, t, a, cb))
VSC_WRAP(83, BT_VSC_EnableExtendedDuplicateFilter, (OI_UINT8 f, OI_UINT16 v, BT_VSC_CB cb), (83, f, v, cb))
VSC_WRAP(85, BT_VSC_HpBtClassic, (OI_UINT16 h, OI_UINT8 m, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, BT_VSC_CB cb),
         (85, h, m, a, b, c, cb))
VSC_WRAP(88, BT_VSC_EnableLmpRouting, (OI_UINT8 v, BT_VSC_CB cb), (88, v, cb))
VSC_WRAP(95, BT_VSC_HpEdrAccessory, (OI_UINT16 h, OI_UINT8 f, OI_UINT8 l, OI_UINT8 x, BT_VSC_CB cb),
         (95, h, f, l, x, cb))
VSC_WRAP(90, BT_VSC_GetAnalyticsData, (BT_VSC_CB cb), (90, cb))
VSC_WRAP(91, BT_VSC_ReadDetailedProfileStats, (BT_VSC_CB cb), (91, cb))
VSC_WRAP(92, BT_VSC_ClearDetailedProfileStats, (BT_VSC_CB cb), (92, cb))
VSC_WRAP(93, BT_VSC_ReadTransportSwitchStats, (BT_VSC_CB cb), (93, cb))
VSC_WRAP(94, BT_VSC_ClearTransportSwitchStats, (BT_VSC_CB cb), (94, cb))
VSC_WRAP(96, BT_VSC_EnableHighPower,
         (const BD_ADDR* a, OI_UINT8 f, OI_UINT8 x, OI_UINT8 y, OI_UINT8 z, BT_VSC_CB cb), (96, a, f, x, y, z, cb))
VSC_WRAP(98, BT_VSC_ConfigPageScanResponse, (OI_UINT8 v, BT_VSC_CB cb), (98, v, cb))
VSC_WRAP(101, BT_VSC_SetTraceMode, (OI_UINT8 m, BT_VSC_CB cb), (101, m, cb))
VSC_WRAP(102, BT_VSC_SetTraceLevel, (OI_UINT8 l, BT_VSC_CB cb), (102, l, cb))
VSC_WRAP(103, BT_VSC_SetPhyTraceLevel, (OI_UINT8 l, BT_VSC_CB cb), (103, l, cb))
VSC_WRAP(104, BT_VSC_SetTraceMask, (const OI_BYTE* m, BT_VSC_CB cb), (104, m, cb))
VSC_WRAP(105, BT_VSC_SetPhyTraceMask, (const OI_BYTE* m, BT_VSC_CB cb), (105, m, cb))
VSC_WRAP(106, BT_VSC_SetCaptureTimeout, (OI_UINT32 t, BT_VSC_CB cb), (106, t, cb))
VSC_WRAP(107, BT_VSC_TriggerCapture, (OI_UINT32 v, BT_VSC_CB cb), (107, v, cb))
VSC_WRAP(108, BT_VSC_EnableTapToFixlog, (OI_UINT8 e, BT_VSC_CB cb), (108, e, cb))
VSC_WRAP(109, BT_VSC_GeneralDebug, (OI_UINT16 op, const OI_BYTE* b, OI_UINT8 n, BT_VSC_CB cb), (109, op, b, n, cb))

VSC_WRAP(3, BT_VSC_LeAudio, (OI_UINT16 h, OI_UINT8 a, OI_UINT8 b, BT_VSC_CB cb), (3, h, a, b, cb))
VSC_WRAP(11, BT_VSC_ReadProfilingStats, (OI_UINT8 v, BT_VSC_CB cb), (11, v, cb))
VSC_WRAP(12, BT_VSC_LeCountryPwrSelect, (OI_UINT8 v, OI_UINT16 h, BT_VSC_CB cb), (12, v, h, cb))
VSC_WRAP(13, BT_VSC_AntennaPrefB, (const OI_BYTE* b, BT_VSC_CB cb), (13, b, cb))
VSC_WRAP(14, BT_VSC_SetTxPowerCap, (OI_UINT8 v, BT_VSC_CB cb), (14, v, cb))
VSC_WRAP(17, BT_VSC_AdvDuplicateFilterBypassConfig, (OI_UINT32 v, BT_VSC_CB cb), (17, v, cb))
VSC_WRAP(19, BT_VSC_CoexMultiHidLeConfig, (OI_UINT32 a, OI_UINT32 b, BT_VSC_CB cb), (19, a, b, cb))
VSC_WRAP(24, BT_VSC_SetMinAfhLeChannels, (OI_UINT8 v, BT_VSC_CB cb), (24, v, cb))
VSC_WRAP(25, BT_VSC_SetSarLocation, (OI_UINT8 a, OI_UINT8 b, BT_VSC_CB cb), (25, a, b, cb))
VSC_WRAP(30, BT_VSC_LeMetaAdvPcfFeatureSel, (BT_VSC_CB cb), (30, cb))
VSC_WRAP(39, BT_VSC_LeMetaConnRssiHistory, (OI_UINT16 h, OI_UINT8 e, OI_UINT16 i, BT_VSC_CB cb), (39, h, e, i, cb))
VSC_WRAP(40, BT_VSC_LeMetaMonitorRssiForProx, (OI_UINT16 h, const OI_BYTE* l, OI_UINT8 n, BT_VSC_CB cb),
         (40, h, l, n, cb))
VSC_WRAP(44, BT_VSC_LeMetaConfigAdvMatchingAddressListAdd, (const OI_BYTE* r, BT_VSC_CB cb), (44, r, cb))
VSC_WRAP(45, BT_VSC_LeMetaConfigAdvMatchingAddressListRemove, (const OI_BYTE* r, BT_VSC_CB cb), (45, r, cb))
VSC_WRAP(46, BT_VSC_LeMetaConfigAdvMatchingAddressListClear, (BT_VSC_CB cb), (46, cb))
VSC_WRAP(47, BT_VSC_WriteLeRemotePublicAddr, (OI_UINT8 t, const BD_ADDR* a, BT_VSC_CB cb), (47, t, a, cb))
VSC_WRAP(59, BT_VSC_LteEnaWci2, (const OI_BYTE* b, OI_UINT8 n, BT_VSC_CB cb), (59, b, n, cb))
VSC_WRAP(60, BT_VSC_LteTriggerWci2, (const OI_BYTE* b, OI_UINT8 n, BT_VSC_CB cb), (60, b, n, cb))
VSC_WRAP(61, BT_VSC_LteCoexLinkQualMetrics, (OI_UINT16 h, const OI_BYTE* b, OI_UINT8 n, BT_VSC_CB cb),
         (61, h, b, n, cb))
VSC_WRAP(63, BT_VSC_EnhancedLinkQualStats,
         (OI_UINT16 h, OI_UINT8 a, OI_UINT8 b, OI_UINT8 c, OI_UINT8 v, BT_VSC_CB cb), (63, h, a, b, c, v, cb))
VSC_WRAP(64, BT_VSC_WriteSleepmodeParam, (OI_UINT8 e, BT_VSC_CB cb), (64, e, cb))
VSC_WRAP(65, BT_VSC_OpPowerLdoDuringSleep, (OI_UINT8 e, BT_VSC_CB cb), (65, e, cb))
VSC_WRAP(66, BT_VSC_OpAntennaDiversity, (const OI_BYTE* r, OI_UINT8 n, BT_VSC_CB cb), (66, r, n, cb))
VSC_WRAP(67, BT_VSC_OpDiversityAfhMaps, (const OI_BYTE* b, BT_VSC_CB cb), (67, b, cb))
VSC_WRAP(68, BT_VSC_OpDiversityCellCoex, (const OI_BYTE* b, OI_UINT8 n, BT_VSC_CB cb), (68, b, n, cb))
VSC_WRAP(69, BT_VSC_OpBtSync, (OI_UINT16 h, OI_UINT16 p, BT_VSC_CB cb), (69, h, p, cb))
VSC_WRAP(71, BT_VSC_OpCompanionDeviceDetected, (OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb), (71, h, v, cb))
VSC_WRAP(74, BT_VSC_ReadFwMemoryStatistics, (BT_VSC_CB cb), (74, cb))
VSC_WRAP(84, BT_VSC_WriteHiPrioLeConn, (OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb), (84, h, v, cb))
VSC_WRAP(86, BT_VSC_EnableEpaVse, (OI_UINT8 v, BT_VSC_CB cb), (86, v, cb))
VSC_WRAP(87, BT_VSC_SetPrioritizationThreshold, (OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb), (87, h, v, cb))
VSC_WRAP(97, BT_VSC_SetMaximumConnectionUpdateInstant, (OI_UINT16 h, OI_UINT8 v, BT_VSC_CB cb), (97, h, v, cb))
VSC_WRAP(99, BT_VSC_EnableDisableFwLogStreaming, (OI_UINT8 e, OI_UINT16 i, BT_VSC_CB cb), (99, e, i, cb))
VSC_WRAP(100, BT_VSC_EnableCoexDebugCounters, (OI_UINT8 e, BT_VSC_CB cb), (100, e, cb))

VSC_WRAP(21, BT_VSC_Slot21, (OI_UINT16 a, OI_UINT16 b, OI_UINT16 c, OI_UINT16 d, BT_VSC_CB cb), (21, a, b, c, d, cb))
VSC_WRAP(22, BT_VSC_Slot22, (BT_VSC_CB cb), (22, cb))
VSC_WRAP(56, BT_VSC_Slot56, (OI_UINT8 v, BT_VSC_CB cb), (56, v, cb))
VSC_WRAP(89, BT_VSC_Slot89, (OI_UINT16 h, OI_UINT16 a, OI_UINT16 b, BT_VSC_CB cb), (89, h, a, b, cb))

#undef VSC_WRAP

OI_STATUS BT_VSC_SetHiPrioRssi(OI_UINT8, BT_VSC_CB) {
    VSC_LOG_ERROR(BT_VSC_NOT_IMPLEMENTED_ERROR, "VSC failed %!", BT_VSC_NOT_IMPLEMENTED_ERROR);
    return BT_VSC_NOT_IMPLEMENTED_ERROR;
}

// The companion link's suspend workaround exists on one chip only.
OI_STATUS BT_VSC_LeFennixSuspendEnable(OI_UINT8 enable, BT_VSC_CB cb) {
    if (BT_VSC_GetChipsetId() != 9) return BT_VSC_NOT_IMPLEMENTED_ERROR;
    return callSlot<decltype(&BT_VSC_LeFennixSuspendEnable)>(23, enable, cb);
}

// The link's high priority is a set of requester bits: only the first request and the last
// release reach the controller.
OI_STATUS BT_VSC_WriteHiPrioConnByAddr(const BD_ADDR* address, OI_UINT32 requester, OI_UINT8 enable,
                                       OI_UINT32* mask, BT_VSC_CB cb) {
    if (!mask) {
        OI_AssertCapture();
        return OI_STATUS_INVALID_PARAMETERS;
    }
    if (!address) return OI_STATUS_INVALID_PARAMETERS;
    OI_HCI_CONNECTION* link = NULL;
    OI_STATUS s = OI_DEVMGR_GetAclHandleFromAddr(address, &link);
    if (s != OI_OK) return s;
    if (!link || link->lmHandle == 0xFFFF) return OI_STATUS_INVALID_PARAMETERS;
    OI_UINT32& held = link->acl.hiPrioRequesters;
    const OI_UINT32 old = held;
    if (enable == 1) {
        held = old | requester;
        *mask = held;
        if (old != 0) return BT_VSC_HIGH_PRIORITY_UNCHANGED;
    } else {
        held = old & ~requester;
        if (old == 0 || held != 0) {
            *mask = held;
            return BT_VSC_HIGH_PRIORITY_UNCHANGED;
        }
        if ((link->acl.mode & 0x7F) == 1 && link->acl.gentleMasterWaiting) {
            link->acl.gentleMasterWaiting = 0;
            OI_DEVMGR_GentleMasterDispatch(link, 2);
        }
        *mask = held;
    }
    typedef OI_STATUS (*Builder)(const BD_ADDR*, OI_UINT8, BT_VSC_CB);
    s = callSlot<Builder>(49, address, enable, cb);
    // A request the controller never took leaves the mask as it was.
    if (s != OI_OK) {
        held = old;
        *mask = old;
    }
    return s;
}
