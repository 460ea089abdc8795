/*
 * Brings the controller up and restores it after a reset by running tables of steps as command
 * chains. A step sends one command, and its answer moves the chain on or ends it; the function in
 * the first slot of the table then sets the final state. What the first run learns about the
 * controller is kept in g.info, where later steps and the reset chains read it. OI_HCIAPI_Init
 * must come before OI_HCIAPI_StartInit, which starts the chain and reports the outcome by polling
 * the state. A reset is scheduled, clears links and queues, runs a shorter chain and is retried
 * with a fuller one when it fails.
 */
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
#include "stack/hci/hci_reset.h"
#include "stack/hci/le_host.h"
#include "stack/runtime/cmdchain.h"
#include "stack/runtime/config.h"
#include "stack/runtime/dispatch.h"
#include "stack/runtime/fatal.h"
#include "stack/runtime/seams.h"

namespace {

using StatusHandler = void (*)(OI_STATUS);
// What the initialisation and reset chains keep.
struct InitState {
    // Zeroed by OI_HCIAPI_Init and filled step by step, so a skipped or failed optional step
    // leaves zeros here. The reset chains do not read these values again.
    OI_HCI_LOCAL_INFO info;
    // Set while a chain runs and null otherwise; an answer that finds it null is logged as
    // orphaned.
    const OI_CMDCHAIN_FUNC* currentChain;
    // Taken and cleared by resetComplete, so one reset reports once.
    OI_HCI_INIT_CB resetCompletion;
    // Failed reset attempts since the last success.
    OI_UINT32 resetRetries;
    StatusHandler fatalHandler = OI_FatalError;
    // Not touched by OI_HCIAPI_Init, which calls its init entry; register the operations before
    // that call.
    OI_HCI_PARM_CACHE_OPS parmCache;
} g;

bool stateIn(std::initializer_list<OI_UINT8> states) {
    OI_UINT8 s = OI_HCI_GetState();
    for (OI_UINT8 x : states) {
        if (s == x) return true;
    }
    return false;
}

// Last stop of an answer. It may arrive after its chain has ended, so both the state and the
// running chain are checked before the chain is moved.
void stepDone(OI_STATUS status, const char* name) {
    if (stateIn({OI_HCI_STATE_INITIALISING, OI_HCI_STATE_RESET_PENDING, OI_HCI_STATE_RESETTING}) &&
        g.currentChain) {
        if (status == OI_OK) {
            OI_CmdChain_Continue(g.currentChain);
        } else {
            HCI_LOG_ERROR(status, "%s failed: %!", name, status);
            OI_CmdChain_Complete(g.currentChain, status);
        }
    } else {
        HCI_LOG_ERROR(OI_STATUS_NONE, "%s orphaned", name);
    }
}

// One rule for every step of the initialisation and reset chains. A required step (the stack
// cannot work without what it reads or sets) ends the chain when it fails, whoever fails it.
// An optional step that the controller does not list in its Supported Commands is skipped and
// logged; one the controller answers with an error is logged, and the chain goes on.
enum class Need { Optional, Required };

// The end of a step's command: the chain goes on, or (a failed required step) ends.
void answered(OI_STATUS s, Need need, const char* name) {
    if (s != OI_OK && need == Need::Optional) {
        HCI_LOG_ERROR(s, "%s failed (%!), continuing", name, s);
        // Turning the error into success is what lets the chain go on after an optional step.
        s = OI_OK;
    }
    stepDone(s, name);
}

// Uses the table the step was called with, so the chain moves on without waiting for an answer.
void skip(const void* table) {
    OI_CmdChain_Continue((const OI_CMDCHAIN_FUNC*)table);
}

// Sends one chain command past the state gate. A command the stack will not send because the
// controller does not list it skips an optional step; any other refusal ends the chain.
template <typename... Args>
void chainSend(const void* table, Need need, OI_UINT8 index, const char* name, Args... args) {
    // Raised just around the send, so other senders still meet the state gate while the chain
    // waits for its answer.
    OI_HCI_SetChainCommand(TRUE);
    OI_STATUS s = OI_HCI_SendCommand(index, args...);
    OI_HCI_SetChainCommand(FALSE);
    // Once the command is accepted its callback calls answered, so moving the chain here as well
    // would advance it twice.
    if (s == OI_OK) return;
    if (s == OI_HCI_UNSUPPORTED_COMMAND && need == Need::Optional) {
        HCI_LOG_ERROR(s, "%s skipped: not in the controller's Supported Commands", name);
        return skip(table);
    }
    HCI_LOG_ERROR(s, "%s not sent: %!", name, s);
    OI_CmdChain_Complete((const OI_CMDCHAIN_FUNC*)table, s);
}

// Steps that also appear in a reset table pass true; those that belong to initialization alone
// pass false. On a wrong state the step returns without moving the chain.
bool requireInit(bool alsoReset) {
    if (alsoReset ? stateIn({OI_HCI_STATE_INITIALISING, OI_HCI_STATE_RESET_PENDING, OI_HCI_STATE_RESETTING})
                  : stateIn({OI_HCI_STATE_INITIALISING}))
        return true;
    HCI_ASSERT();
    return false;
}

// ---- steps ----

constexpr const char* kReset = "Reset";
constexpr const char* kReadLocalVersion = "Read Local Version Information";
constexpr const char* kReadSupportedCommands = "Read Local Supported Commands";
constexpr const char* kReadBdAddr = "Read BD_ADDR";
constexpr const char* kReadLocalFeatures = "Read Local Supported Features";
constexpr const char* kReadExtendedFeatures = "Read Local Extended Features";
constexpr const char* kLeReadLocalFeatures = "LE Read Local Supported Features";
constexpr const char* kSetEventMask = "Set Event Mask";
constexpr const char* kLeSetEventMask = "LE Set Event Mask";
constexpr const char* kWriteSsp = "Write Simple Pairing Mode";
constexpr const char* kWriteLeHostSupport = "Write LE Host Support";
constexpr const char* kLeReadBufferSize = "LE Read Buffer Size";
constexpr const char* kLeReadMaxDataLength = "LE Read Maximum Data Length";
constexpr const char* kLeReadSupportedStates = "LE Read Supported States";
constexpr const char* kLeReadWhiteListSize = "LE Read White List Size";
constexpr const char* kHostBufferSize = "Host Buffer Size";
constexpr const char* kHostFlowControl = "Set Controller To Host Flow Control";
constexpr const char* kReadBufferSize = "Read Buffer Size";
constexpr const char* kWriteErroneousDataReporting = "Write Default Erroneous Data Reporting";
constexpr const char* kLeReadTxPower = "LE Read Advertising Channel Tx Power";

void initCmdReset(const void* table, OI_STATUS) {
    if (!requireInit(true)) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "initCmdReset, orphaned");
        return;
    }
    // A configuration that skips the reset moves straight on to the next step.
    if (OI_HCI_Config()->skipReset) return skip(table);
    // The callbacks in these steps capture nothing, so they can be passed as plain function
    // pointers; whatever they need must be in g or be a constant.
    chainSend(table, Need::Optional, OI_HCI_CMD_RESET, kReset, [](OI_STATUS s) {
        if (s == OI_HCI_EXPECTED_EVENT_TIMEOUT) {
            // The lost Reset took the only credit: restore it and send what waits behind.
            OI_HCI_SetCommandCredits(1);
            HciCmdQueue_RegisterKick();
        }
        answered(s, Need::Optional, kReset);
    });
}

