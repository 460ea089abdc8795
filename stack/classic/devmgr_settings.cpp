// The controller's local settings that the host decides: the static settings written after
// every controller start, the scan-enable value with its two halves (discoverable and
// connectable), the inquiry access codes, the limited-discoverable period and the class of
// device with its reference-counted service bits.

#include "stack/classic/devmgr_settings.h"
#include "stack/classic/classic_reset.h"
#include "stack/classic/devmgr_internal.h"
#include "stack/hci/hci_cmd.h"

namespace {

// Writes the host's settings to the controller and keeps their state in one object, st. The static
// settings run as a chain in which each completion sends the next command, and the other scan
// operations are refused meanwhile. Discoverability writes the access codes, then scan enable,
// then the limited bit of the class of device. Connectability shares the scan-enable byte with it,
// so both go through writeScanEnable, which reads the controller's value first when it is unknown,
// and scanWaiters tells whom the completion answers. Class-of-device writes that overlap are
// folded into one more write.
const OI_UINT32 kGeneralIac = 0x9E8B33;
const OI_UINT32 kLimitedIac = 0x9E8B00;
const OI_UINT16 kLimitedTicks = 600;

// KNOWN allows a direct write, READING means that a read is out whose completion will write,
// UNKNOWN asks for a read first.
enum : OI_UINT8 { SCAN_KNOWN = 0, SCAN_READING = 1, SCAN_UNKNOWN = 0xFF };
// Bits of scanWaiters; both can be set, since the two operations may wait for the same completion.
enum : OI_UINT8 { WAIT_DISCO = 1, WAIT_CONN = 2 };

// Also holds what outlives a single operation: the scan bits, the class of device and the use
// counts.
struct SettingsState {
    OI_UINT8 chainRunning;
    OI_UINT8 chainStep;
    // The latest controller error that the chain passed over; it becomes the chain's final status.
    OI_STATUS settingsError;
    // Kept by pointer and read at each step and later by the scan-type setters, so the caller's
    // record must stay alive.
    const OI_DEVMGR_STATIC_SETTINGS* record;
    OI_DEVMGR_SETTINGS_CB callback;
    OI_UINT16 voiceSetting;

    // Bit 0 is inquiry scan (discoverable), bit 1 page scan (connectable).
    OI_UINT8 scanEnable;
    // Bits the host has decided itself; the remaining ones are taken over from the controller when
    // its value is read.
    OI_UINT8 scanBitsOwned;
    OI_UINT8 scanEnableState;
    OI_UINT8 readsPending;
    OI_UINT8 writesPending;
    OI_UINT8 scanWaiters;

    OI_UINT8 discoRunning;
    OI_UINT8 discoMode;
    OI_DEVMGR_STATUS_CB discoCallback;
    OI_CALLBACK_HANDLE limitedTimer;

    OI_UINT8 connState;  // 0 idle, 1 running
    OI_UINT8 connRequested;
    OI_DEVMGR_CONNECTABLE_CB connCallback;
    // Users that want the device connectable; the controller is written when the count leaves or
    // reaches 0.
    OI_UINT8 connectableCount;

