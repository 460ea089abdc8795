// Serialized out-of-band pairing data as a client hands it over: whatever reads as a bundle
// serializes back to the two records, 'r' first.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Server/core/apps/LeServices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const LeOOBData bundle = LeOOBData::deserialize(data, size);
    if (!bundle.present) return 0;
    if (size != LeOOBData::kSerializedSize) __builtin_trap();
    const auto bytes = bundle.serialize();
    if (bytes.size() != LeOOBData::kSerializedSize || bytes[0] != 'r' || bytes[17] != 'c') __builtin_trap();
    const LeOOBData again = LeOOBData::deserialize(bytes.data(), bytes.size());
    if (!again.present || again.random != bundle.random || again.confirm != bundle.confirm) __builtin_trap();
    return 0;
}