// Has to run before the feature and event mask steps, which choose by lmpVersion. It is required,
// because a version left at zero would silently skip steps or pick the wrong branch.
void initCmdReadLocalVersion(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(table, Need::Required, OI_HCI_CMD_READ_LOCAL_VERSION, kReadLocalVersion,
              [](OI_STATUS s, const OI_HCI_LOCAL_VERSION* v) {
                  // Success without data counts as a failure, so the chain does not go on with a
                  // version it never got.
                  if (s == OI_OK && !v) s = OI_STATUS_INVALID_PARAMETERS;
                  if (s == OI_OK) {
                      // Sets or clears one entry of the supported commands by hand: an hciVersion
                      // of 2 or more sets it, 1 or less clears it. This happens before the next
                      // step asks the controller for its list.
                      OI_HCI_SetSupportedCommandBit(14, 4, v->hciVersion > 1);
                      g.info.lmpVersion = v->lmpVersion;
                  }
                  answered(s, Need::Required, kReadLocalVersion);
              });
}

void initCmdReadSupportedCommands(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(table, Need::Optional, OI_HCI_CMD_READ_LOCAL_SUPPORTED_COMMANDS, kReadSupportedCommands,
              [](OI_STATUS s, const OI_BYTE*) { answered(s, Need::Optional, kReadSupportedCommands); });
}