    OI_UINT32 localClassOfDevice;
    OI_UINT8 classWriteState;  // 0 idle, 1 writing, 2 writing and another write wanted
    // Users per service bit, entry 0 for bit 16 up to entry 7 for bit 23.
    OI_UINT8 serviceClassCounts[8];
} st;

// Status values in this range count as errors reported by the controller. stepDone goes on after
// them, while other errors stop the chain.
bool isHciError(OI_STATUS s) {
    return s >= 701 && s <= 769;
}

// ---- Static settings chain ---------------------------------------------------------------

struct Step {
    OI_UINT8 index;
    // Logged when the chain carries on after an error; name is for a stop or an orphan completion,
    // sendText for a command that could not be sent.
    const char* ignoreText;
    const char* name;
    const char* sendText;
};

// The position in this table is the step number. The cases of sendStep supply the parameters by
// the same number, so both must change together.
const Step kSteps[] = {
    {OI_HCI_CMD_WRITE_DEFAULT_LINK_POLICY_SETTINGS, "Write_Default_Link_Policy, ignoring error",
     "writeDefaultLinkPolicyCb", "OI_HCICMD_WriteDefaultLinkPolicy"},
    {OI_HCI_CMD_WRITE_CONNECTION_ACCEPT_TIMEOUT, "Write_Cnct_Accept_Timeout, ignoring error",
     "writeConnectionAcceptTimeoutCb", "OI_HCICMD_WritePageTimeout"},
    {OI_HCI_CMD_WRITE_PAGE_TIMEOUT, "Write_Page_Timeout, ignoring error", "writePageTimeoutCb",
     "OI_HCICMD_WritePageTimeout"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_ACTIVITY, "Write_PageScan_Activity, ignoring error",
     "writePageScanActivityCb", "OI_HCICMD_WritePageScanActivity"},
    {OI_HCI_CMD_WRITE_INQUIRY_SCAN_ACTIVITY, "Write_InquiryScan_Activity, ignoring error",
     "writeInquiryScanActivityCb", "OI_HCICMD_WriteInquiryScanActivity"},
    {OI_HCI_CMD_WRITE_VOICE_SETTING, "Write_Voice_Setting, ignoring error", "writeVoiceSettingCb",
     "OI_HCICMD_WriteVoiceSetting"},
    {OI_HCI_CMD_WRITE_NUM_BROADCAST_RETRANSMISSIONS, "Write_Num_Broadcast_Retransmissions, ignoring error",
     "writeNumBroadcastRetransmissionsCb", "OI_HCICMD_WriteNumBroadcastRetransmissions"},
    {OI_HCI_CMD_WRITE_HOLD_MODE_ACTIVITY, "Write_Hold_Mode_Activity, ignoring error",
     "writeHoldModeActivityCb", "OI_HCICMD_WriteHoldModeActivity"},
    {OI_HCI_CMD_WRITE_SYNCHRONOUS_FLOW_CONTROL_ENABLE, "Write_Sco_Flow_Control_Enable failed, ignoring error",
     "writeSCOFlowControlEnableCb", "OI_HCICMD_WriteSCOFlowControlEnable"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_PERIOD_MODE, "Write_Page_Scan_Period_Mode, ignoring error",
     "writePageScanPeriodModeCb", "OI_HCICMD_WritePageScanPeriodMode"},
    {OI_HCI_CMD_WRITE_INQUIRY_SCAN_TYPE, "Write_Inquiry_Scan_Type, ignoring error", "writeInquiryScanTypeCb",
     "OI_HCICMD_WriteInquiryScanType"},
    {OI_HCI_CMD_WRITE_INQUIRY_MODE, "Write_Inquiry_Mode, ignoring error", "writeInquiryModeCb",
     "OI_HCICMD_WriteInquiryMode"},
    {OI_HCI_CMD_WRITE_PAGE_SCAN_TYPE, "Write_Page_Scan_Type, ignoring error", "writePageScanTypeCb",
     "OI_HCICMD_WritePageScanType"},
    {OI_HCI_CMD_WRITE_AFH_CHANNEL_ASSESSMENT_MODE, "Write_AFH_Channel_Assessment_Mode, ignoring error",
     "writeAfhChannelAssessmentModeCb", "OI_HCICMD_WriteAfhChannelAssessmentMode"},
};
const OI_UINT8 kStepCount = (OI_UINT8)OI_ARRAYSIZE(kSteps);
// This and kStepVoice are positions in kSteps and move with the table.
const OI_UINT8 kStepScoFlow = 8;
const OI_UINT8 kStepVoice = 5;

void stepDone(OI_STATUS status);

OI_STATUS sendStep(OI_UINT8 i) {
    const OI_DEVMGR_STATIC_SETTINGS* r = st.record;
    const OI_UINT8 index = kSteps[i].index;
    switch (i) {
        case 0:
            // Hold and sniff follow the configuration and role switch is added for new links: a
            // linkPolicy of 0x000F is sent as 0x0007, and 0 as 0x0001.
            return OI_HCI_SendCommand(index, stepDone,
                                      (OI_UINT16)((devmgrConfig()->linkPolicy & 0x0006) | 0x0001));
        case 1:
            return OI_HCI_SendCommand(index, stepDone, r->connectionAcceptTimeout);
        case 2:
            return OI_HCI_SendCommand(index, stepDone, r->pageTimeout);
        case 3:
            return OI_HCI_SendCommand(index, stepDone, r->pageScanInterval, r->pageScanWindow);
        case 4:
            return OI_HCI_SendCommand(index, stepDone, r->inquiryScanInterval, r->inquiryScanWindow);
        case 5:
            return OI_HCI_SendCommand(index, stepDone, r->voiceSetting);
        case 6:
            return OI_HCI_SendCommand(index, stepDone, r->numBroadcastRetransmissions);
        case 7:
            return OI_HCI_SendCommand(index, stepDone, r->holdModeActivity);
        case 8:
            return OI_HCI_SendCommand(index, stepDone, r->scoFlowControlEnable);
        case 9:
            return OI_HCI_SendCommand(index, stepDone, r->pageScanPeriodMode);
        case 10:
            return OI_HCI_SendCommand(index, stepDone, r->inquiryScanType);
        case 11:
            return OI_HCI_SendCommand(index, stepDone, r->inquiryMode);
        case 12:
            return OI_HCI_SendCommand(index, stepDone, r->pageScanType);
        // Step 13, the last one of the table.
        default:
            return OI_HCI_SendCommand(index, stepDone, r->afhChannelAssessmentMode);
    }
}

void endChain(OI_STATUS status) {
    // Cleared before the callback, because the callback may start a discoverability or
    // connectability change, which is refused while the chain runs.
    st.chainRunning = 0;
    if (st.callback) st.callback(status, st.record);
}

// Reports an unsupported first step from the dispatcher, so that the chain does not advance inside
// OI_DEVMGR_WriteStaticSettings.
void stepFromDispatcher(OI_DISPATCH_ARG*) {
    stepDone(OI_HCI_UNSUPPORTED_COMMAND);
}

// Sends step i; a command the controller does not know is skipped as if it had completed.
void runStep(OI_UINT8 i) {
    // Set before the send, since stepDone learns from it which step has completed.
    st.chainStep = i;
    OI_STATUS s = sendStep(i);
    if (s == OI_OK) return;
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        // No completion will come for a command that was not sent, so the chain is moved on by
        // hand. A run of unsupported steps nests these calls, at most once per step.
        stepDone(s);
        return;
    }
    DEVMGR_LOG_ERROR(s, "%s", kSteps[i].sendText);
    endChain(s);
}

