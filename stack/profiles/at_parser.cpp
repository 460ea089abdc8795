// The AT command parser. A line never grows past its buffer, and no parameter is ever read past
// the end of its own command: a command's parameters end at the ';' that separates it from
// the next command of the line, or at the end of the line.

#include "stack/profiles/at_parser.h"

#include <string.h>

#include "stack/runtime/debug.h"
#include "stack/runtime/osport.h"

namespace {

enum : OI_UINT8 { kWaitA = 0, kSeenA = 1, kCollecting = 3, kComplete = 5 };

void reset(OI_AT_PARSER* p) {
    p->length = 0;
    p->state = kWaitA;
    p->inQuotes = 0;
}

bool isDigit(OI_CHAR c) {
    return c >= '0' && c <= '9';
}
bool isSeparator(OI_CHAR c) {
    return c == ';' || c == '=' || c == '?';
}

// The end of the extended parameter that starts at `from`; *open when a bracket or a quote was
// still open at `limit`.
OI_CHAR* scanExtended(OI_CHAR* from, OI_CHAR* limit, bool* open) {
    int level = 0;
    bool quoted = false;
    OI_CHAR* s = from;
    for (; s < limit && *s; ++s) {
        const OI_CHAR c = *s;
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            if (c == '(') {
                ++level;
            } else if (c == ')') {
                if (level == 0) break;
                --level;
            } else if ((c == ',' && level == 0) || c == ';') {
                break;
            }
        }
    }
    *open = (s >= limit || !*s) && (level > 0 || quoted);
    return s;
}

void parseLine(OI_AT_PARSER* parser) {
    OI_CHAR* const line = parser->line;
    OI_CHAR* const end = line + parser->length;
    *end = 0;
    OI_CHAR* p = line;
    while (p < end) {
        OI_UINT16 nameLength;
        // Each command of a concatenated line is tested for the extended form on its own.
        const bool extended = OI_AT_IsExtended(p, static_cast<OI_UINT16>(end - p));
        if (extended) {
            OI_CHAR* q = p;
            while (q < end && !isSeparator(*q)) ++q;
            nameLength = static_cast<OI_UINT16>(q - p);
        } else if (*p == ';') {
            ++p;
            continue;
        } else if (*p == '&' && p + 1 < end) {
            nameLength = 2;
        } else if (*p == 'S' && p + 1 < end && isDigit(p[1])) {
            OI_CHAR* q = p + 1;
            while (q < end && isDigit(*q)) ++q;
            nameLength = static_cast<OI_UINT16>(q - p);
        } else {
            nameLength = 1;
        }
        OI_AT_COMMAND command{};
        command.name = static_cast<OI_CHAR*>(OI_Malloc(nameLength + 1u));
        if (!command.name) {
            OI_LOG_ERROR(OI_MODULE_AT, OI_STATUS_OUT_OF_MEMORY, "Parse command failed - %!, continuing",
                         OI_STATUS_OUT_OF_MEMORY);
            return;
        }
        memcpy(command.name, p, nameLength);
        command.name[nameLength] = 0;
        command.nameLength = nameLength;
        command.parser = parser;
        OI_CHAR* q = p + nameLength;
        command.form = OI_AT_FORM_SET;
        if (q + 1 < end && q[0] == '=' && q[1] == '?') {
            command.form = OI_AT_FORM_TEST;
            q += 2;
        } else if (q < end && *q == '=') {
            q += 1;
        } else if (q < end && *q == '?') {
            command.form = OI_AT_FORM_READ;
            q += 1;
        }
        command.params = q;
        // Where this command's parameters end, and the next command begins.
        OI_CHAR* next;
        if (extended) {
            OI_CHAR* s = q;
            for (;;) {
                bool open = false;
                s = scanExtended(s, end, &open);
                if (s >= end || open) {
                    s = end;
                    next = end;
                    break;
                }
                if (*s == ';') {
                    next = s + 1;
                    break;
                }
                ++s;  // past ',' or ')'
            }
            command.end = s;
        } else if (command.name[0] == 'D') {
            command.end = end;  // a dial string keeps its trailing ';'
            next = end;
        } else {
            OI_CHAR* s = q;
            while (s < end && isDigit(*s)) ++s;
            command.end = s;
            next = s;
        }
        // A handler may terminate its last parameter at the end of the command, where the next
        // command (or its ';') begins: that character comes back afterwards.
        const OI_CHAR saved = *command.end;
        parser->callback(&command);
        *command.end = saved;
        OI_Free(command.name);
        p = next;
    }
}

}  // namespace

