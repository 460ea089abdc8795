#pragma once

// What the three parts of command sending share: hci_cmd.cpp (the HCI layer's state, the
// marshalling and the senders), hci_cmd_parse.cpp (the return parameters of Command Complete)
// and hci_cmd_queue.cpp (the command queue).

#include "stack/hci/hci_cmd.h"
#include "stack/hci/hci_expev.h"
#include "stack/hci/hci_tables.h"

// The parser that hands a row's return parameters to its callback, by the row's result kind.
OI_HCI_CMD_PARSER HciCmd_ParserFor(const OI_HCI_CMD_DESC* desc, OI_UINT8 index);
// The parser of answers that tell nobody anything.
void HciCmd_ParseNothing(OI_STATUS status, OI_HCI_CMD_CB callback, const OI_HCI_RETURN_PARAMS* params);

// Keeps the controller's Supported Commands bitmap from a successful read (64 bytes).
void HciCmd_StoreSupportedCommands(const OI_BYTE* bitmap);

// Queues a laid-out command (taking the packet) and sends it when a credit is left.
OI_STATUS HciCmdQueue_Add(OI_BYTE* packet, OI_UINT16 length, const OI_HCI_EXPECTED_EVENT* entry);