// Completion of every step: decides whether the chain goes on, then sends the next command or
// ends. A page timeout refused with status 712 is logged and kept, the remaining steps still run,
// and the callback finally gets 712.
void stepDone(OI_STATUS status) {
    const OI_UINT8 i = st.chainStep;
    // A completion that arrives after the chain has ended or the state was reset must not send
    // further commands.
    if (!st.chainRunning) {
        DEVMGR_LOG_ERROR(status, "%s - orphan callback", kSteps[i].name);
        return;
    }
    // A failure of this step is just logged; it neither stops the chain nor shows in the final
    // status.
    if (i == kStepScoFlow) {
        if (status != OI_OK) DEVMGR_LOG_ERROR(status, "%s", kSteps[i].ignoreText);
    } else if (status != OI_OK && status != OI_HCI_UNSUPPORTED_COMMAND) {
        if (!isHciError(status)) {
            DEVMGR_LOG_ERROR(status, "%s", kSteps[i].name);
            endChain(status);
            return;
        }
        DEVMGR_LOG_ERROR(status, "%s", kSteps[i].ignoreText);
        st.settingsError = status;
    }
    // From here on OI_DEVMGR_GetVoiceSetting answers with the record's value instead of the
    // initial one.
    if (i == kStepVoice) st.voiceSetting = st.record->voiceSetting;
    if (i + 1 == kStepCount) {
        endChain(st.settingsError);
        return;
    }
    runStep((OI_UINT8)(i + 1));
}

