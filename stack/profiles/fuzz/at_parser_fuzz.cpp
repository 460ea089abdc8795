// The AT command parser: the bytes a hands-free unit sends over RFCOMM are outside input. They
// go to one parser in fragments cut at the input's own 0xFF bytes (so that lines split across
// packets are reached), with a handler that takes every parameter of every command as the
// gateway's handlers do and reads each one to its end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "stack/profiles/at_parser.h"
#include "stack/runtime/config.h"
#include "stack/runtime/osport.h"

namespace {

constexpr OI_UINT16 kCapacity = 100;

void handler(OI_AT_COMMAND* command) {
    if (strlen(command->name) != command->nameLength) abort();
    OI_CHAR* cursor = command->params;
    OI_UINT16 length = 0;
    while (OI_CHAR* p = OI_AT_NextParameter(command, &cursor, &length)) {
        if (strlen(p) != length) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        OI_MEMMGR_Init(nullptr);
        OI_ConfigTable_Init();
        return true;
    }();
    (void)ready;
    // Exactly the capacity and its terminator, so that a write past the line shows under ASan.
    OI_CHAR* line = static_cast<OI_CHAR*>(malloc(kCapacity + 1));
    OI_AT_PARSER parser{};
    OI_AT_Init(&parser, handler, line, kCapacity);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0xFF) {
            OI_AT_ParseCommand(&parser, data + start, static_cast<OI_UINT16>(i - start));
            start = i + 1;
        }
    }
    free(line);
    return 0;
}
