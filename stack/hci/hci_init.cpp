#include "stack/hci/hci_init.h"

#include <string.h>
#include <unistd.h>

#include "stack/hci/hci_api.h"
#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_data.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_flow.h"
#include "stack/hci/hci_log.h"
#include "stack/hci/hci_recv.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/cmdchain.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/seams.h"

namespace {

OI_HCI_LOCAL_INFO info;
const OI_CMDCHAIN_FUNC* currentChain;
OI_HCI_INIT_CB resetCompletion;
OI_UINT32 resetRetries;
void (*fatalHandler)(OI_STATUS) = OI_FatalError;
OI_HCI_PARM_CACHE_OPS parmCache;

bool stateIn(std::initializer_list<OI_UINT8> states) {
    OI_UINT8 s = OI_HCI_GetState();
    for (OI_UINT8 x : states) {
        if (s == x) return true;
    }
    return false;
}

void stepDone(OI_STATUS status, const char* name) {
    if (stateIn({OI_HCI_STATE_INITIALISING, OI_HCI_STATE_RESET_PENDING, OI_HCI_STATE_RESETTING}) &&
        currentChain) {
        if (status == OI_OK) {
            OI_CmdChain_Continue(currentChain);
        } else {
            HCI_LOG_ERROR(status, "%s failed: %!", name, status);
            OI_CmdChain_Complete(currentChain, status);
        }
    } else {
        HCI_LOG_ERROR(OI_STATUS_NONE, "%s orphaned", name);
    }
}

// Sends one chain command past the state gate; a refused send ends the chain with its status.
template <typename... Args>
OI_STATUS chainSend(const void* table, OI_UINT8 index, const char* failText, Args... args) {
    OI_HCI_SetChainCommand(TRUE);
    OI_STATUS s = OI_HCI_SendCommand(index, args...);
    OI_HCI_SetChainCommand(FALSE);
    if (s != OI_OK && failText) {
        HCI_LOG_ERROR(s, failText, s);
        OI_CmdChain_Complete((const OI_CMDCHAIN_FUNC*)table, s);
    }
    return s;
}

bool requireInit(bool alsoReset) {
    if (alsoReset ? stateIn({OI_HCI_STATE_INITIALISING, OI_HCI_STATE_RESET_PENDING, OI_HCI_STATE_RESETTING})
                  : stateIn({OI_HCI_STATE_INITIALISING}))
        return true;
    HCI_ASSERT();
    return false;
}

void skip(const void* table) {
    OI_CmdChain_Continue((const OI_CMDCHAIN_FUNC*)table);
}

// ---- steps ----

void initCmdReset(const void* table, OI_STATUS) {
    if (!requireInit(true)) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "initCmdReset, orphaned");
        return;
    }
    if (OI_HCI_Config()->skipReset) return skip(table);
    chainSend(table, OI_HCI_CMD_RESET, "OI_HCICMD_Reset failed: %!", [](OI_STATUS s) {
        if (s != OI_OK) {
            HCI_LOG_ERROR(s, "reset command failed (%!), ignoring error and continuing initialization", s);
            if (s == OI_HCI_EXPECTED_EVENT_TIMEOUT) {
                // The lost Reset took the only credit: restore it and send what waits behind.
                OI_HCI_SetCommandCredits(1);
                HciCmdQueue_RegisterKick();
            }
        }
        stepDone(OI_OK, "initCmdResetCB");
    });
}

void initCmdReadLocalVersion(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(table, OI_HCI_CMD_READ_LOCAL_VERSION, "OI_HCICMD_ReadLocalVersionInformation failed: %!",
              [](OI_STATUS s, const OI_HCI_LOCAL_VERSION* v) {
                  if (s != OI_OK || !v) {
                      HCI_LOG_ERROR(s, "Read Local Version failed %!", s);
                  } else {
                      OI_HCI_SetSupportedCommandBit(14, 4, v->hciVersion > 1);
                      info.lmpVersion = v->lmpVersion;
                  }
                  stepDone(s, "initCmdReadLocalVersionCB");
              });
}