// Takes the place of a callback the caller did not give, so that the final status is still logged.
void defaultSettingsCb(OI_STATUS status, const OI_DEVMGR_STATIC_SETTINGS*) {
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "OI_DEVMGR_WriteStaticSettings");
}

// ---- Scan enable -------------------------------------------------------------------------

void endDiscoverability(OI_STATUS status, bool classUpdate);
void endConnectability(OI_STATUS status);

// With no operation running, a scan-enable completion has nobody to serve and is dropped as an
// orphan.
bool anyScanUser() {
    return st.discoRunning || st.connState || st.chainRunning;
}

// Ends the operations that wait for the scan-enable value.
void endScanWaiters(OI_STATUS status, bool classUpdate) {
    // Taken and cleared before the answers go out: a callback may start a new operation, whose
    // waiter bit must not be lost.
    const OI_UINT8 waiters = st.scanWaiters;
    st.scanWaiters = 0;
    if ((waiters & WAIT_DISCO) && st.discoRunning) endDiscoverability(status, classUpdate);
    if ((waiters & WAIT_CONN) && st.connState) endConnectability(status);
}

void writeScanEnableCb(OI_STATUS status);

// Counts the writes in flight. Both operations may have one out, and the waiters are answered when
// the last has completed.
OI_STATUS sendScanWrite(OI_UINT8 value) {
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_WRITE_SCAN_ENABLE, writeScanEnableCb, value);
    if (s == OI_OK) ++st.writesPending;
    return s;
}

void readScanEnableCb(OI_STATUS status, OI_UINT8 value) {
    if (!anyScanUser()) {
        DEVMGR_LOG_ERROR(status, "readScanEnableCb - orphan callback");
        return;
    }
    if (st.readsPending) --st.readsPending;
    if (st.readsPending) return;
    if (status != OI_OK) {
        // Back to UNKNOWN, so the next write tries the read again instead of writing a guess.
        st.scanEnableState = SCAN_UNKNOWN;
        endScanWaiters(status, false);
        return;
    }
    // Owned bits come from the host, the others from the controller. With 0x03 read, bit 0 owned
    // and switched off, the result is 0x02 and page scan stays on.
    const OI_UINT8 merged = (OI_UINT8)((value & ~st.scanBitsOwned) | (st.scanEnable & st.scanBitsOwned));
    st.scanEnable = merged;
    st.scanEnableState = SCAN_KNOWN;
    if (merged == value) {
        endScanWaiters(OI_OK, false);
        return;
    }
    if (!st.discoRunning && !st.connState) {
        DEVMGR_LOG("readScanEnableCb - LC settings don't match last write (%2x != %2x)\n", merged, value);
    }
    // The waiters stay registered; writeScanEnableCb answers them when this write completes.
    OI_STATUS s = sendScanWrite(merged);
    if (s != OI_OK) endScanWaiters(s, false);
}

void writeScanEnableCb(OI_STATUS status) {
    if (!anyScanUser()) {
        DEVMGR_LOG_ERROR(status, "writeScanEnableCb - orphan callback");
        return;
    }
    if (st.writesPending) --st.writesPending;
    // An earlier write may carry an older value, so its completion is not yet the answer.
    if (st.writesPending) return;
    endScanWaiters(status, true);
}

// Writes the host's scan-enable bits without overwriting what the host does not know.
OI_STATUS writeScanEnable() {
    // On OI_OK the completion comes through endScanWaiters, so callers set their waiter bit first.
    // On an error they remove it again.
    switch (st.scanEnableState) {
        case SCAN_UNKNOWN: {
            OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_READ_SCAN_ENABLE, readScanEnableCb);
            if (s == OI_OK) {
                ++st.readsPending;
                st.scanEnableState = SCAN_READING;
            }
            return s;
        }
        case SCAN_READING:
            // The merge uses scanEnable as it is when the read completes, so a change made
            // meanwhile is included.
            return OI_OK;  // the read's completion writes the merged value
        default:
            return sendScanWrite(st.scanEnable);
    }
}

// ---- Discoverability ---------------------------------------------------------------------

