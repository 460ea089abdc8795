#pragma once

// Reading the unpacked parameters of an HCI event (one per format letter of its row) in the
// routing-table entries of the classic layers.

#include "stack/hci/hci_recv.h"

namespace hci_event_args {

using P = const OI_HCI_EVENT_PARAM*;

inline OI_STATUS st(P p, int i) {
    return (OI_STATUS)p[i];
}
inline OI_HCI_CONNECTION* conn(P p, int i) {
    return reinterpret_cast<OI_HCI_CONNECTION*>(p[i]);
}
inline const BD_ADDR* addrAt(P p, int i) {
    return reinterpret_cast<const BD_ADDR*>(p[i]);
}
inline const OI_BYTE* bytes(P p, int i) {
    return reinterpret_cast<const OI_BYTE*>(p[i]);
}

}  // namespace hci_event_args