void initCmdReadBdAddr(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(table, Need::Optional, OI_HCI_CMD_READ_BD_ADDR, kReadBdAddr, [](OI_STATUS s, const BD_ADDR* a) {
        // Failure leaves the address at zeros and initialization goes on, so readers of the local
        // info cannot assume a valid address.
        if (s == OI_OK && a && OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) g.info.localBdAddr = *a;
        answered(s, Need::Optional, kReadBdAddr);
    });
}

// Decides which radio types the stack will use; the LE steps and the pairing step rely on the two
// flags set here.
void initCmdReadLocalFeatures(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(table, Need::Required, OI_HCI_CMD_READ_LOCAL_SUPPORTED_FEATURES, kReadLocalFeatures,
              [](OI_STATUS s, const OI_BYTE* f) {
                  if (s == OI_OK && !f) s = OI_STATUS_INVALID_PARAMETERS;
                  if (s == OI_OK && OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
                      memcpy(g.info.localFeatures[0], f, 8);
                      // Below version 6 LE does not exist, so the bits are not consulted and the
                      // controller counts as BR/EDR alone.
                      if (g.info.lmpVersion < 6) {
                          g.info.brEdrSupported = TRUE;
                          g.info.leSupported = FALSE;
                      } else {
                          // The first bit is a negative one: it says BR/EDR is absent. A byte of
                          // 0x00 means BR/EDR alone, 0x40 means both, and 0x60 means LE alone.
                          g.info.brEdrSupported = (f[4] & 0x20) ? FALSE : TRUE;
                          g.info.leSupported = (f[4] & 0x40) ? TRUE : FALSE;
                      }
                  }
                  answered(s, Need::Required, kReadLocalFeatures);
              });
}

void initCmdReadLocalExtendedFeatures(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(
        table, Need::Optional, OI_HCI_CMD_READ_LOCAL_EXTENDED_FEATURES, kReadExtendedFeatures,
        [](OI_STATUS s, OI_UINT8 page, OI_UINT8 maxPage, const OI_BYTE* f) {
            if (s == OI_OK && f && OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
                // The page number comes from the controller and is used as an index, so pages
                // above 2 are logged but not stored. The request asks for page 2, the last
                // argument of the send.
                if (page <= 2) memcpy(g.info.localFeatures[page], f, 8);
                OI_DBGPRINT(OI_MODULE_HCI, "Extended features, max %d, pageNumber %d: %@", maxPage, page, f,
                            8);
            }
            answered(s, Need::Optional, kReadExtendedFeatures);
        },
        2);
}

// Must come before the data length step, which tests a bit of the features stored here.
void initCmdReadLeLocalSupportedFeatures(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(table, Need::Optional, OI_HCI_CMD_LE_READ_LOCAL_SUPPORTED_FEATURES, kLeReadLocalFeatures,
              [](OI_STATUS s, const OI_BYTE* f) {
                  if (s == OI_OK && f) {
                      memcpy(g.info.leLocalFeatures, f, 8);
                      OI_DBGPRINT(OI_MODULE_HCI, "LE local supported features %@", f, 8);
                  }
                  answered(s, Need::Optional, kLeReadLocalFeatures);
              });
}

void initCmdWriteEventMask(const void* table, OI_STATUS) {
    if (g.info.lmpVersion < 4) return skip(table);
    // Static, so the pointer handed over with the command stays valid after this function returns.
    static OI_BYTE mask[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F};
    // Set on every run because the array keeps its last value; versions from 6 on get one more
    // bit, 0x20, than versions 4 and 5.
    mask[7] = g.info.lmpVersion >= 6 ? 0x3F : 0x1F;
    chainSend(
        table, Need::Required, OI_HCI_CMD_SET_EVENT_MASK, kSetEventMask,
        [](OI_STATUS s) { answered(s, Need::Required, kSetEventMask); }, (const OI_BYTE*)mask);
}