void discoLimitedTimeoutCb(OI_DISPATCH_ARG*);

// Second half of the return from limited mode: runs when mode 0 has been set and asks for general
// discoverability.
void limitedPeriodCb(OI_STATUS) {
    OI_STATUS s = OI_DEVMGR_WriteDiscoverability(NULL, 2);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_DEVMGR_WriteDiscoverability");
}

void endDiscoverability(OI_STATUS status, bool classUpdate) {
    OI_STATUS result = status;
    // The class is adjusted after the scan bits were written. Bit 13 marks limited
    // discoverability: 0x5A020C becomes 0x5A220C in mode 1 and goes back in modes 0 and 2.
    if (status == OI_OK && classUpdate) {
        OI_UINT32 cod = st.localClassOfDevice;
        switch (st.discoMode) {
            case 1:
                cod |= 1u << 13;
                break;
            case 0:
            case 2:
                cod &= ~(1u << 13);
                break;
            default:
                DEVMGR_LOG("invalid discoSettingContext %d", st.discoMode);
                OI_AssertCapture();
        }
        if (cod != st.localClassOfDevice) {
            st.localClassOfDevice = cod;
            // The result says whether this write was accepted for sending or queued; the caller is
            // answered without waiting for its completion.
            result = OI_DEVMGR_WriteClassOfDevice();
        }
    }
    // Cleared before the callback, because limitedPeriodCb starts the next discoverability change
    // from inside it.
    st.discoRunning = 0;
    OI_DEVMGR_STATUS_CB cb = st.discoCallback;
    st.discoCallback = NULL;
    if (cb) cb(result);
}

// Second stage of a discoverability change: the access codes are written, now inquiry scan is set
// to match the mode.
void wrdiscWriteIacLapCb(OI_STATUS status) {
    if (!st.discoRunning) {
        DEVMGR_LOG_ERROR(status, "wrdiscWriteIacLapCb - orphan callback");
        return;
    }
    if (status != OI_OK) {
        endDiscoverability(status, false);
        return;
    }
    // Modes 1 and 2 set bit 0 and mode 0 clears it, while the connectable bit is untouched: 0x02
    // becomes 0x03 in mode 2.
    st.scanEnable = (OI_UINT8)((st.scanEnable & ~1u) | (st.discoMode != 0 ? 1 : 0));
    st.scanBitsOwned |= 1;
    st.scanWaiters |= WAIT_DISCO;
    OI_STATUS s = writeScanEnable();
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_WriteScanEnable");
        st.scanWaiters &= (OI_UINT8)~WAIT_DISCO;
        endDiscoverability(s, false);
        return;
    }
    // Limited mode ends by itself, so its timer starts with the scan write.
    if (st.discoMode == 1) {
        s = OI_Dispatch_RegisterTimedFunc(discoLimitedTimeoutCb, NULL, kLimitedTicks, &st.limitedTimer);
        if (s != OI_OK) {
            DEVMGR_LOG_ERROR(s, "OI_Dispatch_RegisterTimedFunc");
            // The operation is answered here, so its waiter bit goes; the scan write still in
            // flight must not answer it again.
            st.scanWaiters &= (OI_UINT8)~WAIT_DISCO;
            endDiscoverability(s, false);
        }
    }
}

void discoLimitedTimeoutCb(OI_DISPATCH_ARG*) {
    st.limitedTimer = 0;
    // A discoverability change already under way decides the new mode; the timeout leaves it
    // alone.
    if (st.discoRunning) {
        DEVMGR_LOG("discoLimitedTimeoutCb, !discoWriteSettingsState");
        return;
    }
    // Inquiry scan goes off first, then the change to mode 0 clears the limited bit and leads to
    // mode 2.
    st.scanEnable &= (OI_UINT8)~1u;
    st.scanBitsOwned |= 1;
    OI_STATUS s = writeScanEnable();
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_WriteScanEnable");
        return;
    }
    // Back to general discoverability: not discoverable (limited bit cleared), then general.
    s = OI_DEVMGR_WriteDiscoverability(limitedPeriodCb, 0);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "OI_DEVMGR_WriteDiscoverability");
}

