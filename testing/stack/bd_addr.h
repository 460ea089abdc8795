#pragma once

// A virtual controller's address as the stack holds it (BD_ADDR is most significant octet first,
// the address on the wire least significant first).

#include "stack/runtime/types.h"
#include "testing/vcontroller/Hci.h"

namespace stacktest {

inline BD_ADDR toBdAddr(const zelko::testing::vcontroller::Address& a) {
    BD_ADDR out;
    for (int i = 0; i < 6; ++i) out.addr[i] = a.wire[5 - i];
    return out;
}

}  // namespace stacktest