void initCmdWriteLeEventMask(const void* table, OI_STATUS) {
    if (g.info.lmpVersion < 6) return skip(table);
    static const OI_BYTE mask[8] = {0x5F, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    chainSend(
        table, Need::Optional, OI_HCI_CMD_LE_SET_EVENT_MASK, kLeSetEventMask,
        [](OI_STATUS s) { answered(s, Need::Optional, kLeSetEventMask); }, mask);
}

void initCmdWriteSsp(const void* table, OI_STATUS) {
    // Needs BR/EDR and version 4 or later. The reset chains run this step too and rely on the
    // values stored by initialization.
    if (!g.info.brEdrSupported || g.info.lmpVersion < 4) return skip(table);
    chainSend(
        table, Need::Optional, OI_HCI_CMD_WRITE_SIMPLE_PAIRING_MODE, kWriteSsp,
        [](OI_STATUS s) { answered(s, Need::Optional, kWriteSsp); }, 1);
}

void initCmdWriteLeSupport(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(
        table, Need::Optional, OI_HCI_CMD_WRITE_LE_HOST_SUPPORT, kWriteLeHostSupport,
        [](OI_STATUS s) { answered(s, Need::Optional, kWriteLeHostSupport); }, 1, 1);
}

// Finds out whether LE has its own buffers. It must run before the Read Buffer Size step, which
// passes both results to OI_HCIFlow_Init in one call.
void initCmdReadLeBufferSize(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(table, Need::Optional, OI_HCI_CMD_LE_READ_BUFFER_SIZE, kLeReadBufferSize,
              [](OI_STATUS s, OI_UINT16 length, OI_UINT8 packets) {
                  if (s == OI_OK) {
                      g.info.leAclPacketLength = length;
                      g.info.leAclPackets = packets;
                      // A zero in either value means LE data goes through the ACL buffers. If the
                      // step is skipped, the flag and the count stay zero, and flow control gets a
                      // separate LE pool with no slots.
                      g.info.leSharesAclBuffers = (length == 0 || packets == 0) ? TRUE : FALSE;
                      // Both values should be zero together; one alone, such as length 251 with 0
                      // packets, asserts and is still treated as shared.
                      if ((length == 0) != (packets == 0)) HCI_ASSERT();
                  }
                  answered(s, Need::Optional, kLeReadBufferSize);
              });
}

void initCmdLeReadMaxDataLength(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(table, Need::Optional, OI_HCI_CMD_LE_READ_MAXIMUM_DATA_LENGTH, kLeReadMaxDataLength,
              [](OI_STATUS st, OI_UINT16 txO, OI_UINT16 txT, OI_UINT16 rxO, OI_UINT16 rxT) {
                  if (st == OI_OK) {
                      // The PHY command goes out only if the controller lists the feature.
                      if (g.info.leLocalFeatures[1] & 0x01) {
                          // The step's own send has already lowered this flag, so the extra
                          // command has to raise it again to get past the state gate.
                          OI_HCI_SetChainCommand(TRUE);
                          // This command is not a chain step: its callback and a refused send are
                          // just logged. Calling answered for it would move the chain twice, since
                          // the step itself answers below.
                          OI_STATUS ps = OI_HCI_SendCommand(
                              OI_HCI_CMD_LE_SET_DEFAULT_PHY,
                              [](OI_STATUS ps) {
                                  OI_DBGPRINT(OI_MODULE_HCI, "_SetDefaultPhyCB status %!", ps);
                                  if (ps != OI_OK) HCI_LOG_ERROR(ps, "Set default Phy failed with %!", ps);
                              },
                              0, 2, 2);
                          OI_HCI_SetChainCommand(FALSE);
                          if (ps != OI_OK) HCI_LOG_ERROR(ps, "LE Set Default PHY not sent: %!", ps);
                      }
                      // Passes on the controller's own maximum, so the suggested default follows
                      // what the hardware reported.
                      LE_GAP_WriteSuggestedDefaultDataLength(txO, txT, rxO, rxT);
                  }
                  answered(st, Need::Optional, kLeReadMaxDataLength);
              });
}

void initCmdReadLeSupportedStates(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(table, Need::Optional, OI_HCI_CMD_LE_READ_SUPPORTED_STATES, kLeReadSupportedStates,
              [](OI_STATUS s, const OI_BYTE* states) {
                  if (s == OI_OK && states) LE_GAP_SetSupportedStates(states);
                  answered(s, Need::Optional, kLeReadSupportedStates);
              });
}

void initCmdReadLeWhiteListSize(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(table, Need::Optional, OI_HCI_CMD_LE_READ_WHITE_LIST_SIZE, kLeReadWhiteListSize,
              [](OI_STATUS s, OI_UINT8 size) {
                  if (s == OI_OK) LE_GAP_SetWhiteListSize(size);
                  answered(s, Need::Optional, kLeReadWhiteListSize);
              });
}

void initCmdHostBufferSize(const void* table, OI_STATUS) {
    if (!requireInit(true)) return;
    // The second length is capped at 255 because it must fit in one byte: a packet length of 1021
    // gives 1021 and 255, while 200 gives 200 twice. The host then offers one packet of either
    // kind.
    OI_UINT16 l = OI_HCI_Config()->hostAclPacketLength;
    chainSend(
        table, Need::Optional, OI_HCI_CMD_HOST_BUFFER_SIZE, kHostBufferSize,
        [](OI_STATUS s) { answered(s, Need::Optional, kHostBufferSize); }, l, OI_MIN(l, (OI_UINT16)255), 1,
        1);
}

void initCmdHostFlowControl(const void* table, OI_STATUS) {
    if (!requireInit(true)) return;
    const OI_CONFIG_HCI* c = OI_HCI_Config();
    // ACL adds 1 and SCO adds 2, so both together give 3 and neither gives 0, which turns the flow
    // control off.
    OI_UINT8 v = (OI_UINT8)((c->aclReceiveFlowControl ? 1 : 0) + (c->scoReceiveFlowControl ? 2 : 0));
    chainSend(
        table, Need::Optional, OI_HCI_CMD_SET_CONTROLLER_TO_HOST_FLOW_CONTROL, kHostFlowControl,
        [](OI_STATUS s) { answered(s, Need::Optional, kHostFlowControl); }, v);
}

// Hands the buffer sizes to flow control, without which nothing can be sent, so it is required.
// The reset chains leave it out: OI_HCIFlow_Reset refills the pools to the sizes set here.
void initCmdReadDeviceBufferSizes(const void* table, OI_STATUS) {
    if (!requireInit(false)) return;
    chainSend(
        table, Need::Required, OI_HCI_CMD_READ_BUFFER_SIZE, kReadBufferSize,
        [](OI_STATUS s, OI_UINT16 aclLength, OI_UINT8 scoLength, OI_UINT16 aclPackets, OI_UINT16 scoPackets) {
            if (s == OI_OK && OI_HCI_GetState() == OI_HCI_STATE_INITIALISING) {
                // The result replaces the command's status, so a failed setup of flow control ends
                // the chain like a failed command.
                s = OI_HCIFlow_Init(aclLength, scoLength, (OI_UINT8)g.info.leAclPacketLength, aclPackets,
                                    scoPackets, g.info.leAclPackets, g.info.leSharesAclBuffers);
                if (s != OI_OK) HCI_LOG_ERROR(s, "OI_HCIFlow_Init failed: %!", s);
            }
            answered(s, Need::Required, kReadBufferSize);
        });
}

void initCmdWriteErroneousDataReporting(const void* table, OI_STATUS) {
    chainSend(
        table, Need::Optional, OI_HCI_CMD_WRITE_DEFAULT_ERRONEOUS_DATA_REPORTING,
        kWriteErroneousDataReporting,
        [](OI_STATUS s) { answered(s, Need::Optional, kWriteErroneousDataReporting); }, 1);
}

void initCmdReadLeTxPower(const void* table, OI_STATUS) {
    if (!g.info.leSupported) return skip(table);
    chainSend(table, Need::Optional, OI_HCI_CMD_LE_READ_ADV_CHANNEL_TX_POWER, kLeReadTxPower,
              [](OI_STATUS s, OI_UINT8 power) {
                  if (s == OI_OK) LE_GAP_SetAdvertisingTxPower(power);
                  answered(s, Need::Optional, kLeReadTxPower);
              });
}

// Resets the link to the controller itself, as the first step of the full reset chain. The call
// gives its result directly, so the chain moves on or ends here with no callback. A failure leads
// through the termination function to the next retry.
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

// Publishes the outcome as the state, which is where initPoll and OI_HCIAPI_GetInitState read it.
void initCmdChainTermination(const void*, OI_STATUS status) {
    OI_HCI_SetState(status == OI_OK ? OI_HCI_STATE_READY : OI_HCI_STATE_INIT_FAILED);
    g.currentChain = nullptr;
}

// Declared here because the reset tables name it in their first slot.
void resetCmdChainTermination(const void*, OI_STATUS status);

// The first entry is the termination function, the steps follow in order, and null ends the table.
// Order matters: the version comes before the features, the features before the LE steps, and the
// LE buffer size before the device buffer sizes.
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
// For a controller that has already been reset: it sends no Reset and just sets up again the
// settings listed here.
const OI_CMDCHAIN_FUNC afterResetChain[] = {resetCmdChainTermination,
                                            initCmdHostBufferSize,
                                            initCmdHostFlowControl,
                                            initCmdWriteEventMask,
                                            initCmdWriteSsp,
                                            initCmdWriteLeSupport,
                                            nullptr};
// Used for retries: it resets the transport and the controller before setting up the same
// settings.
const OI_CMDCHAIN_FUNC fullResetChain[] = {
    resetCmdChainTermination, initCmdStackResetHCITransport, initCmdReset,
    initCmdHostBufferSize,    initCmdHostFlowControl,        initCmdWriteEventMask,
    initCmdWriteSsp,          initCmdWriteLeSupport,         nullptr};

// Carries the chain and its completion from scheduling to the later run, so g stays untouched
// while the reset is pending.
struct ResetArgs {
    const OI_CMDCHAIN_FUNC* chain;
    OI_HCI_INIT_CB completion;
};

void resetCmdChainComplete(OI_STATUS status);

// Runs from the dispatcher once the scheduled reset is due. It expects the pending state, no
// running chain and no waiting completion; anything else asserts.
void startDeviceReset(OI_DISPATCH_ARG* arg) {
    ResetArgs a = Dispatch_GetArg(arg, ResetArgs);
    if (OI_HCI_GetState() != OI_HCI_STATE_RESET_PENDING || g.currentChain || g.resetCompletion) HCI_ASSERT();
    // Links are reported as gone while the state is still pending, before the queues are emptied
    // and the chain sends its first command.
    OI_HCIFlow_Reset();
    HciCmdQueue_Flush();
    OI_HCIExpEvQ_FlushAll();
    OI_HCI_SetState(OI_HCI_STATE_RESETTING);
    // Set after the flushes, so a late answer from an older chain that turns up during them is
    // logged as orphaned and cannot move the new chain.
    g.currentChain = a.chain;
    g.resetCompletion = a.completion;
    OI_CmdChain_Start(a.chain);
}

// Schedules the start and leaves the state alone; the caller must set it to pending when this
// succeeds, because startDeviceReset asserts on any other state.
OI_STATUS scheduleReset(const OI_CMDCHAIN_FUNC* chain) {
    ResetArgs a = {chain, resetCmdChainComplete};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, a);
    return OI_Dispatch_RegisterTimedFunc(startDeviceReset, &arg, 10, nullptr);
}