// ---- Connectability ----------------------------------------------------------------------

void endConnectability(OI_STATUS status) {
    // The operation is closed before its callback runs, so the callback may ask for the next
    // change.
    st.connState = 0;
    OI_DEVMGR_CONNECTABLE_CB cb = st.connCallback;
    st.connCallback = NULL;
    if (cb) cb(status, st.connRequested);
}

struct FakeConnectable {
    OI_DEVMGR_CONNECTABLE_CB callback;
    OI_UINT8 connectable;
};

void fakeConnectableCb(OI_DISPATCH_ARG* arg) {
    const FakeConnectable f = Dispatch_GetArg(arg, FakeConnectable);
    if (f.callback) f.callback(OI_OK, f.connectable);
}

// Answers a request that needed no write. It goes through the dispatcher so that the caller sees
// the same order as with a real write: first the return, then the callback.
OI_STATUS answerConnectableLater(OI_DEVMGR_CONNECTABLE_CB callback, OI_UINT8 connectable) {
    FakeConnectable f{callback, connectable};
    OI_DISPATCH_ARG arg;
    Dispatch_SetArg(arg, f);
    OI_STATUS s = OI_Dispatch_RegisterFunc(fakeConnectableCb, &arg, NULL);
    if (s != OI_OK) DEVMGR_LOG_ERROR(s, "Failed to dispatch fake connectable CB");
    return s;
}

// ---- Class of device ---------------------------------------------------------------------

void writeClassOfDeviceCb(OI_STATUS status) {
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "devmgrWriteClassOfDeviceCB failed");
    const bool again = st.classWriteState == 2;
    // Must be 0 before the repeat, otherwise OI_DEVMGR_WriteClassOfDevice would just note another
    // wish and send nothing.
    st.classWriteState = 0;
    if (again) OI_DEVMGR_WriteClassOfDevice();
}

void scanTypeCb(const char* name, OI_STATUS status) {
    if (status != OI_OK) DEVMGR_LOG_ERROR(status, "%s", name);
}

void inquiryScanTypeCb(OI_STATUS status) {
    scanTypeCb("writeInqScanInterlaceTypeCb", status);
}

void pageScanTypeCb(OI_STATUS status) {
    scanTypeCb("writePageScanInterlaceTypeCb", status);
}

// Sends 0 for the standard scan type, otherwise the type from the settings record. An unsupported
// command has no completion, so the callback is called directly, and the status is returned as
// well.
OI_STATUS writeScanType(OI_UINT8 index, OI_HCI_CB_STATUS callback, OI_BOOL standard, OI_UINT8 interlaced) {
    OI_STATUS s = OI_HCI_SendCommand(index, callback, standard ? 0 : interlaced);
    if (s == OI_HCI_UNSUPPORTED_COMMAND) callback(s);
    return s;
}

}  // namespace

void devmgrSettingsInit(void) {
    st = SettingsState{};
    st.voiceSetting = 0x0060;
    // The first scan write therefore reads the controller's value before changing it.
    st.scanEnableState = SCAN_UNKNOWN;
}

// Starts the chain. OI_OK means that the callback will get the final status; on an error it is not
// called. The call is refused while a discoverability or connectability change runs, since they
// share the state.
OI_STATUS OI_DEVMGR_WriteStaticSettings(OI_DEVMGR_SETTINGS_CB callback,
                                        const OI_DEVMGR_STATIC_SETTINGS* settings) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (!settings) return OI_STATUS_INVALID_PARAMETERS;
    if (st.chainRunning || st.discoRunning || st.connState) return OI_DEVMGR_PARAM_IO_ACTIVE;
    st.record = settings;
    st.callback = callback ? callback : defaultSettingsCb;
    st.settingsError = OI_OK;
    st.chainRunning = 1;
    st.chainStep = 0;
    OI_STATUS s = sendStep(0);
    if (s == OI_HCI_UNSUPPORTED_COMMAND) {
        // An unsupported first command is treated as a completed step, but from the dispatcher,
        // after this call has returned.
        s = OI_Dispatch_RegisterFunc(stepFromDispatcher, NULL, NULL);
    }
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "%s", kSteps[0].sendText);
        st.chainRunning = 0;
    }
    return s;
}

