#pragma once

// The AT command parser (ITU-T V.250 syntax): finds the "AT" prefix in a byte stream, collects
// the line up to its carriage return, splits it into basic and extended commands, tells their
// forms apart and hands each to a callback, whose handler then takes its parameters one by
// one. One parser per connection; stack thread only.

#include "stack/runtime/status.h"
#include "stack/runtime/types.h"

enum : OI_UINT8 {
    OI_AT_FORM_TEST = 0,  // "=?"
    OI_AT_FORM_READ = 1,  // "?"
    OI_AT_FORM_SET = 2,   // "=" or nothing (execute)
};

struct OI_AT_PARSER;

typedef struct {
    OI_UINT8 form;
    OI_CHAR* name;  // NUL-terminated copy, valid during the callback
    OI_UINT16 nameLength;
    OI_CHAR* params;  // where the parameters begin; advanced by OI_AT_NextParameter
    OI_CHAR* end;     // where this command's parameters end
    struct OI_AT_PARSER* parser;
} OI_AT_COMMAND;

typedef void (*OI_AT_COMMAND_CB)(OI_AT_COMMAND* command);

typedef struct OI_AT_PARSER {
    OI_AT_COMMAND_CB callback;
    OI_CHAR* line;  // capacity characters plus one terminating zero
    OI_UINT16 capacity;
    OI_UINT16 length;
    OI_UINT8 state;  // 0 waiting for "A", 1 "A" seen, 3 collecting, 5 line complete
    OI_UINT8 inQuotes;
} OI_AT_PARSER;

// The buffer holds capacity + 1 characters.
void OI_AT_Init(OI_AT_PARSER* parser, OI_AT_COMMAND_CB callback, OI_CHAR* buffer, OI_UINT16 capacity);
// Calls the callback for every command of every line these bytes complete. 104 when a line
// overflows the buffer: the partial line and the rest of these bytes are dropped.
OI_STATUS OI_AT_ParseCommand(OI_AT_PARSER* parser, const OI_BYTE* data, OI_UINT16 length);
// The next parameter of the command, NUL-terminated in place, or NULL when there is none.
OI_CHAR* OI_AT_NextParameter(OI_AT_COMMAND* command, OI_CHAR** cursor, OI_UINT16* length);
OI_CHAR* OI_AT_GetParameter(OI_AT_COMMAND* command, OI_CHAR** cursor, OI_UINT16* length, OI_BOOL terminate);
OI_BOOL OI_AT_IsExtended(const OI_CHAR* name, OI_UINT16 length);
