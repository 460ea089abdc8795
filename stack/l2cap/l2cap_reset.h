#pragma once

// Returns L2CAP (channels, signalling, reassembly, flow control, the transmit queues) to its
// state when the program was loaded. Part of OI_Stack_ResetAll; nothing of the stack may run
// meanwhile.
void OI_L2CAP_ResetAll(void);

// The parts, one per module.
void OI_ChanMan_ResetAll(void);
void L2CAP_ERTM_ResetAll(void);
void BT_L2CAP_Flow_ResetAll(void);
void BT_L2CAP_Queue_ResetAll(void);
void Sar_ResetAll(void);
void SignalCmd_ResetAll(void);
void OI_SignalMan_ResetAll(void);