// Mode 0 is not discoverable, 1 limited, 2 general. A running connectability change does not block
// it, as the two share the scan-enable write.
OI_STATUS OI_DEVMGR_WriteDiscoverability(OI_DEVMGR_STATUS_CB callback, OI_UINT8 mode) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (st.discoRunning || st.chainRunning) return OI_DEVMGR_PARAM_IO_ACTIVE;
    if (mode > 2) return OI_STATUS_INVALID_PARAMETERS;
    // The general code stands first because a count of 1 sends just that one; limited mode sends
    // both.
    const OI_UINT32 laps[2] = {kGeneralIac, kLimitedIac};
    OI_STATUS s =
        OI_HCI_SendCommand(OI_HCI_CMD_WRITE_CURRENT_IAC_LAP, wrdiscWriteIacLapCb, mode == 1 ? 2 : 1, laps);
    if (s != OI_OK) return s;
    // The state changes after the send has succeeded, so a failed call leaves a running limited
    // period as it was.
    st.discoRunning = 1;
    st.discoMode = mode;
    st.discoCallback = callback;
    // A new mode replaces the limited period; its timer would otherwise switch inquiry scan off
    // later.
    if (st.limitedTimer) {
        if (OI_Dispatch_CancelFunc(st.limitedTimer) != OI_OK) DEVMGR_LOG("OI_Dispatch_CancelFunc");
        st.limitedTimer = 0;
    }
    return OI_OK;
}

OI_STATUS OI_DEVMGR_WriteConnectability(OI_DEVMGR_CONNECTABLE_CB callback, OI_UINT8 connectable) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (st.chainRunning || st.connState) return OI_DEVMGR_PARAM_IO_ACTIVE;
    // Claims bit 1, so that a later merge takes it from the host and not from the controller.
    st.scanBitsOwned |= 2;
    st.scanEnable = (OI_UINT8)((st.scanEnable & ~2u) | (connectable ? 2 : 0));
    st.connState = 1;
    st.connRequested = connectable ? 1 : 0;
    st.connCallback = callback;
    st.scanWaiters |= WAIT_CONN;
    OI_STATUS s = writeScanEnable();
    // The caller learns of the failure from the return value, so callback and waiter bit are
    // withdrawn.
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_WriteScanEnable");
        st.connState = 0;
        st.connCallback = NULL;
        st.scanWaiters &= (OI_UINT8)~WAIT_CONN;
    }
    return s;
}

// Counts the users that want the device connectable. Two requests to connect and two to release
// write to the controller at the first and the fourth call; the two between are answered through
// the dispatcher.
OI_STATUS _OI_DEVMGR_SetLocalDeviceConnectability(OI_DEVMGR_CONNECTABLE_CB callback, OI_UINT8 connectable) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    const bool writes = connectable ? st.connectableCount == 0 : st.connectableCount == 1;
    if (writes) {
        OI_STATUS s = OI_DEVMGR_WriteConnectability(callback, connectable);
        if (s != OI_OK) {
            DEVMGR_LOG_ERROR(s, "_OI_DEVMGR_SetLocalDeviceConnectability");
            return s;
        }
        // The count moves once the write has been accepted, so a failed call can be repeated.
        st.connectableCount = connectable ? 1 : 0;
        return OI_OK;
    }
    if (connectable) {
        ++st.connectableCount;
    } else if (st.connectableCount == 0) {
        OI_AssertCapture();
    } else {
        --st.connectableCount;
    }
    return answerConnectableLater(callback, connectable ? 1 : 0);
}

OI_STATUS OI_DEVMGR_SetInquiryScanType(OI_BOOL standard) {
    // The interlaced value comes from the record, which exists from the first static-settings call
    // on.
    if (!st.record) return OI_STATUS_NOT_CONFIGURED;
    return writeScanType(OI_HCI_CMD_WRITE_INQUIRY_SCAN_TYPE, inquiryScanTypeCb, standard,
                         st.record->inquiryScanType);
}

