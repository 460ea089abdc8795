#pragma once

// The classic layers' entries in the HCI layer's routing table: an entry unpacks the event's
// parameters (one per format letter of its row, in order) into its handler's arguments.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "stack/hci/hci_recv.h"

namespace hci_event_args {

using P = const OI_HCI_EVENT_PARAM*;

// A parameter as the handler takes it: pointers as they were unpacked, numbers narrowed to the
// argument's type.
template <typename T>
T arg(P p, std::size_t i) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(p[i]);
    } else {
        return static_cast<T>(p[i]);
    }
}

template <typename R, typename... A, std::size_t... I>
void call(R (*handler)(A...), P p, std::index_sequence<I...>) {
    handler(arg<A>(p, I)...);
}

template <typename F>
struct Arity;
template <typename R, typename... A>
struct Arity<R (*)(A...)> {
    static constexpr std::size_t value = sizeof...(A);
};

// The entry of `Handler`: called only when the row gave it a parameter for each argument.
template <auto Handler>
void entry(OI_UINT8, P p, OI_UINT16 count) {
    constexpr std::size_t n = Arity<decltype(Handler)>::value;
    if (count < n) return;
    call(Handler, p, std::make_index_sequence<n>{});
}

struct Route {
    OI_HCI_EVENT_SLOT slot;
    OI_HCI_EVENT_HANDLER handler;
};

template <std::size_t N>
void install(const Route (&routes)[N]) {
    for (const Route& r : routes) OI_HCI_SetEventHandler(r.slot, r.handler);
}

}  // namespace hci_event_args