void initCmdReadSupportedCommands(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    if (chainSend(table, OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS, nullptr, [](OI_STATUS, const OI_BYTE*) {
            stepDone(OI_OK, "initCmdReadSupportedCommandsCB");
        }) != OI_OK)
        skip(table);
}

void initCmdReadBdAddr(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    OI_STATUS s = chainSend(table, OI_HCI_CMD_READ_BD_ADDR, nullptr, [](OI_STATUS st, const BD_ADDR* a) {
        if (st != OI_OK) {
            HCI_LOG_ERROR(st, "Read BD Addr cmd failed %!", st);
        } else if (a && OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
            info.localBdAddr = *a;
        }
        stepDone(st, "initCmdReadBdAddrCB");
    });
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        HCI_LOG_ERROR(s, "OI_HCICMD_ReadBDADDR failed: %!, ignoring error", s);
        skip(table);
    } else if (s != OI_OK) {
        HCI_LOG_ERROR(s, "OI_HCICMD_ReadBDADDR failed: %!", s);
        OI_CmdChain_Complete((const OI_CMDCHAIN_FUNC*)table, s);
    }
}

void initCmdReadLocalFeatures(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(table, OI_HCI_CMD_READ_LOCAL_SUPPORTED_FEATURES,
              "OI_HCICMD_ReadLocalSupportedFeatures failed: %!", [](OI_STATUS s, const OI_BYTE* f) {
                  if (s != OI_OK || !f) {
                      HCI_LOG_ERROR(s, "Read local features cmd failed %!", s);
                  } else if (OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
                      memcpy(info.localFeatures[0], f, 8);
                      if (info.lmpVersion < 6) {
                          info.brEdrSupported = TRUE;
                          info.leSupported = FALSE;
                      } else {
                          info.brEdrSupported = (f[4] & 0x20) ? FALSE : TRUE;
                          info.leSupported = (f[4] & 0x40) ? TRUE : FALSE;
                      }
                  }
                  stepDone(s, "initCmdReadLocalFeaturesCB");
              });
}

void initCmdReadLocalExtendedFeatures(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(
        table, OI_HCI_CMD_READ_LOCAL_EXTENDED_FEATURES, "OI_HCICMD_ReadLocalExtendedFeatures failed: %!",
        [](OI_STATUS s, OI_UINT8 page, OI_UINT8 maxPage, const OI_BYTE* f) {
            if (s != OI_OK || !f) {
                HCI_LOG_ERROR(s, "Read local features cmd failed %!", s);
            } else if (OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
                if (page <= 2) memcpy(info.localFeatures[page], f, 8);
                OI_DBGPRINT(OI_MODULE_HCI, "Extended features, max %d, pageNumber %d: %@", maxPage, page, f,
                            8);
            }
            stepDone(s, "initCmdReadLocalExtendedFeaturesCB");
        },
        2);
}

void initCmdReadLeLocalSupportedFeatures(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    chainSend(table, OI_HCI_CMD_LE_READ_LOCAL_SUPPORTED_FEATURES, "OI_HCICMD_LE_ReadLocalSupportedFeatures",
              [](OI_STATUS s, const OI_BYTE* f) {
                  if (s != OI_OK || !f) {
                      HCI_LOG_ERROR(s, "Read local supported features failed %!", s);
                  } else {
                      memcpy(info.leLocalFeatures, f, 8);
                      OI_DBGPRINT(OI_MODULE_HCI, "LE local supported features %@", f, 8);
                  }
                  stepDone(OI_OK, "initCmdReadLeLocalSupportedFeaturesCB");
              });
}

void initCmdWriteEventMask(const void* table, OI_STATUS) {
    if (info.lmpVersion < 4) return skip(table);
    static OI_BYTE mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
    mask[7] = info.lmpVersion >= 6 ? 0x3F : 0x1F;
    chainSend(
        table, OI_HCI_CMD_SET_EVENT_MASK, "OI_HCICMD_SetEventMask returned %!",
        [](OI_STATUS s) {
            if (s != OI_OK) HCI_LOG_ERROR(s, "Write event mask");
            stepDone(s, "initCmdWriteEventMaskCb");
        },
        (const OI_BYTE*)mask);
}

