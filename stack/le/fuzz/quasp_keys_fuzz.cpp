// The accessory's keys frame of the Quasp channel (opcode 0x02's payload, bytes from the
// air): the first input byte sets how far ahead of the table the input's counters may land,
// the rest is the payload, handled against a fixed table entry and exchange.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stack/le/le_quasp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF) return 0;
    QSP_HINT_ENTRY entry{};
    std::memset(entry.accessoryKey, 0x5A, sizeof entry.accessoryKey);
    std::memset(entry.hint, 0xD7, sizeof entry.hint);
    entry.ratchetCounter = data[0];
    QSP_KEY_EXCHANGE exchange{};
    std::memset(exchange.nonceA, 0xA0, sizeof exchange.nonceA);
    std::memset(exchange.nonceB, 0xB0, sizeof exchange.nonceB);
    OI_UINT8 key[QSP_KEY_SIZE];
    std::memcpy(key, entry.accessoryKey, sizeof key);
    const OI_UINT32 counter = entry.ratchetCounter;
    OI_UINT8 status = QSP_HandleAccessoryKeys(&entry, &exchange, data + 1, static_cast<OI_UINT16>(size - 1));
    // The table changes only for an accessory whose blob verified.
    if (status != QSP_STATUS_SUCCESS &&
        (entry.ratchetCounter != counter || std::memcmp(key, entry.accessoryKey, sizeof key) != 0))
        __builtin_trap();
    return 0;
}