// Closes one reset attempt, called either directly or by the parameter cache when its restore
// ends.
void resetComplete(OI_STATUS status) {
    OI_UINT8 st = OI_HCI_GetState();
    if (st != OI_HCI_STATE_RESET_PENDING && st != OI_HCI_STATE_RESETTING) HCI_ASSERT();
    if (status == OI_OK) {
        // On success the state becomes ready before the completion runs, so that code sees a
        // usable stack. A failure while a reset is still pending leaves the pending state alone.
        OI_HCI_SetState(OI_HCI_STATE_READY);
    } else if (st != OI_HCI_STATE_RESET_PENDING) {
        OI_HCI_SetState(OI_HCI_STATE_RESET_FAILED);
    }
    OI_HCI_INIT_CB cb = g.resetCompletion;
    // Cleared before the call because the completion may schedule the next attempt, which asserts
    // if a completion is still stored.
    g.resetCompletion = nullptr;
    if (cb) cb(status);
}

void resetCmdChainTermination(const void*, OI_STATUS status) {
    OI_UINT8 st = OI_HCI_GetState();
    if (st != OI_HCI_STATE_RESET_PENDING && st != OI_HCI_STATE_RESETTING) {
        HCI_LOG_ERROR(OI_STATUS_NONE, "resetCmdChainTermination, deviceReset is not active");
        HCI_ASSERT();
        return;
    }
    // The chain is over even if the restore is still to come. Until that reports, the state stays
    // at resetting and late step answers are logged as orphaned.
    g.currentChain = nullptr;
    if (status != OI_OK) {
        resetComplete(status);
    } else if (g.parmCache.restore) {
        OI_STATUS s = g.parmCache.restore(resetComplete);
        // If the restore cannot start, the attempt is closed here with its error and goes to the
        // retry logic.
        if (s != OI_OK) resetComplete(s);
    } else {
        resetComplete(OI_OK);
    }
}