void initCmdWriteLeEventMask(const void* table, OI_STATUS) {
    if (info.lmpVersion < 6) return skip(table);
    static const OI_BYTE mask[8] = {0x5F, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    chainSend(
        table, OI_HCI_CMD_LE_SET_EVENT_MASK, "OI_HCICMD_LE_SetEventMask returned %!",
        [](OI_STATUS s) {
            if (s != OI_OK) HCI_LOG_ERROR(s, "Write le event mask");
            stepDone(s, "initCmdWriteLeEventMaskCb");
        },
        mask);
}

void initCmdWriteSsp(const void* table, OI_STATUS) {
    if (!info.brEdrSupported || info.lmpVersion < 4) return skip(table);
    chainSend(
        table, OI_HCI_CMD_WRITE_SIMPLE_PAIRING_MODE, "OI_HCICMD_WriteSimplePairingMode",
        [](OI_STATUS s) {
            if (s != OI_OK) HCI_LOG_ERROR(s, "Write SSP mode");
            stepDone(s, "initCmdWriteSspCb");
        },
        1);
}

void initCmdWriteLeSupport(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    chainSend(
        table, OI_HCI_CMD_WRITE_LE_HOST_SUPPORT, "OI_HCICMD_WriteLeHostSupported",
        [](OI_STATUS) { stepDone(OI_OK, "initCmdWriteLeSupportCB"); }, 1, 1);
}

void initCmdReadLeBufferSize(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    chainSend(table, OI_HCI_CMD_LE_READ_BUFFER_SIZE, "OI_HCICMD_WriteLeHostSupported",
              [](OI_STATUS s, OI_UINT16 length, OI_UINT8 packets) {
                  if (s == OI_OK) {
                      info.leAclPacketLength = length;
                      info.leAclPackets = packets;
                      info.leSharesAclBuffers = (length == 0 || packets == 0) ? TRUE : FALSE;
                      if ((length == 0) != (packets == 0)) HCI_ASSERT();
                  }
                  stepDone(OI_OK, "initCmdReadLeBufferSizeCB");
              });
}

void initCmdLeReadMaxDataLength(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    OI_HCI_SetChainCommand(TRUE);
    OI_STATUS s =
        OI_HCI_SendCommand(OI_HCI_CMD_LE_READ_MAXIMUM_DATA_LENGTH,
                           [](OI_STATUS st, OI_UINT16 txO, OI_UINT16 txT, OI_UINT16 rxO, OI_UINT16 rxT) {
                               if (st != OI_OK) {
                                   HCI_LOG_ERROR(st, "Read max data length failed %!", st);
                               } else {
                                   if (info.leLocalFeatures[1] & 0x01) {
                                       OI_HCI_SetChainCommand(TRUE);
                                       OI_HCI_SendCommand(
                                           OI_HCI_CMD_LE_SET_DEFAULT_PHY,
                                           [](OI_STATUS ps) {
                                               OI_DBGPRINT(OI_MODULE_HCI, "_SetDefaultPhyCB status %!", ps);
                                               if (ps != OI_OK)
                                                   HCI_LOG_ERROR(ps, "Set default Phy failed with %!", ps);
                                           },
                                           0, 2, 2);
                                       OI_HCI_SetChainCommand(FALSE);
                                   }
                                   LE_GAP_WriteSuggestedDefaultDataLength(txO, txT, rxO, rxT);
                               }
                               stepDone(OI_OK, "initCmdLeReadMaxDataLengthCB");
                           });
    OI_HCI_SetChainCommand(FALSE);
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        skip(table);
    } else if (s != OI_OK) {
        HCI_LOG_ERROR(s, "OI_HCICMD_LE_ReadMaximumLength %!", s);
        OI_CmdChain_Complete((const OI_CMDCHAIN_FUNC*)table, s);
    }
}

