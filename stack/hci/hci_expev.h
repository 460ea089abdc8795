#pragma once

// The expected-event queue: one entry per awaited command answer (Command Complete, Command
// Status, or the final event of an event command), each with a deadline. Answers consume
// their entries; a deadline, a released connection or a controller reset fails them, and the
// failure reaches the command's callback or event handler exactly as a success would.

#include "stack/hci/hci_connection.h"
#include "stack/hci/hci_tables.h"
#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

// A completion callback, stored untyped and called with the signature of its result kind
// (hci_cmd.h).
typedef void (*OI_HCI_CMD_CB)(void);

// The callback of a command whose caller gave none: its parser still runs, nobody is told.
void OI_HCI_IgnoreCompletion(void);

template <typename... A>
void OI_HCI_IgnoreCompletionAs(A...) {}

// A stored callback as the parser's own type F. The no-callback placeholder becomes a no-op of
// type F, because calling a function through a pointer of another type is undefined.
template <typename F>
F OI_HCI_CallbackAs(OI_HCI_CMD_CB cb) {
    if (cb == OI_HCI_IgnoreCompletion) return []<typename... A>(void (*)(A...)) {
        return &OI_HCI_IgnoreCompletionAs<A...>;
    }(F{});
    return reinterpret_cast<F>(cb);
}

// Return parameters of a Command Complete after its status byte.
typedef struct {
    const OI_BYTE* data;
    OI_UINT16 size;
} OI_HCI_RETURN_PARAMS;

// Unpacks the return parameters and calls the callback with the status and the fields.
typedef void (*OI_HCI_CMD_PARSER)(OI_STATUS status, OI_HCI_CMD_CB callback,
                                  const OI_HCI_RETURN_PARAMS* params);

#define OI_HCI_KEY_SIZE 7

typedef struct {
    OI_UINT32 deadline;  // whole seconds of OI_TIME
    OI_UINT16 opcode;
    OI_UINT8 commandIndex;
    OI_UINT8 event;   // 0x0E, 0x0F, or the final event
    OI_UINT8 event2;  // a second final event, 0 when none
    OI_UINT8 vendorSubOpcode;
    OI_HCI_CMD_PARSER parser;  // entries awaiting Command Complete
    OI_HCI_CMD_CB callback;
    OI_UINT8 keyKind;               // OI_HCI_KEY_*: what key holds
    OI_UINT8 key[OI_HCI_KEY_SIZE];  // handle (16-bit, little-endian), BD_ADDR or LE address
} OI_HCI_EXPECTED_EVENT;

OI_UINT16 OI_HCIExpEvQ_KeyHandle(const OI_HCI_EXPECTED_EVENT* entry);

OI_STATUS OI_HCIExpEvQ_Init(void);
OI_STATUS OI_HCIExpEvQ_Add(const OI_HCI_EXPECTED_EVENT* entry, OI_UINT16* index);
OI_STATUS OI_HCIExpEvQ_RemoveEvent(OI_UINT16 index);
OI_UINT16 OI_HCIExpEvQ_Count(void);
const OI_HCI_EXPECTED_EVENT* OI_HCIExpEvQ_At(OI_UINT16 index);

// Find and remove the entry awaiting that answer for the opcode; TRUE and a copy when found.
OI_BOOL OI_HCIExpEvQ_FindCommandComplete(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode,
                                         OI_HCI_EXPECTED_EVENT* out);
OI_BOOL OI_HCIExpEvQ_FindCommandStatus(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode,
                                       OI_HCI_EXPECTED_EVENT* out);
OI_BOOL OI_HCIExpEvQ_FindEvent(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode, OI_UINT8 eventCode,
                               OI_HCI_EXPECTED_EVENT* out);
// The first (next) entry awaiting the event code, not removed; position in/out.
const OI_HCI_EXPECTED_EVENT* OI_HCIExpEvQ_FindFirst(OI_UINT8 eventCode, OI_UINT16* position);
const OI_HCI_EXPECTED_EVENT* OI_HCIExpEvQ_FindNext(OI_UINT8 eventCode, OI_UINT16* position);

// Consumes the entry a received event answers: 0, or 120 when none waited.
OI_STATUS OI_HCIExpEvQ_MatchEvent(const OI_HCI_EVENT_DESC* desc, OI_UINT16 handleKey, const BD_ADDR* addrKey,
                                  OI_BOOL log);

void OI_HCI_FailExpectedEvent(OI_STATUS status, const OI_HCI_EXPECTED_EVENT* entry);
void OI_HCIExpEvQ_Flush(OI_HCI_CONNECTION* connection);
void OI_HCIExpEvQ_FlushAll(void);

// The special handlers of Command Complete and Command Status: the event from its event code
// on, and its parameter total length (the receive path has checked that many bytes follow
// the two header bytes).
void OI_HCI_CommandCompleteReceived(const OI_BYTE* event, OI_UINT16 paramLength);
void OI_HCI_CommandStatusReceived(const OI_BYTE* event, OI_UINT16 paramLength);

// The status a connection command's send returned, unchanged.
OI_STATUS OI_HCI_NoteCommandStatus(const void* arguments, OI_STATUS status);

// Hooks of other layers.
typedef void (*OI_HCI_COMMAND_TIMEOUT_HANDLER)(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 vendorSubOpcode);
typedef OI_BOOL (*OI_HCI_VENDOR_STATUS_HANDLER)(OI_STATUS status, OI_UINT16 opcode, OI_UINT8 marker);
typedef OI_BOOL (*OI_HCI_VENDOR_MATCHER)(const OI_BYTE* params, OI_UINT16 size, OI_UINT16 opcode,
                                         OI_UINT8 vendorSubOpcode);
void OI_HCI_SetCommandTimeoutHandler(OI_HCI_COMMAND_TIMEOUT_HANDLER handler);
void OI_HCI_SetVendorStatusHandler(OI_HCI_VENDOR_STATUS_HANDLER handler);
void OI_HCIExpEvQ_SetVendorMatcher(OI_HCI_VENDOR_MATCHER matcher);

// The receive path's delivery of a failed final event (the synthetic event built from the
// entry and routed like a received one). Installed by the receive path; without it a failed
// LE command still reaches LE GAP and other failures are only logged.
typedef void (*OI_HCI_FAIL_COMMAND_EVENT)(const OI_HCI_EXPECTED_EVENT* entry, OI_STATUS status);
void OI_HCI_SetFailCommandEventHandler(OI_HCI_FAIL_COMMAND_EVENT handler);
void OI_HCI_FailCommandEvent(const OI_HCI_EXPECTED_EVENT* entry, OI_STATUS status);
// Vendor events and answers nobody waits for go to the device manager.
typedef void (*OI_HCI_VENDOR_EVENT_INDICATION)(const OI_BYTE* event, OI_UINT16 length);
void OI_HCI_SetVendorEventIndication(OI_HCI_VENDOR_EVENT_INDICATION handler);
OI_HCI_VENDOR_EVENT_INDICATION OI_HCI_GetVendorEventIndication(void);