OI_STATUS OI_DEVMGR_SetPageScanType(OI_BOOL standard) {
    if (!st.record) return OI_STATUS_NOT_CONFIGURED;
    return writeScanType(OI_HCI_CMD_WRITE_PAGE_SCAN_TYPE, pageScanTypeCb, standard, st.record->pageScanType);
}

OI_STATUS OI_DEVMGR_WriteClassOfDevice(void) {
    // A write is in flight: one repeat is noted, however many changes arrive. writeClassOfDeviceCb
    // then sends the value current at that time.
    if (st.classWriteState != 0) {
        st.classWriteState = 2;
        return OI_OK;
    }
    OI_STATUS s = OI_HCI_SendCommand(OI_HCI_CMD_WRITE_CLASS_OF_DEVICE, writeClassOfDeviceCb,
                                     st.localClassOfDevice & 0xFFFFFF);
    if (s != OI_OK) {
        DEVMGR_LOG_ERROR(s, "OI_HCICMD_WriteClassofDevice failed");
        return s;
    }
    st.classWriteState = 1;
    return OI_OK;
}

OI_STATUS OI_DEVMGR_SetLocalDeviceClass(OI_UINT32 majorClass, OI_UINT32 minorClass) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    // Major class is bits 8 to 12, minor class bits 2 to 7, and the service bits from 13 up are
    // kept. Major 0x0200 and minor 0x0C on 0x5A0000 give 0x5A020C.
    st.localClassOfDevice = (majorClass & 0x1F00) | (minorClass & 0xFC) | (st.localClassOfDevice & 0xFFE000);
    return OI_DEVMGR_WriteClassOfDevice();
}

// Adds or removes one user for each given service bit from 16 to 23. Bits 13 to 15 pass the check
// but are not counted; bit 13 is managed by endDiscoverability.
OI_STATUS OI_DEVMGR_UpdateServiceClass(OI_UINT32 bits, OI_BOOL add) {
    if (!devmgr.initialized) return OI_STATUS_NOT_INITIALIZED;
    if (bits & ~0xFFE000u) return OI_STATUS_INVALID_PARAMETERS;
    bool changed = false;
    OI_STATUS failure = OI_OK;
    for (OI_UINT8 b = 16; b <= 23 && failure == OI_OK; ++b) {
        if (!(bits & (1u << b))) continue;
        OI_UINT8& count = st.serviceClassCounts[b - 16];
        if (add) {
            // The count is one byte; another user would wrap it to 0 and lose the others.
            if (count == 255) {
                failure = OI_STATUS_NO_RESOURCES;
                break;
            }
            // The first user sets the bit; further users change just the count.
            if (count++ == 0) {
                st.localClassOfDevice |= 1u << b;
                changed = true;
            }
        } else {
            // Removing a bit nobody added stops the loop; lower bits handled before it keep their
            // new counts.
            if (count == 0) {
                failure = OI_STATUS_NOT_REGISTERED;
                break;
            }
            if (--count == 0) {
                st.localClassOfDevice &= ~(1u << b);
                changed = true;
            }
        }
    }
    // Changes made before a failure are still written, so the controller matches the counts, and
    // the failure takes precedence in the result.
    OI_STATUS s = changed ? OI_DEVMGR_WriteClassOfDevice() : OI_OK;
    return failure != OI_OK ? failure : s;
}

OI_STATUS OI_DEVMGR_AddServiceClass(OI_UINT32 bits) {
    return OI_DEVMGR_UpdateServiceClass(bits, TRUE);
}

OI_STATUS OI_DEVMGR_RemoveServiceClass(OI_UINT32 bits) {
    return OI_DEVMGR_UpdateServiceClass(bits, FALSE);
}

OI_UINT16 OI_DEVMGR_GetVoiceSetting(void) {
    return st.voiceSetting;
}

// Clears the state without answering open callbacks; late completions of the chain and the scan
// commands then find no running operation and are dropped.
void OI_DEVMGR_SettingsResetAll(void) {
    st = decltype(st){};
}