void initCmdReadLeSupportedStates(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    chainSend(table, OI_HCI_CMD_LE_READ_SUPPORTED_STATES, "OI_HCICMD_LE_ReadSupportedStates",
              [](OI_STATUS s, const OI_BYTE* states) {
                  if (s == OI_OK && states) LE_GAP_SetSupportedStates(states);
                  stepDone(OI_OK, "iniCmdReadLeSupportedStatesCB");
              });
}

void initCmdReadLeWhiteListSize(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    chainSend(table, OI_HCI_CMD_LE_READ_WHITE_LIST_SIZE, "OI_HCICMD_LE_ReadWhiteListSize",
              [](OI_STATUS s, OI_UINT8 size) {
                  if (s == OI_OK) LE_GAP_SetWhiteListSize(size);
                  stepDone(OI_OK, "iniCmdReadLeWhiteListSizeCB");
              });
}

void initCmdHostBufferSize(const void* table, OI_STATUS) {
    if (!requireInit(true)) return;
    OI_UINT16 l = OI_HCI_Config()->hostAclPacketLength;
    chainSend(
        table, OI_HCI_CMD_HOST_BUFFER_SIZE, "OI_HCICMD_HostBufferSize failed: %!",
        [](OI_STATUS s) {
            if (s != OI_OK) HCI_LOG_ERROR(s, "Host buffer size cmd failed %!", s);
            stepDone(s, "initCmdHostBufferSizeCB");
        },
        l, OI_MIN(l, (OI_UINT16)255), 1, 1);
}

void initCmdHostFlowControl(const void* table, OI_STATUS) {
    if (!requireInit(true)) return;
    const OI_CONFIG_HCI* c = OI_HCI_Config();
    OI_UINT8 v = (OI_UINT8)((c->aclReceiveFlowControl ? 1 : 0) + (c->scoReceiveFlowControl ? 2 : 0));
    chainSend(
        table, OI_HCI_CMD_SET_CONTROLLER_TO_HOST_FLOW_CONTROL,
        "OI_HCICMD_SetHostControllerToHostFlowControl failed: %!",
        [](OI_STATUS s) {
            if (s == OI_HCIERR_UNSUPPORTED) {
                HCI_LOG_ERROR(s, "HCI HostFlowControl unsupported (ignoring)");
                s = OI_OK;
            }
            stepDone(s, "initCmdHostFlowControlCB");
        },
        v);
}

void initCmdReadDeviceBufferSizes(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(
        table, OI_HCI_CMD_READ_BUFFER_SIZE, "OI_HCICMD_ReadBufferSize failed: %!",
        [](OI_STATUS s, OI_UINT16 aclLength, OI_UINT8 scoLength, OI_UINT16 aclPackets, OI_UINT16 scoPackets) {
            if (s != OI_OK) {
                HCI_LOG_ERROR(s, "Read device buffer sizes failed %!", s);
            } else if (OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
                s = OI_HCIFlow_Init(aclLength, scoLength, (OI_UINT8)info.leAclPacketLength, aclPackets,
                                    scoPackets, info.leAclPackets, info.leSharesAclBuffers);
                if (s != OI_OK) {
                    HCI_LOG_ERROR(s, "OI_HCIFlow_Init failed: %!", s);
                    if (currentChain) OI_CmdChain_Complete(currentChain, s);
                    return;
                }
            }
            stepDone(s, "initCmdReadDeviceBufferSizesCB");
        });
}

void initCmdWriteErroneousDataReporting(const void* table, OI_STATUS) {
    chainSend(
        table, OI_HCI_CMD_WRITE_DEFAULT_ERRONEOUS_DATA_REPORTING,
        "OI_HCICMD_WriteDefaultErroneousDataReporting",
        [](OI_STATUS s) {
            if (s != OI_OK) HCI_LOG_ERROR(s, "Write Erroneous Data Reporting failed %!", s);
            stepDone(s, "initCmdWriteErroneousDataReportingCB");
        },
        1);
}