void OI_AT_Init(OI_AT_PARSER* parser, OI_AT_COMMAND_CB callback, OI_CHAR* buffer, OI_UINT16 capacity) {
    OI_ASSERT(parser && callback && buffer);
    parser->callback = callback;
    parser->line = buffer;
    parser->capacity = capacity;
    reset(parser);
}

OI_STATUS OI_AT_ParseCommand(OI_AT_PARSER* parser, const OI_BYTE* data, OI_UINT16 length) {
    if (parser->state == kComplete) reset(parser);
    for (OI_UINT16 i = 0; i < length; ++i) {
        OI_CHAR c = static_cast<OI_CHAR>(data[i]);
        if (c == ' ' && !parser->inQuotes) continue;
        // A zero byte cannot be part of AT text and would cut names and parameters short.
        if (c == 0) continue;
        if (c == '"' && parser->state == kCollecting) parser->inQuotes = !parser->inQuotes;
        if (!parser->inQuotes && c >= 'a' && c <= 'z') c = static_cast<OI_CHAR>(c - 'a' + 'A');
        switch (parser->state) {
            case kWaitA:
                if (c == 'A') parser->state = kSeenA;
                break;
            case kSeenA:
                if (c == 'T') {
                    parser->state = kCollecting;
                } else if (c != 'A') {
                    parser->state = kWaitA;
                }
                break;
            default:
                if (c == '\r' && !parser->inQuotes) {
                    parser->state = kComplete;
                    parseLine(parser);
                    reset(parser);
                    break;
                }
                if (parser->length >= parser->capacity) {
                    OI_LOG_ERROR(OI_MODULE_AT, OI_STATUS_NO_RESOURCES, "Receive error - %!\n",
                                 OI_STATUS_NO_RESOURCES);
                    reset(parser);
                    return OI_STATUS_NO_RESOURCES;
                }
                parser->line[parser->length++] = c;
                break;
        }
    }
    return OI_OK;
}

OI_BOOL OI_AT_IsExtended(const OI_CHAR* name, OI_UINT16 length) {
    return length > 0 && (name[0] == '+' || name[0] == '*' || name[0] == '^');
}

OI_CHAR* OI_AT_GetParameter(OI_AT_COMMAND* command, OI_CHAR** cursor, OI_UINT16* length, OI_BOOL terminate) {
    OI_CHAR* c = cursor ? *cursor : nullptr;
    OI_CHAR* const limit = command->end;
    if (!c || c >= limit || !*c) return nullptr;
    OI_CHAR* s;
    if (OI_AT_IsExtended(command->name, command->nameLength)) {
        bool open = false;
        s = scanExtended(c, limit, &open);
        if (open) {
            OI_LOG_ERROR_TEXT(OI_MODULE_AT, "Unexpected end of parameter!\n");
            *cursor = limit;
            return nullptr;
        }
    } else if (command->name[0] == 'D') {
        s = limit;
    } else {
        s = c;
        while (s < limit && isDigit(*s)) ++s;
        if (s == c) return nullptr;
    }
    if (length) *length = static_cast<OI_UINT16>(s - c);
    if (s < limit) {
        if (terminate) *s = 0;
        *cursor = s + 1;
    } else {
        if (terminate) *s = 0;  // restored once the command's handler is done
        *cursor = limit;
    }
    return c;
}

OI_CHAR* OI_AT_NextParameter(OI_AT_COMMAND* command, OI_CHAR** cursor, OI_UINT16* length) {
    return OI_AT_GetParameter(command, cursor, length, TRUE);
}