// Decides what follows an attempt: success zeroes the counter, failure schedules the full chain or
// gives up.
void resetCmdChainComplete(OI_STATUS status) {
    if (status == OI_OK) {
        g.resetRetries = 0;
        return;
    }
    // The counter is tested before it is raised, so failures at 0, 1 and 2 lead to a retry. The
    // fourth failure in a row finds 3 and goes to the fatal handler.
    if (g.resetRetries++ < 3) {
        OI_STATUS s = scheduleReset(fullResetChain);
        if (s != OI_OK) {
            HCI_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed %!", s);
            g.fatalHandler(OI_HCI_RESET_FAILURE);
            return;
        }
        // Replaces the failed state set a moment ago, as startDeviceReset requires.
        OI_HCI_SetState(OI_HCI_STATE_RESET_PENDING);
    } else {
        HCI_LOG_ERROR(OI_STATUS_NONE, "Reset retries exhausted");
        g.fatalHandler(OI_HCI_RESET_FAILURE);
    }
}

// Checks the state and schedules itself again while initialization runs, so the caller's callback
// fires once an outcome is there. The chain itself knows nothing of that callback.
void initPoll(OI_DISPATCH_ARG* arg) {
    OI_HCI_INIT_CB cb = Dispatch_GetArg(arg, OI_HCI_INIT_CB);
    // If the module is shut down during the wait, the caller still gets an answer and the polling
    // stops.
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
        // Other states, such as a reset that began before this poll ran, are not an outcome of
        // initialization; they assert and give the default status.
        default:
            HCI_ASSERT();
            return cb(OI_HCI_STATUS_DEFAULT);
    }
}

}  // namespace