void initCmdReadLeTxPower(const void* table, OI_STATUS) {
    if (!info.leSupported) return skip(table);
    chainSend(table, OI_HCI_CMD_LE_READ_ADV_CHANNEL_TX_POWER, "OI_HCICMD_LE_ReadAdvertisingChannelTxPower",
              [](OI_STATUS s, OI_UINT8 power) {
                  if (s != OI_OK) {
                      HCI_LOG_ERROR(s, "Read LE Advertising TX power failed %!", s);
                  } else {
                      LE_GAP_SetAdvertisingTxPower(power);
                  }
                  stepDone(OI_OK, "initCmdReadLeTxPowerCB");
              });
}

void initCmdStackResetHCITransport(const void* table, OI_STATUS) {
    if (!requireInit(true)) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "initCmdStackResetHCITransport, orphaned");
        return;
    }
    if (OI_HCI_Config()->skipReset) return skip(table);
    OI_STATUS s = OI_HCI_ResetTransport(nullptr, 1);
    if (s == OI_OK) return skip(table);
    HCI_LOG_ERROR(s, "OI_HCIIfc_StackResetHCITransport failed: %!", s);
    OI_CmdChain_Complete((const OI_CMDCHAIN_FUNC*)table, s);
}

void initCmdChainTermination(const void*, OI_STATUS status) {
    OI_HCI_SetState(status == OI_OK ? OI_HCI_STATE_READY : OI_HCI_STATE_INIT_FAILED);
    currentChain = nullptr;
}

void resetCmdChainTermination(const void*, OI_STATUS status);

const OI_CMDCHAIN_FUNC initChain[] = {initCmdChainTermination,
                                      initCmdReset,
                                      initCmdReadLocalVersion,
                                      initCmdReadSupportedCommands,
                                      initCmdReadBdAddr,
                                      initCmdReadLocalFeatures,
                                      initCmdReadLocalExtendedFeatures,
                                      initCmdReadLeLocalSupportedFeatures,
                                      initCmdWriteEventMask,
                                      initCmdWriteLeEventMask,
                                      initCmdWriteSsp,
                                      initCmdWriteLeSupport,
                                      initCmdReadLeBufferSize,
                                      initCmdLeReadMaxDataLength,
                                      initCmdReadLeSupportedStates,
                                      initCmdReadLeWhiteListSize,
                                      initCmdHostBufferSize,
                                      initCmdHostFlowControl,
                                      initCmdReadDeviceBufferSizes,
                                      initCmdWriteErroneousDataReporting,
                                      initCmdReadLeTxPower,
                                      nullptr};
const OI_CMDCHAIN_FUNC afterResetChain[] = {resetCmdChainTermination,
                                            initCmdHostBufferSize,
                                            initCmdHostFlowControl,
                                            initCmdWriteEventMask,
                                            initCmdWriteSsp,
                                            initCmdWriteLeSupport,
                                            nullptr};
const OI_CMDCHAIN_FUNC fullResetChain[] = {
    resetCmdChainTermination, initCmdStackResetHCITransport, initCmdReset,
    initCmdHostBufferSize,    initCmdHostFlowControl,        initCmdWriteEventMask,
    initCmdWriteSsp,          initCmdWriteLeSupport,         nullptr};

struct ResetArgs {
    const OI_CMDCHAIN_FUNC* chain;
    OI_HCI_INIT_CB completion;
};

void resetCmdChainComplete(OI_STATUS status);

void startDeviceReset(OI_DISPATCH_ARG* arg) {
    ResetArgs a = Dispatch_GetArg(arg, ResetArgs);
    if (OI_HCI_GetState() != OI_HCI_STATE_RESET_PENDING || currentChain || resetCompletion) HCI_ASSERT();
    OI_HCIFlow_Reset();
    HciCmdQueue_Flush();
    OI_HCIExpEvQ_FlushAll();
    OI_HCI_SetState(OI_HCI_STATE_RESETTING);
    currentChain = a.chain;
    resetCompletion = a.completion;
    OI_CmdChain_Start(a.chain);
}

OI_STATUS scheduleReset(const OI_CMDCHAIN_FUNC* chain) {
    ResetArgs a = {chain, resetCmdChainComplete};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    return OI_Dispatch_RegisterTimedFunc(startDeviceReset, &arg, 10, nullptr);
}

