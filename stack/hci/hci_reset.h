#pragma once

// Returns the HCI core to its state when the program was loaded: every module's record
// (connections, command state and queue, expected events, flow, data, receive handlers,
// initialisation, parameter cache, trace, LE host services, installed hooks). Part of
// OI_Stack_ResetAll; nothing of the stack may run meanwhile.
void OI_HCI_ResetAll(void);

// The parts, one per module.
void OI_HCIAPI_ResetAll(void);
void OI_HCI_CmdResetAll(void);
void HciCmdQueue_ResetAll(void);
void OI_HCI_ConfigResetAll(void);
void OI_HCI_ConnectionResetAll(void);
void OI_HCIData_ResetAll(void);
void OI_HCIExpEvQ_ResetAll(void);
void OI_HCIFlow_ResetAll(void);
void OI_HCI_InitResetAll(void);
void OI_HCIParmCache_ResetAll(void);
void HciRecv_ResetAll(void);
void HciTrace_ResetAll(void);
void LE_Host_ResetAll(void);