const OI_HCI_LOCAL_INFO* OI_HCI_GetLocalInfo(void) {
    return &g.info;
}

// Reads bit 0x40 of byte 6 on feature page 0. False until the features have been read, since
// initialization zeroes them.
OI_BOOL OI_HCI_LocalNonFlushablePbf(void) {
    return (g.info.localFeatures[0][6] & 0x40) ? TRUE : FALSE;
}

OI_UINT32 OI_HCI_ResetRetryCount(void) {
    return g.resetRetries;
}

// Stores a copy; null removes the operations, and single entries may be null, since they are
// tested before use here.
void OI_HCI_SetParmCacheOps(const OI_HCI_PARM_CACHE_OPS* ops) {
    g.parmCache = ops ? *ops : OI_HCI_PARM_CACHE_OPS{};
}

// Prepares the module without talking to the controller; OI_HCIAPI_StartInit does that. A second
// call returns at once and changes nothing.
OI_STATUS OI_HCIAPI_Init(const OI_CONFIG_HCI* config) {
    if (OI_InitFlags_Get(OI_MODULE_HCI)) return OI_STATUS_ALREADY_INITIALIZED;
    OI_HCI_RegisterDefaultConfig();
    // The default configuration is registered first, so a caller's table, though deprecated, still
    // takes its place.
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
    g.currentChain = nullptr;
    g.resetCompletion = nullptr;
    g.resetRetries = 0;
    g.fatalHandler = OI_FatalError;
    // Zeros matter here: steps that test leSupported or lmpVersion must not see values from an
    // earlier run.
    memset(&g.info, 0, sizeof g.info);
    OI_HCIData_Reset();
    OI_HCIRecv_Init();
    OI_HCI_RegisterDriverSeam();
    OI_Seam_SetDump(OI_DUMP_HCI_FLOW, HciFlow_Dump);
    OI_HCI_ResetConnectionLists();
    OI_STATUS s = OI_HCIExpEvQ_Init();
    // Later parts start only if the earlier ones succeeded, and the first error is returned.
    if (s == OI_OK) s = HciCmdQueue_Init();
    if (s == OI_OK && g.parmCache.init) s = g.parmCache.init();
    if (s != OI_OK) return s;
    // Set last, so after a failure the module still counts as uninitialized and this function may
    // be called again.
    OI_InitFlags_Set(OI_MODULE_HCI, TRUE);
    return OI_OK;
}