void resetComplete(OI_STATUS status) {
    OI_UINT8 st = OI_HCI_GetState();
    if (st != OI_HCI_STATE_RESET_PENDING && st != OI_HCI_STATE_RESETTING) HCI_ASSERT();
    if (status == OI_OK) {
        OI_HCI_SetState(OI_HCI_STATE_READY);
    } else if (st != OI_HCI_STATE_RESET_PENDING) {
        OI_HCI_SetState(OI_HCI_STATE_RESET_FAILED);
    }
    OI_HCI_INIT_CB cb = resetCompletion;
    resetCompletion = nullptr;
    if (cb) cb(status);
}

void resetCmdChainTermination(const void*, OI_STATUS status) {
    OI_UINT8 st = OI_HCI_GetState();
    if (st != OI_HCI_STATE_RESET_PENDING && st != OI_HCI_STATE_RESETTING) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "resetCmdChainTermination, deviceReset is not active");
        HCI_ASSERT();
        return;
    }
    currentChain = nullptr;
    if (status != OI_OK) {
        resetComplete(status);
    } else if (parmCache.restore) {
        OI_STATUS s = parmCache.restore(resetComplete);
        if (s != OI_OK) resetComplete(s);
    } else {
        resetComplete(OI_OK);
    }
}

void resetCmdChainComplete(OI_STATUS status) {
    if (status == OI_OK) {
        resetRetries = 0;
        return;
    }
    if (resetRetries++ < 3) {
        OI_STATUS s = scheduleReset(fullResetChain);
        if (s != OI_OK) {
            HCI_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed %!", s);
            fatalHandler(OI_HCI_RESET_FAILURE);
            return;
        }
        OI_HCI_SetState(OI_HCI_STATE_RESET_PENDING);
    } else {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Reset retries exhausted");
        fatalHandler(OI_HCI_RESET_FAILURE);
    }
}

void initPoll(OI_DISPATCH_ARG* arg) {
    OI_HCI_INIT_CB cb = Dispatch_GetArg(arg, OI_HCI_INIT_CB);
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return cb(OI_STATUS_NOT_INITIALIZED);
    switch (OI_HCI_GetState()) {
        case OI_HCI_STATE_INITIALISING: {
            OI_DISPATCH_ARG again;
            Dispatch_SetArg(again, cb);
            OI_Dispatch_RegisterTimedFunc(initPoll, &again, 1, nullptr);
            return;
        }
        case OI_HCI_STATE_READY:
            return cb(OI_OK);
        case OI_HCI_STATE_INIT_FAILED:
            return cb(OI_STATUS_INITIALIZATION_FAILED);
        case OI_HCI_STATE_CREATED:
            HCI_ASSERT();
            return cb(OI_STATUS_NOT_INITIALIZED);
        default:
            HCI_ASSERT();
            return cb(OI_HCI_STATUS_DEFAULT);
    }
}

}  // namespace

const OI_HCI_LOCAL_INFO* OI_HCI_GetLocalInfo(void) {
    return &info;
}

OI_BOOL OI_HCI_LocalNonFlushablePbf(void) {
    return (info.localFeatures[0][6] & 0x40) ? TRUE : FALSE;
}

OI_UINT32 OI_HCI_ResetRetryCount(void) {
    return resetRetries;
}

void OI_HCI_SetParmCacheOps(const OI_HCI_PARM_CACHE_OPS* ops) {
    parmCache = ops ? *ops : OI_HCI_PARM_CACHE_OPS{};
}

OI_STATUS OI_HCIAPI_Init(const OI_CONFIG_HCI* config) {
    if (OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_ALREADY_INITIALIZED;
    OI_HCI_RegisterDefaultConfig();
    if (config) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIAPI_Init: configuration parameter is deprecated");
        OI_ConfigTable_SetConfig(config, OI_MODULE_HCI);
    }
    if (!OI_ConfigTable_GetConfig(OI_MODULE_HCI)) {
        HCI_ASSERT();
        return OI_STATUS_NOT_CONFIGURED;
    }
    OI_HCI_SetState(OI_HCI_STATE_CREATED);
    OI_HCI_SetChainCommand(FALSE);
    OI_HCIAPI_ResetState();
    OI_HCI_ResetSupportedCommands();
    currentChain = nullptr;
    resetCompletion = nullptr;
    resetRetries = 0;
    fatalHandler = OI_FatalError;
    memset(&info, 0, sizeof info);
    OI_HCIData_Reset();
    OI_HCIRecv_Init();
    OI_HCI_RegisterDriverSeam();
    OI_Seam_SetDump(OI_DUMP_HCI_FLOW, HciFlow_Dump);
    OI_HCI_ResetConnectionLists();
    OI_STATUS s = OI_HCIExpEvQ_Init();
    if (s == OI_OK) s = HciCmdQueue_Init();
    if (s == OI_OK && parmCache.init) s = parmCache.init();
    if (s != OI_OK) return s;
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    return OI_OK;
}

OI_STATUS OI_HCIAPI_GetInitState(void) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_NOT_INITIALIZED;
    switch (OI_HCI_GetState()) {
        case OI_HCI_STATE_INITIALISING:
            return OI_STATUS_INITIALIZATION_PENDING;
        case OI_HCI_STATE_READY:
            return OI_OK;
        case OI_HCI_STATE_INIT_FAILED:
            return OI_STATUS_INITIALIZATION_FAILED;
        case OI_HCI_STATE_CREATED:
            HCI_ASSERT();
            return OI_STATUS_NOT_INITIALIZED;
        default:
            HCI_ASSERT();
            return OI_HCI_STATUS_DEFAULT;
    }
}

OI_STATUS OI_HCIAPI_StartInit(OI_HCI_INIT_CB callback) {
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_NOT_INITIALIZED;
    OI_HCI_SetState(OI_HCI_STATE_INITIALISING);
    currentChain = initChain;
    OI_CmdChain_Start(initChain);
    if (!callback) return OI_HCIAPI_GetInitState();
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, callback);
    return OI_Dispatch_RegisterTimedFunc(initPoll, &arg, 1, nullptr);
}

void OI_HCIIfc_DeviceHasBeenReset(void) {
    HCI_LOG_ERROR(OI_STATUS_NONE, "OI_HCIIfc_DeviceHasBeenReset");
    if (!OI_InitFlags_Get(OI_MODULE_HCI)) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "HCI is not initialized, cannot restore device context");
        return;
    }
    switch (OI_HCI_GetState()) {
        case OI_HCI_STATE_CREATED:
        case OI_HCI_STATE_INIT_FAILED:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Device is not initialized, cannot restore device context");
            break;
        case OI_HCI_STATE_INITIALISING:
            HCI_LOG_ERROR(OI_STATUS_NONE,
                          "Device reset during initialization - terminating failed initialization");
            if (currentChain) OI_CmdChain_Complete(currentChain, OI_HCI_TRANSPORT_RESET);
            break;
        case OI_HCI_STATE_READY:
        case OI_HCI_STATE_RESET_FAILED: {
            OI_STATUS s = scheduleReset(afterResetChain);
            if (s != OI_OK) {
                HCI_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed %!", s);
            } else {
                OI_HCI_SetState(OI_HCI_STATE_RESET_PENDING);
            }
            break;
        }
        case OI_HCI_STATE_RESET_PENDING:
            HCI_LOG_ERROR(OI_STATUS_NONE, "Device reset process is already pending");
            break;
        case OI_HCI_STATE_RESETTING:
            if (parmCache.abortRestore) parmCache.abortRestore(OI_HCI_TRANSPORT_RESET);
            if (currentChain) OI_CmdChain_Complete(currentChain, OI_HCI_TRANSPORT_RESET);
            break;
        default:
            break;
    }
}

void OI_HCIIfc_DataErrorDetected(OI_STATUS status) {
    HCI_LOG_ERROR(status, "OI_HCIIfc_DataErrorDetected %!", status);
}

void OI_HCIIfc_FatalErrorDetected(OI_STATUS status) {
    HCI_LOG_ERROR(status, "OI_HCIIfc_FatalErrorDetected %!", status);
    sync();
    fatalHandler(status);
}