// Translates the state into a status. Asking before OI_HCIAPI_StartInit asserts, and so does
// asking during or after a failed reset, because those states say nothing about initialization.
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
    // State and chain are stored before the start because the first step already tests the state
    // and its answer needs the chain.
    OI_HCI_SetState(OI_HCI_STATE_INITIALISING);
    g.currentChain = initChain;
    OI_CmdChain_Start(initChain);
    // Without a callback the caller gets the current state, which is pending while the chain waits
    // for an answer. With one, the return value just tells whether the first poll was scheduled.
    if (!callback) return OI_HCIAPI_GetInitState();
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, callback);
    return OI_Dispatch_RegisterTimedFunc(initPoll, &arg, 1, nullptr);
}

// Entry for the transport when the controller has reset on its own. What happens depends on how
// far the stack has come.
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
            // The chain's commands are lost with the reset, so initialization ends as failed; it
            // is not restarted here.
            if (g.currentChain) OI_CmdChain_Complete(g.currentChain, OI_HCI_TRANSPORT_RESET);
            break;
        case OI_HCI_STATE_READY:
        case OI_HCI_STATE_RESET_FAILED: {
            // The controller has already been reset, so the shorter chain is enough for this
            // attempt. The retry counter is not zeroed: after exhausted retries it stands at 4,
            // and one more failure goes straight to the fatal handler.
            OI_STATUS s = scheduleReset(afterResetChain);
            if (s != OI_OK) {
                // If scheduling fails the state stays as it was, and no reset follows from this
                // call.
                HCI_LOG_ERROR(s, "OI_Dispatch_RegisterFunc failed %!", s);
            } else {
                OI_HCI_SetState(OI_HCI_STATE_RESET_PENDING);
            }
            break;
        }
        case OI_HCI_STATE_RESET_PENDING:
            // The reset already scheduled will cover this one too, so nothing is added.
            HCI_LOG_ERROR(OI_STATUS_NONE, "Device reset process is already pending");
            break;
        case OI_HCI_STATE_RESETTING:
            // A reset in progress is either in its chain or in the restore after it. Both are
            // stopped with the same error, which leads to a retry.
            if (g.parmCache.abortRestore) g.parmCache.abortRestore(OI_HCI_TRANSPORT_RESET);
            if (g.currentChain) OI_CmdChain_Complete(g.currentChain, OI_HCI_TRANSPORT_RESET);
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
    // Asks the system to write out its file buffers before the handler runs, since the handler may
    // not return.
    sync();
    g.fatalHandler(status);
}

// Starts over with a fresh record: the fatal handler returns to OI_FatalError, and the parameter
// cache operations are forgotten and must be registered again.
void OI_HCI_InitResetAll(void) {
    g = InitState{};
}
